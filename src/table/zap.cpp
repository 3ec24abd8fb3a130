// Emptying a table: the record count becomes 0 and the file is cut at the
// end of its header. The deleted-record chain is emptied with it.
#include "table/table.h"

// Empties one table under a lock on the whole of it. dbf_zap selects the table, refuses it when it
// is read-only, or unlocked without TF_AUTO_LOCK, and hands it to empty_table, which resets the
// fields in memory, the stored header and the file length together.
static constexpr const char* UNIT = "C_ALL/DZAP";

static Status
empty_table(TableFile* table)
{
    uint8_t zero[4] = {0, 0, 0, 0};
    table->record_count = 0;
    table->deleted_head = 0;
    put_u32le(table->header + DBF_HDR_RECORD_COUNT, 0);
    put_u32le(table->header + DBF_HDR_DELETED_HEAD, 0);
    if (file_seek(table->file, DBF_HDR_RECORD_COUNT) < 0 || file_write(table->file, zero, 4, 1) < 0)
        return XDB_PASS(LastStatus);
    if (file_seek(table->file, DBF_HDR_DELETED_HEAD) < 0 || file_write(table->file, zero, 4, 1) < 0)
        return XDB_PASS(LastStatus);
    // The stored count is already 0 here, so a failed cut leaves unused bytes behind the header,
    // not a count of records that are gone.
    if (file_truncate(table->file, table->header_length) < 0)
        return XDB_PASS(LastStatus);
    table->buffer_first = 0;
    table->records_buffered = (table->mode_flags & TF_DIRECT) ? 1 : 0;
    table->appended_mark = 0;
    table->changed_mark = 0;
    table->current_record = 0;
    return 0;
}

Status
dbf_zap(int32_t table_handle)
{
    if (dbf_select(table_handle) < 0)
        return XDB_PASS(LastStatus);
    TableFile* table = CurrentTable;
    if (table->mode_flags & TF_READ_ONLY)
        return XDB_FAIL(XDB_E_READ_ONLY);
    // A table not opened shared counts as locked.
    bool locked = !(table->mode_flags & TF_SHARED) || table->lock_state == DBF_LOCKED_TABLE;
    if (!locked && !(table->mode_flags & TF_AUTO_LOCK))
        return XDB_FAIL(XDB_E_NOT_LOCKED);
    if (!locked && dbf_lock_table() < 0)
        return XDB_PASS(LastStatus);
    Status status = empty_table(table);
    // Unlocks even after a failed emptying, but only a lock taken here; the caller's own lock
    // stays.
    if (!locked)
        status = eng_first_failure(status, dbf_unlock_all(table_handle));
    if (status < 0) {
        LastStatus = status;
        return XDB_PASS(status);
    }
    LastStatus = 0;
    return 0;
}
