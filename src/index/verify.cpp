// The tree checker: proves the invariants of one tag's B-tree and of the
// file's free list, and names the first fault it finds.
//
// Both strengths prove:
//   - every page lies inside the file (units 4 to the file length, and not
//     beyond the file's real end) and is reached once: no two pages of the
//     tree, the tag headers of the file and the free list share a unit;
//   - key counts within the page; no empty page below the root;
//   - keys in the tag's order (ascending or descending; strictly on a
//     unique tag) across the whole tree, record numbers above 0;
//   - every leaf at the same depth, and no path deeper than the tag allows;
//   - no branch key below a key of its child's subtree, so that a search
//     never passes the child that holds its key;
//   - a free list that ends inside the file.
// Strict adds what this engine's own trees always satisfy:
//   - each branch key equals the greatest key of its child's subtree;
//   - every page but the root holds at least half of a page's keys, and a
//     branch root holds a key;
//   - the key counts' upper 16 bits are 0;
//   - the units-available counter equals the free list's length.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "index/btree.h"

static constexpr const char* UNIT = "C_ALL/MTINFO";

namespace {

struct Checker {
    IndexTag* tag;
    bool strict;
    uint32_t blocks;      // units per page
    uint32_t unit_limit;  // units below this lie inside the file
    uint8_t* seen;        // one bit per unit
    uint8_t** pages;      // one page copy per level, taken when the walk first gets there
    uint8_t* greatest;    // one key per level: the greatest key of a subtree
    uint8_t previous[MDX_KEY_LENGTH_MAX];
    bool have_previous;
    int32_t leaf_level;
    char* text;
    size_t capacity;
};

Status
fault(Checker& c, const char* format, ...)
{
    if (c.text && c.capacity > 0) {
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(c.text, c.capacity, format, arguments);
        va_end(arguments);
    }
    return XDB_FAIL(XDB_E_CORRUPTED);
}

// Marks the units of a page starting at `unit`; a unit marked before means
// the page is reached twice or overlaps another.
Status
claim(Checker& c, uint32_t unit, const char* what)
{
    if (unit < MDX_FIRST_TREE_PAGE || static_cast<uint64_t>(unit) + c.blocks > c.unit_limit)
        return fault(c, "%s %u lies outside the file", what, unit);
    for (uint32_t u = unit; u < unit + c.blocks; ++u) {
        uint8_t bit = static_cast<uint8_t>(1u << (u & 7));
        if (c.seen[u >> 3] & bit)
            return fault(c, "%s %u is reached twice", what, unit);
        c.seen[u >> 3] |= bit;
    }
    return 0;
}

// Checks the subtree of `unit` at `level` and leaves its greatest key in
// c.greatest at `level`.
Status
check_page(Checker& c, uint32_t unit, int32_t level)
{
    IndexTag* tag = c.tag;
    if (level >= tag->depth)
        return fault(c, "page %u lies deeper than %u levels", unit, tag->depth);
    Status status = claim(c, unit, "page");
    if (status < 0)
        return status;

    size_t page_size = CurrentIndex->page_size;
    if (!c.pages[level] && mem_alloc_n(&c.pages[level], page_size) < 0)
        return XDB_PASS(LastStatus);
    uint8_t* page = c.pages[level];
    LastStatus = 0;
    if (mdx_page_get(unit) < 0)
        return XDB_PASS(LastStatus);
    std::memcpy(page, PageDescriptors[0].buffer, page_size);

    uint16_t count = page_count(page);
    if (count > tag->keys_per_page)
        return fault(c, "page %u holds %u keys, more than %u", unit, count, tag->keys_per_page);
    if (c.strict && get_u16le(page + PAGE_KEY_COUNT + 2) != 0)
        return fault(c, "page %u has a key count above 65,535", unit);
    bool branch = page_is_branch(page, tag, count);
    bool root = level == 0;
    if (!root && count == 0 && !branch)
        return fault(c, "page %u is an empty leaf below the root", unit);
    if (c.strict && !root && count < tag->half)
        return fault(c, "page %u holds %u keys, fewer than %u", unit, count, tag->half);
    if (c.strict && root && branch && count == 0)
        return fault(c, "root page %u is a branch page without keys", unit);

    uint8_t* greatest = c.greatest + static_cast<size_t>(level) * MDX_KEY_LENGTH_MAX;
    const uint16_t length = tag->key_length;
    if (!branch) {
        if (c.leaf_level < 0)
            c.leaf_level = level;
        else if (c.leaf_level != level)
            return fault(c, "leaves at different depths: leaf %u at %d, others at %d", unit, level, c.leaf_level);
        bool unique = (tag->flags & TAG_UNIQUE) != 0;
        for (uint16_t i = 0; i < count; ++i) {
            const uint8_t* key = entry_key(page, tag, i);
            if (entry_number(page, tag, i) == 0)
                return fault(c, "page %u entry %u has record number 0", unit, i);
            if (c.have_previous) {
                int32_t order = btree_compare(tag, c.previous, key, length);
                if (order > 0 || (unique && order == 0))
                    return fault(c, "page %u entry %u: key out of order", unit, i);
            }
            std::memcpy(c.previous, key, length);
            c.have_previous = true;
        }
        if (count > 0)
            std::memcpy(greatest, entry_key(page, tag, count - 1), length);
        return 0;
    }

    for (uint16_t i = 0; i <= count; ++i) {
        uint32_t child = entry_number(page, tag, i);
        if (child == 0)
            return fault(c, "page %u entry %u names no child", unit, i);
        if ((status = check_page(c, child, level + 1)) < 0)
            return status;
        // The copy of this page at `level` is untouched by the levels below.
        const uint8_t* below = c.greatest + static_cast<size_t>(level + 1) * MDX_KEY_LENGTH_MAX;
        if (i == count) {
            std::memcpy(greatest, below, length);
            break;
        }
        const uint8_t* key = entry_key(page, tag, i);
        if (c.strict ? std::memcmp(below, key, length) != 0 : btree_compare(tag, below, key, length) > 0)
            return fault(c, "page %u entry %u: branch key %s the greatest key of child %u", unit, i,
                         c.strict ? "differs from" : "is below", child);
    }
    return 0;
}

Status
check_free_list(Checker& c)
{
    IndexFile* file = CurrentIndex;
    uint32_t unit = file->free_list_head;
    uint64_t pages = 0;
    while (unit != 0) {
        Status status = claim(c, unit, "free page");
        if (status < 0)
            return status;
        ++pages;
        LastStatus = 0;
        if (mdx_page_get(unit) < 0)
            return XDB_PASS(LastStatus);
        unit = get_u32le(PageDescriptors[0].buffer + PAGE_LINK);
    }
    if (c.strict && pages != file->units_available)
        return fault(c, "the free list holds %llu pages, the header counts %u",
                     static_cast<unsigned long long>(pages), file->units_available);
    return 0;
}

// Claims the header page of every tag in the tag table.
Status
claim_tag_headers(Checker& c)
{
    uint8_t table[MDX_TAG_TABLE_SIZE];
    LastStatus = 0;
    if (mdx_read_tag_table(table) < 0)
        return XDB_PASS(LastStatus);
    uint16_t tags = CurrentIndex->tag_count;
    for (uint16_t j = 1; j <= tags && j < MDX_TAG_TABLE_ENTRIES; ++j) {
        uint32_t header = get_u32le(table + static_cast<size_t>(j) * MDX_TAG_ENTRY_SIZE + MDX_TE_HEADER_PAGE);
        Status status = claim(c, header, "tag header");
        if (status < 0)
            return status;
    }
    return 0;
}

}  // namespace

Status
mdx_tag_verify(int32_t tag_handle, int32_t strength, char* description, size_t capacity)
{
    if (description && capacity > 0)
        description[0] = 0;
    if (mdx_tag_select(tag_handle) < 0)
        return XDB_PASS(LastStatus);
    LastStatus = 0;
    IndexFile* file = CurrentIndex;
    if ((file->mode_flags & MODE_COUNTERS_STALE) && mdx_reread_counters() < 0)
        return XDB_PASS(LastStatus);

    // A tree left in the middle of a write may look whole and still lack
    // the keys of the records written since its last flush.
    if (CurrentTag->behind) {
        Checker marked{};
        marked.text = description;
        marked.capacity = capacity;
        return fault(marked, "left in the middle of a write by a writer that stopped; rebuild the tag "
                             "(xdb reindex)");
    }

    Checker c{};
    c.tag = CurrentTag;
    c.strict = strength == VERIFY_STRICT;
    c.blocks = file->page_size / MDX_UNIT_SIZE;
    c.leaf_level = -1;
    c.text = description;
    c.capacity = capacity;

    // Units beyond the header's file length or the file's real end are
    // outside. The map of units has one bit per unit that the file holds.
    int64_t size = 0;
    LastStatus = 0;
    if (file_size(file->file, &size) < 0)
        return XDB_PASS(LastStatus);
    uint64_t real_units = static_cast<uint64_t>(size) / MDX_UNIT_SIZE;
    c.unit_limit = file->file_units < real_units ? file->file_units : static_cast<uint32_t>(real_units);

    // The page copies come one per level as the walk first reaches it: a
    // tree is far less deep than its tag allows.
    size_t map = c.unit_limit / 8 + 1;
    size_t levels = c.tag->depth;
    size_t total = map + (levels + 1) * MDX_KEY_LENGTH_MAX;
    uint8_t* memory = nullptr;
    if (mem_alloc_n(&memory, total) < 0)
        return XDB_PASS(LastStatus);
    if (mem_alloc_n(&c.pages, levels) < 0) {
        (void)mem_free(memory);
        return XDB_PASS(LastStatus);
    }
    c.seen = memory;
    c.greatest = memory + map;

    Status status = claim_tag_headers(c);
    if (status >= 0 && c.tag->root_page != 0)
        status = check_page(c, c.tag->root_page, 0);
    if (status >= 0)
        status = check_free_list(c);
    for (size_t level = 0; level < levels; ++level)
        (void)mem_free(c.pages[level]);
    (void)mem_free(c.pages);
    (void)mem_free(memory);
    mdx_tag_forget_pages();
    if (status < 0)
        return status;
    LastStatus = 0;
    return 0;
}
