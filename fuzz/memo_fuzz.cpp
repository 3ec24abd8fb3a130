// Memo target: the input is a .dbt file, opened once in the counted layout
// and once in the terminated one. Every block that can start a memo is read
// four times: raw and as text as stored, then raw and as text without soft
// returns. One read of each pair hands out a new buffer, the other reads
// into a buffer kept from the reads before, as the driver's and the access
// layer's scans do. The two reads of a pair read the same memo of the same
// file: they must agree on the status and the bytes.
#include <cstring>

#include "fuzz_support.h"
#include "memo/memo.h"

static constexpr uint32_t BLOCKS_READ_AT_MOST = 256;

// The buffer offered to the reads into a room; a buffer other than the
// offer that such a read hands out takes its place.
struct Room {
    uint8_t* buffer = nullptr;
    size_t size = 0;
};

// After a read into the room: checks what it handed out and keeps it.
static void
keep_room(Room* room, bool read, uint8_t* bytes, size_t size)
{
    if (!read) {
        if (bytes)
            fuzz::fail("memo", "failed read into a room handed out a buffer");
        return;
    }
    if (!bytes || size == 0)
        fuzz::fail("memo", "read into a room succeeded without a buffer");
    if (bytes == room->buffer) {
        if (size != room->size)
            fuzz::fail("memo", "read into the room changed the room's size");
        return;
    }
    // The size handed back is that of the new buffer: its last byte must
    // lie inside it (the sanitizer proves it).
    volatile uint8_t last = bytes[size - 1];
    (void)last;
    (void)mem_free(room->buffer);
    room->buffer = bytes;
    room->size = size;
}

// The raw read of a pair; *bytes is the caller's on success.
static Status
read_raw(int32_t memo, int32_t block, int32_t option, uint8_t** bytes, int32_t* count)
{
    Status status = dbt_read_raw(memo, block, bytes, count, option);
    if (status >= 0) {
        if (!*bytes || *count < 0 || (*bytes)[*count] != 0)
            fuzz::fail("memo", "raw read without its count or terminating zero");
    } else if (*bytes) {
        fuzz::fail("memo", "failed raw read handed out a buffer");
    }
    return status;
}

static void
read_block(int32_t memo, int32_t block, Room* room)
{
    // As stored: raw into a new buffer, then text into the room.
    uint8_t* stored = nullptr;
    int32_t stored_count = -1;
    Status raw_status = read_raw(memo, block, DBT_READ_AS_STORED, &stored, &stored_count);
    char* text = nullptr;
    size_t size = room->size;
    Status text_status =
        dbt_read_text_into(memo, block, &text, DBT_READ_AS_STORED, reinterpret_cast<char*>(room->buffer), &size);
    keep_room(room, text_status >= 0, reinterpret_cast<uint8_t*>(text), size);
    if (text_status != raw_status)
        fuzz::fail("memo", "two reads of the same memo as stored differ in status");
    if (raw_status >= 0 && (room->size < static_cast<size_t>(stored_count) + 1 ||
                            std::memcmp(text, stored, static_cast<size_t>(stored_count) + 1) != 0))
        fuzz::fail("memo", "two reads of the same memo as stored differ in bytes");

    // Without soft returns: raw into the room, then text into a new buffer.
    uint8_t* bytes = nullptr;
    int32_t count = -1;
    size = room->size;
    Status status = dbt_read_raw_into(memo, block, &bytes, &count, DBT_READ_NO_SOFT_RETURNS, room->buffer, &size);
    if (status >= 0 && (!bytes || count < 0 || size < static_cast<size_t>(count) + 1 || bytes[count] != 0))
        fuzz::fail("memo", "raw read into a room without its count or terminating zero");
    keep_room(room, status >= 0, bytes, size);
    if (status != raw_status)
        fuzz::fail("memo", "a memo read without soft returns differs in status from the one as stored");
    if (status >= 0 && count > stored_count)
        fuzz::fail("memo", "removing soft returns made a memo longer");
    text = nullptr;
    text_status = dbt_read_text(memo, block, &text, DBT_READ_NO_SOFT_RETURNS);
    if (text_status != status)
        fuzz::fail("memo", "two reads of the same memo without soft returns differ in status");
    if (text_status >= 0) {
        if (!text)
            fuzz::fail("memo", "text read succeeded without a buffer");
        // The text's length is not handed out: it is compared up to the
        // first zero byte of the raw read, which the text must hold there.
        size_t first_zero = static_cast<size_t>(static_cast<const uint8_t*>(std::memchr(bytes, 0, count + 1u)) - bytes);
        if (strnlen(text, first_zero + 1) != first_zero || std::memcmp(text, bytes, first_zero) != 0)
            fuzz::fail("memo", "two reads of the same memo without soft returns differ in bytes");
        (void)mem_free(text);
    } else if (text) {
        fuzz::fail("memo", "failed text read handed out a buffer");
    }
    (void)mem_free(stored);
}

static void
read_memos(const std::string& path, uint32_t kind)
{
    int32_t memo = -1;
    if (dbt_open(&memo, path.c_str(), kind) < 0) {
        fuzz::expect_no_leaks("memo open refused");
        return;
    }
    if (dbt_select(memo) < 0)
        fuzz::fail("memo", "an open memo file cannot be selected");
    uint32_t blocks = CurrentMemo->block_count;
    if (blocks > BLOCKS_READ_AT_MOST)
        blocks = BLOCKS_READ_AT_MOST;
    Room room;
    for (int32_t block = 0; block <= static_cast<int32_t>(blocks) + 1; ++block)
        read_block(memo, block, &room);
    (void)mem_free(room.buffer);
    if (dbt_close(memo) < 0)
        fuzz::fail("memo", "a memo file that was only read did not close");
    fuzz::expect_no_leaks("memo closed");
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::start_engine();
    static const std::string path = fuzz::memory_file("m.dbt");
    if (!fuzz::write_bytes(path, data, size))
        return 0;
    read_memos(path, DBT_KIND_COUNTED);
    read_memos(path, DBT_KIND_DEFAULT);
    return 0;
}
