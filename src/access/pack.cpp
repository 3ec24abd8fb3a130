// Packing: a new table of the live records with a fresh memo file and
// rebuilt tags, made in a work folder beside the old files, checked, and
// only then moved over the old files. Until the moves nothing of the old
// files is written, so that a failure on the way leaves them as they were.
#include <cstring>

#include "access/maintenance.h"
#include "core/core.h"
#include "driver/driver.h"
#include "index/index.h"
#include "memo/memo.h"
#include "table/table.h"

static constexpr const char* UNIT = "access/PACK";

namespace {

// The version of a table whose memo file has the terminated layout; the
// driver opens the memo file of such a table in that layout.
constexpr uint8_t VERSION_TERMINATED_MEMO = 0x83;
// The lock scheme that new tables are made with, as the driver makes them.
constexpr uint32_t NEW_TABLE_SCHEME = DBF_SCHEME_HIGH_BYTES;
// Block size of a new counted memo file, in 512-byte units.
constexpr int32_t NEW_MEMO_BLOCKS = 1;
// An index file's header keeps the table's base name in 8 characters: the
// new files carry no longer one, and get the old names when they move.
constexpr size_t BASE_NAME_KEPT = 8;

bool
is_memo_type(uint8_t type)
{
    return type == 'M' || type == 'B' || type == 'G';
}

// What the old table is, taken before anything is made.
struct Old {
    int32_t table;
    int32_t memo;
    int32_t index;
    char* table_name;      // the files as the engine found them
    char* memo_name;
    char* index_name;
    int32_t field_count;
    FieldInfo* fields;
    bool memo_fields;
    uint8_t version;
    uint8_t production;
    uint8_t language;
    uint32_t records;
};

struct Fresh {
    WorkFolder work;
    char* table_name;
    char* memo_name;
    char* index_name;
    int32_t table;
    int32_t memo;
    uint32_t* live;        // old record number of each new record
    uint32_t kept;
    IndexLayout layout;
};

void
free_old(Old& old)
{
    if (old.table_name)
        (void)mem_free(old.table_name);
    if (old.memo_name)
        (void)mem_free(old.memo_name);
    if (old.index_name)
        (void)mem_free(old.index_name);
    if (old.fields)
        (void)mem_free(old.fields);
}

// Closes the new files; the status of the first close that fails.
Status
close_fresh(Fresh& fresh)
{
    Status status = 0;
    if (fresh.memo >= 0 && (status = dbt_close(fresh.memo)) < 0)
        dbt_discard(fresh.memo);
    Status closed = 0;
    if (fresh.table >= 0 && (closed = dbf_close(fresh.table)) < 0)
        dbf_discard(fresh.table);
    fresh.memo = fresh.table = -1;
    if (status >= 0)
        status = closed;
    return status < 0 ? XDB_PASS(status) : 0;
}

void
free_fresh(Fresh& fresh)
{
    Status saved = LastStatus;
    (void)close_fresh(fresh);
    LastStatus = saved;
    layout_free(&fresh.layout);
    if (fresh.table_name)
        (void)mem_free(fresh.table_name);
    if (fresh.memo_name)
        (void)mem_free(fresh.memo_name);
    if (fresh.index_name)
        (void)mem_free(fresh.index_name);
    if (fresh.live)
        (void)mem_free(fresh.live);
    work_remove(&fresh.work);
}

Status
describe_old(const AccessTable* table, Old& old)
{
    old.table = table->table_handle;
    old.memo = table->memo_handle;
    old.index = table->index_handle;
    if (dbf_select(old.table) < 0)
        return XDB_PASS(LastStatus);
    const TableFile* file = CurrentTable;
    old.field_count = file->field_count;
    old.version = file->header[DBF_HDR_VERSION];
    old.language = file->header[DBF_HDR_LANGUAGE_DRIVER];
    old.production = file->header[DBF_HDR_PRODUCTION] != 0 && old.index >= 0 ? 1 : 0;
    old.records = file->record_count;
    // A header that counts more records than the file holds is refused
    // before anything is allocated for them: there is nothing to pack from.
    int64_t size = 0;
    if (file_size(file->file, &size) < 0)
        return XDB_PASS(LastStatus);
    int64_t records_end = file->header_length + static_cast<int64_t>(old.records) * file->record_length;
    if (size < records_end)
        return XDB_FAIL(XDB_E_CORRUPTED);
    if (mem_alloc_n(&old.fields, static_cast<size_t>(old.field_count)) < 0)
        return XDB_PASS(LastStatus);
    for (int32_t i = 0; i < old.field_count; ++i) {
        const FieldDesc& field = file->fields[i];
        FieldInfo& info = old.fields[i];
        std::memcpy(info.name, field.name, strnlen(field.name, DBF_MAX_NAME));
        info.type = field.type;
        info.length = field.length;
        // For C fields the decimals byte carries the high byte of the length.
        info.decimals = (field.type == 'N' || field.type == 'F') ? field.decimals : 0;
        old.memo_fields = old.memo_fields || is_memo_type(field.type);
    }
    if (work_found_name(file->file_name, &old.table_name) < 0)
        return XDB_PASS(LastStatus);
    if (old.memo >= 0) {
        if (dbt_select(old.memo) < 0 || work_found_name(CurrentMemo->file_name, &old.memo_name) < 0)
            return XDB_PASS(LastStatus);
    }
    if (old.index >= 0) {
        if (mdx_select(old.index) < 0 || work_found_name(CurrentIndex->file_name, &old.index_name) < 0)
            return XDB_PASS(LastStatus);
    }
    return 0;
}

// The new table and memo file, empty, with the old table's version,
// language-driver byte and production-index flag in the header.
Status
make_files(const Old& old, Fresh& fresh)
{
    Status status = work_make(&fresh.work, old.table_name, "pack");
    if (status >= 0)
        status = work_name(&fresh.work, old.table_name, BASE_NAME_KEPT, ".dbf", &fresh.table_name);
    if (status >= 0)
        status = work_name(&fresh.work, old.table_name, BASE_NAME_KEPT, ".dbt", &fresh.memo_name);
    if (status >= 0)
        status = work_name(&fresh.work, old.table_name, BASE_NAME_KEPT, ".mdx", &fresh.index_name);
    if (status < 0)
        return XDB_PASS(status);
    // C fields past 254 bytes are made again as long as they are.
    if ((status = dbf_create(fresh.table_name, old.field_count, old.fields, NEW_TABLE_SCHEME | DBF_CREATE_LONG_TEXT)) <
        0)
        return XDB_PASS(status);
    if ((status = dbf_open(&fresh.table, fresh.table_name, 0, nullptr)) < 0) {
        fresh.table = -1;
        return XDB_PASS(status);
    }
    if (dbf_select(fresh.table) < 0)
        return XDB_PASS(LastStatus);
    CurrentTable->header[DBF_HDR_VERSION] = old.version;
    CurrentTable->header[DBF_HDR_PRODUCTION] = old.production;
    CurrentTable->header[DBF_HDR_LANGUAGE_DRIVER] = old.language;
    if ((status = dbf_write_header(CurrentTable)) < 0)
        return XDB_PASS(status);
    if (!old.memo_fields)
        return 0;
    // The new memo file keeps the old table's level: the terminated layout
    // for its version byte, the counted one otherwise.
    int32_t kind = old.version == VERSION_TERMINATED_MEMO ? DBT_KIND_DEFAULT : DBT_KIND_COUNTED;
    if ((status = dbt_create(fresh.memo_name, NEW_MEMO_BLOCKS, kind)) < 0)
        return XDB_PASS(status);
    if ((status = dbt_open(&fresh.memo, fresh.memo_name, drv_memo_switches(fresh.table))) < 0) {
        fresh.memo = -1;
        return XDB_PASS(status);
    }
    return 0;
}

// Writes the memo bytes into the new memo file and its block number into
// memo field `i` of the new table's work record; an empty memo leaves the
// field blank.
Status
put_memo(Fresh& fresh, int32_t i, const uint8_t* bytes, int32_t count)
{
    if (dbf_select(fresh.table) < 0)
        return XDB_PASS(LastStatus);
    const FieldDesc& field = CurrentTable->fields[i];
    uint8_t* stored = CurrentTable->work_record + field.offset;
    std::memset(stored, ' ', static_cast<size_t>(field.length));
    if (count <= 0)
        return 0;
    int32_t block = 0;
    Status status = dbt_write_raw(fresh.memo, &block, bytes, count, DBT_WRITE_APPEND);
    if (status < 0)
        return XDB_PASS(status);
    uint32_t value = static_cast<uint32_t>(block);
    if (field.type != 'G')
        return dbf_put_field(fresh.table, i, &value) < 0 ? XDB_PASS(LastStatus) : 0;
    // The table engine puts no G fields: the block number in the same form,
    // right-aligned in blanks.
    for (int32_t at = field.length - 1; at >= 0; --at) {
        stored[at] = static_cast<uint8_t>('0' + value % 10);
        value /= 10;
        if (value == 0)
            return 0;
    }
    return XDB_FAIL(XDB_E_BAD_DATA);
}

// The memo of field `i` of the old table's work record: *bytes nullptr and
// *count 0 for a blank field.
Status
old_memo(const Old& old, int32_t i, uint8_t** bytes, int32_t* count)
{
    *bytes = nullptr;
    *count = 0;
    if (dbf_select(old.table) < 0)
        return XDB_PASS(LastStatus);
    int32_t block = 0;
    Status status = dbf_get_block(CurrentTable, i, &block);
    if (status < 0)
        return XDB_PASS(status);
    if (block == 0)
        return 0;
    if (old.memo < 0)
        return XDB_FAIL(XDB_E_MEMO_NOT_ATTACHED);
    status = dbt_read_raw(old.memo, block, bytes, count, DBT_READ_AS_STORED);
    return status < 0 ? XDB_PASS(status) : 0;
}

// Appends every record not marked deleted to the new table, its bytes as
// stored and each memo written afresh.
Status
copy_records(const Old& old, Fresh& fresh)
{
    if (old.records > 0 && mem_alloc_n(&fresh.live, old.records) < 0)
        return XDB_PASS(LastStatus);
    for (uint32_t record = 1; record <= old.records && record <= 0x7FFFFFFFu; ++record) {
        Status status = dbf_read_record(old.table, nullptr, static_cast<int32_t>(record));
        if (status < 0)
            return XDB_PASS(status);
        if (status == XDB_W_RECORD_DELETED)
            continue;
        if (dbf_select(old.table) < 0)
            return XDB_PASS(LastStatus);
        const TableFile* from = CurrentTable;
        if (dbf_select(fresh.table) < 0)
            return XDB_PASS(LastStatus);
        std::memcpy(CurrentTable->work_record, from->work_record, static_cast<size_t>(from->record_length));
        for (int32_t i = 0; i < old.field_count; ++i) {
            if (!is_memo_type(static_cast<uint8_t>(old.fields[i].type)))
                continue;
            uint8_t* bytes = nullptr;
            int32_t count = 0;
            status = old_memo(old, i, &bytes, &count);
            if (status >= 0)
                status = put_memo(fresh, i, bytes, count);
            if (bytes)
                (void)mem_free(bytes);
            if (status < 0)
                return status;
        }
        int32_t appended = 0;
        if ((status = dbf_write_record(fresh.table, nullptr, &appended, DBF_WRITE_APPEND)) < 0)
            return XDB_PASS(status);
        fresh.live[fresh.kept++] = record;
    }
    return 0;
}

// Compares the memos of field `i` of both work records.
Status
same_memo(const Old& old, const Fresh& fresh, int32_t i, bool* same)
{
    uint8_t* a = nullptr;
    uint8_t* b = nullptr;
    int32_t a_count = 0, b_count = 0;
    Status status = old_memo(old, i, &a, &a_count);
    if (status >= 0) {
        Old view = old;
        view.table = fresh.table;
        view.memo = fresh.memo;
        status = old_memo(view, i, &b, &b_count);
    }
    *same = status >= 0 && a_count == b_count && (a_count == 0 || std::memcmp(a, b, static_cast<size_t>(a_count)) == 0);
    if (a)
        (void)mem_free(a);
    if (b)
        (void)mem_free(b);
    return status;
}

// The new table, opened again from its file, holds the live records byte
// for byte, and the same memos.
Status
verify_records(const Old& old, Fresh& fresh)
{
    Status status = close_fresh(fresh);
    if (status < 0)
        return status;
    status = dbf_open(&fresh.table, fresh.table_name, 0, nullptr);
    if (status < 0) {
        fresh.table = -1;
        return XDB_PASS(status);
    }
    if (old.memo_fields &&
        (status = dbt_open(&fresh.memo, fresh.memo_name, drv_memo_switches(fresh.table))) < 0) {
        fresh.memo = -1;
        return XDB_PASS(status);
    }
    uint32_t count = 0;
    if (dbf_record_count(fresh.table, &count) < 0)
        return XDB_PASS(LastStatus);
    if (count != fresh.kept)
        return XDB_FAIL(XDB_E_CORRUPTED);
    for (uint32_t k = 0; k < fresh.kept; ++k) {
        if ((status = dbf_read_record(old.table, nullptr, static_cast<int32_t>(fresh.live[k]))) < 0)
            return XDB_PASS(status);
        if ((status = dbf_read_record(fresh.table, nullptr, static_cast<int32_t>(k + 1))) < 0)
            return XDB_PASS(status);
        if (status == XDB_W_RECORD_DELETED)
            return XDB_FAIL(XDB_E_CORRUPTED);
        if (dbf_select(old.table) < 0)
            return XDB_PASS(LastStatus);
        const TableFile* from = CurrentTable;
        if (dbf_select(fresh.table) < 0)
            return XDB_PASS(LastStatus);
        const TableFile* to = CurrentTable;
        for (int32_t i = 0; i < old.field_count; ++i) {
            const FieldDesc& field = from->fields[i];
            bool same = true;
            if (is_memo_type(field.type)) {
                if ((status = same_memo(old, fresh, i, &same)) < 0)
                    return status;
            } else {
                same = std::memcmp(from->work_record + field.offset, to->work_record + field.offset,
                                   static_cast<size_t>(field.length)) == 0;
            }
            if (!same)
                return XDB_FAIL(XDB_E_CORRUPTED);
        }
    }
    return 0;
}

// Moves the new files over the old ones: memo file, index file, table.
Status
replace_files(const Old& old, Fresh& fresh)
{
    Status status = 0;
    if (old.memo_fields) {
        char* place = nullptr;
        if (old.memo_name)
            status = work_found_name(old.memo_name, &place);
        else
            status = drv_name_with_extension(&place, old.table_name, ".dbt");
        if (status >= 0)
            status = work_move(&fresh.work, fresh.memo_name, place);
        if (place)
            (void)mem_free(place);
    }
    if (status >= 0 && old.index_name)
        status = work_move(&fresh.work, fresh.index_name, old.index_name);
    if (status >= 0)
        status = work_move(&fresh.work, fresh.table_name, old.table_name);
    if (status < 0)
        work_undo(&fresh.work);
    return status;
}

// Opens the index file beside the table when there is one.
Status
open_beside(Old& old, int32_t* index)
{
    char* name = nullptr;
    if (drv_name_with_extension(&name, old.table_name, ".mdx") < 0)
        return XDB_PASS(LastStatus);
    Status status = 0;
    if (work_file_exists(name)) {
        status = mdx_open(index, name, 0);
        if (status < 0)
            *index = -1;
        else
            status = work_found_name(name, &old.index_name);
        old.index = *index;
    }
    (void)mem_free(name);
    return status < 0 ? XDB_PASS(status) : 0;
}

Status
close_beside(Fresh& fresh, int32_t* index)
{
    if (*index < 0)
        return 0;
    layout_close_tags(&fresh.layout);
    Status status = mdx_close(*index);
    if (status < 0)
        mdx_discard(*index);
    *index = -1;
    return status < 0 ? XDB_PASS(status) : 0;
}

}  // namespace

Status
acc_pack(AccessTable* table, AccessPack* result)
{
    if (!table || !result)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    std::memset(result, 0, sizeof *result);
    if (table->table_handle < 0)
        return XDB_FAIL(XDB_E_INVALID_HANDLE);
    if (table->mode != ACCESS_EXCLUSIVE)
        return XDB_FAIL(XDB_E_INVALID_OPERATION);

    Old old{};
    Fresh fresh{};
    fresh.table = fresh.memo = -1;
    for (TagPlan& plan : fresh.layout.plans)
        plan.handle = -1;
    char reason[ACCESS_CHECK_TEXT_SIZE] = {};
    Status status = describe_old(table, old);
    // An index file beside a table whose header byte 28 does not name it
    // (as the driver creates tables) is not opened with the table; its tags
    // are packed all the same, or they would be left naming the old records.
    int32_t own_index = -1;
    if (status >= 0 && old.index < 0)
        status = open_beside(old, &own_index);
    if (status >= 0 && old.index >= 0)
        status = layout_read(old.index, own_index >= 0 ? nullptr : table->tag_handles, &fresh.layout, reason,
                             sizeof reason);
    if (status >= 0)
        status = make_files(old, fresh);
    if (status >= 0)
        status = copy_records(old, fresh);
    if (status >= 0)
        status = verify_records(old, fresh);
    if (status >= 0 && old.index >= 0)
        status = index_build(fresh.index_name, &fresh.layout, fresh.table, reason, sizeof reason);
    if (status >= 0)
        status = close_fresh(fresh);

    bool reopen = false;
    if (status >= 0) {
        // The old files close before they move; the table opens again on
        // whichever files stand under its name then.
        reopen = true;
        status = close_beside(fresh, &own_index);
        Status closed = acc_close(table);
        if (status >= 0)
            status = closed;
        if (status >= 0)
            status = replace_files(old, fresh);
    }
    if (status >= 0) {
        result->records_before = old.records;
        result->records_kept = fresh.kept;
        result->memo_rewritten = old.memo_fields;
        result->tags_rebuilt = old.index >= 0 ? fresh.layout.tag_count : 0;
    }
    Status failure = status;
    if (reopen) {
        Status opened = acc_open(table, old.table_name, ACCESS_EXCLUSIVE, 0);
        if (failure >= 0 && opened < 0)
            failure = opened;
    }
    (void)close_beside(fresh, &own_index);
    free_fresh(fresh);
    free_old(old);
    if (failure < 0) {
        LastStatus = failure;
        return failure;
    }
    LastStatus = 0;
    return 0;
}
