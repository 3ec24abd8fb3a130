// Writing records: field values into the table's work record, appending and
// rewriting records with their keys, deleting records and emptying tables.
//
// The driver never locks: every table it opens is its own alone.
#include <cstdint>
#include <cstring>

#include "driver/driver.h"
#include "index/btree.h"
#include "index/index.h"
#include "index/record_keys.h"
#include "memo/memo.h"
#include "table/table.h"

static constexpr const char* UNIT = "driver/WRITE";

namespace {

constexpr const char* ONE_BLANK = " ";

// The count of a B value: a decimal number, 0 up to what 31 bits hold.
// Stricter than num_parse_int32: a count takes no sign, a text without a
// digit is refused rather than read as 0, and so is one beyond 31 bits.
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
    return key_add_record(table_or_memo_handle, tag_handle, written);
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
        status = key_add_record(table_or_memo_handle, tag_handles[t], written);
        if (status < 0)
            return status;
    }
    return status;
}

// Rewrites record n and keeps every open tag of the index file true; the
// tag passed is given its key even when it did not change (211 when it
// holds it already), and only live records take over a unique tag's entry,
// since deleted records keep no keys here.
extern "C" XDBAPI int32_t XDBCALL
XDBUpdateRecord(int32_t table_handle, int32_t tag_handle, const void* packed_record, int32_t record_number,
                int32_t /*unused*/)
{
    Status status = key_rewrite_record(table_handle, tag_handle, packed_record, record_number, 0);
    return status < 0 ? XDB_PASS(status) : status;
}

namespace {

// The host's key text as the tag stores it: a character key is the text up
// to its zero byte, blank-filled to the key length; other keys are their key
// length bytes.
Status
stored_key_text(int32_t tag_handle, const char* text, uint8_t* key)
{
    if (mdx_tag_select(tag_handle) < 0)
        return XDB_PASS(LastStatus);
    size_t length = CurrentTag->key_length;
    std::memset(key, 0, MDX_KEY_LENGTH_MAX + 1);
    if (CurrentTag->key_type == TAG_KEY_CHARACTER) {
        size_t used = strnlen(text, length);
        std::memcpy(key, text, used);
        std::memset(key + used, ' ', length - used);
    } else {
        std::memcpy(key, text, length);
    }
    return 0;
}

// Takes a deleted record's entries out of every tag of the set: the tag
// passed with the host's key text (or, without one, the key built from the
// record), every other tag with the key built from the record. The first
// failure is the result, otherwise the status of the tag passed: 204 when it
// has no entry of the key, 202 when it is or becomes empty; on a unique tag
// whose entry of the key is another record's, nothing changes and the
// status is 0.
Status
drop_keys(int32_t table_handle, RecordTags& set, const char* key_text, uint32_t number, uint8_t* work,
          const uint8_t* kept, size_t record_length)
{
    Status first_failure = 0;
    Status passed = 0;
    for (int32_t i = 0; i < set.count; ++i) {
        const RecordTagKeys& t = set.tags[i];
        uint8_t text_key[MDX_KEY_LENGTH_MAX + 1];
        const uint8_t* key = t.old_key;
        Status step = 0;
        if (i == 0 && key_text) {
            step = stored_key_text(t.handle, key_text, text_key);
            key = text_key;
        }
        bool held = true;
        if (step >= 0)
            step = key_drop_entry(table_handle, t.handle, key, number, work, kept, record_length, 0, &held);
        if (step >= 0 && !held) {
            // Another record holds the key, or the tag has no entry of it.
            uint8_t search[MDX_KEY_LENGTH_MAX + 1] = {};
            Status where = mdx_tag_select(t.handle) < 0 ? LastStatus : 0;
            uint32_t found = 0;
            if (where >= 0) {
                std::memcpy(search, key, CurrentTag->key_length);
                where = key_search(t.handle, search, &found, SEARCH_EQUAL);
            }
            if (where < 0)
                step = where;
            else if (where == 0 && key_same_stored(t.handle, search, key))
                step = 0;
            else
                step = where == XDB_W_FILE_EMPTY ? XDB_W_FILE_EMPTY : XDB_W_KEY_NOT_FOUND;
        }
        if (step < 0 && first_failure == 0)
            first_failure = step;
        if (i == 0)
            passed = step;
    }
    return first_failure < 0 ? first_failure : passed;
}

}  // namespace

// Marks record n deleted and takes its entries out of every open tag of the
// index file: the tag passed and every other tag open in the same index
// file, so that one call keeps them all true. On a unique tag, whose entry
// of a key is one of the records making it, the entry leaves only when it is
// this record's, and then passes to the first other live record with the
// key, as a rebuild of the tag would give it.
extern "C" XDBAPI int32_t XDBCALL
XDBDeleteRecord(const int32_t* table_handle, const int32_t* tag_handle, const char* key_text,
                const int32_t* record_number, int32_t /*unused*/)
{
    if (!table_handle || !tag_handle || !record_number)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    Status status = dbf_delete_record(*table_handle, *record_number);
    if (status < 0)
        return XDB_PASS(status);

    TableInfo info{};
    status = dbf_table_info(*table_handle, &info);
    if (status < 0)
        return XDB_PASS(status);
    RecordTags set{};
    if (key_tags_collect(*tag_handle, set) < 0)
        return XDB_PASS(LastStatus);

    // The deletion left the record in the work record: the keys are built
    // from it, and it is kept aside for the unique tags' hand-over, which
    // reads other records.
    size_t record_length = info.record_length > 0 ? static_cast<size_t>(info.record_length) : 0;
    uint8_t* kept = nullptr;
    if (mem_alloc_n(&kept, record_length + 1) < 0)
        return XDB_PASS(LastStatus);
    std::memcpy(kept, info.work_record, record_length);
    for (int32_t i = 0; i < set.count && status >= 0; ++i) {
        if (i == 0 && key_text)
            continue;
        status = key_build(*table_handle, set.tags[i].handle, &set.tags[i].old_key);
    }
    if (status >= 0)
        status = drop_keys(*table_handle, set, key_text, static_cast<uint32_t>(*record_number), info.work_record,
                           kept, record_length);
    key_tags_release(set);
    mem_free(kept);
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
