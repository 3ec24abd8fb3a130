// Keeping the tags of an index file true as records are appended and
// rewritten: the key of a record in every tag open in the file, the record
// that takes over a unique tag's entry, and the locks that a rewrite holds.
// The exports and the access layer write through these.
#include <cstring>

#include "index/btree.h"
#include "index/index.h"
#include "index/record_keys.h"
#include "table/table.h"

static constexpr const char* UNIT = "C_ALL/MKADD";

// Builds the key of the table's current record for one tag and inserts it
// with the record number. The key buffer is released on every path.
Status
key_add_record(int32_t table_handle, int32_t tag_handle, uint32_t record_number)
{
    uint8_t* key = nullptr;
    Status status = key_build(table_handle, tag_handle, &key);
    if (status >= 0)
        status = key_add_built(tag_handle, key, record_number);
    mem_free(key);
    return status < 0 ? XDB_PASS(status) : status;
}

Status
key_add_built(int32_t tag_handle, const uint8_t* key, uint32_t record_number)
{
    Status status = key_insert(tag_handle, key, record_number);
    return status < 0 ? XDB_PASS(status) : status;
}

// True when two built keys of the tag are stored as the same key: character
// keys compare as the text up to its zero byte, blank-filled to the key
// length; other keys by their key length bytes.
bool
key_same_stored(int32_t tag_handle, const uint8_t* a, const uint8_t* b)
{
    if (mdx_tag_select(tag_handle) < 0)
        return false;
    size_t length = CurrentTag->key_length;
    if (CurrentTag->key_type != TAG_KEY_CHARACTER)
        return std::memcmp(a, b, length) == 0;
    size_t a_length = strnlen(reinterpret_cast<const char*>(a), length);
    size_t b_length = strnlen(reinterpret_cast<const char*>(b), length);
    for (size_t i = 0; i < length; ++i) {
        uint8_t ca = i < a_length ? a[i] : ' ';
        uint8_t cb = i < b_length ? b[i] : ' ';
        if (ca != cb)
            return false;
    }
    return true;
}

void
key_tags_release(RecordTags& set)
{
    for (int32_t i = 0; i < set.count; ++i) {
        mem_free(set.tags[i].old_key);
        mem_free(set.tags[i].new_key);
        set.tags[i].old_key = nullptr;
        set.tags[i].new_key = nullptr;
    }
}

Status
key_tags_collect(int32_t tag_handle, RecordTags& set)
{
    set.count = 0;
    if (mdx_tag_select(tag_handle) < 0)
        return XDB_PASS(LastStatus);
    int32_t index_handle = tag_handle_index(tag_handle);
    set.tags[set.count++] = RecordTagKeys{tag_handle, nullptr, nullptr};
    for (int32_t slot = 1; slot < MDX_TAG_SLOTS; ++slot) {
        int32_t handle = tag_handle_make(index_handle, slot);
        if (CurrentIndex->tags[slot] && handle != tag_handle)
            set.tags[set.count++] = RecordTagKeys{handle, nullptr, nullptr};
    }
    return 0;
}

namespace {

// Builds, from the table's work record, the key of every tag of the set into
// old_key (stored) or new_key (not stored).
Status
build_keys(int32_t table_handle, RecordTags& set, bool stored)
{
    for (int32_t i = 0; i < set.count; ++i) {
        uint8_t** key = stored ? &set.tags[i].old_key : &set.tags[i].new_key;
        Status status = key_build(table_handle, set.tags[i].handle, key);
        if (status < 0)
            return XDB_PASS(status);
    }
    return 0;
}

}  // namespace

Status
key_locks_take(int32_t table_handle, int32_t tag_handle, int32_t record_number, RecordLocks& locks)
{
    locks = RecordLocks{0, false};
    if (dbf_select(table_handle) < 0)
        return XDB_PASS(LastStatus);
    TableFile* table = CurrentTable;
    if ((table->mode_flags & TF_SHARED) && !(table->mode_flags & TF_READ_ONLY) && record_number > 0 &&
        table->lock_state != DBF_LOCKED_TABLE && !dbf_is_record_locked(record_number)) {
        if (!(table->mode_flags & TF_AUTO_LOCK))
            return XDB_FAIL(XDB_E_NOT_LOCKED);
        if (dbf_lock_record(record_number) < 0)
            return XDB_PASS(LastStatus);
        locks.record = record_number;
    }
    if (mdx_tag_select(tag_handle) < 0)
        return XDB_PASS(LastStatus);
    IndexFile* index = CurrentIndex;
    if (index->mode_flags & MODE_READ_ONLY)
        return XDB_FAIL(XDB_E_READ_ONLY);
    if ((index->mode_flags & MODE_SHARED) && index->lock_state != MDX_LOCK_HELD) {
        if (!(index->mode_flags & MODE_AUTO_LOCK))
            return XDB_FAIL(XDB_E_NOT_LOCKED);
        if (mdx_lock() < 0)
            return XDB_PASS(LastStatus);
        locks.index_locked = true;
    }
    return 0;
}

Status
key_locks_release(int32_t table_handle, int32_t tag_handle, const RecordLocks& locks)
{
    Status status = 0;
    if (locks.index_locked && mdx_tag_select(tag_handle) >= 0)
        status = eng_first_failure(status, mdx_unlock());
    if (locks.record > 0 && dbf_select(table_handle) >= 0)
        status = eng_first_failure(status, dbf_unlock_record(locks.record));
    return status;
}

namespace {

// On a shared index file another process may have moved a tag's root since
// the tag was last used: the counters and the root are read again (under
// the file lock that the update holds). Only in direct mode, where this
// process's own changes are in the file already; buffered counters and
// roots are newer in memory than on disk.
Status
refresh_tag(int32_t tag_handle)
{
    if (mdx_tag_select(tag_handle) < 0)
        return XDB_PASS(LastStatus);
    if (btree_shared_direct() && mdx_reread_counters() < 0)
        return XDB_PASS(LastStatus);
    return 0;
}

// True when the unique tag's entry for `key` is that of record `record`
// (a unique tag holds one entry per key, of one of the records making it).
Status
holds_entry(int32_t tag_handle, const uint8_t* key, uint32_t record, bool* held)
{
    *held = false;
    uint8_t search[MDX_KEY_LENGTH_MAX + 1] = {};
    if (mdx_tag_select(tag_handle) < 0)
        return XDB_PASS(LastStatus);
    std::memcpy(search, key, CurrentTag->key_length);
    uint32_t found = record;
    Status status = key_search(tag_handle, search, &found, SEARCH_RECORD);
    if (status < 0)
        return XDB_PASS(status);
    *held = status == 0 && found == record;
    return 0;
}

// The first record other than `except` whose key for the tag is `key`, or 0
// when there is none: the record that takes over a unique tag's entry when
// the record that held it takes another key, as a rebuild of the tag
// (records in order, the first of each key kept) would choose it. Deleted
// records count only with KEYS_DELETED_KEEP_KEYS. Reads the records into
// the work record; the caller restores it.
Status
find_heir(int32_t table_handle, int32_t tag_handle, const uint8_t* key, uint32_t except, uint32_t options,
          uint32_t* heir)
{
    *heir = 0;
    uint32_t records = 0;
    if (dbf_record_count(table_handle, &records) < 0)
        return XDB_PASS(LastStatus);
    for (uint32_t r = 1; r <= records && r <= static_cast<uint32_t>(INT32_MAX); ++r) {
        if (r == except)
            continue;
        Status status = dbf_read_record(table_handle, nullptr, static_cast<int32_t>(r));
        if (status < 0)
            return XDB_PASS(status);
        if (status == XDB_W_RECORD_DELETED && !(options & KEYS_DELETED_KEEP_KEYS))
            continue;
        uint8_t* built = nullptr;
        if (key_build(table_handle, tag_handle, &built) < 0)
            return XDB_PASS(LastStatus);
        bool same = key_same_stored(tag_handle, built, key);
        mem_free(built);
        if (same) {
            *heir = r;
            return 0;
        }
    }
    return 0;
}

}  // namespace

// Takes record `number`'s entry for `key` out of one tag. On a unique tag the
// entry leaves only when it is this record's (*held), and the key then
// passes to the first other record that makes it (live, or deleted too with
// KEYS_DELETED_KEEP_KEYS); on another tag the
// entry leaves in any case. The hand-over reads other records: afterwards
// record `number` is the current record again and the work record holds
// `kept`. The status of the removal (202 when the tag became empty), or of
// the hand-over's insertion.
Status
key_drop_entry(int32_t table_handle, int32_t tag_handle, const uint8_t* key, uint32_t number, uint8_t* work,
               const uint8_t* kept, size_t record_length, uint32_t options, bool* held)
{
    *held = true;
    if (mdx_tag_select(tag_handle) < 0)
        return XDB_PASS(LastStatus);
    if ((CurrentTag->flags & TAG_UNIQUE) == 0) {
        Status status = key_delete(tag_handle, key, number);
        return status < 0 ? XDB_PASS(status) : status;
    }
    Status status = holds_entry(tag_handle, key, number, held);
    if (status < 0 || !*held)
        return status < 0 ? XDB_PASS(status) : status;
    Status removed = key_delete(tag_handle, key, number);
    if (removed < 0)
        return XDB_PASS(removed);
    uint32_t heir = 0;
    status = find_heir(table_handle, tag_handle, key, number, options, &heir);
    Status again = dbf_read_record(table_handle, nullptr, static_cast<int32_t>(number));
    if (again < 0 && status >= 0)
        status = again;
    std::memcpy(work, kept, record_length);
    if (status >= 0)
        status = heir > 0 ? key_insert(tag_handle, key, heir) : removed;
    return status < 0 ? XDB_PASS(status) : status;
}

namespace {

// Replaces the record's key in one tag: the old entry leaves (key_drop_entry),
// the new one comes. 211 when the tag refused the new key (a unique tag
// holding it for another record).
Status
replace_key(int32_t table_handle, const RecordTagKeys& t, uint32_t number, uint8_t* work,
            const uint8_t* rewritten, size_t record_length, uint32_t options)
{
    bool held = false;
    Status status = key_drop_entry(table_handle, t.handle, t.old_key, number, work, rewritten, record_length,
                                   options, &held);
    if (status < 0)
        return XDB_PASS(status);
    status = key_insert(t.handle, t.new_key, number);
    return status < 0 ? XDB_PASS(status) : status;
}

}  // namespace

// Rewrites record n and keeps every open tag of the index file true. Before
// the rewrite the key of the record as stored is built for the tag passed
// and for every other tag open in the same index file; after it, each tag
// whose key changed loses the old entry and gains the new one. A tag whose
// key did not change is left alone, except the tag passed, which is given
// the key as before (211 when it holds it already) unless KEYS_CHANGED_ONLY
// is set. So one call gives the same files as one call per tag. A record
// marked deleted may have lost its keys to a delete that took them out:
// every tag is given its unchanged key as well, so that each holds one
// entry of the record either way.
//
// Order of the work, so that a failure leaves the files consistent: every
// check that can refuse (tag handles, a read-only index, locks, the old
// keys) comes before the rewrite; a new key that cannot be built puts the
// stored record back; a key change that fails in one tag is reported, and
// the other tags are still brought up to date. The first failure is the
// result; otherwise 211 when the tag passed holds the key already (without
// KEYS_CHANGED_ONLY) or a unique tag refused the new key, else 0.
Status
key_rewrite_record(int32_t table_handle, int32_t tag_handle, const void* packed_record, int32_t record_number,
                   uint32_t options)
{
    TableInfo info{};
    Status status = dbf_table_info(table_handle, &info);
    if (status < 0)
        return XDB_PASS(status);
    RecordTags set{};
    if (key_tags_collect(tag_handle, set) < 0)
        return XDB_PASS(LastStatus);

    // The stored record is read into the work record to build its keys, so
    // the values put there for the rewrite are kept aside meanwhile, and the
    // stored record too, to be put back if the new keys cannot be built.
    size_t record_length = info.record_length > 0 ? static_cast<size_t>(info.record_length) : 0;
    uint8_t* pending = nullptr;
    uint8_t* stored = nullptr;
    if (mem_alloc_n(&pending, record_length + 1) < 0 || mem_alloc_n(&stored, record_length + 1) < 0) {
        status = LastStatus;
        mem_free(pending);
        return XDB_PASS(status);
    }
    std::memcpy(pending, info.work_record, record_length);

    RecordLocks locks{0, false};
    status = key_locks_take(table_handle, tag_handle, record_number, locks);
    int32_t number = record_number;
    bool deleted = false;
    if (status >= 0 && record_number > 0) {
        status = dbf_read_record(table_handle, nullptr, record_number);
        deleted = status == XDB_W_RECORD_DELETED;
        std::memcpy(stored, info.work_record, record_length);
        if (status >= 0)
            status = build_keys(table_handle, set, true);
    }
    std::memcpy(info.work_record, pending, record_length);

    if (status >= 0)
        status = dbf_write_record(table_handle, packed_record, &number, DBF_WRITE_REWRITE);
    if (status >= 0) {
        status = build_keys(table_handle, set, false);
        if (status < 0) {
            // The stored record comes back, so that it keeps its keys.
            std::memcpy(pending, info.work_record, record_length);
            std::memcpy(info.work_record, stored, record_length);
            int32_t again = number;
            (void)dbf_write_record(table_handle, nullptr, &again, DBF_WRITE_REWRITE);
            std::memcpy(info.work_record, pending, record_length);
        }
    }

    Status result = status;
    if (status >= 0) {
        // The rewritten record is kept aside: a unique tag's hand-over reads
        // other records.
        std::memcpy(pending, info.work_record, record_length);
        Status first_failure = 0;
        bool refused = false;
        Status passed = 0;
        for (int32_t i = 0; i < set.count; ++i) {
            const RecordTagKeys& t = set.tags[i];
            Status step = refresh_tag(t.handle);
            bool changed = !key_same_stored(t.handle, t.old_key, t.new_key);
            if (step >= 0 && changed)
                step = replace_key(table_handle, t, static_cast<uint32_t>(number), info.work_record, pending,
                                   record_length, options);
            else if (step >= 0 && ((i == 0 && !(options & KEYS_CHANGED_ONLY)) || deleted))
                step = key_insert(t.handle, t.new_key, static_cast<uint32_t>(number));
            if (step < 0 && first_failure == 0)
                first_failure = step;
            if (step == XDB_W_ALREADY_EXISTS && changed)
                refused = true;
            if (i == 0 && step > 0 && !(options & KEYS_CHANGED_ONLY))
                passed = step;
        }
        if (first_failure < 0)
            result = first_failure;
        else if (passed > 0 || refused)
            result = XDB_W_ALREADY_EXISTS;
        else
            result = 0;
    }
    key_tags_release(set);
    result = eng_first_failure(result, key_locks_release(table_handle, tag_handle, locks));
    mem_free(pending);
    mem_free(stored);
    return result < 0 ? XDB_PASS(result) : result;
}
