// Opening and closing tables, the record buffer and its write-back. The
// header and descriptor layouts are laid out in table.h.
#include <cstdlib>
#include <cstring>

#include "core/date.h"
#include "core/number.h"
#include "table/table.h"

// Opens a table by taking a handle, reading and checking the header, allocating the buffers and
// decoding the descriptors, and closes it by undoing this in reverse after a write-back.
// open_table and process_descriptors return at the first failure and leave what they built in the
// TableFile; dbf_open then releases all of it in one place. dbf_select makes a handle's block
// CurrentTable, the table that calls without a handle work on. dbf_discard gives up a table
// without writing, and the engine's close hook falls back on it when dbf_close fails.
static constexpr const char* UNIT = "C_ALL/DOPEN";

// Points into the block owned by the handle. It is set by dbf_select and dbf_open, and becomes
// null when a table is closed or discarded or fails to open, so a copy must not be kept past that.
TableFile* CurrentTable;

// Character fields take one byte beyond their length, so length 10 gives 11. Numbers take 8 bytes
// whatever their text length, and the minimums for 'L' and 'B' hold even for a shorter stored
// field.
int32_t
dbf_packed_width(const FieldDesc& field)
{
    switch (field.type) {
    case 'C': return field.length + 1;
    case 'D': return DBF_PACKED_DATE;
    case 'N':
    case 'F': return 8;
    case 'L': return field.length > 1 ? field.length : 1;
    case 'M': return 4;
    case 'B': return field.length > 4 ? field.length : 4;
    default: return field.length;
    }
}

// Returns 0 for types not listed, such as 'G', although accepted_type lets them into a table;
// callers must be ready for that.
int32_t
dbf_value_width(const FieldDesc& field)
{
    switch (field.type) {
    case 'C': return field.length + 1;
    case 'D': return static_cast<int32_t>(DATE_TEXT_SIZE);
    case 'N': case 'F': case DBF_BIN_DOUBLE: return 8;
    case 'L': return 1;
    case 'M': case 'B': case DBF_BIN_LONG2: case DBF_BIN_LONG3: case DBF_BIN_LONG4: return 4;
    case DBF_BIN_SHORT5: case DBF_BIN_SHORT6: return 2;
    default: return 0;
    }
}

// A bad handle leaves CurrentTable as it was, so after a failure it may still point to another
// table.
Status
dbf_select(int32_t table_handle)
{
    void* block = nullptr;
    if (eng_check_handle(table_handle, KIND_TABLE, &block) < 0)
        return XDB_FAIL(XDB_E_INVALID_HANDLE);
    CurrentTable = static_cast<TableFile*>(block);
    return 0;
}

// Knows the letters in upper case only; process_descriptors folds the type before asking.
static bool
accepted_type(uint8_t type)
{
    switch (type) {
    case 'C': case 'D': case 'L': case 'N': case 'F': case 'M': case 'B': case 'G':
    case DBF_BIN_DOUBLE: case DBF_BIN_LONG2: case DBF_BIN_LONG3: case DBF_BIN_LONG4:
    case DBF_BIN_SHORT5: case DBF_BIN_SHORT6: case DBF_BIN_LONG12: case DBF_BIN_DOUBLE14:
        return true;
    default:
        return false;
    }
}

// The largest value an N field of this length and decimal count can store:
// the text of `length` nines with a point in place of the character at
// length - decimals - 1.
static double
numeric_max_value(int32_t length, int32_t decimals)
{
    // Lengths come from a single descriptor byte, at most 255, so the nines and the terminator
    // fit.
    char text[260];
    if (length <= 0)
        return 0.0;
    std::memset(text, '9', static_cast<size_t>(length));
    text[length] = '\0';
    // Length 8 with 2 decimals puts the point at index 5: "99999.99". With length 2 and 2 decimals
    // the index is -1, no point is set and the result is 99.
    int32_t point = length - decimals - 1;
    if (decimals > 0 && point >= 0)
        text[point] = '.';
    return num_parse(text, static_cast<size_t>(length));
}

// Turns the raw descriptors into table->fields. `raw` holds `count` slots of
// 32 bytes; the running offset must end at the record length.
static Status
process_descriptors(TableFile* table, const uint8_t* raw, int32_t count)
{
    // The last slot may hold the terminator instead of a field: of four slots three fields remain.
    // The scheme the caller chose is then replaced, which must happen before the 'M' case below
    // looks at it.
    if (count > 0 && raw[static_cast<size_t>(count - 1) * DBF_DESCRIPTOR_SIZE] == DBF_TERMINATOR) {
        --count;
        table->lock_scheme = DBF_SCHEME_TERMINATOR_SLOT;
    }
    if (count <= 0)
        return XDB_FAIL(XDB_E_FIELD_COUNT);
    table->field_count = static_cast<int16_t>(count);
    table->longest_field = 0;

    // Byte 0 of a record is its deletion mark, so fields start at 1. Lengths 10 and 8 give offsets
    // 1 and 11 and end at 19, which must be the record length.
    int64_t offset = 1;
    uint8_t version = table->header[DBF_HDR_VERSION];
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* d = raw + static_cast<size_t>(i) * DBF_DESCRIPTOR_SIZE;
        FieldDesc& field = table->fields[i];
        size_t name_length = strnlen(reinterpret_cast<const char*>(d + DBF_DESC_NAME), DBF_DESC_NAME_WIDTH);
        // A name filling its whole width has no terminator and is refused, which also leaves room
        // for the one written below.
        if (name_length >= DBF_DESC_NAME_WIDTH)
            return XDB_FAIL(XDB_E_FIELD_NAME);
        for (size_t k = 0; k < name_length; ++k) {
            char c = static_cast<char>(d[DBF_DESC_NAME + k]);
            field.name[k] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }
        field.name[name_length] = '\0';

        uint8_t type = d[DBF_DESC_TYPE];
        if (type >= 'a' && type <= 'z')
            type = static_cast<uint8_t>(type - 'a' + 'A');
        field.type = type;
        field.decimals = d[DBF_DESC_DECIMALS];
        field.index_flag = d[DBF_DESC_INDEX_FLAG];
        int32_t length = d[DBF_DESC_LENGTH];
        if (!accepted_type(type))
            return XDB_FAIL(XDB_E_FIELD_TYPE);
        switch (type) {
        case 'C':
            // For character fields the decimals byte is the high byte of the length: 44 with a
            // decimals byte of 1 means 300. field.decimals still holds that byte.
            length += 256 * d[DBF_DESC_DECIMALS];
            break;
        case 'N':
            field.max_value = numeric_max_value(length, d[DBF_DESC_DECIMALS]);
            break;
        case 'F':
            field.max_value = 1.0e308;
            break;
        case 'M':
            // These two schemes go with version byte 0xF5 when the table has a memo field; without
            // one the version is not tested here.
            if ((table->lock_scheme == DBF_SCHEME_BIT30_MEMO_F5 ||
                 table->lock_scheme == DBF_SCHEME_BIT30_MEMO_F5_WIDE) &&
                version != 0xF5)
                return XDB_FAIL(XDB_E_DBF_VERSION);
            break;
        default:
            break;
        }
        field.length = length;
        field.offset = static_cast<int32_t>(offset);
        offset += length;
        // A field reaching past the record would be read outside the work record.
        if (offset > table->record_length)
            return XDB_FAIL(XDB_E_RECORD_LENGTH);
        if (length > table->longest_field)
            table->longest_field = static_cast<int16_t>(length);
    }
    if (offset != table->record_length)
        return XDB_FAIL(XDB_E_RECORD_LENGTH);
    return 0;
}

// Record buffer slots: 8 records; fewer when 8 take more than 16,384 bytes;
// more for records below 64 bytes, as many as fit into 512 bytes.
static int32_t
records_per_buffer(int32_t record_length)
{
    // The length must be above zero, as it is a divisor; open_table has checked that. Length 100
    // gives 8 slots, 3,000 gives 5, 20,000 gives 1 because none fits, and 40 gives 12.
    uint32_t length = static_cast<uint32_t>(record_length);
    if (DBF_BUFFER_RECORDS * length > DBF_BUFFER_LIMIT) {
        uint32_t fit = DBF_BUFFER_LIMIT / length;
        return fit > 0 ? static_cast<int32_t>(fit) : 1;
    }
    if (length < 64)
        return static_cast<int32_t>(DBF_SMALL_BUFFER / length);
    return static_cast<int32_t>(DBF_BUFFER_RECORDS);
}

// Works on a half-built table, since buffers not yet allocated are null. The pointers are cleared
// so that a second call frees nothing twice.
static void
release_buffers(TableFile* table)
{
    if (table->fields)
        (void)mem_free(table->fields);
    if (table->work_record)
        (void)mem_free(table->work_record);
    if (table->record_buffer)
        (void)mem_free(table->record_buffer);
    if (table->slot_offsets)
        (void)mem_free(table->slot_offsets);
    if (table->ahead_buffer)
        (void)mem_free(table->ahead_buffer);
    table->ahead_buffer = nullptr;
    table->fields = nullptr;
    table->work_record = nullptr;
    table->record_buffer = nullptr;
    table->slot_offsets = nullptr;
}

// Steps of dbf_open after the slot is taken; any failure is undone by the
// caller.
static Status
open_table(TableFile* table, const char* name, uint32_t switches, uint8_t* memo_present)
{
    if (file_open(&table->file, name, switches, &table->mode_flags) < 0) {
        table->file = NO_FILE;
        return XDB_PASS(LastStatus);
    }
    if (switches & DBF_DIRECT_FLUSH) {
        table->mode_flags |= TF_DIRECT;
        table->flush = 1;
    }
    if (switches & DBF_DIRECT)
        table->mode_flags |= TF_DIRECT;
    if (switches & DBF_REUSE_DELETED)
        table->mode_flags |= TF_REUSE_DELETED;
    // Read from mode_flags, which was handed to file_open, and not from the switches. Locking
    // flags are set for shared tables alone.
    bool shared = (table->mode_flags & TF_SHARED) != 0;
    if ((switches & DBF_AUTO_LOCK) && shared)
        table->mode_flags |= TF_AUTO_LOCK;
    if ((switches & DBF_KEEP_RECORD_LOCKS) && shared)
        table->mode_flags |= TF_KEEP_LOCKS;
    // Other openers can append after the header is read, so a shared table starts with its count
    // marked as out of date.
    if (shared)
        table->mode_flags |= TF_COUNT_STALE;

    if (file_seek(table->file, 0) < 0 || file_read(table->file, table->header, DBF_HEADER_SIZE) < 0) {
        // A read error at this point is reported as a bad header length, as a file too short for
        // the header would cause.
        if (LastStatus == XDB_E_READ)
            return XDB_FAIL(XDB_E_HEADER_LENGTH);
        return XDB_PASS(LastStatus);
    }
    const uint8_t* h = table->header;
    // Written before the checks below, so the caller gets the memo bit even when the open is
    // refused later.
    if (memo_present)
        *memo_present = h[DBF_HDR_VERSION] & DBF_VERSION_MEMO;

    if (table->lock_scheme == DBF_SCHEME_NONE)
        table->lock_scheme = DBF_SCHEME_RECORD_BYTES;
    if (table->lock_scheme > DBF_LAST_SCHEME)
        return eng_fail_unreported(XDB_E_INVALID_COMMAND);
    // One of the two low bits must be set: 0x03, 0x83 and 0xF5 pass, 0x30 does not.
    if ((h[DBF_HDR_VERSION] & 3) == 0)
        return eng_fail_unreported(XDB_E_DBF_VERSION);
    // Both lengths are kept as signed 16-bit numbers. A stored value of 32,768 or more turns
    // negative and is refused by the tests below.
    table->header_length = static_cast<int16_t>(get_u16le(h + DBF_HDR_HEADER_LENGTH));
    table->record_length = static_cast<int16_t>(get_u16le(h + DBF_HDR_RECORD_LENGTH));
    table->record_count = get_u32le(h + DBF_HDR_RECORD_COUNT);
    table->deleted_head = get_u32le(h + DBF_HDR_DELETED_HEAD);
    // Descriptors come in steps of 32 bytes, followed by up to two closing bytes: 97 leaves 1 and
    // passes, 100 leaves 4 and is refused.
    int32_t remainder = table->header_length % 32;
    if (table->header_length < 0 || (remainder != 0 && remainder != 1 && remainder != 2))
        return XDB_FAIL(XDB_E_HEADER_LENGTH);
    if (h[DBF_HDR_MONTH] < 1 || h[DBF_HDR_MONTH] > 12 || h[DBF_HDR_DAY] < 1 || h[DBF_HDR_DAY] > 31)
        return XDB_FAIL(XDB_E_CHANGE_DATE);
    // A header without room for one descriptor, or longer than the file,
    // cannot describe any record.
    int64_t size = 0;
    if (file_size(table->file, &size) < 0)
        return XDB_PASS(LastStatus);
    if (table->header_length < static_cast<int32_t>(DBF_HEADER_SIZE + 1) || table->header_length > size)
        return XDB_FAIL(XDB_E_HEADER_LENGTH);
    if (table->record_length <= 0)
        return XDB_FAIL(XDB_E_RECORD_LENGTH);
    // Records under 4 bytes lose the reuse option quietly; the open goes on without it.
    if ((table->mode_flags & TF_REUSE_DELETED) && table->record_length < 4)
        table->mode_flags &= ~TF_REUSE_DELETED;

    // The division drops the closing bytes. The result can still include a terminator slot, which
    // process_descriptors takes off.
    int32_t count = (table->header_length - static_cast<int32_t>(DBF_HEADER_SIZE)) / 32;
    if (count > DBF_MAX_DESCRIPTORS)
        return XDB_FAIL(XDB_E_FIELD_COUNT);
    uint8_t* raw = nullptr;
    size_t raw_bytes = static_cast<size_t>(count) * DBF_DESCRIPTOR_SIZE;
    // The raw descriptors are needed during the open only, so each exit from here on has to free
    // them. Buffers stored in the table are left to dbf_open.
    if (mem_alloc_n(&raw, raw_bytes) < 0)
        return XDB_PASS(LastStatus);
    if (mem_alloc_n(&table->fields, static_cast<size_t>(count)) < 0 ||
        file_seek(table->file, static_cast<int64_t>(DBF_HEADER_SIZE)) < 0 ||
        file_read(table->file, raw, static_cast<uint32_t>(raw_bytes)) < 0) {
        (void)mem_free(raw);
        return XDB_PASS(LastStatus);
    }

    int32_t length = table->record_length;
    // A direct table gets no record buffer or slot offsets; its counters describe a single record,
    // and dbf_close skips the write-back for it.
    if (table->mode_flags & TF_DIRECT) {
        table->records_per_buffer = 1;
        table->records_buffered = 1;
        table->buffer_bytes = length;
    } else {
        int32_t slots = records_per_buffer(length);
        table->records_per_buffer = slots;
        table->buffer_bytes = slots * length;
        if (mem_alloc_n(&table->record_buffer, static_cast<size_t>(table->buffer_bytes)) < 0 ||
            mem_alloc_n(&table->slot_offsets, static_cast<size_t>(slots)) < 0) {
            (void)mem_free(raw);
            return XDB_PASS(LastStatus);
        }
        for (int32_t i = 0; i < slots; ++i)
            table->slot_offsets[i] = i * length;
    }
    if (mem_alloc_n(&table->work_record, static_cast<size_t>(length)) < 0) {
        (void)mem_free(raw);
        return XDB_PASS(LastStatus);
    }
    // Spaces make a blank record, and in byte 0 a space means not deleted.
    std::memset(table->work_record, ' ', static_cast<size_t>(length));

    // The result is held in a variable because the raw descriptors are freed before it is tested.
    Status status = process_descriptors(table, raw, count);
    (void)mem_free(raw);
    if (status < 0)
        return XDB_PASS(status);

    // A name longer than the capacity is cut; it is stored after the file has been opened under
    // the full name.
    size_t name_length = strnlen(name, DBF_NAME_CAPACITY - 1);
    std::memcpy(table->file_name, name, name_length);
    table->file_name[name_length] = '\0';
    return 0;
}

static Status dbf_close_hook(int32_t handle);

Status
dbf_open(int32_t* table_handle, const char* name, uint32_t switches, uint8_t* memo_present)
{
    // Set on each call, so the hook is in place before the first table exists; repeating it
    // changes nothing.
    Engine.close_hooks[KIND_TABLE] = dbf_close_hook;
    if (!table_handle || !name) {
        if (table_handle)
            *table_handle = -1;
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    }

    LastStatus = 0;
    void* block = nullptr;
    if (eng_alloc_handle(table_handle, KIND_TABLE, sizeof(TableFile), &block) < 0) {
        *table_handle = -1;
        return XDB_PASS(LastStatus);
    }
    TableFile* table = static_cast<TableFile*>(block);
    CurrentTable = table;

    switches &= 0xFFFF;
    if (switches & DBF_AUTO_LOCK) {
        // A read-only open drops automatic locking, yet the direct-flush and shared switches are
        // still added.
        if (switches & OPEN_READ_ONLY)
            switches &= ~DBF_AUTO_LOCK;
        switches |= DBF_DIRECT_FLUSH | OPEN_SHARED;
    }
    table->lock_scheme = static_cast<uint8_t>(switches & 0xFF);
    // Must be set before open_table, because the failure path closes the file unless it finds
    // NO_FILE.
    table->file = NO_FILE;

    Status status = open_table(table, name, switches, memo_present);
    // The handle is freed after the buffers, since their pointers live in its block. The status
    // was saved first and is set again at the end, whatever the cleanup calls left behind.
    if (status < 0) {
        if (table->file != NO_FILE)
            (void)file_close(table->file);
        release_buffers(table);
        eng_free_handle(*table_handle);
        CurrentTable = nullptr;
        *table_handle = -1;
        return eng_set_status(status);
    }

    if (LastStatus != 0)
        return LastStatus;
    int64_t expected = static_cast<int64_t>(table->header_length) +
                       static_cast<int64_t>(table->record_length) * table->record_count;
    int64_t size = 0;
    if (file_size(table->file, &size) < 0)
        return XDB_PASS(LastStatus);
    // One byte more allows for an end-of-file mark, and a whole extra record is accepted too. A
    // header of 97 with ten records of 50 bytes may have 597, 598 or 647 bytes. Another size is a
    // warning: the table stays open and the handle is valid.
    if (size != expected && size != expected + 1 && size != expected + table->record_length)
        LastStatus = XDB_W_FILE_LENGTH;
    return LastStatus;
}

Status
dbf_close(int32_t table_handle)
{
    Status status = dbf_select(table_handle);
    if (status < 0)
        return XDB_PASS(status);
    TableFile* table = CurrentTable;
    // Write-back comes first, while the file is open and the locks are still held. If it fails the
    // table stays open with its handle, so the caller can try again or discard it.
    if (!(table->mode_flags & TF_DIRECT) && (status = dbf_write_back(table)) < 0)
        return XDB_PASS(status);
    if (table->lock_state != 0 && (status = dbf_unlock_all(table_handle)) < 0)
        return XDB_PASS(status);
    status = file_close(table->file);
    // Marked closed even when file_close fails, so that a following dbf_discard does not close it
    // a second time.
    table->file = NO_FILE;
    if (status < 0)
        return XDB_PASS(status);
    release_buffers(table);
    eng_free_handle(table_handle);
    CurrentTable = nullptr;
    LastStatus = 0;
    return 0;
}

void
dbf_discard(int32_t table_handle)
{
    // Kept so that the error which led to the discard is still in LastStatus afterwards; failures
    // during the cleanup itself are ignored.
    Status saved = LastStatus;
    if (dbf_select(table_handle) < 0) {
        LastStatus = saved;
        return;
    }
    TableFile* table = CurrentTable;
    if (table->lock_state != 0)
        (void)dbf_unlock_all(table_handle);
    if (table->file != NO_FILE)
        (void)file_close(table->file);
    table->file = NO_FILE;
    release_buffers(table);
    eng_free_handle(table_handle);
    CurrentTable = nullptr;
    LastStatus = saved;
}

// At engine stop a table that cannot be closed properly (a write-back that
// fails) is still released: what could not be written is lost.
static Status
dbf_close_hook(int32_t handle)
{
    Status status = dbf_close(handle);
    if (status < 0)
        dbf_discard(handle);
    // Reports the result of dbf_close even when the discard has released the table since.
    return eng_set_status(status);
}
