// Key deletion: one key and record number out of a tag's tree, keeping the
// tree balanced.
//
// With K keys per page and H = K / 2, a page other than the root that falls
// below H keys takes keys from a sibling under the same parent (the next
// child, or the one before when it is the last child): when both together
// hold fewer than K keys they are joined into the right-hand page and the
// left-hand page goes to the free list; otherwise keys move over until the
// page holds half of the two pages' keys. In branch pages the parent's
// separator between the two pages comes down between their key sets, and
// keys rotate through it. Every separator stays the greatest key of its
// child's subtree. A root left with no key over a single child gives way to
// that child.
#include <cstring>

#include "index/btree.h"

static constexpr const char* UNIT = "C_ALL/MKDEL";

namespace {

constexpr uint16_t MIN_KEYS_PER_PAGE = 2;

// Scratch copies of the pages one rebalancing step touches.
struct Work {
    uint8_t* parent;
    uint8_t* left;
    uint8_t* right;
};

void
set_count(uint8_t* page, uint32_t count)
{
    put_u32le(page + PAGE_KEY_COUNT, count);
}

// The greatest key of a leaf's subtree changed: the first ancestor, going up
// the path from `level`, whose path index names an entry with a key gets it.
Status
update_separators(int32_t level, const uint8_t* key, uint8_t* copy)
{
    const IndexTag* tag = CurrentTag;
    for (int32_t up = level - 1; up >= 0; --up) {
        uint16_t count = 0;
        Status status = btree_page_load(tag->path[up].page, copy, &count);
        if (status < 0)
            return status;
        uint16_t index = tag->path[up].entry;
        if (index > count)
            return XDB_FAIL(XDB_E_CORRUPTED);
        if (index < count) {
            entry_set_key(copy, tag, index, key);
            return btree_page_store(tag->path[up].page, copy);
        }
    }
    return 0;
}

// Joins the left page into the right page (the parent's entry `join` names
// the left page, entry join + 1 the right page) and removes the left page's
// separator from the parent.
Status
merge(const Work& work, int32_t level, bool leaf, bool page_is_left, uint32_t join, uint16_t parent_count,
      uint16_t left_count, uint16_t right_count)
{
    IndexTag* tag = CurrentTag;
    uint32_t left_page = entry_number(work.parent, tag, join);
    uint32_t right_page = entry_number(work.parent, tag, join + 1);
    // Keys (and children) of the left page come first; between two branch
    // key sets the separator comes down, with the left page's rightmost child.
    uint32_t moved = leaf ? left_count : left_count + 1u;
    btree_move_entries(work.right, moved, work.right, 0, right_count + 1u);
    btree_move_entries(work.right, 0, work.left, 0, moved);
    if (!leaf)
        entry_set_key(work.right, tag, left_count, entry_key(work.parent, tag, join));
    uint32_t joined = static_cast<uint32_t>(left_count) + right_count + (leaf ? 0u : 1u);
    set_count(work.right, joined);

    // The parent loses entry `join`; the right page now stands there.
    btree_move_entries(work.parent, join, work.parent, join + 1, parent_count - join);
    set_count(work.parent, parent_count - 1u);

    Status status = btree_page_store(right_page, work.right);
    if (status >= 0)
        status = btree_page_store(tag->path[level - 1].page, work.parent);
    if (status >= 0)
        status = mdx_page_free(left_page);
    if (status < 0)
        return status;

    PathLevel& at = tag->path[level];
    if (!page_is_left)
        at.entry = static_cast<uint16_t>(at.entry + moved);
    at.page = right_page;
    tag->path[level - 1].entry = static_cast<uint16_t>(join);

    // A leaf that was empty and took the left page's keys has a new greatest key.
    if (leaf && !page_is_left && right_count == 0) {
        uint8_t greatest[MDX_KEY_LENGTH_MAX];
        std::memcpy(greatest, entry_key(work.right, tag, joined - 1), tag->key_length);
        return update_separators(level, greatest, work.parent);
    }
    return 0;
}

// Moves keys between the two pages until the page on the path holds half of
// their keys.
Status
redistribute(const Work& work, int32_t level, bool leaf, bool page_is_left, uint32_t join,
             uint16_t left_count, uint16_t right_count)
{
    IndexTag* tag = CurrentTag;
    uint32_t left_page = entry_number(work.parent, tag, join);
    uint32_t right_page = entry_number(work.parent, tag, join + 1);
    uint32_t total = static_cast<uint32_t>(left_count) + right_count;
    uint32_t target = total / 2;
    uint32_t left_after = 0;
    uint32_t right_after = 0;

    if (!page_is_left) {
        // The right page takes the left page's last keys.
        uint32_t moved = target - right_count;
        btree_move_entries(work.right, moved, work.right, 0, right_count + 1u);
        left_after = left_count - moved;
        if (leaf) {
            btree_move_entries(work.right, 0, work.left, left_after, moved);
            entry_set_key(work.parent, tag, join, entry_key(work.left, tag, left_after - 1));
            entry_clear(work.left, tag, left_after);
        } else {
            // Children left_after + 1..left_count move; the separator comes
            // down as the key of the left page's former rightmost child, and
            // the key before it goes up.
            btree_move_entries(work.right, 0, work.left, left_after + 1, moved);
            entry_set_key(work.right, tag, moved - 1, entry_key(work.parent, tag, join));
            entry_set_key(work.parent, tag, join, entry_key(work.left, tag, left_after));
            entry_clear_key(work.left, tag, left_after);
        }
        right_after = right_count + moved;
        tag->path[level].entry = static_cast<uint16_t>(tag->path[level].entry + moved);
    } else {
        // The left page takes the right page's first keys.
        uint32_t moved = target - left_count;
        left_after = left_count + moved;
        if (leaf) {
            btree_move_entries(work.left, left_count, work.right, 0, moved);
            entry_clear(work.left, tag, left_after);
            entry_set_key(work.parent, tag, join, entry_key(work.left, tag, left_after - 1));
        } else {
            entry_set_key(work.left, tag, left_count, entry_key(work.parent, tag, join));
            btree_move_entries(work.left, left_count + 1u, work.right, 0, moved);
            entry_set_key(work.parent, tag, join, entry_key(work.left, tag, left_after));
            entry_clear_key(work.left, tag, left_after);
        }
        btree_move_entries(work.right, 0, work.right, moved, right_count - moved + 1u);
        right_after = right_count - moved;
    }
    set_count(work.left, left_after);
    set_count(work.right, right_after);

    Status status = btree_page_store(left_page, work.left);
    if (status >= 0)
        status = btree_page_store(right_page, work.right);
    if (status >= 0)
        status = btree_page_store(tag->path[level - 1].page, work.parent);
    if (status < 0)
        return status;

    // An empty right leaf that took keys has a new greatest key.
    if (leaf && !page_is_left && right_count == 0) {
        uint8_t greatest[MDX_KEY_LENGTH_MAX];
        std::memcpy(greatest, entry_key(work.right, tag, right_after - 1), tag->key_length);
        return update_separators(level, greatest, work.parent);
    }
    return 0;
}

// Rebalances upward from `level` while a page below the root holds fewer
// than half the keys of a page.
Status
rebalance(const Work& work, int32_t level)
{
    IndexTag* tag = CurrentTag;
    const int32_t leaf_level = tag->path_top;
    for (; level > 0; --level) {
        uint8_t* page = nullptr;
        uint16_t count = 0;
        Status status = btree_page_read(tag->path[level].page, &page, &count);
        if (status < 0)
            return status;
        if (count >= tag->half)
            return 0;

        uint16_t parent_count = 0;
        if ((status = btree_page_load(tag->path[level - 1].page, work.parent, &parent_count)) < 0)
            return status;
        uint32_t at = tag->path[level - 1].entry;
        if (at > parent_count || !page_is_branch(work.parent, tag, parent_count))
            return XDB_FAIL(XDB_E_CORRUPTED);
        if (parent_count == 0)
            return 0;  // a branch page without keys has no sibling to offer
        bool page_is_left = at < parent_count;
        uint32_t join = page_is_left ? at : at - 1;

        uint16_t left_count = 0;
        uint16_t right_count = 0;
        if ((status = btree_page_load(entry_number(work.parent, tag, join), work.left, &left_count)) < 0 ||
            (status = btree_page_load(entry_number(work.parent, tag, join + 1), work.right, &right_count)) < 0)
            return status;
        bool leaf = level == leaf_level;
        if (page_is_branch(work.left, tag, left_count) == leaf ||
            page_is_branch(work.right, tag, right_count) == leaf ||
            static_cast<uint32_t>(left_count) + right_count == 0)
            return XDB_FAIL(XDB_E_CORRUPTED);

        if (static_cast<uint32_t>(left_count) + right_count < tag->keys_per_page) {
            if ((status = merge(work, level, leaf, page_is_left, join, parent_count, left_count, right_count)) < 0)
                return status;
            continue;  // the parent lost a key
        }
        return redistribute(work, level, leaf, page_is_left, join, left_count, right_count);
    }
    return 0;
}

// A root without keys over a single child gives way to the child.
Status
collapse_root(bool* empty)
{
    IndexTag* tag = CurrentTag;
    *empty = false;
    for (;;) {
        uint8_t* page = nullptr;
        uint16_t count = 0;
        Status status = btree_page_read(tag->root_page, &page, &count);
        if (status < 0)
            return status;
        if (count != 0)
            return 0;
        uint32_t child = entry_number(page, tag, 0);
        if (child == 0) {
            *empty = true;
            return 0;
        }
        if (tag->path_top < 1)
            return XDB_FAIL(XDB_E_CORRUPTED);
        uint32_t old_root = tag->root_page;
        if ((status = mdx_page_free(old_root)) < 0)
            return status;
        std::memmove(tag->path, tag->path + 1, static_cast<size_t>(tag->path_top) * sizeof(PathLevel));
        --tag->path_top;
        if ((status = mdx_tag_set_root(child)) < 0)
            return status;
    }
}

Status
delete_entry(const uint8_t* key, uint32_t record)
{
    IndexTag* tag = CurrentTag;
    if (tag->keys_per_page < MIN_KEYS_PER_PAGE)
        return XDB_FAIL(XDB_E_MAX_KEYS);

    uint8_t work_key[MDX_KEY_LENGTH_MAX + 1] = {};
    key_pad(tag, key, work_key);

    uint8_t found[MDX_KEY_LENGTH_MAX + 1];
    uint32_t found_record = 0;
    bool unique = (tag->flags & TAG_UNIQUE) != 0;
    // On a tag that is not unique the descent in mode 2 walks the run of
    // equal keys up to the record's entry; while the tag's runs are known
    // to be in record order, the descent to (key, record) goes straight to it.
    Status status = 0;
    if (!unique && btree_runs_known() && tag->runs_ordered)
        status = key_descend_ordered(work_key, record, found, &found_record);
    else
        status = key_descend(work_key, tag->key_length, record, unique ? SEARCH_EQUAL : SEARCH_RECORD, found,
                             &found_record);
    if (status < 0)
        return status;
    if (status == KEY_PAST_LAST)
        return XDB_W_KEY_NOT_FOUND;
    if (status != 0)
        return status;  // 204 or 202
    // A unique tag holds the key of one record; another record's key stays.
    if (found_record != record)
        return XDB_W_KEY_NOT_FOUND;

    uint8_t* scratch = nullptr;
    size_t size = btree_scratch_size();
    if (mem_alloc_n(&scratch, 3 * size) < 0)
        return XDB_PASS(LastStatus);
    Work work{scratch, scratch + size, scratch + 2 * size};

    // Remove the entry: the entries behind it (the end mark included) move
    // one entry down.
    const int32_t leaf_level = tag->path_top;
    PathLevel& leaf = tag->path[leaf_level];
    uint16_t count = 0;
    status = btree_page_load(leaf.page, work.left, &count);
    if (status >= 0 && (leaf.entry >= count || page_is_branch(work.left, tag, count)))
        status = XDB_FAIL(XDB_E_CORRUPTED);
    if (status >= 0) {
        btree_move_entries(work.left, leaf.entry, work.left, leaf.entry + 1u, count - leaf.entry);
        set_count(work.left, count - 1u);
        status = btree_page_store(leaf.page, work.left);
    }
    if (status >= 0 && leaf.entry == count - 1 && count > 1) {
        uint8_t greatest[MDX_KEY_LENGTH_MAX];
        std::memcpy(greatest, entry_key(work.left, tag, count - 2u), tag->key_length);
        status = update_separators(leaf_level, greatest, work.parent);
    }
    if (status >= 0)
        status = rebalance(work, leaf_level);
    (void)mem_free(scratch);

    bool empty = false;
    if (status >= 0)
        status = collapse_root(&empty);
    if (status < 0)
        return status;
    if (empty) {
        tag->path_top = 0;
        tag->path[0] = PathLevel{tag->root_page, 0};
        return XDB_W_FILE_EMPTY;
    }

    // The position: the entry after the deleted one, or the last key.
    uint8_t* page = nullptr;
    if ((status = btree_page_read(tag->path[tag->path_top].page, &page, &count)) < 0)
        return status;
    PathLevel& at = tag->path[tag->path_top];
    if (count == 0)
        return XDB_FAIL(XDB_E_CORRUPTED);
    if (at.entry >= count) {
        at.entry = static_cast<uint16_t>(count - 1);
        status = key_step_next(found, &found_record);
        if (status < 0)
            return status;
    }
    return 0;
}

}  // namespace

Status
key_delete(int32_t tag_handle, const uint8_t* key, uint32_t record)
{
    return btree_change(tag_handle, key, record, delete_entry, UNIT);
}
