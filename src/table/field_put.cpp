// Putting values in engine form into the work record as the stored text of
// each field type.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/number.h"
#include "core/date.h"
#include "table/table.h"

// Each put replaces the bytes of one field in the work record. A name is turned into a field
// number, the handle and number are checked, and dbf_put_value then chooses the conversion by
// field type. Conversions test the value before they touch the record, so a refused value leaves
// the field as it was. Rounded numbers and truncated texts are stored all the same and reported by
// a warning status.
static constexpr const char* UNIT = "C_ALL/DFPUT";


static Status
put_numeric(const FieldDesc& field, uint8_t* stored, double value)
{
    // A value without a decimal form (infinity, not a number) is no number
    // the field could hold.
    if (!std::isfinite(value))
        return XDB_FAIL(XDB_E_BAD_DATA);
    // A finite double can have 309 digits before the point, so the text may be far longer than the
    // field until the width test below refuses it.
    char text[700];
    int printed = num_format_fixed(text, sizeof text, field.length, static_cast<int>(field.decimals), value);
    // In a field of length 6 with 2 decimals, 123.456 fits as 123.46, while 1234.5 needs the seven
    // characters of 1234.50 and is refused.
    if (printed < 0 || printed >= static_cast<int>(sizeof text) || printed > field.length)
        return XDB_FAIL(XDB_E_BAD_DATA);
    // The text is read back as dbf_get_number would read it, so the limit and the rounding test
    // apply to what is really stored: 123.456 comes back as 123.46 and gives the warning, 2.5
    // comes back from 2.50 unchanged.
    double back = dbf_text_to_double(text, static_cast<size_t>(printed));
    if (back > field.max_value)
        return XDB_FAIL(XDB_E_BAD_DATA);
    std::memcpy(stored, text, static_cast<size_t>(field.length));
    LastStatus = back != value ? XDB_W_NUMERIC_ROUNDED : 0;
    return LastStatus;
}

static Status
put_date(const FieldDesc& field, uint8_t* stored, const uint8_t* value)
{
    // The extra byte keeps the text zero-terminated even when the value fills all DATE_TEXT_SIZE
    // characters.
    char text[DATE_TEXT_SIZE + 1] = {};
    std::memcpy(text, value, strnlen(reinterpret_cast<const char*>(value), DATE_TEXT_SIZE));
    size_t length = static_cast<size_t>(field.length);
    size_t width = length < 8 ? length : 8;
    // An empty text counts as blank too: the loop ends at once and the field is cleared without
    // parsing.
    bool blank = true;
    for (const char* c = text; *c && blank; ++c)
        blank = *c == ' ';
    if (blank) {
        std::memset(stored, ' ', length);
        LastStatus = 0;
        return 0;
    }
    int32_t year = 0, month = 0, day = 0;
    Status read = date_from_text(&year, &month, &day, text, Engine.date_format);
    if (read < 0)
        return XDB_PASS(read);
    // A text with other characters than blanks can still hold no date; it clears the field as
    // well, matching how dbf_get_date treats this status.
    if (read == XDB_W_FILE_EMPTY) {
        std::memset(stored, ' ', length);
        LastStatus = 0;
        return 0;
    }
    char out[DATE_TEXT_SIZE] = {};
    if (date_to_text(out, DATE_YYYYMMDD, year, month, day) < 0)
        return XDB_PASS(LastStatus);
    // A field longer than 8 bytes ends in blanks, and a shorter one takes only the first
    // characters of the date.
    std::memset(stored, ' ', length);
    std::memcpy(stored, out, width);
    LastStatus = 0;
    return 0;
}

static Status
put_block(const FieldDesc& field, uint8_t* stored, const uint8_t* value)
{
    uint32_t block = 0;
    std::memcpy(&block, value, sizeof block);
    // The decimal block number, right-aligned in the field.
    char digits[10];
    int count = 0;
    // The lowest digit comes first, and the loop runs at least once so that block 0 gives one
    // digit. The largest 32-bit value, 4294967295, just fills the ten places.
    do {
        digits[count++] = static_cast<char>('0' + block % 10);
        block /= 10;
    } while (block != 0);
    constexpr int TEXT_CAPACITY = 32;
    int printed = field.length > count ? field.length : count;
    // No number is cut: 12345 does not go into a 4-byte field.
    if (printed >= TEXT_CAPACITY || printed > field.length)
        return XDB_FAIL(XDB_E_BAD_DATA);
    std::memset(stored, ' ', static_cast<size_t>(field.length - count));
    // Filled from the right: 305 in a 10-byte field becomes seven blanks and 305.
    for (int i = 0; i < count; ++i)
        stored[field.length - 1 - i] = static_cast<uint8_t>(digits[i]);
    LastStatus = 0;
    return 0;
}

Status
dbf_put_value(TableFile* table, int32_t index, const uint8_t* value)
{
    const FieldDesc& field = table->fields[index];
    uint8_t* stored = table->work_record + field.offset;
    size_t length = static_cast<size_t>(field.length);
    LastStatus = 0;
    switch (field.type) {
    case 'C': {
        // Looking one byte past the field's length is enough to notice a longer text without
        // reading on: ABCDE for a 3-byte field gives 4, so ABC is stored with the warning.
        size_t given = strnlen(reinterpret_cast<const char*>(value), length + 1);
        std::memset(stored, ' ', length);
        if (given > length) {
            std::memcpy(stored, value, length);
            LastStatus = XDB_W_FIELD_TRUNCATED;
        } else {
            std::memcpy(stored, value, given);
        }
        return LastStatus;
    }
    case 'D':
        return put_date(field, stored, value);
    case 'N':
    case 'F': {
        double number = 0.0;
        // Copied bytewise, since the caller's pointer need not be aligned for a double.
        std::memcpy(&number, value, sizeof number);
        return put_numeric(field, stored, number);
    }
    case 'L': {
        // Both a blank and a question mark store a blank, which dbf_get_logical returns as a
        // question mark, so an unset value survives a get and a put.
        uint8_t stored_value = 0;
        switch (value[0]) {
        case 0x00: case 'F': case 'N': case 'f': case 'n': stored_value = 'F'; break;
        case 0x01: case 'T': case 'Y': case 't': case 'y': stored_value = 'T'; break;
        case ' ': case '?': stored_value = ' '; break;
        default: return XDB_FAIL(XDB_E_BAD_DATA);
        }
        if (length > 0)
            stored[0] = stored_value;
        return 0;
    }
    case 'M':
    case 'B':
        return put_block(field, stored, value);
    // Binary types are stored as given, without conversion; a shorter field takes only the leading
    // bytes.
    case DBF_BIN_DOUBLE:
        std::memcpy(stored, value, length < 8 ? length : 8);
        return 0;
    case DBF_BIN_LONG2:
    case DBF_BIN_LONG3:
    case DBF_BIN_LONG4:
        std::memcpy(stored, value, length < 4 ? length : 4);
        return 0;
    case DBF_BIN_SHORT5:
    case DBF_BIN_SHORT6:
        std::memcpy(stored, value, length < 2 ? length : 2);
        return 0;
    // Other types have no engine form: the record stays unchanged and the call succeeds.
    default:
        return 0;
    }
}

Status
dbf_put_field(int32_t table_handle, int32_t field, const void* value)
{
    // Has to come first: dbf_put_value uses the field number as an index without testing it, and
    // CurrentTable is read only after this check.
    if (dbf_check_field(table_handle, field) < 0)
        return XDB_PASS(LastStatus);
    if (!value)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    Status status = dbf_put_value(CurrentTable, field, static_cast<const uint8_t*>(value));
    if (status < 0)
        return XDB_PASS(status);
    return status;
}

Status
dbf_put_field_by_name(int32_t table_handle, const char* name, const void* value)
{
    int32_t field = 0;
    Status status = dbf_field_number(table_handle, &field, name);
    if (status < 0)
        return XDB_PASS(status);
    status = dbf_put_field(table_handle, field, value);
    if (status < 0)
        return XDB_PASS(status);
    return status;
}
