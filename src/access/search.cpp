// Keyed search by a typed value: the value becomes a key in the tag's
// stored form, and the tree search finds its entry.
#include <cstdio>
#include <cstring>

#include "access/access.h"
#include "core/date.h"
#include "core/number.h"
#include "index/btree.h"
#include "index/key_encoding.h"

static constexpr const char* UNIT = "access/SEARCH";

// A decimal text: optional sign, digits with at most one point, an optional
// exponent, nothing else.
static bool
is_decimal(const char* text)
{
    size_t i = 0, digits = 0;
    if (text[i] == '-' || text[i] == '+')
        ++i;
    bool point = false;
    for (; text[i]; ++i) {
        if (text[i] >= '0' && text[i] <= '9')
            ++digits;
        else if (text[i] == '.' && !point)
            point = true;
        else
            break;
    }
    if (digits == 0)
        return false;
    if (text[i] == 'E' || text[i] == 'e') {
        ++i;
        if (text[i] == '-' || text[i] == '+')
            ++i;
        size_t exponent = 0;
        for (; text[i] >= '0' && text[i] <= '9'; ++i)
            ++exponent;
        if (exponent == 0)
            return false;
    }
    return text[i] == '\0';
}

// The key of `value` for CurrentTag, key_length bytes (a character key is
// zero-terminated after them).
static Status
make_key(const AccessKey* value, uint8_t* key)
{
    const IndexTag* tag = CurrentTag;
    std::memset(key, 0, MDX_KEY_LENGTH_MAX + 1);
    switch (tag->key_type) {
    case TAG_KEY_CHARACTER:
        if (value->kind != ACCESS_VALUE_TEXT)
            return XDB_FAIL(XDB_E_KEY_TYPE);
        if (value->length > tag->key_length || (value->length && !value->bytes))
            return XDB_FAIL(XDB_E_KEY_LENGTH);
        std::memset(key, ' ', tag->key_length);
        if (value->length)
            std::memcpy(key, value->bytes, value->length);
        return 0;
    case 'F':
        if (value->kind != ACCESS_VALUE_NUMBER)
            return XDB_FAIL(XDB_E_KEY_TYPE);
        if (!value->decimal || !is_decimal(value->decimal))
            return XDB_FAIL(XDB_E_BAD_DATA);
        return key_from_number(key, num_parse(value->decimal, std::strlen(value->decimal)));
    case 'D': {
        if (value->kind != ACCESS_VALUE_DATE)
            return XDB_FAIL(XDB_E_KEY_TYPE);
        if (value->year < 1 || value->year > 9999 || value->day < 1 ||
            value->day > date_month_length(value->year, value->month))
            return XDB_FAIL(XDB_E_INVALID_DATE);
        char text[16];
        std::snprintf(text, sizeof text, "%04d%02d%02d", static_cast<int>(value->year),
                      static_cast<int>(value->month), static_cast<int>(value->day));
        return key_from_date(key, text, DATE_YYYYMMDD);
    }
    default:
        return XDB_FAIL(XDB_E_KEY_TYPE);
    }
}

// The search key of a prefix for CurrentTag: the text alone, zero-
// terminated, which the tree search compares as a prefix.
static Status
make_prefix(const AccessKey* value, uint8_t* key)
{
    const IndexTag* tag = CurrentTag;
    std::memset(key, 0, MDX_KEY_LENGTH_MAX + 1);
    if (tag->key_type != TAG_KEY_CHARACTER || value->kind != ACCESS_VALUE_TEXT)
        return XDB_FAIL(XDB_E_KEY_TYPE);
    if (value->length > tag->key_length || (value->length && !value->bytes) ||
        (value->length && std::memchr(value->bytes, 0, value->length)))
        return XDB_FAIL(XDB_E_KEY_LENGTH);
    if (value->length)
        std::memcpy(key, value->bytes, value->length);
    return 0;
}

Status
acc_search(const AccessTable* table, int32_t tag_number, const AccessKey* value, int32_t mode,
           AccessRecord* record)
{
    if (!table || !value || !record)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (mode != ACCESS_SEARCH_EXACT && mode != ACCESS_SEARCH_AT_OR_AFTER && mode != ACCESS_SEARCH_PREFIX &&
        mode != ACCESS_SEARCH_AT_OR_BEFORE)
        return XDB_FAIL(XDB_E_INVALID_COMMAND);
    if (tag_number < 0 || tag_number >= table->tag_count)
        return XDB_FAIL(XDB_E_TAG_HANDLE);
    int32_t tag_handle = table->tag_handles[tag_number];
    if (mdx_tag_select(tag_handle) < 0)
        return XDB_PASS(LastStatus);
    uint8_t wanted[MDX_KEY_LENGTH_MAX + 1];
    Status status = mode == ACCESS_SEARCH_PREFIX ? make_prefix(value, wanted) : make_key(value, wanted);
    if (status < 0)
        return status;
    if (mode == ACCESS_SEARCH_PREFIX && value->length == 0)
        return acc_walk(table, tag_number, ACCESS_FIRST, record);
    uint8_t key[MDX_KEY_LENGTH_MAX + 1];
    std::memcpy(key, wanted, sizeof key);
    uint32_t found = 0;
    // The engine's modes go by value on descending tags as well: at or
    // above stops on the smallest key not below the value, at or below on
    // the greatest key not above it. A prefix shorter than the key compares
    // as a prefix there.
    status = key_search(tag_handle, key, &found,
                        mode == ACCESS_SEARCH_AT_OR_BEFORE ? SEARCH_AT_OR_BELOW : SEARCH_AT_OR_ABOVE);
    if (status < 0)
        return XDB_PASS(status);
    if (status != 0) {
        LastStatus = status;
        return status;
    }
    // The walks go on from the entry found (key_search keeps the path, and
    // on a shared index in direct mode the saved entry).
    IndexTag* tag = CurrentTag;
    std::memcpy(tag->saved_key, key, tag->key_length);
    tag->saved_key[tag->key_length] = 0;
    tag->saved_record = found;
    if (mode == ACCESS_SEARCH_EXACT && key_compare(key, wanted, tag->key_type, tag->key_length) != 0) {
        LastStatus = XDB_W_KEY_NOT_FOUND;
        return XDB_W_KEY_NOT_FOUND;
    }
    if (mode == ACCESS_SEARCH_PREFIX && std::memcmp(key, value->bytes, value->length) != 0) {
        LastStatus = XDB_W_KEY_NOT_FOUND;
        return XDB_W_KEY_NOT_FOUND;
    }
    return acc_read(table, found, record);
}
