// Every entry of an open table's tag table, the tags that did not open
// included, and the tree check of one tag.
#include <cstring>

#include "access/access.h"
#include "access/tag_select.h"
#include "core/core.h"
#include "index/btree.h"
#include "index/index.h"
#include "os/os.h"
#include "table/table.h"

static constexpr const char* UNIT = "access/TAGENTRY";

// The tag's key type as the layer names it: 'C', 'N' for both numeric
// forms, 'D'; any other byte as stored.
static char
key_type_letter(uint8_t stored)
{
    if (stored == TAG_KEY_CHARACTER || stored == 'C')
        return 'C';
    if (stored == 'F' || stored == 'N')
        return 'N';
    return static_cast<char>(stored);
}

// The facts of a tag that did not open, from the first bytes of its header
// page at `unit` of CurrentIndex (the offsets of the tag header, index.h):
// expression, key length, unique and descending. False when the page lies
// among the file's header units, cannot be read whole, or holds no
// expression and key length that a tag can have.
static bool
describe_from_header(uint32_t unit, AccessTagEntry* entry)
{
    if (unit < MDX_FIRST_TREE_PAGE)
        return false;
    uint8_t header[MDX_TAG_HEADER_READ_SIZE];
    Status saved = LastStatus;
    bool read = file_seek(CurrentIndex->file, static_cast<int64_t>(unit) * MDX_UNIT_SIZE) >= 0 &&
                file_read(CurrentIndex->file, header, sizeof header) >= 0 &&
                LastReadCount == static_cast<int32_t>(sizeof header);
    LastStatus = saved;
    if (!read)
        return false;
    const char* expression = reinterpret_cast<const char*>(header + MDX_TH_EXPRESSION);
    size_t length = strnlen(expression, MDX_EXPRESSION_MAX + 1);
    uint16_t key_length = get_u16le(header + MDX_TH_KEY_LENGTH);
    if (length == 0 || length > MDX_EXPRESSION_MAX || key_length < 1 || key_length > MDX_KEY_LENGTH_MAX)
        return false;
    std::memcpy(entry->expression, expression, length);
    entry->expression[length] = '\0';
    entry->key_length = key_length;
    entry->unique = (header[MDX_TH_KEY_FORMAT] & KEY_FORMAT_UNIQUE) != 0;
    entry->descending = (header[MDX_TH_KEY_FORMAT] & KEY_FORMAT_DESCENDING) != 0;
    return true;
}

Status
acc_tag_entry(const AccessTable* table, int32_t number, AccessTagEntry* entry)
{
    if (!table || !entry)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (dbf_select(table->table_handle) < 0)
        return XDB_PASS(LastStatus);
    if (number < 0 || number >= table->tag_count || number + 1 >= MDX_TAG_TABLE_ENTRIES)
        return XDB_FAIL(XDB_E_TAG_HANDLE);
    if (mdx_select(table->index_handle) < 0)
        return XDB_PASS(LastStatus);
    uint8_t tags[MDX_TAG_TABLE_SIZE];
    if (mdx_read_tag_table(tags) < 0)
        return XDB_PASS(LastStatus);
    std::memset(entry, 0, sizeof *entry);
    // Entry 0 of the tag table is the file's own; tag n is entry n.
    const uint8_t* stored = tags + static_cast<size_t>(number + 1) * MDX_TAG_ENTRY_SIZE;
    const char* name = reinterpret_cast<const char*>(stored + MDX_TE_NAME);
    std::memcpy(entry->name, name, strnlen(name, MDX_TAG_NAME_SIZE - 1));
    entry->key_type = key_type_letter(stored[MDX_TE_KEY_TYPE]);
    int32_t handle = table->tag_handles[number];
    entry->opened = handle >= 0;
    entry->status = entry->opened ? 0 : table->tag_statuses[number];
    if (!entry->opened) {
        entry->described = describe_from_header(get_u32le(stored + MDX_TE_HEADER_PAGE), entry);
        LastStatus = 0;
        return 0;
    }
    if (mdx_tag_select(handle) < 0)
        return XDB_PASS(LastStatus);
    const IndexTag* tag = CurrentTag;
    entry->key_type = key_type_letter(tag->key_type);
    if (tag->expression)
        std::memcpy(entry->expression, tag->expression, strnlen(tag->expression, MDX_EXPRESSION_MAX));
    entry->key_length = tag->key_length;
    entry->unique = (tag->flags & TAG_UNIQUE) != 0;
    entry->descending = (tag->flags & TAG_DESCENDING) != 0;
    entry->described = true;
    LastStatus = 0;
    return 0;
}

Status
acc_tag_verify(const AccessTable* table, int32_t number, int32_t strength, char* text, size_t capacity)
{
    if (!table || (capacity > 0 && !text))
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (capacity > 0)
        text[0] = '\0';
    if (strength != ACCESS_CHECK_TOLERANT && strength != ACCESS_CHECK_STRICT)
        return XDB_FAIL(XDB_E_INVALID_COMMAND);
    if (access_select_tag(table, number) < 0)
        return XDB_PASS(LastStatus);
    if ((CurrentIndex->mode_flags & MODE_COUNTERS_STALE) && mdx_reread_counters() < 0)
        return XDB_PASS(LastStatus);
    Status status = mdx_tag_verify(table->tag_handles[number],
                                   strength == ACCESS_CHECK_STRICT ? VERIFY_STRICT : VERIFY_TOLERANT,
                                   capacity > 0 ? text : nullptr, capacity);
    // In shared direct mode no page outlives the operation.
    if (mdx_tag_select(table->tag_handles[number]) >= 0)
        mdx_tag_forget_pages();
    if (status < 0) {
        LastStatus = status;
        return status;
    }
    LastStatus = 0;
    return 0;
}
