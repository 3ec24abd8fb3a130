// Creating a table, its memo file and its index file with one tag per key
// description.
//
// Key expressions, built from the tag's key fields:
//
//   one D field        NAME                   key type D
//   one F/N/T field    STR(NAME,len,dec)      key type C
//   one other field    NAME                   key type C
//   several fields     parts joined by "+": DTOC(NAME) for dates,
//                      STR(NAME,len,dec) for numbers, NAME otherwise; type C
#include <cstdio>
#include <cstring>

#include "driver/driver.h"
#include "index/index.h"
#include "memo/memo.h"
#include "table/table.h"

static constexpr const char* UNIT = "driver/CREATE";

namespace {

constexpr uint32_t TABLE_FORMAT = DBF_SCHEME_HIGH_BYTES;
constexpr int32_t MEMO_BLOCKS = 1;
constexpr int32_t MEMO_KIND = 2;
// Index pages of 2 blocks (1,024 bytes): the page size that other dBASE
// programs write and expect; readers that assume it walk 512-byte pages
// wrongly.
constexpr int32_t INDEX_BLOCKS = 2;
constexpr uint32_t INDEX_SWITCHES = 512;
// Room for one part beyond its name: "STR(" "," digits "," digits ")" "+".
constexpr size_t PART_OVERHEAD = 32;

bool
is_date(int32_t type)
{
    return type == 'D' || type == 'd';
}

bool
is_number(int32_t type)
{
    switch (type) {
    case 'F': case 'f': case 'N': case 'n': case 'T': case 't':
        return true;
    default:
        return false;
    }
}

// Writes one key part at `out` and returns its length.
size_t
write_part(char* out, size_t capacity, const HostFieldInfo& field, bool several)
{
    int n = 0;
    if (is_number(field.type))
        n = std::snprintf(out, capacity, "STR(%s,%ld,%ld)", field.name, static_cast<long>(field.length),
                          static_cast<long>(field.decimals));
    else if (several && is_date(field.type))
        n = std::snprintf(out, capacity, "DTOC(%s)", field.name);
    else
        n = std::snprintf(out, capacity, "%s", field.name);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// The key expression and key type of a tag, in a new mem_alloc buffer.
Status
build_expression(const HostTagDesc& tag, char** expression, uint32_t* key_type)
{
    if (tag.field_count < 1 || !tag.fields)
        return XDB_FAIL(XDB_E_BAD_KEY_EXPRESSION);
    size_t capacity = 1;
    for (int32_t i = 0; i < tag.field_count; ++i) {
        const HostFieldInfo* field = tag.fields[i];
        if (!field || !field->name)
            return XDB_FAIL(XDB_E_NULL_PARAMETER);
        capacity += std::strlen(field->name) + PART_OVERHEAD;
    }
    char* text = nullptr;
    if (mem_alloc_n(&text, capacity) < 0)
        return XDB_PASS(LastStatus);

    bool several = tag.field_count > 1;
    size_t used = 0;
    for (int32_t i = 0; i < tag.field_count; ++i) {
        if (i > 0)
            text[used++] = '+';
        used += write_part(text + used, capacity - used, *tag.fields[i], several);
    }
    *key_type = (!several && is_date(tag.fields[0]->type)) ? 'D' : 'C';
    *expression = text;
    return 0;
}

Status
create_tags(const char* index_name, int32_t tag_count, HostTagDesc* const* tags)
{
    int32_t index_handle = -1;
    Status status = mdx_open(&index_handle, index_name, DRV_INDEX_SWITCHES);
    if (status < 0)
        return XDB_PASS(status);
    for (int32_t t = 0; t < tag_count; ++t) {
        const HostTagDesc* tag = tags[t];
        char* expression = nullptr;
        uint32_t key_type = 0;
        status = tag ? build_expression(*tag, &expression, &key_type) : XDB_FAIL(XDB_E_NULL_PARAMETER);
        if (status < 0) {
            (void)mdx_close(index_handle);
            return XDB_PASS(status);
        }
        // Each tag is created on a freshly opened file, so that the header
        // and tag table it reads are those the previous tag wrote.
        status = mdx_close(index_handle);
        if (status >= 0)
            status = mdx_open(&index_handle, index_name, DRV_INDEX_SWITCHES);
        if (status < 0) {
            mem_free(expression);
            return XDB_PASS(status);
        }
        status = mdx_tag_create(index_handle, tag->name, key_type, expression, tag->key_length);
        mem_free(expression);
        if (status < 0) {
            (void)mdx_close(index_handle);
            return XDB_PASS(status);
        }
    }
    status = mdx_close(index_handle);
    return status < 0 ? XDB_PASS(status) : status;
}

}  // namespace

extern "C" XDBAPI int32_t XDBCALL
XDBCreateTableNIndex(const char* table_name, int32_t field_count, HostFieldInfo* const* fields,
                     const char* index_name, int32_t tag_count, HostTagDesc* const* tags, int32_t memo_switch)
{
    if (!table_name || (field_count > 0 && !fields) || (tag_count > 0 && !tags))
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (field_count < 1)
        return XDB_FAIL(XDB_E_FIELD_COUNT);

    FieldInfo* list = nullptr;
    if (mem_alloc_n(&list, static_cast<size_t>(field_count)) < 0)
        return XDB_PASS(LastStatus);
    for (int32_t i = 0; i < field_count; ++i) {
        const HostFieldInfo* field = fields[i];
        if (!field || !field->name) {
            mem_free(list);
            return XDB_FAIL(XDB_E_NULL_PARAMETER);
        }
        // A name too long for the record stays too long, so that the table
        // creation refuses it rather than creating a cut name.
        size_t length = strnlen(field->name, sizeof list[i].name - 1);
        std::memcpy(list[i].name, field->name, length);
        list[i].type = (field->type == 'T' || field->type == 't') ? 'n' : field->type;
        list[i].length = field->length;
        list[i].decimals = field->decimals;
    }

    char* dbf_name = nullptr;
    char* dbt_name = nullptr;
    char* mdx_name = nullptr;
    Status status = drv_name_with_extension(&dbf_name, table_name, ".dbf");
    if (status >= 0)
        status = drv_name_with_extension(&dbt_name, table_name, ".dbt");
    if (status >= 0)
        status = drv_name_with_extension(&mdx_name, index_name ? index_name : table_name, ".mdx");

    if (status >= 0)
        status = dbf_create(dbf_name, field_count, list, TABLE_FORMAT);
    if (status >= 0 && (memo_switch & 0xFFFF) != 0)
        status = dbt_create(dbt_name, MEMO_BLOCKS, MEMO_KIND);
    if (status >= 0)
        status = mdx_create(mdx_name, INDEX_BLOCKS, INDEX_SWITCHES);
    if (status >= 0)
        status = create_tags(mdx_name, tag_count, tags);

    mem_free(mdx_name);
    mem_free(dbt_name);
    mem_free(dbf_name);
    mem_free(list);
    return status < 0 ? XDB_PASS(status) : status;
}
