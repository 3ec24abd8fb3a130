// Bulk building: an empty tag's tree made bottom-up from its entries, in
// place of one insertion per entry.
//
// The entries are sorted in the tag's order (equal keys keep the order they
// were given, which is record order; a unique tag keeps the first entry of
// each key, as insertion keeps the first record that makes it). Leaves are
// then written full, left to right, and each level above from the pages of
// the level below, until one page remains: the root, written over the tag's
// empty root page so that the tag header keeps naming it.
//
// Page fill, with K keys per page and H = K / 2: every page of a level is
// full but the last two, which share what is left between them when the
// last alone would hold fewer than H keys (a leaf) or H keys and H + 1
// children (a branch). Every page but the root so holds at least H keys,
// each branch key is the greatest key of its child's subtree, and the
// rightmost child carries no key: the trees that insertion makes and
// accepts.
#include <cstring>

#include "index/btree.h"

static constexpr const char* UNIT = "C_ALL/MKBULK";

namespace {

// One entry of the caller's array: a record number, then the key.
inline const uint8_t*
given_key(const uint8_t* entries, size_t stride, uint32_t i)
{
    return entries + static_cast<size_t>(i) * stride + ENTRY_NUMBER_SIZE;
}

inline uint32_t
given_record(const uint8_t* entries, size_t stride, uint32_t i)
{
    return get_u32le(entries + static_cast<size_t>(i) * stride);
}

// Stable bottom-up merge sort of the positions `order[0..count)` by key in
// the tag's order; `spare` holds count positions.
void
sort_positions(uint32_t* order, uint32_t* spare, uint32_t count, const uint8_t* entries, size_t stride)
{
    const IndexTag* tag = CurrentTag;
    uint32_t* from = order;
    uint32_t* to = spare;
    for (uint64_t width = 1; width < count; width *= 2) {
        for (uint64_t low = 0; low < count; low += 2 * width) {
            uint64_t middle = low + width < count ? low + width : count;
            uint64_t high = low + 2 * width < count ? low + 2 * width : count;
            uint64_t a = low, b = middle, out = low;
            while (a < middle && b < high) {
                // The left run wins ties: equal keys keep their order.
                if (btree_compare(tag, given_key(entries, stride, from[b]), given_key(entries, stride, from[a]),
                                  tag->key_length) < 0)
                    to[out++] = from[b++];
                else
                    to[out++] = from[a++];
            }
            while (a < middle)
                to[out++] = from[a++];
            while (b < high)
                to[out++] = from[b++];
        }
        uint32_t* swap = from;
        from = to;
        to = swap;
    }
    if (from != order)
        std::memcpy(order, from, static_cast<size_t>(count) * sizeof *order);
}

// How many items page `i` of `pages` takes, with `items` items in all and
// at most `full` items a page; `least` is the fewest a page may take.
uint32_t
items_of_page(uint32_t i, uint32_t pages, uint32_t items, uint32_t full, uint32_t least)
{
    uint64_t before_last_two = pages >= 2 ? static_cast<uint64_t>(pages - 2) * full : 0;
    if (pages == 1)
        return items;
    if (i + 2 < pages)
        return full;
    uint32_t left_over = static_cast<uint32_t>(items - before_last_two);  // for the last two pages
    uint32_t last = left_over - full;
    if (last >= least) {
        return i + 2 == pages ? full : last;
    }
    uint32_t second = left_over / 2;
    return i + 2 == pages ? left_over - second : second;
}

// One level's pages as the level above sees them: each page's number and
// the greatest key of its subtree (key_length bytes).
struct Level {
    uint32_t* pages;
    uint8_t* keys;
    uint32_t count;
};

void
level_free(Level* level)
{
    Status saved = LastStatus;
    if (level->pages)
        (void)mem_free(level->pages);
    if (level->keys)
        (void)mem_free(level->keys);
    level->pages = nullptr;
    level->keys = nullptr;
    LastStatus = saved;
}

Status
level_make(Level* level, uint32_t count)
{
    level->count = count;
    level->pages = nullptr;
    level->keys = nullptr;
    if (mem_alloc_n(&level->pages, count) < 0)
        return XDB_PASS(LastStatus);
    if (mem_alloc_n(&level->keys, static_cast<size_t>(count) * CurrentTag->key_length) < 0) {
        level_free(level);
        return XDB_PASS(LastStatus);
    }
    return 0;
}

// The page that item `first` of a level goes to: the tag's root page when
// the level has one page, else a new page.
Status
take_page(uint32_t pages, uint32_t* page)
{
    if (pages == 1) {
        *page = CurrentTag->root_page;
        return 0;
    }
    return mdx_page_new(page);
}

// Writes the leaves from the sorted positions (`order`, `count` of them).
Status
write_leaves(const uint8_t* entries, size_t stride, const uint32_t* order, uint32_t count, uint8_t* page,
             Level* out)
{
    IndexTag* tag = CurrentTag;
    const uint32_t full = tag->keys_per_page;
    uint32_t pages = static_cast<uint32_t>((static_cast<uint64_t>(count) + full - 1) / full);
    if (pages == 0)
        pages = 1;
    Status status = level_make(out, pages);
    if (status < 0)
        return status;
    uint32_t next = 0;
    for (uint32_t p = 0; p < pages; ++p) {
        uint32_t keys = items_of_page(p, pages, count, full, tag->half);
        std::memset(page, 0, CurrentIndex->page_size);
        put_u32le(page + PAGE_KEY_COUNT, keys);
        for (uint32_t i = 0; i < keys; ++i, ++next)
            entry_put(page, tag, i, given_record(entries, stride, order[next]),
                      given_key(entries, stride, order[next]));
        // Entry `keys` stays zero: the leaf end mark.
        uint32_t number = 0;
        if ((status = take_page(pages, &number)) < 0 || (status = btree_page_store(number, page)) < 0)
            return status;
        out->pages[p] = number;
        if (keys > 0)
            std::memcpy(out->keys + static_cast<size_t>(p) * tag->key_length, entry_key(page, tag, keys - 1),
                        tag->key_length);
    }
    return 0;
}

// Writes the branch pages over the pages of `below`.
Status
write_branches(const Level* below, uint8_t* page, Level* out)
{
    IndexTag* tag = CurrentTag;
    const uint32_t full = static_cast<uint32_t>(tag->keys_per_page) + 1;  // children of a full page
    uint32_t pages = static_cast<uint32_t>((static_cast<uint64_t>(below->count) + full - 1) / full);
    Status status = level_make(out, pages);
    if (status < 0)
        return status;
    uint32_t next = 0;
    for (uint32_t p = 0; p < pages; ++p) {
        uint32_t children = items_of_page(p, pages, below->count, full, tag->half + 1u);
        std::memset(page, 0, CurrentIndex->page_size);
        put_u32le(page + PAGE_KEY_COUNT, children - 1);
        for (uint32_t i = 0; i + 1 < children; ++i, ++next)
            entry_put(page, tag, i, below->pages[next], below->keys + static_cast<size_t>(next) * tag->key_length);
        // The rightmost child, without a key; its greatest key is the page's.
        put_u32le(entry_at(page, tag, children - 1), below->pages[next]);
        std::memcpy(out->keys + static_cast<size_t>(p) * tag->key_length,
                    below->keys + static_cast<size_t>(next) * tag->key_length, tag->key_length);
        ++next;
        uint32_t number = 0;
        if ((status = take_page(pages, &number)) < 0 || (status = btree_page_store(number, page)) < 0)
            return status;
        out->pages[p] = number;
    }
    return 0;
}

// The tag is empty: its root is a leaf without keys.
Status
tag_is_empty(bool* empty)
{
    uint8_t* page = nullptr;
    uint16_t count = 0;
    Status status = btree_page_read(CurrentTag->root_page, &page, &count);
    if (status < 0)
        return status;
    *empty = count == 0 && !page_is_branch(page, CurrentTag, count);
    return 0;
}

Status
build(const uint8_t* entries, uint32_t count)
{
    IndexTag* tag = CurrentTag;
    if (tag->keys_per_page < 2)
        return XDB_FAIL(XDB_E_MAX_KEYS);
    bool empty = false;
    Status status = tag_is_empty(&empty);
    if (status < 0)
        return status;
    if (!empty)
        return XDB_FAIL(XDB_E_CORRUPTED);
    if (count == 0)
        return 0;

    const size_t stride = ENTRY_NUMBER_SIZE + tag->key_length;
    uint32_t* order = nullptr;
    uint8_t* page = nullptr;
    if (mem_alloc_n(&order, 2 * static_cast<size_t>(count)) < 0)
        return XDB_PASS(LastStatus);
    if (mem_alloc_n(&page, CurrentIndex->page_size) < 0) {
        (void)mem_free(order);
        return XDB_PASS(LastStatus);
    }
    for (uint32_t i = 0; i < count; ++i) {
        order[i] = i;
        if (given_record(entries, stride, i) == 0) {
            (void)mem_free(page);
            (void)mem_free(order);
            return XDB_FAIL(XDB_E_CORRUPTED);  // no record is numbered 0
        }
    }
    sort_positions(order, order + count, count, entries, stride);

    // A unique tag keeps the first entry of each key.
    uint32_t kept = count;
    if (tag->flags & TAG_UNIQUE) {
        kept = 1;
        for (uint32_t i = 1; i < count; ++i)
            if (std::memcmp(given_key(entries, stride, order[i]), given_key(entries, stride, order[kept - 1]),
                            tag->key_length) != 0)
                order[kept++] = order[i];
    }

    Level below{};
    status = write_leaves(entries, stride, order, kept, page, &below);
    uint32_t levels = 1;
    while (status >= 0 && below.count > 1) {
        if (++levels > tag->depth) {
            status = XDB_FAIL(XDB_E_CORRUPTED);
            break;
        }
        Level above{};
        status = write_branches(&below, page, &above);
        level_free(&below);
        below = above;
    }
    level_free(&below);
    (void)mem_free(page);
    (void)mem_free(order);
    if (status < 0)
        return status;
    // The tree has no position, and what insertion learned of its runs
    // no longer holds.
    tag->path_top = -1;
    tag->bound_known = 0;
    tag->walked_leaves = 0;
    LastStatus = 0;
    return 0;
}

}  // namespace

Status
key_bulk_build(int32_t tag_handle, const uint8_t* entries, uint32_t count)
{
    if (!entries && count > 0)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (mdx_tag_select(tag_handle) < 0)
        return XDB_PASS(LastStatus);
    if (CurrentIndex->mode_flags & MODE_READ_ONLY)
        return XDB_FAIL(XDB_E_READ_ONLY);
    // The pages are written without the file lock: a shared file takes
    // its changes one insertion at a time.
    if (CurrentIndex->mode_flags & MODE_SHARED)
        return XDB_FAIL(XDB_E_NOT_LOCKED);
    Status status = build(entries, count);
    if (status < 0) {
        CurrentTag->path_top = -1;
        return XDB_PASS(status);
    }
    return 0;
}
