// The record buffer: loading neighbouring records, writing changed and
// appended ones back with the header (today's date, the record count and
// the deleted-record chain head) and the end-of-file byte. The header's
// layout is documented in table.h.
#include <cstring>

#include "core/date.h"
#include "table/table.h"

// Each table holds one run of neighbouring records in record_buffer, described by buffer_first and
// records_buffered, and pending changes are known by appended_mark and changed_mark. A load is
// answered from the run when it can be; otherwise the pending run is written back before the new
// one is read over it. Writing back goes in a fixed order: records, header, end-of-file mark if
// records were appended, then clearing the marks, so a failure on the way leaves the run pending.
// Failures travel through LastStatus, which helper calls may overwrite, so several functions save
// and restore it.
static constexpr const char* UNIT = "C_ALL/DOPEN";

WrittenBackHook dbf_written_back_hook;

// Byte offset of record n (1 to 2^32): 64-bit, as a 32-bit record count
// of records up to 32,767 bytes reaches far past 4 GiB.
static int64_t
record_position(const TableFile* table, int64_t record)
{
    // Record 1 starts right after the header: with header_length 129 and record_length 50, record
    // 3 is at 129 + 2 * 50 = 229.
    return table->header_length + (record - 1) * static_cast<int64_t>(table->record_length);
}

Status
dbf_seek_record(TableFile* table, int32_t record)
{
    int64_t at = record_position(table, record);
    // Only the lower bound is tested here; dbf_load_buffer compares with record_count itself.
    if (record < 1 || at < 0)
        return XDB_FAIL(XDB_E_REPOSITION);
    if (file_seek(table->file, at) < 0)
        return XDB_PASS(LastStatus);
    return 0;
}

Status
dbf_load_buffer(TableFile* table, int32_t record)
{
    // A buffer_first of 0 means that nothing is held. With buffer_first 11 and 10 records
    // buffered, records 11 to 20 need no read.
    if (table->buffer_first > 0 && record >= table->buffer_first &&
        record < table->buffer_first + table->records_buffered)
        return 0;
    // This must come before the read, which overwrites record_buffer and would lose the pending
    // records.
    if ((table->appended_mark || table->changed_mark) && dbf_write_back(table) < 0)
        return XDB_PASS(LastStatus);
    if (record < 1 || static_cast<uint32_t>(record) > table->record_count)
        return XDB_FAIL(XDB_E_REPOSITION);
    if (dbf_seek_record(table, record) < 0)
        return XDB_PASS(LastStatus);

    int64_t wanted = table->records_per_buffer;
    // The run stops at the last record: with 25 records, 10 per buffer and record 21 asked for, 31
    // > 26 gives 26 - 21 = 5.
    if (record + wanted > static_cast<int64_t>(table->record_count) + 1)
        wanted = static_cast<int64_t>(table->record_count) + 1 - record;
    // The buffer counts as empty until the read succeeds, so after a failure no later call takes
    // its bytes for the old records.
    table->buffer_first = 0;
    table->records_buffered = 0;
    uint32_t bytes = static_cast<uint32_t>(wanted * table->record_length);
    Status saved = LastStatus;
    if (file_read(table->file, table->record_buffer, bytes) < 0) {
        // A file cut short still yields the whole records it holds.
        if (LastStatus != XDB_E_READ || LastReadCount < table->record_length)
            return XDB_FAIL(LastStatus);
        // With 100-byte records and 250 bytes read, 2 records are kept. The run starts at the
        // requested record, so one whole record is enough to succeed.
        wanted = LastReadCount / table->record_length;
        LastStatus = saved;
    }
    table->records_buffered = static_cast<int32_t>(wanted);
    table->buffer_first = record;
    return 0;
}

Status
dbf_write_header(TableFile* table)
{
    int32_t year = 0, month = 0, day = 0, weekday = 0;
    Status saved = LastStatus;
    if (date_today(&year, &month, &day, &weekday) < 0)
        return XDB_PASS(LastStatus);
    LastStatus = saved;
    uint8_t* h = table->header;
    // The year is stored as an offset from 1900, so 2024 becomes 124.
    h[DBF_HDR_YEAR] = static_cast<uint8_t>(year - 1900);
    h[DBF_HDR_MONTH] = static_cast<uint8_t>(month);
    h[DBF_HDR_DAY] = static_cast<uint8_t>(day);
    put_u32le(h + DBF_HDR_RECORD_COUNT, table->record_count);
    put_u32le(h + DBF_HDR_DELETED_HEAD, table->deleted_head);
    if (file_seek(table->file, 0) < 0)
        return XDB_PASS(LastStatus);
    if (file_write(table->file, h, DBF_HEADER_SIZE, table->flush) < 0) {
        Status failure = LastStatus;
        (void)file_flush(table->file);
        // The flush may change LastStatus; the caller must get the failure of the write.
        LastStatus = failure;
        return XDB_PASS(failure);
    }
    return 0;
}

Status
dbf_write_end_of_file(TableFile* table)
{
    // The place of the record after the last one is where the data ends. The sum is made in 64
    // bits, so even the highest 32-bit count does not wrap to 0.
    int64_t at = record_position(table, static_cast<int64_t>(table->record_count) + 1);
    if (at < 0)
        return XDB_FAIL(XDB_E_REPOSITION);
    if (file_seek(table->file, at) < 0)
        return XDB_PASS(LastStatus);
    static constexpr uint8_t one[1] = {DBF_END_OF_FILE};
    if (table->lock_scheme != DBF_SCHEME_EOF_RECORD) {
        if (file_write(table->file, one, 1, table->flush) < 0)
            return XDB_PASS(LastStatus);
        return 0;
    }
    // Lock scheme 7 ends the file with a whole record of end-of-file bytes.
    uint8_t run[512];
    std::memset(run, DBF_END_OF_FILE, sizeof run);
    int32_t left = table->record_length;
    // A 1,200-byte record goes out as 512, 512 and 176 bytes, and only the last piece carries the
    // table's flush setting.
    while (left > 0) {
        uint32_t piece = left > static_cast<int32_t>(sizeof run) ? sizeof run : static_cast<uint32_t>(left);
        left -= static_cast<int32_t>(piece);
        if (file_write(table->file, run, piece, left == 0 ? table->flush : 0) < 0)
            return XDB_PASS(LastStatus);
    }
    return 0;
}

Status
dbf_write_header_shared(TableFile* table)
{
    // Another process may have appended since this one last read the count:
    // the header is written under the header lock, with the count the file
    // holds unless this process has appended beyond it.
    bool lock_here = (table->mode_flags & TF_SHARED) &&
                     table->lock_state != DBF_LOCKED_TABLE && !(table->lock_state & DBF_LOCKED_HEADER);
    if (lock_here) {
        // Kept from before the lock, as record_count may differ once the lock is held. The larger
        // count wins: 105 here against 103 gives 105, and so does 103 against 105.
        uint32_t own_count = table->record_count;
        if (dbf_lock_header() < 0)
            return XDB_PASS(LastStatus);
        if (own_count > table->record_count)
            table->record_count = own_count;
    }
    Status status = dbf_write_header(table);
    // The lock is released even when the header write failed, and the earlier of two failures is
    // the one reported.
    if (lock_here)
        status = eng_first_failure(status, dbf_unlock_header());
    if (status < 0) {
        LastStatus = status;
        return XDB_PASS(status);
    }
    return 0;
}

Status
dbf_write_back(TableFile* table)
{
    if (!(table->appended_mark || table->changed_mark) || table->buffer_first <= 0 ||
        table->records_buffered <= 0)
        return 0;
    if (dbf_seek_record(table, table->buffer_first) < 0)
        return XDB_PASS(LastStatus);
    // A partly filled buffer writes just the records it holds, so unused buffer space never
    // reaches the file.
    uint32_t bytes = table->records_buffered == table->records_per_buffer
                         ? static_cast<uint32_t>(table->buffer_bytes)
                         : static_cast<uint32_t>(table->record_length * table->records_buffered);
    if (file_write(table->file, table->record_buffer, bytes, table->flush) < 0)
        return XDB_PASS(LastStatus);
    // The header lock calls take no table argument, so the current table has to be this one.
    CurrentTable = table;
    // The records go out before the header, so that the count does not name records that are not
    // yet written.
    if (dbf_write_header_shared(table) < 0)
        return XDB_PASS(LastStatus);
    // Changed records leave the end of the file where it was; only appended ones move it.
    if (table->appended_mark && dbf_write_end_of_file(table) < 0)
        return XDB_PASS(LastStatus);
    table->appended_mark = 0;
    table->changed_mark = 0;
    // The marks are already clear here, so a hook that calls dbf_write_back for this table returns
    // at once. The current table and LastStatus are put back whatever the hook did.
    if (dbf_written_back_hook) {
        Status saved = LastStatus;
        (void)dbf_written_back_hook();
        CurrentTable = table;
        LastStatus = saved;
    }
    return 0;
}

// Writes back every open table that is neither shared nor read-only. One failure does not stop the
// walk; the first one is returned and left in LastStatus, which becomes 0 if all went well.
Status
dbf_write_back_private()
{
    TableFile* saved = CurrentTable;
    Status failure = 0;
    for (int32_t handle = 0; handle < Engine.slots_high; ++handle) {
        const HandleSlot& slot = Engine.handle_slots[handle];
        if (slot.kind != KIND_TABLE || !slot.block)
            continue;
        auto* table = static_cast<TableFile*>(slot.block);
        if (table->mode_flags & (TF_SHARED | TF_READ_ONLY))
            continue;
        Status status = dbf_write_back(table);
        if (status < 0 && failure == 0)
            failure = status;
    }
    CurrentTable = saved;
    LastStatus = failure;
    return failure;
}
