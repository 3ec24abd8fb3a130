// Building a tag's key for the current record: the tag's expression is
// evaluated against the table's work record and its value turned into the
// stored key form of its type.
//
//   result type            key
//   C, L, binary 1 to 6    the value's own bytes
//   D                      date key: the day number as a double (8 bytes)
//   N, F                   numeric key (12 bytes)
//   M and the rest         no key form: -207
//
// The buffer handed out holds at least key length + 1 bytes, zero beyond
// the key, so that a receiver may read the tag's key length from it;
// filling a character key with blanks to that length is the receiver's
// (key_pad).
#include <cstring>

#include "index/index.h"
#include "index/key_encoding.h"

static constexpr const char* UNIT = "C_ALL/MKMAKE";

Status
key_build(int32_t table_handle, int32_t tag_handle, uint8_t** key)
{
    if (!key)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    *key = nullptr;
    LastStatus = 0;
    if (mdx_tag_select(tag_handle) < 0)
        return XDB_PASS(LastStatus);
    const IndexTag* tag = CurrentTag;
    if (expr_evaluate(table_handle, tag->expression) < 0)
        return XDB_PASS(LastStatus);

    ExprValue value = ExprResult;
    ExprResult = ExprValue{nullptr, 0, 0};
    size_t key_size = value.length;
    Status status = 0;
    switch (value.type) {
    case 'C':
        key_size = std::strlen(reinterpret_cast<const char*>(value.buffer)) + 1;
        break;
    case 'L': case 1: case 2: case 3: case 4: case 5: case 6:
        break;
    case 'D': {
        // The date text is read whole before the key overwrites it.
        status = key_from_date(value.buffer, reinterpret_cast<const char*>(value.buffer), Engine.date_format);
        key_size = DATE_KEY_SIZE;
        break;
    }
    case 'N': case 'F': {
        double number = 0;
        std::memcpy(&number, value.buffer, sizeof number);
        void* resized = value.buffer;
        status = mem_realloc(&resized, NUMERIC_KEY_SIZE);
        if (status >= 0) {
            value.buffer = static_cast<uint8_t*>(resized);
            status = key_from_number(value.buffer, number);
        }
        key_size = NUMERIC_KEY_SIZE;
        break;
    }
    default:
        status = XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);
        break;
    }
    if (status >= 0 && key_size < static_cast<size_t>(tag->key_length) + 1) {
        void* resized = value.buffer;
        status = mem_realloc(&resized, static_cast<size_t>(tag->key_length) + 1);
        if (status >= 0)
            value.buffer = static_cast<uint8_t*>(resized);
    }
    if (status < 0) {
        (void)mem_free(value.buffer);
        return XDB_PASS(LastStatus < 0 ? LastStatus : status);
    }
    *key = value.buffer;
    LastStatus = 0;
    return 0;
}

void
key_pad(const IndexTag* tag, const uint8_t* key, uint8_t* work)
{
    if (tag->key_type == TAG_KEY_CHARACTER) {
        size_t text = strnlen(reinterpret_cast<const char*>(key), tag->key_length);
        std::memcpy(work, key, text);
        std::memset(work + text, ' ', tag->key_length - text);
    } else {
        std::memcpy(work, key, tag->key_length);
    }
}
