// Writing records: field values into the table's work record, appending and
// rewriting records with their keys, deleting records and emptying tables.
//
// The driver never locks: every table it opens is its own alone.
#include <cstdint>
#include <cstring>

#include "driver/driver.h"
#include "index/btree.h"
#include "index/index.h"
#include "memo/memo.h"
#include "table/table.h"

static constexpr const char* UNIT = "driver/WRITE";

namespace {

constexpr const char* ONE_BLANK = " ";

// The count of a B value: a decimal number, 0 up to what 31 bits hold.
Status
parse_count(const char* text, int32_t* count)
{
    uint64_t value = 0;
    const char* p = text;
    while (*p == ' ')
        ++p;
    if (*p < '0' || *p > '9')
        return XDB_FAIL(XDB_E_BAD_DATA);
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > INT32_MAX)
            return XDB_FAIL(XDB_E_BAD_DATA);
    }
    *count = static_cast<int32_t>(value);
    return 0;
}

// A new memo holding `text`; an empty text is written as one blank, since a
// memo file has no form for an empty memo.
Status
write_memo_text(int32_t memo_handle, const char* text, int32_t* block)
{
    if (!text)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    *block = 0;
    Status status = dbt_write_text(memo_handle, block, *text ? text : ONE_BLANK, DBT_WRITE_APPEND);
    return status < 0 ? XDB_PASS(status) : status;
}

// Builds the key of the table's current record for one tag and inserts it
// with the record number. The key buffer is released on every path.
Status
add_key(int32_t table_handle, int32_t tag_handle, uint32_t record_number)
{
    uint8_t* key = nullptr;
    Status status = key_build(table_handle, tag_handle, &key);
    if (status >= 0)
        status = key_insert(tag_handle, key, record_number);
    mem_free(key);
    return status < 0 ? XDB_PASS(status) : status;
}

// True when two built keys of the tag are stored as the same key: character
// keys compare as the text up to its zero byte, blank-filled to the key
// length; other keys by their key length bytes.
bool
same_stored_key(int32_t tag_handle, const uint8_t* a, const uint8_t* b)
{
    if (mdx_tag_select(tag_handle) < 0)
        return false;
    size_t length = CurrentTag->key_length;
    if (CurrentTag->key_type != TAG_KEY_CHARACTER)
        return std::memcmp(a, b, length) == 0;
    size_t a_length = strnlen(reinterpret_cast<const char*>(a), length);
    size_t b_length = strnlen(reinterpret_cast<const char*>(b), length);
    for (size_t i = 0; i < length; ++i) {
        uint8_t ca = i < a_length ? a[i] : ' ';
        uint8_t cb = i < b_length ? b[i] : ' ';
        if (ca != cb)
            return false;
    }
    return true;
}

// Appends the work record (or the packed record) and hands back its number.
// With the memo switch the call instead writes `packed_record` as a memo
// text into the memo file `handle` and hands back its block.
Status
append(int32_t handle, const void* packed_record, int32_t* record_number, int32_t memo_switch,
       uint32_t* written)
{
    if (!record_number)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    int32_t number = 0;
    Status status = 0;
    if ((memo_switch & 0xFFFF) != 0)
        status = write_memo_text(handle, static_cast<const char*>(packed_record), &number);
    else
        status = dbf_write_record(handle, packed_record, &number, DBF_WRITE_APPEND);
    if (status < 0)
        return XDB_PASS(status);
    *record_number = number;
    *written = static_cast<uint32_t>(number);
    return status;
}

}  // namespace

extern "C" XDBAPI int32_t XDBCALL
XDBPutFieldData(int32_t table_handle, int32_t memo_handle, const void* value, int32_t type_letter,
                int32_t field_position, const char* field_name, const char* length_text)
{
    if (!value)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);

    int32_t block = 0;
    const void* put = value;
    if (type_letter == 'M' || type_letter == 'm') {
        Status status = write_memo_text(memo_handle, static_cast<const char*>(value), &block);
        if (status < 0)
            return XDB_PASS(status);
        put = &block;
    } else if (type_letter == 'B' || type_letter == 'b') {
        // Binary memo bytes are written exactly as given, a leading zero byte
        // included; the count says how many there are.
        if (!length_text)
            return XDB_FAIL(XDB_E_NULL_PARAMETER);
        int32_t count = 0;
        Status status = parse_count(length_text, &count);
        if (status >= 0)
            status = dbt_write_raw(memo_handle, &block, value, count, DBT_WRITE_APPEND);
        if (status < 0)
            return XDB_PASS(status);
        put = &block;
    }

    Status status = field_name ? dbf_put_field_by_name(table_handle, field_name, put)
                               : dbf_put_field(table_handle, field_position, put);
    return status < 0 ? XDB_PASS(status) : status;
}

extern "C" XDBAPI int32_t XDBCALL
XDBInsertRecordAndTag(int32_t table_or_memo_handle, const void* packed_record, int32_t* record_number,
                      int32_t memo_switch, int32_t tag_handle, int32_t /*unused*/)
{
    uint32_t written = 0;
    Status status = append(table_or_memo_handle, packed_record, record_number, memo_switch, &written);
    if (status < 0 || (memo_switch & 0xFFFF) != 0)
        return status;
    return add_key(table_or_memo_handle, tag_handle, written);
}

extern "C" XDBAPI int32_t XDBCALL
XDBInsertRecordAndTagsForVRN(int32_t table_or_memo_handle, const void* packed_record,
                             int32_t* record_number, int32_t memo_switch, const int32_t* tag_handles,
                             int32_t tag_count)
{
    if (tag_count > 0 && !tag_handles && (memo_switch & 0xFFFF) == 0)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    uint32_t written = 0;
    Status status = append(table_or_memo_handle, packed_record, record_number, memo_switch, &written);
    if (status < 0 || (memo_switch & 0xFFFF) != 0)
        return status;
    status = 0;
    for (int32_t t = 0; t < tag_count; ++t) {
        status = add_key(table_or_memo_handle, tag_handles[t], written);
        if (status < 0)
            return status;
    }
    return status;
}

// Rewrites record n and keeps the tag's key of it current: the key of the
// record as stored is built before the rewrite and the new key after it; a
// changed key replaces the old entry.
extern "C" XDBAPI int32_t XDBCALL
XDBUpdateRecord(int32_t table_handle, int32_t tag_handle, const void* packed_record, int32_t record_number,
                int32_t /*unused*/)
{
    TableInfo info{};
    Status status = dbf_table_info(table_handle, &info);
    if (status < 0)
        return XDB_PASS(status);

    // The stored record is read into the work record to build its key, so
    // the values put there for the rewrite are kept aside meanwhile.
    uint8_t* pending = nullptr;
    size_t record_length = info.record_length > 0 ? static_cast<size_t>(info.record_length) : 0;
    if (mem_alloc_n(&pending, record_length + 1) < 0)
        return XDB_PASS(LastStatus);
    std::memcpy(pending, info.work_record, record_length);

    // A stored record that cannot be read, or whose key cannot be built,
    // ends the update before anything is written: rewriting without the old
    // key would leave it in the tag beside the new one.
    uint8_t* old_key = nullptr;
    int32_t number = record_number;
    if (record_number > 0) {
        status = dbf_read_record(table_handle, nullptr, record_number);
        if (status >= 0)
            status = key_build(table_handle, tag_handle, &old_key);
    }
    std::memcpy(info.work_record, pending, record_length);
    mem_free(pending);
    if (status < 0)
        return XDB_PASS(status);

    status = dbf_write_record(table_handle, packed_record, &number, DBF_WRITE_REWRITE);
    if (status < 0) {
        mem_free(old_key);
        return XDB_PASS(status);
    }

    uint8_t* new_key = nullptr;
    status = key_build(table_handle, tag_handle, &new_key);
    if (status >= 0 && old_key && !same_stored_key(tag_handle, old_key, new_key)) {
        status = key_delete(tag_handle, old_key, number);
        if (status >= 0)
            status = 0;
    }
    if (status >= 0)
        status = key_insert(tag_handle, new_key, number);
    mem_free(new_key);
    mem_free(old_key);
    return status < 0 ? XDB_PASS(status) : status;
}

extern "C" XDBAPI int32_t XDBCALL
XDBDeleteRecord(const int32_t* table_handle, const int32_t* tag_handle, const char* key_text,
                const int32_t* record_number, int32_t /*unused*/)
{
    if (!table_handle || !tag_handle || !record_number)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    Status status = dbf_delete_record(*table_handle, *record_number);
    if (status < 0)
        return XDB_PASS(status);

    // Without a key text the key is built from the record just deleted,
    // which the deletion left in the work record.
    uint8_t* built = nullptr;
    const uint8_t* key = reinterpret_cast<const uint8_t*>(key_text);
    if (!key_text) {
        status = key_build(*table_handle, *tag_handle, &built);
        if (status < 0)
            return XDB_PASS(status);
        key = built;
    }
    status = key_delete(*tag_handle, key, static_cast<uint32_t>(*record_number));
    mem_free(built);
    return status < 0 ? XDB_PASS(status) : status;
}

extern "C" XDBAPI int32_t XDBCALL
XDBDropTable(const int32_t* table_handle, int32_t /*unused*/)
{
    if (!table_handle)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    Status status = dbf_zap(*table_handle);
    return status < 0 ? XDB_PASS(status) : status;
}
