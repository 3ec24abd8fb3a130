// Key encodings.
//
// Numeric key (types N and F), 12 bytes:
//   0      exponent: 0x34 + digits before the point; below 1, 0x34 less the
//          zeros between the point and the first significant digit
//   1      sign: 0x01 positive or zero, 0x81 negative
//   2..11  up to 20 decimal digits of "%lf", two per byte, high half first
// Zero (and anything printing as 0.000000) is 2E 01 00 ... 00.
// Other writers keep digit counts in byte 1 beside the sign and store zero
// as 34 01 00 ... 00; the comparison reads byte 1 by its sign bit alone and
// takes every key whose digits are all zero as the value it stands for,
// whatever its exponent byte:
//   sign clear, no digits   zero: equal to every other zero
//   sign set, no digits     a negative value printing as zero: after every
//                           other negative key, before every zero
// Values of 1e20 and more in magnitude have more digits before the point
// than the key holds; they are clamped to twenty nines with exponent 0x48,
// so they sort after every value that fits. NaN is keyed as zero.
//
// Date key (type D), 8 bytes: the day number as a little-endian double; an
// empty date is 1.0e100.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/date.h"
#include "index/key_encoding.h"

static constexpr const char* UNIT = "C_ALL/MKNUM";

namespace {

constexpr uint8_t EXPONENT_BASE = 0x34;
constexpr uint8_t SIGN_POSITIVE = 0x01;
constexpr uint8_t SIGN_NEGATIVE = 0x81;
constexpr int MAX_DIGITS = 20;

// Writes digit number `index` (0-based) into the packed digit bytes 2..11.
void
pack_digit(uint8_t* key, int index, char digit)
{
    uint8_t value = static_cast<uint8_t>(digit) & 0x0F;
    uint8_t& byte = key[2 + index / 2];
    if (index % 2 == 0)
        byte = static_cast<uint8_t>(value << 4);
    else
        byte = static_cast<uint8_t>(byte | value);
}

bool
is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The first digit after a decimal separator of one or more bytes.
const char*
past_separator(const char* separator)
{
    while (*separator && !is_digit(*separator))
        ++separator;
    return separator;
}

void
put_double_le(uint8_t* out, double value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

int32_t
sign_of(int difference)
{
    return difference < 0 ? -1 : (difference > 0 ? 1 : 0);
}

// Compares the bytes from length - 2 down to 0, unsigned.
int32_t
compare_low_bytes_descending(const uint8_t* a, const uint8_t* b, int32_t length)
{
    for (int32_t i = length - 2; i >= 0; --i)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

// The classes of numeric keys in value order; keys of different classes
// compare by class alone.
constexpr int32_t RANK_NEGATIVE = 0;
constexpr int32_t RANK_NEGATIVE_ZERO = 1;
constexpr int32_t RANK_ZERO = 2;
constexpr int32_t RANK_POSITIVE = 3;

// True when the digit bytes of a numeric key (2 up to the compare length,
// at most 11) are all zero.
bool
digits_zero(const uint8_t* key, int32_t length)
{
    int32_t end = length < static_cast<int32_t>(NUMERIC_KEY_SIZE) ? length : static_cast<int32_t>(NUMERIC_KEY_SIZE);
    if (end == static_cast<int32_t>(NUMERIC_KEY_SIZE)) {
        // The whole digit area (bytes 2 to 11), the usual case of every key
        // comparison, read as two words.
        uint64_t first = 0;
        uint16_t last = 0;
        std::memcpy(&first, key + 2, sizeof first);
        std::memcpy(&last, key + 10, sizeof last);
        return (first | last) == 0;
    }
    for (int32_t i = 2; i < end; ++i)
        if (key[i] != 0)
            return false;
    return true;
}

int32_t
numeric_rank(const uint8_t* key, int32_t length)
{
    bool negative = (key[1] & 0x80) != 0;
    if (digits_zero(key, length))
        return negative ? RANK_NEGATIVE_ZERO : RANK_ZERO;
    return negative ? RANK_NEGATIVE : RANK_POSITIVE;
}

}  // namespace

void
key_number_normalize(uint8_t* key, int32_t length)
{
    if (length < 2)
        return;
    key[1] &= 0x80;
    if (length > 2 && digits_zero(key, length))
        key[0] = static_cast<uint8_t>(EXPONENT_BASE - 6);
}

Status
key_from_number(uint8_t* out, double value)
{
    if (!out)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    std::memset(out, 0, NUMERIC_KEY_SIZE);
    out[0] = EXPONENT_BASE;
    out[1] = SIGN_POSITIVE;
    if (std::isnan(value))
        value = 0.0;

    if (std::fabs(value) >= 1e20) {
        if (value < 0)
            out[1] = SIGN_NEGATIVE;
        for (int i = 0; i < MAX_DIGITS; ++i)
            pack_digit(out, i, '9');
        out[0] = static_cast<uint8_t>(EXPONENT_BASE + MAX_DIGITS);
        return eng_set_status(0);
    }

    // Below 1e20 "%lf" prints at most 20 digits, the point and 6 decimals.
    char text[48];
    std::snprintf(text, sizeof text, "%lf", value);
    const char* p = text;
    while (*p == ' ')
        ++p;
    if (*p == '-') {
        out[1] = SIGN_NEGATIVE;
        ++p;
    } else if (*p == '+') {
        ++p;
    }
    while (*p == '0')
        ++p;

    // The decimal point is whatever follows the leading digits, so that a
    // host's numeric locale (a decimal comma) keys the same digits.
    int packed = 0;
    const char* point = p;
    while (is_digit(*point))
        ++point;
    if (!*point)
        point = nullptr;
    if (!point) {
        for (; is_digit(*p) && packed < MAX_DIGITS; ++p)
            pack_digit(out, packed++, *p);
        out[0] = static_cast<uint8_t>(EXPONENT_BASE + packed);
    } else if (p == point) {
        p = past_separator(point);
        int zeros = 0;
        while (*p == '0') {
            ++zeros;
            ++p;
        }
        for (; is_digit(*p) && packed < MAX_DIGITS; ++p)
            pack_digit(out, packed++, *p);
        out[0] = static_cast<uint8_t>(EXPONENT_BASE - zeros);
    } else {
        int before = static_cast<int>(point - p);
        for (; p < point; ++p)
            pack_digit(out, packed++, *p);
        for (p = past_separator(point); is_digit(*p) && packed < MAX_DIGITS; ++p)
            pack_digit(out, packed++, *p);
        out[0] = static_cast<uint8_t>(EXPONENT_BASE + before);
    }
    return eng_set_status(0);
}

double
key_day_number(int32_t year, int32_t month, int32_t day)
{
    int32_t before = 0;
    for (int32_t m = 1; m < month; ++m)
        before += date_month_length(year, m);
    return std::trunc(365.25 * (year - 1)) + day + before + 1721410.0;
}

Status
key_from_date(uint8_t* out, const char* text, int32_t format)
{
    constexpr const char* DATE_UNIT = "C_ALL/MKDATE";
    if (!out || !text)
        return eng_fail(DATE_UNIT, __LINE__, XDB_E_NULL_PARAMETER);
    // The text may share the key's buffer: read it whole first.
    char copy[DATE_TEXT_SIZE + 16];
    std::strncpy(copy, text, sizeof copy - 1);
    copy[sizeof copy - 1] = '\0';
    int32_t year = 0, month = 0, day = 0;
    Status status = date_from_text(&year, &month, &day, copy, format);
    if (status < 0) {
        eng_report(DATE_UNIT, __LINE__, status);
        return status;
    }
    double number = status == XDB_W_FILE_EMPTY ? EMPTY_DATE_KEY : key_day_number(year, month, day);
    put_double_le(out, number);
    return eng_set_status(0);
}

int32_t
key_compare(const uint8_t* a, const uint8_t* b, int32_t type, int32_t length)
{
    switch (type) {
    case 0:
    case 'C': {
        if (length <= 0)
            return -1;
        return sign_of(std::memcmp(a, b, static_cast<size_t>(length)));
    }
    case 'N':
    case 'F': {
        if (length > 2) {
            int32_t a_rank = numeric_rank(a, length);
            int32_t b_rank = numeric_rank(b, length);
            if (a_rank != b_rank)
                return a_rank < b_rank ? -1 : 1;
            if (a_rank == RANK_NEGATIVE_ZERO || a_rank == RANK_ZERO)
                return 0;
        }
        bool a_negative = (a[1] & 0x80) != 0;
        bool b_negative = (b[1] & 0x80) != 0;
        if (a_negative != b_negative)
            return a_negative ? -1 : 1;
        int32_t result = 0;
        if (a[0] != b[0])
            result = a[0] < b[0] ? -1 : 1;
        else
            for (int32_t i = 2; i < length; ++i)
                if (a[i] != b[i]) {
                    result = a[i] < b[i] ? -1 : 1;
                    break;
                }
        return a_negative ? -result : result;
    }
    case 'D':
    case 1:
    case 2:
    case 4:
    case 6: {
        if (length <= 0)
            return 0;
        uint8_t a_last = a[length - 1];
        uint8_t b_last = b[length - 1];
        if ((a_last ^ b_last) & 0x80)
            return (a_last & 0x80) ? -1 : 1;
        int32_t result = 0;
        if ((a_last & 0x7F) != (b_last & 0x7F))
            result = (a_last & 0x7F) < (b_last & 0x7F) ? -1 : 1;
        else
            result = compare_low_bytes_descending(a, b, length);
        bool floating = type == 'D' || type == 1 || type == 2;
        if (floating && (a_last & 0x80))
            return -result;
        return result;
    }
    case 3:
    case 5:
        for (int32_t i = length - 1; i >= 0; --i)
            if (a[i] != b[i])
                return a[i] < b[i] ? -1 : 1;
        return 0;
    case 'L':
        return a[0] == b[0] ? 0 : (a[0] < b[0] ? -1 : 1);
    default:
        return 0;
    }
}
