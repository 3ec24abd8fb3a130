// Describing a table's fields to the host, and releasing the description.
//
// The description is an array of pointers to HostFieldInfo, one per field in
// table order; each record and each name is an allocation of its own.
#include <cstring>

#include "driver/driver.h"
#include "table/table.h"

// Converts the field records of an open table into separately allocated host records, and frees
// them again. The fetch gets the field count, reads the fields into a temporary array, then builds
// one host record per field while adding up the length sum. The caller receives the pointer array
// only on success and hands it back to the release function, which the fetch also uses to undo a
// half-built array.
static constexpr const char* UNIT = "driver/DESCRIBE";

extern "C" XDBAPI int32_t XDBCALL
XDBFetchDataFileInfo(const int32_t* table_handle, int32_t* field_count, int32_t* length_sum,
                     HostFieldInfo*** description, int32_t /*unused*/)
{
    if (!table_handle || !field_count || !length_sum || !description)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);

    TableInfo info{};
    Status status = dbf_table_info(*table_handle, &info);
    if (status < 0)
        return XDB_PASS(status);
    int32_t count = info.field_count > 0 ? info.field_count : 0;
    *field_count = count;

    FieldInfo* fields = nullptr;
    // Asks for at least one element, so a table that reports no fields does not lead to a request
    // for zero.
    if (mem_alloc_n(&fields, count > 0 ? static_cast<size_t>(count) : 1) < 0)
        return XDB_PASS(LastStatus);
    int32_t longest = 0;
    status = dbf_field_info(*table_handle, &longest, fields);
    if (status < 0) {
        mem_free(fields);
        return XDB_PASS(status);
    }

    HostFieldInfo** list = nullptr;
    if (mem_alloc_n(&list, count > 0 ? static_cast<size_t>(count) : 1) < 0) {
        mem_free(fields);
        return XDB_PASS(LastStatus);
    }
    int32_t sum = 0;
    for (int32_t i = 0; i < count; ++i) {
        const FieldInfo& field = fields[i];
        size_t name_length = strnlen(field.name, sizeof field.name);
        HostFieldInfo* entry = nullptr;
        char* name = nullptr;
        if (mem_alloc_n(&entry, 1) < 0 || mem_alloc_n(&name, name_length + 1) < 0) {
            // Saved before the cleanup calls, so the status returned is that of the failed
            // allocation whatever they do.
            Status failure = LastStatus;
            mem_free(entry);
            // Passing i frees just the finished records: a failure at i = 2 releases 0 and 1,
            // while record 2 is not yet in the list and is freed above.
            XDBFreeSavedDataInfo(i, list, 0);
            mem_free(fields);
            return XDB_PASS(failure);
        }
        std::memcpy(name, field.name, name_length);
        entry->name = name;
        // A numeric field of 20 digits without decimals is the host's "T".
        int32_t type = field.type & 0xFF;
        entry->type = (type == 'N' && field.length == 20 && field.decimals == 0) ? 'T' : type;
        entry->length = field.length;
        entry->decimals = 0;
        list[i] = entry;

        sum += field.length;
        // C, D and L fields count one more than their length: a C field of 10 and an N field of 8
        // add 11 + 8 = 19.
        switch (type) {
        case 'C': case 'c': case 'D': case 'd': case 'L': case 'l':
            ++sum;
            break;
        default:
            break;
        }
    }
    mem_free(fields);
    *length_sum = sum;
    *description = list;
    return status;
}

// The count must be the one delivered with the description: a smaller one leaks records, a larger
// one reads past the array.
extern "C" XDBAPI int32_t XDBCALL
XDBFreeSavedDataInfo(int32_t field_count, HostFieldInfo** description, int32_t /*unused*/)
{
    if (!description)
        return 0;
    for (int32_t i = 0; i < field_count; ++i) {
        if (!description[i])
            continue;
        mem_free(description[i]->name);
        mem_free(description[i]);
        description[i] = nullptr;
    }
    mem_free(description);
    return 0;
}
