// Memo files: storing a memo, as a new one or over an existing one.
//
// Counted layout. A memo of L bytes takes N = (L + 8) / block size blocks,
// rounded up, and is written as the prefix FF FF 08 00, L + 8 (4 bytes),
// the text, and zeros up to the end of its last block. A new memo takes the
// first free run of at least N blocks whole, or goes at the file's end. A
// free run starts with
//
//   Offset  Width  Content
//   0       4      first block of the next run; the block count ends the
//                  chain
//   4       4      length of the run in blocks
//
// and the chain starts at the header's next free block (offset 0 of the
// file); with no run in it, that is the block count. A rewrite that no
// longer fits its blocks stores the memo as new and puts the old blocks on
// the chain, as its last run.
//
// Terminated layout. A memo is its bytes and the end pair 0x1A 0x1A,
// optionally folded into lines of at most w bytes that end in a soft return
// 0x8D 0x0A. Bytes that hold a 0x1A cannot be stored in this layout. A new memo goes at the header's next free block (but never
// before the end of what the file holds), which then moves on by
// (bytes + 2) / 512 + 1 blocks. A rewrite goes in place when the old memo's
// blocks can hold the new bytes, folded ones included; otherwise it is
// stored as new.
#include <cstring>

#include "memo/memo.h"

static constexpr const char* UNIT = "C_ALL/TRPUT";

// Block numbers are 32-bit in the header and the free chain, and a memo's
// first block reaches the record as a signed 32-bit number: a memo must
// start at or below MAX_MEMO_BLOCK, and the block count after it must fit
// 32 bits.
static constexpr uint64_t MAX_MEMO_BLOCK = 0x7FFFFFFF;
static constexpr uint64_t MAX_BLOCK_COUNT = 0xFFFFFFFF;
// A memo's length is 32-bit in its prefix; texts, like raw counts, are kept
// below 2 GiB.
static constexpr size_t MAX_MEMO_LENGTH = 0x7FFFFFFF;
static constexpr uint32_t FILL_PIECE = 1536;
static constexpr uint64_t ONE_WRITE_SPAN = 4096;
static constexpr uint32_t MODE_HIGH_MASK = 0xFF00;
static constexpr uint32_t MODE_WIDTH_MASK = 0x00FF;
static constexpr uint8_t CARRIAGE_RETURN = 0x0D;
static constexpr uint8_t BLANK = 0x20;

// ---- File access ------------------------------------------------------------

// Seeks to byte `offset`, which must leave room for `extent` bytes inside the
// blocks that 32-bit block numbers reach.
static Status
seek_to(const MemoFile* memo, uint64_t offset, uint64_t extent)
{
    if (offset + extent > (MAX_BLOCK_COUNT + 1) * memo->block_size)
        return XDB_FAIL(XDB_E_REPOSITION);
    if (file_seek(memo->file, static_cast<int64_t>(offset)) < 0)
        return XDB_PASS(LastStatus);
    return 0;
}

static Status
write_bytes(const MemoFile* memo, const void* bytes, uint32_t count)
{
    if (count == 0)
        return 0;
    if (file_write(memo->file, bytes, count, memo->flush) < 0)
        return XDB_PASS(LastStatus);
    return 0;
}

// Reads the 8 bytes at the start of `block` (a memo prefix or a run header).
static Status
read_block_head(const MemoFile* memo, uint32_t block, uint8_t* head)
{
    if (seek_to(memo, static_cast<uint64_t>(block) * memo->block_size, DBT_PREFIX_SIZE) < 0)
        return XDB_PASS(LastStatus);
    if (file_read(memo->file, head, DBT_PREFIX_SIZE) < 0)
        return XDB_PASS(LastStatus);
    return 0;
}

static Status
write_run_head(const MemoFile* memo, uint32_t block, uint32_t next, uint32_t length)
{
    uint8_t head[DBT_PREFIX_SIZE];
    put_u32le(head, next);
    put_u32le(head + 4, length);
    if (seek_to(memo, static_cast<uint64_t>(block) * memo->block_size, DBT_PREFIX_SIZE) < 0 ||
        write_bytes(memo, head, DBT_PREFIX_SIZE) < 0)
        return XDB_PASS(LastStatus);
    return 0;
}

static Status
write_next_free(MemoFile* memo, uint32_t next_free)
{
    uint8_t bytes[4];
    put_u32le(bytes, next_free);
    if (seek_to(memo, 0, sizeof bytes) < 0 || write_bytes(memo, bytes, sizeof bytes) < 0)
        return XDB_PASS(LastStatus);
    memo->next_free = next_free;
    return 0;
}

static bool
is_memo_prefix(const uint8_t* head)
{
    return std::memcmp(head, DBT_PREFIX_MARK, sizeof DBT_PREFIX_MARK) == 0;
}

// ---- Counted layout -----------------------------------------------------------

// Where a new memo of `need` blocks goes, found by one walk of the free
// chain. The walk is bounded: every run must lie inside the file and the
// runs together cannot hold more blocks than the file has, so a chain that
// comes back to a run ends with -206 instead of going round for ever.
struct Placement {
    uint32_t block;      // first block of the memo
    uint32_t head;       // chain head afterwards
    uint32_t count;      // block count afterwards
    uint32_t unlink;     // run whose link must skip the taken run, or 0
    uint32_t unlink_len;
    uint32_t unlink_to;
    uint32_t last;       // last run left in the chain, or 0
    uint32_t last_len;
};

static Status
place_counted(const MemoFile* memo, uint32_t end, uint64_t file_blocks, uint64_t need, Placement* at)
{
    uint32_t head = memo->next_free;
    *at = Placement{0, head, end, 0, 0, 0, 0, 0};
    uint32_t previous = 0;
    uint32_t previous_len = 0;
    uint64_t blocks_seen = 0;
    bool taken = false;
    for (uint32_t run = head; run < end;) {
        // Block 0 is the header, and a memo prefix is no free run: either
        // means the chain does not describe this file.
        if (run == 0)
            return XDB_FAIL(XDB_E_CORRUPTED);
        uint8_t bytes[DBT_PREFIX_SIZE];
        if (read_block_head(memo, run, bytes) < 0)
            return XDB_PASS(LastStatus);
        uint32_t next = get_u32le(bytes);
        uint32_t length = get_u32le(bytes + 4);
        blocks_seen += length;
        if (is_memo_prefix(bytes) || length == 0 || static_cast<uint64_t>(run) + length > file_blocks ||
            blocks_seen > file_blocks)
            return XDB_FAIL(XDB_E_CORRUPTED);
        if (!taken && length >= need) {
            taken = true;
            at->block = run;
            if (previous == 0) {
                at->head = next;
            } else {
                at->unlink = previous;
                at->unlink_len = previous_len;
                at->unlink_to = next;
            }
        } else {
            previous = run;
            previous_len = length;
            at->last = run;
            at->last_len = length;
        }
        run = next;
    }
    if (!taken) {
        // At the file's end. A head at or past the end means an empty chain,
        // which stays ended by the block count.
        if (end > MAX_MEMO_BLOCK || end + need > MAX_BLOCK_COUNT)
            return XDB_FAIL(XDB_E_REPOSITION);
        at->block = end;
        at->count = static_cast<uint32_t>(end + need);
        if (head >= end)
            at->head = at->count;
    }
    return 0;
}

static Status
write_counted_memo(const MemoFile* memo, uint32_t block, const uint8_t* bytes, uint32_t length, uint64_t need)
{
    uint64_t span = need * memo->block_size;
    if (seek_to(memo, static_cast<uint64_t>(block) * memo->block_size, span) < 0)
        return XDB_PASS(LastStatus);
    uint8_t prefix[DBT_PREFIX_SIZE];
    std::memcpy(prefix, DBT_PREFIX_MARK, sizeof DBT_PREFIX_MARK);
    put_u32le(prefix + DBT_PREFIX_LENGTH, length + DBT_PREFIX_SIZE);

    // A memo of a few blocks is laid out whole and written at once.
    if (span <= ONE_WRITE_SPAN) {
        uint8_t image[ONE_WRITE_SPAN];
        std::memcpy(image, prefix, DBT_PREFIX_SIZE);
        std::memcpy(image + DBT_PREFIX_SIZE, bytes, length);
        std::memset(image + DBT_PREFIX_SIZE + length, 0, span - DBT_PREFIX_SIZE - length);
        if (write_bytes(memo, image, static_cast<uint32_t>(span)) < 0)
            return XDB_PASS(LastStatus);
        return 0;
    }
    if (write_bytes(memo, prefix, DBT_PREFIX_SIZE) < 0 || write_bytes(memo, bytes, length) < 0)
        return XDB_PASS(LastStatus);

    static constexpr uint8_t zeros[FILL_PIECE] = {};
    uint64_t fill = span - DBT_PREFIX_SIZE - length;
    while (fill > 0) {
        uint32_t piece = fill < FILL_PIECE ? static_cast<uint32_t>(fill) : FILL_PIECE;
        if (file_write(memo->file, zeros, piece, memo->flush) < 0)
            return XDB_FAIL(XDB_E_WRITE);
        fill -= piece;
    }
    return 0;
}

// A moved memo whose old blocks could not join the chain stays the
// record's: the chain's end link goes back to the block count (a write cut
// short may have changed part of it) and the old memo gets its prefix
// back. The new memo's blocks are lost. A failure here leaves what the
// failed write left.
static void
restore_old_memo(MemoFile* memo, uint32_t old, const uint8_t* prefix, const Placement& at)
{
    Status status = at.last ? write_run_head(memo, at.last, at.count, at.last_len) : write_next_free(memo, at.head);
    if (status >= 0 && seek_to(memo, static_cast<uint64_t>(old) * memo->block_size, DBT_PREFIX_SIZE) >= 0)
        (void)write_bytes(memo, prefix, DBT_PREFIX_SIZE);
}

static Status
store_counted(MemoFile* memo, int32_t* block, const uint8_t* bytes, uint32_t length, bool rewrite)
{
    uint32_t block_size = memo->block_size;
    int64_t size = 0;
    if (file_size(memo->file, &size) < 0)
        return XDB_PASS(LastStatus);
    uint32_t end = dbt_blocks_in_file(size, block_size);
    uint64_t file_blocks = (static_cast<uint64_t>(size) + block_size - 1) / block_size;
    uint64_t need = (static_cast<uint64_t>(length) + DBT_PREFIX_SIZE + block_size - 1) / block_size;
    if (end > memo->block_count)
        memo->block_count = end;

    // A rewrite stays where it is when the old memo's blocks hold it; a
    // block without a memo prefix frees nothing.
    uint32_t freed = 0;
    uint32_t freed_len = 0;
    uint8_t prefix[DBT_PREFIX_SIZE];
    if (rewrite) {
        if (*block < 1 || static_cast<uint32_t>(*block) > memo->block_count)
            return XDB_FAIL(XDB_E_REPOSITION);
        uint32_t old = static_cast<uint32_t>(*block);
        if (read_block_head(memo, old, prefix) < 0)
            return XDB_PASS(LastStatus);
        if (is_memo_prefix(prefix)) {
            uint32_t total = get_u32le(prefix + DBT_PREFIX_LENGTH);
            if (static_cast<uint64_t>(old) * block_size + total > static_cast<uint64_t>(size))
                return XDB_FAIL(XDB_E_CORRUPTED);
            uint64_t old_blocks = (static_cast<uint64_t>(total) + block_size - 1) / block_size;
            if (old_blocks < 1)
                old_blocks = 1;
            if (old_blocks >= need) {
                if (write_counted_memo(memo, old, bytes, length, need) < 0)
                    return XDB_PASS(LastStatus);
                return 0;
            }
            freed = old;
            freed_len = static_cast<uint32_t>(old_blocks);
        }
    }

    Placement at;
    if (place_counted(memo, end, file_blocks, need, &at) < 0)
        return XDB_PASS(LastStatus);
    if (at.block > MAX_MEMO_BLOCK)
        return XDB_FAIL(XDB_E_REPOSITION);
    // In a sound file the runs and memos that change below lie apart from
    // the memo's new blocks; a chain whose runs overlap would have them
    // written into the new memo.
    uint64_t memo_end = static_cast<uint64_t>(at.block) + need;
    auto overlaps = [&](uint32_t first, uint64_t count) {
        return first != 0 && first < memo_end && first + count > at.block;
    };
    uint64_t head_blocks = (DBT_PREFIX_SIZE + block_size - 1) / block_size;
    if (overlaps(at.unlink, head_blocks) || overlaps(at.last, head_blocks) || overlaps(freed, freed_len))
        return XDB_FAIL(XDB_E_CORRUPTED);

    // The chain lets go of the memo's blocks before the memo is written: the
    // taken run is unlinked, and a memo at the file's end moves the chain's
    // end (the last run's link, or an empty chain's head) past it. A write
    // that fails anywhere then leaves a chain that names no block of the
    // memo: at worst its blocks are lost, never handed out twice or read as
    // a run.
    uint32_t end_link = at.count;
    if (at.unlink && write_run_head(memo, at.unlink, at.unlink_to, at.unlink_len) < 0)
        return XDB_PASS(LastStatus);
    if (at.last && at.count != end && write_run_head(memo, at.last, end_link, at.last_len) < 0)
        return XDB_PASS(LastStatus);
    if (at.head != memo->next_free && write_next_free(memo, at.head) < 0)
        return XDB_PASS(LastStatus);
    if (write_counted_memo(memo, at.block, bytes, length, need) < 0)
        return XDB_PASS(LastStatus);
    memo->block_count = at.count;

    // The old blocks of a moved memo join the chain as its last run once
    // the new memo stands: their run head replaces the memo's prefix, then
    // the chain's last link (or an empty chain's head) names them.
    if (freed) {
        Status status = write_run_head(memo, freed, at.count, freed_len);
        if (status >= 0)
            status = at.last ? write_run_head(memo, at.last, freed, at.last_len) : write_next_free(memo, freed);
        if (status < 0) {
            restore_old_memo(memo, freed, prefix, at);
            return XDB_PASS(status);
        }
    }
    *block = static_cast<int32_t>(at.block);
    return 0;
}

// ---- Terminated layout ----------------------------------------------------------

// Collects folded output and writes it in pieces; with no file it only
// counts.
struct FoldSink {
    const MemoFile* memo;  // nullptr: measure only
    uint64_t total;
    uint32_t used;
    Status status;
    uint8_t buffer[FILL_PIECE];
};

static void
sink_flush(FoldSink* sink)
{
    if (sink->memo && sink->used > 0 && sink->status >= 0)
        sink->status = write_bytes(sink->memo, sink->buffer, sink->used);
    sink->used = 0;
}

static void
sink_put(FoldSink* sink, const uint8_t* bytes, uint64_t count)
{
    sink->total += count;
    if (!sink->memo)
        return;
    while (count > 0 && sink->status >= 0) {
        uint32_t room = FILL_PIECE - sink->used;
        uint32_t piece = count < room ? static_cast<uint32_t>(count) : room;
        std::memcpy(sink->buffer + sink->used, bytes, piece);
        sink->used += piece;
        bytes += piece;
        count -= piece;
        if (sink->used == FILL_PIECE)
            sink_flush(sink);
    }
}

// Folds the text into lines of at most `width` bytes. A carriage return
// within `width` bytes of the line's start ends the line (it and the byte
// after it are kept). Otherwise the line takes whole words, each ending just
// after its blank, while they fit; a first word that does not fit is cut
// after `width` bytes. A soft return follows every line but the last.
static void
fold_text(const uint8_t* text, uint64_t length, uint32_t width, FoldSink* sink)
{
    static constexpr uint8_t soft_return[2] = {DBT_SOFT_RETURN, 0x0A};
    uint64_t start = 0;
    while (start < length) {
        uint64_t rest = length - start;
        uint64_t window = rest < static_cast<uint64_t>(width) + 1 ? rest : width + 1;
        const void* cr = std::memchr(text + start, CARRIAGE_RETURN, static_cast<size_t>(window));
        if (cr) {
            uint64_t line_end = static_cast<uint64_t>(static_cast<const uint8_t*>(cr) - text) + 2;
            if (line_end > length)
                line_end = length;
            sink_put(sink, text + start, line_end - start);
            start = line_end;
            continue;
        }
        uint64_t line = 0;
        while (start + line < length) {
            uint64_t word_end = start + line;
            uint64_t limit = start + width + 1;  // no word reaching here fits
            while (word_end < length && word_end < limit && text[word_end] != BLANK)
                ++word_end;
            if (word_end < length && word_end < limit)
                ++word_end;  // the blank belongs to its word
            if (word_end - start > width)
                break;
            line = word_end - start;
        }
        if (line == 0)
            line = rest < width ? rest : width;
        sink_put(sink, text + start, line);
        start += line;
        if (start < length)
            sink_put(sink, soft_return, sizeof soft_return);
    }
}

static uint64_t
blocks_for(uint64_t bytes)
{
    return (bytes + DBT_TERMINATED_BLOCK - 1) / DBT_TERMINATED_BLOCK;
}

// Whether the memo at `block` occupies at least `need` blocks. Its length
// is found by its first 0x1A; only the blocks that matter are read, and a
// memo without an end before the end of the file does not hold the new one.
static Status
old_memo_holds(const MemoFile* memo, uint32_t block, uint64_t need, bool* holds)
{
    *holds = need <= 1;
    if (*holds)
        return 0;
    if (seek_to(memo, static_cast<uint64_t>(block) * DBT_TERMINATED_BLOCK, 0) < 0)
        return XDB_PASS(LastStatus);
    // The memo holds `need` blocks exactly when its first 0x1A is not in
    // its first (need - 1) x 512 bytes.
    uint8_t piece[DBT_TERMINATED_BLOCK];
    for (uint64_t scanned = 0; scanned + 1 < need; ++scanned) {
        Status status = file_read(memo->file, piece, sizeof piece);
        uint32_t arrived = sizeof piece;
        if (status < 0) {
            arrived = LastReadCount > 0 ? static_cast<uint32_t>(LastReadCount) : 0;
            LastStatus = 0;
        }
        if (std::memchr(piece, DBT_END_OF_MEMO, arrived) || arrived < sizeof piece)
            return 0;
    }
    *holds = true;
    return 0;
}

static Status
store_terminated(MemoFile* memo, int32_t* block, const uint8_t* bytes, uint32_t length, bool rewrite,
                 uint32_t width)
{
    bool folding = width != 0 && memo->kind != DBT_KIND_NO_FOLDING;
    FoldSink* sink = nullptr;
    uint64_t stored = length;
    if (folding) {
        if (mem_alloc_n(&sink, 1) < 0)
            return XDB_PASS(LastStatus);
        fold_text(bytes, length, width, sink);
        stored = sink->total;
    }
    static constexpr uint8_t end_pair[2] = {DBT_END_OF_MEMO, DBT_END_OF_MEMO};

    Status status = 0;
    uint32_t position = 0;
    bool in_place = false;
    if (rewrite) {
        if (*block < 1 || static_cast<uint32_t>(*block) > memo->block_count)
            status = XDB_FAIL(XDB_E_REPOSITION);
        bool holds = false;
        if (status >= 0)
            status = old_memo_holds(memo, static_cast<uint32_t>(*block), blocks_for(stored + 2), &holds);
        if (status >= 0 && holds) {
            position = static_cast<uint32_t>(*block);
            in_place = true;
        }
    }

    int64_t size = 0;
    if (status >= 0 && !in_place && file_size(memo->file, &size) < 0)
        status = XDB_PASS(LastStatus);
    uint32_t next_free = memo->next_free;
    if (status >= 0 && !in_place) {
        // A new memo goes at the next free block, but never before the end
        // of what the file holds (a header left behind by another writer).
        position = next_free;
        uint32_t end = dbt_blocks_in_file(size, DBT_TERMINATED_BLOCK);
        if (position < end)
            position = end;
        uint64_t after = position + (stored + 2) / DBT_TERMINATED_BLOCK + 1;
        if (position > MAX_MEMO_BLOCK || after > MAX_BLOCK_COUNT)
            status = XDB_FAIL(XDB_E_REPOSITION);
        next_free = static_cast<uint32_t>(after);
    }
    if (status >= 0)
        status = seek_to(memo, static_cast<uint64_t>(position) * DBT_TERMINATED_BLOCK, stored + 2);
    if (status >= 0) {
        if (folding) {
            *sink = FoldSink{memo, 0, 0, 0, {}};
            fold_text(bytes, length, width, sink);
            sink_flush(sink);
            status = sink->status;
        } else {
            status = write_bytes(memo, bytes, length);
        }
    }
    if (sink)
        (void)mem_free(sink);
    if (status >= 0)
        status = write_bytes(memo, end_pair, sizeof end_pair);
    if (status < 0)
        return XDB_PASS(LastStatus);

    if (!in_place && write_next_free(memo, next_free) < 0)
        return XDB_PASS(LastStatus);
    if (position > memo->block_count)
        memo->block_count = position;
    *block = static_cast<int32_t>(position);
    return 0;
}

// ---- Common steps ---------------------------------------------------------------

static Status
store_memo(int32_t memo_handle, int32_t* block, const uint8_t* bytes, uint32_t length, uint32_t mode)
{
    if (dbt_select(memo_handle) < 0)
        return XDB_PASS(LastStatus);
    MemoFile* memo = CurrentMemo;
    if (memo->mode_flags & MODE_READ_ONLY)
        return XDB_FAIL(XDB_E_READ_ONLY);
    memo->window_length = 0;
    memo->window_at_end = 0;

    bool locked_here = false;
    if ((memo->mode_flags & MODE_AUTO_LOCK) && memo->lock_state != DBT_LOCK_HELD) {
        if (dbt_lock() < 0)
            return XDB_PASS(LastStatus);
        locked_here = true;
    }
    Status status = 0;
    if ((memo->mode_flags & MODE_SHARED) && memo->lock_state != DBT_LOCK_HELD)
        status = XDB_FAIL(XDB_E_NOT_LOCKED);

    uint32_t width = mode & MODE_WIDTH_MASK;
    uint32_t action = mode & MODE_HIGH_MASK;
    if (status >= 0 && ((width != 0 && width < DBT_FOLD_MIN_WIDTH) || width > DBT_FOLD_MAX_WIDTH))
        status = XDB_FAIL(XDB_E_MEMO_LINE_LENGTH);
    if (status >= 0 && ((action != DBT_WRITE_APPEND && action != DBT_WRITE_REWRITE) ||
                        memo->kind == DBT_KIND_REFUSED || (mode >> 16) != 0))
        status = XDB_FAIL(XDB_E_INVALID_COMMAND);
    // The terminated layout ends a memo at its first 0x1A: bytes holding one
    // would read back cut, so they are refused before anything is written.
    if (status >= 0 && memo->kind != DBT_KIND_COUNTED && std::memchr(bytes, DBT_END_OF_MEMO, length))
        status = XDB_FAIL(XDB_E_BAD_DATA);

    if (status >= 0) {
        bool rewrite = action == DBT_WRITE_REWRITE;
        if (!rewrite)
            *block = static_cast<int32_t>(memo->block_count);
        status = memo->kind == DBT_KIND_COUNTED ? store_counted(memo, block, bytes, length, rewrite)
                                                : store_terminated(memo, block, bytes, length, rewrite, width);
        if (status < 0)
            status = XDB_PASS(status);
    }

    if (locked_here) {
        Status unlocked = dbt_unlock();
        if (status >= 0 && unlocked < 0)
            status = XDB_PASS(unlocked);
    }
    return eng_set_status(status);
}

Status
dbt_write_text(int32_t memo_handle, int32_t* block, const char* text, uint32_t mode)
{
    if (!text || !block)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    size_t length = std::strlen(text);
    if (length == 0)
        return XDB_FAIL(XDB_E_BAD_DATA);
    if (length > MAX_MEMO_LENGTH)
        return XDB_FAIL(XDB_E_BAD_DATA);
    return store_memo(memo_handle, block, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(length),
                      mode);
}

Status
dbt_write_raw(int32_t memo_handle, int32_t* block, const void* bytes, int32_t count, uint32_t mode)
{
    if (!bytes || !block)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (count <= 0)
        return XDB_FAIL(XDB_E_BAD_DATA);
    return store_memo(memo_handle, block, static_cast<const uint8_t*>(bytes), static_cast<uint32_t>(count), mode);
}
