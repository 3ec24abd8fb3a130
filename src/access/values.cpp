// A record read by number, with each field's stored bytes and its typed
// value, and a note wherever the bytes are no valid value of their type.
//
// Stored forms read here (every field is text but the binary codes):
//
//   Type     Stored bytes                               Value
//   C        any bytes                                  the bytes as they stand
//   N, F     blanks, optional sign, digits with an      the number; all blanks: none
//            optional point and exponent, blanks
//   D        YYYYMMDD                                   the date; all blanks: none
//   L        T t Y y / F f N n / ? or blank             true / false / none
//   M, B, G  a block number in blanks                   the memo; blank or 0: none
#include <cfloat>
#include <cstring>

#include "access/access.h"
#include "core/core.h"
#include "core/date.h"
#include "core/number.h"
#include "index/index.h"
#include "memo/memo.h"
#include "table/table.h"

static constexpr const char* UNIT = "access/VALUES";

const char*
acc_note_text(int32_t note)
{
    switch (note) {
    case ACCESS_NOTE_NONE: return "";
    case ACCESS_NOTE_NOT_A_NUMBER: return "the stored bytes are not a number";
    case ACCESS_NOTE_NOT_A_DATE: return "the stored bytes are not a date";
    case ACCESS_NOTE_IMPOSSIBLE_DATE: return "the stored date does not exist";
    case ACCESS_NOTE_NOT_A_LOGICAL: return "the stored byte is not a logical value";
    case ACCESS_NOTE_BLOCK_NOT_A_NUMBER: return "the memo block reference is not a number";
    case ACCESS_NOTE_BLOCK_OUTSIDE: return "the memo block reference points outside the memo file";
    case ACCESS_NOTE_MEMO_UNREADABLE: return "the memo cannot be read";
    default: return "unknown note";
    }
}

namespace {

bool
is_digit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

bool
all_blank(const uint8_t* bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (bytes[i] != ' ')
            return false;
    return true;
}

// An N or F field: blanks, an optional sign, digits with at most one point
// (at least one digit in all), an optional exponent (E, optional sign,
// digits), blanks. The text without blanks goes to `decimal` (room for
// length + 2 bytes), a "+" dropped and "0" put before a leading point; the
// nearest double to `number` unless `decimal_only`.
void
decode_number(const uint8_t* s, size_t length, char* decimal, bool decimal_only, AccessValue* value)
{
    size_t i = 0;
    while (i < length && s[i] == ' ')
        ++i;
    if (i == length)
        return;  // blank: no value
    size_t out = 0;
    if (s[i] == '-' || s[i] == '+') {
        if (s[i] == '-')
            decimal[out++] = '-';
        ++i;
    }
    // The digits before the point, the point and the digits after it: the
    // runs are found first and copied as one.
    size_t start = i;
    while (i < length && is_digit(s[i]))
        ++i;
    size_t whole = i - start;
    size_t fraction = 0;
    if (i < length && s[i] == '.') {
        if (whole == 0)
            decimal[out++] = '0';
        size_t after = ++i;
        while (i < length && is_digit(s[i]))
            ++i;
        fraction = i - after;
    }
    size_t digits = whole + fraction;
    size_t end = i;
    for (size_t k = start; k < end; ++k)
        decimal[out++] = static_cast<char>(s[k]);
    bool valid = digits > 0;
    bool exponent_seen = false;
    if (valid && i < length && (s[i] == 'E' || s[i] == 'e')) {
        exponent_seen = true;
        decimal[out++] = 'E';
        ++i;
        if (i < length && (s[i] == '-' || s[i] == '+'))
            decimal[out++] = static_cast<char>(s[i++]);
        size_t exponent = 0;
        for (; i < length && is_digit(s[i]); ++i, ++exponent)
            decimal[out++] = static_cast<char>(s[i]);
        valid = exponent > 0;
    }
    while (i < length && s[i] == ' ')
        ++i;
    if (!valid || i != length) {
        value->note = ACCESS_NOTE_NOT_A_NUMBER;
        return;
    }
    decimal[out] = '\0';
    value->kind = ACCESS_VALUE_NUMBER;
    value->decimal = decimal;
    if (decimal_only)
        return;
#if FLT_EVAL_METHOD == 0
    // Up to 15 digits are exact in a double, and so is a power of ten up to
    // 10^22: one division rounds as a full conversion does. Not where the
    // arithmetic runs in a wider format, whose second rounding could differ.
    static constexpr double POWERS[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    if (!exponent_seen && digits <= 15) {
        uint64_t mantissa = 0;
        for (size_t k = start; k < end; ++k)
            if (s[k] != '.')
                mantissa = mantissa * 10 + static_cast<uint32_t>(s[k] - '0');
        double number = static_cast<double>(mantissa) / POWERS[fraction];
        value->number = decimal[0] == '-' ? -number : number;
        return;
    }
#else
    (void)exponent_seen;
#endif
    value->number = num_parse(decimal, out);
}

void
decode_date(const uint8_t* s, size_t length, AccessValue* value)
{
    if (all_blank(s, length))
        return;
    if (length != 8) {
        value->note = ACCESS_NOTE_NOT_A_DATE;
        return;
    }
    for (size_t k = 0; k < 8; ++k)
        if (!is_digit(s[k])) {
            value->note = ACCESS_NOTE_NOT_A_DATE;
            return;
        }
    int32_t year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    int32_t month = (s[4] - '0') * 10 + (s[5] - '0');
    int32_t day = (s[6] - '0') * 10 + (s[7] - '0');
    // Years run from 0 to 9999, as the date library takes them: 00000101 is
    // the first day of year 0, a leap year by the Gregorian rule.
    if (day < 1 || day > date_month_length(year, month)) {
        value->note = ACCESS_NOTE_IMPOSSIBLE_DATE;
        return;
    }
    value->kind = ACCESS_VALUE_DATE;
    value->year = year;
    value->month = month;
    value->day = day;
}

void
decode_logical(const uint8_t* s, size_t length, AccessValue* value)
{
    if (length == 0 || all_blank(s, length))
        return;
    switch (s[0]) {
    case 'T': case 't': case 'Y': case 'y':
        value->kind = ACCESS_VALUE_LOGICAL;
        value->logical = true;
        break;
    case 'F': case 'f': case 'N': case 'n':
        value->kind = ACCESS_VALUE_LOGICAL;
        value->logical = false;
        break;
    case '?':
        break;
    default:
        value->note = ACCESS_NOTE_NOT_A_LOGICAL;
        return;
    }
    // One byte carries the value; the rest of a longer field must be blank.
    if (!all_blank(s + 1, length - 1)) {
        value->kind = ACCESS_VALUE_NONE;
        value->note = ACCESS_NOTE_NOT_A_LOGICAL;
    }
}

// The block number of an M, B or G field: digits in blanks. False when the
// bytes are no such number or it does not fit 32 bits.
bool
parse_block(const uint8_t* s, size_t length, uint32_t* block)
{
    size_t i = 0;
    while (i < length && s[i] == ' ')
        ++i;
    uint64_t number = 0;
    size_t digits = 0;
    for (; i < length && is_digit(s[i]); ++i, ++digits) {
        number = number * 10 + static_cast<uint32_t>(s[i] - '0');
        if (number > UINT32_MAX)
            return false;
    }
    while (i < length && s[i] == ' ')
        ++i;
    *block = static_cast<uint32_t>(number);
    return digits > 0 && i == length;
}

void
decode_memo(const AccessTable* table, uint8_t type, const uint8_t* s, size_t length, uint8_t** memo,
            size_t* memo_size, AccessValue* value)
{
    value->memo_kind = type == 'M' ? ACCESS_MEMO_TEXT : ACCESS_MEMO_BINARY;
    size_t lead = 0;
    while (lead < length && s[lead] == ' ')
        ++lead;
    if (lead == length)
        return;  // blank
    uint32_t block = 0;
    if (!parse_block(s + lead, length - lead, &block)) {
        value->note = ACCESS_NOTE_BLOCK_NOT_A_NUMBER;
        return;
    }
    if (block == 0)
        return;  // written by some programs for "no memo"
    value->memo_block = block > INT32_MAX ? 0 : static_cast<int32_t>(block);
    // A memo file that a damage-tolerant open could not open: its status.
    if (table->memo_handle < 0 && table->memo_status < 0) {
        value->note = ACCESS_NOTE_MEMO_UNREADABLE;
        value->memo_status = table->memo_status;
        return;
    }
    if (dbt_select(table->memo_handle) < 0) {
        value->note = ACCESS_NOTE_MEMO_UNREADABLE;
        value->memo_status = LastStatus;
        return;
    }
    // A shared memo file only grows: it is measured again only for a block
    // past the ones it had.
    if (block > INT32_MAX ||
        ((CurrentMemo->mode_flags & MODE_SHARED) && block >= CurrentMemo->block_count && dbt_reread_header() < 0) ||
        block >= CurrentMemo->block_count) {
        value->note = ACCESS_NOTE_BLOCK_OUTSIDE;
        return;
    }
    // The memo goes into the buffer of this field's last memo when it fits.
    uint8_t* bytes = nullptr;
    int32_t count = 0;
    size_t size = *memo_size;
    Status status = dbt_read_raw_into(table->memo_handle, static_cast<int32_t>(block), &bytes, &count,
                                      DBT_READ_AS_STORED, *memo, &size);
    if (status < 0) {
        value->note = ACCESS_NOTE_MEMO_UNREADABLE;
        value->memo_status = status;
        return;
    }
    if (bytes != *memo) {
        if (*memo)
            (void)mem_free(*memo);
        *memo = bytes;
    }
    *memo_size = size;
    value->kind = ACCESS_VALUE_MEMO;
    value->bytes = bytes;
    value->length = static_cast<uint32_t>(count);
}

}  // namespace

void
acc_record_free(AccessRecord* record)
{
    if (!record)
        return;
    if (record->memos)
        for (int32_t i = 0; i < record->field_count; ++i)
            if (record->memos[i])
                (void)mem_free(record->memos[i]);
    if (record->memos)
        (void)mem_free(record->memos);
    if (record->memo_sizes)
        (void)mem_free(record->memo_sizes);
    if (record->values)
        (void)mem_free(record->values);
    if (record->bytes)
        (void)mem_free(record->bytes);
    if (record->texts)
        (void)mem_free(record->texts);
    bool decimal_only = record->decimal_only;
    std::memset(record, 0, sizeof *record);
    record->decimal_only = decimal_only;
}

namespace {

// acc_read's work, under the read lock where it is taken.
Status
read_values(const AccessTable* table, uint32_t number, AccessRecord* record)
{
    if (dbf_select(table->table_handle) < 0) {
        acc_record_free(record);
        return XDB_PASS(LastStatus);
    }
    const TableFile* file = CurrentTable;
    size_t length = static_cast<size_t>(file->record_length);
    size_t fields = static_cast<size_t>(file->field_count);
    // A scan refills one record: the memory of the last read is kept when
    // it has the table's shape (its memo buffers too, for the next memos),
    // and only its values are cleared.
    bool reuse = record->bytes && record->texts && record->values && record->memos && record->memo_sizes &&
                 record->held_length == length && record->field_count == file->field_count;
    if (reuse) {
        std::memset(record->values, 0, fields * sizeof *record->values);
        record->number = 0;
        record->deleted = false;
        record->flag = 0;
    } else {
        acc_record_free(record);
    }
    // A read that fails leaves the record empty, whatever it held.
    if (number < 1 || number > INT32_MAX) {
        acc_record_free(record);
        return XDB_FAIL(XDB_E_REPOSITION);
    }
    Status status = dbf_read_record(table->table_handle, nullptr, static_cast<int32_t>(number));
    if (status < 0) {
        acc_record_free(record);
        return XDB_PASS(status);
    }
    // A decimal text is at most its field's bytes, a "0" put before the
    // point and the terminating zero.
    size_t texts = length + 2 * fields + 1;
    if (!reuse && (mem_alloc_n(&record->bytes, length) < 0 || mem_alloc_n(&record->texts, texts) < 0 ||
                   mem_alloc_n(&record->values, fields) < 0 || mem_alloc_n(&record->memos, fields) < 0 ||
                   mem_alloc_n(&record->memo_sizes, fields) < 0)) {
        Status failure = LastStatus;
        acc_record_free(record);
        return XDB_PASS(failure);
    }
    record->held_length = static_cast<uint32_t>(length);
    std::memcpy(record->bytes, file->work_record, length);
    record->number = number;
    record->flag = record->bytes[0];
    record->deleted = record->flag != DBF_RECORD_VALID;
    record->field_count = file->field_count;

    // Memo reads select the memo file; the field list is copied first.
    const FieldDesc* descs = file->fields;
    char* decimal = record->texts;
    for (size_t i = 0; i < fields; ++i) {
        const FieldDesc& desc = descs[i];
        AccessValue& value = record->values[i];
        const uint8_t* stored = record->bytes + desc.offset;
        size_t width = static_cast<size_t>(desc.length);
        value.stored = stored;
        value.stored_length = static_cast<uint32_t>(width);
        switch (desc.type) {
        case 'C':
            value.kind = ACCESS_VALUE_TEXT;
            value.bytes = stored;
            value.length = value.stored_length;
            break;
        case 'N':
        case 'F':
            decode_number(stored, width, decimal, record->decimal_only, &value);
            decimal += width + 2;
            break;
        case 'D': decode_date(stored, width, &value); break;
        case 'L': decode_logical(stored, width, &value); break;
        case 'M':
        case 'B':
        case 'G':
            decode_memo(table, desc.type, stored, width, &record->memos[i], &record->memo_sizes[i], &value);
            break;
        default:
            value.kind = ACCESS_VALUE_BYTES;
            value.bytes = stored;
            value.length = value.stored_length;
        }
    }
    LastStatus = 0;
    return 0;
}

}  // namespace

Status
acc_read(const AccessTable* table, uint32_t number, AccessRecord* record)
{
    if (!table || !record)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    // On a shared table the record and its memos are read under the
    // record's read lock, so that no writer rewrites either meanwhile; a
    // read-ahead reads its records under a lock of its own.
    ReadLock lock{0, 0, false};
    if (dbf_select(table->table_handle) >= 0 && !CurrentTable->ahead_buffer && number <= INT32_MAX)
        dbf_read_lock(CurrentTable, static_cast<int32_t>(number), static_cast<int32_t>(number), &lock);
    Status status = read_values(table, number, record);
    if (!lock.held)
        return status;
    if (dbf_select(table->table_handle) < 0 || dbf_read_unlock(CurrentTable, &lock) < 0) {
        Status failure = LastStatus;
        acc_record_free(record);
        return XDB_PASS(eng_first_failure(status, failure));
    }
    if (status >= 0)
        LastStatus = status;
    return status;
}
