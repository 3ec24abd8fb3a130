// The read-ahead of a read-only table: one read of many records for a scan
// that reads them in order, instead of one read per record. On a shared
// table each read goes under a read lock over its records, so that no
// record comes half written by another opener.
#include <cstring>

#include "table/table.h"

static constexpr const char* UNIT = "C_ALL/DRGET";

Status
dbf_read_ahead(int32_t table_handle)
{
    if (dbf_select(table_handle) < 0)
        return XDB_PASS(LastStatus);
    TableFile* table = CurrentTable;
    if (!(table->mode_flags & TF_READ_ONLY) || !(table->mode_flags & TF_DIRECT))
        return XDB_FAIL(XDB_E_INVALID_COMMAND);
    if (table->ahead_buffer)
        return 0;
    uint32_t length = static_cast<uint32_t>(table->record_length);
    if (length == 0)
        return XDB_FAIL(XDB_E_INVALID_COMMAND);
    uint32_t records = DBF_READ_AHEAD_BYTES / length;
    if (records == 0)
        records = 1;
    if (mem_alloc_n(&table->ahead_buffer, static_cast<size_t>(records) * length) < 0)
        return XDB_PASS(LastStatus);
    table->ahead_capacity = static_cast<int32_t>(records);
    table->ahead_first = 0;
    table->ahead_count = 0;
    // A scan from the first record fills it at once.
    table->ahead_next = 1;
    return 0;
}

Status
dbf_fetch_ahead(TableFile* table, int32_t record)
{
    size_t length = static_cast<size_t>(table->record_length);
    bool inside = table->ahead_first > 0 && record >= table->ahead_first &&
                  record - table->ahead_first < table->ahead_count;
    bool sequential = record == table->ahead_next;
    table->ahead_next = record + 1;
    if (!inside && !sequential) {
        // Out of order: the record alone, as a table without read-ahead reads it.
        // The lock first: locking moves the file's position.
        ReadLock lock{0, 0, false};
        dbf_read_lock(table, record, record, &lock);
        Status status = dbf_seek_record(table, record);
        if (status >= 0)
            status = file_read(table->file, table->work_record, static_cast<uint32_t>(length));
        status = eng_first_failure(status, dbf_read_unlock(table, &lock));
        return status < 0 ? XDB_PASS(status) : 0;
    }
    if (!inside) {
        // The records from this one up to the count, as many as it holds.
        table->ahead_first = 0;
        table->ahead_count = 0;
        int64_t wanted = table->ahead_capacity;
        int64_t left = static_cast<int64_t>(table->record_count) + 1 - record;
        if (wanted > left)
            wanted = left;
        if (wanted < 1)
            return XDB_FAIL(XDB_E_REPOSITION);
        Status saved = LastStatus;
        // The lock first: locking moves the file's position.
        ReadLock lock{0, 0, false};
        dbf_read_lock(table, record, record + static_cast<int32_t>(wanted) - 1, &lock);
        Status status = dbf_seek_record(table, record);
        if (status >= 0)
            status = file_read(table->file, table->ahead_buffer,
                               static_cast<uint32_t>(wanted * static_cast<int64_t>(length)));
        int32_t count = LastReadCount;
        Status unlocked = dbf_read_unlock(table, &lock);
        if (status < 0) {
            // A file cut short yields the whole records it holds; a record
            // it does not hold whole fails as its read alone would.
            if (status != XDB_E_READ || count < static_cast<int32_t>(length))
                return XDB_PASS(status);
            wanted = count / static_cast<int64_t>(length);
            LastStatus = saved;
        }
        if (unlocked < 0)
            return XDB_PASS(unlocked);
        table->ahead_first = record;
        table->ahead_count = static_cast<int32_t>(wanted);
    }
    std::memcpy(table->work_record,
                table->ahead_buffer + static_cast<size_t>(record - table->ahead_first) * length, length);
    return 0;
}
