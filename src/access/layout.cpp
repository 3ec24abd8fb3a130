// The layout of an index file's tags, carried over into a new index file of
// the same tags; filling a tag from the records; and the walk that tells
// whether the trees of a file can be emptied in place.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "access/condition.h"
#include "access/maintenance.h"
#include "core/core.h"
#include "index/index.h"
#include "table/table.h"

static constexpr const char* UNIT = "access/LAYOUT";

namespace {

// Depth beyond any real tree: a walk that goes deeper is going round.
constexpr int32_t WALK_MAX_DEPTH = 40;

void
say(char* reason, size_t capacity, const char* format, ...)
{
    if (!reason || capacity == 0)
        return;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(reason, capacity, format, arguments);
    va_end(arguments);
}

// Reads `count` bytes at `offset` of an open file; false when they are not
// all there.
bool
read_at(FileHandle file, int64_t offset, uint8_t* bytes, uint32_t count)
{
    Status saved = LastStatus;
    bool read = file_seek(file, offset) >= 0 && file_read(file, bytes, count) >= 0 && LastReadCount == static_cast<int32_t>(count);
    LastStatus = saved;
    return read;
}

void
copy_name(char* name, const uint8_t* entry)
{
    const char* stored = reinterpret_cast<const char*>(entry + MDX_TE_NAME);
    size_t length = strnlen(stored, MDX_TAG_NAME_SIZE - 1);
    std::memset(name, 0, MDX_TAG_NAME_SIZE);
    std::memcpy(name, stored, length);
}

// The facts of a tag that cannot be opened, from its header page:
// expression, key length, unique and descending.
bool
plan_from_header(TagPlan* plan, const uint8_t* header)
{
    const char* expression = reinterpret_cast<const char*>(header + MDX_TH_EXPRESSION);
    size_t length = strnlen(expression, MDX_EXPRESSION_MAX + 1);
    uint16_t key_length = get_u16le(header + MDX_TH_KEY_LENGTH);
    if (length == 0 || length > MDX_EXPRESSION_MAX || key_length < 1 || key_length > MDX_KEY_LENGTH_MAX)
        return false;
    std::memcpy(plan->expression, expression, length);
    plan->expression[length] = 0;
    plan->key_length = key_length;
    plan->unique = (header[MDX_TH_KEY_FORMAT] & KEY_FORMAT_UNIQUE) != 0;
    plan->descending = (header[MDX_TH_KEY_FORMAT] & KEY_FORMAT_DESCENDING) != 0;
    return true;
}

void
plan_from_tag(TagPlan* plan, const IndexTag* tag)
{
    const char* expression = tag->expression ? tag->expression : "";
    size_t length = strnlen(expression, MDX_EXPRESSION_MAX);
    std::memcpy(plan->expression, expression, length);
    plan->expression[length] = 0;
    plan->key_length = tag->key_length;
    plan->unique = (tag->flags & TAG_UNIQUE) != 0;
    plan->descending = (tag->flags & TAG_DESCENDING) != 0;
}

// The header of an old tag may stand in for the new one when it describes
// keys of the same form (key type, key length, keys per page, entry length,
// unique and descending) and holds no key format bit that a tag open refuses.
bool
same_keys(const uint8_t* old_header, const uint8_t* new_header)
{
    constexpr uint8_t ORDER_BITS = KEY_FORMAT_UNIQUE | KEY_FORMAT_DESCENDING;
    return (old_header[MDX_TH_KEY_FORMAT] & KEY_FORMAT_UNKNOWN) == 0 &&
           old_header[MDX_TH_KEY_TYPE] == new_header[MDX_TH_KEY_TYPE] &&
           (old_header[MDX_TH_KEY_FORMAT] & ORDER_BITS) == (new_header[MDX_TH_KEY_FORMAT] & ORDER_BITS) &&
           get_u16le(old_header + MDX_TH_KEY_LENGTH) == get_u16le(new_header + MDX_TH_KEY_LENGTH) &&
           get_u16le(old_header + MDX_TH_KEYS_PER_PAGE) == get_u16le(new_header + MDX_TH_KEYS_PER_PAGE) &&
           get_u16le(old_header + MDX_TH_ENTRY_LENGTH) == get_u16le(new_header + MDX_TH_ENTRY_LENGTH);
}

// Lays the tags of the closed index file `path`, which holds the same tags,
// out as `layout`: each tag at its old number with its old tag-table entry,
// and its old header page (with the new root) where that describes keys of
// the same form.
Status
layout_apply(const char* path, const IndexLayout* layout, uint8_t* page)
{
    FileHandle file = NO_FILE;
    uint32_t flags = 0;
    if (file_open(&file, path, 0, &flags) < 0)
        return XDB_PASS(LastStatus);
    uint8_t header[MDX_HEADER_READ_SIZE];
    uint8_t fresh[MDX_TAG_TABLE_SIZE];
    uint8_t table[MDX_TAG_TABLE_SIZE];
    Status status = 0;
    if (!read_at(file, 0, header, sizeof header) || !read_at(file, MDX_TAG_TABLE_OFFSET, fresh, sizeof fresh) ||
        get_u16le(header + MDX_HDR_TAG_COUNT) != layout->tag_count ||
        get_u16le(header + MDX_HDR_PAGE_BYTES) != layout->page_size)
        status = XDB_FAIL(XDB_E_CORRUPTED);

    // Entry j of the old table, with the header page of the new tag of its
    // name; entry 0 carries link bytes only.
    if (status >= 0) {
        std::memcpy(table, fresh, sizeof table);
        std::memcpy(table, layout->tag_table, MDX_TAG_ENTRY_SIZE);
    }
    for (uint32_t j = 1; status >= 0 && j <= layout->tag_count; ++j) {
        const uint8_t* old_entry = layout->tag_table + j * MDX_TAG_ENTRY_SIZE;
        char name[MDX_TAG_NAME_SIZE];
        copy_name(name, old_entry);
        uint32_t unit = 0;
        for (uint32_t k = 1; k <= layout->tag_count && unit == 0; ++k) {
            char other[MDX_TAG_NAME_SIZE];
            copy_name(other, fresh + k * MDX_TAG_ENTRY_SIZE);
            if (mdx_same_name(name, other))
                unit = get_u32le(fresh + k * MDX_TAG_ENTRY_SIZE + MDX_TE_HEADER_PAGE);
        }
        if (unit == 0) {
            status = XDB_FAIL(XDB_E_CORRUPTED);
            break;
        }
        uint8_t* entry = table + j * MDX_TAG_ENTRY_SIZE;
        std::memcpy(entry, old_entry, MDX_TAG_ENTRY_SIZE);
        put_u32le(entry + MDX_TE_HEADER_PAGE, unit);

        // The old header page, with the new tag's root, where it describes
        // the same keys in pages of the same size.
        if (!layout->header_read[j - 1])
            continue;
        int64_t at = static_cast<int64_t>(unit) * MDX_UNIT_SIZE;
        if (!read_at(file, at, page, layout->page_size)) {
            status = XDB_FAIL(XDB_E_READ);
            break;
        }
        const uint8_t* old_header = layout->headers + static_cast<size_t>(j - 1) * layout->page_size;
        if (!same_keys(old_header, page))
            continue;
        uint8_t root[4];
        std::memcpy(root, page + MDX_TH_ROOT, sizeof root);
        std::memcpy(page, old_header, layout->page_size);
        std::memcpy(page + MDX_TH_ROOT, root, sizeof root);
        // The mark of a tree left in the middle of a write goes with it.
        if (get_u32le(page + MDX_TH_WRITING) == MDX_TAG_WRITING)
            put_u32le(page + MDX_TH_WRITING, 0);
        if (file_seek(file, at) < 0 || file_write(file, page, layout->page_size, 0) < 0)
            status = XDB_PASS(LastStatus);
    }
    if (status >= 0 && (file_seek(file, MDX_TAG_TABLE_OFFSET) < 0 || file_write(file, table, sizeof table, 0) < 0))
        status = XDB_PASS(LastStatus);
    if (status >= 0 && file_flush(file) < 0)
        status = XDB_PASS(LastStatus);
    Status closed = file_close(file);
    if (status >= 0 && closed < 0)
        status = XDB_PASS(closed);
    return status;
}

struct Walk {
    uint8_t* used;         // one byte per unit
    uint32_t units;
    uint32_t page_units;
    uint8_t* pages;        // one page copy per level
    uint32_t page_size;
    char* reason;
    size_t capacity;
};

// Walks the subtree of `page`; false with the reason when it cannot be
// walked safely.
bool
walk_page(Walk& w, const IndexTag* tag, uint32_t page, int32_t depth)
{
    if (page < MDX_FIRST_TREE_PAGE || static_cast<uint64_t>(page) + w.page_units > w.units) {
        say(w.reason, w.capacity, "tag %s: page %u lies outside the file", tag->name, page);
        return false;
    }
    for (uint32_t unit = page; unit < page + w.page_units; ++unit) {
        if (w.used[unit]) {
            say(w.reason, w.capacity, "tag %s: page %u is reached twice", tag->name, page);
            return false;
        }
        w.used[unit] = 1;
    }
    if (depth >= WALK_MAX_DEPTH) {
        say(w.reason, w.capacity, "tag %s: the tree is deeper than it can be", tag->name);
        return false;
    }
    Status saved = LastStatus;
    if (mdx_page_get(page) < 0) {
        LastStatus = saved;
        say(w.reason, w.capacity, "tag %s: page %u cannot be read", tag->name, page);
        return false;
    }
    uint8_t* bytes = w.pages + static_cast<size_t>(depth) * w.page_size;
    std::memcpy(bytes, PageDescriptors[0].buffer, w.page_size);
    uint32_t count = get_u32le(bytes + PAGE_KEY_COUNT);
    if (count > tag->keys_per_page) {
        say(w.reason, w.capacity, "tag %s: page %u holds more keys than fit", tag->name, page);
        return false;
    }
    if (get_u32le(bytes + PAGE_HEADER_SIZE + count * tag->entry_length) == 0)
        return true;
    for (uint32_t i = 0; i <= count; ++i) {
        uint32_t child = get_u32le(bytes + PAGE_HEADER_SIZE + i * tag->entry_length);
        if (!walk_page(w, tag, child, depth + 1))
            return false;
    }
    return true;
}

}  // namespace

Status
layout_read(int32_t index_handle, const int32_t* open_tags, IndexLayout* layout, char* reason, size_t capacity)
{
    std::memset(layout, 0, sizeof *layout);
    for (TagPlan& plan : layout->plans)
        plan.handle = -1;
    if (mdx_select(index_handle) < 0)
        return XDB_PASS(LastStatus);
    IndexFile* index = CurrentIndex;
    layout->page_size = index->page_size;
    layout->tag_count = index->tag_count;
    if (layout->tag_count > MDX_MAX_TAGS)
        return XDB_FAIL(XDB_E_TAG_COUNT);
    uint8_t header[MDX_HEADER_READ_SIZE];
    if (!read_at(index->file, 0, header, sizeof header))
        return XDB_FAIL(XDB_E_READ);
    layout->production = header[MDX_HDR_PRODUCTION] != 0;
    if (mdx_read_tag_table(layout->tag_table) < 0)
        return XDB_PASS(LastStatus);
    if (layout->tag_count > 0 &&
        mem_alloc_n(&layout->headers, static_cast<size_t>(layout->tag_count) * layout->page_size) < 0)
        return XDB_PASS(LastStatus);
    Status saved = LastStatus;
    for (uint16_t j = 1; j <= layout->tag_count; ++j) {
        const uint8_t* entry = layout->tag_table + static_cast<size_t>(j) * MDX_TAG_ENTRY_SIZE;
        TagPlan* plan = &layout->plans[j - 1];
        copy_name(plan->name, entry);
        plan->created_type = entry[MDX_TE_KEY_TYPE];
        uint32_t unit = get_u32le(entry + MDX_TE_HEADER_PAGE);
        uint8_t* page = layout->headers + static_cast<size_t>(j - 1) * layout->page_size;
        if (mdx_select(index_handle) < 0)
            return XDB_PASS(LastStatus);
        // A header page that cannot be read whole is not carried over.
        layout->header_read[j - 1] = unit >= MDX_FIRST_TREE_PAGE &&
                                     read_at(CurrentIndex->file, static_cast<int64_t>(unit) * MDX_UNIT_SIZE, page,
                                             layout->page_size);
        if (open_tags) {
            if (mdx_tag_select(open_tags[j - 1]) < 0)
                return XDB_PASS(LastStatus);
            plan_from_tag(plan, CurrentTag);
            continue;
        }
        if (mdx_tag_open_by_number(&plan->handle, index_handle, j) >= 0 && mdx_tag_select(plan->handle) >= 0) {
            plan_from_tag(plan, CurrentTag);
            continue;
        }
        LastStatus = saved;
        plan->handle = -1;
        if (!layout->header_read[j - 1] || !plan_from_header(plan, page)) {
            say(reason, capacity, "tag %s cannot be opened and its header cannot be read", plan->name);
            return XDB_FAIL(XDB_E_CORRUPTED);
        }
    }
    return 0;
}

void
layout_close_tags(IndexLayout* layout)
{
    Status saved = LastStatus;
    for (uint16_t j = 0; j < layout->tag_count && j < MDX_MAX_TAGS; ++j) {
        if (layout->plans[j].handle >= 0)
            (void)mdx_tag_close(layout->plans[j].handle);
        layout->plans[j].handle = -1;
    }
    LastStatus = saved;
}

void
layout_free(IndexLayout* layout)
{
    layout_close_tags(layout);
    Status saved = LastStatus;
    if (layout->headers)
        (void)mem_free(layout->headers);
    layout->headers = nullptr;
    LastStatus = saved;
}

// The key of the record last read, in the tag's stored form.
static Status
record_key(int32_t table_handle, int32_t tag_handle, uint8_t* key)
{
    uint8_t* built = nullptr;
    if (key_build(table_handle, tag_handle, &built) < 0)
        return XDB_PASS(LastStatus);
    if (mdx_tag_select(tag_handle) < 0) {
        (void)mem_free(built);
        return XDB_PASS(LastStatus);
    }
    size_t length = CurrentTag->key_length;
    std::memcpy(key, built, length);
    // A character key is stored filled with blanks to the key length.
    if (CurrentTag->key_type == TAG_KEY_CHARACTER) {
        size_t text = strnlen(reinterpret_cast<const char*>(built), length);
        std::memset(key + text, ' ', length - text);
    }
    (void)mem_free(built);
    return 0;
}

// Inserts the key of the record last read into the tag.
static Status
insert_key(int32_t table_handle, int32_t tag_handle, uint32_t record)
{
    uint8_t key[MDX_KEY_LENGTH_MAX];
    if (record_key(table_handle, tag_handle, key) < 0)
        return XDB_PASS(LastStatus);
    Status status = key_insert(tag_handle, key, record);
    return status < 0 ? XDB_PASS(status) : 0;
}

size_t TagFillMemoryMax = size_t{64} << 20;

Status
tag_fill(int32_t table_handle, int32_t tag_handle)
{
    // A tag whose condition no record meets stays empty. Other conditions
    // than the forms understood are not evaluated: such a tag gets the key
    // of every live record.
    int32_t condition = CONDITION_TRUE;
    if (condition_of_tag(tag_handle, &condition) < 0)
        return XDB_PASS(LastStatus);
    if (condition == CONDITION_FALSE)
        return 0;
    uint32_t records = 0;
    if (dbf_record_count(table_handle, &records) < 0)
        return XDB_PASS(LastStatus);
    if (mdx_tag_select(tag_handle) < 0)
        return XDB_PASS(LastStatus);
    const size_t stride = 4 + CurrentTag->key_length;
    const size_t per_entry = stride + SORT_BYTES_PER_ENTRY;
    const size_t capacity = TagFillMemoryMax / per_entry > 0 ? TagFillMemoryMax / per_entry : 1;
    size_t wanted = records < capacity ? records : capacity;
    uint8_t* entries = nullptr;
    if (wanted > 0 && mem_alloc_n(&entries, wanted * stride) < 0)
        return XDB_PASS(LastStatus);
    uint32_t collected = 0;
    bool built = false;
    Status status = 0;
    for (uint32_t record = 1; record <= records && record <= 0x7FFFFFFFu; ++record) {
        status = dbf_read_record(table_handle, nullptr, static_cast<int32_t>(record));
        if (status < 0)
            break;
        // Deleted records keep no keys, as the engine's deletion leaves them.
        if (status == XDB_W_RECORD_DELETED) {
            status = 0;
            continue;
        }
        if (built) {
            if ((status = insert_key(table_handle, tag_handle, record)) < 0)
                break;
            continue;
        }
        if (collected == wanted) {
            // The memory allowed is used up: the tree is built from what
            // it holds, and takes the rest key by key.
            if ((status = key_bulk_build(tag_handle, entries, collected)) < 0)
                break;
            built = true;
            if ((status = insert_key(table_handle, tag_handle, record)) < 0)
                break;
            continue;
        }
        uint8_t* entry = entries + static_cast<size_t>(collected) * stride;
        put_u32le(entry, record);
        if ((status = record_key(table_handle, tag_handle, entry + 4)) < 0)
            break;
        ++collected;
    }
    if (status >= 0 && !built)
        status = key_bulk_build(tag_handle, entries, collected);
    if (entries) {
        Status saved = LastStatus;
        (void)mem_free(entries);
        LastStatus = saved;
    }
    return status < 0 ? XDB_PASS(status) : 0;
}

Status
trees_walkable(const IndexLayout* layout, bool* walkable, char* reason, size_t capacity)
{
    *walkable = false;
    int32_t first = layout->tag_count > 0 ? layout->plans[0].handle : -1;
    if (first < 0 || mdx_tag_select(first) < 0) {
        *walkable = layout->tag_count == 0;
        return 0;
    }
    // Pages lie below the file length in the header and inside the file as
    // it is.
    IndexFile* index = CurrentIndex;
    int64_t size = 0;
    if (file_size(index->file, &size) < 0)
        return XDB_PASS(LastStatus);
    uint64_t present = static_cast<uint64_t>(size) / MDX_UNIT_SIZE;
    // A header that names units the file lacks is damaged: a page taken
    // at its end would lie far past the file.
    if (index->file_units > present) {
        say(reason, capacity, "the header's file length, %u units, lies past the file's %llu", index->file_units,
            static_cast<unsigned long long>(present));
        return 0;
    }
    Walk w{};
    w.units = index->file_units < present ? index->file_units : static_cast<uint32_t>(present);
    w.page_units = index->page_size / MDX_UNIT_SIZE;
    w.page_size = index->page_size;
    w.reason = reason;
    w.capacity = capacity;
    if (mem_alloc_n(&w.used, static_cast<size_t>(w.units) + 1) < 0)
        return XDB_PASS(LastStatus);
    if (mem_alloc_n(&w.pages, static_cast<size_t>(WALK_MAX_DEPTH) * w.page_size) < 0) {
        (void)mem_free(w.used);
        return XDB_PASS(LastStatus);
    }
    // Every header page first: no tree may reach one.
    for (uint16_t j = 1; j <= layout->tag_count; ++j) {
        uint32_t header = get_u32le(layout->tag_table + static_cast<size_t>(j) * MDX_TAG_ENTRY_SIZE);
        for (uint64_t unit = header; unit < static_cast<uint64_t>(header) + w.page_units && unit < w.units; ++unit)
            w.used[unit] = 1;
    }
    bool sound = true;
    Status status = 0;
    // Then the free pages: a tree that reaches one would, when emptied, put
    // the page on the free list a second time. A free list that leaves the
    // file or comes back to a page is no list to empty trees onto either.
    for (uint32_t unit = index->free_list_head; sound && unit != 0;) {
        if (unit >= w.units || w.used[unit]) {
            say(reason, capacity, "the free list reaches page %u twice or outside the file", unit);
            sound = false;
            break;
        }
        for (uint64_t u = unit; u < static_cast<uint64_t>(unit) + w.page_units && u < w.units; ++u)
            w.used[u] = 1;
        LastStatus = 0;
        if (mdx_page_get(unit) < 0) {
            say(reason, capacity, "free page %u cannot be read", unit);
            sound = false;
            break;
        }
        unit = get_u32le(PageDescriptors[0].buffer + PAGE_LINK);
    }
    LastStatus = 0;
    for (uint16_t j = 0; sound && j < layout->tag_count; ++j) {
        if (mdx_tag_select(layout->plans[j].handle) < 0) {
            status = XDB_PASS(LastStatus);
            break;
        }
        const IndexTag* tag = CurrentTag;
        sound = walk_page(w, tag, tag->root_page, 0);
        mdx_tag_forget_pages();
    }
    (void)mem_free(w.pages);
    (void)mem_free(w.used);
    *walkable = status >= 0 && sound;
    return status;
}

Status
index_build(const char* path, const IndexLayout* layout, int32_t table_handle, char* reason, size_t capacity)
{
    int32_t blocks = static_cast<int32_t>(layout->page_size / MDX_UNIT_SIZE);
    Status status = mdx_create(path, blocks, layout->production ? 0x200 : 0);
    if (status < 0)
        return XDB_PASS(status);
    int32_t index = -1;
    if ((status = mdx_open(&index, path, 0)) < 0)
        return XDB_PASS(status);
    for (uint16_t j = 0; j < layout->tag_count && status >= 0; ++j) {
        const TagPlan& plan = layout->plans[j];
        uint32_t options = plan.created_type;
        if (plan.unique)
            options |= TAG_OPTION_UNIQUE;
        if (plan.descending)
            options |= TAG_OPTION_DESCENDING;
        status = mdx_tag_create(index, plan.name, options, plan.expression, plan.key_length);
        if (status < 0)
            say(reason, capacity, "tag %s cannot be made again", plan.name);
    }
    Status closed = mdx_close(index);
    if (closed < 0)
        mdx_discard(index);
    if (status >= 0 && closed < 0)
        status = closed;
    if (status < 0)
        return XDB_PASS(status);

    uint8_t* page = nullptr;
    if (mem_alloc_n(&page, layout->page_size) < 0)
        return XDB_PASS(LastStatus);
    status = layout_apply(path, layout, page);
    (void)mem_free(page);
    if (status < 0)
        return XDB_PASS(status);

    if ((status = mdx_open(&index, path, 0)) < 0)
        return XDB_PASS(status);
    int32_t tags[MDX_MAX_TAGS];
    int32_t opened = 0;
    for (uint16_t j = 0; j < layout->tag_count && status >= 0; ++j) {
        status = mdx_tag_open_by_name(&tags[j], index, layout->plans[j].name);
        if (status >= 0)
            ++opened;
    }
    for (int32_t j = 0; j < opened && status >= 0; ++j)
        status = tag_fill(table_handle, tags[j]);
    char fault[ACCESS_CHECK_TEXT_SIZE] = {};
    for (int32_t j = 0; j < opened && status >= 0; ++j) {
        // A tag that no record's key may enter was left empty: its tree is
        // checked, and there are no keys to compare with the records.
        int32_t condition = CONDITION_TRUE;
        if ((status = mdx_tag_verify(tags[j], VERIFY_STRICT, fault, sizeof fault)) >= 0)
            status = condition_of_tag(tags[j], &condition);
        if (status >= 0 && condition != CONDITION_FALSE)
            status = mdx_tag_verify_records(tags[j], table_handle, 0, fault, sizeof fault);
        if (status == XDB_E_CORRUPTED)
            say(reason, capacity, "tag %s: %s", layout->plans[j].name, fault);
    }
    for (int32_t j = 0; j < opened; ++j) {
        Status tag_closed = mdx_tag_close(tags[j]);
        if (status >= 0 && tag_closed < 0)
            status = tag_closed;
    }
    closed = mdx_close(index);
    if (closed < 0)
        mdx_discard(index);
    if (status >= 0 && closed < 0)
        status = closed;
    return status < 0 ? XDB_PASS(status) : 0;
}
