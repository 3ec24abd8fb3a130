// Fetching a memo field's contents for the host.
//
// The block number that the record readers delivered chooses the mode: above
// 0 an M field's text, cleaned for display; 0 or below a B field's bytes as
// stored (block -n), with their count as decimal text. Both buffers come from
// mem_alloc, so XDBFreePersistentMemoField releases either safely whatever
// its switch says.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "driver/driver.h"
#include "memo/memo.h"

static constexpr const char* UNIT = "driver/MEMO";

namespace {

constexpr uint8_t SOFT_RETURN_A = 0x8D;
constexpr uint8_t SOFT_RETURN_B = 0xEC;
constexpr uint8_t LINE_FEED = 0x0A;
constexpr uint8_t TAB = 0x09;
constexpr size_t LENGTH_TEXT_SIZE = 12;
constexpr size_t KEPT_TEXT_LIMIT = 16384;  // larger texts given back are freed

// A text buffer and its size in bytes.
struct TextBuffer {
    char* buffer;
    size_t size;
};

// The text handed to the host last, and one the host gave back. A host
// gives each text back before it fetches the next, as a scan does: the
// next text is read into the one given back instead of into a new buffer.
TextBuffer HandedOut;
TextBuffer GivenBack;

// Removes soft line breaks (0x8D or 0xEC followed by a line feed) and turns
// tabs into blanks, in place, in the zero-terminated text up to its first
// zero byte. Returns whether the text became shorter, its new length then in
// *cleaned.
bool
clean_memo_text(uint8_t* text, size_t* cleaned)
{
    // Up to the first byte that may change, the text stays as it is.
    static constexpr char CHANGED[] = {static_cast<char>(SOFT_RETURN_A), static_cast<char>(SOFT_RETURN_B),
                                       static_cast<char>(TAB), '\0'};
    size_t in = std::strcspn(reinterpret_cast<const char*>(text), CHANGED);
    if (text[in] == 0)
        return false;
    size_t length = in + std::strlen(reinterpret_cast<const char*>(text) + in);
    size_t out = in;
    for (; in < length; ++in) {
        uint8_t c = text[in];
        if ((c == SOFT_RETURN_A || c == SOFT_RETURN_B) && in + 1 < length && text[in + 1] == LINE_FEED) {
            ++in;
            continue;
        }
        text[out++] = c == TAB ? ' ' : c;
    }
    *cleaned = out;
    return out < length;
}

}  // namespace

extern "C" XDBAPI int32_t XDBCALL
XDBFetchPersistentMemoField(int32_t memo_handle, int32_t block, char** buffer, char* length_text)
{
    if (!buffer)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);

    if (block > 0) {
        char* text = nullptr;
        TextBuffer room = GivenBack;
        GivenBack = TextBuffer{};
        size_t size = room.size;
        Status status = dbt_read_text_into(memo_handle, block, &text, DBT_READ_AS_STORED, room.buffer, &size);
        if (room.buffer && text != room.buffer)
            mem_free(room.buffer);
        if (status < 0)
            return XDB_PASS(status);
        size_t length = 0;
        // Nothing removed (tabs may have become blanks): the engine's buffer
        // already holds exactly the text and its zero byte, and goes to the
        // host as it is.
        if (!clean_memo_text(reinterpret_cast<uint8_t*>(text), &length)) {
            *buffer = text;
            HandedOut = TextBuffer{text, size};
            return status;
        }
        char* copy = nullptr;
        if (mem_alloc_n(&copy, length + 1) < 0) {
            Status failure = LastStatus;
            mem_free(text);
            return XDB_PASS(failure);
        }
        std::memcpy(copy, text, length);
        mem_free(text);
        *buffer = copy;
        HandedOut = TextBuffer{copy, length + 1};
        return status;
    }

    if (!length_text)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    uint8_t* bytes = nullptr;
    int32_t count = 0;
    // The block travels negated. The most negative number has no negation
    // and names no block.
    int32_t raw_block = block == INT32_MIN ? INT32_MAX : -block;
    Status status = dbt_read_raw(memo_handle, raw_block, &bytes, &count, DBT_READ_AS_STORED);
    if (status < 0) {
        mem_free(bytes);
        bytes = nullptr;
        count = 0;
    }
    *buffer = reinterpret_cast<char*>(bytes);
    std::snprintf(length_text, LENGTH_TEXT_SIZE, "%ld", static_cast<long>(count));
    return status < 0 ? XDB_PASS(status) : status;
}

extern "C" XDBAPI int32_t XDBCALL
XDBFreePersistentMemoField(char** buffer, int32_t /*unused*/, int32_t /*free_switch*/)
{
    if (!buffer)
        return 0;
    char* given = *buffer;
    *buffer = nullptr;
    if (given && given == HandedOut.buffer) {
        TextBuffer back = HandedOut;
        HandedOut = TextBuffer{};
        if (!GivenBack.buffer && back.size <= KEPT_TEXT_LIMIT) {
            GivenBack = back;
            return 0;
        }
    }
    mem_free(given);
    return 0;
}

void
drv_release_memo_texts()
{
    mem_free(GivenBack.buffer);
    GivenBack = TextBuffer{};
    HandedOut = TextBuffer{};
}
