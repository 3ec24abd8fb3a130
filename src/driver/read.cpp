// Reading records by number and delivering their fields in the host's
// value representations.
//
// The host describes where each field goes with an array of HostFieldDesc,
// one per table field: a slot offset into its record buffer and, for
// numbers, the width it wants. Slots are written with memcpy: the host's
// offsets need not be aligned.
//
//   type  slot contents
//   C     the text without trailing blanks and a zero byte (length + 1 bytes)
//   D     signed 32-bit day number, -1 for no date
//   F N T by value type: 0/1 int8, 4/5/10 int32, 6/7 double x 100, else int16
//   L     signed 16-bit 0 or 1
//   M     signed 32-bit block number
//   B     the negated block number, so that the memo fetch can tell B from M
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/date.h"
#include "driver/driver.h"
#include "table/table.h"

static constexpr const char* UNIT = "driver/READ";

namespace {

constexpr int32_t GREGORIAN_START = 15821015;  // 15 October 1582 as yyyymmdd
constexpr int32_t DAY_NUMBER_BASE = 1720994;

// Truncates toward zero and saturates at the limits of T: a value that the
// host's width cannot hold arrives as the nearest value it can.
template <class T>
T
truncate_to(double value)
{
    if (std::isnan(value))
        return 0;
    double whole = std::trunc(value);
    constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double high = static_cast<double>(std::numeric_limits<T>::max());
    if (whole <= low)
        return std::numeric_limits<T>::min();
    if (whole >= high)
        return std::numeric_limits<T>::max();
    return static_cast<T>(whole);
}

template <class T>
void
put_slot(uint8_t* slot, T value)
{
    std::memcpy(slot, &value, sizeof value);
}

void
store_number(uint8_t* slot, int16_t value_type, double value)
{
    switch (value_type) {
    case XDB_VALUE_INT8: case XDB_VALUE_INT8_ALT:
        put_slot(slot, truncate_to<int8_t>(value));
        break;
    case XDB_VALUE_INT32: case XDB_VALUE_INT32_ALT: case XDB_VALUE_INT32_NULLABLE:
        put_slot(slot, truncate_to<int32_t>(value));
        break;
    case XDB_VALUE_DOUBLE_X100: case XDB_VALUE_DOUBLE_X100_ALT:
        put_slot(slot, value * 100.0);
        break;
    default:
        put_slot(slot, truncate_to<int16_t>(value));
        break;
    }
}

void
store_zero(uint8_t* slot, int16_t value_type)
{
    store_number(slot, value_type, 0.0);
}

// The decimal digits of text[from, from + count) of a text of `length`
// bytes, stopping at its end; other characters count as nothing. Not
// num_parse_int32: the parts of a date text stand at fixed places, and a
// separator among them is passed over rather than ending the number.
int32_t
digits(const char* text, size_t length, size_t from, size_t count)
{
    int32_t value = 0;
    for (size_t i = from; i < from + count && i < length; ++i)
        if (text[i] >= '0' && text[i] <= '9')
            value = value * 10 + (text[i] - '0');
    return value;
}

// The year, month and day of a date text as the engine delivers it:
// mm/dd/yy, or yyyymmdd.
void
date_parts_of_text(const char* text, int32_t* year, int32_t* month, int32_t* day)
{
    size_t length = std::strlen(text);
    if (std::memchr(text, '/', length)) {
        *year = 1900 + digits(text, length, 6, 2);
        *month = digits(text, length, 0, 2);
        *day = digits(text, length, 3, 2);
        return;
    }
    *year = digits(text, length, 0, 4);
    *month = digits(text, length, 4, 2);
    *day = digits(text, length, 6, 2);
}

// The length of a stored text without its trailing blanks: eight bytes at a
// time while eight are left, where the last byte that is no blank is the
// highest nonzero byte of the word xor eight blanks.
size_t
without_trailing_blanks(const uint8_t* text, size_t length)
{
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t BLANKS = 0x2020202020202020u;
        for (; length >= 8; length -= 8) {
            uint64_t word = 0;
            std::memcpy(&word, text + length - 8, sizeof word);
            if (uint64_t other = word ^ BLANKS)
                return length - static_cast<size_t>(std::countl_zero(other) / 8);
        }
    }
    while (length > 0 && text[length - 1] == ' ')
        --length;
    return length;
}

// The day number of a date that exists (see drv_day_number).
int32_t
day_number_of(int32_t year, int32_t month, int32_t day)
{
    int32_t y = year < 0 ? year + 1 : year;  // there is no year 0
    int32_t m = month;
    if (m <= 2) {
        y -= 1;
        m += 12;
    }
    int32_t b = 0;
    if (static_cast<int64_t>(y) * 10000 + m * 100 + day >= GREGORIAN_START) {
        int32_t a = y / 100;
        b = 2 - a + a / 4;
    }
    // trunc(365.25 y) and trunc(30.6001 (m + 1)) of the classic formula, in
    // integers: 1461 y / 4 truncates as the product does, and m + 1 runs
    // from 4 to 15 only.
    static constexpr int32_t MONTH_TERM[16] = {0, 0, 0, 0, 122, 153, 183, 214, 244, 275, 306, 336, 367, 397, 428, 459};
    return static_cast<int32_t>((1461 * static_cast<int64_t>(y)) / 4) + MONTH_TERM[m + 1] + day + b + DAY_NUMBER_BASE;
}

bool
is_record_number_field(const HostFieldDesc* first)
{
    if (!first || !first->name)
        return false;
    constexpr const char* NAME = "recordnum";
    const char* p = first->name;
    for (size_t i = 0; NAME[i]; ++i, ++p) {
        char c = *p >= 'A' && *p <= 'Z' ? static_cast<char>(*p - 'A' + 'a') : *p;
        if (c != NAME[i])
            return false;
    }
    return *p == '\0';
}

}  // namespace

int32_t
drv_day_number(int32_t year, int32_t month, int32_t day)
{
    if (year < -4713)
        return -1;
    int32_t month_length = date_days_in_month(month, date_is_leap_julian_gregorian(year));
    if (month_length == 0 || day < 1 || day > month_length)
        return -1;
    return day_number_of(year, month, day);
}

namespace {

// What delivering one field leaves: the status it passes on, whether the
// field has no value (its null flag), and whether the call ends with it.
struct Delivered {
    Status status;
    bool is_null;
    bool stop;
};

// C: the stored bytes without trailing blanks, copied straight from the
// work record with a zero byte; a field of blanks alone is empty.
Delivered
deliver_text(uint8_t* slot, const TableFile* table, const FieldDesc& field)
{
    const uint8_t* stored = table->work_record + field.offset;
    size_t length = without_trailing_blanks(stored, static_cast<size_t>(field.length));
    bool is_null = length == 0;
    LastStatus = is_null ? XDB_W_FIELD_EMPTY : 0;
    std::memcpy(slot, stored, length);
    slot[length] = 0;
    return {0, is_null, false};
}

// D: the day number, -1 for no date. In the yyyymmdd format that the
// driver sets, the date text would only carry the year, month and day that
// are read here directly; other formats go through their text.
Delivered
deliver_date(uint8_t* slot, TableFile* table, int32_t position)
{
    int32_t year = 0, month = 0, day = 0;
    bool exists = false;  // a date of the table's calendar, one of the host's too
    Status status = 0;
    if (Engine.date_format == DATE_YYYYMMDD) {
        status = dbf_get_date(table, position, &year, &month, &day);
        exists = status == 0;
    } else {
        char value[16] = {};  // room for a date text in every format
        status = dbf_get_value(table, position, reinterpret_cast<uint8_t*>(value));
        if (status >= 0 && status != XDB_W_FIELD_EMPTY)
            date_parts_of_text(value, &year, &month, &day);
    }
    if (status < 0 || status == XDB_W_FIELD_EMPTY) {
        put_slot<int32_t>(slot, -1);
        return {status < 0 ? status : 0, true, false};
    }
    put_slot<int32_t>(slot, exists ? day_number_of(year, month, day) : drv_day_number(year, month, day));
    return {status, false, false};
}

// F, N, T: the number in the width of the host's value type; with type 10
// a stored -1 also counts as no value.
Delivered
deliver_number(uint8_t* slot, TableFile* table, int32_t position, int32_t type, int16_t value_type)
{
    double number = 0.0;
    Status status = type == 'T' ? dbf_get_value(table, position, reinterpret_cast<uint8_t*>(&number))
                                : dbf_get_number(table, position, &number);
    if (status == XDB_W_FIELD_EMPTY) {
        store_zero(slot, value_type);
        return {0, true, false};
    }
    store_number(slot, value_type, number);
    return {status, value_type == XDB_VALUE_INT32_NULLABLE && number == -1.0, false};
}

// L: 16-bit 1 for true, 0 for false and for a value that is neither.
Delivered
deliver_logical(uint8_t* slot, const TableFile* table, int32_t position)
{
    uint8_t logical = 0;
    Status status = dbf_get_logical(table, position, &logical);
    if (status == XDB_W_FIELD_EMPTY) {
        put_slot<int16_t>(slot, 0);
        return {0, true, false};
    }
    put_slot<int16_t>(slot, (logical == '?' || logical == 0) ? 0 : 1);
    return {logical == '?' ? 0 : status, false, false};
}

// M, B: the block number; a B field's travels negated, 0 staying 0. A
// block number that cannot be read ends the call.
Delivered
deliver_block(uint8_t* slot, const TableFile* table, int32_t position, int32_t type)
{
    int32_t block = 0;
    Status status = dbf_get_block(table, position, &block);
    if (status < 0)
        return {XDB_PASS(status), false, true};
    put_slot<int32_t>(slot, type == 'B' ? static_cast<int32_t>(0u - static_cast<uint32_t>(block)) : block);
    return {status == XDB_W_FIELD_EMPTY ? 0 : status, false, false};  // a blank field holds no memo
}

// One field into its slot, by the field's type letter (upper case since
// the open); a type the host has no value for leaves the slot alone.
Delivered
deliver_field(uint8_t* slot, TableFile* table, int32_t position, int16_t value_type, bool deliver_binary)
{
    const FieldDesc& field = table->fields[position];
    switch (field.type) {
    case 'C':
        return deliver_text(slot, table, field);
    case 'D':
        return deliver_date(slot, table, position);
    case 'F': case 'N': case 'T':
        return deliver_number(slot, table, position, field.type, value_type);
    case 'L':
        return deliver_logical(slot, table, position);
    case 'B':
        if (!deliver_binary)
            return {0, false, false};
        [[fallthrough]];
    case 'M':
        return deliver_block(slot, table, position, field.type);
    default:
        return {0, false, false};
    }
}

// Selects the table and reads the record into its work record. A handle
// that names no table is reported as the table question reports it; a
// valid one selects its table once for the whole call. *table stays null
// when there is nothing to deliver: an error, or no such record.
Status
read_for_delivery(int32_t table_handle, int32_t record_number, int16_t* record_found, TableFile** table)
{
    void* block = nullptr;
    if (eng_check_handle(table_handle, KIND_TABLE, &block) < 0) {
        TableInfo info{};
        return XDB_PASS(dbf_table_info(table_handle, &info));
    }
    CurrentTable = static_cast<TableFile*>(block);
    Status status = dbf_read_selected(CurrentTable, nullptr, record_number);
    if (status == XDB_E_REPOSITION) {
        LastStatus = 0;
        *record_found = 0;
        return 0;
    }
    if (status < 0)
        return XDB_PASS(status);
    *record_found = 1;
    // The read selected the table: its fields are taken from the work
    // record directly, without a handle check per field.
    *table = CurrentTable;
    return status;
}

}  // namespace

Status
drv_deliver_record(int32_t table_handle, void* record, HostFieldDesc* const* fields, int16_t* nulls,
                   int32_t record_number, int16_t* record_found, bool deliver_binary)
{
    if (!record || !fields || !record_found)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    TableFile* table = nullptr;
    Status status = read_for_delivery(table_handle, record_number, record_found, &table);
    if (!table)
        return status;

    auto* host_record = static_cast<uint8_t*>(record);
    int32_t field_count = table->field_count;
    Status result = 0;
    int32_t first = (field_count > 0 && is_record_number_field(fields[0])) ? 1 : 0;
    for (int32_t p = first; p < field_count; ++p) {
        const HostFieldDesc* desc = fields[p];
        if (!desc)
            return XDB_FAIL(XDB_E_NULL_PARAMETER);
        Delivered delivered = deliver_field(host_record + desc->offset, table, p, desc->value_type, deliver_binary);
        result = delivered.status;
        if (nulls)
            nulls[p] = delivered.is_null ? 1 : 0;
        if (delivered.stop)
            break;
    }
    return result;
}

extern "C" XDBAPI int32_t XDBCALL
XDBReadRecordByRecnoOrKey(const int32_t* table_handle, int32_t /*unused2*/, int32_t /*unused3*/,
                          int32_t /*unused4*/, int32_t /*unused5*/, int32_t /*unused6*/, void* record,
                          HostFieldDesc* const* fields, int16_t* nulls, const int32_t* record_number,
                          int16_t* record_found)
{
    if (!table_handle || !record_number)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    return drv_deliver_record(*table_handle, record, fields, nulls, *record_number, record_found, true);
}

extern "C" XDBAPI int32_t XDBCALL
XDBNRecurringRecordsToRead(int32_t table_handle, int32_t* record_count, int32_t /*unused*/)
{
    if (!record_count)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    *record_count = 0;
    uint32_t count = 0;
    Status status = dbf_record_count(table_handle, &count);
    if (status < 0)
        return XDB_PASS(status);
    *record_count = static_cast<int32_t>(count);
    return status;
}
