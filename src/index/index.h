// Multiple-index files: the records of an open .mdx file and its tags, the
// page cache, the constants of the file layout and the operations that open,
// create, cache and evaluate. Every unit of src/index includes this header.
//
// The file is addressed in units of 512 bytes: unit n starts at byte
// n x 512. A page is `page_size` bytes (1 to 32 units) and is known by the
// number of its first unit. Units 0 to 3 hold the file header (unit 0, see
// open.cpp) and the tag table (units 1 to 3, see tag.cpp); tree pages and
// tag headers start at unit 4.
//
// Tree page (page_size bytes):
//
//   Offset  Width               Content
//   0       4                   key count n (read as 16 bits; far below 65,536)
//   4       4                   free-list link while the page is free (0 ends
//                               the list); not read in a tree page
//   8       (n+1) x entry len   entries 0..n
//
// An entry is a 4-byte number followed by the key in its stored form (key
// length bytes, the rest of the entry zero). Entry i starts at page offset
// 8 + i x entry length. In a leaf the numbers of entries 0..n-1 are record
// numbers and the number of entry n is 0. In a branch page each number is a
// child page; entry n carries the rightmost child and no key. A page is a
// branch page exactly when the number of its entry n is not 0. The key of a
// branch entry is the greatest key in the subtree of its child.
#pragma once

#include "core/core.h"

// ---- File geometry -------------------------------------------------------

constexpr uint32_t MDX_UNIT_SIZE = 512;
constexpr uint16_t MDX_PAGE_SHIFT = 9;        // unit << 9 is its file offset
constexpr uint32_t MDX_FIRST_TREE_PAGE = 4;   // units 0..3: header, tag table
constexpr uint16_t MDX_MIN_BLOCKS = 1;        // page size in units
constexpr uint16_t MDX_MAX_BLOCKS = 32;
constexpr uint32_t MDX_NEW_FILE_UNITS = 4;    // file length of an empty file
constexpr size_t MDX_NAME_CAPACITY = 261;     // file name text and its zero

// File header (unit 0): the offsets the engine reads and writes.
constexpr size_t MDX_HEADER_READ_SIZE = 48;
constexpr size_t MDX_HDR_VERSION = 0;
constexpr size_t MDX_HDR_DATE = 1;            // year - 1900, month, day
constexpr size_t MDX_HDR_TABLE_NAME = 4;      // 16 bytes
constexpr size_t MDX_HDR_BLOCKS = 20;
constexpr size_t MDX_HDR_PAGE_BYTES = 22;
constexpr size_t MDX_HDR_PRODUCTION = 24;
constexpr size_t MDX_HDR_TAG_ENTRIES = 25;
constexpr size_t MDX_HDR_TAG_ENTRY_LENGTH = 26;
constexpr size_t MDX_HDR_TAG_COUNT = 28;      // start of the counter group
constexpr size_t MDX_HDR_FILE_UNITS = 32;
constexpr size_t MDX_HDR_FREE_HEAD = 36;
constexpr size_t MDX_HDR_UNITS_AVAILABLE = 40;
constexpr size_t MDX_HDR_DATE_AGAIN = 44;
constexpr size_t MDX_TABLE_NAME_WIDTH = 16;
constexpr uint8_t MDX_VERSION = 2;
// The counters: tag count (2), 0 (2), file length, free-list head, units
// available (4 each), always written together.
constexpr size_t MDX_COUNTERS_OFFSET = MDX_HDR_TAG_COUNT;
constexpr size_t MDX_COUNTERS_SIZE = 16;

// Tag table: 48 entries of 32 bytes at offset 512. Entry 0 carries only link
// bytes; entries 1..tag count are the tags, sorted by name.
constexpr uint32_t MDX_TAG_TABLE_OFFSET = 512;
constexpr uint8_t MDX_TAG_TABLE_ENTRIES = 48;
constexpr uint8_t MDX_TAG_ENTRY_SIZE = 32;
constexpr uint32_t MDX_TAG_TABLE_SIZE = MDX_TAG_TABLE_ENTRIES * MDX_TAG_ENTRY_SIZE;
constexpr size_t MDX_TE_HEADER_PAGE = 0;      // 4: unit of the tag header
constexpr size_t MDX_TE_NAME = 4;             // 11: name, zero-terminated
constexpr size_t MDX_TE_EXPRESSION_FLAG = 15; // 0x10 or 0
constexpr size_t MDX_TE_LINK_ZERO = 16;
constexpr size_t MDX_TE_NEXT = 17;
constexpr size_t MDX_TE_PREVIOUS = 18;
constexpr size_t MDX_TE_LINK_TWO = 19;        // always 2
constexpr size_t MDX_TE_KEY_TYPE = 20;
constexpr size_t MDX_TE_NAME_SORT_WIDTH = 10;

constexpr int32_t MDX_MAX_TAGS = 47;
constexpr int32_t MDX_TAG_NAME_MAX = 10;
constexpr size_t MDX_TAG_NAME_SIZE = 11;

// Tag header (at the start of the tag's header page).
constexpr size_t MDX_TAG_HEADER_READ_SIZE = 248;
constexpr size_t MDX_TH_ROOT = 0;
// Reserved in the format (0 as tags are made). While a writer of this
// engine writes a tag's pages, it holds MDX_TAG_WRITING; the writer puts
// back what stood there once the tag's pages, the header counters and the
// root are on the file. A tag found with the mark was left in the middle of
// a write (see flush.cpp).
constexpr size_t MDX_TH_WRITING = 4;
constexpr uint32_t MDX_TAG_WRITING = 0x4B52574Du;  // "MWRK"
constexpr size_t MDX_TH_KEY_FORMAT = 8;
constexpr size_t MDX_TH_KEY_TYPE = 9;
constexpr size_t MDX_TH_KEY_LENGTH = 12;
constexpr size_t MDX_TH_KEYS_PER_PAGE = 14;
constexpr size_t MDX_TH_KEY_TYPE_CODE = 16;
constexpr size_t MDX_TH_ENTRY_LENGTH = 18;
constexpr size_t MDX_TH_EXPRESSION = 24;
constexpr size_t MDX_EXPRESSION_MAX = 220;    // characters without the zero
constexpr uint16_t MDX_KEY_LENGTH_MAX = 100;

// Key format byte of the tag header.
constexpr uint8_t KEY_FORMAT_UNIQUE = 0x40;
constexpr uint8_t KEY_FORMAT_DESCENDING = 0x08;
constexpr uint8_t KEY_FORMAT_EXPRESSION = 0x10;  // no RIGHT(, LEFT(, DTOC(
constexpr uint8_t KEY_FORMAT_UNKNOWN = 0xA7;

// Option word of mdx_tag_create: low byte key type, plus these.
constexpr uint32_t TAG_OPTION_UNIQUE = 0x80;
constexpr uint32_t TAG_OPTION_DESCENDING = 0x100;
constexpr uint32_t TAG_OPTION_IGNORED = 0x20 | 0x200;

// Tree page layout.
constexpr size_t PAGE_KEY_COUNT = 0;
constexpr size_t PAGE_LINK = 4;
constexpr uint16_t PAGE_HEADER_SIZE = 8;
constexpr size_t ENTRY_NUMBER_SIZE = 4;

// The file lock: one byte far beyond any data.
constexpr uint32_t MDX_LOCK_OFFSET = 0xEFFFFFFEu;
constexpr uint8_t MDX_LOCK_HELD = 4;

// ---- Tags ----------------------------------------------------------------

// IndexTag.flags
constexpr uint16_t TAG_UNIQUE = 128;
constexpr uint16_t TAG_DESCENDING = 256;
// IndexTag.filtering
constexpr uint16_t TAG_FILTERING = 0x40;
// IndexTag.key_type of a character tag (N and F tags hold 'F').
constexpr uint8_t TAG_KEY_CHARACTER = 0;

// Tag slots of an IndexFile: 1..47 hold tags; slot 0 is never used; 48 marks
// a free cache entry.
constexpr int32_t MDX_TAG_SLOTS = 48;
constexpr uint16_t MDX_NO_TAG_SLOT = 48;

// A tag handle is the index handle in the low 16 bits and the tag slot (1 to
// 47) in the high 16 bits; always above 0.
constexpr int32_t TAG_HANDLE_SLOT_UNIT = 65536;

constexpr int32_t
tag_handle_make(int32_t index_handle, int32_t slot)
{
    return index_handle + slot * TAG_HANDLE_SLOT_UNIT;
}
constexpr int32_t
tag_handle_index(int32_t tag_handle)
{
    return tag_handle & 0xFFFF;
}
constexpr int32_t
tag_handle_slot(int32_t tag_handle)
{
    return (tag_handle >> 16) & 0xFFFF;
}

// One level of a tag's position: a page and an entry index in it.
struct PathLevel {
    uint32_t page;
    uint16_t entry;
};

struct IndexTag {
    uint32_t header_page;     // unit of the tag header
    uint32_t root_page;       // kept current by insertion and deletion
    PathLevel* path;          // depth levels, root first
    uint16_t* entry_offsets;  // keys_per_page + 1: 8 + i x entry_length
    uint32_t saved_record;    // record number of the saved key
    uint8_t* saved_key;       // key_length + 1 bytes
    char* expression;         // upper case, no blanks, zero-terminated
    int16_t path_top;         // level of the current leaf; -1 without position
    uint16_t child_offset;    // where the parts of an entry stand: 0, 0, 4
    uint16_t record_offset;
    uint16_t key_offset;
    uint16_t filtering;       // 0 or TAG_FILTERING
    uint16_t key_length;
    uint16_t depth;           // levels the path can hold
    uint16_t half;            // keys_per_page / 2
    uint16_t rest;            // keys_per_page - half
    uint16_t keys_per_page;
    uint16_t flags;           // TAG_UNIQUE, TAG_DESCENDING
    char name[MDX_TAG_NAME_SIZE];
    uint8_t changed;          // pages changed since the tag was last written
    uint8_t entry_length;
    uint8_t key_type;         // 0 for C, 'F' for N and F, else the letter/code
    // In memory only, on a file that is not shared (runs.cpp): with
    // bound_known, no entry of the tag holds a record number above
    // record_bound, and runs_ordered tells whether the entries go on in key
    // order with equal keys in rising record numbers. walked_leaves counts
    // the leaves that descents walked through runs of equal keys since the
    // tag was opened, and decides when learning both pays.
    uint32_t record_bound;
    uint32_t walked_leaves;
    uint8_t bound_known;
    uint8_t runs_ordered;
    // The word at MDX_TH_WRITING as the tag was opened; marked_on_disk: the
    // file holds MDX_TAG_WRITING there now; behind: the tag was found left
    // in the middle of a write when it was opened (its mark stays until the
    // tag is rebuilt).
    uint32_t writing_word;
    uint8_t marked_on_disk;
    uint8_t behind;
    // A change of the tag met a damaged tree (-206) on a file that is not
    // shared: the tag takes no more changes while it is open. A damaged
    // page read as a branch names pages of other tags, and every further
    // change through it could write into their trees.
    uint8_t found_damaged;
};

// Frees a tag and every buffer it owns.
void mdx_tag_free(IndexTag* tag);

// Levels a path needs for a tree of half-full pages of up to 2^31 keys.
uint16_t mdx_tag_depth(uint16_t half);

// ---- The page cache ------------------------------------------------------

constexpr uint16_t MDX_CACHE_CAPACITY = 10;
constexpr uint16_t MDX_CACHE_CAPACITY_DIRECT = 3;
constexpr uint16_t MDX_CACHE_MINIMUM = 3;

// CacheEntry.flags
constexpr uint8_t CACHE_CHANGED = 0x02;
constexpr uint8_t CACHE_IN_USE = 0x20;

struct CacheEntry {
    uint32_t page;       // unit number of the page held
    uint8_t* buffer;     // page_size bytes, owned
    uint16_t tag_slot;   // slot of the tag that read it; 48 when free
    uint8_t flags;       // CACHE_CHANGED, CACHE_IN_USE
};

// A view of cache entry i for the B-tree code, which reaches page bytes only
// through these. mdx_page_get fills descriptor 0 for the page it brings to
// the front; mdx_page_describe(i) fills descriptor i.
struct PageDescriptor {
    uint32_t page;
    const uint16_t* entry_offsets;  // CurrentTag's
    uint8_t* buffer;
    uint8_t flags;
};

extern PageDescriptor PageDescriptors[MDX_CACHE_CAPACITY];

// A changed page that left the cache before the file took it (flush.cpp):
// on a file that defers its writes, pages pushed out of the cache wait
// here, so that the trees on the file change only at a flush.
struct PendingPage {
    uint32_t page;
    uint16_t tag_slot;
    uint8_t* buffer;  // page_size bytes, owned
};
constexpr uint16_t MDX_PENDING_MAX = 256;

// ---- The index file ------------------------------------------------------

// IndexFile.mode_flags: the MODE_* flags of core.h.
struct IndexFile {
    uint32_t mode_flags;
    FileHandle file;
    int16_t flush;                  // 1 in direct-flush mode; passed to writes
    char file_name[MDX_NAME_CAPACITY];
    uint8_t lock_state;             // 0, or MDX_LOCK_HELD
    uint32_t free_list_head;        // header counters
    uint32_t units_available;
    uint32_t file_units;
    IndexTag* tags[MDX_TAG_SLOTS];  // slot 0 never used
    CacheEntry* cache;              // cache_capacity entries
    uint16_t cache_size;            // entries that own a page buffer
    uint16_t cache_capacity;        // 10, or 3 in direct mode
    uint16_t cache_in_use;          // entries holding a page, at the front
    uint16_t tag_count;
    uint16_t page_size;             // bytes
    uint8_t counters_changed;       // counters must be written at close
    // The first failed write of a page, the header or a tag header, or 0.
    // After it the trees in memory and on the file may disagree (an
    // insertion can stop between the pages of a split), so the file takes
    // no more changes: mdx_page_changed and mdx_page_new refuse with this
    // status. Closing still writes what it can.
    Status write_failure;
    // Changed pages pushed out of the cache, waiting for the next flush
    // (pending_max entries, allocated on first use).
    PendingPage* pending;
    uint16_t pending_count;
    // On a file held alone: its length in units as it was opened, and for
    // each page taken at or past that length since (page units_at_open +
    // i x page units), the header page of the tag that took it (taken_pages
    // entries, allocated as the file grows). A tree may hold such a page
    // only when its own tag took it (btree_page_foreign).
    uint32_t units_at_open;
    uint32_t* taken_by;
    uint32_t taken_pages;
};

// Set by mdx_select / mdx_tag_select; the steps of one call work on them.
extern IndexFile* CurrentIndex;
extern IndexTag* CurrentTag;
extern int32_t CurrentIndexHandle;
// The tag slot of the last tag lookup; pages read are filed under it.
extern int32_t CurrentTagSlot;

// ---- Open, close, select (open.cpp, tag.cpp) -----------------------------

// 207 when the file's length disagrees with its header; 214 when units lie
// past the header's file length or a tag was left in the middle of a write
// (the file is open and nothing is repaired).
[[nodiscard]] Status mdx_open(int32_t* index_handle, const char* name, uint32_t switches);
[[nodiscard]] Status mdx_close(int32_t index_handle);
// Closes the file, frees its tags and releases its slot without writing
// anything: the way out after a close that failed. LastStatus is kept.
void mdx_discard(int32_t index_handle);
// CurrentIndex becomes the file, CurrentTag none.
[[nodiscard]] Status mdx_select(int32_t index_handle);
// Selects the file and the tag of the handle's slot.
[[nodiscard]] Status mdx_tag_select(int32_t tag_handle);
[[nodiscard]] Status mdx_tag_open_by_name(int32_t* tag_handle, int32_t index_handle, const char* name);
// number: 1 to the tag count, in tag-table order.
[[nodiscard]] Status mdx_tag_open_by_number(int32_t* tag_handle, int32_t index_handle, int32_t number);
[[nodiscard]] Status mdx_tag_close(int32_t tag_handle);

// ---- Page cache (cache.cpp) -----------------------------------------------

// Brings page `page` to the front of the cache; descriptor 0 describes it.
[[nodiscard]] Status mdx_page_get(uint32_t page);
// Marks the cached page changed, or writes it at once in direct mode.
[[nodiscard]] Status mdx_page_changed(uint32_t page);
// Keeps the first failed write of CurrentIndex (see write_failure).
void mdx_note_write_failure(Status status);
void mdx_page_describe(int32_t position);
// Shared file in direct mode: CurrentTag's pages leave the cache and the tag
// loses its position.
void mdx_tag_forget_pages();
// CurrentTag's changed pages and its root page number reach the file.
[[nodiscard]] Status mdx_tag_write();
// CurrentTag gets a new root page: the tag is marked changed, and in direct
// mode the root field of its header is written at once.
[[nodiscard]] Status mdx_tag_set_root(uint32_t root);
// Drops every cache entry of tag slot `slot` (changes not written are lost).
void mdx_cache_drop_slot(uint16_t slot);
// The cache entry of `page`, if any, leaves the cache without being written.
void mdx_page_forget(uint32_t page);
// Positions CurrentIndex's file at byte `offset` of unit `unit` (a 64-bit
// position: 32-bit units of 512 bytes reach 2 TiB).
[[nodiscard]] Status mdx_seek(uint32_t unit, uint32_t offset);

// ---- Flushes (flush.cpp) ---------------------------------------------------

// True for a file whose changes reach it only at flushes: writable,
// buffered and not shared.
bool mdx_defers_writes(const IndexFile* index);
// Writes every change of CurrentIndex that the file lacks, in an order that
// leaves each tag either as it was or marked: the marks of the tags changed,
// the changed pages (children before their parents, adjacent pages in one
// write), the header counters, then each tag's root with its mark removed.
// 0 on a file that does not defer its writes.
[[nodiscard]] Status mdx_flush();
// mdx_flush for every open index file that defers its writes; the current
// index, tag and LastStatus stay as they were unless a flush fails. The
// first failure is returned (each file also keeps it as its write failure).
[[nodiscard]] Status mdx_flush_all();
// Puts tag `slot`'s mark on the file, before a page of the tag is written
// out of turn.
[[nodiscard]] Status mdx_tag_mark(uint16_t slot);
// Keeps a changed page pushed out of the cache until the next flush: false
// when no room is left (the caller then writes it, after mdx_tag_mark).
bool mdx_pending_keep(const CacheEntry& entry);
// Moves the pending copy of `page`, if any, into `buffer`: true when found.
bool mdx_pending_take(uint32_t page, uint8_t* buffer);
// Drops the pending pages of tag slot `slot`, as mdx_cache_drop_slot does
// for the cache.
void mdx_pending_drop_slot(uint16_t slot);
// Whether the tag whose header stands at unit `header_page` of CurrentIndex
// was left behind by a writer that stopped (*behind): its mark is on the
// file, its root lies outside the header's file length, or its root page
// holds more keys than a page can. Two small reads, no walk of the tree;
// *word receives the reserved word. Bytes past the file's end are not read
// (the tag's open reports them); a failed read is the status.
[[nodiscard]] Status mdx_tag_left_behind(uint32_t header_page, uint32_t* word, bool* behind);
// Frees every pending page of `index`.
void mdx_pending_free(IndexFile* index);
// Files the pages of `units` units from unit `first` as taken by the tag
// whose header is at unit `owner` (see IndexFile.taken_by), before the file
// holds them; -203 when the record cannot grow, nothing filed then.
[[nodiscard]] Status mdx_pages_taken(uint32_t first, uint64_t units, uint32_t owner);

// ---- File lock and counters (lock.cpp) ------------------------------------

[[nodiscard]] Status mdx_lock();
[[nodiscard]] Status mdx_unlock();
[[nodiscard]] Status mdx_reread_counters();
// Writes the counter group of CurrentIndex (16 bytes at offset 28).
[[nodiscard]] Status mdx_write_counters(int16_t flush);

// ---- Creation and erasure (create.cpp, tag_create.cpp, erase.cpp) --------

// blocks: page size in units (1 to 32); switches 0x200: production flag.
[[nodiscard]] Status mdx_create(const char* name, int32_t blocks, uint32_t switches);
// options: key type in the low byte, TAG_OPTION_UNIQUE, TAG_OPTION_DESCENDING.
// key_length is used for C keys. A tag of the same name is replaced.
[[nodiscard]] Status mdx_tag_create(int32_t index_handle, const char* name, uint32_t options,
                                    const char* expression, int32_t key_length);
[[nodiscard]] Status mdx_tag_erase(int32_t index_handle, const char* name);
// Empties a tag that is not open, in place: the pages of its tree below the
// root join the free list and the root becomes an empty leaf; its header and
// tag-table entry stay as they are. A tree that cannot be walked (a page
// outside the file or reached twice, a key count that does not fit) gives
// -206 and leaves the tag as it was.
[[nodiscard]] Status mdx_tag_empty(int32_t index_handle, const char* name);

// ---- Tag table helpers (tag.cpp) ------------------------------------------

// True when two NUL-terminated names are equal without regard to case (tag
// names, and the field names a key expression refers to).
bool mdx_same_name(const char* a, const char* b);
// Reads the 1,536-byte tag table of CurrentIndex into `table`.
[[nodiscard]] Status mdx_read_tag_table(uint8_t* table);
// Entry index 1..tag count whose name equals `name` without regard to case,
// or 0 when none does.
int32_t mdx_find_tag_entry(const uint8_t* table, uint16_t tag_count, const char* name);
// Sorts entries 0..last by name and rebuilds their link bytes.
void mdx_sort_tag_table(uint8_t* table, int32_t last);
// True when a tag of this name (without regard to case) is open in any slot
// of CurrentIndex.
bool mdx_tag_name_open(const char* name);

// ---- Key expressions (expr.cpp, key_build.cpp) ----------------------------

// Value types of the evaluator: the field type letters 'C', 'D', 'N', 'F',
// 'L', 'M' ... and the binary codes 1 to 6.
struct ExprValue {
    uint8_t* buffer;  // owned
    int16_t type;
    uint16_t length;
};

// The result of the last successful expr_evaluate; owned by the evaluator
// until the next evaluation or expr_release.
extern ExprValue ExprResult;

// Evaluates `text` (upper case, no blanks) against the work record of
// `table_handle`.
[[nodiscard]] Status expr_evaluate(int32_t table_handle, const char* text);
// Frees ExprResult.
void expr_release();
// The key of `tag_handle` for the current record of `table_handle`. On
// success *key is a buffer that belongs to the caller (mem_free); on failure
// it is nullptr.
[[nodiscard]] Status key_build(int32_t table_handle, int32_t tag_handle, uint8_t** key);
// The tag's stored form of a key as a caller passes it: a character key is
// its bytes up to a zero byte or the key length, filled with blanks to the
// key length; any other key is its key length bytes. `work` has room for
// the key length; bytes beyond it are left as they are.
void key_pad(const IndexTag* tag, const uint8_t* key, uint8_t* work);
