// Appending, rewriting and deleting records.
//
// Deleted-record chain (used when TF_REUSE_DELETED is set): header bytes
// 16-19 hold the number of the most recently deleted record; bytes 1 to 4 of
// each deleted record (the first bytes after its flag) hold, little-endian,
// the number of the record deleted before it, 0 at the end of the chain.
#include <cstring>

#include "table/table.h"

static constexpr const char* UNIT = "C_ALL/DRPUT";

static bool
whole_table_locked(const TableFile* table)
{
    return table->lock_state == DBF_LOCKED_TABLE;
}

Status
dbf_rewrite_current(TableFile* table)
{
    int32_t record = table->current_record;
    if (table->mode_flags & TF_DIRECT) {
        if (dbf_seek_record(table, record) < 0)
            return XDB_PASS(LastStatus);
        if (file_write(table->file, table->work_record, static_cast<uint32_t>(table->record_length),
                       table->flush) < 0)
            return XDB_PASS(LastStatus);
        if (dbf_write_header_shared(table) < 0)
            return XDB_PASS(LastStatus);
        return 0;
    }
    if (dbf_load_buffer(table, record) < 0)
        return XDB_PASS(LastStatus);
    int32_t slot = record - table->buffer_first;
    std::memcpy(table->record_buffer + table->slot_offsets[slot], table->work_record,
                static_cast<size_t>(table->record_length));
    table->changed_mark = DBF_MARK_CHANGED;
    return 0;
}

// Reads the first bytes of record n (its flag and the chain link) without
// disturbing the work record. False when they cannot be read.
static bool
read_chain_entry(TableFile* table, int32_t record, uint8_t* flag, uint32_t* link)
{
    uint8_t bytes[5];
    if (!(table->mode_flags & TF_DIRECT) && table->buffer_first > 0 && record >= table->buffer_first &&
        record < table->buffer_first + table->records_buffered) {
        std::memcpy(bytes, table->record_buffer + table->slot_offsets[record - table->buffer_first], 5);
    } else {
        Status saved = LastStatus;
        if (dbf_seek_record(table, record) < 0 || file_read(table->file, bytes, sizeof bytes) < 0) {
            LastStatus = saved;
            return false;
        }
    }
    *flag = bytes[0];
    *link = get_u32le(bytes + 1);
    return true;
}

// Takes the chain head for reuse when it names a deleted record of the table;
// returns 0 when the chain offers none. A head that names no deleted record
// means the chain is damaged: it is dropped so that no live record is ever
// overwritten.
static int32_t
take_deleted_record(TableFile* table)
{
    uint32_t head = table->deleted_head;
    if (!(table->mode_flags & TF_REUSE_DELETED) || head == 0)
        return 0;
    uint8_t flag = 0;
    uint32_t link = 0;
    if (head > table->record_count || head > INT32_MAX ||
        !read_chain_entry(table, static_cast<int32_t>(head), &flag, &link) || flag != DBF_RECORD_DELETED) {
        table->deleted_head = 0;
        return 0;
    }
    table->deleted_head = link <= table->record_count ? link : 0;
    return static_cast<int32_t>(head);
}

static Status
append_record(TableFile* table, int32_t* record)
{
    table->work_record[0] = DBF_RECORD_VALID;
    int32_t reused = take_deleted_record(table);
    if (reused > 0) {
        table->current_record = reused;
        if (dbf_rewrite_current(table) < 0)
            return XDB_PASS(LastStatus);
        *record = reused;
        return 0;
    }
    // Record numbers are signed 32-bit; a count at the top takes no more.
    if (table->record_count >= INT32_MAX)
        return XDB_FAIL(XDB_E_REPOSITION);
    int32_t number = static_cast<int32_t>(table->record_count) + 1;
    size_t length = static_cast<size_t>(table->record_length);

    if (table->mode_flags & TF_DIRECT) {
        if (dbf_seek_record(table, number) < 0)
            return XDB_PASS(LastStatus);
        if (file_write(table->file, table->work_record, static_cast<uint32_t>(length), table->flush) < 0)
            return XDB_PASS(LastStatus);
        table->record_count = static_cast<uint32_t>(number);
        if (dbf_write_end_of_file(table) < 0 || dbf_write_header(table) < 0)
            return XDB_PASS(LastStatus);
    } else {
        bool follows = table->buffer_first > 0 && table->records_buffered < table->records_per_buffer &&
                       number == table->buffer_first + table->records_buffered;
        if (follows) {
            std::memcpy(table->record_buffer + table->slot_offsets[table->records_buffered], table->work_record,
                        length);
            ++table->records_buffered;
        } else {
            if ((table->appended_mark || table->changed_mark) && dbf_write_back(table) < 0)
                return XDB_PASS(LastStatus);
            std::memcpy(table->record_buffer, table->work_record, length);
            table->buffer_first = number;
            table->records_buffered = 1;
        }
        table->record_count = static_cast<uint32_t>(number);
        table->appended_mark = DBF_MARK_APPENDED;
        table->changed_mark = DBF_MARK_CHANGED;
    }
    table->current_record = number;
    *record = number;
    return 0;
}

Status
dbf_write_record(int32_t table_handle, const void* packed, int32_t* record, int32_t mode)
{
    if (!record)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (dbf_select(table_handle) < 0)
        return XDB_PASS(LastStatus);
    TableFile* table = CurrentTable;
    if (table->mode_flags & TF_READ_ONLY)
        return XDB_FAIL(XDB_E_READ_ONLY);
    if (mode != DBF_WRITE_APPEND && mode != DBF_WRITE_REWRITE)
        return XDB_FAIL(XDB_E_INVALID_COMMAND);

    // Field warnings (205, 206) are handed back when the write succeeds.
    Status warning = 0;
    if (packed) {
        const auto* in = static_cast<const uint8_t*>(packed);
        table->work_record[0] = *in++;
        for (int32_t i = 0; i < table->field_count; ++i) {
            Status status = dbf_put_value(table, i, in);
            if (status < 0)
                return XDB_PASS(status);
            if (status > 0 && warning == 0)
                warning = status;
            in += dbf_packed_width(table->fields[i]);
        }
    }

    bool shared = (table->mode_flags & TF_SHARED) != 0;
    bool auto_lock = (table->mode_flags & TF_AUTO_LOCK) != 0;
    if (mode == DBF_WRITE_APPEND) {
        bool locked = !shared || whole_table_locked(table) || (table->lock_state & DBF_LOCKED_HEADER);
        if (!locked && !auto_lock)
            return XDB_FAIL(XDB_E_NOT_LOCKED);
        if (!locked && dbf_lock_header() < 0)
            return XDB_PASS(LastStatus);
        if ((table->mode_flags & TF_COUNT_STALE) && dbf_refresh_count() < 0)
            return XDB_PASS(LastStatus);
        Status status = append_record(table, record);
        // Other processes learn the new count from the file: on a shared
        // table the appended record and the header reach it before the lock
        // goes, or the next append under a fresh count would take the same
        // number again.
        if (status >= 0 && shared && !(table->mode_flags & TF_DIRECT))
            status = dbf_write_back(table);
        if (!locked)
            status = eng_first_failure(status, dbf_unlock_header());
        if (status < 0) {
            LastStatus = status;
            return XDB_PASS(status);
        }
    } else {
        if (shared && dbf_refresh_count() < 0)
            return XDB_PASS(LastStatus);
        int32_t number = *record;
        if (number <= 0 || static_cast<uint32_t>(number) > table->record_count)
            return XDB_FAIL(XDB_E_REPOSITION);
        table->current_record = number;
        bool locked = !shared || whole_table_locked(table) || dbf_is_record_locked(number);
        if (!locked && !auto_lock)
            return XDB_FAIL(XDB_E_NOT_LOCKED);
        if (!locked && dbf_lock_record(number) < 0)
            return XDB_PASS(LastStatus);
        Status status = dbf_rewrite_current(table);
        if (!locked)
            status = eng_first_failure(status, dbf_unlock_record(number));
        if (status < 0) {
            LastStatus = status;
            return XDB_PASS(status);
        }
    }
    return eng_set_status(warning);
}

Status
dbf_delete_record(int32_t table_handle, int32_t record)
{
    if (dbf_select(table_handle) < 0)
        return XDB_PASS(LastStatus);
    TableFile* table = CurrentTable;
    if (table->mode_flags & TF_READ_ONLY)
        return XDB_FAIL(XDB_E_READ_ONLY);
    bool shared = (table->mode_flags & TF_SHARED) != 0;
    if (shared && dbf_refresh_count() < 0)
        return XDB_PASS(LastStatus);
    if (record < 1 || static_cast<uint32_t>(record) > table->record_count)
        return XDB_FAIL(XDB_E_REPOSITION);
    bool locked = !shared || whole_table_locked(table) || dbf_is_record_locked(record);
    if (!locked && !(table->mode_flags & TF_AUTO_LOCK))
        return XDB_FAIL(XDB_E_NOT_LOCKED);
    if (!locked && dbf_lock_record(record) < 0)
        return XDB_PASS(LastStatus);

    Status status = dbf_fetch_record(table, record);
    if (status >= 0 && table->work_record[0] != DBF_RECORD_DELETED) {
        if (table->mode_flags & TF_REUSE_DELETED) {
            put_u32le(table->work_record + 1, table->deleted_head);
            table->deleted_head = static_cast<uint32_t>(record);
        }
        table->work_record[0] = DBF_RECORD_DELETED;
        status = dbf_rewrite_current(table);
    }
    if (!locked)
        status = eng_first_failure(status, dbf_unlock_record(record));
    if (status < 0) {
        LastStatus = status;
        return XDB_PASS(status);
    }
    LastStatus = 0;
    return 0;
}
