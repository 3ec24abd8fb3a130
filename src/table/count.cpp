// The record count: read from the header, or worked out from the file's
// size under lock schemes 5 and 6.
#include "table/table.h"

static constexpr const char* UNIT = "C_ALL/DSIZE";

Status
dbf_record_count(int32_t table_handle, uint32_t* count)
{
    if (!count)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (dbf_select(table_handle) < 0)
        return XDB_PASS(LastStatus);
    if ((CurrentTable->mode_flags & TF_COUNT_STALE) && dbf_refresh_count() < 0)
        return XDB_PASS(LastStatus);
    *count = CurrentTable->record_count;
    return 0;
}

Status
dbf_refresh_count()
{
    LastStatus = 0;
    TableFile* table = CurrentTable;
    if (!table)
        return XDB_FAIL(XDB_E_INVALID_HANDLE);
    if (table->lock_scheme == DBF_SCHEME_BILLION || table->lock_scheme == DBF_SCHEME_BILLION_LARGE) {
        int64_t size = 0;
        if (file_size(table->file, &size) < 0)
            return XDB_PASS(LastStatus);
        // The count is 32-bit: a longer file counts the records it names.
        int64_t data = size - table->header_length;
        int64_t records = data > 0 ? data / table->record_length : 0;
        table->record_count = records > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(records);
        return 0;
    }
    uint8_t bytes[4];
    if (file_seek(table->file, DBF_HDR_RECORD_COUNT) < 0 || file_read(table->file, bytes, sizeof bytes) < 0)
        return XDB_PASS(LastStatus);
    table->record_count = get_u32le(bytes);
    put_u32le(table->header + DBF_HDR_RECORD_COUNT, table->record_count);
    return 0;
}
