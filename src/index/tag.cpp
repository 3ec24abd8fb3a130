// Opening and closing tags, and the tag table.
//
// Tag table: 48 entries of 32 bytes at offset 512 (units 1 to 3). Entry 0
// has an empty name and carries only link bytes; entries 1..tag count are
// the tags, sorted by the first 10 bytes of their names.
//
//   Offset  Width  Content
//   0       4      unit of the tag's header page
//   4       11     tag name, upper case, zero-terminated, 1..10 characters
//   15      1      0x10 when the expression holds none of RIGHT( LEFT( DTOC(
//   16      1      0
//   17      1      next entry (j + 1), 0 for the last
//   18      1      previous entry (j - 1), 0 for entry 0
//   19      1      2
//   20      1      key type given when the tag was made
//   21      11     reserved
//
// Tag header (start of the tag's header page; open reads 248 bytes):
//
//   Offset  Width  Content                              Check, in this order
//   0       4      root page                            4..file length-1, -225
//   4       4      reserved; MDX_TAG_WRITING while a flush writes the
//                  tag (flush.cpp)
//   8       1      key format: 0x40 unique, 0x08        bits of 0xA7, -255
//                  descending, 0x10 expression flag
//   9       1      key type: C N F D L or binary 1..6   -222
//   10      2      reserved
//   12      2      key length                           1..100, -223
//   14      2      keys per page                        x entry length must
//                                                       fit page - 12, -226
//   16      2      key-type code (not read)
//   18      2      entry length (low byte read)         key length + 4, -224
//   20      4      reserved
//   24      ..221  key expression, zero-terminated      221 or more, -207
//
// The checks run: key length, expression, root page, keys per page, key
// format, key type and entry length. A character tag's entry must hold its
// key (entry length at least key length + 4), and a page at least two keys.
#include <cctype>
#include <cstring>

#include "index/index.h"

static constexpr const char* UNIT = "C_ALL/MOPEN";

uint16_t
mdx_tag_depth(uint16_t half)
{
    uint64_t fanout = static_cast<uint64_t>(half) + 1;
    if (fanout < 2)
        return 1;
    uint64_t limit = 2147483647u / fanout;
    uint64_t reach = 1;
    uint16_t depth = 1;
    while (reach < limit) {
        reach *= fanout;
        ++depth;
    }
    return depth;
}

Status
mdx_read_tag_table(uint8_t* table)
{
    LastStatus = 0;
    if (file_seek(CurrentIndex->file, static_cast<int64_t>(MDX_TAG_TABLE_OFFSET)) < 0)
        return XDB_PASS(LastStatus);
    if (file_read(CurrentIndex->file, table, MDX_TAG_TABLE_SIZE) < 0)
        return XDB_FAIL(LastStatus);
    return 0;
}

// The name of a tag-table entry: at most 10 characters, even in an entry
// whose name field holds no zero.
static void
entry_name(const uint8_t* entry, char* name)
{
    size_t length = 0;
    while (length < static_cast<size_t>(MDX_TAG_NAME_MAX) && entry[MDX_TE_NAME + length] != 0) {
        name[length] = static_cast<char>(entry[MDX_TE_NAME + length]);
        ++length;
    }
    name[length] = '\0';
}

bool
mdx_same_name(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        if (*a != *b && std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b)))
            return false;
        if (*a == '\0')
            return true;
    }
}

int32_t
mdx_find_tag_entry(const uint8_t* table, uint16_t tag_count, const char* name)
{
    char entry[MDX_TAG_NAME_SIZE];
    for (int32_t j = 1; j <= tag_count && j < MDX_TAG_TABLE_ENTRIES; ++j) {
        entry_name(table + j * MDX_TAG_ENTRY_SIZE, entry);
        if (mdx_same_name(entry, name))
            return j;
    }
    return 0;
}

void
mdx_sort_tag_table(uint8_t* table, int32_t last)
{
    if (last >= MDX_TAG_TABLE_ENTRIES)
        last = MDX_TAG_TABLE_ENTRIES - 1;
    // Insertion sort of 32-byte entries by their first 10 name bytes, as
    // unsigned bytes. Entry 0's empty name sorts first.
    uint8_t held[MDX_TAG_ENTRY_SIZE];
    for (int32_t i = 1; i <= last; ++i) {
        std::memcpy(held, table + i * MDX_TAG_ENTRY_SIZE, MDX_TAG_ENTRY_SIZE);
        int32_t j = i;
        while (j > 0 && std::memcmp(table + (j - 1) * MDX_TAG_ENTRY_SIZE + MDX_TE_NAME, held + MDX_TE_NAME,
                                    MDX_TE_NAME_SORT_WIDTH) > 0) {
            std::memcpy(table + j * MDX_TAG_ENTRY_SIZE, table + (j - 1) * MDX_TAG_ENTRY_SIZE, MDX_TAG_ENTRY_SIZE);
            --j;
        }
        std::memcpy(table + j * MDX_TAG_ENTRY_SIZE, held, MDX_TAG_ENTRY_SIZE);
    }
    for (int32_t j = 0; j <= last; ++j) {
        uint8_t* entry = table + j * MDX_TAG_ENTRY_SIZE;
        entry[MDX_TE_LINK_ZERO] = 0;
        entry[MDX_TE_NEXT] = static_cast<uint8_t>(j == last ? 0 : j + 1);
        entry[MDX_TE_PREVIOUS] = static_cast<uint8_t>(j == 0 ? 0 : j - 1);
        entry[MDX_TE_LINK_TWO] = 2;
    }
}

void
mdx_tag_free(IndexTag* tag)
{
    if (!tag)
        return;
    (void)mem_free(tag->path);
    (void)mem_free(tag->entry_offsets);
    (void)mem_free(tag->saved_key);
    (void)mem_free(tag->expression);
    (void)mem_free(tag);
}

static bool
known_key_type(uint8_t type)
{
    return type == 'C' || type == 'N' || type == 'F' || type == 'D' || type == 'L' || (type >= 1 && type <= 6);
}

// Checks the tag header of `tag` and completes the tag from it.
static Status
read_tag_header(IndexTag* tag)
{
    IndexFile* index = CurrentIndex;
    if (tag->header_page < MDX_FIRST_TREE_PAGE || tag->header_page >= index->file_units)
        return XDB_FAIL(XDB_E_CORRUPTED);

    uint8_t header[MDX_TAG_HEADER_READ_SIZE];
    LastStatus = 0;
    if (file_seek(index->file, static_cast<int64_t>(tag->header_page) * MDX_UNIT_SIZE) < 0)
        return XDB_PASS(LastStatus);
    if (file_read(index->file, header, sizeof header) < 0)
        return XDB_FAIL(LastStatus);

    uint16_t key_length = get_u16le(header + MDX_TH_KEY_LENGTH);
    if (key_length < 1 || key_length > MDX_KEY_LENGTH_MAX)
        return XDB_FAIL(XDB_E_KEY_LENGTH);
    const char* text = reinterpret_cast<const char*>(header + MDX_TH_EXPRESSION);
    size_t text_length = 0;
    while (text_length <= MDX_EXPRESSION_MAX && text[text_length] != '\0')
        ++text_length;
    if (text_length > MDX_EXPRESSION_MAX)
        return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);
    uint32_t root = get_u32le(header + MDX_TH_ROOT);
    if (root < MDX_FIRST_TREE_PAGE || root >= index->file_units)
        return XDB_FAIL(XDB_E_ROOT_PAGE);
    uint16_t keys_per_page = get_u16le(header + MDX_TH_KEYS_PER_PAGE);
    uint8_t entry_length = header[MDX_TH_ENTRY_LENGTH];
    uint64_t entries_bytes = static_cast<uint64_t>(keys_per_page) * entry_length;
    if (entries_bytes > static_cast<uint64_t>(index->page_size) - 12 || keys_per_page < 2)
        return XDB_FAIL(XDB_E_MAX_KEYS);
    uint8_t key_format = header[MDX_TH_KEY_FORMAT];
    if (key_format & KEY_FORMAT_UNKNOWN)
        return XDB_FAIL(XDB_E_KEY_FORMAT);
    uint8_t key_type = header[MDX_TH_KEY_TYPE];
    if (!known_key_type(key_type))
        return XDB_FAIL(XDB_E_KEY_TYPE);
    if (key_type == 'C' ? entry_length < key_length + 4 : entry_length != key_length + 4)
        return XDB_FAIL(XDB_E_ITEM_LENGTH);

    uint32_t word = 0;
    bool behind = false;
    if (mdx_tag_left_behind(tag->header_page, &word, &behind) < 0)
        return XDB_PASS(LastStatus);
    tag->behind = behind ? 1 : 0;
    tag->writing_word = tag->behind ? 0 : word;
    tag->marked_on_disk = word == MDX_TAG_WRITING ? 1 : 0;
    tag->root_page = root;
    tag->key_length = key_length;
    tag->keys_per_page = keys_per_page;
    tag->entry_length = entry_length;
    tag->key_type = key_type == 'C' ? TAG_KEY_CHARACTER : (key_type == 'N' || key_type == 'F') ? 'F' : key_type;
    tag->child_offset = 0;
    tag->record_offset = 0;
    tag->key_offset = ENTRY_NUMBER_SIZE;

    if (mem_alloc_n(&tag->saved_key, static_cast<size_t>(key_length) + 1) < 0)
        return XDB_PASS(LastStatus);
    tag->saved_record = 0;
    tag->filtering = 0;
    if (mem_alloc_n(&tag->entry_offsets, static_cast<size_t>(keys_per_page) + 1) < 0)
        return XDB_PASS(LastStatus);
    for (uint32_t i = 0; i <= keys_per_page; ++i)
        tag->entry_offsets[i] = static_cast<uint16_t>(PAGE_HEADER_SIZE + i * entry_length);
    tag->half = static_cast<uint16_t>(keys_per_page / 2);
    tag->rest = static_cast<uint16_t>(keys_per_page - tag->half);
    tag->depth = mdx_tag_depth(tag->half);
    if (mem_alloc_n(&tag->path, tag->depth) < 0)
        return XDB_PASS(LastStatus);
    tag->path_top = -1;

    // The expression without blanks, in upper case.
    if (mem_alloc_n(&tag->expression, text_length + 1) < 0)
        return XDB_PASS(LastStatus);
    size_t kept = 0;
    for (size_t i = 0; i < text_length; ++i)
        if (text[i] != ' ')
            tag->expression[kept++] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    tag->expression[kept] = '\0';

    tag->flags = 0;
    if (key_format & KEY_FORMAT_UNIQUE)
        tag->flags |= TAG_UNIQUE;
    if (key_format & KEY_FORMAT_DESCENDING)
        tag->flags |= TAG_DESCENDING;
    return 0;
}

// True when a tag of this name is open in any slot of CurrentIndex.
static bool
tag_is_open(const char* name)
{
    for (int32_t slot = 1; slot < MDX_TAG_SLOTS; ++slot) {
        const IndexTag* tag = CurrentIndex->tags[slot];
        if (tag && mdx_same_name(tag->name, name))
            return true;
    }
    return false;
}

bool
mdx_tag_name_open(const char* name)
{
    return tag_is_open(name);
}

// The lowest empty slot. At most 47 tags can be open, as each open tag is
// a distinct entry of the tag table.
static int32_t
free_slot()
{
    for (int32_t slot = 1; slot < MDX_TAG_SLOTS; ++slot)
        if (!CurrentIndex->tags[slot])
            return slot;
    return 0;
}

// Opens tag-table entry `j` of `table` into a free slot.
static Status
open_entry(int32_t* tag_handle, int32_t index_handle, const uint8_t* table, int32_t j)
{
    int32_t slot = free_slot();
    if (slot == 0)
        return XDB_FAIL(XDB_E_NO_HANDLES);
    IndexTag* tag = nullptr;
    if (mem_alloc_n(&tag, 1) < 0)
        return XDB_PASS(LastStatus);
    const uint8_t* entry = table + j * MDX_TAG_ENTRY_SIZE;
    tag->header_page = get_u32le(entry + MDX_TE_HEADER_PAGE);
    entry_name(entry, tag->name);
    tag->key_type = entry[MDX_TE_KEY_TYPE];
    CurrentIndex->tags[slot] = tag;
    if (read_tag_header(tag) < 0) {
        Status status = LastStatus;
        mdx_tag_free(tag);
        CurrentIndex->tags[slot] = nullptr;
        CurrentTag = nullptr;
        return XDB_PASS(status);
    }
    CurrentTag = tag;
    CurrentTagSlot = slot;
    *tag_handle = tag_handle_make(index_handle, slot);
    LastStatus = 0;
    return 0;
}

static bool
valid_tag_name(const char* name)
{
    size_t length = std::strlen(name);
    return length >= 1 && length <= static_cast<size_t>(MDX_TAG_NAME_MAX);
}

Status
mdx_tag_open_by_name(int32_t* tag_handle, int32_t index_handle, const char* name)
{
    if (!tag_handle || !name) {
        if (tag_handle)
            *tag_handle = -1;
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    }
    *tag_handle = -1;
    if (!valid_tag_name(name))
        return XDB_FAIL(XDB_E_TAG_NAME);
    LastStatus = 0;
    if (mdx_select(index_handle) < 0)
        return XDB_PASS(LastStatus);
    if (tag_is_open(name))
        return XDB_FAIL(XDB_E_TAG_IN_USE);
    uint8_t table[MDX_TAG_TABLE_SIZE];
    if (mdx_read_tag_table(table) < 0)
        return XDB_PASS(LastStatus);
    int32_t j = mdx_find_tag_entry(table, CurrentIndex->tag_count, name);
    if (j == 0)
        return XDB_FAIL(XDB_E_TAG_NAME);
    if (open_entry(tag_handle, index_handle, table, j) < 0)
        return XDB_PASS(LastStatus);
    return 0;
}

Status
mdx_tag_open_by_number(int32_t* tag_handle, int32_t index_handle, int32_t number)
{
    if (!tag_handle)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    *tag_handle = -1;
    LastStatus = 0;
    if (mdx_select(index_handle) < 0)
        return XDB_PASS(LastStatus);
    if (number < 1 || number > CurrentIndex->tag_count)
        return XDB_FAIL(XDB_E_TAG_NAME);
    uint8_t table[MDX_TAG_TABLE_SIZE];
    if (mdx_read_tag_table(table) < 0)
        return XDB_PASS(LastStatus);
    char name[MDX_TAG_NAME_SIZE];
    entry_name(table + number * MDX_TAG_ENTRY_SIZE, name);
    if (tag_is_open(name))
        return XDB_FAIL(XDB_E_TAG_IN_USE);
    if (open_entry(tag_handle, index_handle, table, number) < 0)
        return XDB_PASS(LastStatus);
    return 0;
}

Status
mdx_tag_close(int32_t tag_handle)
{
    LastStatus = 0;
    if (mdx_tag_select(tag_handle) < 0)
        return XDB_PASS(LastStatus);
    int32_t slot = tag_handle_slot(tag_handle);
    Status status = 0;
    if (!(CurrentIndex->mode_flags & MODE_DIRECT)) {
        status = mdx_tag_write();
        if (status < 0)
            (void)XDB_PASS(status);
    }
    // A failed write keeps the tag and its changed pages for another try.
    if (status < 0) {
        return eng_set_status(status);
    }
    mdx_cache_drop_slot(static_cast<uint16_t>(slot));
    mdx_tag_free(CurrentTag);
    CurrentIndex->tags[slot] = nullptr;
    CurrentTag = nullptr;
    LastStatus = 0;
    return 0;
}
