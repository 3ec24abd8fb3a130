// Creating an empty table from field definitions. The lock scheme also
// selects the dialect, and with it these limits:
//
//   Scheme    Fields  Record  N, F length  C length  F    Decimals
//   2, 8      255     4,000   1-20         1-254     yes  length - 2
//   4         128     4,000   1-20         1-254     yes  length - 2
//   5         1,023   4,000   1-19         1-254     no   length - 2, 15
//   6         1,023   8,192   1-19         1-2,048   no   length - 2, 15
//   7         512     4,000   1-19         1-254     no   length - 2, 15
//   1, 3, 9   128     4,000   1-19         1-254     no   length - 2, 15
//   0         128     4,000   1-19         1-254     no   length - 2
//
// With DBF_CREATE_LONG_TEXT a C field may fill the record: up to its longest
// record less the deletion byte.
//
// The file written: the 32-byte header (table.h) with today's date, a
// zero record count and every reserved byte 0; one descriptor per field;
// then 0x0D 0x1A, or under scheme 9 a 32-byte slot starting with 0x0D and
// then 0x1A.
#include <cstring>

#include "core/date.h"
#include "table/table.h"

static constexpr const char* UNIT = "C_ALL/DCREATE";

struct SchemeLimits {
    int32_t most_fields;
    int32_t longest_record;
    int32_t longest_number;
    int32_t longest_text;
    bool float_allowed;
    bool decimals_15;
};

static constexpr SchemeLimits LIMITS[10] = {
    {128, 4000, 19, 254, false, false},   // 0
    {128, 4000, 19, 254, false, true},    // 1
    {255, 4000, 20, 254, true, false},    // 2
    {128, 4000, 19, 254, false, true},    // 3
    {128, 4000, 20, 254, true, false},    // 4
    {1023, 4000, 19, 254, false, true},   // 5
    {1023, 8192, 19, 2048, false, true},  // 6
    {512, 4000, 19, 254, false, true},    // 7
    {255, 4000, 20, 254, true, false},    // 8
    {128, 4000, 19, 254, false, true},    // 9
};

// The header length is a signed 16-bit number in the file: more fields than
// fit below 32,768 bytes could never be opened again.
static constexpr int32_t MAX_HEADER_LENGTH = 32767;

static constexpr int32_t TYPE_IN_PRODUCTION_TAG = 0x100;

static uint8_t
upper(uint8_t c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c;
}

// Checks one definition against the scheme and fixes its length and
// decimals by type.
static Status
check_field(FieldInfo& field, const SchemeLimits& limits)
{
    size_t name_length = strnlen(field.name, sizeof field.name);
    if (name_length == 0 || name_length > static_cast<size_t>(DBF_MAX_NAME))
        return XDB_FAIL(XDB_E_FIELD_NAME);
    for (size_t i = 0; i < name_length; ++i)
        field.name[i] = static_cast<char>(upper(static_cast<uint8_t>(field.name[i])));

    uint8_t type = static_cast<uint8_t>(field.type & 0xFF);
    if (type == 0 || type > 'n')
        return XDB_FAIL(XDB_E_FIELD_TYPE);
    switch (type == 'b' ? type : upper(type)) {
    case 'C':
        if (field.length <= 0 || field.length > limits.longest_text)
            return XDB_FAIL(XDB_E_FIELD_LENGTH);
        field.decimals = 0;
        break;
    case 'F':
        if (!limits.float_allowed)
            return XDB_FAIL(XDB_E_FIELD_TYPE);
        [[fallthrough]];
    case 'N':
        if (field.length <= 0 || field.length > limits.longest_number)
            return XDB_FAIL(XDB_E_FIELD_LENGTH);
        // Decimals need a digit and the point beside them; no decimals fit
        // any length.
        if (field.decimals < 0 || (field.decimals > 0 && field.decimals > field.length - 2) ||
            (limits.decimals_15 && field.decimals > 15))
            return XDB_FAIL(XDB_E_DECIMALS);
        break;
    case 'D': field.length = 8; field.decimals = 0; break;
    case 'L': field.length = 1; field.decimals = 0; break;
    case 'M':
    case 'B': field.length = 10; field.decimals = 0; break;
    case DBF_BIN_DOUBLE:
    case DBF_BIN_DOUBLE14: field.length = 8; field.decimals = 0; break;
    case DBF_BIN_LONG2:
    case DBF_BIN_LONG3:
    case DBF_BIN_LONG4:
    case DBF_BIN_LONG12: field.length = 4; field.decimals = 0; break;
    case DBF_BIN_SHORT5:
    case DBF_BIN_SHORT6: field.length = 2; field.decimals = 0; break;
    default:
        return XDB_FAIL(XDB_E_FIELD_TYPE);
    }
    field.type = (field.type & ~0xFF) | upper(type);
    return 0;
}

static uint8_t
version_byte(int32_t scheme, bool has_memo)
{
    if (!has_memo)
        return 0x03;
    switch (scheme) {
    case DBF_SCHEME_NONE: return 0x03;
    case DBF_SCHEME_HIGH_BYTES: return 0x8B;
    case DBF_SCHEME_BIT30_MEMO_F5:
    case DBF_SCHEME_BIT30_MEMO_F5_WIDE: return 0xF5;
    default: return 0x83;
    }
}

Status
dbf_create(const char* name, int32_t field_count, FieldInfo* fields, uint32_t switches)
{
    if (!name || !fields)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (field_count <= 0)
        return XDB_FAIL(XDB_E_FIELD_COUNT);
    bool production = (switches & DBF_CREATE_PRODUCTION) != 0;
    uint32_t scheme = switches & ~(DBF_CREATE_PRODUCTION | DBF_CREATE_LONG_TEXT);
    if (scheme > DBF_LAST_SCHEME)
        return XDB_FAIL(XDB_E_DBF_VERSION);
    SchemeLimits limits = LIMITS[scheme];
    if ((switches & DBF_CREATE_LONG_TEXT) != 0)
        limits.longest_text = limits.longest_record - 1;
    int64_t header_length = 32 * static_cast<int64_t>(field_count) + (scheme == DBF_SCHEME_TERMINATOR_SLOT ? 64 : 33);
    if (field_count > limits.most_fields || header_length > MAX_HEADER_LENGTH)
        return XDB_FAIL(XDB_E_FIELD_COUNT);

    int32_t record_length = 1;
    bool has_memo = false;
    for (int32_t i = 0; i < field_count; ++i) {
        if (check_field(fields[i], limits) < 0)
            return XDB_PASS(LastStatus);
        record_length += fields[i].length;
        if (record_length > limits.longest_record)
            return XDB_FAIL(XDB_E_RECORD_LENGTH);
        uint8_t type = static_cast<uint8_t>(fields[i].type);
        has_memo = has_memo || type == 'M' || type == 'B';
    }

    size_t bytes = static_cast<size_t>(header_length) + 1;
    uint8_t* image = nullptr;
    if (mem_alloc_n(&image, bytes) < 0)
        return XDB_PASS(LastStatus);

    int32_t year = 0, month = 0, day = 0, weekday = 0;
    if (date_today(&year, &month, &day, &weekday) < 0) {
        (void)mem_free(image);
        return XDB_PASS(LastStatus);
    }
    image[DBF_HDR_VERSION] = version_byte(static_cast<int32_t>(scheme), has_memo);
    image[DBF_HDR_YEAR] = static_cast<uint8_t>(year - 1900);
    image[DBF_HDR_MONTH] = static_cast<uint8_t>(month);
    image[DBF_HDR_DAY] = static_cast<uint8_t>(day);
    put_u16le(image + DBF_HDR_HEADER_LENGTH, static_cast<uint16_t>(header_length));
    put_u16le(image + DBF_HDR_RECORD_LENGTH, static_cast<uint16_t>(record_length));
    image[DBF_HDR_PRODUCTION] = production ? 1 : 0;

    for (int32_t i = 0; i < field_count; ++i) {
        const FieldInfo& field = fields[i];
        uint8_t* d = image + DBF_HEADER_SIZE + static_cast<size_t>(i) * DBF_DESCRIPTOR_SIZE;
        std::memcpy(d, field.name, strnlen(field.name, DBF_MAX_NAME));
        uint8_t type = static_cast<uint8_t>(field.type);
        d[DBF_DESC_TYPE] = type;
        d[DBF_DESC_LENGTH] = static_cast<uint8_t>(field.length);
        d[DBF_DESC_DECIMALS] = type == 'C' ? static_cast<uint8_t>(field.length >> 8) : static_cast<uint8_t>(field.decimals);
        if (scheme == DBF_SCHEME_HIGH_BYTES && production)
            d[DBF_DESC_INDEX_FLAG] = (field.type & TYPE_IN_PRODUCTION_TAG) ? 1 : 0;
    }
    size_t end = DBF_HEADER_SIZE + static_cast<size_t>(field_count) * DBF_DESCRIPTOR_SIZE;
    image[end] = DBF_TERMINATOR;
    image[bytes - 1] = DBF_END_OF_FILE;

    FileHandle file = NO_FILE;
    LastStatus = 0;
    if (file_create(&file, name) < 0) {
        (void)mem_free(image);
        return XDB_PASS(LastStatus);
    }
    Status status = file_write(file, image, static_cast<uint32_t>(bytes), 0);
    (void)mem_free(image);
    Status closed = file_close(file);
    if (status < 0)
        return XDB_PASS(status);
    if (closed < 0)
        return XDB_PASS(closed);
    LastStatus = 0;
    return 0;
}
