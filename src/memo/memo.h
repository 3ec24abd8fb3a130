// Memo files: the record of an open .dbt file, the constants of its two
// layouts and the operations that open, create, lock, read and write it.
// Every unit of src/memo includes this header.
//
// A memo file is cut into blocks of a fixed size; block n starts at byte
// n x block size. Block 0 holds the header (see open.cpp), so memo block
// numbers start at 1.
//
// Counted layout (kind 2): block size from the header, 1 to 16,384 bytes.
// A memo starts with an 8-byte prefix and its text follows:
//
//   Offset  Width  Content
//   0       4      FF FF 08 00
//   4       4      total length: text length + 8
//   8       n      the text
//
// The memo occupies (text length + 8) / block size blocks, rounded up. Free
// runs of blocks inside the used part of the file form a chain that starts
// at the header's next free block; each run begins with
//
//   Offset  Width  Content
//   0       4      first block of the next free run; the block count ends
//                  the chain
//   4       4      length of this run in blocks
//
// Terminated layout (kinds 1, 3, 5, 6, 7): 512-byte blocks whatever the
// header says. A memo is its text ended by 0x1A (written as 0x1A 0x1A) in
// as many consecutive blocks as it needs; folded texts carry soft returns
// 0x8D 0x0A.
#pragma once

#include "core/core.h"

// ---- Kinds and geometry ----------------------------------------------------

constexpr uint8_t DBT_KIND_COUNTED = 2;
constexpr uint8_t DBT_KIND_DEFAULT = 1;     // what kind 0 becomes
constexpr uint8_t DBT_KIND_REFUSED = 4;     // and everything above 7
constexpr uint8_t DBT_KIND_LAST = 7;
constexpr uint8_t DBT_KIND_NO_FOLDING = 6;  // terminated, never folds

constexpr uint32_t DBT_TERMINATED_BLOCK = 512;
constexpr uint32_t DBT_MAX_BLOCK_SIZE = 16384;
constexpr int32_t DBT_CREATE_MIN_BLOCKS = 1;   // dbt_create: units of 512 bytes
constexpr int32_t DBT_CREATE_MAX_BLOCKS = 32;
constexpr uint32_t DBT_COUNTED_HEADER_SIZE = 24;
constexpr size_t DBT_NAME_CAPACITY = 261;      // file name text and its zero

// Counted memo prefix.
constexpr uint32_t DBT_PREFIX_SIZE = 8;
// A direct read of a counted memo takes this many bytes at once: the
// prefix and the text of most memos.
constexpr uint32_t DBT_HEAD_READ = 512;
constexpr uint32_t DBT_PREFIX_LENGTH = 4;      // offset of the total length
constexpr uint8_t DBT_PREFIX_MARK[4] = {0xFF, 0xFF, 0x08, 0x00};

// Terminated layout bytes.
constexpr uint8_t DBT_END_OF_MEMO = 0x1A;
constexpr uint8_t DBT_SOFT_RETURN = 0x8D;
constexpr uint32_t DBT_READ_MAX_BLOCKS = 128;  // a terminated read stops here

// The file lock: kind 2 locks two bytes far beyond any data, the other kinds
// the first 24 bytes of the file.
constexpr uint32_t DBT_LOCK_OFFSET_COUNTED = 0xEFFFFFFEu;
constexpr uint32_t DBT_LOCK_LENGTH_COUNTED = 2;
constexpr uint32_t DBT_LOCK_OFFSET_TERMINATED = 0;
constexpr uint32_t DBT_LOCK_LENGTH_TERMINATED = 24;
constexpr uint8_t DBT_LOCK_HELD = 4;

// ---- Options of the readers and modes of the writers ----------------------

constexpr int32_t DBT_READ_AS_STORED = 0;
constexpr int32_t DBT_READ_NO_SOFT_RETURNS = 256;  // drops 0x8D and the byte after it

// Writer mode (16-bit): high byte 0 appends, 0x100 rewrites the memo whose
// block is passed in; low byte 0, or a line width of 10 to 132 for folding
// in the terminated layout.
constexpr uint32_t DBT_WRITE_APPEND = 0x000;
constexpr uint32_t DBT_WRITE_REWRITE = 0x100;
constexpr uint32_t DBT_FOLD_MIN_WIDTH = 10;
constexpr uint32_t DBT_FOLD_MAX_WIDTH = 132;

// ---- The memo file ---------------------------------------------------------

// MemoFile.mode_flags: the MODE_* flags of core.h; MODE_DIRECT is always set
// (every write goes to the file at once).
struct MemoFile {
    uint32_t mode_flags;
    FileHandle file;
    int16_t flush;                   // 1 in direct-flush mode; passed to writes
    char file_name[DBT_NAME_CAPACITY];
    uint8_t kind;                    // 1 to 7, never 4
    uint8_t lock_state;              // 0, or DBT_LOCK_HELD
    uint32_t block_count;            // blocks in the file, at least 1
    uint32_t next_free;              // header offset 0
    uint32_t block_size;             // bytes
    // Bytes of the file kept from earlier reads of counted memos, on a file
    // open for this process alone (nothing else can change them): every
    // write of the file empties the window. Allocated on first use.
    uint8_t* window;                 // DBT_WINDOW_SIZE bytes, or nullptr
    uint64_t window_offset;          // file offset of window[0]
    uint32_t window_length;          // bytes held
    uint8_t window_at_end;           // 1: the bytes held run to the end of the file
    uint64_t last_memo_end;          // file offset just past the memo read last
    // 1 after dbt_read_ahead: a file open for reading only, shared, whose
    // counted memos are served from the window all the same.
    uint8_t read_ahead;
};

// The window of a memo file: a read that follows the memo read before it
// fills it whole; any other read takes DBT_WINDOW_PROBE bytes, enough for the
// prefix and the text of a memo of one block.
constexpr uint32_t DBT_WINDOW_SIZE = 32768;
constexpr uint32_t DBT_WINDOW_PROBE = 512;

// Lets a memo file open for reading only, beside other openers, serve its
// counted memos from the window as a file held alone does. What it gives
// up: a memo that another opener rewrites in place after the window took
// its bytes is read as it was until the window moves on; memos that others
// add lie past the bytes the window took, and are read from the file.
// -212 for a file open for writing.
[[nodiscard]] Status dbt_read_ahead(int32_t memo_handle);

// Set by dbt_select; the steps of one call work on it.
extern MemoFile* CurrentMemo;

// ---- Open, close, create, lock (open.cpp, create.cpp, lock.cpp) -----------

// switches: the memo kind in the low byte, plus OPEN_* switches.
[[nodiscard]] Status dbt_open(int32_t* memo_handle, const char* name, uint32_t switches);
[[nodiscard]] Status dbt_close(int32_t memo_handle);
// Closes the file and releases the slot without further checks: the way out
// after a close that failed. LastStatus is kept.
void dbt_discard(int32_t memo_handle);
// blocks: block size in units of 512 bytes (1 to 32); used by kind 2 only.
[[nodiscard]] Status dbt_create(const char* name, int32_t blocks, int32_t kind);
// CurrentMemo becomes the file of the handle.
[[nodiscard]] Status dbt_select(int32_t memo_handle);
// Lock, unlock and header refresh work on CurrentMemo.
[[nodiscard]] Status dbt_lock();
[[nodiscard]] Status dbt_unlock();
[[nodiscard]] Status dbt_reread_header();
// Blocks of a file of `file_size` bytes, at least 1. A trailing part of a
// block counts when it holds more than one byte (another writer's unpadded
// last memo); the single end byte after block 0 of a new file does not.
uint32_t dbt_blocks_in_file(int64_t file_size, uint32_t block_size);

// ---- Reading (read.cpp) ----------------------------------------------------

// On success *text is a zero-terminated buffer that belongs to the caller
// (mem_free); on failure it is nullptr. option: DBT_READ_AS_STORED or
// DBT_READ_NO_SOFT_RETURNS.
[[nodiscard]] Status dbt_read_text(int32_t memo_handle, int32_t block, char** text, int32_t option);
// As dbt_read_text, reading a counted memo into `room` (a buffer from
// mem_alloc of *room_size bytes, or nullptr) when its text and zero byte fit
// there. On success *room_size becomes the size of the buffer *text; room
// stays the caller's whenever *text is not room.
[[nodiscard]] Status dbt_read_text_into(int32_t memo_handle, int32_t block, char** text, int32_t option,
                                        char* room, size_t* room_size);
// As dbt_read_text; *count is the number of bytes before the terminating
// zero byte that the buffer also carries (0 after a failure).
[[nodiscard]] Status dbt_read_raw(int32_t memo_handle, int32_t block, uint8_t** bytes, int32_t* count,
                                  int32_t option);
// As dbt_read_raw, reading a counted memo into `room` (a buffer from
// mem_alloc of *room_size bytes, or nullptr) when its bytes and zero byte
// fit there. On success *room_size becomes the size of the buffer *bytes;
// room stays the caller's whenever *bytes is not room.
[[nodiscard]] Status dbt_read_raw_into(int32_t memo_handle, int32_t block, uint8_t** bytes, int32_t* count,
                                       int32_t option, uint8_t* room, size_t* room_size);

// ---- Writing (write.cpp) ---------------------------------------------------

// *block: in, the memo to rewrite (DBT_WRITE_REWRITE); out, the block number
// of the stored memo, which may differ from the one passed in.
[[nodiscard]] Status dbt_write_text(int32_t memo_handle, int32_t* block, const char* text, uint32_t mode);
[[nodiscard]] Status dbt_write_raw(int32_t memo_handle, int32_t* block, const void* bytes, int32_t count,
                                   uint32_t mode);
