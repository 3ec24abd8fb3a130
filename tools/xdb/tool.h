// The xdb command-line tool: a host of the library through its exports.
// What the exports cannot tell (tag names and expressions, memo-file facts,
// decimal counts, deletion flags, the checker, rebuilding tags) comes from the
// engine's own operations, which the tool links statically so that one engine
// state serves both.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xdb.h"

namespace xdbtool {

// ---- Failures -------------------------------------------------------------

// A failure that ends the command: printed as one line "xdb: FILE: MESSAGE"
// on standard error ("xdb: MESSAGE" when no file is named), with the exit
// status given.
struct Failure {
    std::string file;
    std::string message;
    int exit_status = 1;
};

// The library's text for a status ("xBase error: ..."), with the number.
std::string status_text(int32_t status);
// A failure that names no file: the command line itself is at fault (fail
// turns exit status 1 into 2, a usage error) or, with fail_status, the
// library as a whole. Printed as "xdb: MESSAGE".
constexpr const char* COMMAND_LINE = "xdb";
[[noreturn]] void fail(const std::string& file, const std::string& message, int exit_status = 1);
// The message says why a file could not be opened, or what a file is that
// the table engine refused as a table, where that is known; else the
// library's text of the status.
[[noreturn]] void fail_status(const std::string& file, int32_t status, int exit_status = 1);
// Fails on a negative status; returns warnings and 0.
int32_t check(const std::string& file, int32_t status);

// Starts the driver for the life of the object.
class DriverSession {
public:
    DriverSession();
    ~DriverSession();
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;
};

// ---- File names -------------------------------------------------------------

// The path with its extension replaced by `extension` (".dbt"), matched
// without regard to case against the files that exist in the folder. Returns
// the existing file, or nothing.
std::optional<std::string> find_companion(const std::string& table_path, std::string_view extension);
// The table file itself: the path as given, or with ".dbf" added, either case;
// a folder or device of the name given is returned too, for the open to refuse.
std::optional<std::string> find_table(const std::string& path);
// The path cut at its last "." in the file name part (the folder is kept).
std::string base_name(const std::string& path);

// ---- Dates ------------------------------------------------------------------

// Day numbers as the driver delivers them: 1 January 2000 is 2,451,544.
// Dates from 15 October 1582 on are Gregorian, earlier ones Julian.
std::string day_number_to_iso(int32_t day_number);
// "2024-03-01" or "20240301" to "20240301"; nothing when it is not a date.
std::optional<std::string> iso_to_dbf_date(std::string_view text);

// ---- Code pages ---------------------------------------------------------------

// The code page named by a table's language-driver byte (header offset 29),
// or 0 when the byte names none that the tool knows.
int code_page_of_language_driver(uint8_t driver_byte);
// The language-driver byte for a code page, or 0 when there is none.
uint8_t language_driver_of_code_page(int code_page);
// "cp850", "850", "CP-1252", "ibm437" to 850, 1252, 437; "raw" / "none" to 0;
// -1 when the name is not understood.
int parse_code_page(std::string_view name);

// Converts text between a table's code page and UTF-8 with iconv. A code page
// of 0 passes every byte through unchanged.
class Transcoder {
public:
    explicit Transcoder(int code_page);
    ~Transcoder();
    Transcoder(const Transcoder&) = delete;
    Transcoder& operator=(const Transcoder&) = delete;

    int code_page() const { return code_page_; }
    // Table bytes to UTF-8. Bytes the code page does not define become U+FFFD.
    std::string to_utf8(std::string_view bytes) const;
    // UTF-8 to table bytes; nothing when a character has no form in the code
    // page (or the input is not UTF-8).
    std::optional<std::string> from_utf8(std::string_view text) const;

private:
    int code_page_ = 0;
    void* to_utf8_ = nullptr;    // iconv_t
    void* from_utf8_ = nullptr;  // iconv_t
};

// Makes arbitrary bytes valid UTF-8: invalid sequences become U+FFFD.
std::string sanitize_utf8(std::string_view bytes);
// Characters (code points) in a UTF-8 text.
size_t utf8_length(std::string_view text);
// The first `count` characters of a UTF-8 text.
std::string utf8_prefix(std::string_view text, size_t count);

// ---- CSV ----------------------------------------------------------------------

// Reads RFC 4180 records: fields separated by ",", records by CRLF or LF,
// quoted fields may hold commas, doubled quotes and line breaks.
class CsvReader {
public:
    explicit CsvReader(std::FILE* in) : in_(in) {}
    // Reads the next record. Returns false at the end of the input. A
    // malformed record sets error() and returns false.
    bool next(std::vector<std::string>& fields);
    // The line on which the record last returned began (1-based).
    int64_t record_line() const { return record_line_; }
    const std::string& error() const { return error_; }

private:
    int get();
    std::FILE* in_;
    int64_t line_ = 1;
    int64_t record_line_ = 0;
    std::string error_;
    int pending_ = -2;  // one character pushed back, -2 for none
};

// One field written for CSV: quoted when it holds a comma, a quote, a CR or LF.
std::string csv_field(std::string_view text);

// ---- Tables through the exports ----------------------------------------------------

struct Field {
    std::string name;
    char type = 'C';   // upper-case type letter ("T" is reported back as "N")
    int32_t length = 0;
    int32_t decimals = 0;
    uint16_t slot = 0;          // offset of the field's slot in the host record
    int16_t value_type = 0;     // host value type asked for numbers
};

enum class ValueKind { Null, Text, Number, Logical, Date, Memo, Binary, Unsupported };

struct Value {
    ValueKind kind = ValueKind::Null;
    std::string text;    // UTF-8 display form (memo texts included); numbers in decimal
    bool logical = false;
};

struct Record {
    int32_t number = 0;
    bool deleted = false;
    std::vector<Value> values;
};

struct TagFacts {
    std::string name;
    std::string expression;
    char key_type = 'C';       // C, N, D (N and F tags both show N)
    uint8_t created_type = 'C';  // the key type the tag was made with (tag table)
    int32_t compare_type = 0;  // the engine's key type, as key_compare takes it
    int32_t key_length = 0;
    bool unique = false;
    bool descending = false;
};

struct OpenOptions {
    std::string tag;          // a tag to open by name, or empty
    bool need_index = false;  // fail when there is no index file
    int code_page = -1;       // -1: from the table's language-driver byte
    // A memo or index file that exists but cannot be opened is recorded
    // (memo_error, index_error) instead of ending the command.
    bool tolerate_damage = false;
};

// A table opened through XDBOpenForWriteAndRead with its memo and index file.
class Table {
public:
    Table(const std::string& path, const OpenOptions& options);
    ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    const std::string& path() const { return path_; }
    const std::string& index_path() const { return index_path_; }
    const std::string& memo_path() const { return memo_path_; }
    bool has_index() const { return index_handle_ >= 0; }
    bool has_memo() const { return memo_handle_ >= 0; }
    int32_t table_handle() const { return table_handle_; }
    int32_t memo_handle() const { return memo_handle_; }
    int32_t index_handle() const { return index_handle_; }
    int32_t tag_handle() const { return tag_handle_; }
    const std::vector<Field>& fields() const { return fields_; }
    const Transcoder& transcoder() const { return *transcoder_; }
    // The status of a failed memo or index open (tolerate_damage), else 0.
    // When the memo file fails, the index file is not opened at all.
    int32_t memo_error() const { return memo_error_; }
    int32_t index_error() const { return index_error_; }

    int32_t record_count();
    // The record count, but no more records than the file holds: what a
    // walk over a damaged table can read.
    int32_t records_in_file();
    // Opens every tag of the index file (by number, through XDBOpenTag) and
    // returns their handles, the one already open included.
    std::vector<int32_t> open_all_tags();
    // Blanks a field of the record being built: the way to store no number,
    // no date or no memo, which the exports' value forms cannot express.
    void blank_field(int32_t position);
    // Reads record `number` (1-based); false when there is no such record.
    bool read(int32_t number, Record& record);
    // Walks a tag (the open one by default) in key order: calls `visit` with
    // each record number until it returns false or the keys end.
    void walk_tag(const std::function<bool(int32_t record_number)>& visit, int32_t tag_handle = -1);
    // The memo at `block` as raw bytes (empty for block 0).
    std::string memo_bytes(int32_t block);
    // Reads the memo at `block` and returns the status of the read.
    int32_t try_memo(int32_t block);
    // The memo block numbers of record `number` (0 for an empty field), one
    // per M or B field in field order.
    void memo_blocks(int32_t number, std::vector<int32_t>& blocks);

    void close();
    // Closes without failing: every file is released, whatever could not be
    // written; returns the close's status.
    int32_t release();

private:
    bool read_host(int32_t number);
    void describe();
    Value convert(const Field& field, int32_t position, const uint8_t* slot, bool null);

    std::string path_;
    std::string memo_path_;
    std::string index_path_;
    int32_t table_handle_ = -1;
    int32_t memo_handle_ = -1;
    int32_t index_handle_ = -1;
    int32_t tag_handle_ = -1;
    bool open_ = false;
    int32_t memo_error_ = 0;
    int32_t index_error_ = 0;
    std::vector<Field> fields_;
    std::vector<HostFieldDesc> descriptors_;
    std::vector<HostFieldDesc*> descriptor_pointers_;
    std::vector<uint8_t> host_record_;
    std::vector<int16_t> nulls_;
    std::unique_ptr<Transcoder> transcoder_;
};

// ---- Engine facts beyond the exports ------------------------------------------

struct TableHeader {
    uint8_t version = 0;
    int32_t year = 0, month = 0, day = 0;  // last change
    uint32_t record_count = 0;
    int32_t header_length = 0;
    int32_t record_length = 0;
    uint8_t language_driver = 0;
    bool production_index = false;
};

struct MemoFacts {
    bool counted = false;       // counted layout (with a length prefix) or terminated
    uint32_t block_size = 0;
    uint32_t next_free = 0;     // first block after the used part
    uint32_t block_count = 0;   // blocks in the file
};

// Decimal count of field `position` (the exports describe lengths only).
int32_t field_decimals(int32_t table_handle, int32_t position);
// The stored bytes of field `position` of the record last read.
std::string stored_field_text(int32_t table_handle, int32_t position);
// The deletion flag of record `number`.
bool record_deleted(int32_t table_handle, int32_t number);
TableHeader table_header(int32_t table_handle);
MemoFacts memo_facts(int32_t memo_handle);
// The tags of the index file's tag table, in table order: name and the key
// type each was made with.
struct TagTableEntry {
    std::string name;
    uint8_t key_type = 'C';
    uint32_t header_unit = 0;  // the 512-byte unit of the tag's header
};
std::vector<TagTableEntry> tag_table(int32_t index_handle);
// The facts of an open tag.
TagFacts tag_facts(int32_t tag_handle);
// Levels of the tag's B-tree, following its leftmost path from the root.
int32_t tag_depth(int32_t tag_handle);

// One key of a tag as stored (key length bytes) with its record number.
struct TagEntry {
    std::string key;
    uint32_t record = 0;
};
// Every key of a tag in tag order, through the engine's walk. Fails on a
// damaged tree (the walk is bounded).
std::vector<TagEntry> tag_entries(int32_t tag_handle, const TagFacts& facts);
// The key that the tag's expression gives record `number` (read into the
// table's work record), in its stored form and length. A status below 0 when
// the key cannot be built (an expression the engine cannot evaluate).
int32_t record_key(int32_t table_handle, int32_t tag_handle, const TagFacts& facts, int32_t number,
                   std::string& key, bool& deleted);
// Rebuilds one tag in place: empties its tree, keeping its header and its
// tag-table entry (so its number and every byte its writer stored there),
// and inserts the key of every record not marked deleted. An open tag handle
// (or -1) is closed first; the tag is left closed. False, with nothing
// changed, when the tree is too damaged to be emptied.
bool rebuild_tag(Table& table, const TagFacts& facts, int32_t tag_handle);
// The facts of a tag that cannot be opened, read from its header in the
// index file: expression, key type and length, unique and descending.
// Nothing when the header itself is unreadable.
std::optional<TagFacts> tag_facts_from_header(const Table& table, const TagTableEntry& entry);

// The tag table and the tag header pages of an index file as stored, read
// before the file is changed: what a new index file of the same tags takes
// over, so that every tag keeps its number and the bytes its writer put in
// its tag-table entry and header beside the tree.
struct IndexLayout {
    uint32_t page_size = 0;
    bool production = false;
    uint16_t tag_count = 0;
    std::vector<uint8_t> tag_table;             // 1,536 bytes
    std::vector<std::vector<uint8_t>> headers;  // entry 1 on: its header page, empty when unreadable
};
IndexLayout read_index_layout(const std::string& index_path);
// Lays the tags of the closed index file `path`, which holds the same tags,
// out as `layout`: each tag at its old number with its old tag-table entry,
// and its old header page (with the new root) where that describes keys of
// the same form.
void apply_index_layout(const std::string& path, const IndexLayout& layout);
// True when the trees of the open tags can be walked together: every page
// inside the file and reached once, by one tag only, no tag header reached,
// every key count within its page. Otherwise `fault` tells what was found.
bool trees_walkable(const std::vector<int32_t>& tag_handles, std::string& fault);

// The faults of one tag: the B-tree checker, then its keys compared with the
// records. `unchecked` tells why the comparison could not run, if it could not.
struct TagCheck {
    std::vector<std::string> faults;
    std::string unchecked;
    int64_t keys = 0;
    int32_t depth = 0;
};
TagCheck check_tag(Table& table, int32_t tag_handle, bool strict);

// ---- Output -------------------------------------------------------------------

enum class Format { Text, Csv, Json };

// Writes records in one of the three formats to `out`.
class RecordWriter {
public:
    RecordWriter(std::FILE* out, Format format, const std::vector<Field>& fields, bool show_deleted);
    void begin();
    void write(const Record& record);
    void end();

private:
    std::FILE* out_;
    Format format_;
    const std::vector<Field>& fields_;
    bool show_deleted_;
    std::vector<size_t> widths_;
    int64_t written_ = 0;
};

std::string json_string(std::string_view utf8);

// ---- Commands -----------------------------------------------------------------

struct DumpOptions {
    std::string table;
    std::string tag;
    Format format = Format::Text;
    bool deleted = false;
    int64_t limit = -1;
    std::string encoding;
};

struct FindOptions {
    std::string table;
    std::string tag;
    std::string mode = "exact";
    std::vector<std::string> keys;
    Format format = Format::Text;
    int64_t limit = -1;
    std::string encoding;
};

struct FieldDef {
    std::string name;
    char type = 'C';
    int32_t length = 0;
    int32_t decimals = 0;
};

struct TagDef {
    std::string name;
    std::vector<std::string> fields;
};

struct CreateOptions {
    std::string table;
    std::vector<FieldDef> fields;
    std::vector<TagDef> tags;
    bool memo = false;
    std::string encoding;
};

struct ImportOptions {
    std::string table;
    std::string csv;
    bool create_from_header = false;
    std::vector<TagDef> tags;
    std::string encoding;
    bool progress = true;
};

// The tool's name as it was started, for the examples that demo prints.
extern std::string program_name;

// Parsers for the command-line forms; they fail with a one-line message.
FieldDef parse_field_def(const std::string& text);
TagDef parse_tag_def(const std::string& text);

// The code page of an --encoding option: -1 when none is given.
int open_code_page(const std::string& encoding);

int run_demo(const std::string& folder);
int run_info(const std::string& table, const std::string& encoding);
int run_dump(const DumpOptions& options);
int run_find(const FindOptions& options);
int run_create(const CreateOptions& options);
int run_import(const ImportOptions& options);
int run_check(const std::string& table);
int run_reindex(const std::string& table, const std::string& tag);
int run_pack(const std::string& table);

// Creates a table through XDBCreateTableNIndex; stamps the code page's
// language-driver byte when one is given.
void create_table(const std::string& path, const std::vector<FieldDef>& fields,
                  const std::vector<TagDef>& tags, bool memo, int code_page);

}  // namespace xdbtool
