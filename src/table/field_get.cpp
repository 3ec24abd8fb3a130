// Taking field values out of the work record in their engine forms:
//
//   Type      Engine form
//   C         the stored bytes and a zero byte
//   D         the date in the current date format, zero-terminated
//   N, F      64-bit floating point
//   L         one byte, 0 or 1
//   M, B      signed 32-bit block number
//   1         the 8 stored bytes
//   2, 3, 4   the 4 stored bytes
//   5, 6      the 2 stored bytes
//   G, 12, 14 nothing
#include <cfloat>
#include <cstdlib>
#include <cstring>

#include "core/number.h"
#include "core/date.h"
#include "table/table.h"

static constexpr const char* UNIT = "C_ALL/DFGET";

struct BlankMask {
    int32_t format;
    const char* text;
};

// What an empty D field reads as, by date format.
static constexpr BlankMask BLANK_MASKS[] = {
    {2, "  /  /  "},    {8, "  /  /  "},    {10, "  /  /  "},   {3, "  /  /    "},
    {9, "  /  /    "},  {11, "  /  /    "}, {4, "  .  .  "},    {6, "  .  .  "},
    {5, "    .  .  "},  {7, "  .  .    "},  {12, "  -  -  "},   {13, "  -  -    "},
    {15, "        "},   {16, "      "},     {19, "    /   "},
};

static const char*
blank_mask(int32_t format)
{
    for (const BlankMask& mask : BLANK_MASKS)
        if (mask.format == format)
            return mask.text;
    return nullptr;
}

// Length of the decimal number at the start of text (after leading blanks):
// sign, digits, point, digits, exponent. Anything else ends it, so words such
// as "nan" or "inf" read as no number.
static size_t
number_prefix(const char* text, size_t length)
{
    size_t i = 0;
    while (i < length && text[i] == ' ')
        ++i;
    if (i < length && (text[i] == '-' || text[i] == '+'))
        ++i;
    size_t digits = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9') {
        ++i;
        ++digits;
    }
    if (i < length && text[i] == '.') {
        ++i;
        while (i < length && text[i] >= '0' && text[i] <= '9') {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return 0;
    if (i < length && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < length && (text[j] == '-' || text[j] == '+'))
            ++j;
        size_t exponent_digits = 0;
        while (j < length && text[j] >= '0' && text[j] <= '9') {
            ++j;
            ++exponent_digits;
        }
        if (exponent_digits > 0)
            i = j;
    }
    return i;
}

// Powers of ten that a double holds exactly.
static constexpr double EXACT_POWERS_OF_TEN[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The value of a number of at most 15 digits without exponent, as stored
// numbers mostly are: its digits as an integer divided by the power of ten
// of its decimals. Both are exact doubles and the division rounds once, so
// the result is the correctly rounded value that the general reader gives
// too. False for every other number (*value is then untouched), and where
// arithmetic runs in a wider format (x87), which would round the quotient
// twice. One walk over the text: blanks, sign, digits, point, digits.
static bool
short_number(const char* text, size_t length, double* value)
{
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
    size_t i = 0;
    while (i < length && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < length && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    uint64_t digits = 0;
    size_t count = 0;
    for (; i < length; ++i) {
        auto digit = static_cast<uint32_t>(static_cast<unsigned char>(text[i])) - '0';
        if (digit > 9)
            break;
        digits = digits * 10 + digit;
        ++count;
    }
    size_t decimals = 0;
    if (i < length && text[i] == '.') {
        for (++i; i < length; ++i) {
            auto digit = static_cast<uint32_t>(static_cast<unsigned char>(text[i])) - '0';
            if (digit > 9)
                break;
            digits = digits * 10 + digit;
            ++decimals;
        }
    }
    count += decimals;
    if (count == 0) {
        *value = 0.0;  // no digits: no number
        return true;
    }
    // Longer numbers and an exponent (even one without digits, which the
    // general path leaves out) go the general way.
    if (count > 15 || (i < length && (text[i] == 'e' || text[i] == 'E')))
        return false;
    double magnitude = static_cast<double>(digits) / EXACT_POWERS_OF_TEN[decimals];
    *value = negative ? -magnitude : magnitude;
    return true;
#else
    (void)text;
    (void)length;
    (void)value;
    return false;
#endif
}

double
dbf_text_to_double(const char* text, size_t length)
{
    double value = 0.0;
    if (short_number(text, length, &value))
        return value;
    size_t prefix = number_prefix(text, length);
    if (prefix == 0)
        return 0.0;
    return num_parse(text, prefix);
}

// Copies `want` stored bytes of a binary field; a shorter field fills with
// zero bytes.
static void
copy_binary(uint8_t* destination, const uint8_t* stored, int32_t length, size_t want, bool empty)
{
    std::memset(destination, 0, want);
    if (!empty)
        std::memcpy(destination, stored, static_cast<size_t>(length) < want ? static_cast<size_t>(length) : want);
}

// Whether the 8 bytes at text are all decimal digits, tested on all of them
// at once: each byte has 3 in its high half, and adding 6 to its low half
// does not carry out of it.
static bool
eight_digits(const uint8_t* text)
{
    uint64_t bytes = 0;
    std::memcpy(&bytes, text, sizeof bytes);
    constexpr uint64_t HIGH = 0xF0F0F0F0F0F0F0F0u;
    constexpr uint64_t THREES = 0x3030303030303030u;
    constexpr uint64_t SIXES = 0x0606060606060606u;
    return (bytes & HIGH) == THREES && ((bytes + SIXES) & HIGH) == THREES;
}

// The count of blanks that start a stored field; the field's length when
// it holds nothing else.
static size_t
leading_blanks(const uint8_t* stored, size_t length)
{
    size_t blanks = 0;
    while (blanks < length && stored[blanks] == ' ')
        ++blanks;
    return blanks;
}

Status
dbf_get_date(TableFile* table, int32_t index, int32_t* year, int32_t* month, int32_t* day)
{
    const FieldDesc& field = table->fields[index];
    const uint8_t* stored = table->work_record + field.offset;
    size_t length = static_cast<size_t>(field.length);
    // Eight digits of a valid date, as nearly every stored date is: the
    // numbers straight from the digits, as the text reader gives them.
    if (length >= 8 && eight_digits(stored)) {
        auto digit = [stored](size_t i) { return static_cast<int32_t>(stored[i] - '0'); };
        int32_t y = digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3);
        int32_t m = digit(4) * 10 + digit(5);
        int32_t dd = digit(6) * 10 + digit(7);
        if (m >= 1 && m <= 12 && dd >= 1 && dd <= date_month_length(y, m)) {
            *year = y;
            *month = m;
            *day = dd;
            LastStatus = 0;
            return 0;
        }
    }
    bool empty = leading_blanks(stored, length) == length;
    *year = *month = *day = 0;
    if (!empty) {
        char text[9] = {};
        std::memcpy(text, stored, length < 8 ? length : 8);
        Status read = date_from_text(year, month, day, text, DATE_YYYYMMDD);
        if (read < 0)
            return XDB_PASS(read);
        // Zero bytes in place of blanks also hold no date.
        empty = read == XDB_W_FILE_EMPTY;
    }
    LastStatus = empty ? XDB_W_FIELD_EMPTY : 0;
    return LastStatus;
}

Status
dbf_get_number(const TableFile* table, int32_t index, double* value)
{
    const FieldDesc& field = table->fields[index];
    const uint8_t* stored = table->work_record + field.offset;
    size_t length = static_cast<size_t>(field.length);
    size_t blanks = leading_blanks(stored, length);
    if (blanks == length) {
        *value = 0.0;
        LastStatus = XDB_W_FIELD_EMPTY;
        return LastStatus;
    }
    *value = dbf_text_to_double(reinterpret_cast<const char*>(stored) + blanks, length - blanks);
    LastStatus = 0;
    return 0;
}

Status
dbf_get_block(const TableFile* table, int32_t index, int32_t* block)
{
    const FieldDesc& field = table->fields[index];
    const uint8_t* stored = table->work_record + field.offset;
    size_t length = static_cast<size_t>(field.length);
    size_t blanks = leading_blanks(stored, length);
    if (blanks == length) {
        *block = 0;
        LastStatus = XDB_W_FIELD_EMPTY;
        return LastStatus;
    }
    int32_t value = 0;
    if (!num_parse_int32(reinterpret_cast<const char*>(stored) + blanks, length - blanks, &value))
        return XDB_FAIL(XDB_E_CORRUPTED);
    *block = value;
    LastStatus = 0;
    return 0;
}

Status
dbf_get_logical(const TableFile* table, int32_t index, uint8_t* value)
{
    const FieldDesc& field = table->fields[index];
    const uint8_t* stored = table->work_record + field.offset;
    size_t length = static_cast<size_t>(field.length);
    if (leading_blanks(stored, length) == length) {
        *value = '?';
        LastStatus = XDB_W_FIELD_EMPTY;
        return LastStatus;
    }
    switch (stored[0]) {
    case 0x00: case 'F': case 'N': case 'f': case 'n': *value = 0; break;
    case 0x01: case 'T': case 'Y': case 't': case 'y': *value = 1; break;
    default: break;
    }
    LastStatus = 0;
    return 0;
}

Status
dbf_get_value(TableFile* table, int32_t index, uint8_t* destination)
{
    const FieldDesc& field = table->fields[index];
    const uint8_t* stored = table->work_record + field.offset;
    size_t length = static_cast<size_t>(field.length);

    switch (field.type) {
    case 'N':
    case 'F': {
        double value = 0.0;
        Status status = dbf_get_number(table, index, &value);
        std::memcpy(destination, &value, sizeof value);
        return status;
    }
    case 'L':
        return dbf_get_logical(table, index, destination);
    case 'M':
    case 'B': {
        int32_t block = 0;
        Status status = dbf_get_block(table, index, &block);
        if (status < 0)
            return status;
        std::memcpy(destination, &block, sizeof block);
        return status;
    }
    case 'D': {
        int32_t year = 0, month = 0, day = 0;
        Status read = dbf_get_date(table, index, &year, &month, &day);
        if (read < 0)
            return XDB_PASS(read);
        if (read == XDB_W_FIELD_EMPTY) {
            const char* mask = blank_mask(Engine.date_format);
            if (mask)
                std::memcpy(destination, mask, std::strlen(mask) + 1);
            return LastStatus;
        }
        if (date_to_text(reinterpret_cast<char*>(destination), Engine.date_format, year, month, day) < 0)
            return XDB_PASS(LastStatus);
        LastStatus = 0;
        return 0;
    }
    default:
        break;
    }

    bool empty = leading_blanks(stored, length) == length;
    LastStatus = empty ? XDB_W_FIELD_EMPTY : 0;
    switch (field.type) {
    case 'C':
        std::memcpy(destination, stored, length);
        destination[length] = '\0';
        break;
    case DBF_BIN_DOUBLE:
    case DBF_BIN_LONG2:
    case DBF_BIN_LONG3:
    case DBF_BIN_LONG4:
    case DBF_BIN_SHORT5:
    case DBF_BIN_SHORT6:
        copy_binary(destination, stored, field.length, static_cast<size_t>(dbf_value_width(field)), empty);
        break;
    default:
        break;
    }
    return LastStatus;
}

Status
dbf_get_field(int32_t table_handle, int32_t field, void* destination)
{
    if (dbf_check_field(table_handle, field) < 0)
        return XDB_PASS(LastStatus);
    if (!destination)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    Status status = dbf_get_value(CurrentTable, field, static_cast<uint8_t*>(destination));
    if (status < 0)
        return XDB_PASS(status);
    return status;
}
