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

// The engine's status type: the same alias, so that both may be seen together.
using Status = int32_t;

// ---- Sizes ------------------------------------------------------------------

// Tags an index file holds at most.
constexpr int32_t ACCESS_MAX_TAGS = 47;
// Characters of a field name, without the terminating zero.
constexpr size_t ACCESS_FIELD_NAME_MAX = 10;
// Bytes of a tag name with its terminating zero.
constexpr size_t ACCESS_TAG_NAME_SIZE = 11;
// Characters of a tag's key expression, without the terminating zero.
constexpr size_t ACCESS_EXPRESSION_MAX = 220;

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
    // another opener may change them. Records are read under read locks of
    // the lock scheme given to acc_open (see acc_read).
    ACCESS_READ_ONLY = 1,
    // Read-write, shared with other openers under the table's lock scheme,
    // auto-locking (an engine write locks what it needs for itself) and
    // direct (writes reach the file at once; no page or record is kept
    // from one call to the next). Each record is read under a read lock of
    // the scheme's record range (see acc_read).
    ACCESS_SHARED = 2,
    // Read-write, for this process alone: the open fails while any other
    // program holds one of the files open through a lock.
    ACCESS_EXCLUSIVE = 3,
};

// Added to a mode: the index file of the table's name with ".mdx" is opened
// with every tag when it exists, even though header byte 28 names none:
// programs that leave the byte at 0 keep their tags there all the same.
constexpr int32_t ACCESS_INDEX_BESIDE = 0x100;

// Lock schemes of ACCESS_SHARED and ACCESS_READ_ONLY: 1 to
// ACCESS_LAST_SCHEME, as the table engine numbers them (0 takes the
// engine's default, scheme 1). ACCESS_EXCLUSIVE takes no scheme.
constexpr int32_t ACCESS_DEFAULT_SCHEME = 0;
constexpr int32_t ACCESS_LAST_SCHEME = 9;

// An open table. Filled by acc_open, emptied by acc_close; the caller owns
// the record itself and must not change its members. Handles are -1 for a
// file that is not open.
struct AccessTable {
    int32_t mode;                       // AccessMode
    int32_t table_handle;               // the .dbf file
    int32_t memo_handle;                // the memo file; -1 without memo fields
    int32_t index_handle;               // the production index; -1 without one
    int32_t tag_count;                  // open tags, in tag-table order
    int32_t tag_handles[ACCESS_MAX_TAGS];  // 0..tag_count-1
    // What an open under ACCESS_TOLERATE_DAMAGE could not open: the status
    // of the memo file's, the index file's and each tag's open (0 when it
    // opened, or was not tried). Without the switch they stay 0.
    Status memo_status;
    Status index_status;
    Status tag_statuses[ACCESS_MAX_TAGS];  // 0..tag_count-1
    int32_t keys_later;                 // 1 after acc_keys_later
    // 1 when the file ends before the records its header counts: the table
    // reads, but every write is refused (-206), since an append at the
    // header's count would extend the file to it with records of zeros.
    int32_t records_missing;
};

// Opens the table `name` (a .dbf file; the extension may be left out only
// if the file has none), in `mode`, with `lock_scheme` for ACCESS_SHARED and
// ACCESS_READ_ONLY (0 for ACCESS_EXCLUSIVE). The scheme is the one that the
// other programs writing the table lock it under: a shared open's writes
// lock its ranges, and both modes read each record under a read lock of its
// range (a read-only open never takes a write lock). A read-only open that
// reads beside such a writer wants the scheme given and no
// ACCESS_READ_AHEAD: each record is then read with its memos under the
// record's read lock. Schemes 5 and 6 also count the records by the file's
// length, and schemes 4 and 8 refuse a table with memo fields whose version
// byte is not 0xF5 (-218), in either mode.
// Its memo file (the name with ".dbt", found in any case) is opened when a
// field keeps its value there (types M, B, G): with the terminated layout
// for a version byte of 0x83, the counted layout otherwise. A table without
// such fields opens no memo file, whatever stands beside it. The production
// index (".mdx") is opened when header byte 28 says the table has one (or,
// with ACCESS_INDEX_BESIDE, when the file exists), and every tag in it is
// opened.
// Statuses: 0, or 207 when the table's or the index's length disagrees with
// its header (the table is open; when the table's file is the shorter, it
// takes no write: see records_missing); on failure everything opened is
// closed again, *table is left with every handle -1 and the status of the
// failing step is returned: -221 null argument, -212 unknown mode or scheme
// (or a scheme for ACCESS_EXCLUSIVE), -246
// a file cannot be opened (missing, no permission, held by another
// program), the table engine's header statuses (-218, -219, -220, -227,
// -232 ...), -217/-249 for a memo file, the index file's statuses.
[[nodiscard]] Status acc_open(AccessTable* table, const char* name, int32_t mode, int32_t lock_scheme);

// From now on acc_append adds no keys to the tags: the caller rebuilds every
// tag from the records (acc_rebuild) after acc_close, which builds each one
// bottom-up from its sorted keys instead of one insertion per record. For a
// table open exclusively with its index; until the rebuild the tags lack the
// keys of the records appended. Statuses: 0, -213 not open, -263 not
// exclusive or without an index.
[[nodiscard]] Status acc_keys_later(AccessTable* table);

// Closes what acc_open opened: tags, index, memo file and table. Every close
// is tried; a file whose close failed is released without being written.
// Statuses: 0, or the first failure (-213 for a table that is not open).
// The handles become -1 in every case.
[[nodiscard]] Status acc_close(AccessTable* table);

// ---- The description --------------------------------------------------------

struct AccessField {
    char name[ACCESS_FIELD_NAME_MAX + 1];  // as stored, zero-terminated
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
    char name[ACCESS_TAG_NAME_SIZE];  // zero-terminated
    char expression[ACCESS_EXPRESSION_MAX + 1];  // as the engine keeps it
    char key_type;                 // 'C', 'N' (numeric keys of N and F fields), 'D'
    int32_t key_length;            // bytes of a stored key
    bool unique;
    bool descending;
    int32_t depth;                 // levels from the root to the leaves, 1 for a lone root
    // The tag's filter condition: only records for which it holds have a key (a
    // FOR clause such as ".NOT. DELETED()"). The text as its writer stored
    // it, blanks and case kept; empty when the tag has none.
    char filter[ACCESS_EXPRESSION_MAX + 1];
    bool has_filter;
    // The number of keys is no member: the index keeps no count, so that it
    // takes a walk of every leaf, which acc_tag_key_count makes when asked.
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
// the file can hold; -248 for a tag number outside the table's tags; -207 a
// filter text without its terminating zero; -202 the tag header cannot
// be read. The key count is acc_tag_key_count's.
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
    size_t* memo_sizes;        // field_count sizes of the memo buffers
    // The record length that `bytes` and `texts` were made for: a record
    // refilled from a table of that length and field count keeps them.
    uint32_t held_length;
    // Set by the caller (and kept by acc_record_free): the N and F values
    // read into this record carry their decimal text alone, `number` 0, for
    // a caller that reads no double.
    bool decimal_only;
};

// Reads record `number` (1 to the record count) into *record. A deleted
// record is read as any other, with `deleted` set. A record filled before
// from a table of the same record length and field count is refilled in
// the memory it holds (a memo is read into the buffer its field's memo of
// an earlier read left, where it fits); any other is emptied first.
// On a shared or read-only table the record and its memos are read under a
// read lock of the record's range, which writers lock to write it: no
// other opener writes the record or gives its memo's blocks to another
// meanwhile. A read-ahead (ACCESS_READ_AHEAD) reads its stretch of records
// under one read lock over them all, and their memos afterwards without
// one. A writer that holds the range for more than a second does not stop
// the read: the record is then read as it stands, and the reads after it
// try their locks without waiting until one is had again.
// Statuses: 0; -221 null argument; -213 table not open; -204 a number
// outside the table (the engine's status for a position it cannot reach);
// -202 a read that fails; -203 without memory; -279 a read lock that the
// system would not release. A memo that cannot be read is no failure: its
// value carries ACCESS_NOTE_MEMO_UNREADABLE.
[[nodiscard]] Status acc_read(const AccessTable* table, uint32_t number, AccessRecord* record);
// Frees what *record holds and zeroes it, decimal_only kept; an empty
// record is left alone.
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

// ---- Writing ----------------------------------------------------------------

// One value to write into one field. `kind` says what the value is; the
// members it names carry it:
//   ACCESS_INPUT_KEEP     the field is left as it is (blank in a new record)
//   ACCESS_INPUT_BLANK    the field becomes blank (no number, date, logical
//                         or memo; a C field of blanks)
//   ACCESS_INPUT_TEXT     C: bytes, length (at most the field's length; padded
//                         with blanks)
//   ACCESS_INPUT_NUMBER   N, F: decimal, zero-terminated: an optional sign,
//                         digits with an optional point, an optional exponent
//                         (E or e, optional sign, digits). Written in fixed
//                         notation with the field's decimals, right-aligned,
//                         from the decimal digits themselves (never through a
//                         double, so every digit that fits is kept); more
//                         decimals than the field has are rounded half away
//                         from zero (the write then returns 206); zero is
//                         written without a sign
//   ACCESS_INPUT_DATE     D: year, month, day of a day that exists (years 1
//                         to 9999)
//   ACCESS_INPUT_LOGICAL  L: logical (stored T or F)
//   ACCESS_INPUT_MEMO     M, B, G: bytes, length, written to the memo file as
//                         stored (no terminator); a length of 0 blanks the
//                         field
//   ACCESS_INPUT_BYTES    a binary-coded field: exactly its length in bytes,
//                         stored as given
// Keys of numeric tags are built from the stored text through a double by
// the engine's key builder, as for every other writer of these files: a
// tag orders numbers of more than 15 significant digits as their nearest
// double, while the field keeps every digit.
enum AccessInputKind : int32_t {
    ACCESS_INPUT_KEEP = 0,
    ACCESS_INPUT_TEXT = 1,
    ACCESS_INPUT_NUMBER = 2,
    ACCESS_INPUT_DATE = 3,
    ACCESS_INPUT_LOGICAL = 4,
    ACCESS_INPUT_MEMO = 5,
    ACCESS_INPUT_BYTES = 6,
    ACCESS_INPUT_BLANK = 7,
};

struct AccessInput {
    int32_t kind;              // AccessInputKind
    const uint8_t* bytes;
    uint32_t length;
    const char* decimal;
    int32_t year, month, day;
    bool logical;
};

// Statuses of the writes: 0; 206 when a number was rounded to its field's
// decimals; 211 (rewrite) when a unique tag holds the record's new key for
// another record already, so that this record has no entry there. Errors:
// -221 null argument; -213 table not open; -236 a read-only open; -227 an
// input count other than the table's field count; -231 an input of a kind
// that the field's type does not take; -229 a text longer than its field,
// or bytes for a binary field of another length; -233 a decimal text that is
// no number, or a number that does not fit its field (never cut, never
// stars); -215 a date that does not exist; -204 a record number outside the
// table; -242 or a lock status when a shared file cannot be locked; the
// engine's write statuses. A refused value leaves every file as it was:
// every value is checked before the first write, and memos are written
// just before the record.
//
// On every write each open tag of the production index is kept true. A
// shared open locks what the engine locks for the exports (the record and
// the index file for a rewrite; the header for an append) and takes the
// lock of the rewritten record for the whole rewrite. `field_at_fault`
// (may be null) is set to the position of the field whose value was
// refused, -1 otherwise. Every write gives -206 on a table whose file ends
// before the records its header counts (records_missing), and changes nothing.

// Appends a record made of `inputs` (one per field, in field order; null
// with count 0 for a blank record); its number goes to *number.
[[nodiscard]] Status acc_append(AccessTable* table, const AccessInput* inputs, int32_t input_count,
                                uint32_t* number, int32_t* field_at_fault);
// Rewrites record `number` with `inputs` over its stored values. A memo
// that is rewritten takes the old memo's blocks where it fits them (the
// memo engine's rewrite), and frees them otherwise; a memo that is blanked
// leaves its blocks in the memo file. The deletion flag is kept.
[[nodiscard]] Status acc_rewrite(AccessTable* table, uint32_t number, const AccessInput* inputs,
                                 int32_t input_count, int32_t* field_at_fault);
// Marks record `number` deleted. Its keys stay in every tag (the flag is
// only a mark; a pack removes the record and its keys). Deleting a deleted
// record changes nothing.
[[nodiscard]] Status acc_delete(AccessTable* table, uint32_t number);
// Recalls a deleted record: the flag becomes blank again, and a tag that
// has no entry of the record's key (a record deleted by a writer that takes
// keys out) gets it back.
[[nodiscard]] Status acc_undelete(AccessTable* table, uint32_t number);

// ---- Creating a table -------------------------------------------------------

// A field of a new table: name (1 to 10 characters), type letter (C N F D L
// M B G), length and decimals (N and F). D, L and M/B/G fields take lengths
// 8, 1 and 10. A C field may be 1 to 3,999 bytes long (the record holds at
// most 4,000 bytes); one above 255 has its length's high byte in the
// descriptor's decimals byte.
struct AccessFieldSpec {
    const char* name;
    char type;
    int32_t length;
    int32_t decimals;
};

// A tag of the production index of a new table: name (1 to 10 characters),
// key expression, key type ('C', 'N' or 'D'), key length (C keys, 1 to
// 100), unique, descending, and a filter expression (null or "": none).
struct AccessTagSpec {
    const char* name;
    const char* expression;
    char key_type;
    int32_t key_length;
    bool unique;
    bool descending;
    const char* filter;
};

// Creates the table `name` (".dbf" appended when it has no extension), its
// memo file (".dbt", counted layout) when a field is of type M, B or G, and
// with tag_count > 0 its production index (".mdx", header byte 28 set) with
// the tags in order; header byte 29 is `language_driver`. Files of these
// names are replaced. All files are closed at the end.
// Statuses: 0; -221 null argument; -227 no field; the table, memo and index
// engines' creation statuses (-228 a bad field name, -231 a type, -229 and
// -230 lengths, -250 a tag name, -207 an expression, -222 a key type...);
// -212 for a tag with a filter, which the engine cannot keep (the files
// are not created). On a failure after the first file, the files made so far
// stay on disk.
[[nodiscard]] Status acc_create(const char* name, const AccessFieldSpec* fields, int32_t field_count,
                                const AccessTagSpec* tags, int32_t tag_count, uint8_t language_driver);
// ---- Keyed search by parts --------------------------------------------------
//
// A character tag whose expression joins terms with "+" is searched by one
// value per term, its parts: LAST+FIRST by two texts, UPPER(CITY)+STR(ZIP,5)
// by a text and a number, DTOS(BORN)+NAME by a date and a text. The key is
// built as stored keys are built: the values go into the fields of a scratch
// record, each as the table stores a value of its field (a text padded with
// blanks, a number printed with the field's width and decimals, a date as
// its eight digits), and the tag's own expression is evaluated over it, so
// that every function of the expression language gives what it gives for a
// record. The table's current record is not touched.
//
// Expressions searched by parts: top-level terms joined by "+", each naming
// exactly one field of type C, N, F or D (under any functions, literals
// allowed), no field named by two terms. A C field takes a text, N and F a
// number as decimal text, D a date; the value is the field's, not the
// part's (STR(ZIP,5) takes the number, UPPER(CITY) the text before UPPER).
// Every other tag takes one value, the key itself, as acc_search does: a
// plain field tag (NAME, or a numeric or date tag over one field), a
// numeric or date tag over an expression (VAL(ID), AMOUNT+TAX), and a
// character tag whose expression is not made of parts (UPPER(LAST+FIRST),
// NAME-CITY, a term without a field).
//
// Numbers are searched from decimal text. The stored keys of numeric tags
// are built from the field's text read as the nearest double; a search
// number is read the same way (its decimal text to the nearest double,
// then the numeric key of that double), so that 10.5 and 10.500 find the
// key a record holding 10.5 has. In a part, that double is printed into
// its field as the table stores it, rounded to the field's decimals, and
// the part's function works on what the field then holds: the key is the
// one a record given that value would have. acc_search_key says so with
// 206 when the rounding changed the number (3.2 searched as 3 in an N(5,0)
// field); a numeric tag's own key is not rounded, and a number with more
// decimals than its field holds finds no record there.
//
// Fewer values than parts: a search on the leading parts given, each whole
// (the keys that begin with their text). In the prefix modes the last
// value given is, when it is a text, a prefix: the leading characters of
// the text its part makes of it (the value under UPPER(CITY) in upper
// case); its part must keep the field's leading characters in the lead
// (the field alone or under UPPER(, LOWER(, LEFT(, TRIM(, RTRIM(, LTRIM(,
// ALLTRIM(), any other function on it gives -207. A number or a date as
// the last value is taken whole. Every part given whole in such a search
// (fewer values, or a prefix mode) must have one width whatever its value:
// one under TRIM(, RTRIM(, LTRIM( or ALLTRIM( gives -207 there, since the
// text of the part after it would start anywhere.

// The most parts a tag is searched by; an expression of more terms takes
// one value, the key itself.
constexpr int32_t ACCESS_KEY_PARTS_MAX = 32;
// Bytes of the longest key.
constexpr int32_t ACCESS_SEARCH_KEY_SIZE = 100;

// Modes beyond AccessSearch: at or after, at or before, with the last value
// compared as a prefix, as ACCESS_SEARCH_PREFIX compares it: the keys whose
// leading bytes (as many as the values give) lie at or after, at or before
// the values' text. Character tags only (-222 otherwise). acc_search takes
// them as well.
constexpr int32_t ACCESS_SEARCH_PREFIX_AT_OR_AFTER = 5;
constexpr int32_t ACCESS_SEARCH_PREFIX_AT_OR_BEFORE = 6;

// One part of a tag's key.
struct AccessKeyPart {
    int32_t field;    // the field whose value the part takes (0 on); -1: the key itself
    int32_t kind;     // the value it takes: ACCESS_VALUE_TEXT, NUMBER or DATE;
                      // NONE for a key type that cannot be searched
    int32_t offset;   // where its text begins in the key; -1 after a part of no one width
    int32_t width;    // bytes of its text in the key (cut at the key length); 0 when
                      // they depend on the value
    bool prefix;      // a text part that keeps its value's leading characters in the
                      // lead: it can be the last value of a prefix search
};

// The parts of tag `tag`, in key order, into parts[0 .. capacity - 1];
// *count is how many there are (capacity may be smaller: then only that
// many are written). A tag that takes one value has one part.
// Statuses: 0; -221 null argument (parts may be null with capacity 0);
// -248 a tag number outside the table's tags; -203 without memory.
[[nodiscard]] Status acc_tag_parts(const AccessTable* table, int32_t tag, AccessKeyPart* parts, int32_t capacity,
                                   int32_t* count);

// A search made ready once, for one search or a run of entries: the key in
// the tag's stored form (whole), or the leading bytes that a character key
// is compared with. The caller owns it; it holds no pointer.
struct AccessSearchKey {
    int32_t tag;      // the tag number it was built for
    int32_t mode;     // AccessSearch or ACCESS_SEARCH_PREFIX_AT_OR_*
    bool whole;       // whole key, compared in the tag's key order
    int32_t length;   // bytes of `bytes`: the key length when whole; 0 matches every entry
    uint8_t bytes[ACCESS_SEARCH_KEY_SIZE + 1];  // zero after them
};

// Builds the search for `count` values (1 to the tag's parts) in `mode`.
// Statuses: 0; 206 a number of a part was rounded to its field's decimals
// (the search is built, for the rounded number); -221 null argument; -212
// unknown mode; -248 tag number outside the table's tags; -274 no value,
// or more values than the tag has parts; -222 a value of another kind than its part takes, or a prefix
// mode on a tag whose keys are not texts; -223 a text longer than its field
// (or, for a tag of one value, than the key), or a text with a zero byte in
// a part or in a prefix; -233 a decimal text that is no number, or a number
// its field cannot hold; -215 a date that does not exist; -207 a part that
// cannot be searched so (above); -203 without memory.
[[nodiscard]] Status acc_search_key(const AccessTable* table, int32_t tag, const AccessKey* values, int32_t count,
                                    int32_t mode, AccessSearchKey* key);

// Finds the first entry for the search and reads its record, as acc_search
// does (the same statuses but those of building the key): the tag's
// position is then on that entry. A search whose bytes are empty finds the
// tag's first entry.
[[nodiscard]] Status acc_search_find(const AccessTable* table, const AccessSearchKey* key, AccessRecord* record);

// Steps as acc_walk does (ACCESS_FIRST, LAST, NEXT, PREVIOUS) and reads the
// record when the entry reached belongs to the search: its key equals the
// search (EXACT), begins with it (PREFIX, fewer parts), lies at or after /
// at or before it in value terms. Statuses: 0 with the record read; 204 the
// entry reached does not belong to it (the position is on that entry,
// *record left as it was); the statuses of acc_walk.
[[nodiscard]] Status acc_search_step(const AccessTable* table, const AccessSearchKey* key, int32_t step,
                                     AccessRecord* record);

// acc_search_key, then acc_search_find: the first entry for the values
// (the statuses of both; a rounded number is not told here).
[[nodiscard]] Status acc_search_parts(const AccessTable* table, int32_t tag, const AccessKey* values, int32_t count,
                                      int32_t mode, AccessRecord* record);

// ---- Checking, rebuilding tags, packing ---------------------------------------
//
// Maintenance of a table's files by name. Each call opens the files itself:
// the checker reads what it can of a damaged table (a memo file or a tag that
// cannot be opened is a finding, not a failure), and the rebuild reaches
// tags too damaged to open. Rebuild and pack open the files exclusively and
// are refused while another program holds one of them open.

constexpr int32_t ACCESS_CHECK_NAME_SIZE = 11;    // a tag name and its zero
constexpr int32_t ACCESS_CHECK_TEXT_SIZE = 256;   // a finding's text and its zero
// Bad memo references kept as findings of their own; the memo finding
// counts them all.
constexpr int32_t ACCESS_CHECK_REFERENCES_KEPT = 100;

// Deleted records, in both strengths: each may have its entries or not,
// record by record (XDBDeleteRecord takes a record's keys out, acc_delete
// and other writers keep them, and a rewrite of a deleted record gives them
// back), but an entry it has must be its own key, once. On a unique tag the
// key of a live record is held exactly once, by any record, live or
// deleted, that makes it; a key that only deleted records make is held once
// or not at all. Every live record has its key in every tag.
enum AccessCheckStrength : int32_t {
    // What other writers legitimately leave: branch keys that bound their
    // child without equalling its greatest key, pages of any fill, and a
    // free-page counter that disagrees with the free list.
    ACCESS_CHECK_TOLERANT = 0,
    // What this engine's own writes always leave: branch keys equal to the
    // greatest key of their child, every page but the root at least half
    // full, key counts below 65,536, and the free-page counter exact. Both
    // strengths accept runs of equal keys in any record order (a rewritten
    // record goes to the end of its key's run).
    ACCESS_CHECK_STRICT = 1,
};

enum AccessCheckSubject : int32_t {
    ACCESS_CHECK_HEADER = 1,      // the table header's lengths against its fields
    ACCESS_CHECK_LENGTH = 2,      // the file's length against the header
    ACCESS_CHECK_MEMO = 3,        // every memo reference, and the memo file
    ACCESS_CHECK_REFERENCE = 4,   // one bad memo reference: record, block
    ACCESS_CHECK_INDEX = 5,       // the production index file and its tag table
    ACCESS_CHECK_TAG = 6,         // one tag: its tree, then its keys against the records
};

enum AccessCheckOutcome : int32_t {
    ACCESS_CHECK_GOOD = 1,
    ACCESS_CHECK_FAULT = 2,
    ACCESS_CHECK_NOT_CHECKED = 3, // the text says why
    ACCESS_CHECK_ABSENT = 4,      // nothing there to check (no index, no tags)
};

struct AccessFinding {
    int32_t subject;              // AccessCheckSubject
    int32_t outcome;              // AccessCheckOutcome
    char name[ACCESS_CHECK_NAME_SIZE];  // the tag's name (ACCESS_CHECK_TAG), else ""
    char text[ACCESS_CHECK_TEXT_SIZE];  // what was found, in a short English text
    // The engine's status behind the finding when the text does not say
    // what failed ("... cannot be opened"), else 0.
    Status status;
    uint32_t record;              // REFERENCE: the record; HEADER: the record count
    uint32_t block;               // REFERENCE: the block referred to
    uint32_t count;               // MEMO: references; TAG: keys
    uint32_t bad;                 // MEMO: bad references (all, kept or not)
    int32_t depth;                // TAG: levels of the tree, 0 when not known
    bool tree_good;               // TAG: the tree is sound (set also when the
                                  // records could not be compared with it)
};

// The findings of one check, in the order of the checks: header, length,
// memo (and its bad references), index, each tag in tag-table order.
// Filled by acc_check, emptied by acc_check_free.
struct AccessCheck {
    int32_t count;
    AccessFinding* findings;      // count findings, from the engine's allocator
    int32_t faults;               // findings with outcome FAULT (references not counted)
    int32_t not_checked;          // findings with outcome NOT_CHECKED
};

// Checks the table `name` (a .dbf file) opened read-only and shared: the
// header's record and header lengths against its fields, the file length
// against the header, every memo reference of M, B and G fields (inside the
// memo file, inside its used part, readable), then each tag of the
// production index: its tree (every page inside the file and reached once,
// keys in order, leaves at one depth, the free list; with `strength`), then
// its keys against the records (every live record's key present, a deleted
// record's where it has one, and nothing else).
// Statuses: 0 with *check filled (the findings tell good from bad); -221
// null argument; -212 unknown strength; -203 without memory; the table's
// own open statuses when the table itself cannot be opened (-246, -218,
// -219 ...), *check then empty.
[[nodiscard]] Status acc_check(const char* name, int32_t strength, AccessCheck* check);
// acc_check with the table opened under `lock_scheme` (as acc_open takes it
// for ACCESS_READ_ONLY): each record's values are read with its memos under
// the record's read lock of that scheme, which another program writing the
// table under it respects. Statuses: those of acc_check; -212 also for a
// scheme outside 0 to ACCESS_LAST_SCHEME.
[[nodiscard]] Status acc_check_under(const char* name, int32_t strength, int32_t lock_scheme, AccessCheck* check);
void acc_check_free(AccessCheck* check);

constexpr int32_t ACCESS_REBUILD_MAX_TAGS = 47;
constexpr int32_t ACCESS_REBUILD_EXPRESSION_SIZE = 221;  // an expression and its zero

struct AccessRebuiltTag {
    char name[ACCESS_CHECK_NAME_SIZE];
    char expression[ACCESS_REBUILD_EXPRESSION_SIZE];
};

// What a rebuild did.
struct AccessRebuild {
    // The index file was built anew beside the old one and moved over it;
    // `reason` tells which tag could not be emptied in place.
    bool new_file;
    char reason[ACCESS_CHECK_TEXT_SIZE];
    int32_t tag_count;            // tags rebuilt, in tag-table order
    AccessRebuiltTag tags[ACCESS_REBUILD_MAX_TAGS];
};

// Rebuilds tag `tag` (its name, any case), or every tag when `tag` is null
// or empty, of the production index of table `name` from the records: each
// tag is emptied in place and filled with the key of every record not
// marked deleted, its number in the tag table, its tag-table entry and its
// header page kept. When a tag cannot be opened, or the trees of the file
// cannot be walked without leaving the file or meeting another tree's pages
// (emptying such a tree could free pages that another tag still uses),
// every tag is built into a new index file laid out as the old one (each
// tag at its old number with its old tag-table entry and, where it
// describes keys of the same form, its old header page), which is checked
// with the strict checker and then moved over the old one; the old file is
// kept whenever any of that fails.
// Statuses: 0 with *result filled; -221 null argument; -246 a file cannot
// be opened or is held by another program; -269 the table has no
// production index; -271 no tag of that name; -206 a table whose file ends
// before the records its header counts (nothing is changed), a tag header so damaged
// that its key expression cannot be read, or a new file that does not check
// clean (result->reason says which tag); the engine's statuses of the
// failing step otherwise.
[[nodiscard]] Status acc_rebuild(const char* name, const char* tag, AccessRebuild* result);

struct AccessPack {
    uint32_t records_before;      // deleted records included
    uint32_t records_kept;
    bool memo_rewritten;          // a memo file was written afresh
    int32_t tags_rebuilt;
};

// Packs the table open in *table, which must be open ACCESS_EXCLUSIVE: a
// new table of the records not marked deleted, each field as stored, with a
// new memo file that holds only their memos and a new index file laid out
// as the old one (tags at their numbers, tag-table entries and header pages
// kept) with every tag filled, is made beside the old files in a folder of
// its own. The new table keeps the old one's version byte, language-driver
// byte and production-index flag; its header (record count, date of today)
// is written by the table engine. The new files are checked (the same
// records byte for byte, the same memos, every tag clean under the strict
// check) before they replace the old ones; on any failure the old files are
// left as they were. *table is then open again, exclusively, on the packed
// files (or on the old ones after a failure), unless reopening fails, when
// its handles are -1.
// Statuses: 0 with *result filled; -221 null argument; -213 the table is
// not open; -263 the table is not open exclusively; -206 a header that
// counts more records than the file holds, or new files that do not check
// clean; -203 without memory; the engine's statuses of the failing step
// (-201 a write refused ...).
[[nodiscard]] Status acc_pack(AccessTable* table, AccessPack* result);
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

// ---- Value faults found by the check ------------------------------------------
//
// Besides the structure of the files, acc_check reads every value of every
// record the file holds (deleted records included) and reports the stored
// bytes that are no valid value of their field's type: an N or F field
// that holds no number ("******", "1,50"), a D field that holds no date or
// the date of a day that does not exist ("20201345", "20230230"), an L
// field that holds none of its letters ("x"); the notes of AccessValue.
// Bad memo references are memo findings (ACCESS_CHECK_REFERENCE), not
// value faults. Value faults are not damage to the files' structure: they
// have an outcome of their own and are not counted in AccessCheck.faults.
//
// For each field with such values, after the memo findings and before the
// index: one finding of subject ACCESS_CHECK_VALUES (name: the field; count:
// the values that are not valid; record: the first record holding one;
// text: what they are), followed by one finding of subject
// ACCESS_CHECK_BAD_VALUE for each of the first ACCESS_CHECK_VALUES_KEPT of
// them (name: the field; record; text: the note and the stored bytes, which
// are cut to fit and have bytes outside printable ASCII as \xHH).
constexpr int32_t ACCESS_CHECK_VALUES = 7;        // AccessCheckSubject: one field's values
constexpr int32_t ACCESS_CHECK_BAD_VALUE = 8;     // AccessCheckSubject: one value of it
constexpr int32_t ACCESS_CHECK_VALUE_FAULT = 5;   // AccessCheckOutcome of both
constexpr int32_t ACCESS_CHECK_VALUES_KEPT = 5;   // bad values kept as findings, per field
// ---- A damaged table, every tag of the tag table, the tree check, dates -----

// Added to ACCESS_READ_ONLY (with or without ACCESS_INDEX_BESIDE; the
// modes that write refuse it with -212, since a tag that is not open could
// not be kept true): a memo file or an index file that cannot be opened,
// and a tag that cannot be opened, are recorded in the AccessTable instead
// of failing the open. The table itself must open. Then:
//   - memo_status holds the memo file's open status and memo_handle is -1;
//     every memo value of the table carries ACCESS_NOTE_MEMO_UNREADABLE
//     with that status as memo_status;
//   - index_status holds the index file's open status (-246 for a missing
//     file that header byte 28 names; -254 for a tag table of more tags than
//     an index holds), index_handle is -1 and there are no tags;
//   - tag_count is the number of entries in the tag table, and a tag that
//     did not open has the handle -1 and its open status in tag_statuses;
//     acc_tag, acc_tag_key_count, acc_walk, acc_tag_verify and the searches
//     on it return that status. acc_tag_entry describes it from its header.
// acc_open's own status stays 0 (or 207); the statuses tell what failed,
// and acc_open_failure why the first file of them that failed with -246 was
// refused.
constexpr int32_t ACCESS_TOLERATE_DAMAGE = 0x200;

// Added to ACCESS_READ_ONLY (the modes that write refuse it with -212): the
// table is read ahead for scans. A read of the record after the one read
// last reads up to 128 KiB of records from there in one read, and reads
// of the records it holds are served from memory; a read out of order, or
// of a record past them or past the record count it knew, reads the file
// as without the switch (so records that other openers append are seen).
// A counted memo file (dBASE IV and later) is read ahead as well: memos
// that follow the one read last come from a 32 KiB window of the file.
// What it gives up: a record or a memo that another opener changes after
// it was read ahead is seen as it was until the scan passes it. For a host that
// reads a table once from start to end (an export, a dump) while others
// only append; everything else about the open is as without it.
constexpr int32_t ACCESS_READ_AHEAD = 0x400;

// One entry of the index file's tag table, whether its tag opened or not.
struct AccessTagEntry {
    char name[ACCESS_TAG_NAME_SIZE];  // from the tag-table entry, zero-terminated
    char key_type;                 // 'C', 'N' (N and F keys) or 'D'; the byte as stored
                                   // when it is none of these
    bool opened;                   // the tag is open: its handle is in tag_handles
    Status status;                 // 0 when it opened, else its open status
    // The rest comes from the open tag, or from the tag's header page when
    // it did not open; `described` is false when that page cannot be read
    // or holds no expression and key length that a tag can have.
    bool described;
    char expression[ACCESS_EXPRESSION_MAX + 1];
    int32_t key_length;
    bool unique;
    bool descending;
};

// Describes entry `number` (0 to tag_count - 1) of the tag table.
// Statuses: 0; -221 null argument; -213 table not open; -248 a number
// outside the table's tags; -202 the tag table cannot be read.
[[nodiscard]] Status acc_tag_entry(const AccessTable* table, int32_t number, AccessTagEntry* entry);

// Checks the tree of tag `number` (0 to tag_count - 1) and the index file's
// free list with `strength` (AccessCheckStrength): every page inside the
// file and reached once, keys in order, leaves at one depth. The first
// fault goes into text[0 .. capacity - 1] in a short English text ("" when
// none; text may be null with capacity 0).
// Statuses: 0 the tree is sound; -206 a fault (the text says which); -221
// null argument; -212 unknown strength; -248 a number outside the table's
// tags; the tag's open status for a tag that did not open; -202 a page that
// cannot be read.
[[nodiscard]] Status acc_tag_verify(const AccessTable* table, int32_t number, int32_t strength, char* text,
                                    size_t capacity);

// True when year, month and day name a day that exists in the calendar of
// dates as tables store them (years 0 to 9999, the Gregorian leap rule).
bool acc_date_exists(int32_t year, int32_t month, int32_t day);

// Day numbers as the library's exports deliver dates: 1 January 2000 is
// 2,451,544; dates from 15 October 1582 on are Gregorian, earlier ones
// Julian. acc_day_number: the day number of a day that exists, -1 otherwise
// (the exports' own conversion). acc_day_date: its inverse for the days of
// the years 1 to 9999; false, with zeros, for a day number outside them.
int32_t acc_day_number(int32_t year, int32_t month, int32_t day);
bool acc_day_date(int32_t day_number, int32_t* year, int32_t* month, int32_t* day);

// Files kept in memory by the file layer (the fuzz targets switch that mode
// on; a host never does): the name of the memory file that an open of
// `name` takes (the exact name, else the one that matches without regard to
// case), or nullptr when there is none or the mode is off. Callers that look
// for files on disk themselves ask this first while acc_memory_files_in_use.
bool acc_memory_files_in_use();
const char* acc_memory_file_match(const char* name);
