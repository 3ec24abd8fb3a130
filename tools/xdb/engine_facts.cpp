// What the exports cannot tell, from the engine's own records: header and
// memo-file facts, the tag table.
#include <cstring>
#include <fstream>

#include "access/access.h"
#include "index/btree.h"
#include "index/index.h"
#include "memo/memo.h"
#include "table/table.h"
#include "tool.h"

namespace xdbtool {

namespace {

// Copies facts about open tables, memo files and index tags out of the engine's own records. Most
// functions here select a handle, which makes that object the engine's current one (CurrentTable,
// CurrentMemo, CurrentIndex, CurrentTag), and then read through that pointer, so nothing may
// select another object in between. A handle that cannot be selected ends in a thrown failure.
// Tags can also be described without a handle: tag_table lists the index file's entries, and
// tag_facts_from_header takes one of them and reads the tag's header from disk.
TableFile*
select_table(int32_t table_handle)
{
    if (dbf_select(table_handle) < 0)
        fail("", "table handle " + std::to_string(table_handle) + ": " + status_text(XDB_E_INVALID_HANDLE));
    return CurrentTable;
}

}  // namespace

void
Table::blank_field(int32_t position)
{
    TableFile* table = select_table(table_handle());
    if (position < 0 || position >= table->field_count)
        fail(path_, "no field " + std::to_string(position));
    const FieldDesc& field = table->fields[position];
    // Offset 0 is the record's deletion mark, so fields start at 1. The sum is taken in 64 bits so
    // that large values cannot wrap past the check. In a record of 11 bytes, offset 1 with length
    // 10 just fits.
    if (field.offset < 1 || static_cast<int64_t>(field.offset) + field.length > table->record_length)
        fail(path_, "field " + std::string(field.name) + " lies outside the record");
    // Only the record in memory changes here; nothing is written to the file.
    std::memset(table->work_record + field.offset, ' ', static_cast<size_t>(field.length));
}

TableHeader
table_header(int32_t table_handle)
{
    TableFile* table = select_table(table_handle);
    TableHeader header;
    header.version = table->header[DBF_HDR_VERSION];
    // The header keeps the year in a single byte, so it is converted rather than copied.
    header.year = acc_header_year(table->header[DBF_HDR_YEAR]);
    header.month = table->header[DBF_HDR_MONTH];
    header.day = table->header[DBF_HDR_DAY];
    header.record_count = table->record_count;
    header.header_length = table->header_length;
    header.record_length = table->record_length;
    header.production_index = table->header[DBF_HDR_PRODUCTION] != 0;
    header.language_driver = table->header[DBF_HDR_LANGUAGE_DRIVER];
    return header;
}

MemoFacts
memo_facts(int32_t memo_handle)
{
    Status status = dbt_select(memo_handle);
    if (status < 0)
        fail_status("xdb", status);
    MemoFacts facts;
    facts.counted = CurrentMemo->kind == DBT_KIND_COUNTED;
    facts.block_size = CurrentMemo->block_size;
    facts.next_free = CurrentMemo->next_free;
    facts.block_count = CurrentMemo->block_count;
    return facts;
}

std::vector<TagTableEntry>
tag_table(int32_t index_handle)
{
    Status status = mdx_select(index_handle);
    if (status < 0)
        fail_status("xdb", status);
    uint16_t count = CurrentIndex->tag_count;
    // The read below is given no size, so the buffer must have the full size of the tag table.
    std::vector<uint8_t> table(MDX_TAG_TABLE_SIZE);
    status = mdx_read_tag_table(table.data());
    if (status < 0)
        fail_status(CurrentIndex->file_name, status);
    std::vector<TagTableEntry> entries;
    // Slot 0 is skipped, so a count of 3 reads slots 1, 2 and 3. The second bound keeps a count
    // that is too large inside the buffer.
    for (uint32_t entry = 1; entry <= count && entry < MDX_TAG_TABLE_ENTRIES; ++entry) {
        const uint8_t* bytes = table.data() + entry * MDX_TAG_ENTRY_SIZE;
        const char* name = reinterpret_cast<const char*>(bytes + MDX_TE_NAME);
        entries.push_back({std::string(name, strnlen(name, MDX_TAG_NAME_SIZE - 1)), bytes[MDX_TE_KEY_TYPE],
                           get_u32le(bytes + MDX_TE_HEADER_PAGE)});
    }
    return entries;
}

TagFacts
tag_facts(int32_t tag_handle)
{
    Status status = mdx_tag_select(tag_handle);
    if (status < 0)
        fail_status("xdb", status);
    const IndexTag* tag = CurrentTag;
    TagFacts facts;
    facts.name.assign(tag->name, strnlen(tag->name, sizeof tag->name));
    facts.expression = tag->expression ? tag->expression : "";
    // Number keys are reported as N, while compare_type below keeps the engine's own code.
    switch (tag->key_type) {
    case TAG_KEY_CHARACTER: facts.key_type = 'C'; break;
    case 'F': facts.key_type = 'N'; break;
    default: facts.key_type = static_cast<char>(tag->key_type);
    }
    facts.compare_type = tag->key_type;
    facts.key_length = tag->key_length;
    facts.unique = (tag->flags & TAG_UNIQUE) != 0;
    facts.descending = (tag->flags & TAG_DESCENDING) != 0;
    return facts;
}

}  // namespace xdbtool

namespace xdbtool {

// Follows the first child from the root down to a leaf and counts the pages. A root whose children
// are leaves gives 2.
int32_t
tag_depth(int32_t tag_handle)
{
    Status status = mdx_tag_select(tag_handle);
    if (status < 0)
        fail_status("xdb", status);
    const IndexTag* tag = CurrentTag;
    uint32_t page = tag->root_page;
    // A sound tree is far shallower than its path capacity; the bound stops a
    // damaged file whose pages point in a circle.
    for (int32_t depth = 1; depth <= static_cast<int32_t>(tag->depth) + 1; ++depth) {
        status = mdx_page_get(page);
        if (status < 0)
            fail_status(CurrentIndex->file_name, status);
        const uint8_t* bytes = PageDescriptors[0].buffer;
        uint32_t count = get_u16le(bytes + PAGE_KEY_COUNT);
        // The count comes from the file and scales the offset below, so it is checked before use.
        if (count > tag->keys_per_page)
            fail(CurrentIndex->file_name, "tag " + std::string(tag->name) + ": page " + std::to_string(page) +
                                              " holds more keys than fit");
        // One more child number follows the last entry. With 3 entries of 20 bytes it lies 60
        // bytes after the page header; zero there marks a leaf.
        uint32_t last_child = get_u32le(bytes + PAGE_HEADER_SIZE + count * tag->entry_length);
        if (last_child == 0)
            return depth;
        page = get_u32le(bytes + PAGE_HEADER_SIZE);
    }
    fail(CurrentIndex->file_name, "tag " + std::string(tag->name) + ": the tree is deeper than it can be");
}

}  // namespace xdbtool

namespace xdbtool {

std::optional<TagFacts>
tag_facts_from_header(const Table& table, const TagTableEntry& entry)
{
    std::ifstream in(table.index_path(), std::ios::binary);
    std::vector<char> header(MDX_TAG_HEADER_READ_SIZE);
    in.seekg(static_cast<std::streamoff>(entry.header_unit) * MDX_UNIT_SIZE);
    in.read(header.data(), static_cast<std::streamsize>(header.size()));
    // A failed open or seek also leaves gcount at 0, so this one test covers a missing file and a
    // short one.
    if (entry.header_unit < MDX_FIRST_TREE_PAGE || in.gcount() != static_cast<std::streamsize>(header.size()))
        return std::nullopt;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(header.data());
    const char* expression = header.data() + MDX_TH_EXPRESSION;
    // Looking one byte past the maximum tells an expression of full length from one without an
    // end, which is refused below.
    size_t length = strnlen(expression, MDX_EXPRESSION_MAX + 1);
    uint16_t key_length = get_u16le(bytes + MDX_TH_KEY_LENGTH);
    if (length == 0 || length > MDX_EXPRESSION_MAX || key_length < 1 || key_length > MDX_KEY_LENGTH_MAX)
        return std::nullopt;
    TagFacts facts;
    facts.name = entry.name;
    facts.expression.assign(expression, length);
    facts.key_type = entry.key_type == 'F' ? 'N' : static_cast<char>(entry.key_type);
    // Gives the codes that tag_facts reports: an N or F entry becomes key type N with compare type
    // F.
    facts.compare_type = entry.key_type == 'C' ? TAG_KEY_CHARACTER
                                               : (entry.key_type == 'N' || entry.key_type == 'F') ? 'F' : entry.key_type;
    facts.key_length = key_length;
    facts.unique = (bytes[MDX_TH_KEY_FORMAT] & KEY_FORMAT_UNIQUE) != 0;
    facts.descending = (bytes[MDX_TH_KEY_FORMAT] & KEY_FORMAT_DESCENDING) != 0;
    return facts;
}

}  // namespace xdbtool

namespace xdbtool {

// Returns an empty string when the check finds no damage; warnings count as none.
std::string
tag_tree_damage(int32_t tag_handle)
{
    char description[256] = {};
    Status status = mdx_tag_verify(tag_handle, VERIFY_TOLERANT, description, sizeof description);
    if (status >= 0)
        return {};
    // The damage is reported as text, so the engine's status is reset.
    eng_set_status(0);
    return description[0] ? description : status_text(status);
}

}  // namespace xdbtool
