// Byte-range locks on shared tables. Which bytes stand for a record, the
// header and the whole table depends on the table's lock scheme (named
// DBF_SCHEME_* in table.h):
//
//   Scheme        Record n                         Header            Whole table
//   1, 7, 9       header + (n-1) x reclen, reclen  4, 4              0, 2^31 - 1
//   2             (n + 1) ^ 0xEFFFFFFF, 1          0xEFFFFFFE, 1     0xEFFFFFFE, 2
//   3, 4, 8       (header + (n-1) x reclen)        0x40000000, 1     0x40000000, 1
//   (flag 0)      | 0x40000000, 1
//   3, 4, 8       0x7FFFFFFE - n, 1                0x7FFFFFFE, 1     2,133,447,831 - count,
//   (flag set)                                                       count + 14,035,816
//   5, 6          n + 1,000,000,000, 1             10^9, 1           10^9, 10^9
//
// "flag" is the production-index flag, header byte 28. The engine's lock
// buffer records which ranges this process holds; the table keeps only its
// lock state and count.
#include "table/table.h"

// Turns records, the header or the whole table into byte ranges and locks or unlocks those through
// file_lock. The range functions do the arithmetic per scheme; the lock functions skip tables that
// are not shared, then keep lock_state and lock_count in step with the ranges taken. Most of them
// work on CurrentTable, so dbf_select must have run first; the read-lock pair takes the table as a
// parameter and leaves lock_state and lock_count alone. Losing the header or table lock sets
// TF_COUNT_STALE, since other openers may then change the record count.
static constexpr const char* UNIT = "C_ALL/DOPEN";

static constexpr uint32_t SCHEME3_BASE = 0x40000000u;
static constexpr uint32_t SCHEME3_PRODUCTION_TOP = 0x7FFFFFFEu;
// Used as an exclusive end: the last byte of the flagged table range is 2147483646, which is the
// header byte 0x7FFFFFFE.
static constexpr uint32_t SCHEME3_TABLE_END = 2147483647u;
static constexpr uint32_t SCHEME3_TABLE_SPAN = 14035816u;
static constexpr uint32_t SCHEME2_BASE = 0xEFFFFFFEu;
static constexpr uint32_t SCHEME5_BASE = 1000000000u;

static bool
production_flag(const TableFile* table)
{
    return table->header[DBF_HDR_PRODUCTION] != 0;
}

static uint32_t
record_offset(const TableFile* table, int32_t record)
{
    // Computed in 64 bits so the product cannot overflow before it is narrowed. Record 1 starts
    // right at header_length; with a header of 97 and records of 50 bytes, record 3 starts at 97 +
    // 2 x 50 = 197.
    int64_t at = static_cast<int64_t>(table->header_length) +
                 (static_cast<int64_t>(record) - 1) * table->record_length;
    return static_cast<uint32_t>(at);
}

// The record number is not checked against the count, so callers may ask for a record that does
// not exist yet.
void
dbf_record_range(const TableFile* table, int32_t record, uint32_t* offset, uint32_t* length)
{
    uint32_t n = static_cast<uint32_t>(record);
    *length = 1;
    switch (table->lock_scheme) {
    // Counts down from the header's byte: record 1 gives 2 ^ 0xEFFFFFFF = 0xEFFFFFFD, record 2
    // gives 0xEFFFFFFC.
    case DBF_SCHEME_HIGH_BYTES:
        *offset = (n + 1) ^ 0xEFFFFFFFu;
        break;
    case DBF_SCHEME_BIT30:
    case DBF_SCHEME_BIT30_MEMO_F5:
    // With the production flag the bytes count down, record 1 taking 0x7FFFFFFD. Without it the
    // record's file offset gets bit 30 set: offset 197 becomes 0x400000C5.
    case DBF_SCHEME_BIT30_MEMO_F5_WIDE:
        *offset = production_flag(table) ? SCHEME3_PRODUCTION_TOP - n : record_offset(table, record) | SCHEME3_BASE;
        break;
    case DBF_SCHEME_BILLION:
    case DBF_SCHEME_BILLION_LARGE:
        *offset = n + SCHEME5_BASE;
        break;
    default:
        *offset = record_offset(table, record);
        *length = static_cast<uint32_t>(table->record_length);
        break;
    }
}

// In the schemes that number records by single bytes, the header takes the byte that record 0
// would have, so it cannot collide with record 1 and up.
void
dbf_header_range(const TableFile* table, uint32_t* offset, uint32_t* length)
{
    *length = 1;
    switch (table->lock_scheme) {
    case DBF_SCHEME_HIGH_BYTES:
        *offset = SCHEME2_BASE;
        break;
    case DBF_SCHEME_BIT30:
    case DBF_SCHEME_BIT30_MEMO_F5:
    case DBF_SCHEME_BIT30_MEMO_F5_WIDE:
        *offset = production_flag(table) ? SCHEME3_PRODUCTION_TOP : SCHEME3_BASE;
        break;
    case DBF_SCHEME_BILLION:
    case DBF_SCHEME_BILLION_LARGE:
        *offset = SCHEME5_BASE;
        break;
    default:
        // The record count's four bytes.
        *offset = DBF_HDR_RECORD_COUNT;
        *length = 4;
        break;
    }
}

void
dbf_table_range(const TableFile* table, uint32_t* offset, uint32_t* length)
{
    switch (table->lock_scheme) {
    case DBF_SCHEME_HIGH_BYTES:
        *offset = SCHEME2_BASE;
        *length = 2;
        break;
    case DBF_SCHEME_BIT30:
    case DBF_SCHEME_BIT30_MEMO_F5:
    case DBF_SCHEME_BIT30_MEMO_F5_WIDE:
        if (!production_flag(table)) {
            *offset = SCHEME3_BASE;
            *length = 1;
        } else {
            // The range ends at 2^31 - 1 and grows downwards with the count.
            uint64_t span = static_cast<uint64_t>(table->record_count) + SCHEME3_TABLE_SPAN;
            // Capping the span keeps the subtraction below from wrapping; at the cap the offset is
            // 0. For 1,000 records the span is 14,036,816 and the offset 2,133,446,831, low enough
            // to take in the byte of record 1,000 as well as the header's.
            if (span > SCHEME3_TABLE_END)
                span = SCHEME3_TABLE_END;
            *offset = static_cast<uint32_t>(SCHEME3_TABLE_END - span);
            *length = static_cast<uint32_t>(span);
        }
        break;
    case DBF_SCHEME_BILLION:
    case DBF_SCHEME_BILLION_LARGE:
        *offset = SCHEME5_BASE;
        *length = SCHEME5_BASE;
        break;
    default:
        *offset = 0;
        *length = 2147483647u;
        break;
    }
}

// Accepts null, so the lock functions return success without doing anything when no table is
// current.
static bool
shared(const TableFile* table)
{
    return table && (table->mode_flags & TF_SHARED);
}

static Status release_locks(TableFile* table);

Status
dbf_lock_table()
{
    LastStatus = 0;
    TableFile* table = CurrentTable;
    if (!shared(table) || table->lock_state == DBF_LOCKED_TABLE)
        return 0;
    // Earlier record and header locks are given up before the table lock is tried. If that try
    // fails they are not taken back, and the caller holds nothing.
    if (table->lock_state != 0 && release_locks(table) < 0)
        return XDB_PASS(LastStatus);
    table->lock_state = 0;
    table->lock_count = 0;
    // The range of scheme 3 with the production flag depends on the count.
    if (dbf_refresh_count() < 0)
        return XDB_PASS(LastStatus);
    uint32_t offset = 0, length = 0;
    dbf_table_range(table, &offset, &length);
    if (file_lock(table->file, 0, offset, length) < 0)
        return XDB_PASS(LastStatus);
    table->lock_state = DBF_LOCKED_TABLE;
    ++table->lock_count;
    // Another opener may have changed the count between the first refresh and the lock, so it is
    // refreshed again now that the lock is held. Only then may the stale mark be cleared.
    if (dbf_refresh_count() < 0)
        return XDB_PASS(LastStatus);
    table->mode_flags &= ~TF_COUNT_STALE;
    return 0;
}

Status
dbf_lock_header()
{
    LastStatus = 0;
    TableFile* table = CurrentTable;
    // DBF_LOCKED_TABLE is compared as a whole value, while header and records are bits that can be
    // set together. A table lock already stands for the header, so nothing more is taken.
    if (!shared(table) || table->lock_state == DBF_LOCKED_TABLE || (table->lock_state & DBF_LOCKED_HEADER))
        return 0;
    uint32_t offset = 0, length = 0;
    dbf_header_range(table, &offset, &length);
    if (file_lock(table->file, 0, offset, length) < 0)
        return XDB_PASS(LastStatus);
    table->lock_state |= DBF_LOCKED_HEADER;
    ++table->lock_count;
    if (dbf_refresh_count() < 0)
        return XDB_PASS(LastStatus);
    table->mode_flags &= ~TF_COUNT_STALE;
    return 0;
}

Status
dbf_lock_record(int32_t record)
{
    LastStatus = 0;
    TableFile* table = CurrentTable;
    if (!shared(table))
        return 0;
    // Without TF_KEEP_LOCKS a new record lock replaces whatever was held: locking record 7 after
    // record 5 releases 5 first, and a header or table lock goes with it.
    if (!(table->mode_flags & TF_KEEP_LOCKS) && table->lock_state != 0) {
        if (release_locks(table) < 0)
            return XDB_PASS(LastStatus);
        table->lock_count = 0;
    }
    if (table->lock_state == DBF_LOCKED_TABLE)
        return 0;
    uint32_t offset = 0, length = 0;
    dbf_record_range(table, record, &offset, &length);
    // A record held already must not be counted twice, or lock_count would stay above zero after
    // its one unlock.
    if (file_is_locked(table->file, offset, length))
        return 0;
    if (file_lock(table->file, 0, offset, length) < 0)
        return XDB_PASS(LastStatus);
    table->lock_state |= DBF_LOCKED_RECORDS;
    ++table->lock_count;
    return 0;
}

Status
dbf_unlock_record(int32_t record)
{
    LastStatus = 0;
    TableFile* table = CurrentTable;
    if (!shared(table) || !(table->lock_state & DBF_LOCKED_RECORDS) || table->lock_state == DBF_LOCKED_TABLE)
        return 0;
    uint32_t offset = 0, length = 0;
    dbf_record_range(table, record, &offset, &length);
    if (!file_is_locked(table->file, offset, length))
        return 0;
    if (file_lock(table->file, 1, offset, length) < 0)
        return XDB_PASS(LastStatus);
    --table->lock_count;
    table->lock_state &= static_cast<uint8_t>(~DBF_LOCKED_RECORDS);
    bool header = (table->lock_state & DBF_LOCKED_HEADER) != 0;
    // lock_count includes the header lock, so the records bit has to be worked out again. A count
    // of 2 with the header held leaves one record; a count of 1 with the header held leaves none;
    // a count of 1 without it is a record.
    if (table->lock_count > 1 || (table->lock_count == 1 && !header))
        table->lock_state |= DBF_LOCKED_RECORDS;
    return 0;
}

Status
dbf_unlock_header()
{
    LastStatus = 0;
    TableFile* table = CurrentTable;
    if (!shared(table) || table->lock_state == DBF_LOCKED_TABLE || !(table->lock_state & DBF_LOCKED_HEADER))
        return 0;
    uint32_t offset = 0, length = 0;
    dbf_header_range(table, &offset, &length);
    if (file_lock(table->file, 1, offset, length) < 0)
        return XDB_PASS(LastStatus);
    table->lock_state &= static_cast<uint8_t>(~DBF_LOCKED_HEADER);
    table->mode_flags |= TF_COUNT_STALE;
    --table->lock_count;
    return 0;
}

int32_t
dbf_is_record_locked(int32_t record)
{
    const TableFile* table = CurrentTable;
    if (!shared(table))
        return 0;
    uint32_t offset = 0, length = 0;
    dbf_record_range(table, record, &offset, &length);
    return file_is_locked(table->file, offset, length);
}

// The longest single pause between two tries of a read lock.
static constexpr int32_t READ_LOCK_PAUSE_US = 2000;

// A best-effort lock: it reports no error, and the caller learns from lock->held whether a range
// was taken. LastStatus is put back at the end, so failed tries leave no trace there.
void
dbf_read_lock(TableFile* table, int32_t first, int32_t last, ReadLock* lock)
{
    *lock = ReadLock{0, 0, false};
    if (!shared(table) || table->lock_state == DBF_LOCKED_TABLE || first < 1 || last < first)
        return;
    // The ranges of consecutive records lie side by side (going down for
    // some schemes): one range from the lowest to the highest byte spans
    // them all.
    uint32_t first_offset = 0, first_length = 0, last_offset = 0, last_length = 0;
    dbf_record_range(table, first, &first_offset, &first_length);
    dbf_record_range(table, last, &last_offset, &last_length);
    // Descending schemes give the last record the lower offset. With the production flag, records
    // 3 to 5 run from 0x7FFFFFFB down to 0x7FFFFFF9, so low is 0x7FFFFFF9, high is 0x7FFFFFFC and
    // the length is 3.
    uint64_t low = first_offset < last_offset ? first_offset : last_offset;
    uint64_t high = first_offset < last_offset ? static_cast<uint64_t>(last_offset) + last_length
                                               : static_cast<uint64_t>(first_offset) + first_length;
    // The length has to fit into 32 bits; a wider run is left unlocked.
    if (high - low > UINT32_MAX)
        return;
    uint32_t offset = static_cast<uint32_t>(low);
    uint32_t length = static_cast<uint32_t>(high - low);
    // A range this process holds already: no other opener writes there.
    if (first == last ? file_is_locked(table->file, offset, length) != 0 : table->lock_state != 0)
        return;
    Status saved = LastStatus;
    int32_t pause = 50;
    int32_t waited = 0;
    for (;;) {
        if (file_lock(table->file, FILE_LOCK_SHARED, offset, length) >= 0) {
            *lock = ReadLock{offset, length, true};
            table->read_lock_waited_out = false;
            break;
        }
        // Only a refused lock is worth another try; other errors end the loop. Once a wait has run
        // out, later calls try a single time until one succeeds and clears read_lock_waited_out,
        // so a long-held lock does not delay each read.
        if (LastStatus != XDB_E_LOCK_FAILED || table->read_lock_waited_out)
            break;
        if (waited >= DBF_READ_LOCK_WAIT_US) {
            table->read_lock_waited_out = true;
            break;
        }
        os_pause(pause);
        waited += pause;
        // Pauses run 50, 100, 200, 400, 800, 1600 and then 2000 each time. The limit is tested
        // before a pause, so the total can pass it by less than one pause.
        pause = pause * 2 > READ_LOCK_PAUSE_US ? READ_LOCK_PAUSE_US : pause * 2;
    }
    LastStatus = saved;
}

Status
dbf_read_unlock(TableFile* table, ReadLock* lock)
{
    if (!lock->held)
        return 0;
    // Cleared before the unlock, so a second call does nothing even when this one fails.
    lock->held = false;
    if (file_lock(table->file, 1, lock->offset, lock->length) < 0)
        return XDB_PASS(LastStatus);
    return 0;
}

// Releases every range of the lock buffer that belongs to the table's file.
static Status
release_locks(TableFile* table)
{
    if (!shared(table))
        return 0;
    // Each unlock removes its entry from the lock buffer; the walk is bounded
    // by the buffer's length at the start.
    int32_t i = 0;
    int32_t steps = Engine.lock_count;
    while (i < Engine.lock_count && steps-- > 0) {
        // Copied because the unlock below takes the entry out of the buffer. The index stays put
        // after an unlock, as another entry may have moved into this place; it advances past
        // entries of other files.
        LockEntry entry = Engine.lock_buffer[i];
        if (entry.file != table->file) {
            ++i;
            continue;
        }
        if (file_lock(table->file, 1, entry.offset, entry.length) < 0)
            return XDB_PASS(LastStatus);
    }
    // Must be tested before lock_state is reset, which would lose the fact that the count was
    // protected.
    if (table->lock_state == DBF_LOCKED_TABLE || (table->lock_state & DBF_LOCKED_HEADER))
        table->mode_flags |= TF_COUNT_STALE;
    table->lock_state = 0;
    table->lock_count = 0;
    return 0;
}

Status
dbf_unlock_all(int32_t table_handle)
{
    if (dbf_select(table_handle) < 0)
        return XDB_PASS(LastStatus);
    if (release_locks(CurrentTable) < 0)
        return XDB_PASS(LastStatus);
    return 0;
}
