// Reading records into the work record, and out of it into a packed record:
// the deletion flag followed by every field in engine form.
#include <cstring>

#include "table/table.h"

static constexpr const char* UNIT = "C_ALL/DRGET";

Status
dbf_fetch_record(TableFile* table, int32_t record)
{
    if (record < 1 || static_cast<uint32_t>(record) > table->record_count)
        return XDB_FAIL(XDB_E_REPOSITION);
    size_t length = static_cast<size_t>(table->record_length);
    if (table->ahead_buffer) {
        if (dbf_fetch_ahead(table, record) < 0)
            return XDB_PASS(LastStatus);
    } else if (table->mode_flags & TF_DIRECT) {
        if (dbf_seek_record(table, record) < 0)
            return XDB_PASS(LastStatus);
        if (file_read(table->file, table->work_record, static_cast<uint32_t>(length)) < 0)
            return XDB_PASS(LastStatus);
    } else {
        if (dbf_load_buffer(table, record) < 0)
            return XDB_PASS(LastStatus);
        int32_t slot = record - table->buffer_first;
        std::memcpy(table->work_record, table->record_buffer + table->slot_offsets[slot], length);
    }
    LastStatus = table->work_record[0] != DBF_RECORD_VALID ? XDB_W_RECORD_DELETED : 0;
    table->current_record = record;
    return LastStatus;
}

Status
dbf_read_record(int32_t table_handle, void* packed, int32_t record)
{
    if (dbf_select(table_handle) < 0)
        return XDB_PASS(LastStatus);
    return dbf_read_selected(CurrentTable, packed, record);
}

Status
dbf_read_selected(TableFile* table, void* packed, int32_t record)
{
    // Other openers of a shared table only ever add records, so a record
    // within the count last read from the header is there; the header is
    // read again only for one past it.
    if ((table->mode_flags & TF_SHARED) && (record < 1 || static_cast<uint32_t>(record) > table->record_count) &&
        dbf_refresh_count() < 0)
        return XDB_PASS(LastStatus);
    Status status = dbf_fetch_record(table, record);
    if (status < 0)
        return XDB_PASS(status);
    if (packed) {
        auto* out = static_cast<uint8_t*>(packed);
        *out++ = table->work_record[0];
        for (int32_t i = 0; i < table->field_count; ++i) {
            if (dbf_get_value(table, i, out) < 0)
                return XDB_PASS(LastStatus);
            out += dbf_packed_width(table->fields[i]);
        }
    }
    return eng_set_status(status);
}
