// Creating a table with its memo file and a production index with tags,
// through the table, memo and index engines' own creation routines.
#include <cstring>

#include "access/access.h"
#include "core/core.h"
#include "driver/driver.h"
#include "index/index.h"
#include "memo/memo.h"
#include "table/table.h"

static constexpr const char* UNIT = "access/CREATE";

namespace {

// Table files of lock scheme 2, as the exports create them.
constexpr uint32_t TABLE_SCHEME = DBF_SCHEME_HIGH_BYTES;
// One 512-byte unit per memo block, counted layout.
constexpr int32_t MEMO_UNITS = 1;
// Index pages of 2 units (1,024 bytes), the page size other dBASE programs
// write and expect; 0x200 marks the file as a production index.
constexpr int32_t INDEX_UNITS = 2;
constexpr uint32_t INDEX_PRODUCTION = 0x200;

static_assert(sizeof(AccessFieldSpec::type) == 1, "type letter");

bool
needs_memo(const AccessFieldSpec* fields, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        if (fields[i].type == 'M' || fields[i].type == 'B' || fields[i].type == 'G')
            return true;
    return false;
}

Status
field_list(const AccessFieldSpec* fields, int32_t count, FieldInfo* list)
{
    for (int32_t i = 0; i < count; ++i) {
        if (!fields[i].name)
            return XDB_FAIL(XDB_E_NULL_PARAMETER);
        // A name too long stays too long, so that the table engine refuses
        // it rather than creating a cut name.
        size_t length = strnlen(fields[i].name, sizeof list[i].name - 1);
        std::memcpy(list[i].name, fields[i].name, length);
        list[i].type = static_cast<uint8_t>(fields[i].type);
        list[i].length = fields[i].length;
        list[i].decimals = fields[i].decimals;
    }
    return 0;
}

Status
check_tags(const AccessTagSpec* tags, int32_t count)
{
    for (int32_t t = 0; t < count; ++t) {
        if (!tags[t].name || !tags[t].expression)
            return XDB_FAIL(XDB_E_NULL_PARAMETER);
        // The key engine keeps no filter: every record gets a key.
        if (tags[t].filter && tags[t].filter[0] != '\0')
            return XDB_FAIL(XDB_E_INVALID_COMMAND);
        char type = tags[t].key_type;
        if (type != 'C' && type != 'N' && type != 'D')
            return XDB_FAIL(XDB_E_KEY_TYPE);
    }
    return 0;
}

Status
create_tags(const char* index_name, const AccessTagSpec* tags, int32_t count)
{
    // Each tag is created on a freshly opened file, so that the header and
    // tag table it reads are those the previous tag wrote.
    for (int32_t t = 0; t < count; ++t) {
        const AccessTagSpec& tag = tags[t];
        uint32_t options = static_cast<uint8_t>(tag.key_type);
        if (tag.unique)
            options |= TAG_OPTION_UNIQUE;
        if (tag.descending)
            options |= TAG_OPTION_DESCENDING;
        int32_t index_handle = -1;
        Status status = mdx_open(&index_handle, index_name, 0);
        if (status < 0)
            return XDB_PASS(status);
        status = mdx_tag_create(index_handle, tag.name, options, tag.expression, tag.key_length);
        status = eng_first_failure(status, mdx_close(index_handle));
        if (status < 0)
            return XDB_PASS(status);
    }
    return 0;
}

// Header byte 29, written through the table engine's header write.
Status
set_language_driver(const char* table_name, uint8_t language_driver)
{
    int32_t handle = -1;
    Status status = dbf_open(&handle, table_name, 0, nullptr);
    if (status < 0)
        return XDB_PASS(status);
    if (dbf_select(handle) >= 0) {
        CurrentTable->header[DBF_HDR_LANGUAGE_DRIVER] = language_driver;
        status = dbf_write_header(CurrentTable);
    } else {
        status = LastStatus;
    }
    status = eng_first_failure(status, dbf_close(handle));
    return status < 0 ? XDB_PASS(status) : 0;
}

}  // namespace

Status
acc_create(const char* name, const AccessFieldSpec* fields, int32_t field_count, const AccessTagSpec* tags,
           int32_t tag_count, uint8_t language_driver)
{
    if (!name || (field_count > 0 && !fields) || (tag_count > 0 && !tags))
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (field_count < 1 || tag_count < 0)
        return XDB_FAIL(XDB_E_FIELD_COUNT);
    Status status = check_tags(tags, tag_count);
    if (status < 0)
        return XDB_PASS(status);

    FieldInfo* list = nullptr;
    if (mem_alloc_n(&list, static_cast<size_t>(field_count)) < 0)
        return XDB_PASS(LastStatus);
    char* dbf_name = nullptr;
    char* dbt_name = nullptr;
    char* mdx_name = nullptr;
    status = field_list(fields, field_count, list);
    if (status >= 0)
        status = drv_name_with_extension(&dbf_name, name, ".dbf");
    if (status >= 0)
        status = drv_name_with_extension(&dbt_name, name, ".dbt");
    if (status >= 0)
        status = drv_name_with_extension(&mdx_name, name, ".mdx");

    // C fields longer than 254 bytes are written with the length's high byte
    // in the decimals byte, as other writers store them.
    uint32_t switches = TABLE_SCHEME | DBF_CREATE_LONG_TEXT | (tag_count > 0 ? DBF_CREATE_PRODUCTION : 0);
    if (status >= 0)
        status = dbf_create(dbf_name, field_count, list, switches);
    if (status >= 0 && needs_memo(fields, field_count))
        status = dbt_create(dbt_name, MEMO_UNITS, DBT_KIND_COUNTED);
    if (status >= 0 && tag_count > 0)
        status = mdx_create(mdx_name, INDEX_UNITS, INDEX_PRODUCTION);
    if (status >= 0 && tag_count > 0)
        status = create_tags(mdx_name, tags, tag_count);
    if (status >= 0 && language_driver != 0)
        status = set_language_driver(dbf_name, language_driver);

    mem_free(mdx_name);
    mem_free(dbt_name);
    mem_free(dbf_name);
    mem_free(list);
    if (status < 0)
        return XDB_PASS(status);
    LastStatus = 0;
    return 0;
}
