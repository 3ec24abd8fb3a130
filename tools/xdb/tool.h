// The xdb command-line tool: a host of the library through its exports and
// the access layer, which opens, describes, reads, writes, checks and
// repairs tables. The tool links the engine statically beneath the access
// layer, so that one engine state serves both, and sees nothing of it but
// the two headers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "access.h"
#include "output_file.h"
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
// Fails, before a command writes, on a table whose file ends before the
// records its header counts: the access layer refuses every write there.
void refuse_missing_records(const std::string& file, const AccessTable& table);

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

// File names are UTF-8 throughout the tool: a path of the library made from
// one, and one's UTF-8 form (the same bytes on POSIX systems; on Windows,
// where a path's narrow form is the ANSI code page, through its wide form).
std::filesystem::path utf8_path(const std::string& name);
std::string path_utf8(const std::filesystem::path& path);

// ---- Dates ------------------------------------------------------------------

// Day numbers as the driver delivers them: 1 January 2000 is 2,451,544.
// Dates from 15 October 1582 on are Gregorian, earlier ones Julian. Day
// numbers outside the years 1 to 9999 give "day N".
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

// The code page read when nothing names one: no --encoding, a language-driver
// byte of 0 (or one that names no code page) and no .cpg file.
constexpr int ASSUMED_CODE_PAGE = 437;

// A code page as a name resolves to it.
struct CodePage {
    std::string name;   // as shown and written to a .cpg file: "850", "ISO-8859-1", "UTF-8", "raw"
    int number = 0;     // its code-page number where it has one that the tool uses, else 0
    std::string iconv;  // the iconv name that converts it; empty for raw and UTF-8
};

// Any name that iconv knows ("latin1", "koi8-r", "windows-1252", "utf-8"),
// the numeric forms of parse_code_page, "raw", and the .cpg form "88591" of
// ISO-8859-1; nothing when the name names no code page that can be converted.
std::optional<CodePage> resolve_code_page(std::string_view name);
// The code page of an --encoding option: nothing when `encoding` is empty; a
// usage error (exit status 2) naming it when it names no code page, or when
// it is "raw" for a table the tool makes, which must record a code page.
std::optional<CodePage> encoding_code_page(const std::string& encoding, bool new_table = false);
// The code page of a table for which nothing names one.
CodePage assumed_code_page();
// Why --encoding NAME is refused, or "" when it names a code page.
std::string encoding_problem(std::string_view name);

// Converts text between a table's code page and UTF-8 with iconv. What it
// produces is always valid UTF-8: a byte that cannot be converted becomes
// U+FFFD and is counted. Code page 0 ("raw") takes the bytes as UTF-8.
class Transcoder {
public:
    explicit Transcoder(int code_page);
    explicit Transcoder(const CodePage& code_page);
    ~Transcoder();
    Transcoder(const Transcoder&) = delete;
    Transcoder& operator=(const Transcoder&) = delete;

    int code_page() const { return code_page_; }
    // The code page's name: "850", "1252", "ISO-8859-1", "UTF-8", "raw".
    const std::string& name() const { return name_; }
    // False when the C library has no conversion for the code page: then
    // every byte above 127 is unconvertible.
    bool convertible() const { return convertible_; }
    // Table bytes to UTF-8. Bytes the code page does not define become U+FFFD.
    std::string to_utf8(std::string_view bytes) const;
    // UTF-8 to table bytes; nothing when a character has no form in the code
    // page (or the input is not UTF-8).
    std::optional<std::string> from_utf8(std::string_view text) const;
    // True when to_utf8 gives bytes 0 to 127 back as they are, so that a
    // text of them alone needs no conversion.
    bool keeps_ascii() const { return utf8_ || !convertible_ || ascii_same_; }
    // The bytes that to_utf8 has turned into U+FFFD so far.
    uint64_t unconvertible() const { return unconvertible_; }
    // The texts that to_utf8 has read so far whose characters the code page
    // writes back in other bytes (932 and 950 give some characters two byte
    // forms, and a conversion back gives one of them): an import of the text
    // would not store the bytes it was read from.
    uint64_t two_forms() const { return two_forms_; }

    // Where the code page came from, as `info` shows it ("language driver
    // 0x02", "from T.cpg", "from --encoding", "assumed: ...").
    const std::string& origin() const { return origin_; }
    // Names the table whose text this converts: when the transcoder goes,
    // one warning on standard error tells how many bytes of that table could
    // not be converted, if any.
    void attach(const std::string& table_path, const std::string& origin);

private:
    void open(const std::string& iconv_name);

    int code_page_ = 0;
    std::string name_;
    bool utf8_ = false;  // raw or UTF-8: validated, not converted
    bool convertible_ = true;
    void* to_utf8_ = nullptr;    // iconv_t
    void* from_utf8_ = nullptr;  // iconv_t
    mutable uint64_t unconvertible_ = 0;
    mutable uint64_t two_forms_ = 0;
    bool check_round_trip_ = false;  // a code page whose characters may have two byte forms
    bool ascii_same_ = false;    // bytes 0..127 are the same characters in UTF-8
    std::string table_path_;
    std::string origin_;
};

// The transcoder of a table's text and where its code page comes from: the
// code page that `encoding` (--encoding) names, else `code_page` when it is 0
// or more, else the one of the language-driver byte, else the one that a
// .cpg file beside the table names, else ASSUMED_CODE_PAGE.
std::unique_ptr<Transcoder> table_transcoder(const std::string& table_path, uint8_t language_driver,
                                             const std::string& encoding, int code_page = -1);
// After the tool has made a table: when `code_page` has no language-driver
// byte, warns that the byte stays 0 and writes TABLE.cpg naming the code
// page; otherwise removes a .cpg file left beside the table it replaced.
void record_code_page_file(const std::string& table_path, const std::optional<CodePage>& code_page);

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
    int refill();
    static constexpr size_t BUFFER_SIZE = 64 * 1024;
    std::FILE* in_;
    std::vector<char> buffer_;  // read from in_ in blocks: position_ up to end_ not yet taken
    size_t position_ = 0;
    size_t end_ = 0;
    bool at_end_ = false;
    int64_t line_ = 1;
    int64_t record_line_ = 0;
    std::string error_;
    int pending_ = -2;  // one character pushed back, -2 for none
};

// One field written for CSV: quoted when it holds a comma, a quote, a CR or LF.
std::string csv_field(std::string_view text);
// The same with another separator than the comma, or always quoted.
std::string csv_field(std::string_view text, char delimiter, bool quote_all);

// ---- Tables through the access layer -------------------------------------------

struct Field {
    std::string name;
    char type = 'C';   // upper-case type letter
    int32_t length = 0;
    int32_t decimals = 0;
};

enum class ValueKind { Null, Text, Number, Logical, Date, Memo, Binary, Unsupported };

struct Value {
    ValueKind kind = ValueKind::Null;
    std::string text;    // UTF-8 display form (memo texts included); numbers in decimal
    bool logical = false;
    // Why the stored bytes are no value of their field, empty when they are
    // one. Such a value is Text: the stored bytes as they stand.
    std::string note;
    // A memo that could not be read (a bad block reference, no memo file):
    // `note` says why and `text` holds the stored reference.
    bool unreadable = false;
    // Binary: the bytes themselves (text holds them in base64).
    std::string bytes;
};

// A binary value of `bytes`: B and G memos, and M memos that hold no text.
Value binary_value(std::string_view bytes);
// The text of an M memo: its bytes without the zero bytes that some writers
// pad it with at its end.
std::string_view memo_text(std::string_view bytes);
// Whether the bytes of an M memo are no text: apart from that padding they
// hold a zero byte, or more than one byte in eight is a control byte other
// than tab, line feed, carriage return, form feed and 0x1A.
bool memo_is_binary(std::string_view bytes);

struct Record {
    int32_t number = 0;
    bool deleted = false;
    std::vector<Value> values;
};

// A Value without copies: its texts point into the record read last or
// into a scratch text of the reader's, and live until the next read.
struct ValueView {
    ValueKind kind = ValueKind::Null;
    std::string_view text;
    bool logical = false;
    std::string_view note;
    bool unreadable = false;
    std::string_view bytes;
};
ValueView view_of(const Value& value);
Value value_of(const ValueView& view);

// A Record without copies: `count` views of the fields given out.
struct RecordView {
    int32_t number = 0;
    bool deleted = false;
    const ValueView* values = nullptr;
    size_t count = 0;
};

// A number's decimal text of the access layer as JSON writes numbers: no
// leading zeros, no point without digits after it. Digits are not changed.
std::string json_number(std::string_view decimal);
// The same, written over `out`.
void json_number(std::string_view decimal, std::string& out);
// True when the text is a number as JSON writes one: an optional minus,
// digits without a leading zero, and decimals after a point.
bool plain_decimal(std::string_view text);
// Bytes in base64 (RFC 4648, with padding): binary memos in the output.
std::string base64(std::string_view bytes);

struct OpenOptions {
    std::string tag;          // a tag to open by name, or empty
    bool need_index = false;  // fail when there is no index file
    int code_page = -1;       // -1: from the table's language-driver byte
    std::string encoding;     // --encoding as given; it wins over code_page
    // A memo or index file that exists but cannot be opened is recorded
    // (memo_error, index_error) instead of ending the command.
    bool tolerate_damage = false;
    // AccessMode: the commands that only read open ACCESS_READ_ONLY (and
    // then past tags that cannot be opened, unless it is the tag named);
    // the commands that write ACCESS_EXCLUSIVE.
    int32_t mode = ACCESS_EXCLUSIVE;
    // --lock-scheme of a command that reads (ACCESS_READ_ONLY): the scheme
    // of another program that writes the table, 1 to ACCESS_LAST_SCHEME;
    // each record is then read with its memos under the record's read lock
    // of that scheme, without the read-ahead. ACCESS_DEFAULT_SCHEME: read
    // ahead, under scheme 1's ranges.
    int32_t lock_scheme = ACCESS_DEFAULT_SCHEME;
};

// A table with its memo file and index file, read through the access layer.
class Table {
public:
    Table(const std::string& path, const OpenOptions& options);
    ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    const std::string& path() const { return path_; }
    const std::string& index_path() const { return index_path_; }
    const std::string& memo_path() const { return memo_path_; }
    bool has_index() const { return access_.index_handle >= 0; }
    bool has_memo() const { return access_.memo_handle >= 0; }
    const AccessTable& access() const { return access_; }
    // For the access layer's writes (an ACCESS_EXCLUSIVE open).
    AccessTable& writable() { return access_; }
    // The number of the tag named by OpenOptions::tag, -1 without one.
    int32_t tag_number() const { return tag_number_; }
    const std::vector<Field>& fields() const { return fields_; }
    const Transcoder& transcoder() const { return *transcoder_; }
    // The status of a failed memo or index open (tolerate_damage), else 0.
    // When the memo file fails, the index file is not opened at all.
    int32_t memo_error() const { return memo_error_; }
    int32_t index_error() const { return index_error_; }

    // The header facts, read again (another opener may have changed them).
    AccessHeader header();
    // The memo file's facts; nothing without a memo file.
    std::optional<AccessMemoFacts> memo_facts();
    int32_t record_count();
    // Reads record `number` (1-based); false when there is no such record.
    bool read(int32_t number, Record& record);
    // Reads record `number` into stored() alone; false when there is no
    // such record.
    bool read_stored(int32_t number) { return read_access(number); }
    // A value of stored() as read() gives it, without copies where it can:
    // texts that need converting go into `scratch`.
    ValueView view(const AccessValue& stored, std::string& scratch) const;
    // The record read last, as the access layer gives it: its stored bytes
    // and typed values.
    const AccessRecord& stored() const { return record_; }
    // Walks the tag named by OpenOptions::tag in key order: calls `visit`
    // with each record number until it returns false or the keys end.
    void walk_tag(const std::function<bool(int32_t record_number)>& visit);

    void close();
    // Closes without failing: every file is released, whatever could not be
    // written; returns the close's status.
    int32_t release();

private:
    int32_t close_files();
    bool read_access(int32_t number);
    void describe();
    Value convert(const AccessValue& stored) const;

    std::string path_;
    std::string memo_path_;
    std::string index_path_;
    AccessTable access_{};
    AccessHeader header_{};
    AccessRecord record_{};
    int32_t tag_number_ = -1;
    bool open_ = false;
    int32_t memo_error_ = 0;
    int32_t index_error_ = 0;
    std::vector<Field> fields_;
    std::unique_ptr<Transcoder> transcoder_;
};

// Names on standard error the memo file of a table whose memos cannot be
// read (missing, or refused by a tolerant open) when `fields`, the fields
// to be shown, hold a memo, binary or OLE field.
void note_unreadable_memos(const Table& table, const std::vector<Field>& fields);

// ---- Output -------------------------------------------------------------------

// Ndjson: the objects of Json, one to a line, without the enclosing array.
enum class Format { Text, Csv, Json, Ndjson };

// What is written for a value whose stored bytes are no valid value of its
// field, or a memo that could not be read. Warn: text and CSV show the
// stored bytes (an unreadable memo: nothing); JSON writes null and gives the
// stored text in the record's member "_invalid" ({"FIELD": "stored"}). Raw:
// the stored text as the value, in every format. Fail: the dump ends at the
// first such value (the writer itself writes as Warn).
enum class BadValues { Warn, Raw, Fail };
// Binary values in CSV and text; JSON always has {"base64": "..."}.
enum class BinaryForm { Base64, Hex };
// Zero bytes inside a C field or a text memo in text and CSV (trailing zero
// bytes are padding, trimmed as blanks are): Escape writes each as the two
// characters \0, Keep writes the byte, Strip leaves it out. JSON always
// writes \u0000.
enum class ZeroBytes { Escape, Keep, Strip };

struct WriterOptions {
    BadValues bad_values = BadValues::Warn;
    BinaryForm binary = BinaryForm::Base64;
    ZeroBytes zero_bytes = ZeroBytes::Escape;
    // CSV: the separator of the cells, whether the header row is written,
    // the text of an empty value, and whether every cell is quoted.
    char delimiter = ',';
    bool header = true;
    std::string null_text;
    bool quote_all = false;
};

// Field names as the output shows them: a name that an earlier field has
// already (in any case) gets "_2", "_3", ... as csvkit makes them unique,
// passing over names that other fields have.
std::vector<std::string> unique_field_names(const std::vector<Field>& fields);

// Writes records in one of the three formats to `out`.
class RecordWriter {
public:
    RecordWriter(std::FILE* out, Format format, const std::vector<Field>& fields, bool show_deleted,
                 const WriterOptions& options = {});
    // CSV: header cells NAME:TYPE[:LEN[:DEC]], the form that import
    // --create-from-header reads back into the same fields.
    void set_typed_header(bool typed) { typed_header_ = typed; }
    void begin();
    void write(const Record& record);
    void end();

private:
    std::FILE* out_;
    Format format_;
    const std::vector<Field>& fields_;
    bool show_deleted_;
    WriterOptions options_;
    std::vector<std::string> names_;
    bool typed_header_ = false;
    std::vector<size_t> widths_;
    int64_t written_ = 0;
};

std::string json_string(std::string_view utf8);

// ---- Progress -----------------------------------------------------------------

// Progress of a long command on standard error, shown only when `enabled`,
// standard error is a terminal and the command has run for a second; the
// line is cleared by finish() (or when the object goes).
class Progress {
public:
    using Clock = std::chrono::steady_clock;
    // `unit` names what update() counts ("rows", "records"); `total` is the
    // work's whole size in the units of update()'s `done`, 0 when unknown
    // (then only the count is shown).
    Progress(bool enabled, std::string unit, int64_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    // From a loop: `items` counted so far, `done` of the total.
    void update(int64_t items, int64_t done);
    // Around one long call: shows "`doing` ... N s" until finish().
    void run_clock(const std::string& doing);
    void finish();

private:
    void draw(const std::string& line);

    bool enabled_;
    std::string unit_;
    int64_t total_;
    Clock::time_point start_;
    std::chrono::milliseconds delay_;
    Clock::time_point last_{};
    bool shown_ = false;
    std::thread clock_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
};

// ---- Commands -----------------------------------------------------------------

struct DumpOptions {
    std::string table;
    std::string tag;
    Format format = Format::Text;
    bool deleted = false;
    int64_t limit = -1;
    std::string encoding;
    WriterOptions writer;
    bool typed_header = false;  // CSV header cells NAME:TYPE[:LEN[:DEC]]
    bool progress = true;
    std::vector<std::string> fields;  // --fields: these fields only, in this order
    std::string where;                // --where: the records that meet it
    int64_t offset = 0;               // --offset: matching records passed over first
    bool explain = false;             // --explain: the plan instead of the records
    int32_t lock_scheme = ACCESS_DEFAULT_SCHEME;  // --lock-scheme (OpenOptions::lock_scheme)
};

struct FindOptions {
    std::string table;
    std::string tag;
    std::string mode = "exact";
    std::vector<std::string> keys;
    Format format = Format::Text;
    int64_t limit = -1;
    std::string encoding;
    int32_t lock_scheme = ACCESS_DEFAULT_SCHEME;  // --lock-scheme (OpenOptions::lock_scheme)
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
    bool force = false;  // replace existing files
};

struct ImportOptions {
    std::string table;
    std::string csv;
    bool create_from_header = false;
    std::vector<TagDef> tags;
    std::string encoding;
    bool progress = true;
    bool force = false;  // with create_from_header: replace existing files
};

// The tool's name as it was started, for the examples that demo prints.
extern std::string program_name;

// Parsers for the command-line forms; they fail with a one-line message.
FieldDef parse_field_def(const std::string& text);
TagDef parse_tag_def(const std::string& text);

int run_demo(const std::string& folder);
// `output`: -o FILE and --force of the commands that write output.
// `lock_scheme` of run_info and run_check: OpenOptions::lock_scheme.
int run_info(const std::string& table, const std::string& encoding, const OutputTarget& output = {},
             int32_t lock_scheme = ACCESS_DEFAULT_SCHEME);
int run_dump(const DumpOptions& options, const OutputTarget& output = {});
int run_find(const FindOptions& options, const OutputTarget& output = {});
int run_create(const CreateOptions& options);
int run_import(const ImportOptions& options);
// `progress`: the time taken shown on standard error (a terminal) while
// the command runs longer than a second.
int run_check(const std::string& table, bool progress = true, const OutputTarget& output = {},
              int32_t lock_scheme = ACCESS_DEFAULT_SCHEME);
int run_reindex(const std::string& table, const std::string& tag, bool progress = true);
int run_pack(const std::string& table, bool progress = true);

// How convert writes dates and numbers with decimals into SQLite.
enum class SqliteDates { Iso, Julian, Unix };
struct ConvertOptions {
    std::vector<std::string> tables;
    std::string out;
    std::string format = "sqlite";  // sqlite, pgsql, ndjson, csv
    bool force = false;    // an OUT that exists: written anew (csv, ndjson) or added to (sqlite)
    bool replace = false;  // sqlite: a table that the database has already is replaced
    bool deleted = false;  // deleted records too, with their mark
    std::string encoding;
    WriterOptions writer;
    bool typed_header = false;
    bool real_decimals = false;  // N and F with decimals as REAL, not NUMERIC
    SqliteDates dates = SqliteDates::Iso;
    std::string schema;  // pgsql: the schema of the tables; empty for the search path's first
    bool drop = false;   // pgsql: DROP TABLE IF EXISTS before each CREATE TABLE
    bool progress = true;
    std::string tag;                  // --tag: records in the order of this tag
    std::vector<std::string> fields;  // --fields: these fields only, in this order
    std::string where;                // --where: the records that meet it
    int64_t limit = -1;               // --limit: at most N records per table
    int64_t offset = 0;               // --offset: matching records passed over first
    bool explain = false;             // --explain: the plan instead of the output
    int32_t lock_scheme = ACCESS_DEFAULT_SCHEME;  // --lock-scheme (OpenOptions::lock_scheme)
};
int run_convert(const ConvertOptions& options);
// The pgsql format of run_convert, once OUT is known not to be a file read.
int run_convert_pgsql(const ConvertOptions& options);

// Creates a table through the access layer; stamps the code page's
// language-driver byte when one is given. Without `force`, fails naming the
// first of the table, memo and index files it would write that exists (the
// demo replaces its own sample files).
void create_table(const std::string& path, const std::vector<FieldDef>& fields,
                  const std::vector<TagDef>& tags, bool memo, int code_page, bool force = true);

}  // namespace xdbtool
