// Memo files: open, close, select, the file lock and the header refresh.
//
// Header of the counted layout (kind 2), 24 bytes at offset 0; the rest of
// block 0 carries no meaning:
//
//   Offset  Width  Content
//   0       4      next free block: the head of the free-run chain, or the
//                  first block after the used part of the file
//   4       4      0
//   8       8      table name: upper case, zero-terminated when shorter
//   16      2      0
//   18      1      2
//   19      1      1
//   20      2      block size in bytes (1 to 16,384)
//   22      2      0
//
// Header of the terminated layout (kinds 1, 3, 5, 6, 7), block 0 of 512
// bytes:
//
//   Offset  Width  Content
//   0       4      next free block
//   4       508    no meaning (other writers leave a block size at 20,
//                  which this layout ignores)
#include <cstring>

#include "memo/memo.h"

MemoFile* CurrentMemo;

static constexpr const char* UNIT = "C_ALL/TOPEN";

static constexpr size_t HDR_NEXT_FREE = 0;
static constexpr size_t HDR_BLOCK_SIZE = 20;
static constexpr size_t HDR_READ_SIZE = 24;

Status
dbt_select(int32_t memo_handle)
{
    void* block = nullptr;
    if (eng_check_handle(memo_handle, KIND_MEMO, &block) < 0)
        return XDB_FAIL(XDB_E_INVALID_HANDLE);
    CurrentMemo = static_cast<MemoFile*>(block);
    return 0;
}

uint32_t
dbt_blocks_in_file(int64_t file_size, uint32_t block_size)
{
    // A trailing part of a block counts when it holds more than the single
    // end byte that a new file carries: an unpadded last memo lives there.
    // Block numbers are 32-bit: blocks past the last of them cannot be
    // named, so a longer file counts as that many blocks.
    uint64_t size = file_size < 0 ? 0 : static_cast<uint64_t>(file_size);
    uint64_t blocks = size / block_size;
    if (size % block_size > 1)
        ++blocks;
    if (blocks > UINT32_MAX)
        blocks = UINT32_MAX;
    return blocks < 1 ? 1 : static_cast<uint32_t>(blocks);
}

static Status dbt_close_hook(int32_t handle);

Status
dbt_open(int32_t* memo_handle, const char* name, uint32_t switches)
{
    Engine.close_hooks[KIND_MEMO] = dbt_close_hook;
    if (!memo_handle || !name) {
        if (memo_handle)
            *memo_handle = -1;
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    }

    LastStatus = 0;
    void* block = nullptr;
    if (eng_alloc_handle(memo_handle, KIND_MEMO, sizeof(MemoFile), &block) < 0)
        return XDB_PASS(LastStatus);
    MemoFile* memo = static_cast<MemoFile*>(block);
    CurrentMemo = memo;

    // Auto-locking implies shared use with every write flushed; a read-only
    // file never writes, so it needs no locking of its own.
    if (switches & OPEN_AUTO_LOCK) {
        switches |= OPEN_DIRECT_FLUSH | OPEN_SHARED;
        if (switches & OPEN_READ_ONLY)
            switches &= ~OPEN_AUTO_LOCK;
    }
    uint32_t kind = switches & 0xFF;
    memo->file = NO_FILE;

    Status status = file_open(&memo->file, name, switches, &memo->mode_flags);
    int64_t size = 0;
    uint8_t header[HDR_READ_SIZE] = {};
    if (status >= 0) {
        memo->mode_flags |= MODE_DIRECT;
        if (switches & OPEN_DIRECT_FLUSH)
            memo->flush = 1;
        if (memo->mode_flags & MODE_SHARED) {
            memo->mode_flags |= MODE_COUNTERS_STALE;
            if (switches & OPEN_AUTO_LOCK)
                memo->mode_flags |= MODE_AUTO_LOCK;
        }
        if (kind == 0)
            kind = DBT_KIND_DEFAULT;
        if (kind == DBT_KIND_REFUSED || kind > DBT_KIND_LAST)
            status = XDB_FAIL(XDB_E_DBF_VERSION);
    }
    if (status >= 0 && file_size(memo->file, &size) < 0)
        status = XDB_PASS(LastStatus);
    if (status >= 0) {
        int32_t least = kind == DBT_KIND_COUNTED ? DBT_COUNTED_HEADER_SIZE : DBT_TERMINATED_BLOCK;
        if (size < least)
            status = XDB_FAIL(XDB_E_NOT_DBT);
    }
    if (status >= 0 && (file_seek(memo->file, 0) < 0 || file_read(memo->file, header, HDR_READ_SIZE) < 0))
        status = XDB_PASS(LastStatus);
    if (status >= 0) {
        memo->kind = static_cast<uint8_t>(kind);
        memo->next_free = get_u32le(header + HDR_NEXT_FREE);
        memo->block_size = DBT_TERMINATED_BLOCK;
        if (kind == DBT_KIND_COUNTED) {
            uint16_t block_size = get_u16le(header + HDR_BLOCK_SIZE);
            if (block_size == 0 || block_size > DBT_MAX_BLOCK_SIZE)
                status = XDB_FAIL(XDB_E_PAGE_SIZE);
            memo->block_size = block_size;
        }
    }
    if (status < 0) {
        if (memo->file != NO_FILE)
            (void)file_close(memo->file);
        eng_free_handle(*memo_handle);
        *memo_handle = -1;
        CurrentMemo = nullptr;
        return eng_set_status(status);
    }

    size_t length = std::strlen(name);
    if (length > DBT_NAME_CAPACITY - 1)
        length = DBT_NAME_CAPACITY - 1;
    std::memcpy(memo->file_name, name, length);
    memo->file_name[length] = '\0';
    memo->block_count = dbt_blocks_in_file(size, memo->block_size);
    LastStatus = 0;
    return 0;
}

Status
dbt_close(int32_t memo_handle)
{
    Status status = dbt_select(memo_handle);
    if (status < 0)
        return XDB_PASS(status);
    MemoFile* memo = CurrentMemo;
    // The read window goes first, so that no path leaves it behind; a memo
    // that stays open fills a new one when it needs it.
    (void)mem_free(memo->window);
    memo->window = nullptr;
    memo->window_length = 0;
    memo->window_at_end = 0;
    if (memo->lock_state == DBT_LOCK_HELD && (status = dbt_unlock()) < 0)
        return XDB_PASS(status);
    status = file_close(memo->file);
    memo->file = NO_FILE;
    if (status < 0)
        return XDB_PASS(status);
    eng_free_handle(memo_handle);
    CurrentMemo = nullptr;
    LastStatus = 0;
    return 0;
}

void
dbt_discard(int32_t memo_handle)
{
    Status saved = LastStatus;
    if (dbt_select(memo_handle) < 0) {
        LastStatus = saved;
        return;
    }
    MemoFile* memo = CurrentMemo;
    (void)mem_free(memo->window);
    memo->window = nullptr;
    if (memo->lock_state == DBT_LOCK_HELD)
        (void)dbt_unlock();
    if (memo->file != NO_FILE)
        (void)file_close(memo->file);
    memo->file = NO_FILE;
    eng_free_handle(memo_handle);
    CurrentMemo = nullptr;
    LastStatus = saved;
}

static Status
dbt_close_hook(int32_t handle)
{
    Status status = dbt_close(handle);
    if (status < 0)
        dbt_discard(handle);
    return eng_set_status(status);
}

static void
lock_range(const MemoFile* memo, uint32_t* offset, uint32_t* length)
{
    if (memo->kind == DBT_KIND_COUNTED) {
        *offset = DBT_LOCK_OFFSET_COUNTED;
        *length = DBT_LOCK_LENGTH_COUNTED;
    } else {
        *offset = DBT_LOCK_OFFSET_TERMINATED;
        *length = DBT_LOCK_LENGTH_TERMINATED;
    }
}

Status
dbt_lock()
{
    MemoFile* memo = CurrentMemo;
    // Holding the lock already: the header is as current as it can be, and
    // a second entry in the lock buffer would outlive the unlock.
    if (memo->lock_state == DBT_LOCK_HELD)
        return 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    lock_range(memo, &offset, &length);
    if (file_lock(memo->file, 0, offset, length) < 0)
        return XDB_PASS(LastStatus);
    memo->lock_state = DBT_LOCK_HELD;
    Status status = dbt_reread_header();
    if (status < 0)
        return XDB_PASS(status);
    memo->mode_flags &= ~MODE_COUNTERS_STALE;
    return 0;
}

Status
dbt_unlock()
{
    MemoFile* memo = CurrentMemo;
    if (memo->lock_state == DBT_LOCK_HELD) {
        uint32_t offset = 0;
        uint32_t length = 0;
        lock_range(memo, &offset, &length);
        if (file_lock(memo->file, 1, offset, length) < 0)
            return XDB_PASS(LastStatus);
        memo->lock_state = 0;
    }
    if (memo->mode_flags & MODE_SHARED)
        memo->mode_flags |= MODE_COUNTERS_STALE;
    return 0;
}

Status
dbt_reread_header()
{
    MemoFile* memo = CurrentMemo;
    uint8_t next_free[4];
    int64_t size = 0;
    if (file_seek(memo->file, HDR_NEXT_FREE) < 0 || file_read(memo->file, next_free, sizeof next_free) < 0 ||
        file_size(memo->file, &size) < 0)
        return XDB_PASS(LastStatus);
    memo->next_free = get_u32le(next_free);
    memo->block_count = dbt_blocks_in_file(size, memo->block_size);
    return 0;
}
