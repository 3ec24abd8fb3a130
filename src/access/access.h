// The access layer: one interface over the engine for programs that load it
// in-process and need more than the C exports give (the command-line tool, a
// scripting-language module). It opens a table with its memo file and
// production index read-only, shared or exclusive; describes fields, header,
// memo file and tags; and reads records by number or in the order of a tag,
// each value in a typed form with a note wherever the stored bytes are not a
// valid value of their type.
//
// Conventions, as everywhere in the engine: no exceptions; every operation
// returns an int32_t status (0 success, a positive warning, a negative
// error from include/xdb.h); records are plain structs that the caller
// owns; the engine is process-wide (eng_start must have run: acc_start or
// XDBInitXbase). The layer keeps no state of its own beyond what an
// AccessTable holds, and it is not thread-safe (neither is the engine).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/core.h"
#include "index/index.h"
#include "table/table.h"

// ---- The engine -------------------------------------------------------------

// Starts the process-wide engine with room for `max_files` open files (at
// least 5). A second start forgets every table still open without closing
// it. Statuses: 0; -213 for fewer than 5 files; -203 without memory.
[[nodiscard]] Status acc_start(int32_t max_files);
// Stops the engine. Files still open are closed by their own close
// routines, which write what they hold; failures are not reported.
void acc_stop();

// ---- Opening and closing ----------------------------------------------------

enum AccessMode : int32_t {
    // The files are opened for reading only, and shared: archived files of
    // mode 0444, read-only mounts, and tables that other programs hold open
    // for reading (or open shared) can be read. Refused only while another
    // opener holds one of the files exclusively. Nothing is ever written,
    // and no record or page is kept from one call to the next, since
    // another opener may change them.
    ACCESS_READ_ONLY = 1,
    // Read-write, shared with other openers under the table's lock scheme,
    // auto-locking (an engine write locks what it needs for itself) and
    // direct (writes reach the file at once; no page or record is kept
    // from one call to the next). The reads here take no locks, as the
    // engine's reads do not.
    ACCESS_SHARED = 2,
    // Read-write, for this process alone: the open fails while any other
    // program holds one of the files open through a lock.
    ACCESS_EXCLUSIVE = 3,
};

// Lock schemes of ACCESS_SHARED: 1 to 9, as the table engine numbers them
// (0 takes the engine's default, scheme 1). The other modes take no scheme.
constexpr int32_t ACCESS_DEFAULT_SCHEME = 0;

// An open table. Filled by acc_open, emptied by acc_close; the caller owns
// the record itself and must not change its members. Handles are -1 for a
// file that is not open.
struct AccessTable {
    int32_t mode;                       // AccessMode
    int32_t table_handle;               // the .dbf file
    int32_t memo_handle;                // the memo file; -1 without memo fields
    int32_t index_handle;               // the production index; -1 without one
    int32_t tag_count;                  // open tags, in tag-table order
    int32_t tag_handles[MDX_MAX_TAGS];  // 0..tag_count-1
};

// Opens the table `name` (a .dbf file; the extension may be left out only
// if the file has none), in `mode`, with `lock_scheme` for ACCESS_SHARED.
// Its memo file (the name with ".dbt", found in any case) is opened when a
// field keeps its value there (types M, B, G): with the terminated layout
// for a version byte of 0x83, the counted layout otherwise. A table without
// such fields opens no memo file, whatever stands beside it. The production
// index (".mdx") is opened when header byte 28 says the table has one, and
// every tag in it is opened.
// Statuses: 0, or 207 when the table's or the index's length disagrees with
// its header (the table is open); on failure everything opened is closed
// again, *table is left with every handle -1 and the status of the failing
// step is returned: -221 null argument, -212 unknown mode or scheme, -246
// a file cannot be opened (missing, no permission, held by another
// program), the table engine's header statuses (-218, -219, -220, -227,
// -232 ...), -217/-249 for a memo file, the index file's statuses.
[[nodiscard]] Status acc_open(AccessTable* table, const char* name, int32_t mode, int32_t lock_scheme);

// Closes what acc_open opened: tags, index, memo file and table. Every close
// is tried; a file whose close failed is released without being written.
// Statuses: 0, or the first failure (-213 for a table that is not open).
// The handles become -1 in every case.
[[nodiscard]] Status acc_close(AccessTable* table);

// ---- The description --------------------------------------------------------

struct AccessField {
    char name[DBF_MAX_NAME + 1];   // as stored, zero-terminated
    char type;                     // type letter ('C', 'N', ...) or binary code
    int32_t length;                // full length (C fields: bytes 16 and 17)
    int32_t decimals;              // N and F fields; 0 for every other type
    int32_t offset;                // of the field in the record (from 1)
};

struct AccessHeader {
    uint8_t version;               // byte 0
    int32_t year, month, day;      // bytes 1-3: last change (year: acc_header_year)
    uint32_t record_count;         // bytes 4-7, deleted records included
    int32_t header_length;         // bytes 8-9
    int32_t record_length;         // bytes 10-11, deletion flag included
    bool production_index;         // byte 28 not 0
    uint8_t language_driver;       // byte 29: the code-page byte
    int32_t field_count;
};

enum AccessMemoLayout : int32_t {
    ACCESS_MEMO_NONE = 0,          // no memo file open
    ACCESS_MEMO_TERMINATED = 1,    // texts ended by 0x1A, 512-byte blocks
    ACCESS_MEMO_COUNTED = 2,       // 8-byte prefix with the length
};

struct AccessMemoFacts {
    int32_t layout;                // AccessMemoLayout
    uint32_t block_size;           // bytes
    uint32_t next_free;            // header: the next free block
    uint32_t block_count;          // blocks in the file, header block included
};

struct AccessTag {
    char name[MDX_TAG_NAME_SIZE];  // zero-terminated
    char expression[MDX_EXPRESSION_MAX + 1];  // as the engine keeps it
    char key_type;                 // 'C', 'N' (numeric keys of N and F fields), 'D'
    int32_t key_length;            // bytes of a stored key
    bool unique;
    bool descending;
    int32_t depth;                 // levels from the root to the leaves, 1 for a lone root
};

// Statuses of the description calls: 0; -221 null argument; -213 table not
// open; -227 field position outside the table.
[[nodiscard]] Status acc_header(const AccessTable* table, AccessHeader* header);
// position: 0 to field_count - 1.
[[nodiscard]] Status acc_field(const AccessTable* table, int32_t position, AccessField* field);
// layout ACCESS_MEMO_NONE and zeros without a memo file. The facts are read
// again from the file when it is shared.
[[nodiscard]] Status acc_memo_facts(const AccessTable* table, AccessMemoFacts* facts);
// number: 0 to tag_count - 1. Walks from the root to the leftmost leaf for
// the depth: -206 when a page is damaged or the tree is deeper than any tree
// the file can hold; -248 for a tag number outside the table's tags. The key
// count is not given: it takes a walk of every leaf.
[[nodiscard]] Status acc_tag(const AccessTable* table, int32_t number, AccessTag* tag);

// The number of entries in tag `number`, counted by a walk of every leaf
// (the index keeps no count of its own). The walk is bounded by what the
// file can hold, so that a damaged tree whose pages point in a circle is
// refused rather than walked for ever. The tag's position in a walk is kept.
// Statuses: 0 with *count set (0 for an empty tag); -221 null argument;
// -248 a tag number outside the table's tags; -206 a damaged tree.
[[nodiscard]] Status acc_tag_key_count(const AccessTable* table, int32_t number, uint32_t* count);

// ---- Values -----------------------------------------------------------------

enum AccessValueKind : int32_t {
    ACCESS_VALUE_NONE = 0,     // blank, or not valid (then `note` says why)
    ACCESS_VALUE_TEXT = 1,     // C: bytes, length
    ACCESS_VALUE_NUMBER = 2,   // N, F: decimal, number
    ACCESS_VALUE_DATE = 3,     // D: year, month, day
    ACCESS_VALUE_LOGICAL = 4,  // L: logical
    ACCESS_VALUE_MEMO = 5,     // M, B, G: bytes, length, memo_kind
    ACCESS_VALUE_BYTES = 6,    // binary field codes: bytes, length as stored
};

enum AccessMemoKind : int32_t {
    ACCESS_MEMO_TEXT = 1,      // M fields
    ACCESS_MEMO_BINARY = 2,    // B and G fields
};

// Why stored bytes are no valid value of their field's type. The value is
// then ACCESS_VALUE_NONE: no host may take garbage for 0, false or empty.
enum AccessNote : int32_t {
    ACCESS_NOTE_NONE = 0,
    ACCESS_NOTE_NOT_A_NUMBER = 1,     // N, F: not a decimal number in blanks
    ACCESS_NOTE_NOT_A_DATE = 2,       // D: not eight digits
    ACCESS_NOTE_IMPOSSIBLE_DATE = 3,  // D: digits of a day that does not exist
    ACCESS_NOTE_NOT_A_LOGICAL = 4,    // L: none of T t Y y F f N n ? and blank
    ACCESS_NOTE_BLOCK_NOT_A_NUMBER = 5,  // M, B, G: the block reference
    ACCESS_NOTE_BLOCK_OUTSIDE = 6,    // M, B, G: a block past the memo file's end
    ACCESS_NOTE_MEMO_UNREADABLE = 7,  // M, B, G: the memo engine refused the memo
};

// A short English text for a note ("" for ACCESS_NOTE_NONE), static.
const char* acc_note_text(int32_t note);

// One field of a record. Pointers point into the AccessRecord that holds the
// value and live as long as it.
struct AccessValue {
    const uint8_t* stored;     // the field's bytes as they stand in the record
    uint32_t stored_length;
    int32_t kind;              // AccessValueKind
    int32_t note;              // AccessNote
    // TEXT: the stored bytes, trailing blanks and all. MEMO: the memo's
    // bytes as stored (no terminator). BYTES: the stored bytes.
    const uint8_t* bytes;
    uint32_t length;
    int32_t memo_kind;         // AccessMemoKind of an M, B or G field
    int32_t memo_block;        // the block reference, 0 when none
    Status memo_status;        // the memo engine's status for MEMO_UNREADABLE
    // NUMBER: the stored number without blanks, as written (sign, digits,
    // point, exponent); a leading "+" is dropped and "0" put before a point
    // that starts the number. Zero-terminated.
    const char* decimal;
    double number;             // the same number as the nearest double
    int32_t year, month, day;  // DATE
    bool logical;              // LOGICAL
};

// A record with every value. Filled by acc_read and the tag walks, emptied
// by acc_record_free; a filled record may be passed again (it is emptied
// first).
struct AccessRecord {
    uint32_t number;           // record number, from 1
    bool deleted;              // deletion flag "*"
    uint8_t flag;              // the deletion-flag byte as stored
    int32_t field_count;
    AccessValue* values;       // field_count values, in field order
    uint8_t* bytes;            // the record as stored (record length)
    char* texts;               // the decimal texts
    uint8_t** memos;           // field_count memo buffers, or nullptr
};

// Reads record `number` (1 to the record count) into *record. A deleted
// record is read as any other, with `deleted` set.
// Statuses: 0; -221 null argument; -213 table not open; -204 a number
// outside the table (the engine's status for a position it cannot reach);
// -202 a read that fails; -203 without memory. A memo that cannot be read
// is no failure: its value carries ACCESS_NOTE_MEMO_UNREADABLE.
[[nodiscard]] Status acc_read(const AccessTable* table, uint32_t number, AccessRecord* record);
// Frees what *record holds and zeroes it; an empty record is left alone.
void acc_record_free(AccessRecord* record);

// ---- Walking in tag order ---------------------------------------------------

// Each tag keeps one position. first and last go to an end of the tag;
// next and previous step from the position, and from the first (next) or
// the last key (previous) when the tag has none yet. The order is the
// tag's own: a descending tag walks from its greatest key.
// Statuses: 0 with the record read into *record; 203 past the last or
// before the first key (the position stays on that end key, *record is
// left as it was); 202 for an empty tag; -248 tag number outside the
// table's tags; -206 a damaged tree; the statuses of acc_read.
enum AccessStep : int32_t {
    ACCESS_FIRST = 1,
    ACCESS_LAST = 2,
    ACCESS_NEXT = 3,
    ACCESS_PREVIOUS = 4,
};
[[nodiscard]] Status acc_walk(const AccessTable* table, int32_t tag, int32_t step, AccessRecord* record);

// ---- Keyed search -----------------------------------------------------------

// A search value of the tag's key type: TEXT for a character tag (bytes and
// length; shorter texts are padded with blanks as stored keys are), NUMBER
// for a numeric tag (decimal: the number as decimal text), DATE for a date
// tag (year, month, day of a day that exists).
struct AccessKey {
    int32_t kind;              // ACCESS_VALUE_TEXT, ACCESS_VALUE_NUMBER or ACCESS_VALUE_DATE
    const uint8_t* bytes;
    uint32_t length;
    const char* decimal;       // zero-terminated
    int32_t year, month, day;
};

enum AccessSearch : int32_t {
    ACCESS_SEARCH_EXACT = 1,        // an entry whose key equals the value
    // The entry whose key equals the value, or else the one with the
    // smallest key above it, in value terms on descending tags too.
    ACCESS_SEARCH_AT_OR_AFTER = 2,
    // The first entry whose key begins with the text (character tags only;
    // the text is not padded). An empty text finds the tag's first entry.
    ACCESS_SEARCH_PREFIX = 3,
    // The entry whose key equals the value, or else the one with the
    // greatest key below it, in value terms on descending tags too.
    ACCESS_SEARCH_AT_OR_BEFORE = 4,
};

// Finds the first entry in tag `tag` (0 to tag_count - 1) for the value and
// reads its record; the tag's position is then on that entry, so that
// acc_walk with ACCESS_NEXT goes on from it. Where the value has no equal
// key and the entry found is the next key above or below, it is the entry of
// that key that stands nearest to where the value would stand in tag order.
// Statuses: 0 found, the record read; 204 no such entry (*record left as it
// was; the tag's position is then unspecified); 202 empty tag; -222 a value
// of another kind than the tag's keys, or a prefix search on a tag whose
// keys are not texts; -223 a text longer than the key, or a prefix with a
// zero byte;
// -233 a decimal text that is no number; -215 a date that does not exist;
// -212 unknown search mode; -248 tag number outside the table's tags; the
// statuses of acc_read.
[[nodiscard]] Status acc_search(const AccessTable* table, int32_t tag, const AccessKey* key, int32_t mode,
                                AccessRecord* record);

// ---- Why an open failed, and what a file is ---------------------------------

// Why the system refused a file. acc_open, like every open of the engine and
// the exports, returns -246 for each of these; the reason is kept beside the
// status, process-wide, for the last file that any open of the engine tried
// (the table, its memo file or its index file): acc_open_failure reads it.
enum AccessOpenReason : int32_t {
    ACCESS_OPEN_NO_FAILURE = 0,     // the last open succeeded, or never reached the system
    ACCESS_OPEN_MISSING = 1,        // no such file or folder
    ACCESS_OPEN_PERMISSION = 2,     // permission denied
    ACCESS_OPEN_READ_ONLY_MEDIUM = 3,  // a write open on a read-only file system or medium
    // In use by another program (or another open in this one):
    ACCESS_OPEN_HELD_EXCLUSIVELY = 4,  // held exclusively: nobody else may open it
    ACCESS_OPEN_OPEN_ELSEWHERE = 5,    // open elsewhere, so an exclusive open is refused
    ACCESS_OPEN_LOCKED = 6,            // a byte range of it is locked by another opener
    ACCESS_OPEN_DIRECTORY = 7,      // the name is a folder
    ACCESS_OPEN_NOT_A_FILE = 8,     // a device, pipe or socket
    ACCESS_OPEN_OTHER = 9,          // the system's text says why
};

constexpr size_t ACCESS_OPEN_NAME_SIZE = 1024;
constexpr size_t ACCESS_OPEN_TEXT_SIZE = 256;

struct AccessOpenFailure {
    int32_t reason;                        // AccessOpenReason
    int32_t system_error;                  // errno, or the Windows error code; 0 when none
    char file[ACCESS_OPEN_NAME_SIZE];      // the file refused, as named to the system (cut to fit)
    char system_text[ACCESS_OPEN_TEXT_SIZE];  // the system's own text of system_error
};

// Copies the record of the last open into *failure. Statuses: 0; -221 null
// argument. An open that failed before the system was asked (-221, -214)
// or failed after the file was opened (a damaged header) leaves the reason
// ACCESS_OPEN_NO_FAILURE.
[[nodiscard]] Status acc_open_failure(AccessOpenFailure* failure);

// A short English text for a reason, static: "no such file", "permission
// denied", "in use by another program (held exclusively)", ...; "" for
// ACCESS_OPEN_NO_FAILURE.
const char* acc_open_reason_text(int32_t reason);

// What a file is, judged from its first bytes alone, before any of the
// table engine's checks.
enum AccessFileKind : int32_t {
    // The layout of a table with 32-byte field descriptors and a version
    // byte the engine reads; whether the rest is sound is the engine's to say.
    ACCESS_FILE_TABLE = 1,
    // Shorter than a table header, or no field descriptors ended by 0x0D
    // where a table has them.
    ACCESS_FILE_NOT_A_TABLE = 2,
    // The later level: version byte 0x04 or 0x8C in a file laid out as a
    // table, or 48-byte field descriptors after a 68-byte header. Not read
    // by the engine.
    ACCESS_FILE_LEVEL_7 = 3,
    // A table's layout with a version byte the engine does not read (its
    // low two bits both 0, as FoxPro's 0x30).
    ACCESS_FILE_OTHER_VERSION = 4,
};

struct AccessFileClass {
    int32_t kind;      // AccessFileKind
    uint8_t version;   // byte 0 of the file (0 when the file is empty)
};

// Classifies the first `length` bytes of a file of `file_size` bytes
// (length may be less than the file when only the start was read: 65,535
// bytes reach every header a table can have). Statuses: 0; -221 null
// argument.
[[nodiscard]] Status acc_classify_bytes(const uint8_t* bytes, size_t length, uint64_t file_size,
                                        AccessFileClass* result);
// Opens `name` read-only and shared, reads its start and classifies it.
// Statuses: 0; -221 null argument; -246 the file cannot be opened
// (acc_open_failure says why); -202 a read that fails; -203 without memory.
[[nodiscard]] Status acc_classify(const char* name, AccessFileClass* result);

// ---- The header's date ------------------------------------------------------

// Byte 1 of a table header holds the year of the last change as a number of
// years: the engine writes the year less 1900 (126 for 2026), while other
// writers store the year's last two digits (26). A byte of 80 or more is read
// as 1900 + byte, one below 80 as 2000 + byte, so that both forms of every
// year from 1980 to 2079 read back as written (and the engine's own form up
// to 2155). AccessHeader.year follows this rule.
constexpr int32_t ACCESS_TWO_DIGIT_YEAR_BELOW = 80;
int32_t acc_header_year(uint8_t stored);
