// Adding an empty tag to an open index file.
//
// The tag takes two pages, its header page and an empty root leaf, each from
// the head of the free list or else from the end of the file. Its header
// (layout in tag.cpp) is written whole, the rest of both pages as zeros; then
// the tag joins the tag table in name order and the counters are written.
#include <cctype>
#include <cstring>

#include "index/index.h"

static constexpr const char* UNIT = "C_ALL/MTNEW";

struct KeyGeometry {
    uint8_t type;         // key type byte of the option word
    uint16_t key_length;  // 0: the length given (C keys)
    uint16_t type_code;   // tag header offset 16
};

static constexpr KeyGeometry KEY_GEOMETRY[] = {
    {'C', 0, 0}, {'N', 12, 0}, {'F', 12, 0}, {'D', 8, 1}, {1, 8, 1},
    {2, 4, 2},   {3, 4, 3},    {4, 4, 4},    {5, 2, 5},   {6, 2, 6},
};

static const KeyGeometry*
geometry_of(uint32_t type)
{
    for (const KeyGeometry& g : KEY_GEOMETRY)
        if (g.type == type)
            return &g;
    return nullptr;
}

// The tag header image of a new tag; the root page is filled in later.
static Status
build_header(uint8_t* image, uint32_t options, const char* expression, int32_t key_length)
{
    char text[MDX_EXPRESSION_MAX + 1];
    size_t length = 0;
    for (const char* p = expression; *p; ++p) {
        if (*p == ' ')
            continue;
        if (length == MDX_EXPRESSION_MAX)
            return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);
        text[length++] = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    }
    text[length] = '\0';
    if (length == 0)
        return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);

    uint8_t key_format = 0;
    if (options & TAG_OPTION_UNIQUE)
        key_format |= KEY_FORMAT_UNIQUE;
    if (options & TAG_OPTION_DESCENDING)
        key_format |= KEY_FORMAT_DESCENDING;
    uint32_t rest = options & ~(TAG_OPTION_UNIQUE | TAG_OPTION_DESCENDING | TAG_OPTION_IGNORED);
    const KeyGeometry* geometry = rest > 0xFF ? nullptr : geometry_of(rest);
    if (!geometry)
        return XDB_FAIL(XDB_E_KEY_TYPE);
    uint32_t stored_length = geometry->key_length;
    uint32_t entry_length = stored_length + 4;
    if (geometry->type == 'C') {
        if (key_length < 1 || key_length > MDX_KEY_LENGTH_MAX)
            return XDB_FAIL(XDB_E_KEY_LENGTH);
        stored_length = static_cast<uint32_t>(key_length);
        entry_length = ((stored_length + 3) / 4) * 4 + 4;
    }
    uint32_t keys_per_page = (CurrentIndex->page_size - 12u) / entry_length;

    image[MDX_TH_KEY_TYPE] = geometry->type;
    put_u16le(image + MDX_TH_KEY_LENGTH, static_cast<uint16_t>(stored_length));
    put_u16le(image + MDX_TH_KEYS_PER_PAGE, static_cast<uint16_t>(keys_per_page));
    put_u16le(image + MDX_TH_KEY_TYPE_CODE, geometry->type_code);
    put_u16le(image + MDX_TH_ENTRY_LENGTH, static_cast<uint16_t>(entry_length));
    std::memcpy(image + MDX_TH_EXPRESSION, text, length + 1);
    if (!std::strstr(text, "RIGHT(") && !std::strstr(text, "LEFT(") && !std::strstr(text, "DTOC("))
        key_format |= KEY_FORMAT_EXPRESSION;
    image[MDX_TH_KEY_FORMAT] = key_format;
    return 0;
}

// A page for the new tag: the head of the free list, or the unit at the
// file's end.
static Status
take_page(uint32_t* page)
{
    IndexFile* index = CurrentIndex;
    if (index->free_list_head != 0) {
        uint32_t head = index->free_list_head;
        if (head < MDX_FIRST_TREE_PAGE || head >= index->file_units)
            return XDB_FAIL(XDB_E_CORRUPTED);
        uint8_t link[4];
        if (mdx_seek(head, PAGE_LINK) < 0)
            return XDB_PASS(LastStatus);
        if (file_read(index->file, link, sizeof link) < 0)
            return XDB_FAIL(LastStatus);
        index->free_list_head = get_u32le(link);
        if (index->units_available > 0)
            --index->units_available;
        *page = head;
        return 0;
    }
    uint32_t units = index->page_size / MDX_UNIT_SIZE;
    uint64_t end = static_cast<uint64_t>(index->file_units) + units;
    // Unit numbers are 32-bit: the file's length in units must fit them.
    if (end > UINT32_MAX)
        return XDB_FAIL(XDB_E_REPOSITION);
    *page = index->file_units;
    index->file_units = static_cast<uint32_t>(end);
    return 0;
}

static Status
write_zero_units(uint32_t page, uint32_t first_unit, uint32_t units)
{
    static constexpr uint8_t zeros[MDX_UNIT_SIZE] = {};
    if (units <= first_unit)
        return 0;
    if (mdx_seek(page, first_unit * MDX_UNIT_SIZE) < 0)
        return XDB_PASS(LastStatus);
    for (uint32_t unit = first_unit; unit < units; ++unit)
        if (file_write(CurrentIndex->file, zeros, sizeof zeros, CurrentIndex->flush) < 0)
            return XDB_FAIL(LastStatus);
    return 0;
}

// Everything after the checks: pages, header, tag table, counters.
static Status
add_tag(int32_t index_handle, const char* name, uint8_t* image, uint8_t key_type_byte)
{
    IndexFile* index = CurrentIndex;
    uint8_t table[MDX_TAG_TABLE_SIZE];
    if (mdx_read_tag_table(table) < 0)
        return XDB_PASS(LastStatus);
    if (mdx_find_tag_entry(table, index->tag_count, name) != 0) {
        if (mdx_tag_erase(index_handle, name) < 0)
            return XDB_PASS(LastStatus);
        CurrentIndex = index;
    }
    if (index->tag_count >= MDX_MAX_TAGS)
        return XDB_FAIL(XDB_E_NO_HANDLES);

    // The counters change in memory only once both pages are known.
    uint32_t saved_head = index->free_list_head;
    uint32_t saved_available = index->units_available;
    uint32_t saved_units = index->file_units;
    uint32_t header_page = 0, root_page = 0;
    LastStatus = 0;
    uint32_t page_units = index->page_size / MDX_UNIT_SIZE;
    if (take_page(&header_page) < 0 || take_page(&root_page) < 0 || header_page == root_page ||
        mdx_pages_taken(header_page, page_units, header_page) < 0 ||
        mdx_pages_taken(root_page, page_units, header_page) < 0) {
        Status status = LastStatus < 0 ? LastStatus : XDB_FAIL(XDB_E_CORRUPTED);
        index->free_list_head = saved_head;
        index->units_available = saved_available;
        index->file_units = saved_units;
        return status;
    }

    uint32_t units = index->page_size / MDX_UNIT_SIZE;
    put_u32le(image + MDX_TH_ROOT, root_page);
    if (mdx_seek(header_page, 0) < 0)
        return XDB_PASS(LastStatus);
    if (file_write(index->file, image, MDX_UNIT_SIZE, index->flush) < 0)
        return XDB_FAIL(LastStatus);
    if (write_zero_units(header_page, 1, units) < 0 || write_zero_units(root_page, 0, units) < 0)
        return XDB_PASS(LastStatus);

    if (mdx_read_tag_table(table) < 0)
        return XDB_PASS(LastStatus);
    ++index->tag_count;
    uint8_t* entry = table + index->tag_count * MDX_TAG_ENTRY_SIZE;
    std::memset(entry, 0, MDX_TAG_ENTRY_SIZE);
    put_u32le(entry + MDX_TE_HEADER_PAGE, header_page);
    for (size_t i = 0; name[i]; ++i)
        entry[MDX_TE_NAME + i] = static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(name[i])));
    entry[MDX_TE_EXPRESSION_FLAG] = (image[MDX_TH_KEY_FORMAT] & KEY_FORMAT_EXPRESSION) ? KEY_FORMAT_EXPRESSION : 0;
    entry[MDX_TE_KEY_TYPE] = key_type_byte;
    mdx_sort_tag_table(table, index->tag_count);

    if (file_seek(index->file, static_cast<int64_t>(MDX_TAG_TABLE_OFFSET)) < 0)
        return XDB_PASS(LastStatus);
    if (file_write(index->file, table, MDX_TAG_TABLE_SIZE, index->flush) < 0)
        return XDB_FAIL(LastStatus);
    if (mdx_write_counters(index->flush) < 0)
        return XDB_PASS(LastStatus);
    return 0;
}

Status
mdx_tag_create(int32_t index_handle, const char* name, uint32_t options, const char* expression,
               int32_t key_length)
{
    if (!name || !expression)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    size_t name_length = std::strlen(name);
    if (name_length < 1 || name_length > static_cast<size_t>(MDX_TAG_NAME_MAX))
        return XDB_FAIL(XDB_E_TAG_NAME);
    LastStatus = 0;
    if (mdx_select(index_handle) < 0)
        return XDB_PASS(LastStatus);
    IndexFile* index = CurrentIndex;
    if (index->mode_flags & MODE_READ_ONLY)
        return XDB_FAIL(XDB_E_READ_ONLY);

    // The definition is checked before a tag of the same name is replaced,
    // so that a refused definition leaves the old tag in place.
    uint8_t image[MDX_UNIT_SIZE] = {};
    if (build_header(image, options, expression, key_length) < 0)
        return XDB_PASS(LastStatus);

    // Another process may have changed the counters of a shared file.
    if ((index->mode_flags & MODE_COUNTERS_STALE) && index->lock_state != MDX_LOCK_HELD) {
        if (mdx_reread_counters() < 0)
            return XDB_PASS(LastStatus);
    }
    bool locked_here = false;
    if ((index->mode_flags & MODE_AUTO_LOCK) && index->lock_state != MDX_LOCK_HELD) {
        if (mdx_lock() < 0)
            return XDB_PASS(LastStatus);
        locked_here = true;
    }
    Status status = add_tag(index_handle, name, image, image[MDX_TH_KEY_TYPE]);
    CurrentIndex = index;
    if (locked_here)
        status = eng_first_failure(status, mdx_unlock());
    if (status < 0) {
        LastStatus = status;
        return XDB_PASS(status);
    }
    LastStatus = 0;
    return 0;
}
