// Key insertion: one key and record number into a tag's tree, with page
// splits and new roots.
//
// With K keys per page, H = K / 2 and R = K - H, a full page that must take
// one more entry is split: of the K + 1 keys in order, a leaf keeps the first
// R + 1 and a branch page the first R, the new right page receives the last
// H. The left page's greatest key goes up as the separator (in a branch page
// the key between the halves leaves both pages; its child stays as the left
// page's rightmost child). A split root gives a new root over the two pages.
#include <cstring>

#include "index/btree.h"

static constexpr const char* UNIT = "C_ALL/MKADD";

namespace {

// Fewer keys per page cannot be split into two non-empty halves.
constexpr uint16_t MIN_KEYS_PER_PAGE = 2;
// A path never holds more levels than this (2^31 keys in pages of two).
constexpr uint32_t MAX_PATH_LEVELS = 64;

// Zeroes the page from entry `from` to its end.
void
clear_from(uint8_t* page, const IndexTag* tag, uint32_t from, size_t page_size)
{
    size_t start = PAGE_HEADER_SIZE + static_cast<size_t>(from) * tag->entry_length;
    if (start < page_size)
        std::memset(page + start, 0, page_size - start);
}

// Opens entry `index` of a page with room for one more key: entries
// index..count (the end mark or the rightmost child included) move one
// entry up, as far as the page reaches. With fewer than keys-per-page keys
// the moved entries start inside the page; only the tail of the last one
// can fall beyond it, and a page holds no bytes there.
void
open_entry_in_place(uint8_t* page, uint32_t index, uint16_t count, size_t page_size)
{
    const IndexTag* tag = CurrentTag;
    size_t from = PAGE_HEADER_SIZE + static_cast<size_t>(index) * tag->entry_length;
    size_t end = PAGE_HEADER_SIZE + (static_cast<size_t>(count) + 1) * tag->entry_length;
    size_t to = from + tag->entry_length;
    size_t to_end = end + tag->entry_length < page_size ? end + tag->entry_length : page_size;
    if (to < to_end)
        std::memmove(page + to, page + from, to_end - to);
}

// The pages an insertion needs: one for each full page on the path from
// the leaf up, and one more for a new root when every page is full.
Status
pages_needed(uint32_t* needed)
{
    const IndexTag* tag = CurrentTag;
    *needed = 0;
    for (int32_t level = tag->path_top; level >= 0; --level) {
        uint8_t* page = nullptr;
        uint16_t count = 0;
        Status status = btree_page_read(tag->path[level].page, &page, &count);
        if (status < 0)
            return status;
        if (count < tag->keys_per_page)
            return 0;
        ++*needed;
    }
    ++*needed;  // the new root
    return 0;
}

// Inserts (key, number) at the path position of level `level` and carries
// splits upward. For a branch level, number is the left page of the split
// below and right_child the new right page. wide and right are scratch
// copies (btree_scratch_size bytes) for splits, null when no page on the
// path splits; new_pages holds the pages that the
// splits and a new root take, in that order.
Status
insert_at_path(uint8_t* key, uint32_t record, uint32_t index, uint8_t* wide, uint8_t* right,
               const uint32_t* new_pages)
{
    IndexTag* tag = CurrentTag;
    IndexFile* file = CurrentIndex;
    const size_t page_size = file->page_size;
    const uint16_t keys_per_page = tag->keys_per_page;
    const uint16_t rest = tag->rest;
    const uint16_t half = tag->half;

    int32_t level = tag->path_top;
    uint32_t number = record;
    uint32_t right_child = 0;
    // The entry (in a leaf) or child (in a branch) that holds the new key.
    uint32_t holder = index;
    Status status = 0;

    for (;;) {
        bool leaf = level == tag->path_top;
        uint32_t page = tag->path[level].page;
        uint16_t count = 0;
        uint8_t* cached = nullptr;
        if ((status = btree_page_read(page, &cached, &count)) < 0)
            return status;
        if (count < keys_per_page) {
            // The page has room: the entry goes in where the page stands in
            // the cache, exactly as through a copy of it.
            if (page_is_branch(cached, tag, count) == leaf || index > count)
                return XDB_FAIL(XDB_E_CORRUPTED);
            open_entry_in_place(cached, index, count, page_size);
            entry_put(cached, tag, index, number, key);
            if (!leaf)
                put_u32le(entry_at(cached, tag, index + 1), right_child);
            put_u32le(cached + PAGE_KEY_COUNT, static_cast<uint32_t>(count) + 1);
            LastStatus = 0;
            if (mdx_page_changed(page) < 0)
                return XDB_PASS(LastStatus);
            LastStatus = 0;
            tag->path[level].entry = static_cast<uint16_t>(holder);
            return 0;
        }
        if (!wide)
            return XDB_FAIL(XDB_E_CORRUPTED);  // a split nobody counted
        if ((status = btree_page_load(page, wide, &count)) < 0)
            return status;
        if (page_is_branch(wide, tag, count) == leaf || index > count)
            return XDB_FAIL(XDB_E_CORRUPTED);

        // Open entry `index` in the copy: entries index..count (the end
        // mark or the rightmost child included) move one entry up.
        btree_move_entries(wide, index + 1, wide, index, count - index + 1);
        entry_put(wide, tag, index, number, key);
        if (!leaf)
            put_u32le(entry_at(wide, tag, index + 1), right_child);

        // A full page: it splits, and the right page takes the last `half`
        // of its keys per page + 1 keys.
        uint32_t right_page = *new_pages++;
        uint32_t left_keys = leaf ? rest + 1u : rest;
        uint32_t first_right = rest + 1u;  // in both kinds of page
        std::memset(right, 0, btree_scratch_size());
        // Entries first_right..count + 1 (the end mark or the rightmost child
        // included) become entries 0..half of the right page.
        btree_move_entries(right, 0, wide, first_right, half + 1u);
        put_u32le(right + PAGE_KEY_COUNT, half);

        uint8_t separator[MDX_KEY_LENGTH_MAX];
        std::memcpy(separator, entry_key(wide, tag, rest), tag->key_length);
        if (leaf) {
            entry_clear(wide, tag, left_keys);  // the leaf end mark
            clear_from(wide, tag, left_keys + 1, page_size);
        } else {
            // Entry R keeps its child as the rightmost child; its key went up.
            entry_clear_key(wide, tag, rest);
            clear_from(wide, tag, rest + 1u, page_size);
        }
        put_u32le(wide + PAGE_KEY_COUNT, left_keys);
        if ((status = btree_page_store(page, wide)) < 0 || (status = btree_page_store(right_page, right)) < 0)
            return status;

        bool in_right = holder >= first_right;
        tag->path[level] = PathLevel{in_right ? right_page : page,
                                     static_cast<uint16_t>(in_right ? holder - first_right : holder)};

        if (level == 0) {
            uint32_t root = *new_pages;
            std::memset(wide, 0, btree_scratch_size());
            put_u32le(wide + PAGE_KEY_COUNT, 1);
            entry_put(wide, tag, 0, page, separator);
            put_u32le(entry_at(wide, tag, 1), right_page);
            if ((status = btree_page_store(root, wide)) < 0)
                return status;
            std::memmove(tag->path + 1, tag->path, static_cast<size_t>(tag->path_top + 1) * sizeof(PathLevel));
            tag->path[0] = PathLevel{root, static_cast<uint16_t>(in_right ? 1 : 0)};
            ++tag->path_top;
            return mdx_tag_set_root(root);
        }

        // The parent takes the separator with the old page on its left and
        // the new page on its right, at the path index of the old page.
        --level;
        index = tag->path[level].entry;
        holder = in_right ? index + 1 : index;
        std::memcpy(key, separator, tag->key_length);
        number = page;
        right_child = right_page;
    }
}

Status
insert_entry(const uint8_t* key, uint32_t record)
{
    IndexTag* tag = CurrentTag;
    if (tag->keys_per_page < MIN_KEYS_PER_PAGE)
        return XDB_FAIL(XDB_E_MAX_KEYS);

    uint8_t work[MDX_KEY_LENGTH_MAX + 1] = {};
    key_pad(tag, key, work);

    // On a tag that is not unique an entry goes in after every key equal to
    // it. The descent in mode 2 finds that place by walking the whole run of
    // equal keys, since it must also learn whether the run holds the entry
    // already: the order of a run is the order of insertion, not that of
    // record numbers. When the tag's record bound shows that it holds no
    // entry of the record (as for every record appended to the table), or
    // its ordered runs show it by a descent to (key, record), the descent
    // past equal keys finds the same place through the branch pages alone.
    uint8_t found[MDX_KEY_LENGTH_MAX + 1];
    uint32_t found_record = 0;
    Status status = 0;
    bool known = !(tag->flags & TAG_UNIQUE) && btree_runs_known();
    if (known && record <= tag->record_bound && !tag->runs_ordered) {
        known = false;
    } else if (known && record <= tag->record_bound) {
        status = key_descend_ordered(work, record, found, &found_record);
        if (status < 0)
            return status;
        if (status == 0)
            return XDB_W_ALREADY_EXISTS;
    }
    if (known) {
        status = key_descend_past_equal(work, found, &found_record);
        if (status == 0)
            return XDB_FAIL(XDB_E_CORRUPTED);  // the descent finds no key
    } else {
        int32_t mode = (tag->flags & TAG_UNIQUE) ? SEARCH_EQUAL : SEARCH_RECORD;
        status = key_descend(work, tag->key_length, record, mode, found, &found_record);
    }
    if (status < 0)
        return status;
    if (status == 0)
        return XDB_W_ALREADY_EXISTS;
    uint32_t index = tag->path[tag->path_top].entry;
    if (status == KEY_PAST_LAST)
        ++index;  // after the last key
    if (status == XDB_W_FILE_EMPTY)
        index = 0;

    // The bound and the order stay true, whatever becomes of the insertion.
    tag->path[tag->path_top].entry = static_cast<uint16_t>(index);
    btree_runs_note_insert(work, record);

    // Every page the insertion takes is taken before any page changes, so
    // that a failure there leaves the tree as it was.
    uint32_t needed = 0;
    if ((status = pages_needed(&needed)) < 0)
        return status;
    if (needed > static_cast<uint32_t>(tag->path_top) + 1 && tag->path_top + 1 >= static_cast<int32_t>(tag->depth))
        return XDB_FAIL(XDB_E_CORRUPTED);  // no room on the path for a new root level
    uint32_t new_pages[MAX_PATH_LEVELS + 1] = {};
    if (needed > MAX_PATH_LEVELS)
        return XDB_FAIL(XDB_E_CORRUPTED);
    for (uint32_t i = 0; i < needed; ++i) {
        if ((status = mdx_page_new(&new_pages[i])) < 0) {
            while (i-- > 0)
                (void)mdx_page_free(new_pages[i]);
            return status;
        }
    }

    // Only splits work on copies of pages.
    if (needed == 0)
        return insert_at_path(work, record, index, nullptr, nullptr, new_pages);
    uint8_t* scratch = nullptr;
    size_t size = btree_scratch_size();
    if (mem_alloc_n(&scratch, 2 * size) < 0) {
        for (uint32_t i = needed; i-- > 0;)
            (void)mdx_page_free(new_pages[i]);
        return XDB_PASS(LastStatus);
    }
    status = insert_at_path(work, record, index, scratch, scratch + size, new_pages);
    (void)mem_free(scratch);
    return status;
}

}  // namespace

Status
key_insert(int32_t tag_handle, const uint8_t* key, uint32_t record)
{
    return btree_change(tag_handle, key, record, insert_entry, UNIT);
}
