// Opening and closing a table with its memo file, index file and tags.
//
// The host keeps four handles: table, memo, index and tag. A tag handle is
// the index handle plus 65,536 times the tag's slot in its index file. The
// opens go table, memo, index, tag and stop at the first failure; what was
// opened before stays open, so the host may go on with the table alone and
// must close it with XDBCloseDataFile.
#include <cstring>

#include "driver/driver.h"
#include "index/index.h"
#include "memo/memo.h"
#include "table/table.h"

static constexpr const char* UNIT = "driver/OPEN";

size_t
drv_base_length(const char* name)
{
    size_t length = std::strlen(name);
    size_t file_part = 0;
    for (size_t i = 0; i < length; ++i)
        if (name[i] == '/' || name[i] == '\\')
            file_part = i + 1;
    for (size_t i = length; i > file_part; --i)
        if (name[i - 1] == '.')
            return i - 1;
    return length;
}

Status
drv_name_with_extension(char** out, const char* name, const char* extension)
{
    if (!out || !name || !extension)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    size_t base = drv_base_length(name);
    size_t extension_length = std::strlen(extension);
    void* memory = nullptr;
    if (mem_alloc(&memory, base + extension_length + 1) < 0)
        return XDB_PASS(LastStatus);
    char* text = static_cast<char*>(memory);
    std::memcpy(text, name, base);
    std::memcpy(text + base, extension, extension_length + 1);
    *out = text;
    return 0;
}

uint32_t
drv_memo_switches(int32_t table_handle)
{
    void* block = nullptr;
    if (eng_check_handle(table_handle, KIND_TABLE, &block) < 0)
        return DRV_MEMO_SWITCHES;
    const auto* table = static_cast<const TableFile*>(block);
    return table->header[DBF_HDR_VERSION] == DRV_DBASE3_MEMO_VERSION ? DRV_MEMO_TERMINATED : DRV_MEMO_SWITCHES;
}

// True when the table has a field whose value lives in a memo file (M, B
// or G). A table without one has no use for a memo file, whatever file of
// that name stands beside it.
static bool
has_memo_fields(int32_t table_handle)
{
    void* block = nullptr;
    if (eng_check_handle(table_handle, KIND_TABLE, &block) < 0)
        return false;
    const auto* table = static_cast<const TableFile*>(block);
    for (int32_t i = 0; i < table->field_count; ++i) {
        uint8_t type = table->fields[i].type;
        if (type == 'M' || type == 'B' || type == 'G')
            return true;
    }
    return false;
}

// Opens a tag by name, or by number when no name is given and the number is
// 0 or more; otherwise opens nothing and gives 0. The host's tag handle is
// written only when a tag was opened.
static Status
open_tag(const char* tag_name, int32_t index_handle, int32_t* tag_handle, int32_t tag_number)
{
    if (!tag_name && tag_number < 0)
        return 0;
    int32_t opened = -1;
    Status status = tag_name ? mdx_tag_open_by_name(&opened, index_handle, tag_name)
                             : mdx_tag_open_by_number(&opened, index_handle, tag_number);
    if (status < 0)
        return XDB_PASS(status);
    *tag_handle = opened;
    return status;
}

extern "C" XDBAPI int32_t XDBCALL
XDBOpenForWriteAndRead(const char* table_name, const char* memo_name, const char* index_name,
                       const char* tag_name, int32_t* table_handle, int32_t* memo_handle,
                       int32_t* index_handle, int32_t* tag_handle, int32_t tag_number, int32_t /*unused*/)
{
    if (!table_name || !table_handle || !index_handle || (memo_name && !memo_handle) ||
        (!tag_handle && (tag_name || tag_number >= 0)))
        return XDB_FAIL(XDB_E_NULL_PARAMETER);

    // The index name comes from a copy of the table name, cut at its
    // extension: D:\data\orders.dbf and D:\data\orders both give
    // D:\data\orders.mdx, and D:\my.dir\orders gives D:\my.dir\orders.mdx.
    char* derived_index = nullptr;
    if (drv_name_with_extension(&derived_index, table_name, ".mdx") < 0)
        return XDB_PASS(LastStatus);

    uint8_t memo_present = 0;
    Status status = dbf_open(table_handle, table_name, DRV_TABLE_SWITCHES, &memo_present);
    // A memo file named for a table without memo fields is not opened: the
    // memo handle says "none".
    if (status >= 0 && memo_name) {
        if (has_memo_fields(*table_handle))
            status = dbt_open(memo_handle, memo_name, drv_memo_switches(*table_handle));
        else
            *memo_handle = -1;
    }
    if (status >= 0)
        status = mdx_open(index_handle, index_name ? index_name : derived_index, DRV_INDEX_SWITCHES);
    // Without a tag to open, the index open is the last step performed. A
    // warning that the index was left in the middle of a write outlasts
    // the tag's open.
    Status index_warning = status == XDB_W_INDEX_BEHIND ? status : 0;
    if (status >= 0 && (tag_name || tag_number >= 0)) {
        status = open_tag(tag_name, *index_handle, tag_handle, tag_number);
        if (status == 0)
            status = index_warning;
    }
    mem_free(derived_index);
    return status < 0 ? XDB_PASS(status) : status;
}

extern "C" XDBAPI int32_t XDBCALL
XDBCloseDataFile(const int32_t* table_handle, const int32_t* index_handle, const int32_t* memo_handle,
                 const int32_t* tag_handle, int32_t /*unused*/)
{
    auto in_range = [](const int32_t* handle) {
        return handle && *handle >= 0 && *handle <= DRV_HANDLE_LIMIT;
    };
    // Every close is tried even after one failed, so that each file gets
    // whatever can still be written; a file whose close failed is then
    // closed without writing, and its handle is released. The first failure
    // is returned. A handle that names nothing of its kind fails (-213) and
    // releases nothing.
    Status status = 0;
    Status failure = 0;
    auto note = [&](Status closed) {
        status = closed;
        if (closed < 0 && failure == 0)
            failure = XDB_PASS(closed);
        return closed < 0 && closed != XDB_E_INVALID_HANDLE;
    };
    if (in_range(table_handle) && note(dbf_close(*table_handle)))
        dbf_discard(*table_handle);
    // A tag that cannot be written stays open; closing its index file
    // writes what it can and then releases the tag with the file.
    if (tag_handle && *tag_handle > 0)
        (void)note(mdx_tag_close(*tag_handle));
    if (in_range(index_handle) && note(mdx_close(*index_handle)))
        mdx_discard(*index_handle);
    if (in_range(memo_handle) && note(dbt_close(*memo_handle)))
        dbt_discard(*memo_handle);
    if (failure < 0) {
        LastStatus = failure;
        return failure;
    }
    return status;
}

extern "C" XDBAPI int32_t XDBCALL
XDBUnlockFile(const int32_t* table_handle, int32_t /*unused*/)
{
    if (!table_handle)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    Status status = dbf_unlock_all(*table_handle);
    // The index files take their changes here too, as at a write-back.
    if (status >= 0)
        status = eng_first_failure(status, mdx_flush_all());
    return status < 0 ? XDB_PASS(status) : status;
}

extern "C" XDBAPI int32_t XDBCALL
XDBOpenTag(const char* tag_name, int32_t index_handle, int32_t* tag_handle, int32_t tag_number)
{
    if (!tag_handle && (tag_name || tag_number >= 0))
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    return open_tag(tag_name, index_handle, tag_handle, tag_number);
}

extern "C" XDBAPI int32_t XDBCALL
XDBCloseTag(int32_t tag_handle)
{
    if (tag_handle < 0)
        return 0;
    // Closing a tag writes its index file's changes. The records they key
    // go first: an index on the file that keys records still in a table's
    // buffer would, after a crash, name records the table never got.
    Status written = dbf_write_back_private();
    if (written < 0)
        return XDB_PASS(written);
    Status status = mdx_tag_close(tag_handle);
    return status < 0 ? XDB_PASS(status) : status;
}
