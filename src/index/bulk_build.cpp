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
#include "index/key_encoding.h"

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

// ---- Sorting ----------------------------------------------------------------
//
// Each key is first turned into its sortable form: key_length bytes whose
// plain byte order (memcmp) is the tag's order, equal forms for keys that
// compare equal. The entries are then sorted by the first eight bytes of
// their forms with a stable radix sort, and each run of equal first bytes
// by the keys' comparison with a stable merge sort, so that equal keys keep
// the order they were given. The sort takes SORT_BYTES_PER_ENTRY bytes for
// each entry beside the entries (the callers' memory budgets count them).
//
// Sortable forms, by key type (key_compare's orders):
//   character       the key's bytes
//   numeric (F)     class (0 negative, 1 negative printing as zero, 2 zero,
//                   3 positive), then for the two classes with digits the
//                   exponent byte and digit bytes 2.., inverted when
//                   negative; the zero classes have zeros after the class
//   D, 1, 2         the little-endian double reversed to big-endian; the
//                   sign bit set when clear, every bit inverted when set
//   4, 6            reversed, the sign bit flipped (negatives first, by
//                   their bits as stored)
//   3, 5            reversed: unsigned, most significant byte first
//   L               the first byte, zeros after it
//   others          zeros (every key equal)
// A descending tag's form is inverted whole.

constexpr uint8_t FORM_NEGATIVE = 0;
constexpr uint8_t FORM_NEGATIVE_ZERO = 1;
constexpr uint8_t FORM_ZERO = 2;
constexpr uint8_t FORM_POSITIVE = 3;

// The sortable form of `key` (key_length bytes) into `form`.
void
sortable_form(const IndexTag* tag, const uint8_t* key, uint8_t* form)
{
    const uint32_t length = tag->key_length;
    const uint8_t type = tag->key_type;
    std::memset(form, 0, length);
    if (type == TAG_KEY_CHARACTER || type == 'C') {
        std::memcpy(form, key, length);
    } else if ((type == 'F' || type == 'N') && length > 2) {
        // Digit bytes 2.. decide the zero classes up to the 12 bytes of a
        // numeric key; the comparison reads every byte up to the length.
        bool negative = (key[1] & 0x80) != 0;
        uint32_t digits_end = length < NUMERIC_KEY_SIZE ? length : static_cast<uint32_t>(NUMERIC_KEY_SIZE);
        bool zero = true;
        for (uint32_t i = 2; i < digits_end && zero; ++i)
            zero = key[i] == 0;
        if (zero) {
            form[0] = negative ? FORM_NEGATIVE_ZERO : FORM_ZERO;
        } else {
            form[0] = negative ? FORM_NEGATIVE : FORM_POSITIVE;
            form[1] = key[0];
            std::memcpy(form + 2, key + 2, length - 2);
            if (negative)
                for (uint32_t i = 1; i < length; ++i)
                    form[i] = static_cast<uint8_t>(~form[i]);
        }
    } else if ((type == 'F' || type == 'N') && length == 2) {
        // No digits: the sign bit of byte 1, then the exponent byte.
        bool negative = (key[1] & 0x80) != 0;
        form[0] = negative ? 0 : 1;
        form[1] = negative ? static_cast<uint8_t>(~key[0]) : key[0];
    } else if (type == 'F' || type == 'N') {
        form[0] = key[0];
    } else if (type == 'D' || type == 1 || type == 2 || type == 4 || type == 6) {
        for (uint32_t i = 0; i < length; ++i)
            form[i] = key[length - 1 - i];
        bool floating = type == 'D' || type == 1 || type == 2;
        if (floating && (form[0] & 0x80)) {
            for (uint32_t i = 0; i < length; ++i)
                form[i] = static_cast<uint8_t>(~form[i]);
        } else {
            form[0] ^= 0x80;
        }
    } else if (type == 3 || type == 5) {
        for (uint32_t i = 0; i < length; ++i)
            form[i] = key[length - 1 - i];
    } else if (type == 'L') {
        form[0] = key[0];
    }
    if (tag->flags & TAG_DESCENDING)
        for (uint32_t i = 0; i < length; ++i)
            form[i] = static_cast<uint8_t>(~form[i]);
}

// One entry in the sort: the first eight bytes of its form, big-endian, and
// its position in the caller's array.
struct SortItem {
    uint64_t prefix;
    uint32_t position;
};

// The sort items and their spare copy, and the sorted positions (12-byte
// items where 64-bit numbers take 4-byte alignment).
static_assert(SORT_BYTES_PER_ENTRY >= 2 * sizeof(SortItem) + sizeof(uint32_t), "bulk sort memory");

constexpr uint32_t PREFIX_BYTES = 8;

uint64_t
form_prefix(const uint8_t* form, uint32_t length)
{
    uint64_t prefix = 0;
    for (uint32_t i = 0; i < PREFIX_BYTES; ++i)
        prefix = (prefix << 8) | (i < length ? form[i] : 0u);
    return prefix;
}

// Stable least-significant-digit radix sort of items[0..count) by prefix;
// `spare` holds count items. A byte that every item shares takes no pass.
void
radix_sort(SortItem* items, SortItem* spare, uint32_t count)
{
    if (count == 0)
        return;
    SortItem* from = items;
    SortItem* to = spare;
    for (uint32_t byte = 0; byte < PREFIX_BYTES; ++byte) {
        const uint32_t shift = 8 * byte;
        uint32_t counts[256] = {};
        for (uint32_t i = 0; i < count; ++i)
            ++counts[(from[i].prefix >> shift) & 0xFF];
        if (counts[(from[0].prefix >> shift) & 0xFF] == count)
            continue;
        uint32_t start = 0;
        for (uint32_t& bucket : counts) {
            uint32_t n = bucket;
            bucket = start;
            start += n;
        }
        for (uint32_t i = 0; i < count; ++i)
            to[counts[(from[i].prefix >> shift) & 0xFF]++] = from[i];
        SortItem* swap = from;
        from = to;
        to = swap;
    }
    if (from != items)
        std::memcpy(items, from, static_cast<size_t>(count) * sizeof *items);
}

// Stable merge sort of a run of items with equal prefixes by their keys in
// the tag's order; `spare` holds count items.
void
sort_run(SortItem* items, SortItem* spare, uint32_t count, const uint8_t* entries, size_t stride)
{
    const IndexTag* tag = CurrentTag;
    auto before = [&](const SortItem& a, const SortItem& b) {
        return btree_compare(tag, given_key(entries, stride, a.position), given_key(entries, stride, b.position),
                             tag->key_length) < 0;
    };
    if (count <= 16) {
        // Insertion sort: the item moves before those strictly greater.
        for (uint32_t i = 1; i < count; ++i) {
            SortItem item = items[i];
            uint32_t j = i;
            while (j > 0 && before(item, items[j - 1])) {
                items[j] = items[j - 1];
                --j;
            }
            items[j] = item;
        }
        return;
    }
    SortItem* from = items;
    SortItem* to = spare;
    for (uint64_t width = 1; width < count; width *= 2) {
        for (uint64_t low = 0; low < count; low += 2 * width) {
            uint64_t middle = low + width < count ? low + width : count;
            uint64_t high = low + 2 * width < count ? low + 2 * width : count;
            uint64_t a = low, b = middle, out = low;
            while (a < middle && b < high) {
                // The left run wins ties: equal keys keep their order.
                if (before(from[b], from[a]))
                    to[out++] = from[b++];
                else
                    to[out++] = from[a++];
            }
            while (a < middle)
                to[out++] = from[a++];
            while (b < high)
                to[out++] = from[b++];
        }
        SortItem* swap = from;
        from = to;
        to = swap;
    }
    if (from != items)
        std::memcpy(items, from, static_cast<size_t>(count) * sizeof *items);
}

// Sorts the entries' positions into `order[0..count)`, stable, in the
// tag's order.
Status
sort_positions(uint32_t* order, uint32_t count, const uint8_t* entries, size_t stride)
{
    const IndexTag* tag = CurrentTag;
    const uint32_t length = tag->key_length;
    SortItem* items = nullptr;
    if (mem_alloc_n(&items, 2 * static_cast<size_t>(count)) < 0)
        return XDB_PASS(LastStatus);
    SortItem* spare = items + count;
    uint8_t form[MDX_KEY_LENGTH_MAX];
    for (uint32_t i = 0; i < count; ++i) {
        sortable_form(tag, given_key(entries, stride, i), form);
        items[i].prefix = form_prefix(form, length);
        items[i].position = i;
    }
    radix_sort(items, spare, count);
    // Keys of up to eight bytes are whole in their prefixes.
    for (uint32_t start = 0; length > PREFIX_BYTES && start < count;) {
        uint32_t end = start + 1;
        while (end < count && items[end].prefix == items[start].prefix)
            ++end;
        if (end - start > 1)
            sort_run(items + start, spare, end - start, entries, stride);
        start = end;
    }
    for (uint32_t i = 0; i < count; ++i)
        order[i] = items[i].position;
    Status saved = LastStatus;
    (void)mem_free(items);
    LastStatus = saved;
    return 0;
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

// Where the pages of the build go. The root is the tag's root page, written
// through the page cache. The other pages are new: with an empty free list
// they are the units after the file's last page, taken for the whole tree
// at once (the file extended once and the header's file length written
// once, as a new page does it) and written in order, several pages a write,
// past the cache; otherwise each is a new page of the page cache.
struct PageWriter {
    bool direct;
    uint32_t next_unit;      // the next new page (direct)
    uint8_t* chunk;          // pages not yet written (direct)
    uint32_t chunk_capacity; // pages
    uint32_t chunk_pages;
    uint32_t chunk_unit;     // the first page in the chunk
};

constexpr uint32_t CHUNK_BYTES = 64 * 1024;

// The pages of the tree above the root for `entries` entries: every level
// but the top, which is the root; *levels counts all.
uint64_t
pages_below_root(uint32_t entries, uint32_t* levels)
{
    const uint32_t full = CurrentTag->keys_per_page;
    uint64_t pages = (static_cast<uint64_t>(entries) + full - 1) / full;
    if (pages == 0)
        pages = 1;
    uint64_t total = 0;
    *levels = 1;
    while (pages > 1) {
        total += pages;
        pages = (pages + full) / (full + 1u);
        ++*levels;
    }
    return total;
}

// Takes `pages` new pages at the end of the file when the free list is
// empty; a file that is already longer is never cut. Else the writer takes
// them one by one.
Status
writer_start(PageWriter* writer, uint64_t pages)
{
    IndexFile* file = CurrentIndex;
    std::memset(writer, 0, sizeof *writer);
    if (pages == 0 || file->free_list_head != 0)
        return 0;
    if (file->write_failure < 0)
        return XDB_FAIL(file->write_failure);
    uint32_t capacity = CHUNK_BYTES / file->page_size > 0 ? CHUNK_BYTES / file->page_size : 1;
    if (mem_alloc_n(&writer->chunk, static_cast<size_t>(capacity) * file->page_size) < 0)
        return XDB_PASS(LastStatus);
    if (mdx_grow(pages, &writer->next_unit) < 0)
        return XDB_PASS(LastStatus);
    writer->direct = true;
    writer->chunk_capacity = capacity;
    return 0;
}

Status
writer_flush(PageWriter* writer)
{
    if (writer->chunk_pages == 0)
        return 0;
    IndexFile* file = CurrentIndex;
    uint32_t count = writer->chunk_pages;
    writer->chunk_pages = 0;
    Status status = btree_write_at(static_cast<uint64_t>(writer->chunk_unit) * MDX_UNIT_SIZE, writer->chunk,
                                   count * file->page_size);
    return status < 0 ? XDB_PASS(status) : 0;
}

void
writer_end(PageWriter* writer)
{
    Status saved = LastStatus;
    if (writer->chunk)
        (void)mem_free(writer->chunk);
    writer->chunk = nullptr;
    LastStatus = saved;
}

// Writes `page` as the next page of a level of `pages` pages: the root when
// the level has one page, else a new page; its number in *number.
Status
writer_put(PageWriter* writer, uint32_t pages, const uint8_t* page, uint32_t* number)
{
    Status status = 0;
    if (pages == 1) {
        // The pages below the root reach the file first.
        *number = CurrentTag->root_page;
        if ((status = writer_flush(writer)) < 0)
            return status;
        return btree_page_store(*number, page);
    }
    if (!writer->direct) {
        if ((status = mdx_page_new(number)) < 0)
            return status;
        return btree_page_store(*number, page);
    }
    IndexFile* file = CurrentIndex;
    // Never past the units taken for the tree.
    const uint32_t blocks = file->page_size / MDX_UNIT_SIZE;
    if (static_cast<uint64_t>(writer->next_unit) + blocks > file->file_units)
        return XDB_FAIL(XDB_E_CORRUPTED);
    *number = writer->next_unit;
    writer->next_unit += blocks;
    if (writer->chunk_pages == 0)
        writer->chunk_unit = *number;
    std::memcpy(writer->chunk + static_cast<size_t>(writer->chunk_pages) * file->page_size, page, file->page_size);
    if (++writer->chunk_pages == writer->chunk_capacity)
        return writer_flush(writer);
    return 0;
}

// Writes the leaves from the sorted positions (`order`, `count` of them).
Status
write_leaves(const uint8_t* entries, size_t stride, const uint32_t* order, uint32_t count, uint8_t* page,
             PageWriter* writer, Level* out)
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
        if ((status = writer_put(writer, pages, page, &number)) < 0)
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
write_branches(const Level* below, uint8_t* page, PageWriter* writer, Level* out)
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
        if ((status = writer_put(writer, pages, page, &number)) < 0)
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
    if (mem_alloc_n(&order, static_cast<size_t>(count)) < 0)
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
    if ((status = sort_positions(order, count, entries, stride)) < 0) {
        (void)mem_free(page);
        (void)mem_free(order);
        return status;
    }

    // A unique tag keeps the first entry of each key; keys that compare
    // equal are one key, whatever their bytes (zeros of other writers).
    uint32_t kept = count;
    if (tag->flags & TAG_UNIQUE) {
        kept = 1;
        for (uint32_t i = 1; i < count; ++i)
            if (btree_compare(tag, given_key(entries, stride, order[i]), given_key(entries, stride, order[kept - 1]),
                              tag->key_length) != 0)
                order[kept++] = order[i];
    }

    // A tree deeper than the tag's path can follow is refused before any
    // page is written.
    uint32_t levels = 0;
    uint64_t new_pages = pages_below_root(kept, &levels);
    PageWriter writer{};
    if (levels > tag->depth)
        status = XDB_FAIL(XDB_E_CORRUPTED);
    else
        status = writer_start(&writer, new_pages);
    Level below{};
    if (status >= 0)
        status = write_leaves(entries, stride, order, kept, page, &writer, &below);
    while (status >= 0 && below.count > 1) {
        Level above{};
        status = write_branches(&below, page, &writer, &above);
        level_free(&below);
        below = above;
    }
    level_free(&below);
    writer_end(&writer);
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
