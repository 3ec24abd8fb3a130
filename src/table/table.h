// Table files: the record of an open .dbf file, its field descriptors, the
// constants of the format and the operations that open, read, write, create
// and lock tables. Every unit of src/table includes this header.
//
// A table file is a 32-byte header, one 32-byte descriptor per field ended
// by 0x0D (both laid out below), then fixed-length records. Record n starts at
// header length + (n - 1) x record length; byte 0 of a record is its
// deletion flag (blank, or "*" when deleted) and the fields follow in
// descriptor order without gaps. One end-of-file byte 0x1A follows the last
// record (a whole record of them under lock scheme 7).
#pragma once

#include "core/core.h"

// ---- Mode flags (TableFile.mode_flags) -------------------------------------

constexpr uint32_t TF_READ_ONLY = MODE_READ_ONLY;        // 0x01
constexpr uint32_t TF_DIRECT = MODE_DIRECT;              // 0x02: no record buffer
constexpr uint32_t TF_SHARED = MODE_SHARED;              // 0x04
constexpr uint32_t TF_AUTO_LOCK = MODE_AUTO_LOCK;        // 0x08: writers lock for themselves
constexpr uint32_t TF_KEEP_LOCKS = 0x10;                 // a record lock keeps the others
constexpr uint32_t TF_COUNT_STALE = MODE_COUNTERS_STALE; // 0x20: re-read the count before use
constexpr uint32_t TF_REUSE_DELETED = 0x40;              // appends take deleted records

// ---- Lock schemes (TableFile.lock_scheme) ----------------------------------
// The low byte of the open and create switches. A scheme chooses the byte
// ranges that stand for a record, the header and the whole table of a shared
// table (lock.cpp), and with them the limits of dbf_create, where the record
// count comes from and how the file ends.

// None chosen: dbf_open takes it as DBF_SCHEME_RECORD_BYTES; dbf_create
// writes version 0x03 even for a table with memo fields.
constexpr uint8_t DBF_SCHEME_NONE = 0;
// A record lock covers the record's own bytes; the header lock bytes 4-7.
constexpr uint8_t DBF_SCHEME_RECORD_BYTES = 1;
// One byte per record, counted down from 0xEFFFFFFF. The driver's scheme.
constexpr uint8_t DBF_SCHEME_HIGH_BYTES = 2;
// One byte per record: its offset with bit 30 set or, with the
// production-index flag, counted down from 0x7FFFFFFE.
constexpr uint8_t DBF_SCHEME_BIT30 = 3;
// As DBF_SCHEME_BIT30; memo fields need the version byte 0xF5.
constexpr uint8_t DBF_SCHEME_BIT30_MEMO_F5 = 4;
// One byte per record from 1,000,000,000; the record count comes from the
// file's size.
constexpr uint8_t DBF_SCHEME_BILLION = 5;
// As DBF_SCHEME_BILLION, with records to 8,192 and text fields to 2,048 bytes.
constexpr uint8_t DBF_SCHEME_BILLION_LARGE = 6;
// As DBF_SCHEME_RECORD_BYTES; a whole record of end-of-file bytes ends the file.
constexpr uint8_t DBF_SCHEME_EOF_RECORD = 7;
// As DBF_SCHEME_BIT30_MEMO_F5, with up to 255 fields.
constexpr uint8_t DBF_SCHEME_BIT30_MEMO_F5_WIDE = 8;
// As DBF_SCHEME_RECORD_BYTES; the descriptors' terminator fills a 32-byte
// slot of its own. dbf_open sets it when it finds that layout.
constexpr uint8_t DBF_SCHEME_TERMINATOR_SLOT = 9;
constexpr uint8_t DBF_LAST_SCHEME = DBF_SCHEME_TERMINATOR_SLOT;

// ---- Open switches of dbf_open (16-bit) ------------------------------------
// Low byte: lock scheme 1 to 9 (0 means 1). OPEN_READ_ONLY and OPEN_SHARED of
// core.h apply as well.

constexpr uint32_t DBF_DIRECT_FLUSH = OPEN_DIRECT_FLUSH;  // 0x200
constexpr uint32_t DBF_AUTO_LOCK = OPEN_AUTO_LOCK;        // 0x800: adds 0x200 and 0x400
constexpr uint32_t DBF_DIRECT = OPEN_DIRECT;              // 0x1000
constexpr uint32_t DBF_KEEP_RECORD_LOCKS = 0x2000;
constexpr uint32_t DBF_REUSE_DELETED = 0x4000;

// Switch of dbf_create: sets the production-index flag (header byte 28).
constexpr uint32_t DBF_CREATE_PRODUCTION = 0x200;
// Switch of dbf_create: C fields may be as long as the scheme's record
// allows (less the deletion byte), the length's high byte stored in the
// descriptor's decimals byte; without it the scheme's C limit holds.
constexpr uint32_t DBF_CREATE_LONG_TEXT = 0x400;

// Modes of dbf_write_record.
constexpr int32_t DBF_WRITE_APPEND = 0;
constexpr int32_t DBF_WRITE_REWRITE = 256;

// ---- File header and field descriptors -------------------------------------
//
// Table file header (offset 0, 32 bytes, little-endian):
//
//   Offset  Width  Content
//   0       1      version byte; bits 0 and 1 not both 0; bit 3 (0x08): a
//                  memo file belongs to the table
//   1       1      year of the last change, less 1900
//   2       1      month of the last change, 1 to 12
//   3       1      day of the last change, 1 to 31
//   4       4      record count, unsigned
//   8       2      header length: 32 + 32 x descriptors + terminator (signed)
//   10      2      record length: 1 + the sum of the field lengths (signed)
//   12      4      reserved, kept as read
//   16      4      head of the deleted-record chain, 0 when empty
//   20      8      reserved, kept as read
//   28      1      production-index flag: not 0 when the table has a
//                  production index; selects lock ranges (lock.cpp)
//   29      1      language-driver byte: the code page of the text; kept as
//                  read, 0 in a new table
//   30      2      reserved, kept as read
//
// Field descriptor (32 bytes each from offset 32, ended by 0x0D):
//
//   Offset  Width  Content
//   0       11     field name, zero-terminated, at most 10 characters
//   11      1      type letter or binary type code
//   12      4      reserved
//   16      1      field length
//   17      1      decimal count; for type C the high byte of the length
//   18      13     reserved
//   31      1      set when a tag of the production index uses the field
//
// When the header length is a multiple of 32 the last 32-byte slot holds the
// terminator; that slot is dropped and the table gets lock scheme 9.

constexpr size_t DBF_HDR_VERSION = 0;
constexpr size_t DBF_HDR_YEAR = 1;
constexpr size_t DBF_HDR_MONTH = 2;
constexpr size_t DBF_HDR_DAY = 3;
constexpr size_t DBF_HDR_RECORD_COUNT = 4;
constexpr size_t DBF_HDR_HEADER_LENGTH = 8;
constexpr size_t DBF_HDR_RECORD_LENGTH = 10;
constexpr size_t DBF_HDR_DELETED_HEAD = 16;
constexpr size_t DBF_HDR_PRODUCTION = 28;
constexpr size_t DBF_HDR_LANGUAGE_DRIVER = 29;

constexpr size_t DBF_DESC_NAME = 0;
constexpr size_t DBF_DESC_NAME_WIDTH = 11;
constexpr size_t DBF_DESC_TYPE = 11;
constexpr size_t DBF_DESC_LENGTH = 16;
constexpr size_t DBF_DESC_DECIMALS = 17;
constexpr size_t DBF_DESC_INDEX_FLAG = 31;

// ---- Format constants ------------------------------------------------------

constexpr uint32_t DBF_HEADER_SIZE = 32;
constexpr uint32_t DBF_DESCRIPTOR_SIZE = 32;
constexpr uint8_t DBF_TERMINATOR = 0x0D;
constexpr uint8_t DBF_END_OF_FILE = 0x1A;
constexpr uint8_t DBF_RECORD_VALID = ' ';
constexpr uint8_t DBF_RECORD_DELETED = '*';
constexpr uint8_t DBF_VERSION_MEMO = 0x08;     // version bit: a memo file belongs
constexpr int32_t DBF_MAX_NAME = 10;           // characters of a field name
constexpr size_t DBF_NAME_CAPACITY = 261;      // file name text and its zero
constexpr int32_t DBF_MAX_DESCRIPTORS = 1023;  // most descriptors a header may hold
constexpr uint32_t DBF_BUFFER_LIMIT = 16384;   // bytes of a record buffer
constexpr uint32_t DBF_BUFFER_RECORDS = 8;
constexpr uint32_t DBF_SMALL_BUFFER = 512;     // records below 64 bytes
constexpr uint32_t DBF_READ_AHEAD_BYTES = 128 * 1024;  // most bytes of a read-ahead

// Binary field type codes (stored as the descriptor's type byte).
constexpr uint8_t DBF_BIN_DOUBLE = 1;   // 8 bytes
constexpr uint8_t DBF_BIN_LONG2 = 2;    // 4 bytes
constexpr uint8_t DBF_BIN_LONG3 = 3;
constexpr uint8_t DBF_BIN_LONG4 = 4;
constexpr uint8_t DBF_BIN_SHORT5 = 5;   // 2 bytes
constexpr uint8_t DBF_BIN_SHORT6 = 6;
constexpr uint8_t DBF_BIN_LONG12 = 12;  // 4 bytes
constexpr uint8_t DBF_BIN_DOUBLE14 = 14; // 8 bytes

// Lock state values (TableFile.lock_state).
constexpr uint8_t DBF_LOCKED_RECORDS = 0x01;
constexpr uint8_t DBF_LOCKED_HEADER = 0x02;
constexpr uint8_t DBF_LOCKED_TABLE = 4;

// Width of the engine form of the date field in a packed record.
constexpr int32_t DBF_PACKED_DATE = 11;

// ---- Records ---------------------------------------------------------------

// One field of an open table, taken from its descriptor by dbf_open.
struct FieldDesc {
    char name[DBF_MAX_NAME + 1];  // upper case, zero-terminated
    uint8_t type;                 // upper-case letter or binary code
    int32_t offset;               // inside the record; the first field is at 1
    int32_t length;               // full length (C: byte 16 + 256 x byte 17)
    uint8_t decimals;             // descriptor byte 17 as stored
    uint8_t index_flag;           // descriptor byte 31
    double max_value;             // N, F: the largest value the field can store
};

// The description of one field: filled by dbf_field_info, taken by
// dbf_create (which changes it in place).
struct FieldInfo {
    char name[12];     // up to 10 characters and a zero
    int32_t type;      // type letter in the low byte; 0x100 marks a field of a production tag
    int32_t length;    // full length
    int32_t decimals;  // descriptor byte 17 (for C: the high byte of the length)
};
static_assert(sizeof(FieldInfo) == 24, "FieldInfo layout");

// Filled by dbf_table_info.
struct TableInfo {
    int32_t record_length;
    int32_t field_count;
    uint8_t* work_record;  // owned by the table
};

// The control block of handle kind KIND_TABLE, owned by its handle slot.
struct TableFile {
    uint32_t mode_flags;            // TF_*
    FileHandle file;                // NO_FILE while none
    int16_t flush;                  // passed to every file_write; 1 with DBF_DIRECT_FLUSH
    char file_name[DBF_NAME_CAPACITY];
    uint8_t lock_state;             // 0, DBF_LOCKED_RECORDS | DBF_LOCKED_HEADER, or DBF_LOCKED_TABLE
    int16_t lock_count;
    int32_t current_record;         // last read, written or appended; 0 before any
    int32_t buffer_first;           // first record in the buffer; 0 when it holds none
    uint8_t* record_buffer;         // records_per_buffer records (nullptr in direct mode)
    uint8_t* work_record;           // one record length; blank at open
    int32_t* slot_offsets;          // slot i at i x record length
    int32_t buffer_bytes;           // records_per_buffer x record length
    int32_t records_per_buffer;     // 1 in direct mode
    int32_t records_buffered;
    uint8_t appended_mark;          // 0x20 when buffered records were appended
    uint8_t changed_mark;           // 0x40 when buffered records were changed
    uint8_t header[DBF_HEADER_SIZE];// the file header, kept current in memory
    int32_t header_length;          // header bytes 8-9
    int32_t record_length;          // header bytes 10-11
    uint32_t record_count;          // header bytes 4-7
    uint32_t deleted_head;          // header bytes 16-19
    FieldDesc* fields;
    int16_t longest_field;
    int16_t field_count;
    uint8_t lock_scheme;            // 1 to 9
    // The read-ahead of dbf_read_ahead (read_ahead.cpp); ahead_buffer is
    // nullptr without one.
    uint8_t* ahead_buffer;          // ahead_capacity records
    int32_t ahead_capacity;         // records the buffer holds
    int32_t ahead_first;            // first record in it; 0 when it holds none
    int32_t ahead_count;            // records in it
    int32_t ahead_next;             // the record that continues a sequential read
    // A read lock that waited its whole time in vain: the next ones try
    // once, without waiting, until one is had again.
    bool read_lock_waited_out;
};

constexpr uint8_t DBF_MARK_APPENDED = 0x20;
constexpr uint8_t DBF_MARK_CHANGED = 0x40;

// Set by dbf_select; the steps of one call work on it.
extern TableFile* CurrentTable;

// Width of a field's engine form in a packed record.
int32_t dbf_packed_width(const FieldDesc& field);
// Bytes of a field's engine form that dbf_get_field writes: C its length
// and a zero byte, D the longest date text with its zero, N and F a double,
// L one byte, M and B a 32-bit block number, binary 1 eight bytes, 2 to 4
// four, 5 and 6 two; 0 for the types of which it writes nothing.
int32_t dbf_value_width(const FieldDesc& field);

// ---- Open, close, buffer, count (open.cpp, count.cpp) ---------------------

// switches: lock scheme in the low byte plus OPEN_*/DBF_* switches.
// *memo_present becomes the version byte's 0x08 bit (may be nullptr).
// Returns 207 when the file's length disagrees with its header.
[[nodiscard]] Status dbf_open(int32_t* table_handle, const char* name, uint32_t switches, uint8_t* memo_present);
[[nodiscard]] Status dbf_close(int32_t table_handle);
// Closes the file and releases the table's slot without writing anything:
// the way out after a close that failed. LastStatus is kept.
void dbf_discard(int32_t table_handle);
// CurrentTable becomes the table of the handle; -213 (reported) otherwise.
[[nodiscard]] Status dbf_select(int32_t table_handle);
// Counts deleted records too.
[[nodiscard]] Status dbf_record_count(int32_t table_handle, uint32_t* count);
// Reads CurrentTable's record count again from its file.
[[nodiscard]] Status dbf_refresh_count();
[[nodiscard]] Status dbf_load_buffer(TableFile* table, int32_t record);
[[nodiscard]] Status dbf_write_back(TableFile* table);
// Writes back the buffer of every table that this process holds alone and
// whose buffer holds changes (each write-back flushes the index files, as
// always); the first failure, the others still tried.
[[nodiscard]] Status dbf_write_back_private();
// Called after each write-back that wrote records: the index layer sets it
// so that the index files take their changes at the same points as the
// table (its failures stay with the index files).
using WrittenBackHook = Status (*)();
extern WrittenBackHook dbf_written_back_hook;
// Writes the 32-byte header from the table's counters with today's date.
[[nodiscard]] Status dbf_write_header(TableFile* table);
// As dbf_write_header; on a shared table without a header or table lock the
// header is locked around the write (table must be CurrentTable).
[[nodiscard]] Status dbf_write_header_shared(TableFile* table);
// Writes the end-of-file byte (a record of them under scheme 7) after the
// last record.
[[nodiscard]] Status dbf_write_end_of_file(TableFile* table);
// Positions the file at record n; -204 when n lies outside what a file
// offset can address.
[[nodiscard]] Status dbf_seek_record(TableFile* table, int32_t record);
// Reads record n (1..record count) into the work record, through the buffer
// unless in direct mode (through the read-ahead in direct mode when the
// table has one); 201 when it is marked deleted.
[[nodiscard]] Status dbf_fetch_record(TableFile* table, int32_t record);
// Rewrites the work record as the table's current record.
[[nodiscard]] Status dbf_rewrite_current(TableFile* table);
// The decimal number at the start of text (leading blanks skipped); 0.0 when
// none. Reads at most length bytes.
double dbf_text_to_double(const char* text, size_t length);
// Puts one engine-form value into field i of the work record; reads at most
// dbf_packed_width bytes of value.
[[nodiscard]] Status dbf_put_value(TableFile* table, int32_t field, const uint8_t* value);
// Writes field i of the work record in engine form to destination.
[[nodiscard]] Status dbf_get_value(TableFile* table, int32_t field, uint8_t* destination);
// N and F field i of the work record as a number, 0.0 and 212 when blank.
[[nodiscard]] Status dbf_get_number(const TableFile* table, int32_t field, double* value);
// L field i of the work record: 1 or 0, '?' and 212 when blank; a byte that
// is no logical value leaves *value as it was.
[[nodiscard]] Status dbf_get_logical(const TableFile* table, int32_t field, uint8_t* value);
// The block number of M or B field i of the work record, 0 and 212 when
// blank; -206 (*block untouched) when it does not fit 32 bits.
[[nodiscard]] Status dbf_get_block(const TableFile* table, int32_t field, int32_t* block);
// The date of D field i of the work record as numbers, with the statuses
// of dbf_get_value: 212 and zeros for a field without a date.
[[nodiscard]] Status dbf_get_date(TableFile* table, int32_t field, int32_t* year, int32_t* month, int32_t* day);

// ---- Reading (read.cpp, read_ahead.cpp, field_get.cpp, info.cpp) ----------

// packed: nullptr, or room for the deletion flag and every field in engine
// form (dbf_packed_width each). 201 for a deleted record.
[[nodiscard]] Status dbf_read_record(int32_t table_handle, void* packed, int32_t record);
// As dbf_read_record on a table that is CurrentTable already.
[[nodiscard]] Status dbf_read_selected(TableFile* table, void* packed, int32_t record);
// Gives a table opened read-only and direct a read-ahead of at most
// DBF_READ_AHEAD_BYTES (or one record, when a record is longer): a read of
// the record after the one read last fills it with the records from there
// to the record count, and reads of records inside it are served from it
// without reaching the file. Any other read reads its record alone, as
// without it. Records that other openers change after they were read into
// it are seen only once a read goes past it. -212 for a table that is not
// read-only and direct, -203 without memory; 0 when it has one already.
[[nodiscard]] Status dbf_read_ahead(int32_t table_handle);
// Reads record n of a table with a read-ahead into the work record (the
// caller has checked n against the record count).
[[nodiscard]] Status dbf_fetch_ahead(TableFile* table, int32_t record);
// Field position from 0; the engine form goes to destination. 212 when the
// field is blank.
[[nodiscard]] Status dbf_get_field(int32_t table_handle, int32_t field, void* destination);
// fields: room for one FieldInfo per field of the table.
[[nodiscard]] Status dbf_field_info(int32_t table_handle, int32_t* longest, FieldInfo* fields);
[[nodiscard]] Status dbf_table_info(int32_t table_handle, TableInfo* info);
[[nodiscard]] Status dbf_current_recno(int32_t table_handle, int32_t* record);
// -227 when the position is not a field of the table.
[[nodiscard]] Status dbf_check_field(int32_t table_handle, int32_t field);
// Finds a field by name regardless of case; -228 and the field count when none.
[[nodiscard]] Status dbf_field_number(int32_t table_handle, int32_t* field, const char* name);

// ---- Writing (field_put.cpp, write.cpp, zap.cpp) --------------------------

// Puts a value in engine form into the work record. 205 truncated, 206 rounded.
[[nodiscard]] Status dbf_put_field(int32_t table_handle, int32_t field, const void* value);
[[nodiscard]] Status dbf_put_field_by_name(int32_t table_handle, const char* name, const void* value);
// packed: nullptr to write the work record as it stands. mode
// DBF_WRITE_APPEND hands back the new number in *record; DBF_WRITE_REWRITE
// rewrites record *record.
[[nodiscard]] Status dbf_write_record(int32_t table_handle, const void* packed, int32_t* record, int32_t mode);
[[nodiscard]] Status dbf_delete_record(int32_t table_handle, int32_t record);
[[nodiscard]] Status dbf_zap(int32_t table_handle);

// ---- Creation (create.cpp) -------------------------------------------------

// switches: scheme 0 to 9, plus DBF_CREATE_PRODUCTION and DBF_CREATE_LONG_TEXT.
[[nodiscard]] Status dbf_create(const char* name, int32_t field_count, FieldInfo* fields, uint32_t switches);

// ---- Locking (lock.cpp) ----------------------------------------------------
// All but dbf_unlock_all work on CurrentTable; on a table that is not shared
// they do nothing.

[[nodiscard]] Status dbf_lock_table();
[[nodiscard]] Status dbf_lock_header();
[[nodiscard]] Status dbf_lock_record(int32_t record);
[[nodiscard]] Status dbf_unlock_record(int32_t record);
[[nodiscard]] Status dbf_unlock_header();
// 1 when this process holds the record's range, else 0.
[[nodiscard]] int32_t dbf_is_record_locked(int32_t record);

// A read lock over the lock ranges of records first to last, for the time
// a reader reads them (and their memos): writers lock a record's range to
// write it, so none can write one of them meanwhile, while other readers
// may hold the same ranges. It is no write lock: the table's lock state
// does not change. dbf_read_lock waits up to DBF_READ_LOCK_WAIT_US while a
// writer holds one of the ranges; a writer that holds it longer (a program
// that keeps a record locked while someone edits it) does not stop the
// read, which then goes on without the lock, as a reader that takes no
// locks reads. Taken only on a shared table that this process holds no
// lock of (several records: no lock at all) over the records; `held` says
// whether it was. After a wait in vain, the next read locks are tried once
// without waiting until one is had, so that a table another program keeps
// locked is read at its own pace. dbf_read_lock leaves LastStatus as it
// stood.
struct ReadLock {
    uint32_t offset;
    uint32_t length;
    bool held;
};
constexpr int32_t DBF_READ_LOCK_WAIT_US = 1000000;
void dbf_read_lock(TableFile* table, int32_t first, int32_t last, ReadLock* lock);
[[nodiscard]] Status dbf_read_unlock(TableFile* table, ReadLock* lock);
[[nodiscard]] Status dbf_unlock_all(int32_t table_handle);

// Lock ranges of the table's scheme.
void dbf_record_range(const TableFile* table, int32_t record, uint32_t* offset, uint32_t* length);
void dbf_header_range(const TableFile* table, uint32_t* offset, uint32_t* length);
void dbf_table_range(const TableFile* table, uint32_t* offset, uint32_t* length);
