// Writing records from typed values: append, rewrite, delete and recall,
// with every open tag of the production index kept true.
//
// Stored forms written here (the forms that values.cpp reads):
//
//   Type     Input            Stored bytes
//   C        TEXT             the bytes, blanks after them
//   N, F     NUMBER           fixed notation, the field's decimals, right-aligned
//   D        DATE             YYYYMMDD
//   L        LOGICAL          T or F
//   M, B, G  MEMO             the block number of the memo, right-aligned
//   binary   BYTES            the bytes as given
//   any      BLANK            blanks
#include <cstring>

#include "access/access.h"
#include "core/core.h"
#include "core/date.h"
#include "index/btree.h"
#include "index/index.h"
#include "index/record_keys.h"
#include "memo/memo.h"
#include "table/table.h"

static constexpr const char* UNIT = "access/WRITE";

namespace {

// A decimal text longer than this is refused as no number: no field is
// that wide, and the digits are worked on in fixed buffers.
constexpr size_t DECIMAL_TEXT_MAX = 1024;
// The exponent is bounded so that its arithmetic cannot overflow; any
// exponent beyond it gives a number that no field holds, or zero.
constexpr int32_t EXPONENT_BOUND = 100000;
// A block number in its field: at most ten digits.
constexpr size_t BLOCK_DIGITS = 10;
constexpr int32_t DATE_DIGITS = 8;
constexpr int32_t YEAR_LAST = 9999;

bool
is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool
is_memo_type(uint8_t type)
{
    return type == 'M' || type == 'B' || type == 'G';
}

bool
is_binary_type(uint8_t type)
{
    switch (type) {
    case 'C': case 'N': case 'F': case 'D': case 'L': case 'M': case 'B': case 'G':
        return false;
    default:
        return true;
    }
}

// The number of `text` written into `width` bytes with `decimals` decimals,
// right-aligned in blanks, from its decimal digits. *rounded is set when
// digits other than zeros were dropped.
//
// The value is mantissa digits m (no leading zeros) times 10^e. The field
// stores round(m x 10^(e + decimals)) as digits with a point before the last
// `decimals` of them.
Status
format_number(const char* text, int32_t width, int32_t decimals, uint8_t* out, bool* rounded)
{
    size_t text_length = strnlen(text, DECIMAL_TEXT_MAX + 1);
    if (text_length > DECIMAL_TEXT_MAX || width < 1 || decimals < 0)
        return XDB_FAIL(XDB_E_BAD_DATA);
    char mantissa[DECIMAL_TEXT_MAX + 1];
    size_t count = 0;
    const char* p = text;
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = *p++ == '-';
    int64_t exponent = 0;
    size_t digits = 0;
    bool point = false;
    for (; *p; ++p) {
        if (is_digit(*p)) {
            ++digits;
            if (count > 0 || *p != '0')
                mantissa[count++] = *p;
            if (point)
                --exponent;
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0)
        return XDB_FAIL(XDB_E_BAD_DATA);
    if (*p == 'E' || *p == 'e') {
        ++p;
        bool below = false;
        if (*p == '-' || *p == '+')
            below = *p++ == '-';
        int64_t power = 0;
        size_t power_digits = 0;
        for (; is_digit(*p); ++p, ++power_digits)
            if (power < EXPONENT_BOUND)
                power = power * 10 + (*p - '0');
        if (power_digits == 0)
            return XDB_FAIL(XDB_E_BAD_DATA);
        exponent += below ? -power : power;
    }
    if (*p != '\0')
        return XDB_FAIL(XDB_E_BAD_DATA);

    // The scaled integer's digits.
    char scaled[DECIMAL_TEXT_MAX + 2];
    size_t length = 0;
    int64_t shift = exponent + decimals;
    *rounded = false;
    if (count > 0 && shift >= 0) {
        if (static_cast<int64_t>(count) + shift > width)
            return XDB_FAIL(XDB_E_BAD_DATA);
        std::memcpy(scaled, mantissa, count);
        std::memset(scaled + count, '0', static_cast<size_t>(shift));
        length = count + static_cast<size_t>(shift);
    } else if (count > 0) {
        int64_t keep = static_cast<int64_t>(count) + shift;
        size_t kept = keep > 0 ? static_cast<size_t>(keep) : 0;
        for (size_t i = kept; i < count; ++i)
            *rounded = *rounded || mantissa[i] != '0';
        bool up = keep >= 0 && mantissa[kept] >= '5';
        // One place for a carry out of the first digit.
        scaled[0] = '0';
        std::memcpy(scaled + 1, mantissa, kept);
        length = kept + 1;
        for (size_t i = length; up && i-- > 0;) {
            if (scaled[i] == '9') {
                scaled[i] = '0';
            } else {
                ++scaled[i];
                up = false;
            }
        }
    }
    // Leading zeros go; zero is one digit.
    size_t first = 0;
    while (first < length && scaled[first] == '0')
        ++first;
    const char* n = scaled + first;
    size_t n_length = length - first;
    bool zero = n_length == 0;

    size_t dec = static_cast<size_t>(decimals);
    size_t integer_digits = n_length > dec ? n_length - dec : 1;
    size_t total = (negative && !zero ? 1 : 0) + integer_digits + (dec > 0 ? dec + 1 : 0);
    if (total > static_cast<size_t>(width))
        return XDB_FAIL(XDB_E_BAD_DATA);
    size_t at = static_cast<size_t>(width) - total;
    std::memset(out, ' ', at);
    if (negative && !zero)
        out[at++] = '-';
    // The digits with zeros before them up to integer_digits + dec places.
    size_t places = integer_digits + dec;
    for (size_t i = 0; i < places; ++i) {
        if (dec > 0 && i == integer_digits)
            out[at++] = '.';
        size_t from_end = places - i;  // 1 for the last place
        out[at++] = from_end <= n_length ? static_cast<uint8_t>(n[n_length - from_end]) : '0';
    }
    return 0;
}

// A block number right-aligned in the field, as the table engine writes it.
Status
put_block(uint8_t* stored, int32_t width, uint32_t block)
{
    char digits[BLOCK_DIGITS];
    int32_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + block % 10);
        block /= 10;
    } while (block != 0);
    if (count > width)
        return XDB_FAIL(XDB_E_BAD_DATA);
    std::memset(stored, ' ', static_cast<size_t>(width - count));
    for (int32_t i = 0; i < count; ++i)
        stored[width - 1 - i] = static_cast<uint8_t>(digits[i]);
    return 0;
}

// Puts one value, other than a memo, into its field's bytes of `record`.
Status
put_value(const FieldDesc& field, const AccessInput& input, uint8_t* record, bool* rounded)
{
    uint8_t* stored = record + field.offset;
    size_t width = static_cast<size_t>(field.length);
    if (input.kind == ACCESS_INPUT_BLANK) {
        std::memset(stored, ' ', width);
        return 0;
    }
    if (input.kind == ACCESS_INPUT_KEEP)
        return 0;
    switch (field.type) {
    case 'C':
        if (input.kind != ACCESS_INPUT_TEXT)
            return XDB_FAIL(XDB_E_FIELD_TYPE);
        if (input.length > width)
            return XDB_FAIL(XDB_E_FIELD_LENGTH);
        if (input.length > 0 && !input.bytes)
            return XDB_FAIL(XDB_E_NULL_PARAMETER);
        std::memset(stored, ' ', width);
        if (input.length > 0)
            std::memcpy(stored, input.bytes, input.length);
        return 0;
    case 'N':
    case 'F': {
        if (input.kind != ACCESS_INPUT_NUMBER)
            return XDB_FAIL(XDB_E_FIELD_TYPE);
        if (!input.decimal)
            return XDB_FAIL(XDB_E_NULL_PARAMETER);
        bool cut = false;
        Status status = format_number(input.decimal, field.length, field.decimals, stored, &cut);
        if (status < 0)
            return XDB_PASS(status);
        *rounded = *rounded || cut;
        return 0;
    }
    case 'D': {
        if (input.kind != ACCESS_INPUT_DATE)
            return XDB_FAIL(XDB_E_FIELD_TYPE);
        if (input.year < 1 || input.year > YEAR_LAST || input.month < 1 || input.month > 12 || input.day < 1 ||
            input.day > date_month_length(input.year, input.month))
            return XDB_FAIL(XDB_E_INVALID_DATE);
        if (width < static_cast<size_t>(DATE_DIGITS))
            return XDB_FAIL(XDB_E_FIELD_LENGTH);
        int32_t parts[3] = {input.year, input.month, input.day};
        const int32_t widths[3] = {4, 2, 2};
        std::memset(stored, ' ', width);
        size_t at = 0;
        for (int32_t p = 0; p < 3; ++p) {
            int32_t value = parts[p];
            for (int32_t k = widths[p]; k-- > 0;) {
                stored[at + static_cast<size_t>(k)] = static_cast<uint8_t>('0' + value % 10);
                value /= 10;
            }
            at += static_cast<size_t>(widths[p]);
        }
        return 0;
    }
    case 'L':
        if (input.kind != ACCESS_INPUT_LOGICAL)
            return XDB_FAIL(XDB_E_FIELD_TYPE);
        std::memset(stored, ' ', width);
        if (width > 0)
            stored[0] = input.logical ? 'T' : 'F';
        return 0;
    default:
        if (!is_binary_type(field.type) || input.kind != ACCESS_INPUT_BYTES)
            return XDB_FAIL(XDB_E_FIELD_TYPE);
        if (input.length != width)
            return XDB_FAIL(XDB_E_FIELD_LENGTH);
        if (!input.bytes)
            return XDB_FAIL(XDB_E_NULL_PARAMETER);
        std::memcpy(stored, input.bytes, width);
        return 0;
    }
}

// The checks every write makes first: the table is open for writing, holds
// every record its header counts, and is selected.
Status
writable(const AccessTable* table)
{
    if (!table)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (dbf_select(table->table_handle) < 0)
        return XDB_PASS(LastStatus);
    if (table->mode == ACCESS_READ_ONLY || (CurrentTable->mode_flags & TF_READ_ONLY))
        return XDB_FAIL(XDB_E_READ_ONLY);
    if (table->records_missing)
        return XDB_FAIL(XDB_E_CORRUPTED);
    return 0;
}

// Puts every value into `record` (the base: blanks or the stored record)
// and writes the memos. old_blocks: the memo blocks of the stored record
// (0 for none, or a block that cannot be rewritten), or null for a new one.
Status
compose(const AccessTable* table, const AccessInput* inputs, int32_t input_count, uint8_t* record,
        const int32_t* old_blocks, bool* rounded, int32_t* fault)
{
    if (dbf_select(table->table_handle) < 0)
        return XDB_PASS(LastStatus);
    const TableFile* file = CurrentTable;
    int32_t fields = file->field_count;
    if (input_count != fields && !(input_count == 0 && !inputs))
        return XDB_FAIL(XDB_E_FIELD_COUNT);
    if (input_count > 0 && !inputs)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    const FieldDesc* descs = file->fields;
    // Every value other than a memo first, so that a refused one leaves no
    // memo behind.
    for (int32_t i = 0; i < input_count; ++i) {
        const FieldDesc& field = descs[i];
        const AccessInput& input = inputs[i];
        if (is_memo_type(field.type) && input.kind != ACCESS_INPUT_KEEP && input.kind != ACCESS_INPUT_BLANK) {
            if (input.kind != ACCESS_INPUT_MEMO) {
                *fault = i;
                return XDB_FAIL(XDB_E_FIELD_TYPE);
            }
            if (input.length > 0 && !input.bytes) {
                *fault = i;
                return XDB_FAIL(XDB_E_NULL_PARAMETER);
            }
            if (input.length > static_cast<uint32_t>(INT32_MAX)) {
                *fault = i;
                return XDB_FAIL(XDB_E_BAD_DATA);
            }
            continue;
        }
        Status status = put_value(field, input, record, rounded);
        if (status < 0) {
            *fault = i;
            return XDB_PASS(status);
        }
    }
    for (int32_t i = 0; i < input_count; ++i) {
        const FieldDesc& field = descs[i];
        const AccessInput& input = inputs[i];
        if (!is_memo_type(field.type) || input.kind != ACCESS_INPUT_MEMO)
            continue;
        uint8_t* stored = record + field.offset;
        if (input.length == 0) {
            std::memset(stored, ' ', static_cast<size_t>(field.length));
            continue;
        }
        if (table->memo_handle < 0) {
            *fault = i;
            return XDB_FAIL(XDB_E_INVALID_HANDLE);
        }
        int32_t block = old_blocks ? old_blocks[i] : 0;
        uint32_t mode = block > 0 ? DBT_WRITE_REWRITE : DBT_WRITE_APPEND;
        Status status = dbt_write_raw(table->memo_handle, &block, input.bytes, static_cast<int32_t>(input.length),
                                      mode);
        if (status >= 0)
            status = put_block(stored, field.length, static_cast<uint32_t>(block));
        if (status < 0) {
            *fault = i;
            return XDB_PASS(status);
        }
    }
    return 0;
}

// A record buffer of the table's record length, from mem_alloc.
Status
record_buffer(const AccessTable* table, uint8_t** buffer, size_t* length)
{
    if (dbf_select(table->table_handle) < 0)
        return XDB_PASS(LastStatus);
    *length = static_cast<size_t>(CurrentTable->record_length);
    if (mem_alloc_n(buffer, *length + 1) < 0)
        return XDB_PASS(LastStatus);
    return 0;
}

// Copies `record` into the table's work record.
Status
into_work_record(const AccessTable* table, const uint8_t* record, size_t length)
{
    if (dbf_select(table->table_handle) < 0)
        return XDB_PASS(LastStatus);
    std::memcpy(CurrentTable->work_record, record, length);
    return 0;
}

void
free_keys(const AccessTable* table, uint8_t** keys)
{
    for (int32_t t = 0; t < table->tag_count; ++t) {
        mem_free(keys[t]);
        keys[t] = nullptr;
    }
}

// Builds the key of every open tag from the work record into keys (one per
// tag, nullptr after acc_keys_later): a tag whose key cannot be built (an
// expression naming a field that the table's header no longer has) refuses
// the write before anything of the record is written, so that no record
// stands without its keys. The keys are built once and inserted after the
// record is written (insert_keys); on failure none is kept.
Status
build_keys(const AccessTable* table, uint8_t** keys)
{
    for (int32_t t = 0; t < table->tag_count; ++t)
        keys[t] = nullptr;
    for (int32_t t = 0; t < table->tag_count && !table->keys_later; ++t) {
        Status status = key_build(table->table_handle, table->tag_handles[t], &keys[t]);
        if (status < 0) {
            free_keys(table, keys);
            return XDB_PASS(status);
        }
    }
    return 0;
}

// Inserts the keys of build_keys with the record number, as the exports'
// append: the first failure ends the loop; a tag that holds the entry
// already (211) is no failure.
Status
insert_keys(const AccessTable* table, uint8_t* const* keys, uint32_t number)
{
    Status status = 0;
    for (int32_t t = 0; t < table->tag_count && status >= 0; ++t) {
        Status added = key_add_built(table->tag_handles[t], keys[t], number);
        status = added < 0 ? added : 0;
    }
    return status;
}

// The record lock a rewrite holds on a shared table, taken unless this
// process holds it (or the table) already. *taken: the record locked here.
Status
lock_record(const AccessTable* table, int32_t number, int32_t* taken)
{
    *taken = 0;
    if (dbf_select(table->table_handle) < 0)
        return XDB_PASS(LastStatus);
    TableFile* file = CurrentTable;
    if (!(file->mode_flags & TF_SHARED) || file->lock_state == DBF_LOCKED_TABLE || dbf_is_record_locked(number))
        return 0;
    if (!(file->mode_flags & TF_AUTO_LOCK))
        return XDB_FAIL(XDB_E_NOT_LOCKED);
    if (dbf_lock_record(number) < 0)
        return XDB_PASS(LastStatus);
    *taken = number;
    return 0;
}

Status
unlock_record(const AccessTable* table, int32_t taken)
{
    if (taken == 0)
        return 0;
    if (dbf_select(table->table_handle) < 0)
        return XDB_PASS(LastStatus);
    return dbf_unlock_record(taken);
}

// Reads record `number` under the rewrite's lock, after the count is read
// again on a shared table. -204 outside the table.
Status
read_stored(const AccessTable* table, uint32_t number)
{
    if (dbf_select(table->table_handle) < 0)
        return XDB_PASS(LastStatus);
    if ((CurrentTable->mode_flags & TF_SHARED) && dbf_refresh_count() < 0)
        return XDB_PASS(LastStatus);
    if (number < 1 || number > CurrentTable->record_count || number > static_cast<uint32_t>(INT32_MAX))
        return XDB_FAIL(XDB_E_REPOSITION);
    Status status = dbf_read_record(table->table_handle, nullptr, static_cast<int32_t>(number));
    return status < 0 ? XDB_PASS(status) : 0;
}

// The blocks of the stored record's memos that a rewrite may write over:
// those whose memo the memo engine reads. A damaged reference gets a new
// memo instead, so that no block of another memo is written over.
Status
memo_blocks(const AccessTable* table, uint32_t number, const AccessInput* inputs, int32_t input_count,
            int32_t* blocks)
{
    bool any = false;
    for (int32_t i = 0; i < input_count; ++i) {
        blocks[i] = 0;
        any = any || (inputs[i].kind == ACCESS_INPUT_MEMO && inputs[i].length > 0);
    }
    if (!any)
        return 0;
    AccessRecord stored{};
    Status status = acc_read(table, number, &stored);
    if (status < 0)
        return XDB_PASS(status);
    for (int32_t i = 0; i < input_count && i < stored.field_count; ++i)
        if (stored.values[i].kind == ACCESS_VALUE_MEMO)
            blocks[i] = stored.values[i].memo_block;
    acc_record_free(&stored);
    return 0;
}

Status
finish(Status status, bool rounded)
{
    if (status < 0)
        return XDB_PASS(status);
    if (status == 0 && rounded)
        status = XDB_W_NUMERIC_ROUNDED;
    LastStatus = status;
    return status;
}

}  // namespace

Status
acc_append(AccessTable* table, const AccessInput* inputs, int32_t input_count, uint32_t* number,
           int32_t* field_at_fault)
{
    int32_t fault = -1;
    if (field_at_fault)
        *field_at_fault = -1;
    if (!number)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    Status status = writable(table);
    if (status < 0)
        return XDB_PASS(status);
    uint8_t* record = nullptr;
    size_t length = 0;
    if (record_buffer(table, &record, &length) < 0)
        return XDB_PASS(LastStatus);
    std::memset(record, ' ', length);
    record[0] = DBF_RECORD_VALID;
    bool rounded = false;
    status = compose(table, inputs, input_count, record, nullptr, &rounded, &fault);
    if (status >= 0)
        status = into_work_record(table, record, length);
    mem_free(record);
    uint8_t* keys[ACCESS_MAX_TAGS];
    bool built = false;
    if (status >= 0)
        built = (status = build_keys(table, keys)) >= 0;
    int32_t written = 0;
    if (status >= 0)
        status = dbf_write_record(table->table_handle, nullptr, &written, DBF_WRITE_APPEND);
    if (status >= 0) {
        *number = static_cast<uint32_t>(written);
        // Each tag's key, built from the record before it was written, is
        // inserted; after acc_keys_later the keys wait for the rebuild.
        if (!table->keys_later)
            status = insert_keys(table, keys, *number);
    }
    if (built)
        free_keys(table, keys);
    if (field_at_fault)
        *field_at_fault = fault;
    return finish(status, rounded);
}

Status
acc_keys_later(AccessTable* table)
{
    if (!table)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (table->table_handle < 0)
        return XDB_FAIL(XDB_E_INVALID_HANDLE);
    if (table->mode != ACCESS_EXCLUSIVE || table->index_handle < 0)
        return XDB_FAIL(XDB_E_INVALID_OPERATION);
    table->keys_later = 1;
    LastStatus = 0;
    return 0;
}

Status
acc_rewrite(AccessTable* table, uint32_t number, const AccessInput* inputs, int32_t input_count,
            int32_t* field_at_fault)
{
    int32_t fault = -1;
    if (field_at_fault)
        *field_at_fault = -1;
    Status status = writable(table);
    if (status < 0)
        return XDB_PASS(status);
    if (number < 1 || number > static_cast<uint32_t>(INT32_MAX))
        return XDB_FAIL(XDB_E_REPOSITION);
    if (input_count != CurrentTable->field_count || (input_count > 0 && !inputs))
        return XDB_FAIL(input_count > 0 && !inputs ? XDB_E_NULL_PARAMETER : XDB_E_FIELD_COUNT);
    int32_t record_number = static_cast<int32_t>(number);
    uint8_t* record = nullptr;
    size_t length = 0;
    int32_t* blocks = nullptr;
    if (record_buffer(table, &record, &length) < 0)
        return XDB_PASS(LastStatus);
    if (mem_alloc_n(&blocks, static_cast<size_t>(input_count) + 1) < 0) {
        status = LastStatus;
        mem_free(record);
        return XDB_PASS(status);
    }
    // The locks of the whole rewrite come first (the record, and the index
    // file for the keys), so that no memo is written before a lock refuses.
    int32_t taken = 0;
    RecordLocks locks{0, false};
    bool rounded = false;
    if (table->tag_count > 0)
        status = key_locks_take(table->table_handle, table->tag_handles[0], record_number, locks);
    else
        status = lock_record(table, record_number, &taken);
    if (status >= 0)
        status = read_stored(table, number);
    if (status >= 0) {
        std::memcpy(record, CurrentTable->work_record, length);
        status = memo_blocks(table, number, inputs, input_count, blocks);
    }
    if (status >= 0)
        status = compose(table, inputs, input_count, record, blocks, &rounded, &fault);
    if (status >= 0)
        status = into_work_record(table, record, length);
    if (status >= 0) {
        if (table->tag_count > 0)
            status = key_rewrite_record(table->table_handle, table->tag_handles[0], nullptr, record_number,
                                        KEYS_DELETED_KEEP_KEYS | KEYS_CHANGED_ONLY);
        else
            status = dbf_write_record(table->table_handle, nullptr, &record_number, DBF_WRITE_REWRITE);
    }
    if (table->tag_count > 0)
        status = eng_first_failure(status, key_locks_release(table->table_handle, table->tag_handles[0], locks));
    else
        status = eng_first_failure(status, unlock_record(table, taken));
    mem_free(blocks);
    mem_free(record);
    if (field_at_fault)
        *field_at_fault = fault;
    return finish(status, rounded);
}

Status
acc_delete(AccessTable* table, uint32_t number)
{
    Status status = writable(table);
    if (status < 0)
        return XDB_PASS(status);
    if (number < 1 || number > static_cast<uint32_t>(INT32_MAX))
        return XDB_FAIL(XDB_E_REPOSITION);
    status = dbf_delete_record(table->table_handle, static_cast<int32_t>(number));
    return status < 0 ? XDB_PASS(status) : status;
}

Status
acc_undelete(AccessTable* table, uint32_t number)
{
    Status status = writable(table);
    if (status < 0)
        return XDB_PASS(status);
    if (number < 1 || number > static_cast<uint32_t>(INT32_MAX))
        return XDB_FAIL(XDB_E_REPOSITION);
    int32_t record_number = static_cast<int32_t>(number);
    int32_t taken = 0;
    status = lock_record(table, record_number, &taken);
    if (status >= 0)
        status = read_stored(table, number);
    bool deleted = status >= 0 && CurrentTable->work_record[0] != DBF_RECORD_VALID;
    if (deleted) {
        uint8_t flag = CurrentTable->work_record[0];
        CurrentTable->work_record[0] = DBF_RECORD_VALID;
        uint8_t* keys[ACCESS_MAX_TAGS];
        status = build_keys(table, keys);
        if (status >= 0) {
            status = dbf_write_record(table->table_handle, nullptr, &record_number, DBF_WRITE_REWRITE);
            // The keys of the recalled record: a key that a tag lacks is
            // inserted (211, nothing written, where the tag has it). After
            // acc_keys_later they were not built before the write and are
            // built from the work record now.
            if (status >= 0 && !table->keys_later)
                status = insert_keys(table, keys, number);
            for (int32_t t = 0; table->keys_later && t < table->tag_count && status >= 0; ++t) {
                Status added = key_add_record(table->table_handle, table->tag_handles[t], number);
                status = added < 0 ? added : 0;
            }
            free_keys(table, keys);
        } else if (dbf_select(table->table_handle) >= 0) {
            CurrentTable->work_record[0] = flag;
        }
    }
    status = eng_first_failure(status, unlock_record(table, taken));
    return status < 0 ? XDB_PASS(status) : 0;
}
