// Records in the order of a tag: first, last, next and previous, each step
// reading the record that the key names.
//
// Each tag keeps its position in the engine's path. On a shared index in
// direct mode no page and no path outlive a call; there the position is
// the entry saved after each step (key and record number), found again by
// a descent before the next step.
#include <cstring>

#include "access/access.h"
#include "access/tag_select.h"
#include "core/core.h"
#include "index/btree.h"
#include "index/index.h"
#include "table/table.h"

static constexpr const char* UNIT = "access/WALK";

// Where the saved entry stands now. 0 found; 204 when another opener
// removed it (the path is then on the entry after it); 202 empty tag.
static Status
restore_position(bool* on_saved)
{
    IndexTag* tag = CurrentTag;
    uint8_t saved[MDX_KEY_LENGTH_MAX + 1];
    uint8_t key[MDX_KEY_LENGTH_MAX + 1];
    uint32_t record = 0;
    std::memcpy(saved, tag->saved_key, tag->key_length);
    Status status = key_descend(saved, tag->key_length, tag->saved_record, SEARCH_RECORD, key, &record);
    *on_saved = status == 0;
    return status;
}

static Status
step(int32_t direction, uint8_t* key, uint32_t* record)
{
    IndexTag* tag = CurrentTag;
    bool shared_direct = btree_shared_direct();
    if (direction == ACCESS_FIRST)
        return key_step_first(key, record);
    if (direction == ACCESS_LAST)
        return key_step_last(key, record);
    bool next = direction == ACCESS_NEXT;
    bool restored = shared_direct && tag->saved_record != 0;
    Status status = 0;
    if (restored) {
        bool on_saved = false;
        status = restore_position(&on_saved);
        if (status < 0 || status == XDB_W_FILE_EMPTY)
            return status;
        // The saved entry is gone: the descent stopped on the entry after
        // it, which is the next one; or ran past the last key.
        if (!on_saved) {
            if (status == KEY_PAST_LAST)
                return next ? XDB_W_NO_MORE_KEYS : key_step_last(key, record);
            if (next) {
                status = key_current(key, record);
                if ((status == 0 || status == XDB_W_KEY_NOT_FOUND) && !btree_moved_past_saved(key, *record, true))
                    return XDB_FAIL(XDB_E_CORRUPTED);
                return status;
            }
        }
    } else if (shared_direct) {
        tag->path_top = -1;
    }
    status = next ? key_step_next(key, record) : key_step_previous(key, record);
    if (status == KEY_PAST_LAST || status == KEY_BEFORE_FIRST)
        return XDB_W_NO_MORE_KEYS;
    // A step that does not move past the entry it started from: keys out
    // of order, which finding the place again by key would repeat.
    if (status == 0 && restored && !btree_moved_past_saved(key, *record, next))
        return XDB_FAIL(XDB_E_CORRUPTED);
    return status;
}

Status
acc_walk(const AccessTable* table, int32_t tag_number, int32_t direction, AccessRecord* record)
{
    if (!table || !record)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (direction < ACCESS_FIRST || direction > ACCESS_PREVIOUS)
        return XDB_FAIL(XDB_E_INVALID_COMMAND);
    if (tag_number < 0 || tag_number >= table->tag_count)
        return XDB_FAIL(XDB_E_TAG_HANDLE);
    if (access_select_tag(table, tag_number) < 0)
        return XDB_PASS(LastStatus);
    if ((CurrentIndex->mode_flags & MODE_COUNTERS_STALE) && mdx_reread_counters() < 0)
        return XDB_PASS(LastStatus);
    IndexTag* tag = CurrentTag;
    uint8_t key[MDX_KEY_LENGTH_MAX + 1];
    uint32_t found = 0;
    Status status = step(direction, key, &found);
    if (status == 0 || status == XDB_W_KEY_NOT_FOUND) {
        std::memcpy(tag->saved_key, key, tag->key_length);
        tag->saved_key[tag->key_length] = 0;
        tag->saved_record = found;
        status = 0;
    }
    if (status < 0)
        tag->path_top = -1;
    mdx_tag_forget_pages();
    if (status < 0)
        return XDB_PASS(status);
    if (status != 0) {
        LastStatus = status;
        return status;
    }
    return acc_read(table, found, record);
}
