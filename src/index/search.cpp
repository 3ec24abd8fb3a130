// Key search and navigation: the tree descent, the four steps, the current
// key, the search modes, the walking routine and the tag description.
//
// Every walk is bounded: a descent pushes at most `depth` levels (a cycle of
// child pages or a tree deeper than the tag allows ends with -206), every
// count is checked against the keys per page before an entry is read, and a
// step from one leaf to the next checks that the keys go on in the tag's
// order, so that a damaged tree that repeats its pages is refused as well.
#include <cstring>

#include "index/btree.h"
#include "index/key_encoding.h"

static constexpr const char* UNIT = "C_ALL/MKSEARCH";

// ---- Page access shared with insertion, deletion and the checker ---------------

Status
btree_page_read(uint32_t page, uint8_t** buffer, uint16_t* count)
{
    if (mdx_page_get(page) < 0)
        return XDB_PASS(LastStatus);
    uint8_t* bytes = PageDescriptors[0].buffer;
    uint16_t keys = page_count(bytes);
    if (keys > CurrentTag->keys_per_page)
        return XDB_FAIL(XDB_E_CORRUPTED);
    *buffer = bytes;
    *count = keys;
    return 0;
}

bool
btree_page_owned(uint32_t page)
{
    // On a shared file another process may have moved other tags' roots
    // since this one read them, and freed or reused the old ones: only a
    // file held alone has them all current.
    if (CurrentIndex->mode_flags & MODE_SHARED)
        return false;
    for (const IndexTag* tag : CurrentIndex->tags)
        if (tag != nullptr && (tag->header_page == page || tag->root_page == page))
            return true;
    return false;
}

bool
btree_page_foreign(uint32_t page)
{
    const IndexFile* file = CurrentIndex;
    if (file->mode_flags & MODE_SHARED)
        return false;
    uint32_t blocks = file->page_size / MDX_UNIT_SIZE;
    if (page < MDX_FIRST_TREE_PAGE || page >= file->file_units)
        return true;
    if (static_cast<uint64_t>(page) + blocks <= file->units_at_open)
        return false;
    if (page < file->units_at_open)
        return true;
    uint32_t offset = page - file->units_at_open;
    uint32_t i = offset / blocks;
    return offset % blocks != 0 || i >= file->taken_pages || file->taken_by[i] != CurrentTag->header_page;
}

Status
btree_path_push(uint32_t page)
{
    IndexTag* tag = CurrentTag;
    if (tag->path_top + 1 >= static_cast<int32_t>(tag->depth) || btree_page_owned(page) || btree_page_foreign(page))
        return XDB_FAIL(XDB_E_CORRUPTED);
    ++tag->path_top;
    tag->path[tag->path_top] = PathLevel{page, 0};
    return 0;
}

int32_t
btree_compare(const IndexTag* tag, const uint8_t* a, const uint8_t* b, uint16_t length)
{
    int32_t r = key_compare(a, b, tag->key_type, length);
    int32_t sign = (r > 0) - (r < 0);
    return (tag->flags & TAG_DESCENDING) ? -sign : sign;
}

void
btree_hand_back(const uint8_t* page, uint16_t index, uint8_t* key, uint32_t* record)
{
    const IndexTag* tag = CurrentTag;
    std::memcpy(key, entry_key(page, tag, index), tag->key_length);
    if (tag->key_type == TAG_KEY_CHARACTER)
        key[tag->key_length] = 0;
    *record = entry_number(page, tag, index);
}

bool
btree_moved_past_saved(const uint8_t* key, uint32_t record, bool forward)
{
    const IndexTag* tag = CurrentTag;
    int32_t order = btree_compare(tag, key, tag->saved_key, tag->key_length);
    if (order == 0)
        return record != tag->saved_record;
    return forward ? order > 0 : order < 0;
}

bool
btree_shared_direct()
{
    constexpr uint32_t both = MODE_SHARED | MODE_DIRECT;
    return (CurrentIndex->mode_flags & both) == both;
}

namespace {

// Reads the leaf at the top of the path. The page must be a leaf.
Status
read_current_leaf(uint8_t** page, uint16_t* count)
{
    IndexTag* tag = CurrentTag;
    Status status = btree_page_read(tag->path[tag->path_top].page, page, count);
    if (status < 0)
        return status;
    if (page_is_branch(*page, tag, *count))
        return XDB_FAIL(XDB_E_CORRUPTED);
    return 0;
}

// Goes down from the page at the top of the path, following entry 0 of every
// branch page (leftmost) or its rightmost entry (rightmost), and leaves the
// path on the first or last key of the leaf reached.
Status
descend_to_leaf(uint8_t** page, uint16_t* count, bool rightmost)
{
    IndexTag* tag = CurrentTag;
    for (;;) {
        PathLevel& level = tag->path[tag->path_top];
        level.entry = rightmost ? *count : 0;
        if (!page_is_branch(*page, tag, *count))
            break;
        uint32_t child = entry_number(*page, tag, level.entry);
        Status status = btree_path_push(child);
        if (status < 0)
            return status;
        if ((status = btree_page_read(child, page, count)) < 0)
            return status;
    }
    if (*count == 0) {
        // Only the root may be an empty leaf; the callers handle that case.
        if (tag->path_top > 0)
            return XDB_FAIL(XDB_E_CORRUPTED);
        return XDB_W_FILE_EMPTY;
    }
    if (rightmost)
        tag->path[tag->path_top].entry = static_cast<uint16_t>(*count - 1);
    return 0;
}

// Starts a path at the root for a walk to the first or last key.
Status
step_to_end(uint8_t* key, uint32_t* record, bool last)
{
    IndexTag* tag = CurrentTag;
    uint8_t* page = nullptr;
    uint16_t count = 0;
    Status status = btree_page_read(tag->root_page, &page, &count);
    if (status < 0)
        return status;
    if (count == 0 && !page_is_branch(page, tag, count))
        return XDB_W_FILE_EMPTY;  // the position stays as it was
    tag->path_top = 0;
    tag->path[0] = PathLevel{tag->root_page, 0};
    status = descend_to_leaf(&page, &count, last);
    if (status != 0) {
        tag->path_top = -1;
        return status;
    }
    btree_hand_back(page, tag->path[tag->path_top].entry, key, record);
    return 0;
}

// Keys never go back in a walk: `next` must not come before `previous` in the
// tag's order (after it when stepping backwards).
Status
check_step_order(const uint8_t* previous, const uint8_t* next, bool forward)
{
    const IndexTag* tag = CurrentTag;
    int32_t order = btree_compare(tag, next, previous, tag->key_length);
    if (forward ? order < 0 : order > 0)
        return XDB_FAIL(XDB_E_CORRUPTED);
    return 0;
}

}  // namespace

// ---- Steps ---------------------------------------------------------------------------

Status
key_step_first(uint8_t* key, uint32_t* record)
{
    return step_to_end(key, record, false);
}

Status
key_step_last(uint8_t* key, uint32_t* record)
{
    return step_to_end(key, record, true);
}

Status
key_step_next(uint8_t* key, uint32_t* record)
{
    IndexTag* tag = CurrentTag;
    if (tag->path_top < 0)
        return key_step_first(key, record);

    uint8_t* page = nullptr;
    uint16_t count = 0;
    Status status = read_current_leaf(&page, &count);
    if (status < 0)
        return status;
    int16_t top = tag->path_top;
    uint32_t next = static_cast<uint32_t>(tag->path[top].entry) + 1;
    if (next < count) {
        tag->path[top].entry = static_cast<uint16_t>(next);
        btree_hand_back(page, static_cast<uint16_t>(next), key, record);
        return 0;
    }
    if (count == 0)
        return top == 0 ? XDB_W_FILE_EMPTY : XDB_FAIL(XDB_E_CORRUPTED);

    uint8_t boundary[MDX_KEY_LENGTH_MAX];
    std::memcpy(boundary, entry_key(page, tag, count - 1), tag->key_length);

    // Climb to the first level that has a further child.
    int32_t level = top - 1;
    uint32_t accepted = 0;
    for (; level >= 0; --level) {
        if ((status = btree_page_read(tag->path[level].page, &page, &count)) < 0)
            return status;
        if (tag->path[level].entry > count)
            return XDB_FAIL(XDB_E_CORRUPTED);
        accepted = static_cast<uint32_t>(tag->path[level].entry) + 1;
        if (accepted <= count)
            break;
    }
    if (level < 0) {
        // Past the last key: the position stays on it.
        if ((status = read_current_leaf(&page, &count)) < 0)
            return status;
        if (count == 0)
            return XDB_FAIL(XDB_E_CORRUPTED);
        tag->path[top].entry = static_cast<uint16_t>(count - 1);
        btree_hand_back(page, static_cast<uint16_t>(count - 1), key, record);
        return KEY_PAST_LAST;
    }

    tag->path[level].entry = static_cast<uint16_t>(accepted);
    tag->path_top = static_cast<int16_t>(level);
    uint32_t child = entry_number(page, tag, accepted);
    if ((status = btree_path_push(child)) < 0 || (status = btree_page_read(child, &page, &count)) < 0)
        return status;
    if ((status = descend_to_leaf(&page, &count, false)) != 0)
        return status == XDB_W_FILE_EMPTY ? XDB_FAIL(XDB_E_CORRUPTED) : status;
    if ((status = check_step_order(boundary, entry_key(page, tag, 0), true)) < 0)
        return status;
    btree_hand_back(page, 0, key, record);
    return 0;
}

Status
key_step_previous(uint8_t* key, uint32_t* record)
{
    IndexTag* tag = CurrentTag;
    if (tag->path_top < 0)
        return key_step_last(key, record);

    uint8_t* page = nullptr;
    uint16_t count = 0;
    Status status = read_current_leaf(&page, &count);
    if (status < 0)
        return status;
    int16_t top = tag->path_top;
    uint32_t at = tag->path[top].entry;
    if (at > count)
        at = count;
    if (at >= 1) {
        tag->path[top].entry = static_cast<uint16_t>(at - 1);
        btree_hand_back(page, static_cast<uint16_t>(at - 1), key, record);
        return 0;
    }
    if (count == 0)
        return top == 0 ? XDB_W_FILE_EMPTY : XDB_FAIL(XDB_E_CORRUPTED);

    uint8_t boundary[MDX_KEY_LENGTH_MAX];
    std::memcpy(boundary, entry_key(page, tag, 0), tag->key_length);

    int32_t level = top - 1;
    for (; level >= 0; --level) {
        if ((status = btree_page_read(tag->path[level].page, &page, &count)) < 0)
            return status;
        if (tag->path[level].entry > count)
            return XDB_FAIL(XDB_E_CORRUPTED);
        if (tag->path[level].entry >= 1)
            break;
    }
    if (level < 0) {
        // Before the first key: the position goes to the first key.
        if ((status = key_step_first(key, record)) < 0)
            return status;
        return KEY_BEFORE_FIRST;
    }

    uint16_t accepted = static_cast<uint16_t>(tag->path[level].entry - 1);
    tag->path[level].entry = accepted;
    tag->path_top = static_cast<int16_t>(level);
    uint32_t child = entry_number(page, tag, accepted);
    if ((status = btree_path_push(child)) < 0 || (status = btree_page_read(child, &page, &count)) < 0)
        return status;
    if ((status = descend_to_leaf(&page, &count, true)) != 0)
        return status == XDB_W_FILE_EMPTY ? XDB_FAIL(XDB_E_CORRUPTED) : status;
    uint16_t last = tag->path[tag->path_top].entry;
    if ((status = check_step_order(boundary, entry_key(page, tag, last), false)) < 0)
        return status;
    btree_hand_back(page, last, key, record);
    return 0;
}

// ---- The descent -------------------------------------------------------------------------

namespace {

// Which way the search key lies from an entry's key, before the rules for
// equal keys in leaves: +1 after it, -1 before it, 0 equal.
int32_t
search_direction(const IndexTag* tag, int32_t compared, int32_t mode)
{
    if (!(tag->flags & TAG_DESCENDING)) {
        if (compared == 0 && mode == SEARCH_ABOVE)
            return 1;
        return (compared > 0) - (compared < 0);
    }
    if (compared < 0)
        return 1;
    if (compared > 0)
        return -1;
    if (mode == SEARCH_BELOW)
        return 1;
    if (mode == SEARCH_ABOVE)
        return -1;
    return 0;
}

// The order of a search key and an entry's key as key_compare gives it (its
// sign is what counts), with character keys, the most common, compared in
// place.
inline int32_t
compare_to_entry(const IndexTag* tag, const uint8_t* key, const uint8_t* entry, uint16_t length)
{
    if (tag->key_type == TAG_KEY_CHARACTER || tag->key_type == 'C')
        return length == 0 ? -1 : std::memcmp(key, entry, length);
    return key_compare(key, entry, tag->key_type, length);
}

// The entry of a page at which the linear rules below take over: the first
// one that the search key does not lie after, or the last entry when it lies
// after all of them. The keys of a page go on in the tag's order, so the
// entries that the key lies after come first and are passed over by
// halving the range.
uint16_t
first_candidate(const uint8_t* page, const IndexTag* tag, const uint8_t* key, uint16_t compare_length,
                int32_t mode, bool past_equal, uint16_t count)
{
    uint16_t low = 0;
    uint16_t high = count;
    while (low < high) {
        uint16_t middle = static_cast<uint16_t>(low + (high - low) / 2);
        int32_t compared = compare_to_entry(tag, key, entry_key(page, tag, middle), compare_length);
        if ((past_equal && compared == 0) || search_direction(tag, compared, mode) > 0)
            low = static_cast<uint16_t>(middle + 1);
        else
            high = middle;
    }
    return low < count ? low : static_cast<uint16_t>(count > 0 ? count - 1 : 0);
}

bool
stops_not_found(int32_t mode)
{
    return mode == SEARCH_EQUAL || mode == SEARCH_RECORD || mode == SEARCH_BELOW ||
           mode == SEARCH_AT_OR_BELOW || mode == SEARCH_AT_OR_BELOW_ONLY;
}

}  // namespace

namespace {

// The descent of key_descend; with past_equal every equal key counts as
// lying before the search key, in branch and leaf pages alike.
Status
descend(const uint8_t* key, uint16_t compare_length, uint32_t record, int32_t mode, bool past_equal,
        uint8_t* out_key, uint32_t* out_record)
{
    IndexTag* tag = CurrentTag;
    uint8_t* page = nullptr;
    uint16_t count = 0;
    Status status = btree_page_read(tag->root_page, &page, &count);
    if (status < 0)
        return status;
    tag->path_top = 0;
    tag->path[0] = PathLevel{tag->root_page, 0};
    bool branch = page_is_branch(page, tag, count);
    if (count == 0 && !branch)
        return XDB_W_FILE_EMPTY;

    // A walk along the leaves can visit no more entries than the file holds.
    uint64_t steps_left = (static_cast<uint64_t>(CurrentIndex->file_units) + 1) *
                          (static_cast<uint64_t>(tag->keys_per_page) + 1);
    // The branch key of the entry that led down here: no key of the page
    // below may lie past it, in any tree (the greatest key of a subtree is
    // at most the key that leads to it). A page that breaks it is not this
    // tag's page where it stands (a damaged page read as a branch names
    // record numbers as children, which may be other tags' pages); a write
    // there would change another tree, so the descent stops.
    uint8_t bound[MDX_KEY_LENGTH_MAX];
    bool bounded = false;
    uint16_t index = first_candidate(page, tag, key, compare_length, mode, past_equal, count);
    for (;;) {
        PathLevel& level = tag->path[tag->path_top];
        level.entry = index;
        int32_t direction = 1;
        if (index < count) {
            int32_t compared = compare_to_entry(tag, key, entry_key(page, tag, index), compare_length);
            direction = past_equal && compared == 0 ? 1 : search_direction(tag, compared, mode);
            if (direction == 0) {
                if (branch)
                    direction = -1;
                else if (mode == SEARCH_RECORD && record != entry_number(page, tag, index))
                    direction = 1;
                else if (mode == SEARCH_BELOW)
                    direction = -1;
                else if (mode == SEARCH_ABOVE)
                    direction = 1;
            }
            if (direction == 0) {
                btree_hand_back(page, index, out_key, out_record);
                return 0;
            }
        } else if (!branch) {
            return XDB_FAIL(XDB_E_CORRUPTED);  // an empty leaf below the root
        }

        if (direction > 0 && index + 1 < count) {
            ++index;
            continue;
        }
        if (branch) {
            // Past the last key of a branch page: its rightmost child;
            // before an entry's key: that entry's child.
            if (direction > 0)
                index = count;
            level.entry = index;
            uint32_t child = entry_number(page, tag, index);
            if (index < count) {
                std::memcpy(bound, entry_key(page, tag, index), tag->key_length);
                bounded = true;
            }
            if ((status = btree_path_push(child)) < 0 || (status = btree_page_read(child, &page, &count)) < 0)
                return status;
            if (bounded && count > 0 && btree_compare(tag, entry_key(page, tag, count - 1), bound, tag->key_length) > 0)
                return XDB_FAIL(XDB_E_CORRUPTED);
            branch = page_is_branch(page, tag, count);
            index = first_candidate(page, tag, key, compare_length, mode, past_equal, count);
            continue;
        }
        if (direction > 0) {
            // Past the last key of this leaf: go on in the next one.
            if (steps_left-- == 0)
                return XDB_FAIL(XDB_E_CORRUPTED);
            if (tag->walked_leaves < UINT32_MAX)
                ++tag->walked_leaves;
            status = key_step_next(out_key, out_record);
            if (status != 0)
                return status;  // KEY_PAST_LAST: the last key is handed back
            if ((status = read_current_leaf(&page, &count)) < 0)
                return status;
            branch = false;
            index = tag->path[tag->path_top].entry;
            continue;
        }

        // The search key lies before this leaf entry: the descent stops here.
        btree_hand_back(page, index, out_key, out_record);
        if (stops_not_found(mode))
            return XDB_W_KEY_NOT_FOUND;
        if ((mode == SEARCH_AT_OR_ABOVE || mode == SEARCH_ABOVE) && (tag->flags & TAG_DESCENDING)) {
            status = key_step_previous(out_key, out_record);
            if (status == KEY_BEFORE_FIRST)
                return XDB_W_KEY_NOT_FOUND;
            return status;
        }
        return 0;
    }
}

}  // namespace

Status
key_descend(const uint8_t* key, uint16_t compare_length, uint32_t record, int32_t mode,
            uint8_t* out_key, uint32_t* out_record)
{
    return descend(key, compare_length, record, mode, false, out_key, out_record);
}

// Equal keys pass as keys before the search key: in a branch page the
// descent skips every child whose greatest key (its separator) is the
// search key, and in the leaf it reaches it stops at the first greater key.
// Should a separator only bound its child from above (as other writers may
// leave it), the leaf reached may hold no greater key; the walk along the
// leaves then goes on to the next one, as the mode 2 descent does. The
// stop (SEARCH_RECORD's 204) is the entry that the mode 2 descent reaches
// after walking the whole run, whenever the keys of the leaves go on in
// the tag's order.
Status
key_descend_past_equal(const uint8_t* key, uint8_t* out_key, uint32_t* out_record)
{
    return descend(key, CurrentTag->key_length, 0, SEARCH_RECORD, true, out_key, out_record);
}

// ---- Current key, search, walks ---------------------------------------------------------

namespace {

Status
finish(Status status)
{
    mdx_tag_forget_pages();
    return eng_set_status(status);
}

void
save_position_key(const uint8_t* key, uint32_t record)
{
    IndexTag* tag = CurrentTag;
    std::memcpy(tag->saved_key, key, tag->key_length);
    tag->saved_key[tag->key_length] = 0;
    tag->saved_record = record;
}

Status
select_tag(int32_t tag_handle)
{
    if (mdx_tag_select(tag_handle) < 0)
        return XDB_PASS(LastStatus);
    LastStatus = 0;
    if ((CurrentIndex->mode_flags & MODE_COUNTERS_STALE) && mdx_reread_counters() < 0)
        return XDB_PASS(LastStatus);
    LastStatus = 0;
    return 0;
}

}  // namespace

Status
key_current(uint8_t* key, uint32_t* record)
{
    IndexTag* tag = CurrentTag;
    Status result = 0;
    if (btree_shared_direct()) {
        uint8_t saved[MDX_KEY_LENGTH_MAX + 1];
        std::memcpy(saved, tag->saved_key, tag->key_length);
        result = key_descend(saved, tag->key_length, tag->saved_record, SEARCH_RECORD, key, record);
        if (result < 0)
            return XDB_PASS(result);
        if (result == XDB_W_FILE_EMPTY)
            return result;
    } else if (tag->path_top < 0) {
        return XDB_W_NO_MORE_KEYS;
    }
    uint8_t* page = nullptr;
    uint16_t count = 0;
    Status status = read_current_leaf(&page, &count);
    if (status < 0)
        return XDB_PASS(status);
    if (count == 0)
        return XDB_W_FILE_EMPTY;
    uint16_t index = tag->path[tag->path_top].entry;
    if (index >= count)
        return XDB_FAIL(XDB_E_CORRUPTED);
    btree_hand_back(page, index, key, record);
    return result;
}

Status
key_search(int32_t tag_handle, uint8_t* key, uint32_t* record, int32_t mode)
{
    if (!key || !record)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    Status status = select_tag(tag_handle);
    if (status < 0)
        return status;
    IndexTag* tag = CurrentTag;
    bool filtering = (mode & SEARCH_FILTER) != 0;
    mode &= ~SEARCH_FILTER;
    tag->filtering = filtering ? TAG_FILTERING : 0;

    // The search key, cut at the compare length. A character key shorter
    // than the key length compares as a prefix; SEARCH_RECORD compares the
    // whole key, padded with blanks as insertion stores it.
    uint8_t search[MDX_KEY_LENGTH_MAX + 1] = {};
    uint16_t length = tag->key_length;
    if (tag->key_type == TAG_KEY_CHARACTER) {
        size_t text = strnlen(reinterpret_cast<const char*>(key), tag->key_length);
        std::memcpy(search, key, text);
        if (mode == SEARCH_RECORD)
            std::memset(search + text, ' ', tag->key_length - text);
        else
            length = static_cast<uint16_t>(text);
    } else {
        std::memcpy(search, key, tag->key_length);
    }

    bool ascending = !(tag->flags & TAG_DESCENDING);
    status = key_descend(search, length, *record, mode, key, record);
    if (status >= 0 && status != XDB_W_FILE_EMPTY) {
        bool stopped = status == XDB_W_KEY_NOT_FOUND;
        bool past_end = status == KEY_PAST_LAST;
        switch (mode) {
        case SEARCH_EQUAL:
            if (stopped) {
                status = key_step_previous(key, record);
                if (status == KEY_BEFORE_FIRST)
                    status = XDB_W_NO_MORE_KEYS;
            } else if (past_end) {
                status = XDB_W_KEY_NOT_FOUND;
            }
            break;
        case SEARCH_RECORD:
            if (past_end)
                status = XDB_W_NO_MORE_KEYS;
            break;
        case SEARCH_BELOW:
        case SEARCH_AT_OR_BELOW:
        case SEARCH_AT_OR_BELOW_ONLY:
            if (stopped && ascending) {
                status = key_step_previous(key, record);
                if (status == KEY_BEFORE_FIRST)
                    status = XDB_W_KEY_NOT_FOUND;
            } else if (stopped && mode != SEARCH_AT_OR_BELOW_ONLY) {
                status = 0;
            } else if (past_end) {
                status = (ascending && mode != SEARCH_AT_OR_BELOW_ONLY) ? 0 : XDB_W_KEY_NOT_FOUND;
            }
            break;
        case SEARCH_AT_OR_ABOVE:
        case SEARCH_ABOVE:
            if (past_end)
                status = ascending ? XDB_W_KEY_NOT_FOUND : 0;
            break;
        default:
            break;
        }
    }
    if (status < 0) {
        tag->filtering = 0;
        tag->path_top = -1;
        eng_report(UNIT, __LINE__, status);
        return finish(status);
    }
    if (status != XDB_W_FILE_EMPTY && (tag->filtering || btree_shared_direct()))
        save_position_key(key, *record);
    if (status != 0)
        tag->filtering = 0;
    return finish(status);
}

namespace {

Status
navigate(int32_t tag_handle, uint8_t* key, uint32_t* record, int32_t code)
{
    if (!key || !record)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    Status status = select_tag(tag_handle);
    if (status < 0)
        return status;
    IndexTag* tag = CurrentTag;
    bool next = code == NAVIGATE_NEXT;

    if (next && btree_shared_direct()) {
        // The saved entry re-establishes the position. When another opener
        // removed it, the result is 204 with the entry that followed it in
        // the buffers; it becomes the saved entry, so that the walk goes on
        // after it instead of reporting the same loss again.
        status = key_current(key, record);
        if (status == XDB_W_KEY_NOT_FOUND)
            save_position_key(key, *record);
        if (status == XDB_W_KEY_NOT_FOUND || status == XDB_W_FILE_EMPTY || status < 0) {
            tag->filtering = 0;
            if (status < 0)
                tag->path_top = -1;
            return finish(status);
        }
    }
    if (next) {
        status = key_step_next(key, record);
        if (status == KEY_PAST_LAST)
            status = XDB_W_NO_MORE_KEYS;
    } else {
        status = key_step_first(key, record);
    }
    if (status < 0) {
        tag->filtering = 0;
        tag->path_top = -1;
        eng_report(UNIT, __LINE__, status);
        return finish(status);
    }
    if (status != XDB_W_FILE_EMPTY) {
        if (next && tag->filtering) {
            bool same = key_compare(key, tag->saved_key, tag->key_type, tag->key_length) == 0;
            save_position_key(key, *record);
            if (!same)
                status = XDB_W_KEY_NOT_FOUND;
        } else if (btree_shared_direct()) {
            save_position_key(key, *record);
        }
    }
    if (status != 0)
        tag->filtering = 0;
    return finish(status);
}

}  // namespace

Status
key_go_first(int32_t tag_handle, uint8_t* key, uint32_t* record)
{
    return navigate(tag_handle, key, record, NAVIGATE_FIRST);
}

Status
key_go_next(int32_t tag_handle, uint8_t* key, uint32_t* record)
{
    return navigate(tag_handle, key, record, NAVIGATE_NEXT);
}

Status
mdx_tag_info(int32_t tag_handle, TagInfo* info)
{
    if (!info)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (mdx_tag_select(tag_handle) < 0)
        return XDB_PASS(LastStatus);
    const IndexTag* tag = CurrentTag;
    std::memset(info, 0, sizeof *info);
    std::memcpy(info->name, tag->name, sizeof info->name);
    info->name[sizeof info->name - 1] = 0;
    info->key_length = tag->key_length;
    info->key_type = tag->key_type == TAG_KEY_CHARACTER ? 'C' : tag->key_type;
    info->flags = tag->flags & (TAG_UNIQUE | TAG_DESCENDING);
    size_t length = tag->expression ? std::strlen(tag->expression) : 0;
    info->expression_length = static_cast<int32_t>(length);
    info->descending = (tag->flags & TAG_DESCENDING) ? 1 : 0;
    size_t copied = length + 1 < TAG_INFO_EXPRESSION_SIZE ? length + 1 : TAG_INFO_EXPRESSION_SIZE;
    if (tag->expression)
        std::memcpy(info->expression, tag->expression, copied);
    LastStatus = 0;
    return 0;
}
