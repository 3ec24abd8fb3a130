// Memo files: reading a memo into a buffer that the caller owns.
//
// Counted layout: the memo at block b starts at byte b x block size with
//
//   Offset  Width  Content
//   0       4      FF FF 08 00 (not checked when reading)
//   4       4      total length: text length + 8
//   8       n      the text
//
// A total length below 8 is an empty text; one that reaches past the end of
// the file is refused before anything is allocated for it.
//
// Terminated layout: the text runs from byte b x 512 up to the first 0x1A.
// It is read block by block, at most 128 blocks (65,536 bytes); a longer
// text is returned cut there.
//
// Either way the buffer holds the text and one zero byte after it. With
// DBT_READ_NO_SOFT_RETURNS every 0x8D goes together with the byte after it.
#include <cstring>

#include "memo/memo.h"

static constexpr const char* UNIT = "C_ALL/TRGET";

// ---- Room for a counted memo's text ---------------------------------------
//
// A caller may offer a buffer of its own for the text; when the text and its
// zero byte do not fit there, a new buffer is taken, for such a caller of at
// least TEXT_ROOM_MINIMUM bytes, so that an offer made with it later fits
// most texts.

static constexpr size_t TEXT_ROOM_MINIMUM = 256;

struct TextRoom {
    uint8_t* offered;  // nullptr when none
    size_t size;       // in: of the offer; out: of the buffer taken
};

static Status
take_room(TextRoom* room, size_t size, uint8_t** out)
{
    if (room && room->offered && room->size >= size) {
        *out = room->offered;
        return 0;
    }
    size_t taken = room && size < TEXT_ROOM_MINIMUM ? TEXT_ROOM_MINIMUM : size;
    if (mem_alloc_n(out, taken) < 0)
        return LastStatus;
    if (room)
        room->size = taken;
    return 0;
}

// Frees a buffer of take_room, unless it is the caller's offer.
static void
drop_room(const TextRoom* room, uint8_t* buffer)
{
    if (!room || buffer != room->offered)
        (void)mem_free(buffer);
}

// ---- The read window ---------------------------------------------------------
//
// On a file that this process holds alone (or one read ahead: see
// dbt_read_ahead), counted memos are served from a window of the file's
// bytes: a read that follows the memo read before it (as a scan in record
// order does) fills the whole window, any other read one probe. A memo that lies wholly in the window needs no system call,
// and no size check either: its bytes are there. Whatever the window cannot
// serve (a long memo, a prefix or text cut by the end of the file, a failed
// allocation) takes the direct reads below, which report as they always do.

// Counted memos go through the window on a file held alone, and on a
// read-only one that reads ahead.
static bool
windowed(const MemoFile* memo)
{
    return memo->kind == DBT_KIND_COUNTED && (!(memo->mode_flags & MODE_SHARED) || memo->read_ahead);
}

static bool
window_holds(const MemoFile* memo, uint64_t offset, uint64_t count)
{
    return memo->window_length > 0 && offset >= memo->window_offset &&
           offset + count <= memo->window_offset + memo->window_length;
}

// Fills the window with up to `count` bytes from `offset`; false when that
// cannot be done (the window is then empty). A read cut short by the end of
// the file fills what arrived.
static bool
fill_window(MemoFile* memo, uint64_t offset, uint32_t count)
{
    Status saved = LastStatus;
    memo->window_length = 0;
    memo->window_at_end = 0;
    if (!memo->window && mem_alloc_n(&memo->window, DBT_WINDOW_SIZE) < 0) {
        LastStatus = saved;
        return false;
    }
    if (file_seek(memo->file, static_cast<int64_t>(offset)) < 0) {
        LastStatus = saved;
        return false;
    }
    uint32_t arrived = count;
    if (file_read(memo->file, memo->window, count) < 0) {
        arrived = LastReadCount > 0 ? static_cast<uint32_t>(LastReadCount) : 0;
        memo->window_at_end = 1;
    }
    LastStatus = saved;
    memo->window_offset = offset;
    memo->window_length = arrived;
    return true;
}

// The memo at `offset` from the window; *served is false when the direct
// reads must take it. *end is the file offset just past the memo when the
// window held its prefix, else 0.
static Status
read_counted_from_window(MemoFile* memo, uint64_t offset, uint8_t** out, uint32_t* length, bool* served,
                         uint64_t* end, TextRoom* room)
{
    *served = false;
    *end = 0;
    bool follows = offset >= memo->last_memo_end && offset - memo->last_memo_end < memo->block_size;
    if (!window_holds(memo, offset, DBT_PREFIX_SIZE) &&
        (!fill_window(memo, offset, follows ? DBT_WINDOW_SIZE : DBT_WINDOW_PROBE) ||
         !window_holds(memo, offset, DBT_PREFIX_SIZE)))
        return 0;
    uint32_t total = get_u32le(memo->window + (offset - memo->window_offset) + DBT_PREFIX_LENGTH);
    uint32_t text_length = total > DBT_PREFIX_SIZE ? total - DBT_PREFIX_SIZE : 0;
    uint64_t span = static_cast<uint64_t>(DBT_PREFIX_SIZE) + text_length;
    *end = offset + span;
    if (!window_holds(memo, offset, span) &&
        (span > DBT_WINDOW_SIZE || memo->window_at_end ||
         !fill_window(memo, offset, follows ? DBT_WINDOW_SIZE : static_cast<uint32_t>(span)) ||
         !window_holds(memo, offset, span)))
        return 0;

    uint8_t* text = nullptr;
    if (take_room(room, static_cast<size_t>(text_length) + 1, &text) < 0)
        return XDB_PASS(LastStatus);
    std::memcpy(text, memo->window + (offset - memo->window_offset) + DBT_PREFIX_SIZE, text_length);
    text[text_length] = 0;
    *out = text;
    *length = text_length;
    *served = true;
    return 0;
}

static Status
read_counted(MemoFile* memo, uint64_t offset, uint8_t** out, uint32_t* length, TextRoom* room)
{
    if (windowed(memo)) {
        bool served = false;
        uint64_t end = 0;
        Status status = read_counted_from_window(memo, offset, out, length, &served, &end, room);
        if (status < 0)
            return XDB_PASS(status);
        if (served) {
            memo->last_memo_end = offset + DBT_PREFIX_SIZE + *length;
            return 0;
        }
        // On a file held alone the window's bytes are the file's: a memo
        // whose prefix it held and that runs past the end of the file is
        // refused as the direct reads below would, without reading the
        // prefix again.
        if (end > 0 && !(memo->mode_flags & MODE_SHARED) &&
            end > static_cast<uint64_t>(memo->block_count - 1) * memo->block_size) {
            int64_t size = 0;
            if (file_size(memo->file, &size) < 0)
                return XDB_PASS(LastStatus);
            if (end > static_cast<uint64_t>(size))
                return XDB_FAIL(XDB_E_CORRUPTED);
        }
        if (file_seek(memo->file, static_cast<int64_t>(offset)) < 0)
            return XDB_PASS(LastStatus);
    }

    // The prefix and the start of the text in one read: a short memo
    // needs no second one. A read cut short by the file's end still brings
    // what is there.
    uint8_t head[DBT_HEAD_READ];
    Status status = file_read(memo->file, head, sizeof head);
    uint32_t arrived = status == 0 ? static_cast<uint32_t>(sizeof head)
                                   : LastReadCount > 0 ? static_cast<uint32_t>(LastReadCount) : 0;
    if (arrived < DBT_PREFIX_SIZE)
        return XDB_PASS(status < 0 ? status : XDB_FAIL(XDB_E_READ));
    LastStatus = 0;
    uint32_t total = get_u32le(head + DBT_PREFIX_LENGTH);
    uint32_t text_length = total > DBT_PREFIX_SIZE ? total - DBT_PREFIX_SIZE : 0;

    // Within the blocks known to be whole in the file (the last may be
    // partial) the text is there; past them the file is measured.
    uint64_t end = offset + DBT_PREFIX_SIZE + text_length;
    if (end > static_cast<uint64_t>(memo->block_count - 1) * memo->block_size) {
        int64_t size = 0;
        if (file_size(memo->file, &size) < 0)
            return XDB_PASS(LastStatus);
        if (end > static_cast<uint64_t>(size))
            return XDB_FAIL(XDB_E_CORRUPTED);
    }

    uint8_t* text = nullptr;
    if (take_room(room, static_cast<size_t>(text_length) + 1, &text) < 0)
        return XDB_PASS(LastStatus);
    uint32_t in_head = arrived - DBT_PREFIX_SIZE < text_length ? arrived - DBT_PREFIX_SIZE : text_length;
    std::memcpy(text, head + DBT_PREFIX_SIZE, in_head);
    // The rest from where the first read ended (the file's position).
    uint32_t rest = text_length - in_head;
    if (rest > 0) {
        if (arrived < sizeof head) {
            drop_room(room, text);
            return XDB_FAIL(XDB_E_READ);
        }
        status = rest > FILE_READ_LIMIT ? file_read_large(memo->file, text + in_head, rest)
                                        : file_read(memo->file, text + in_head, rest);
        if (status < 0) {
            drop_room(room, text);
            return XDB_PASS(status);
        }
    }
    text[text_length] = 0;
    *out = text;
    *length = text_length;
    memo->last_memo_end = offset + DBT_PREFIX_SIZE + text_length;
    return 0;
}

// *complete is false when the text was cut after 128 blocks. The buffer
// doubles its room in blocks when the next block does not fit, so that a
// long text is moved a few times, not once per block.
static Status
read_terminated(MemoFile* memo, uint8_t** out, uint32_t* length, bool* complete)
{
    uint8_t* text = nullptr;
    uint32_t room_blocks = 0;
    for (uint32_t blocks = 0; blocks < DBT_READ_MAX_BLOCKS; ++blocks) {
        uint32_t used = blocks * DBT_TERMINATED_BLOCK;
        if (blocks == room_blocks) {
            room_blocks = room_blocks == 0 ? 1 : room_blocks * 2;
            if (room_blocks > DBT_READ_MAX_BLOCKS)
                room_blocks = DBT_READ_MAX_BLOCKS;
            void* grown = text;
            if (mem_realloc(&grown, room_blocks * DBT_TERMINATED_BLOCK + 1) < 0) {
                (void)mem_free(text);
                return XDB_PASS(LastStatus);
            }
            text = static_cast<uint8_t*>(grown);
        }

        // A short read at the end of the file is not an error in itself:
        // the bytes that arrived may hold the end byte.
        Status status = file_read(memo->file, text + used, DBT_TERMINATED_BLOCK);
        uint32_t arrived = DBT_TERMINATED_BLOCK;
        if (status < 0) {
            arrived = LastReadCount > 0 ? static_cast<uint32_t>(LastReadCount) : 0;
            LastStatus = 0;
        }
        const void* end = std::memchr(text + used, DBT_END_OF_MEMO, arrived);
        if (end) {
            uint32_t text_length = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - text);
            text[text_length] = 0;
            *out = text;
            *length = text_length;
            *complete = true;
            return 0;
        }
        if (arrived < DBT_TERMINATED_BLOCK) {
            (void)mem_free(text);
            return XDB_FAIL(XDB_E_CORRUPTED);
        }
    }
    uint32_t text_length = DBT_READ_MAX_BLOCKS * DBT_TERMINATED_BLOCK;
    text[text_length] = 0;
    *out = text;
    *length = text_length;
    *complete = false;
    return 0;
}

// Drops every 0x8D together with the byte after it (a 0x8D at the very end
// goes alone); the zero byte moves along. Returns the new length. Each 0x8D
// is found with memchr and the bytes between two of them move down in one
// piece: most texts hold none and are only scanned.
static uint32_t
remove_soft_returns(uint8_t* text, uint32_t length)
{
    const void* found = std::memchr(text, DBT_SOFT_RETURN, length);
    if (!found)
        return length;
    uint32_t kept = static_cast<uint32_t>(static_cast<const uint8_t*>(found) - text);
    uint32_t at = kept;  // at a 0x8D
    while (length - at > 2) {
        uint32_t from = at + 2;
        found = std::memchr(text + from, DBT_SOFT_RETURN, length - from);
        uint32_t upto = found ? static_cast<uint32_t>(static_cast<const uint8_t*>(found) - text) : length;
        std::memmove(text + kept, text + from, upto - from);
        kept += upto - from;
        if (!found)
            break;
        at = upto;
    }
    text[kept] = 0;
    return kept;
}

static Status
read_memo(int32_t memo_handle, int32_t block, uint8_t** out, uint32_t* length, int32_t option, TextRoom* room)
{
    if (dbt_select(memo_handle) < 0)
        return XDB_PASS(LastStatus);
    MemoFile* memo = CurrentMemo;
    // Other openers of a shared memo file only ever add blocks: the file
    // is measured again only for a block past the ones it had.
    if ((memo->mode_flags & MODE_SHARED) && block > 0 && static_cast<uint32_t>(block) > memo->block_count &&
        dbt_reread_header() < 0)
        return XDB_PASS(LastStatus);
    if (block < 1 || static_cast<uint32_t>(block) > memo->block_count)
        return XDB_FAIL(XDB_E_REPOSITION);

    // A 32-bit block number times a block size of at most 16 KiB: 64-bit.
    uint64_t offset = static_cast<uint64_t>(block) * memo->block_size;
    // Counted memos read through the window position the file themselves
    // when the window cannot serve them; every other read starts here.
    if (!windowed(memo) && file_seek(memo->file, static_cast<int64_t>(offset)) < 0)
        return XDB_PASS(LastStatus);

    uint8_t* text = nullptr;
    uint32_t text_length = 0;
    bool complete = true;
    Status status = memo->kind == DBT_KIND_COUNTED
                        ? read_counted(memo, offset, &text, &text_length, room)
                        : read_terminated(memo, &text, &text_length, &complete);
    if (status < 0)
        return XDB_PASS(status);
    if (room && memo->kind != DBT_KIND_COUNTED)
        room->size = static_cast<size_t>(text_length) + 1;  // what the buffer holds at least

    if (option != DBT_READ_AS_STORED && option != DBT_READ_NO_SOFT_RETURNS) {
        drop_room(room, text);
        return XDB_FAIL(XDB_E_INVALID_COMMAND);
    }
    // A text cut after 128 blocks is handed back as read.
    if (option == DBT_READ_NO_SOFT_RETURNS && complete)
        text_length = remove_soft_returns(text, text_length);
    *out = text;
    *length = text_length;
    LastStatus = 0;
    return 0;
}

Status
dbt_read_text(int32_t memo_handle, int32_t block, char** text, int32_t option)
{
    if (!text)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    *text = nullptr;
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (read_memo(memo_handle, block, &bytes, &length, option, nullptr) < 0)
        return XDB_PASS(LastStatus);
    *text = reinterpret_cast<char*>(bytes);
    return 0;
}

Status
dbt_read_text_into(int32_t memo_handle, int32_t block, char** text, int32_t option, char* room,
                   size_t* room_size)
{
    if (!text || !room_size)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    *text = nullptr;
    TextRoom offer{reinterpret_cast<uint8_t*>(room), room ? *room_size : 0};
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (read_memo(memo_handle, block, &bytes, &length, option, &offer) < 0)
        return XDB_PASS(LastStatus);
    *text = reinterpret_cast<char*>(bytes);
    *room_size = offer.size;
    return 0;
}

Status
dbt_read_raw(int32_t memo_handle, int32_t block, uint8_t** bytes, int32_t* count, int32_t option)
{
    if (!bytes || !count)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    *bytes = nullptr;
    *count = 0;
    uint32_t length = 0;
    if (read_memo(memo_handle, block, bytes, &length, option, nullptr) < 0)
        return XDB_PASS(LastStatus);
    *count = static_cast<int32_t>(length);
    return 0;
}

Status
dbt_read_raw_into(int32_t memo_handle, int32_t block, uint8_t** bytes, int32_t* count, int32_t option, uint8_t* room,
                  size_t* room_size)
{
    if (!bytes || !count || !room_size)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    *bytes = nullptr;
    *count = 0;
    TextRoom offer{room, room ? *room_size : 0};
    uint32_t length = 0;
    if (read_memo(memo_handle, block, bytes, &length, option, &offer) < 0)
        return XDB_PASS(LastStatus);
    *count = static_cast<int32_t>(length);
    *room_size = offer.size;
    return 0;
}

Status
dbt_read_ahead(int32_t memo_handle)
{
    if (dbt_select(memo_handle) < 0)
        return XDB_PASS(LastStatus);
    MemoFile* memo = CurrentMemo;
    if (!(memo->mode_flags & MODE_READ_ONLY))
        return XDB_FAIL(XDB_E_INVALID_COMMAND);
    memo->read_ahead = 1;
    return 0;
}
