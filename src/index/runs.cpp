// What a tag's tree says about its runs of equal keys, kept in memory, and
// the descent to one entry of a run that it allows.
//
// On a tag that is not unique equal keys stand in the order in which they
// were inserted: a new entry goes behind every key equal to it. Finding the
// entry of one record among them, or learning that the run holds none,
// would take a walk over the whole run. Two facts, learned by one walk over
// every entry of the tag and then kept true by insertion and deletion, cut
// that short:
//
//   record_bound  no entry holds a greater record number. A record above it
//                 (every record appended to the table) has no entry, and
//                 insertion only has to find the end of the run.
//   runs_ordered  the entries go on in the tag's order of keys, and equal
//                 keys in rising record numbers. This engine appends in
//                 record order, so a tag loaded by appends keeps it; a
//                 record that comes back to a key with a smaller number than
//                 the run's last (a rewritten record) ends it, and so may
//                 any file of another writer. While it holds, the entry of
//                 (key, record) is found by a descent that compares record
//                 numbers too.
//
// Branch pages hold no record numbers, so where a branch page has several
// children whose greatest key is the search key, the descent reads the
// greatest entry of a child (down its rightmost path) to choose among them,
// halving the range each time. It relies on those greatest entries and not
// on the separators, which a tree of another writer may leave greater than
// its child's greatest key.
//
// The walk is paid for only when the walks through runs have cost as many
// leaves as the file has pages. On a shared file another process may change
// the tree at any time, so there nothing is kept.
#include <cstring>

#include "index/btree.h"

static constexpr const char* UNIT = "C_ALL/MKSEARCH";

namespace {

// True when entry (a_key, a_record) comes before (b_key, b_record): keys in
// the tag's order, equal keys by record number.
bool
entry_before(const IndexTag* tag, const uint8_t* a_key, uint32_t a_record, const uint8_t* b_key,
             uint32_t b_record)
{
    int32_t order = btree_compare(tag, a_key, b_key, tag->key_length);
    return order < 0 || (order == 0 && a_record < b_record);
}

// One walk over every entry: the greatest record number, and whether the
// entries are in the order above.
Status
learn_runs()
{
    IndexTag* tag = CurrentTag;
    uint8_t key[MDX_KEY_LENGTH_MAX + 1];
    uint8_t previous[MDX_KEY_LENGTH_MAX + 1];
    uint32_t record = 0;
    Status status = key_step_first(key, &record);
    if (status == XDB_W_FILE_EMPTY) {
        tag->record_bound = 0;
        tag->runs_ordered = 1;
        tag->bound_known = 1;
        return 0;
    }
    if (status < 0)
        return status;
    uint32_t bound = record;
    uint8_t ordered = 1;
    // A walk can visit no more entries than the file holds.
    uint64_t steps_left = (static_cast<uint64_t>(CurrentIndex->file_units) + 1) *
                          (static_cast<uint64_t>(tag->keys_per_page) + 1);
    for (;;) {
        std::memcpy(previous, key, tag->key_length);
        uint32_t previous_record = record;
        if (steps_left-- == 0)
            return XDB_FAIL(XDB_E_CORRUPTED);
        status = key_step_next(key, &record);
        if (status == KEY_PAST_LAST)
            break;
        if (status < 0)
            return status;
        if (record > bound)
            bound = record;
        if (!entry_before(tag, previous, previous_record, key, record))
            ordered = 0;
    }
    tag->record_bound = bound;
    tag->runs_ordered = ordered;
    tag->bound_known = 1;
    return 0;
}

// The greatest entry of the subtree under `page`, down its rightmost path.
Status
greatest_entry(uint32_t page, uint8_t* key, uint32_t* record)
{
    const IndexTag* tag = CurrentTag;
    for (uint32_t level = 0; level < tag->depth; ++level) {
        uint8_t* buffer = nullptr;
        uint16_t count = 0;
        Status status = btree_page_read(page, &buffer, &count);
        if (status < 0)
            return status;
        if (!page_is_branch(buffer, tag, count)) {
            if (count == 0)
                return XDB_FAIL(XDB_E_CORRUPTED);  // an empty leaf below the root
            std::memcpy(key, entry_key(buffer, tag, count - 1u), tag->key_length);
            *record = entry_number(buffer, tag, count - 1u);
            return 0;
        }
        page = entry_number(buffer, tag, count);
    }
    return XDB_FAIL(XDB_E_CORRUPTED);  // deeper than a path can reach
}

}  // namespace

bool
btree_runs_known()
{
    IndexTag* tag = CurrentTag;
    const IndexFile* file = CurrentIndex;
    if (file->mode_flags & MODE_SHARED)
        return false;
    if (tag->bound_known)
        return true;
    uint32_t units_per_page = file->page_size / MDX_UNIT_SIZE;
    uint64_t pages = file->file_units / (units_per_page > 0 ? units_per_page : 1u);
    if (tag->walked_leaves < pages)
        return false;
    tag->walked_leaves = 0;
    if (learn_runs() < 0) {
        LastStatus = 0;  // the walk of the run that follows meets the fault again
        tag->bound_known = 0;
        return false;
    }
    return true;
}

void
btree_runs_note_insert(const uint8_t* key, uint32_t record)
{
    IndexTag* tag = CurrentTag;
    if (!tag->bound_known)
        return;
    if (record > tag->record_bound)
        tag->record_bound = record;
    if (!tag->runs_ordered)
        return;
    // The entry before the place where the new one goes must come before
    // it. Before the first entry of a leaf, that entry is the greatest of
    // the subtree left of the path, at the lowest level that has one. A
    // page that cannot be read gives the order up.
    uint8_t previous[MDX_KEY_LENGTH_MAX + 1];
    uint32_t previous_record = 0;
    uint8_t* page = nullptr;
    uint16_t count = 0;
    for (int32_t level = tag->path_top; level >= 0; --level) {
        uint16_t index = tag->path[level].entry;
        if (index == 0)
            continue;
        if (btree_page_read(tag->path[level].page, &page, &count) < 0 || index > count) {
            LastStatus = 0;
            tag->runs_ordered = 0;
            return;
        }
        if (level == tag->path_top) {
            std::memcpy(previous, entry_key(page, tag, index - 1u), tag->key_length);
            previous_record = entry_number(page, tag, index - 1u);
        } else if (greatest_entry(entry_number(page, tag, index - 1u), previous, &previous_record) < 0) {
            LastStatus = 0;
            tag->runs_ordered = 0;
            return;
        }
        if (!entry_before(tag, previous, previous_record, key, record))
            tag->runs_ordered = 0;
        return;
    }
}

Status
key_descend_ordered(const uint8_t* key, uint32_t record, uint8_t* out_key, uint32_t* out_record)
{
    IndexTag* tag = CurrentTag;
    uint8_t* page = nullptr;
    uint16_t count = 0;
    Status status = btree_page_read(tag->root_page, &page, &count);
    if (status < 0)
        return status;
    tag->path_top = 0;
    tag->path[0] = PathLevel{tag->root_page, 0};
    if (count == 0 && !page_is_branch(page, tag, count))
        return XDB_W_FILE_EMPTY;

    uint8_t greatest[MDX_KEY_LENGTH_MAX + 1];
    for (;;) {
        uint32_t current = tag->path[tag->path_top].page;
        if (!page_is_branch(page, tag, count)) {
            if (count == 0)
                return XDB_FAIL(XDB_E_CORRUPTED);  // an empty leaf below the root
            // The first entry that does not come before (key, record).
            uint16_t low = 0;
            uint16_t high = count;
            while (low < high) {
                uint16_t middle = static_cast<uint16_t>(low + (high - low) / 2);
                if (entry_before(tag, entry_key(page, tag, middle), entry_number(page, tag, middle), key, record))
                    low = static_cast<uint16_t>(middle + 1);
                else
                    high = middle;
            }
            uint16_t at = low < count ? low : static_cast<uint16_t>(count - 1);
            tag->path[tag->path_top].entry = at;
            btree_hand_back(page, at, out_key, out_record);
            if (low < count && entry_number(page, tag, low) == record &&
                btree_compare(tag, entry_key(page, tag, low), key, tag->key_length) == 0)
                return 0;
            return XDB_W_KEY_NOT_FOUND;
        }

        // Children whose separator comes before the key hold only keys
        // before it. Of the others (the rightmost child included), the entry
        // lies in the first whose greatest entry does not come before it.
        uint16_t low = 0;
        uint16_t high = count;
        while (low < high) {
            uint16_t middle = static_cast<uint16_t>(low + (high - low) / 2);
            if (btree_compare(tag, entry_key(page, tag, middle), key, tag->key_length) < 0)
                low = static_cast<uint16_t>(middle + 1);
            else
                high = middle;
        }
        high = count;
        while (low < high) {
            uint16_t middle = static_cast<uint16_t>(low + (high - low) / 2);
            uint32_t greatest_record = 0;
            if ((status = greatest_entry(entry_number(page, tag, middle), greatest, &greatest_record)) < 0)
                return status;
            if (entry_before(tag, greatest, greatest_record, key, record))
                low = static_cast<uint16_t>(middle + 1);
            else
                high = middle;
            // The probe read other pages: this one comes back.
            uint16_t again = 0;
            if ((status = btree_page_read(current, &page, &again)) < 0)
                return status;
            if (again != count)
                return XDB_FAIL(XDB_E_CORRUPTED);
        }
        tag->path[tag->path_top].entry = low;
        uint32_t child = entry_number(page, tag, low);
        if ((status = btree_path_push(child)) < 0 || (status = btree_page_read(child, &page, &count)) < 0)
            return status;
    }
}
