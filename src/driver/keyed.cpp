// Keyed reading: walking a tag in key order, and searching it for a key made
// of the host's values; the record found is delivered as by the read by
// number, except that B fields are not delivered.
//
// Key texts are those of the tags the driver creates: a text part stands in
// the key as a character field's text, cut or filled with blanks on the
// right to the part's width; a numeric part, as STR( prints it, is its
// decimal digits right-aligned by blanks on the left to the part's width. A
// search key with a single part is the host's text unchanged, or a number
// right-aligned in 8 characters.
#include <cstdio>
#include <cstring>

#include "core/number.h"
#include "driver/driver.h"
#include "index/btree.h"
#include "index/index.h"
#include "table/table.h"

static constexpr const char* UNIT = "driver/KEYED";

namespace {

constexpr size_t KEY_TEXT_SIZE = MDX_KEY_LENGTH_MAX + 1;
constexpr size_t NUMBER_WIDTH = 8;
constexpr size_t NUMBER_TEXT_SIZE = 16;

bool
is_wide(int16_t value_type)
{
    return value_type == XDB_PART_INT32 || value_type == XDB_PART_INT32_ALT;
}

// The host's numeric value at `at` in decimal: 32-bit for XDB_PART_INT32
// and its twin, otherwise the 16-bit value read as unsigned.
size_t
print_number(char* out, const uint8_t* at, int16_t value_type)
{
    int n = 0;
    if (is_wide(value_type)) {
        int32_t value = 0;
        std::memcpy(&value, at, sizeof value);
        n = std::snprintf(out, NUMBER_TEXT_SIZE, "%ld", static_cast<long>(value));
    } else {
        uint16_t value = 0;
        std::memcpy(&value, at, sizeof value);
        n = std::snprintf(out, NUMBER_TEXT_SIZE, "%u", static_cast<unsigned>(value));
    }
    return n > 0 ? static_cast<size_t>(n) : 0;
}

void
store_number(uint8_t* at, int16_t value_type, int32_t value)
{
    if (is_wide(value_type)) {
        std::memcpy(at, &value, sizeof value);
    } else {
        auto narrow = static_cast<int16_t>(value);
        std::memcpy(at, &narrow, sizeof narrow);
    }
}

// The search key of the host's key values, in `out` (KEY_TEXT_SIZE bytes).
Status
build_search_key(char* out, const KeyDesc& key, const uint8_t* values, uint16_t key_length)
{
    std::memset(out, 0, KEY_TEXT_SIZE);
    if (key.part_count < 1)
        return 0;
    if (!key.parts)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);

    char number[NUMBER_TEXT_SIZE];
    if (key.part_count == 1) {
        const KeyPartDesc* part = key.parts[0];
        if (!part)
            return XDB_FAIL(XDB_E_NULL_PARAMETER);
        if (part->value_type == XDB_PART_TEXT) {
            const char* text = reinterpret_cast<const char*>(values);
            std::memcpy(out, text, strnlen(text, KEY_TEXT_SIZE - 1));
        } else {
            print_number(number, values, part->value_type);
            std::snprintf(out, KEY_TEXT_SIZE, "%*s", static_cast<int>(NUMBER_WIDTH), number);
        }
        return 0;
    }

    // Several parts: each fills its width at the running position; whatever
    // lies past the key length is cut.
    size_t limit = key_length < KEY_TEXT_SIZE - 1 ? key_length : KEY_TEXT_SIZE - 1;
    size_t position = 0;
    for (int32_t i = 0; i < key.part_count && position < limit; ++i) {
        const KeyPartDesc* part = key.parts[i];
        if (!part)
            return XDB_FAIL(XDB_E_NULL_PARAMETER);
        size_t width = static_cast<uint16_t>(part->width);
        const uint8_t* at = values + part->offset;
        const char* text = nullptr;
        size_t text_length = 0;
        size_t lead = 0;
        if (part->value_type == XDB_PART_TEXT) {
            text = reinterpret_cast<const char*>(at);
            text_length = strnlen(text, width);
        } else {
            text_length = print_number(number, at, part->value_type);
            text = number;
            if (text_length < width)
                lead = width - text_length;
            else
                text_length = width;
        }
        for (size_t k = 0; k < width && position < limit; ++k, ++position) {
            if (k < lead || k >= lead + text_length)
                out[position] = ' ';
            else
                out[position] = text[k - lead];
        }
    }
    out[position] = '\0';
    return 0;
}

// Decodes a walked key text into the host's key-value buffer, part by part.
// A single part is the key's text up to its zero byte, or a number in its
// first 8 characters; in a key of several parts every part takes its width,
// as build_search_key lays them out. Nothing is read past the key.
Status
decode_key(const char* key_text, size_t key_size, const KeyDesc& key, uint8_t* values)
{
    if (key.part_count < 1)
        return 0;
    if (!key.parts || !values)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    size_t position = 0;
    for (int32_t i = 0; i < key.part_count; ++i) {
        const KeyPartDesc* part = key.parts[i];
        if (!part)
            return XDB_FAIL(XDB_E_NULL_PARAMETER);
        uint8_t* at = values + part->offset;
        size_t left = position < key_size ? key_size - position : 0;
        size_t width = key.part_count == 1 ? (part->value_type == XDB_PART_TEXT ? left : NUMBER_WIDTH)
                                            : static_cast<uint16_t>(part->width);
        if (width > left)
            width = left;
        const char* from = key_text + position;
        if (part->value_type == XDB_PART_TEXT) {
            size_t length = strnlen(from, width);
            std::memcpy(at, from, length);
            at[length] = 0;
        } else {
            int32_t value = 0;
            (void)num_parse_int32(from, width, &value);  // beyond 32 bits: the nearest limit
            store_number(at, part->value_type, value);
        }
        position += width;
    }
    return 0;
}

}  // namespace

extern "C" XDBAPI int32_t XDBCALL
XDBReadOrSearchRecordByKey(const int32_t* table_handle, const int32_t* tag_handle, void* key_values,
                           int32_t /*unused*/, int32_t mode, const KeyDesc* key, int16_t* key_found,
                           void* record, HostFieldDesc* const* fields, int16_t* nulls, int32_t* record_number,
                           int16_t* record_found, int32_t first_key)
{
    if (!table_handle || !tag_handle || !key_found || !record_number)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    bool from_first = static_cast<int16_t>(first_key) != 0;
    bool walking = mode == XDB_WALK_KEYS || mode == XDB_WALK_RECORDS;

    char key_text[KEY_TEXT_SIZE + 1] = {};
    uint32_t number = 0;
    Status status = 0;

    if (mode == XDB_SEARCH_AT_OR_BELOW_ONLY && from_first) {
        status = key_go_first(*tag_handle, reinterpret_cast<uint8_t*>(key_text), &number);
        if (status < 0) {
            *key_found = 0;
            return XDB_PASS(status);
        }
    }

    if (walking && from_first) {
        status = key_go_first(*tag_handle, reinterpret_cast<uint8_t*>(key_text), &number);
        if (status != 0) {
            *key_found = 0;
            return status < 0 ? XDB_PASS(status) : status;
        }
        *key_found = 1;
        *record_number = mode == XDB_WALK_RECORDS ? 1 : static_cast<int32_t>(number);
    } else if (walking) {
        status = key_go_next(*tag_handle, reinterpret_cast<uint8_t*>(key_text), &number);
        if (status != 0) {
            *key_found = 0;
            return status < 0 ? XDB_PASS(status) : status;
        }
        *key_found = 1;
        *record_number = static_cast<int32_t>(number);
        if (key) {
            size_t key_size = strnlen(key_text, CurrentTag ? CurrentTag->key_length : 0);
            if (CurrentTag && CurrentTag->key_type != TAG_KEY_CHARACTER)
                key_size = CurrentTag->key_length;
            status = decode_key(key_text, key_size, *key, static_cast<uint8_t*>(key_values));
            if (status < 0)
                return XDB_PASS(status);
        }
        if (mode == XDB_WALK_RECORDS) {
            int32_t current = 0;
            status = dbf_current_recno(*table_handle, &current);
            if (status != 0)
                return status < 0 ? XDB_PASS(status) : status;
            *record_number = current + 1;
        }
    } else {
        if (!key || !key_values) {
            *key_found = 0;
            return XDB_FAIL(XDB_E_NULL_PARAMETER);
        }
        status = mdx_tag_select(*tag_handle);
        if (status < 0) {
            *key_found = 0;
            return XDB_PASS(status);
        }
        uint16_t key_length = CurrentTag->key_length;
        status = build_search_key(key_text, *key, static_cast<const uint8_t*>(key_values), key_length);
        if (status < 0) {
            *key_found = 0;
            return XDB_PASS(status);
        }
        number = static_cast<uint32_t>(*record_number);
        status = key_search(*tag_handle, reinterpret_cast<uint8_t*>(key_text), &number, mode);
        if (status < 0) {
            *key_found = 0;
            return XDB_PASS(status);
        }
        // A single text part gets back the key at which the search stopped:
        // key length bytes and a zero byte.
        bool single_text = key->part_count == 1 && key->parts && key->parts[0] &&
                           key->parts[0]->value_type == XDB_PART_TEXT;
        if (single_text) {
            size_t back = key_length < KEY_TEXT_SIZE - 1 ? key_length : KEY_TEXT_SIZE - 1;
            key_text[back] = '\0';
            std::memcpy(key_values, key_text, back + 1);
        }
        *key_found = 1;
        LastStatus = 0;
        *record_number = static_cast<int32_t>(number);
    }

    if (LastStatus < 0)
        return status;
    return drv_deliver_record(*table_handle, record, fields, nulls, *record_number, record_found, false);
}
