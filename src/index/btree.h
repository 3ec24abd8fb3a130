// B-tree operations on the tags of an index file: search and navigation
// (search.cpp), insertion (insert.cpp), deletion (delete.cpp), page
// allocation (page_alloc.cpp) and the checkers (verify.cpp,
// verify_records.cpp).
//
// A tag's position is its path: for each level from the root (level 0) to
// the current leaf, a page and an entry index. In a branch level the index
// may equal the page's count (the rightmost child). Every operation works on
// CurrentTag; page bytes are reached through the page cache, whose buffers
// stay valid only until the next mdx_page_get.
#pragma once

#include "index/index.h"

// ---- Search modes -----------------------------------------------------------

// Search modes of key_search and key_descend. In value terms, on ascending
// and descending tags alike: BELOW gives the greatest key below the search
// key, AT_OR_BELOW the key or else the greatest key below it, AT_OR_ABOVE the
// key or else the smallest key above it, ABOVE the smallest key above it.
// The host passes the same numbers (xdb.h).
constexpr int32_t SEARCH_POSITION = XDB_SEARCH_POSITION;  // any mode without a rule of its own
constexpr int32_t SEARCH_EQUAL = XDB_SEARCH_EQUAL;
constexpr int32_t SEARCH_RECORD = XDB_SEARCH_RECORD;      // key and record number, full key length
constexpr int32_t SEARCH_BELOW = XDB_SEARCH_BELOW;
constexpr int32_t SEARCH_AT_OR_BELOW = XDB_SEARCH_AT_OR_BELOW;
constexpr int32_t SEARCH_AT_OR_BELOW_ONLY = XDB_SEARCH_AT_OR_BELOW_ONLY;  // as 12, but no key past the last
constexpr int32_t SEARCH_AT_OR_ABOVE = XDB_SEARCH_AT_OR_ABOVE;
constexpr int32_t SEARCH_ABOVE = XDB_SEARCH_ABOVE;
// Added to a mode: later key_go_next calls stop at the first different key.
constexpr int32_t SEARCH_FILTER = XDB_SEARCH_FILTER;

// Navigation codes of the walking routine behind key_go_first/key_go_next.
constexpr int32_t NAVIGATE_FIRST = 0x20;
constexpr int32_t NAVIGATE_NEXT = 0x40;

// ---- Tag information ----------------------------------------------------------

constexpr size_t TAG_INFO_EXPRESSION_SIZE = 100;

struct TagInfo {
    char name[MDX_TAG_NAME_SIZE];   // zero-terminated
    int32_t key_length;
    int32_t key_type;               // 'C', 'F' for N and F, else the tag's type
    int32_t flags;                  // TAG_UNIQUE + TAG_DESCENDING
    int32_t expression_length;
    int32_t descending;             // 1 or 0
    char expression[TAG_INFO_EXPRESSION_SIZE];  // first length + 1 bytes, at most 100
};

// ---- Search and navigation (search.cpp) -----------------------------------------

// Key buffers handed back hold key_length + 1 bytes: the stored key, and for
// a character tag a zero byte after it.

// Finds `key` in the tag. key is in and out: the key at the new position.
// record is in for SEARCH_RECORD, and out.
[[nodiscard]] Status key_search(int32_t tag_handle, uint8_t* key, uint32_t* record, int32_t mode);
[[nodiscard]] Status key_go_first(int32_t tag_handle, uint8_t* key, uint32_t* record);
// 203 after the last key.
[[nodiscard]] Status key_go_next(int32_t tag_handle, uint8_t* key, uint32_t* record);
// The entry at CurrentTag's position: 203 without a position, 202 on an
// empty tag.
[[nodiscard]] Status key_current(uint8_t* key, uint32_t* record);
// Descends CurrentTag's tree for `key` (compare_length bytes compared) and
// `record` under `mode`. Result 0 found, 204 stopped at the first key after
// the search key, KEY_PAST_LAST ran past the last key, 202 empty tag, or
// negative. The entry where the descent stopped is handed back in
// out_key/out_record.
[[nodiscard]] Status key_descend(const uint8_t* key, uint16_t compare_length, uint32_t record,
                                 int32_t mode, uint8_t* out_key, uint32_t* out_record);
// As key_descend, but passing over every key equal to `key` (full key
// length): the descent stops at the first key after them (204) or runs past
// the last key (KEY_PAST_LAST), and so finds where a key goes at the end of its run of
// equal keys without walking the run. Only the tag's order of keys is
// relied on, which a well-formed tree of any writer holds.
[[nodiscard]] Status key_descend_past_equal(const uint8_t* key, uint8_t* out_key, uint32_t* out_record);
// Steps on CurrentTag. next gives KEY_PAST_LAST past the last key and
// previous KEY_BEFORE_FIRST before the first; both keep the position on the end key.
[[nodiscard]] Status key_step_first(uint8_t* key, uint32_t* record);
[[nodiscard]] Status key_step_last(uint8_t* key, uint32_t* record);
[[nodiscard]] Status key_step_next(uint8_t* key, uint32_t* record);
[[nodiscard]] Status key_step_previous(uint8_t* key, uint32_t* record);
[[nodiscard]] Status mdx_tag_info(int32_t tag_handle, TagInfo* info);

// ---- Insertion and deletion (insert.cpp, delete.cpp) -------------------------------

// 211 when the tag already holds the entry (on a unique tag: the key).
[[nodiscard]] Status key_insert(int32_t tag_handle, const uint8_t* key, uint32_t record);
// 204 when the entry is absent; 202 when the tag is or becomes empty.
[[nodiscard]] Status key_delete(int32_t tag_handle, const uint8_t* key, uint32_t record);

// Bulk building (bulk_build.cpp): fills an empty tag (its root an empty
// leaf) with `count` entries at once, bottom-up. `entries` holds count
// entries of 4 + key_length bytes: a little-endian record number (above 0)
// and the key in its stored form, in record order. The tree is the one that
// inserting them in that order gives, key for key: the tag's order, equal
// keys in the order given, on a unique tag the first entry of each key.
// Needs SORT_BYTES_PER_ENTRY bytes of memory per entry beside the entries;
// -206 when the tag is not empty, -236 read-only, -242 on a shared file.
[[nodiscard]] Status key_bulk_build(int32_t tag_handle, const uint8_t* entries, uint32_t count);
constexpr size_t SORT_BYTES_PER_ENTRY = 36;

// One change of a tag's tree (lock.cpp): the work of key_insert or
// key_delete on CurrentTag, given the caller's key and record number.
using TagChange = Status (*)(const uint8_t* key, uint32_t record);
// Selects the tag and runs `change` on it, with the index file locked for
// the change when it is shared with auto-locking (-242 when it is shared,
// not locked and not auto-locking; -236 read-only). A failure loses the
// tag's position and is reported under `unit`; in direct mode on a shared
// file the tag's pages leave the cache. The change's status, also left in
// LastStatus.
[[nodiscard]] Status btree_change(int32_t tag_handle, const uint8_t* key, uint32_t record, TagChange change,
                                  const char* unit);

// ---- Runs of equal keys (runs.cpp) ---------------------------------------------------

// True when CurrentTag's record bound and order of runs are known, after
// learning them by one walk over the tag if the walks through its runs have
// paid for it; always false on a shared file.
[[nodiscard]] bool btree_runs_known();
// Keeps the bound and the order true for an entry (key, record) about to go
// in at CurrentTag's path position.
void btree_runs_note_insert(const uint8_t* key, uint32_t record);
// On a tag whose runs are known to be ordered: descends to the entry of
// (key, record), key_length bytes compared. 0 found (the path on the
// entry), 204 absent, 202 empty tag, or negative.
[[nodiscard]] Status key_descend_ordered(const uint8_t* key, uint32_t record, uint8_t* out_key,
                                         uint32_t* out_record);

// ---- Page allocation (page_alloc.cpp) ------------------------------------------------

// A page for CurrentTag, from the free list or else the end of the file. It
// is cached with its first 8 bytes zero and marked changed.
[[nodiscard]] Status mdx_page_new(uint32_t* page);
// Puts `page` at the head of the free list.
[[nodiscard]] Status mdx_page_free(uint32_t page);
// Takes the units of `pages` new pages at the end of CurrentIndex's file
// and extends the file over them; the first in *first. A file that is
// already longer (a writer that left bytes behind its last page) is never
// cut. The header's file length follows at once, in every mode: a tag
// header or a page written later may name a new page, and the file must
// then already say that it holds it. The file grows before the header
// names the new end, so the header never names units that the file lacks;
// a file shorter than its header says is damaged (-206).
[[nodiscard]] Status mdx_grow(uint64_t pages, uint32_t* first);

// ---- The tree checker (verify.cpp) ----------------------------------------------------

// strict: trees that this engine built (separators equal to the greatest key
// of their child, pages at least half full, the free-list counter exact);
// tolerant: files of other writers (separators that bound their child, pages
// of any fill).
constexpr int32_t VERIFY_TOLERANT = 0;
constexpr int32_t VERIFY_STRICT = 1;

// Proves the invariants of one tag's tree and of the file's free list.
// Result 0 when they hold, -206 with a short description of the first fault
// otherwise (other negative results for failures to read). description may
// be null.
[[nodiscard]] Status mdx_tag_verify(int32_t tag_handle, int32_t strength, char* description,
                                    size_t capacity);

// Proves that the tag holds exactly the keys that key_build makes for the
// records of the table: every (key, record number) pair on a tag that is
// not unique; on a unique tag one entry for each distinct key, of a record
// that makes it. Deleted records must have no entry, unless a switch says
// otherwise: with VERIFY_DELETED_RECORDS every deleted record is expected
// to keep its key; with VERIFY_DELETED_MAY_KEEP (which wins over the other)
// each deleted record may have its entry or not, but an entry it has must
// be its own key, held once, and on a unique tag the key of a live record is
// still held exactly once (by any record, live or deleted, that makes it)
// while a key that only deleted records make is held once or not at all; a
// deleted record whose values make no key counts as one without its entry.
// Live records are checked alike under every rule. Result 0, or -206 with a
// description naming the record.
constexpr uint32_t VERIFY_DELETED_RECORDS = 0x01;
constexpr uint32_t VERIFY_DELETED_MAY_KEEP = 0x02;
[[nodiscard]] Status mdx_tag_verify_records(int32_t tag_handle, int32_t table_handle, uint32_t switches,
                                            char* description, size_t capacity);

// ---- Page access shared by the units above (search.cpp) -------------------------------

// Brings `page` into the cache and checks its key count against the tag's
// keys per page (-206 beyond). *buffer stays valid until the next
// mdx_page_get.
[[nodiscard]] Status btree_page_read(uint32_t page, uint8_t** buffer, uint16_t* count);
// Pushes (page, 0) on CurrentTag's path; -206 when the path is full, the
// page is one that no tree may hold below its root (see btree_page_owned)
// or one that this tree cannot hold (see btree_page_foreign).
[[nodiscard]] Status btree_path_push(uint32_t page);
// True when `page` is the header or the root page of an open tag of
// CurrentIndex, on a file held alone (always false on a shared one). Such a
// page is never a child in a tree nor free: a damaged page read as a
// branch, or a damaged free list, that names it would let a write of one
// tag change another tag's tree.
bool btree_page_owned(uint32_t page);
// True when CurrentTag's tree cannot hold `page`, on a file held alone
// (always false on a shared one): the page lies in the file header, past
// the file's end, across the length the file had as it was opened, or past
// that length where another tag took it since. A damaged tree names such
// pages; the file grows over a page past its end for other tags, and a
// write through the damaged tree would change their trees.
bool btree_page_foreign(uint32_t page);

inline uint16_t
page_count(const uint8_t* page)
{
    return get_u16le(page + PAGE_KEY_COUNT);
}

inline uint8_t*
entry_at(uint8_t* page, const IndexTag* tag, uint32_t index)
{
    return page + PAGE_HEADER_SIZE + static_cast<size_t>(index) * tag->entry_length;
}

inline const uint8_t*
entry_at(const uint8_t* page, const IndexTag* tag, uint32_t index)
{
    return page + PAGE_HEADER_SIZE + static_cast<size_t>(index) * tag->entry_length;
}

inline uint32_t
entry_number(const uint8_t* page, const IndexTag* tag, uint32_t index)
{
    return get_u32le(entry_at(page, tag, index));
}

inline const uint8_t*
entry_key(const uint8_t* page, const IndexTag* tag, uint32_t index)
{
    return entry_at(page, tag, index) + ENTRY_NUMBER_SIZE;
}

// A page is a branch page exactly when the number of its entry `count`
// (the rightmost child) is not 0.
inline bool
page_is_branch(const uint8_t* page, const IndexTag* tag, uint16_t count)
{
    return entry_number(page, tag, count) != 0;
}

// Writes entry `index`: its number, the key, zeros to the entry's end.
inline void
entry_put(uint8_t* page, const IndexTag* tag, uint32_t index, uint32_t number, const uint8_t* key)
{
    uint8_t* entry = entry_at(page, tag, index);
    put_u32le(entry, number);
    for (uint32_t i = 0; i < tag->key_length; ++i)
        entry[ENTRY_NUMBER_SIZE + i] = key[i];
    for (uint32_t i = ENTRY_NUMBER_SIZE + tag->key_length; i < tag->entry_length; ++i)
        entry[i] = 0;
}

inline void
entry_set_key(uint8_t* page, const IndexTag* tag, uint32_t index, const uint8_t* key)
{
    uint8_t* entry = entry_at(page, tag, index) + ENTRY_NUMBER_SIZE;
    for (uint32_t i = 0; i < tag->key_length; ++i)
        entry[i] = key[i];
}

// Zeroes entry `index` whole (a leaf end mark).
inline void
entry_clear(uint8_t* page, const IndexTag* tag, uint32_t index)
{
    uint8_t* entry = entry_at(page, tag, index);
    for (uint32_t i = 0; i < tag->entry_length; ++i)
        entry[i] = 0;
}

// Zeroes the key part of entry `index` (a rightmost child carries no key).
inline void
entry_clear_key(uint8_t* page, const IndexTag* tag, uint32_t index)
{
    uint8_t* entry = entry_at(page, tag, index);
    for (uint32_t i = ENTRY_NUMBER_SIZE; i < tag->entry_length; ++i)
        entry[i] = 0;
}

// Moves `entries` entries from index `from` to index `to` (ranges may overlap).
void btree_move_entries(uint8_t* to_page, uint32_t to, const uint8_t* from_page, uint32_t from,
                        uint32_t entries);

// key_compare in the tag's order: negative when a comes before b.
int32_t btree_compare(const IndexTag* tag, const uint8_t* a, const uint8_t* b, uint16_t length);

// Whether the entry (key, record) comes after the current tag's saved entry
// in the direction of a walk (`forward`: in the tag's order). A walk that
// finds its place again by the saved key, as on a shared index in direct
// mode, moves past it at every sound step; a step that lands on it or
// before it comes from keys out of order, and would go round for ever.
bool btree_moved_past_saved(const uint8_t* key, uint32_t record, bool forward);

// Copies entry `index` of `page` out as a key buffer and record number.
void btree_hand_back(const uint8_t* page, uint16_t index, uint8_t* key, uint32_t* record);

// True when CurrentIndex is shared and in direct mode, where no page and no
// position survive an operation.
bool btree_shared_direct();

// ---- Working copies of pages (page_alloc.cpp) ------------------------------------------

// Insertion and deletion change copies of pages and store them back, so that
// no cache buffer is held across another page read. A copy has room for two
// entries beyond a full page (a page being split, and the end mark behind it).
size_t btree_scratch_size();
// Copies `page` into `copy` (btree_scratch_size bytes; the bytes beyond the
// page are zeroed) and checks its count.
[[nodiscard]] Status btree_page_load(uint32_t page, uint8_t* copy, uint16_t* count);
// Writes the first page_size bytes of `copy` over the cached page and marks
// it changed.
[[nodiscard]] Status btree_page_store(uint32_t page, const uint8_t* copy);
// Writes `count` bytes at `offset` of the file at once (direct mode updates
// of header fields).
[[nodiscard]] Status btree_write_at(uint64_t offset, const uint8_t* bytes, uint32_t count);
