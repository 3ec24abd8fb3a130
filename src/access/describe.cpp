// The description of an open table: its fields, header facts, memo-file
// facts and tags.
#include <cctype>
#include <cstring>

#include "access/access.h"
#include "access/condition.h"
#include "access/tag_select.h"
#include "core/core.h"
#include "index/btree.h"
#include "index/index.h"
#include "memo/memo.h"
#include "table/table.h"

// The description's arrays hold what the engine's records hold.
static_assert(ACCESS_FIELD_NAME_MAX == DBF_MAX_NAME);
static_assert(ACCESS_TAG_NAME_SIZE == MDX_TAG_NAME_SIZE);
static_assert(ACCESS_EXPRESSION_MAX == MDX_EXPRESSION_MAX);

static constexpr const char* UNIT = "access/DESCRIBE";

// Table header bytes that the table engine keeps but does not name.
static constexpr size_t HDR_VERSION = 0;
static constexpr size_t HDR_YEAR = 1;
static constexpr size_t HDR_MONTH = 2;
static constexpr size_t HDR_DAY = 3;
static constexpr size_t HDR_PRODUCTION = 28;
static constexpr size_t HDR_LANGUAGE_DRIVER = 29;

static Status
select_table(const AccessTable* table)
{
    if (!table)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (dbf_select(table->table_handle) < 0)
        return XDB_PASS(LastStatus);
    return 0;
}

Status
acc_header(const AccessTable* table, AccessHeader* header)
{
    if (!header)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (select_table(table) < 0)
        return LastStatus;
    TableFile* file = CurrentTable;
    if ((file->mode_flags & TF_SHARED) && dbf_refresh_count() < 0)
        return XDB_PASS(LastStatus);
    header->version = file->header[HDR_VERSION];
    header->year = acc_header_year(file->header[HDR_YEAR]);
    header->month = file->header[HDR_MONTH];
    header->day = file->header[HDR_DAY];
    header->record_count = file->record_count;
    header->header_length = file->header_length;
    header->record_length = file->record_length;
    header->production_index = file->header[HDR_PRODUCTION] != 0;
    header->language_driver = file->header[HDR_LANGUAGE_DRIVER];
    header->field_count = file->field_count;
    LastStatus = 0;
    return 0;
}

Status
acc_field(const AccessTable* table, int32_t position, AccessField* field)
{
    if (!field)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (select_table(table) < 0)
        return LastStatus;
    const TableFile* file = CurrentTable;
    if (position < 0 || position >= file->field_count)
        return XDB_FAIL(XDB_E_FIELD_COUNT);
    const FieldDesc& desc = file->fields[position];
    std::memcpy(field->name, desc.name, sizeof field->name);
    field->name[sizeof field->name - 1] = '\0';
    field->type = static_cast<char>(desc.type);
    field->length = desc.length;
    // For C fields the decimals byte carries the high byte of the length.
    field->decimals = (desc.type == 'N' || desc.type == 'F') ? desc.decimals : 0;
    field->offset = desc.offset;
    LastStatus = 0;
    return 0;
}

Status
acc_memo_facts(const AccessTable* table, AccessMemoFacts* facts)
{
    if (!table || !facts)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    std::memset(facts, 0, sizeof *facts);
    if (select_table(table) < 0)
        return LastStatus;
    if (table->memo_handle < 0) {
        LastStatus = 0;
        return 0;
    }
    if (dbt_select(table->memo_handle) < 0)
        return XDB_PASS(LastStatus);
    if ((CurrentMemo->mode_flags & MODE_SHARED) && dbt_reread_header() < 0)
        return XDB_PASS(LastStatus);
    facts->layout = CurrentMemo->kind == DBT_KIND_COUNTED ? ACCESS_MEMO_COUNTED : ACCESS_MEMO_TERMINATED;
    facts->block_size = CurrentMemo->block_size;
    facts->next_free = CurrentMemo->next_free;
    facts->block_count = CurrentMemo->block_count;
    LastStatus = 0;
    return 0;
}

// Levels from CurrentTag's root down its leftmost entries to a leaf. A sound
// tree is no deeper than its path can hold; the bound stops a damaged file
// whose pages point in a circle.
static Status
tree_depth(int32_t* depth)
{
    const IndexTag* tag = CurrentTag;
    uint32_t page = tag->root_page;
    for (int32_t level = 1; level <= static_cast<int32_t>(tag->depth); ++level) {
        uint8_t* bytes = nullptr;
        uint16_t count = 0;
        Status status = btree_page_read(page, &bytes, &count);
        if (status < 0)
            return XDB_PASS(status);
        if (!page_is_branch(bytes, tag, count)) {
            *depth = level;
            return 0;
        }
        page = entry_number(bytes, tag, 0);
    }
    return XDB_FAIL(XDB_E_CORRUPTED);
}

// The tag header page beyond what the engine reads: the tag's condition (the
// FOR clause that decides which records have a key), as its writer stored
// it. Pages of 512 bytes have no room for it; the engine writes zeros there.
//
//   Offset  Width   Content
//   762     ..221   condition text, zero-terminated; empty (a zero) when
//                   the tag has none; blanks and case as written
static constexpr uint32_t TH_FILTER = 762;

// Reads CurrentTag's condition into `text` (ACCESS_EXPRESSION_MAX + 1
// bytes, zero-filled by the caller). A text that fills its room without a
// terminating zero is damage.
static Status
read_filter(char* text)
{
    const IndexFile* index = CurrentIndex;
    if (index->page_size <= TH_FILTER)
        return 0;
    uint32_t room = index->page_size - TH_FILTER;
    if (room > ACCESS_EXPRESSION_MAX + 1)
        room = ACCESS_EXPRESSION_MAX + 1;
    char bytes[ACCESS_EXPRESSION_MAX + 1];
    int64_t at = static_cast<int64_t>(CurrentTag->header_page) * MDX_UNIT_SIZE + TH_FILTER;
    if (file_seek(index->file, at) < 0)
        return XDB_PASS(LastStatus);
    if (file_read(index->file, bytes, room) < 0)
        return XDB_FAIL(LastStatus);
    size_t length = strnlen(bytes, room);
    if (length == room)
        return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);
    std::memcpy(text, bytes, length);
    return 0;
}

int32_t
condition_of_text(const char* condition)
{
    char text[ACCESS_EXPRESSION_MAX + 1];
    size_t length = 0;
    for (const char* p = condition; *p && length < ACCESS_EXPRESSION_MAX; ++p)
        if (*p != ' ' && *p != '\t')
            text[length++] = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    text[length] = 0;
    if (length == 0 || std::strcmp(text, ".T.") == 0 || std::strcmp(text, ".TRUE.") == 0)
        return CONDITION_TRUE;
    if (std::strcmp(text, ".F.") == 0 || std::strcmp(text, ".FALSE.") == 0)
        return CONDITION_FALSE;
    if (std::strcmp(text, ".NOT.DELETED()") == 0 || std::strcmp(text, "!DELETED()") == 0)
        return CONDITION_NOT_DELETED;
    return CONDITION_OTHER;
}

Status
condition_of_tag(int32_t tag_handle, int32_t* condition)
{
    *condition = CONDITION_TRUE;
    if (mdx_tag_select(tag_handle) < 0)
        return XDB_PASS(LastStatus);
    char text[ACCESS_EXPRESSION_MAX + 1] = {};
    Status status = read_filter(text);
    if (status < 0)
        return status;
    *condition = condition_of_text(text);
    return 0;
}

Status
acc_tag(const AccessTable* table, int32_t number, AccessTag* tag)
{
    if (!table || !tag)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (number < 0 || number >= table->tag_count)
        return XDB_FAIL(XDB_E_TAG_HANDLE);
    if (access_select_tag(table, number) < 0)
        return XDB_PASS(LastStatus);
    if ((CurrentIndex->mode_flags & MODE_COUNTERS_STALE) && mdx_reread_counters() < 0)
        return XDB_PASS(LastStatus);
    const IndexTag* open = CurrentTag;
    std::memset(tag, 0, sizeof *tag);
    std::memcpy(tag->name, open->name, sizeof tag->name);
    tag->name[sizeof tag->name - 1] = '\0';
    if (open->expression) {
        size_t length = strnlen(open->expression, MDX_EXPRESSION_MAX);
        std::memcpy(tag->expression, open->expression, length);
    }
    switch (open->key_type) {
    case TAG_KEY_CHARACTER: tag->key_type = 'C'; break;
    case 'F': tag->key_type = 'N'; break;
    default: tag->key_type = static_cast<char>(open->key_type);
    }
    tag->key_length = open->key_length;
    tag->unique = (open->flags & TAG_UNIQUE) != 0;
    tag->descending = (open->flags & TAG_DESCENDING) != 0;
    Status status = read_filter(tag->filter);
    tag->has_filter = tag->filter[0] != '\0';
    if (status == 0)
        status = tree_depth(&tag->depth);
    // In shared direct mode no page outlives the operation.
    mdx_tag_forget_pages();
    if (status < 0)
        return status;
    LastStatus = 0;
    return 0;
}

Status
acc_tag_key_count(const AccessTable* table, int32_t number, uint32_t* count)
{
    if (!table || !count)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    *count = 0;
    if (number < 0 || number >= table->tag_count)
        return XDB_FAIL(XDB_E_TAG_HANDLE);
    if (access_select_tag(table, number) < 0)
        return XDB_PASS(LastStatus);
    if ((CurrentIndex->mode_flags & MODE_COUNTERS_STALE) && mdx_reread_counters() < 0)
        return XDB_PASS(LastStatus);
    IndexTag* tag = CurrentTag;
    // No tree holds more entries than its file has pages times the entries
    // of a page.
    uint64_t most = (static_cast<uint64_t>(CurrentIndex->file_units) + 1) *
                    (static_cast<uint64_t>(tag->keys_per_page) + 1);
    uint8_t key[MDX_KEY_LENGTH_MAX + 1];
    uint32_t record = 0;
    uint64_t entries = 0;
    tag->path_top = -1;
    Status status = key_step_first(key, &record);
    while (status == 0) {
        if (++entries > most || entries > UINT32_MAX) {
            status = XDB_FAIL(XDB_E_CORRUPTED);
            break;
        }
        status = key_step_next(key, &record);
    }
    if (status == KEY_PAST_LAST || status == XDB_W_FILE_EMPTY)
        status = 0;
    // Back to the entry a walk stands on, which the path keeps outside
    // shared direct mode.
    tag->path_top = -1;
    if (status == 0 && tag->saved_record != 0 && !btree_shared_direct()) {
        uint8_t saved[MDX_KEY_LENGTH_MAX + 1];
        std::memcpy(saved, tag->saved_key, tag->key_length);
        if (key_descend(saved, tag->key_length, tag->saved_record, SEARCH_RECORD, key, &record) != 0)
            tag->path_top = -1;
    }
    mdx_tag_forget_pages();
    if (status < 0)
        return XDB_PASS(status);
    *count = static_cast<uint32_t>(entries);
    LastStatus = 0;
    return 0;
}
