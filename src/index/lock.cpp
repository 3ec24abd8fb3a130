// The index file lock and the header counters.
//
// A shared index file is locked as a whole through one byte at offset
// 0xEFFFFFFE, far beyond any data. While another process may change the
// file, the counters (header offsets 28 to 43) and a tag's root page are
// read again before use.
#include "index/btree.h"

// Takes and releases the whole-file lock, moves the header counters between the file and memory,
// and runs a key change on a tag inside those steps. The functions share CurrentIndex and
// CurrentTag, so an index must be selected before they are called; btree_change selects its own
// through the tag handle. Taking the lock refreshes the counters, and releasing it on a shared
// file marks them stale again.
static constexpr const char* UNIT = "C_ALL/MOPEN";

Status
mdx_lock()
{
    IndexFile* index = CurrentIndex;
    index->lock_state = 0;
    LastStatus = 0;
    if (file_lock(index->file, 0, MDX_LOCK_OFFSET, 1) < 0)
        return XDB_PASS(LastStatus);
    index->lock_state = MDX_LOCK_HELD;
    // Read only once the lock is held, so that another process using the same lock cannot change
    // the counters between this read and their use.
    if (mdx_reread_counters() < 0)
        return XDB_PASS(LastStatus);
    index->mode_flags &= ~MODE_COUNTERS_STALE;
    return 0;
}

Status
mdx_unlock()
{
    IndexFile* index = CurrentIndex;
    LastStatus = 0;
    if (index->lock_state == MDX_LOCK_HELD) {
        if (file_lock(index->file, 1, MDX_LOCK_OFFSET, 1) < 0)
            return XDB_PASS(LastStatus);
        index->lock_state = 0;
    }
    // Set even when no lock was held here: once unlocked, a shared file may change at any moment.
    if (index->mode_flags & MODE_SHARED)
        index->mode_flags |= MODE_COUNTERS_STALE;
    return 0;
}

Status
mdx_reread_counters()
{
    IndexFile* index = CurrentIndex;
    uint8_t counters[MDX_COUNTERS_SIZE];
    LastStatus = 0;
    if (file_seek(index->file, static_cast<int32_t>(MDX_COUNTERS_OFFSET)) < 0)
        return XDB_PASS(LastStatus);
    if (file_read(index->file, counters, sizeof counters) < 0)
        return XDB_FAIL(LastStatus);
    // The subtraction turns a header offset into a buffer offset: the file length at 32 lies at 32
    // - 28 = 4.
    uint16_t tag_count = get_u16le(counters + (MDX_HDR_TAG_COUNT - MDX_COUNTERS_OFFSET));
    uint32_t file_units = get_u32le(counters + (MDX_HDR_FILE_UNITS - MDX_COUNTERS_OFFSET));
    // Both checks come before the first assignment, so a refused header leaves the counters in
    // memory as they were.
    if (tag_count > MDX_MAX_TAGS)
        return XDB_FAIL(XDB_E_TAG_COUNT);
    if (file_units < MDX_NEW_FILE_UNITS)
        return XDB_FAIL(XDB_E_HEADER_LENGTH);
    index->tag_count = tag_count;
    index->file_units = file_units;
    index->free_list_head = get_u32le(counters + (MDX_HDR_FREE_HEAD - MDX_COUNTERS_OFFSET));
    index->units_available = get_u32le(counters + (MDX_HDR_UNITS_AVAILABLE - MDX_COUNTERS_OFFSET));

    if (CurrentTag) {
        uint8_t root[4];
        if (mdx_seek(CurrentTag->header_page, MDX_TH_ROOT) < 0)
            return XDB_PASS(LastStatus);
        if (file_read(index->file, root, sizeof root) < 0)
            return XDB_FAIL(LastStatus);
        uint32_t root_page = get_u32le(root);
        // Compared with the file length just read: against the old length, a root on a page that
        // another process added would be refused.
        if (root_page < MDX_FIRST_TREE_PAGE || root_page >= index->file_units)
            return XDB_FAIL(XDB_E_ROOT_PAGE);
        CurrentTag->root_page = root_page;
    }
    return 0;
}

Status
mdx_write_counters(int16_t flush)
{
    IndexFile* index = CurrentIndex;
    // Zeroed first because the two reserved bytes at header offset 30 are written too.
    uint8_t counters[MDX_COUNTERS_SIZE] = {};
    put_u16le(counters + (MDX_HDR_TAG_COUNT - MDX_COUNTERS_OFFSET), index->tag_count);
    put_u32le(counters + (MDX_HDR_FILE_UNITS - MDX_COUNTERS_OFFSET), index->file_units);
    put_u32le(counters + (MDX_HDR_FREE_HEAD - MDX_COUNTERS_OFFSET), index->free_list_head);
    put_u32le(counters + (MDX_HDR_UNITS_AVAILABLE - MDX_COUNTERS_OFFSET), index->units_available);
    LastStatus = 0;
    if (file_seek(index->file, static_cast<int32_t>(MDX_COUNTERS_OFFSET)) < 0)
        return XDB_PASS(LastStatus);
    if (file_write(index->file, counters, sizeof counters, flush) < 0)
        return XDB_FAIL(LastStatus);
    return 0;
}

// A status received from a callee, reported again at the caller's place.
static Status
pass_on(const char* unit, int32_t line, Status status)
{
    eng_report(unit, line, status);
    return status;
}

Status
btree_change(int32_t tag_handle, const uint8_t* key, uint32_t record, TagChange change, const char* unit)
{
    if (!key)
        return eng_fail(unit, __LINE__, XDB_E_NULL_PARAMETER);
    Status status = mdx_tag_select(tag_handle);
    if (status < 0)
        return pass_on(unit, __LINE__, status);
    LastStatus = 0;
    IndexFile* file = CurrentIndex;
    IndexTag* tag = CurrentTag;
    if (file->mode_flags & MODE_READ_ONLY)
        return eng_fail(unit, __LINE__, XDB_E_READ_ONLY);
    if (tag->found_damaged)
        return eng_fail(unit, __LINE__, XDB_E_CORRUPTED);
    // Only a lock taken here is released here; a caller that already holds it keeps it across
    // several changes.
    bool locked_here = false;
    if ((file->mode_flags & MODE_SHARED) && file->lock_state != MDX_LOCK_HELD) {
        if (!(file->mode_flags & MODE_AUTO_LOCK))
            return eng_fail(unit, __LINE__, XDB_E_NOT_LOCKED);
        // The tag is already selected, so this also refreshes its root page before the change
        // walks the tree.
        if ((status = mdx_lock()) < 0)
            return pass_on(unit, __LINE__, status);
        locked_here = true;
    }
    LastStatus = 0;

    status = change(key, record);
    // Runs after a failed change too, so the automatic lock does not outlast the call.
    if (locked_here)
        status = eng_first_failure(status, mdx_unlock());
    if (status < 0) {
        tag->path_top = -1;
        // On an unshared file the damage is remembered, and later changes to this open tag stop at
        // the check above.
        if (status == XDB_E_CORRUPTED && !(file->mode_flags & MODE_SHARED))
            tag->found_damaged = 1;
        eng_report(unit, __LINE__, status);
    }
    mdx_tag_forget_pages();
    return eng_set_status(status);
}
