// The keys of a record in every tag open in its index file, kept true as the
// record is appended or rewritten (record_keys.cpp). Every routine works on
// the table's work record and the tags' trees.
#pragma once

#include <cstddef>
#include <cstdint>

#include "index/index.h"

// Options of key_drop_entry and key_rewrite_record.
// Deleted records keep their keys in the tags, so that they can take over a
// unique tag's entry; without it only live records do (the exports, whose
// deletions take the keys out).
constexpr uint32_t KEYS_DELETED_KEEP_KEYS = 0x01;
// The tag passed to key_rewrite_record is touched only when its key
// changed, like every other tag.
constexpr uint32_t KEYS_CHANGED_ONLY = 0x02;

// Builds the key of the table's current record for one tag and inserts it
// with the record number. 211 when the tag holds the entry (on a unique tag:
// the key) already.
[[nodiscard]] Status key_add_record(int32_t table_handle, int32_t tag_handle, uint32_t record_number);
// Inserts a key that key_build made, with the record number; 211 as
// key_add_record. The key stays the caller's.
[[nodiscard]] Status key_add_built(int32_t tag_handle, const uint8_t* key, uint32_t record_number);

// True when two built keys of the tag are stored as the same key: character
// keys compare as the text up to its zero byte, blank-filled to the key
// length; other keys by their key length bytes.
[[nodiscard]] bool key_same_stored(int32_t tag_handle, const uint8_t* a, const uint8_t* b);

// One open tag of the index file during an update: the key of the record as
// stored and the key of the record as rewritten.
struct RecordTagKeys {
    int32_t handle;
    uint8_t* old_key;
    uint8_t* new_key;
};

// The tags an update keeps true: the tag passed, first, then every other tag
// open in a slot of the same index file, in slot order.
struct RecordTags {
    RecordTagKeys tags[MDX_TAG_SLOTS];
    int32_t count;
};

[[nodiscard]] Status key_tags_collect(int32_t tag_handle, RecordTags& set);
// Frees the keys of the set.
void key_tags_release(RecordTags& set);

// Locks that one rewrite with its keys needs on shared files, taken for the
// whole update so that no other process changes the record or a tag between
// the reading of the old keys and the last key change: the record (on a
// shared table) and the index file (on a shared index file). Without
// auto-locking a lock not held already gives -242 before anything is
// written; a read-only index file gives -236.
struct RecordLocks {
    int32_t record;      // record locked here, or 0
    bool index_locked;   // index file locked here
};

[[nodiscard]] Status key_locks_take(int32_t table_handle, int32_t tag_handle, int32_t record_number,
                                    RecordLocks& locks);
// Releases what key_locks_take took; the first failure.
[[nodiscard]] Status key_locks_release(int32_t table_handle, int32_t tag_handle, const RecordLocks& locks);

// Takes record `number`'s entry for `key` out of one tag. On a unique tag the
// entry leaves only when it is this record's (*held), and the key then
// passes to the first other record that makes it; on another tag the entry
// leaves in any case. The hand-over reads other records: afterwards record
// `number` is the current record again and the work record (`work`) holds
// `kept`. The status of the removal (202 when the tag became empty), or of
// the hand-over's insertion.
[[nodiscard]] Status key_drop_entry(int32_t table_handle, int32_t tag_handle, const uint8_t* key, uint32_t number,
                                    uint8_t* work, const uint8_t* kept, size_t record_length, uint32_t options,
                                    bool* held);

// Rewrites record `record_number` from `packed_record` (nullptr: the work
// record) and keeps every tag open in the index file of `tag_handle` true;
// see record_keys.cpp for the order of the work. The first failure, else 211
// when the tag passed held the key already (without KEYS_CHANGED_ONLY) or a
// unique tag refused the new key, else 0.
[[nodiscard]] Status key_rewrite_record(int32_t table_handle, int32_t tag_handle, const void* packed_record,
                                        int32_t record_number, uint32_t options);
