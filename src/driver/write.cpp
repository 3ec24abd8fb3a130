// Writing records: field values into the table's work record, appending and
// rewriting records with their keys, deleting records and emptying tables.
//
// The driver never locks: every table it opens is its own alone.
#include <cstdint>
#include <cstring>

#include "driver/driver.h"
#include "index/btree.h"
#include "index/index.h"
#include "memo/memo.h"
#include "table/table.h"

static constexpr const char* UNIT = "driver/WRITE";

namespace {

constexpr const char* ONE_BLANK = " ";

// The count of a B value: a decimal number, 0 up to what 31 bits hold.
// Stricter than num_parse_int32: a count takes no sign, a text without a
// digit is refused rather than read as 0, and so is one beyond 31 bits.
Status
parse_count(const char* text, int32_t* count)
{
    uint64_t value = 0;
    const char* p = text;
    while (*p == ' ')
        ++p;
    if (*p < '0' || *p > '9')
        return XDB_FAIL(XDB_E_BAD_DATA);
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > INT32_MAX)
            return XDB_FAIL(XDB_E_BAD_DATA);
    }
    *count = static_cast<int32_t>(value);
    return 0;
}

// A new memo holding `text`; an empty text is written as one blank, since a
// memo file has no form for an empty memo.
Status
write_memo_text(int32_t memo_handle, const char* text, int32_t* block)
{
    if (!text)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    *block = 0;
    Status status = dbt_write_text(memo_handle, block, *text ? text : ONE_BLANK, DBT_WRITE_APPEND);
    return status < 0 ? XDB_PASS(status) : status;
}

// Builds the key of the table's current record for one tag and inserts it
// with the record number. The key buffer is released on every path.
Status
add_key(int32_t table_handle, int32_t tag_handle, uint32_t record_number)
{
    uint8_t* key = nullptr;
    Status status = key_build(table_handle, tag_handle, &key);
    if (status >= 0)
        status = key_insert(tag_handle, key, record_number);
    mem_free(key);
    return status < 0 ? XDB_PASS(status) : status;
}

// True when two built keys of the tag are stored as the same key: character
// keys compare as the text up to its zero byte, blank-filled to the key
// length; other keys by their key length bytes.
bool
same_stored_key(int32_t tag_handle, const uint8_t* a, const uint8_t* b)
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

// Appends the work record (or the packed record) and hands back its number.
// With the memo switch the call instead writes `packed_record` as a memo
// text into the memo file `handle` and hands back its block.
Status
append(int32_t handle, const void* packed_record, int32_t* record_number, int32_t memo_switch,
       uint32_t* written)
{
    if (!record_number)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    int32_t number = 0;
    Status status = 0;
    if ((memo_switch & 0xFFFF) != 0)
        status = write_memo_text(handle, static_cast<const char*>(packed_record), &number);
    else
        status = dbf_write_record(handle, packed_record, &number, DBF_WRITE_APPEND);
    if (status < 0)
        return XDB_PASS(status);
    *record_number = number;
    *written = static_cast<uint32_t>(number);
    return status;
}

}  // namespace

extern "C" XDBAPI int32_t XDBCALL
XDBPutFieldData(int32_t table_handle, int32_t memo_handle, const void* value, int32_t type_letter,
                int32_t field_position, const char* field_name, const char* length_text)
{
    if (!value)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);

    int32_t block = 0;
    const void* put = value;
    if (type_letter == 'M' || type_letter == 'm') {
        Status status = write_memo_text(memo_handle, static_cast<const char*>(value), &block);
        if (status < 0)
            return XDB_PASS(status);
        put = &block;
    } else if (type_letter == 'B' || type_letter == 'b') {
        // Binary memo bytes are written exactly as given, a leading zero byte
        // included; the count says how many there are.
        if (!length_text)
            return XDB_FAIL(XDB_E_NULL_PARAMETER);
        int32_t count = 0;
        Status status = parse_count(length_text, &count);
        if (status >= 0)
            status = dbt_write_raw(memo_handle, &block, value, count, DBT_WRITE_APPEND);
        if (status < 0)
            return XDB_PASS(status);
        put = &block;
    }

    Status status = field_name ? dbf_put_field_by_name(table_handle, field_name, put)
                               : dbf_put_field(table_handle, field_position, put);
    return status < 0 ? XDB_PASS(status) : status;
}

extern "C" XDBAPI int32_t XDBCALL
XDBInsertRecordAndTag(int32_t table_or_memo_handle, const void* packed_record, int32_t* record_number,
                      int32_t memo_switch, int32_t tag_handle, int32_t /*unused*/)
{
    uint32_t written = 0;
    Status status = append(table_or_memo_handle, packed_record, record_number, memo_switch, &written);
    if (status < 0 || (memo_switch & 0xFFFF) != 0)
        return status;
    return add_key(table_or_memo_handle, tag_handle, written);
}

extern "C" XDBAPI int32_t XDBCALL
XDBInsertRecordAndTagsForVRN(int32_t table_or_memo_handle, const void* packed_record,
                             int32_t* record_number, int32_t memo_switch, const int32_t* tag_handles,
                             int32_t tag_count)
{
    if (tag_count > 0 && !tag_handles && (memo_switch & 0xFFFF) == 0)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    uint32_t written = 0;
    Status status = append(table_or_memo_handle, packed_record, record_number, memo_switch, &written);
    if (status < 0 || (memo_switch & 0xFFFF) != 0)
        return status;
    status = 0;
    for (int32_t t = 0; t < tag_count; ++t) {
        status = add_key(table_or_memo_handle, tag_handles[t], written);
        if (status < 0)
            return status;
    }
    return status;
}

namespace {

// One open tag of the index file during an update: the key of the record as
// stored and the key of the record as rewritten.
struct TagKeys {
    int32_t handle;
    uint8_t* old_key;
    uint8_t* new_key;
};

// The tags an update keeps true: the tag passed, first, then every other tag
// open in a slot of the same index file, in slot order.
struct UpdateTags {
    TagKeys tags[MDX_TAG_SLOTS];
    int32_t count;
};

void
release_keys(UpdateTags& set)
{
    for (int32_t i = 0; i < set.count; ++i) {
        mem_free(set.tags[i].old_key);
        mem_free(set.tags[i].new_key);
        set.tags[i].old_key = nullptr;
        set.tags[i].new_key = nullptr;
    }
}

Status
collect_tags(int32_t tag_handle, UpdateTags& set)
{
    set.count = 0;
    if (mdx_tag_select(tag_handle) < 0)
        return XDB_PASS(LastStatus);
    int32_t index_handle = tag_handle_index(tag_handle);
    set.tags[set.count++] = TagKeys{tag_handle, nullptr, nullptr};
    for (int32_t slot = 1; slot < MDX_TAG_SLOTS; ++slot) {
        int32_t handle = tag_handle_make(index_handle, slot);
        if (CurrentIndex->tags[slot] && handle != tag_handle)
            set.tags[set.count++] = TagKeys{handle, nullptr, nullptr};
    }
    return 0;
}

// Builds, from the table's work record, the key of every tag of the set into
// old_key (stored) or new_key (not stored).
Status
build_keys(int32_t table_handle, UpdateTags& set, bool stored)
{
    for (int32_t i = 0; i < set.count; ++i) {
        uint8_t** key = stored ? &set.tags[i].old_key : &set.tags[i].new_key;
        Status status = key_build(table_handle, set.tags[i].handle, key);
        if (status < 0)
            return XDB_PASS(status);
    }
    return 0;
}

// Locks that one rewrite with its keys needs on shared files, taken for the
// whole update so that no other process changes the record or a tag between
// the reading of the old keys and the last key change: the record (on a
// shared table) and the index file (on a shared index file). Without
// auto-locking a lock not held already gives -242 before anything is
// written.
struct UpdateLocks {
    int32_t record;      // record locked here, or 0
    bool index_locked;   // index file locked here
};

Status
take_locks(int32_t table_handle, int32_t tag_handle, int32_t record_number, UpdateLocks& locks)
{
    locks = UpdateLocks{0, false};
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
release_locks(int32_t table_handle, int32_t tag_handle, const UpdateLocks& locks)
{
    Status status = 0;
    if (locks.index_locked && mdx_tag_select(tag_handle) >= 0)
        status = eng_first_failure(status, mdx_unlock());
    if (locks.record > 0 && dbf_select(table_handle) >= 0)
        status = eng_first_failure(status, dbf_unlock_record(locks.record));
    return status;
}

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

// The first live record other than `except` whose key for the tag is `key`,
// or 0 when there is none: the record that takes over a unique tag's entry
// when the record that held it takes another key, as a rebuild of the tag
// (records in order, the first of each key kept) would choose it. Reads the
// records into the work record; the caller restores it.
Status
find_heir(int32_t table_handle, int32_t tag_handle, const uint8_t* key, uint32_t except, uint32_t* heir)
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
        if (status == XDB_W_RECORD_DELETED)
            continue;
        uint8_t* built = nullptr;
        if (key_build(table_handle, tag_handle, &built) < 0)
            return XDB_PASS(LastStatus);
        bool same = same_stored_key(tag_handle, built, key);
        mem_free(built);
        if (same) {
            *heir = r;
            return 0;
        }
    }
    return 0;
}

// Takes record `number`'s entry for `key` out of one tag. On a unique tag the
// entry leaves only when it is this record's (*held), and the key then
// passes to the first other live record that makes it; on another tag the
// entry leaves in any case. The hand-over reads other records: afterwards
// record `number` is the current record again and the work record holds
// `kept`. The status of the removal (202 when the tag became empty), or of
// the hand-over's insertion.
Status
drop_entry(int32_t table_handle, int32_t tag_handle, const uint8_t* key, uint32_t number, uint8_t* work,
           const uint8_t* kept, size_t record_length, bool* held)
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
    status = find_heir(table_handle, tag_handle, key, number, &heir);
    Status again = dbf_read_record(table_handle, nullptr, static_cast<int32_t>(number));
    if (again < 0 && status >= 0)
        status = again;
    std::memcpy(work, kept, record_length);
    if (status >= 0)
        status = heir > 0 ? key_insert(tag_handle, key, heir) : removed;
    return status < 0 ? XDB_PASS(status) : status;
}

// Replaces the record's key in one tag: the old entry leaves (drop_entry),
// the new one comes. 211 when the tag refused the new key (a unique tag
// holding it for another record).
Status
replace_key(int32_t table_handle, const TagKeys& t, uint32_t number, uint8_t* work, const uint8_t* rewritten,
            size_t record_length)
{
    bool held = false;
    Status status = drop_entry(table_handle, t.handle, t.old_key, number, work, rewritten, record_length, &held);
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
// the key as before (211 when it holds it already). So one call gives the
// same files as one call per tag. A record marked deleted keeps its keys
// until the table is packed, but its delete may have taken them out: every
// tag is given its unchanged key as well, so that each holds one entry of
// the record either way.
//
// Order of the work, so that a failure leaves the files consistent: every
// check that can refuse (tag handles, a read-only index, locks, the old
// keys) comes before the rewrite; a new key that cannot be built puts the
// stored record back; a key change that fails in one tag is reported, and
// the other tags are still brought up to date. The first failure is the
// result; otherwise 211 when the tag passed holds the key already or a
// unique tag refused the new key, else 0.
extern "C" XDBAPI int32_t XDBCALL
XDBUpdateRecord(int32_t table_handle, int32_t tag_handle, const void* packed_record, int32_t record_number,
                int32_t /*unused*/)
{
    TableInfo info{};
    Status status = dbf_table_info(table_handle, &info);
    if (status < 0)
        return XDB_PASS(status);
    UpdateTags set{};
    if (collect_tags(tag_handle, set) < 0)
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

    UpdateLocks locks{0, false};
    status = take_locks(table_handle, tag_handle, record_number, locks);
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
            const TagKeys& t = set.tags[i];
            Status step = refresh_tag(t.handle);
            bool changed = !same_stored_key(t.handle, t.old_key, t.new_key);
            if (step >= 0 && changed)
                step = replace_key(table_handle, t, static_cast<uint32_t>(number), info.work_record, pending,
                                   record_length);
            else if (step >= 0 && (i == 0 || deleted))
                step = key_insert(t.handle, t.new_key, static_cast<uint32_t>(number));
            if (step < 0 && first_failure == 0)
                first_failure = step;
            if (step == XDB_W_ALREADY_EXISTS && changed)
                refused = true;
            if (i == 0 && step > 0)
                passed = step;
        }
        if (first_failure < 0)
            result = first_failure;
        else if (passed > 0 || refused)
            result = XDB_W_ALREADY_EXISTS;
        else
            result = 0;
    }
    release_keys(set);
    result = eng_first_failure(result, release_locks(table_handle, tag_handle, locks));
    mem_free(pending);
    mem_free(stored);
    return result < 0 ? XDB_PASS(result) : result;
}

namespace {

// The host's key text as the tag stores it: a character key is the text up
// to its zero byte, blank-filled to the key length; other keys are their key
// length bytes.
Status
stored_key_text(int32_t tag_handle, const char* text, uint8_t* key)
{
    if (mdx_tag_select(tag_handle) < 0)
        return XDB_PASS(LastStatus);
    size_t length = CurrentTag->key_length;
    std::memset(key, 0, MDX_KEY_LENGTH_MAX + 1);
    if (CurrentTag->key_type == TAG_KEY_CHARACTER) {
        size_t used = strnlen(text, length);
        std::memcpy(key, text, used);
        std::memset(key + used, ' ', length - used);
    } else {
        std::memcpy(key, text, length);
    }
    return 0;
}

// Takes a deleted record's entries out of every tag of the set: the tag
// passed with the host's key text (or, without one, the key built from the
// record), every other tag with the key built from the record. The first
// failure is the result, otherwise the status of the tag passed: 204 when it
// has no entry of the key, 202 when it is or becomes empty; on a unique tag
// whose entry of the key is another record's, nothing changes and the
// status is 0.
Status
drop_keys(int32_t table_handle, UpdateTags& set, const char* key_text, uint32_t number, uint8_t* work,
          const uint8_t* kept, size_t record_length)
{
    Status first_failure = 0;
    Status passed = 0;
    for (int32_t i = 0; i < set.count; ++i) {
        const TagKeys& t = set.tags[i];
        uint8_t text_key[MDX_KEY_LENGTH_MAX + 1];
        const uint8_t* key = t.old_key;
        Status step = 0;
        if (i == 0 && key_text) {
            step = stored_key_text(t.handle, key_text, text_key);
            key = text_key;
        }
        bool held = true;
        if (step >= 0)
            step = drop_entry(table_handle, t.handle, key, number, work, kept, record_length, &held);
        if (step >= 0 && !held) {
            // Another record holds the key, or the tag has no entry of it.
            uint8_t search[MDX_KEY_LENGTH_MAX + 1] = {};
            Status where = mdx_tag_select(t.handle) < 0 ? LastStatus : 0;
            uint32_t found = 0;
            if (where >= 0) {
                std::memcpy(search, key, CurrentTag->key_length);
                where = key_search(t.handle, search, &found, SEARCH_EQUAL);
            }
            if (where < 0)
                step = where;
            else if (where == 0 && same_stored_key(t.handle, search, key))
                step = 0;
            else
                step = where == XDB_W_FILE_EMPTY ? XDB_W_FILE_EMPTY : XDB_W_KEY_NOT_FOUND;
        }
        if (step < 0 && first_failure == 0)
            first_failure = step;
        if (i == 0)
            passed = step;
    }
    return first_failure < 0 ? first_failure : passed;
}

}  // namespace

// Marks record n deleted and takes its entries out of every open tag of the
// index file: the tag passed and every other tag open in the same index
// file, so that one call keeps them all true. On a unique tag, whose entry
// of a key is one of the records making it, the entry leaves only when it is
// this record's, and then passes to the first other live record with the
// key, as a rebuild of the tag would give it.
extern "C" XDBAPI int32_t XDBCALL
XDBDeleteRecord(const int32_t* table_handle, const int32_t* tag_handle, const char* key_text,
                const int32_t* record_number, int32_t /*unused*/)
{
    if (!table_handle || !tag_handle || !record_number)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    Status status = dbf_delete_record(*table_handle, *record_number);
    if (status < 0)
        return XDB_PASS(status);

    TableInfo info{};
    status = dbf_table_info(*table_handle, &info);
    if (status < 0)
        return XDB_PASS(status);
    UpdateTags set{};
    if (collect_tags(*tag_handle, set) < 0)
        return XDB_PASS(LastStatus);

    // The deletion left the record in the work record: the keys are built
    // from it, and it is kept aside for the unique tags' hand-over, which
    // reads other records.
    size_t record_length = info.record_length > 0 ? static_cast<size_t>(info.record_length) : 0;
    uint8_t* kept = nullptr;
    if (mem_alloc_n(&kept, record_length + 1) < 0)
        return XDB_PASS(LastStatus);
    std::memcpy(kept, info.work_record, record_length);
    for (int32_t i = 0; i < set.count && status >= 0; ++i) {
        if (i == 0 && key_text)
            continue;
        status = key_build(*table_handle, set.tags[i].handle, &set.tags[i].old_key);
    }
    if (status >= 0)
        status = drop_keys(*table_handle, set, key_text, static_cast<uint32_t>(*record_number), info.work_record,
                           kept, record_length);
    release_keys(set);
    mem_free(kept);
    return status < 0 ? XDB_PASS(status) : status;
}

extern "C" XDBAPI int32_t XDBCALL
XDBDropTable(const int32_t* table_handle, int32_t /*unused*/)
{
    if (!table_handle)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    Status status = dbf_zap(*table_handle);
    return status < 0 ? XDB_PASS(status) : status;
}
