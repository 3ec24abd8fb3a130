// Questions about an open table: its fields, its record layout, the current
// record, and finding a field by name.
#include <cstring>

#include "table/table.h"

// Answers lookups on an open table by turning its handle into CurrentTable through dbf_select and
// reading the descriptors and counters kept there. The selection stays in force afterwards, so
// code that relies on CurrentTable sees the table asked about last. Output pointers are tested
// before the selection, so a null one leaves the current table as it was.
Status
dbf_check_field(int32_t table_handle, int32_t field)
{
    static constexpr const char* UNIT = "C_ALL/DFVER";
    if (dbf_select(table_handle) < 0)
        return XDB_PASS(LastStatus);
    // Field numbers start at 0: with five fields, 0 to 4 pass and 5 is refused.
    if (field < 0 || field >= CurrentTable->field_count)
        return XDB_FAIL(XDB_E_FIELD_COUNT);
    return 0;
}

// The array must have room for field_count entries; its size is not checked here, and
// dbf_table_info gives the count beforehand.
Status
dbf_field_info(int32_t table_handle, int32_t* longest, FieldInfo* fields)
{
    static constexpr const char* UNIT = "C_ALL/DFINFO";
    if (!longest || !fields)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (dbf_select(table_handle) < 0)
        return XDB_PASS(LastStatus);
    const TableFile* table = CurrentTable;
    for (int32_t i = 0; i < table->field_count; ++i) {
        const FieldDesc& field = table->fields[i];
        FieldInfo& info = fields[i];
        std::memset(info.name, 0, sizeof info.name);
        std::memcpy(info.name, field.name, std::strlen(field.name));
        info.type = static_cast<int8_t>(field.type);
        info.length = field.length;
        info.decimals = field.decimals;
    }
    *longest = table->longest_field;
    return 0;
}

Status
dbf_table_info(int32_t table_handle, TableInfo* info)
{
    static constexpr const char* UNIT = "C_ALL/DRINFO";
    if (!info)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (dbf_select(table_handle) < 0)
        return XDB_PASS(LastStatus);
    info->record_length = CurrentTable->record_length;
    info->field_count = CurrentTable->field_count;
    // Hands out the table's own buffer, not a copy; it is gone once dbf_close frees it.
    info->work_record = CurrentTable->work_record;
    return 0;
}

Status
dbf_current_recno(int32_t table_handle, int32_t* record)
{
    static constexpr const char* UNIT = "C_ALL/DRNUM";
    if (!record)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (dbf_select(table_handle) < 0)
        return XDB_PASS(LastStatus);
    *record = CurrentTable->current_record;
    LastStatus = 0;
    return 0;
}

static bool
same_name(const char* stored, const char* name)
{
    for (;; ++stored, ++name) {
        char a = *stored, b = *name;
        if (a >= 'a' && a <= 'z')
            a = static_cast<char>(a - 'a' + 'A');
        if (b >= 'a' && b <= 'z')
            b = static_cast<char>(b - 'a' + 'A');
        if (a != b)
            return false;
        // Both strings end together. "NAME" against "NAMES" has already failed at the fifth
        // character, where '\0' meets 'S'.
        if (a == '\0')
            return true;
    }
}

// On a miss *field receives field_count, one past the last valid number, along with the error.
// With duplicate names the lowest number wins.
Status
dbf_field_number(int32_t table_handle, int32_t* field, const char* name)
{
    static constexpr const char* UNIT = "C_ALL/DFNAM2NO";
    if (!field || !name)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (dbf_select(table_handle) < 0)
        return XDB_PASS(LastStatus);
    const TableFile* table = CurrentTable;
    for (int32_t i = 0; i < table->field_count; ++i) {
        if (same_name(table->fields[i].name, name)) {
            *field = i;
            return 0;
        }
    }
    *field = table->field_count;
    return XDB_FAIL(XDB_E_FIELD_NAME);
}
