// xdb: the command line of the library. Parses the arguments and hands each
// command to its run_ function; every failure becomes one line on standard
// error and a non-zero exit status.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "pgsql.h"
#include "tool.h"
#include "where.h"
#include "windows_services.h"

using namespace xdbtool;

namespace {

// Shared by the commands that read or fill an existing table. The create command has its own text,
// because there the option chooses what is recorded and not how stored bytes are read.
constexpr const char* ENCODING_HELP =
    "code page of the table's text: any name iconv knows (cp850, windows-1252, latin1, iso-8859-2, koi8-r, "
    "utf-8, ...), a number (850, 1252) or raw (the bytes taken as UTF-8); default: the one that the table's "
    "language-driver byte names, else the one that a .cpg file beside the table names, else 437. A byte "
    "that cannot be converted is shown as U+FFFD and counted in a warning";

// Shared by dump and convert, which both split the list with field_list once parsing is done.
constexpr const char* FIELDS_HELP =
    "only these fields, in this order: NAME,NAME,... (any case); a name the table lacks is a usage error";
// Shared by dump and convert. The expression is passed on as text; main itself refuses just the
// empty one.
constexpr const char* WHERE_HELP =
    "only the records that meet EXPR: comparisons FIELD OP VALUE with OP one of = <> < <= > >= (== and != too), "
    "joined by AND, OR, NOT and parentheses; DELETED() (with --deleted) and EMPTY(FIELD). VALUE: a number "
    "(12, -3.50) for N and F fields, a date 1999-12-31 (or '1999-12-31') for D, a text in single or double "
    "quotes for C and M (a quote doubled stands for itself), .T./.F. or true/false for L (= and <> only). "
    "The left side may be a tag's key expression as the tag has it: UPPER(NAME), LAST+FIRST. Texts compare in "
    "the table's code-page bytes with trailing blanks ignored, the order of its tags. An empty value and a "
    "stored value that is not valid satisfy no comparison (<> neither); EMPTY() tests for the empty value. "
    "Keywords in any case. A comparison of a tag's key with = or a range, at the top or in an AND at the top, "
    "reads the records through that tag (see --explain); else the table is scanned";
// Shared through add_lock_scheme_option, whose range check has to agree with the "1 to 9" written
// here.
constexpr const char* LOCK_SCHEME_HELP =
    "read the table as another program that writes it under lock scheme N (1 to 9) needs: each record "
    "with its memos under a read lock of the record's range of that scheme, which the program locks to "
    "write the record, waiting up to a second for it (no records read ahead); default: records read ahead "
    "in stretches, under scheme 1's ranges";
constexpr const char* EXPLAIN_HELP =
    "print how the records would be found (a scan, or a tag and its key range) instead of them, and exit 0";

// --lock-scheme N of a command that reads; a scheme out of range is a usage
// error.
void
add_lock_scheme_option(CLI::App* command, int32_t& scheme)
{
    // The option is bound to the caller's variable, which must outlive the parse. If the option is
    // absent the variable keeps the value it had, so each caller sets its default beforehand. A
    // number below 1 or above ACCESS_LAST_SCHEME becomes a parse error, and main answers that with
    // exit status 2.
    command->add_option("--lock-scheme", scheme, LOCK_SCHEME_HELP)
        ->type_name("N")
        ->check(CLI::Range(1, static_cast<int>(ACCESS_LAST_SCHEME)));
}

// Refuses an --encoding that names no code page, as a usage error.
const CLI::Validator ENCODING_NAME([](std::string& name) { return encoding_problem(name); }, "NAME");

// Any name other than csv and json gives Text. The IsMember checks on the --format options of dump
// and find refuse other names before this runs, so a new format needs a line here as well as in
// those lists, or it would silently print as text.
Format
parse_format(const std::string& name)
{
    if (name == "csv")
        return Format::Csv;
    if (name == "json")
        return Format::Json;
    return Format::Text;
}

// Prints a failure as one line on standard error.
void
print_failure(const Failure& failure)
{
    // A failure without a file name gets the form "xdb: message"; one with a file gets "xdb: file:
    // message".
    if (failure.file.empty())
        std::fprintf(stderr, "xdb: %s\n", failure.message.c_str());
    else
        std::fprintf(stderr, "xdb: %s: %s\n", failure.file.c_str(), failure.message.c_str());
}

// A command's result once standard output is written out: what could not be
// written is a failure (exit 1), except to a reader that went away, which
// wants nothing more (a closed pipe ends the tool by SIGPIPE, or, where that
// signal is ignored, quietly here).
int
finish_output(int status)
{
    // Both tests are needed. A flush with nothing left to write succeeds even when an earlier
    // write failed, and the stream's error flag still tells of that one.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return status;
    // A write that failed before (a command flushes its own output) left its
    // error in errno; only the errors of writes are named.
    int error = errno;
    // The command's own status is kept, so a dump cut short by a reader such as head does not
    // count as failed.
    if (error == EPIPE)
        return status;
    // errno may have been changed by another call since the write failed, so its text is used just
    // for errors that a write can give. A full disk is named by its system text; an unrelated code
    // such as ENOENT prints the plain "write error".
    bool write_error = error == ENOSPC || error == EIO || error == EFBIG || error == EBADF;
#ifdef EDQUOT
    // EDQUOT, an exceeded disk quota, is not defined on every platform.
    write_error = write_error || error == EDQUOT;
#endif
    std::fprintf(stderr, "xdb: standard output: %s\n", write_error ? std::strerror(error) : "write error");
    // This replaces whatever status the command gave, a success as well as another failure.
    return 1;
}

// -o FILE and --force of a command that writes output.
void
add_output_options(CLI::App* command, OutputTarget& target)
{
    // Both options write straight into the caller's target, so it must still exist when the
    // arguments are parsed. The path keeps its initial value when -o is not given.
    command->add_option("-o,--output", target.path,
                        "write the output to FILE (- for standard output, the default): under a temporary name "
                        "beside FILE, renamed onto it when all is written, so that a failed run leaves no file");
    command->add_flag("--force", target.force, "replace a FILE that exists (without it, refused)");
}

}  // namespace

// Works in three stages: it declares the options and binds each to a local variable, parses the
// arguments into those variables, and then turns the words into enum values, checks the
// combinations that the parser cannot check and runs the chosen command. The bound variables must
// stay in scope and in place until the parse is over. A failure in the last stage arrives as an
// exception and is printed at the end.
int
main(int argc, char** argv)
{
#ifdef _WIN32
    // The arguments in UTF-8 from the wide command line (the narrow argv is
    // in the ANSI code page, which cannot hold every name), and the output
    // in UTF-8 with LF line ends.
    std::vector<std::string> arguments = xdbtool::windows::utf8_arguments();
    // These pointers lead into the strings of arguments, so that vector must neither change nor go
    // away while argv is in use.
    std::vector<char*> argument_pointers;
    for (std::string& argument : arguments)
        argument_pointers.push_back(argument.data());
    // The C convention wants argv[argc] to be null. The terminator is not counted: 3 arguments
    // give 4 pointers and an argc of 3.
    argument_pointers.push_back(nullptr);
    // Without a converted list, argc and argv stay as the system passed them.
    if (!arguments.empty()) {
        argc = static_cast<int>(arguments.size());
        argv = argument_pointers.data();
    }
    xdbtool::windows::set_up_console();
#else
    // A file-size limit fails the write that passes it (EFBIG), which every
    // command then reports and undoes, instead of killing the tool with
    // its temporary files left behind.
    signal(SIGXFSZ, SIG_IGN);
#endif
    CLI::App app{
        "xdb reads and writes dBASE tables (.dbf) with their memo files (.dbt) and multiple-index\n"
        "files (.mdx). Text is shown and taken in UTF-8 and converted from and to the table's code page: the one\n"
        "--encoding names, else the table's language-driver byte, else TABLE.cpg, else 437. Output is always\n"
        "valid UTF-8: a byte that cannot be converted is shown as U+FFFD and counted in a warning.\n"
        "Exit status: 0 success, 1 failure, 2 usage error (check and find tell their own in their help).",
        "xdb"};
    // Demands exactly one subcommand, so of the parsed() tests further down one is true. A call
    // without a command, or with two, is a usage error.
    app.require_subcommand(1);
    // The two literals are joined by the compiler, so XDB_VERSION has to be a string literal and
    // not a variable.
    app.set_version_flag("--version", "xdb " XDB_VERSION, "print the version and exit");
    app.set_help_all_flag("--help-all", "describe every command and option");

    // Stays empty when DIR is left out, and run_demo receives it that way.
    std::string demo_folder;
    CLI::App* demo = app.add_subcommand(
        "demo", "make a sample table with memos and four tags, then show what is in it");
    demo->add_option("DIR", demo_folder, "folder for the files (default: a new folder in the temporary folder)");

    std::string info_table, info_encoding;
    CLI::App* info = app.add_subcommand(
        "info", "describe a table: header, fields, memo file, and every tag of its index file");
    // A required argument that is missing is a parse error, so run_info is not reached without a
    // table name.
    info->add_option("TABLE", info_table, "the table file (.dbf may be left out)")->required();
    OutputTarget info_output;
    add_output_options(info, info_output);
    info->add_option("--encoding", info_encoding, ENCODING_HELP)->check(ENCODING_NAME);
    // Set before the option is added, because this value is what run_info gets when --lock-scheme
    // is absent.
    int32_t info_lock_scheme = ACCESS_DEFAULT_SCHEME;
    add_lock_scheme_option(info, info_lock_scheme);

    // Options whose text or number can be used as it stands are bound to the members of this
    // struct. Those that choose from a list of words go through local strings and become enum
    // values after the parse.
    DumpOptions dump_options;
    std::string dump_format = "text";
    CLI::App* dump = app.add_subcommand(
        "dump", "print records in record order or in the order of a tag, memo texts included");
    dump->add_option("TABLE", dump_options.table, "the table file")->required();
    OutputTarget dump_output;
    add_output_options(dump, dump_output);
    dump->add_option("--tag", dump_options.tag, "walk this tag of the index file instead of record order");
    dump->add_option("--format", dump_format, "text (columns), csv (RFC 4180 with a header row) or json (array of objects)")
        ->check(CLI::IsMember({"text", "csv", "json"}));
    dump->add_flag("--deleted", dump_options.deleted, "include deleted records and show their mark");
    // NonNegativeNumber lets 0 through and refuses a negative number as a usage error.
    dump->add_option("--limit", dump_options.limit, "print at most N records")->check(CLI::NonNegativeNumber);
    std::string dump_fields;
    // The option objects are kept because their count tells whether the option was given at all.
    // The bound string cannot: it is empty both without --where and with --where "".
    CLI::Option* dump_fields_option = dump->add_option("--fields", dump_fields, FIELDS_HELP)->type_name("A,B,...");
    CLI::Option* dump_where_option = dump->add_option("--where", dump_options.where, WHERE_HELP)->type_name("EXPR");
    dump->add_option("--offset", dump_options.offset, "pass over the first N records that are selected")
        ->check(CLI::NonNegativeNumber);
    dump->add_flag("--explain", dump_options.explain, EXPLAIN_HELP);
    dump->add_option("--encoding", dump_options.encoding, ENCODING_HELP)->check(ENCODING_NAME);
    add_lock_scheme_option(dump, dump_options.lock_scheme);
    // These starting words are the defaults that the help texts promise. They must be among the
    // words that IsMember accepts below, since an option that is not given is not checked.
    std::string dump_bad_values = "warn", dump_binary = "base64", dump_zero_bytes = "escape";
    dump->add_option("--bad-values", dump_bad_values,
                     "stored values that are not valid for their field, and memos that cannot be read: warn "
                     "(default: text and CSV show the stored bytes, an unreadable memo empty; JSON writes null "
                     "and the stored text in the record's member \"_invalid\"), raw (the stored text as the "
                     "value in every format) or fail (the first one ends the dump, exit status 1)")
        ->check(CLI::IsMember({"warn", "raw", "fail"}));
    dump->add_option("--binary", dump_binary,
                     "binary values (B and G memos, M memos that hold no text) in text and CSV: base64 "
                     "(default) or hex; JSON always has {\"base64\": \"...\"}")
        ->check(CLI::IsMember({"base64", "hex"}));
    dump->add_option("--zero-bytes", dump_zero_bytes,
                     "zero bytes inside a C field or a memo text in text and CSV: escape (default, as \\0), "
                     "keep (the byte itself) or strip; trailing zero bytes are padding and trimmed as blanks "
                     "are; JSON always writes \\u0000")
        ->check(CLI::IsMember({"escape", "keep", "strip"}));
    // The pointer is kept so that the use of this flag without --format csv can be refused after
    // the parse. The order of the two options on the command line then makes no difference.
    CLI::Option* typed_header = dump->add_flag(
        "--typed-header", dump_options.typed_header,
        "with --format csv: header cells NAME:TYPE[:LEN[:DEC]] (NAME:C:20, AMOUNT:N:12:2, BORN:D, OK:L, NOTE:M), "
        "which import --create-from-header reads back into the same fields");
    // The flag is negative while the option struct holds a positive one, so the value is inverted
    // when it is handed over.
    bool dump_no_progress = false;
    dump->add_flag("--no-progress", dump_no_progress,
                   "never show progress (shown on standard error, a terminal, when the records go to a file or "
                   "pipe and the dump runs longer than a second)");
    dump->footer(
        "Dates are shown as YYYY-MM-DD from their stored digits, logicals as T/F (JSON true/false), binary "
        "memos in base64. An M memo is binary when it holds a zero byte (trailing zero padding aside) or when more than one byte in eight "
        "is a control byte other than tab, line feed, carriage return, form feed and 0x1A. Empty "
        "fields are empty in text and CSV and null in JSON. CSV has a header row and CRLF line ends; with "
        "--deleted a first column #deleted holds * for a deleted record (JSON: a \"#deleted\" member). "
        "A field name that an earlier field has already gets _2, _3, ... in CSV headers and JSON keys. "
        "Each kind of invalid value is named once on standard error and all are counted; every memo that "
        "cannot be read (a bad block reference, a missing memo file) is counted, the first ten named, and the exit "
        "status is then 1 after the complete dump.");

    ConvertOptions convert_options;
    // Receives the tables and the output file in one list, which is taken apart once the parse is
    // done.
    std::vector<std::string> convert_files;
    std::string convert_bad_values = "warn", convert_binary = "base64", convert_zero_bytes = "escape";
    std::string convert_delimiter = ",", convert_decimals = "numeric", convert_dates = "iso";
    bool convert_no_progress = false;
    CLI::App* convert = app.add_subcommand(
        "convert", "write tables into a SQLite database, a PostgreSQL script, line-delimited JSON or CSV");
    // At least two names and no upper limit. The minimum guarantees one table and one output file,
    // so the code that later takes the last name off the list need not test for an empty one.
    convert->add_option("FILES", convert_files,
                        "TABLE... OUT: the tables (several for sqlite, all into one database, and for pgsql, all "
                        "into one script), then the output file (- for standard output, except for sqlite)")
        ->required()
        ->expected(2, -1);
    convert->add_option("--format", convert_options.format,
                        "sqlite (a database file: a typed table per table, its tags as indexes), pgsql (a "
                        "PostgreSQL script: CREATE TABLE, COPY ... FROM stdin, CREATE INDEX), ndjson (one JSON "
                        "object per line, as the JSON dump's) or csv")
        ->required()
        ->check(CLI::IsMember({"sqlite", "pgsql", "ndjson", "csv"}));
    convert->add_flag("--force", convert_options.force,
                      "write to an OUT that exists: csv and ndjson replace it; sqlite adds the tables to the "
                      "database it holds (without it, an OUT that exists is refused)");
    convert->add_flag("--replace", convert_options.replace,
                      "sqlite: a table that the database has already is dropped and written anew (without it, "
                      "refused); implies --force");
    convert->add_flag("--deleted", convert_options.deleted,
                      "include deleted records: sqlite gets a first column _deleted (1 or 0), csv a column "
                      "#deleted (*), ndjson a member \"#deleted\"");
    convert->add_option("--encoding", convert_options.encoding, ENCODING_HELP)->check(ENCODING_NAME);
    add_lock_scheme_option(convert, convert_options.lock_scheme);
    convert->add_option("--bad-values", convert_bad_values,
                        "stored values that are not valid for their field: warn (default: NULL in sqlite, as the "
                        "dump in csv and ndjson), raw (the stored text) or fail (the first ends the run, no "
                        "output written)")
        ->check(CLI::IsMember({"warn", "raw", "fail"}));
    convert->add_option("--binary", convert_binary, "binary values in csv: base64 (default) or hex; sqlite: BLOB")
        ->check(CLI::IsMember({"base64", "hex"}));
    convert->add_option("--zero-bytes", convert_zero_bytes, "zero bytes inside a text in csv: escape, keep or strip")
        ->check(CLI::IsMember({"escape", "keep", "strip"}));
    // Read as a string and not as a character, so that a text of the wrong length can be refused
    // with a message of its own.
    convert->add_option("--delimiter", convert_delimiter, "csv: the one character between cells (default ,)");
    // A callback is used because the flag switches a member off. It ignores the count it is
    // passed, so repeating the flag changes nothing. The later check takes header being false as
    // the sign that this flag was given, which needs it to start out true.
    convert->add_flag("--no-header", [&](int64_t) { convert_options.writer.header = false; }, "csv: no header row");
    convert->add_option("--null", convert_options.writer.null_text, "csv: the text of an empty value (default none)");
    convert->add_flag("--quote-all", convert_options.writer.quote_all, "csv: quote every cell");
    // The pointer is needed for the check that keeps the CSV options to --format csv.
    CLI::Option* convert_typed = convert->add_flag("--typed-header", convert_options.typed_header,
                                                   "csv: header cells NAME:TYPE[:LEN[:DEC]] as the dump writes them");
    // The word is compared with "real" after the parse; the other accepted word leaves the
    // decimals numeric.
    convert->add_option("--decimals", convert_decimals,
                        "sqlite and pgsql: N and F fields with decimals as numeric (default, every digit kept) or "
                        "real (a binary float: SQLite REAL, PostgreSQL double precision)")
        ->check(CLI::IsMember({"numeric", "real"}));
    convert->add_option("--schema", convert_options.schema,
                        "pgsql: make the tables in this schema (CREATE SCHEMA IF NOT EXISTS)");
    convert->add_flag("--drop", convert_options.drop, "pgsql: DROP TABLE IF EXISTS before each CREATE TABLE");
    // The starting word iso also serves the later format check, which refuses any other value
    // unless the format is sqlite.
    convert->add_option("--dates", convert_dates,
                        "sqlite: dates as iso (TEXT YYYY-MM-DD, default), julian (REAL, Julian day as "
                        "SQLite's julianday()) or unix (INTEGER seconds since 1970-01-01)")
        ->check(CLI::IsMember({"iso", "julian", "unix"}));
    convert->add_flag("--no-progress", convert_no_progress, "never show progress on standard error");
    convert->add_option("--tag", convert_options.tag, "records in the order of this tag (every table must have it)");
    std::string convert_fields;
    // Kept, as for dump, to tell an option that was given an empty value from one that was left
    // out.
    CLI::Option* convert_fields_option = convert->add_option("--fields", convert_fields, FIELDS_HELP)->type_name("A,B,...");
    CLI::Option* convert_where_option =
        convert->add_option("--where", convert_options.where, WHERE_HELP)->type_name("EXPR");
    convert->add_option("--limit", convert_options.limit, "at most N records of each table")
        ->check(CLI::NonNegativeNumber);
    convert->add_option("--offset", convert_options.offset, "pass over the first N records selected of each table")
        ->check(CLI::NonNegativeNumber);
    convert->add_flag("--explain", convert_options.explain, EXPLAIN_HELP);
    convert->footer(
        "sqlite column types: C TEXT; N and F without decimals INTEGER (a field of more than 18 digits gets "
        "a column without a type, a value beyond the 64-bit range is stored as its text, with a warning); "
        "with decimals NUMERIC or REAL (more than 15 significant digits: a column without a type and the "
        "value as text, with a warning); L INTEGER 0/1; M TEXT, a binary memo BLOB. Empty values are NULL as "
        "in the JSON dump (an all-blank C is the empty text). Every tag over a field or a + of fields, each "
        "maybe in UPPER( ) (COLLATE NOCASE), becomes an index; the others are named on standard error. One "
        "transaction. "
        "pgsql: one transaction; each table is named after its file (lower case, no extension), its columns "
        "after its fields (lower case; a repeated name gets _2, _3, ...). C and M fields are text, N and F "
        "without decimals integer (up to 9 digits), bigint (up to 18) or numeric, with decimals numeric or "
        "double precision, D date, L boolean, B and G bytea, and an M field with a binary memo bytea too "
        "(its text memos as the bytes of their UTF-8 text); empty values are NULL (empty texts stay empty). A "
        "zero byte in a text is written as the two characters \\0. Each tag whose key is a field, a + of "
        "character fields or UPPER() of one becomes an index (UPPER(x) an index on upper(x)); the other tags "
        "are named on standard error. Values whose stored bytes are no value of their column's type, and "
        "memos that cannot be read, are written as NULL and counted on standard error; the exit status is "
        "then 1. "
        "The output goes to a temporary file beside OUT, renamed onto it at the end: a failed "
        "run leaves no file and an existing OUT as it was.");

    // Most search options are bound straight to this struct; only the output format needs
    // converting from its word afterwards.
    FindOptions find_options;
    std::string find_format = "text";
    CLI::App* find = app.add_subcommand(
        "find", "keyed search in a tag; prints the records found in key order");
    // Positional arguments are filled in the order in which they are added. TABLE has to be added
    // before KEY, which takes all the names that follow.
    find->add_option("TABLE", find_options.table, "the table file")->required();
    OutputTarget find_output;
    add_output_options(find, find_output);
    find->add_option("--tag", find_options.tag, "the tag to search")->required();
    find->add_option("--mode", find_options.mode,
                     "exact: keys equal to KEY; prefix: keys that begin with KEY; ge: from the first key at or "
                     "after KEY to the end; le: from the start to the last key at or before KEY")
        ->check(CLI::IsMember({"exact", "prefix", "ge", "le"}));
    // A list, so that a tag over two fields can be searched with two values, as in "find people
    // --tag NAME SMITH JOHN". At least one value is required.
    find->add_option("KEY", find_options.keys,
                     "the key value; one value per part of a tag over several fields, typed by the part's "
                     "field (dates as YYYY-MM-DD, numbers in decimal); fewer values search the leading parts")
        ->required();
    find->add_option("--format", find_format, "text, csv or json")->check(CLI::IsMember({"text", "csv", "json"}));
    find->add_option("--limit", find_options.limit, "print at most N records")->check(CLI::NonNegativeNumber);
    find->add_option("--encoding", find_options.encoding, ENCODING_HELP)->check(ENCODING_NAME);
    add_lock_scheme_option(find, find_options.lock_scheme);
    find->footer(
        "Character tags compare the last KEY as a prefix of its part in ge and le. Exit status: 0 records found, "
        "1 none found or a failure (with a message), 2 usage error.");

    CreateOptions create_options;
    // Field and tag definitions are collected as plain text and parsed after the command line has
    // been accepted, in the order in which they were given.
    std::vector<std::string> create_fields, create_tags;
    CLI::App* create = app.add_subcommand("create", "create a table, its memo file and its index file");
    create->add_option("TABLE", create_options.table, "the table file to create")->required();
    // Repeated uses add to the list, and their order becomes the order of the fields in
    // create_options. A call without any --field is a usage error.
    create->add_option("--field", create_fields,
                       "a field NAME:TYPE[:LEN[:DEC]]; types C (text, LEN 1-3999 within a record of at most 4,000 "
                       "bytes), N and F (numbers, LEN 1-20), D (date), L (logical), M (memo); repeat for each "
                       "field in order")
        ->required();
    create->add_flag("--force", create_options.force,
                     "replace the table, memo and index files if they exist (without it, an existing one is "
                     "refused)");
    create->add_flag("--memo", create_options.memo, "create a memo file (implied by an M field)");
    create->add_option("--tag", create_tags,
                       "a tag NAME=FIELD[+FIELD...] over one or several fields; repeat for each tag");
    create->add_option("--encoding", create_options.encoding,
                       "code page of the table's text (any name iconv knows: cp850, cp1252, latin1, utf-8, ...), "
                       "recorded in the language-driver byte; one that no byte names is written to TABLE.cpg "
                       "beside the table, with a warning; default: none recorded, read as 437")
        ->check(ENCODING_NAME);

    // As with create, the tag texts are held apart from the options until parse_tag_def has turned
    // them into definitions.
    ImportOptions import_options;
    std::vector<std::string> import_tags;
    CLI::App* import = app.add_subcommand(
        "import", "append the rows of a CSV file (with a header row naming the fields) to a table");
    import->add_option("TABLE", import_options.table, "the table file")->required();
    import->add_option("FILE", import_options.csv, "the CSV file in UTF-8 (RFC 4180; - for standard input)")
        ->required();
    import->add_flag("--create-from-header", import_options.create_from_header,
                     "create the table first: header cells NAME:TYPE:LEN[:DEC], NAME:TYPE (C, N and F sized "
                     "from the values) or NAME (typed by the values that are not empty: N for numbers, D for "
                     "dates YYYY-MM-DD, L for T/F/Y/N/true/false, else C, or M for a text over 254 bytes)");
    import->add_option("--tag", import_tags, "with --create-from-header: a tag NAME=FIELD[+FIELD...]");
    import->add_flag("--force", import_options.force,
                     "with --create-from-header: replace the table, memo and index files if they exist");
    import->add_option("--encoding", import_options.encoding, ENCODING_HELP)->check(ENCODING_NAME);
    // Inverted into import_options.progress when the command runs.
    bool no_progress = false;
    import->add_flag("--no-progress", no_progress, "never show the progress bar");
    import->footer(
        "Columns are matched to fields by name; fields without a column stay blank, as do empty cells. Dates "
        "are YYYY-MM-DD or YYYYMMDD, logicals T/F/Y/N/1/0 (empty or ? for none), numbers in decimal. An "
        "import is all or nothing: a bad row (named by its line number), a failed write, SIGINT or SIGTERM "
        "puts the table, memo file and index file back as they were, and the exit status is 1.");

    std::string check_table;
    CLI::App* check_command = app.add_subcommand(
        "check",
        "check the header, every memo reference, every stored value and every tag; exit 0 clean, 1 faults or "
        "value faults, 2 could not check");
    check_command->add_option("TABLE", check_table, "the table file")->required();
    // Each command that writes a report has its own OutputTarget, so the -o of one cannot end up
    // in the settings of another.
    OutputTarget check_output;
    add_output_options(check_command, check_output);
    bool check_no_progress = false;
    check_command->add_flag("--no-progress", check_no_progress,
                            "never show the time taken (shown on standard error, a terminal, after a second)");
    // The default in force when --lock-scheme is not given; the check reads records and so takes
    // the same option as the other reading commands.
    int32_t check_lock_scheme = ACCESS_DEFAULT_SCHEME;
    add_lock_scheme_option(check_command, check_lock_scheme);
    check_command->footer(
        "Tags are checked with the B-tree checker, then every key is compared with the key its record gives: "
        "each key names a record and agrees with it, and every record not marked deleted has its key. "
        "Every value of every record is read: stored bytes that are not valid for their field (a number "
        "that is none, a date that is none or does not exist, a logical that is none) are value faults, "
        "named per field with the first records and a count; they are no damage to the files' structure, "
        "but the table is not clean. Exit status: 0 clean, 1 faults or value faults found, 2 could not "
        "check.");

    // An empty reindex_tag stands for no --tag, which according to the command's help means every
    // tag.
    std::string reindex_table, reindex_tag;
    CLI::App* reindex = app.add_subcommand(
        "reindex", "rebuild one or every tag from the records, with the same expression and options");
    reindex->add_option("TABLE", reindex_table, "the table file")->required();
    reindex->add_option("--tag", reindex_tag, "rebuild only this tag");
    bool reindex_no_progress = false;
    reindex->add_flag("--no-progress", reindex_no_progress,
                      "never show the time taken (shown on standard error, a terminal, after a second)");
    reindex->footer("Records marked deleted get no keys, as when a record is deleted through the library.");

    // pack has no --lock-scheme and no --output: it takes a table name and the progress flag,
    // nothing more.
    std::string pack_table;
    CLI::App* pack = app.add_subcommand(
        "pack", "remove deleted records, rewrite the memo file with the live memos and rebuild every tag");
    pack->add_option("TABLE", pack_table, "the table file")->required();
    bool pack_no_progress = false;
    pack->add_flag("--no-progress", pack_no_progress,
                   "never show the time taken (shown on standard error, a terminal, after a second)");
    pack->footer(
        "The new files are made in a folder beside the table and checked (the same records byte for byte, "
        "the same memos, every tag sound and complete) before they replace the old files.");

    // The order of the handlers matters. In CLI11 the calls for help and version are themselves
    // kinds of ParseError, so the general handler has to come last, or asking for help would be
    // printed as a usage error with status 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // The library prints the help text itself and returns 0 for it.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        // The version goes through finish_output, so a standard output that cannot be written
        // gives status 1 instead of an unnoticed success.
        return finish_output(app.exit(e));
    } catch (const CLI::ParseError& e) {
        // The message is written in the tool's own one-line form, and the status is fixed at 2
        // instead of the library's own error codes, which differ by kind of error.
        std::fprintf(stderr, "xdb: %s (see xdb --help)\n", e.what());
        return 2;
    }

    // A program can be started with an empty argument list, and argv[0] must not be read as a
    // string in that case.
    if (argc > 0 && argv[0])
        program_name = argv[0];
    // Holds the usage status until a command replaces it. Since the parse demands a subcommand,
    // one of the branches below does so or throws.
    int status = 2;
    // The checks, the parsing of definitions and the commands all lie inside this block, so that a
    // Failure from any of them ends in the same one-line message and its own exit status.
    try {
        if (demo->parsed())
            status = run_demo(demo_folder);
        if (info->parsed())
            status = run_info(info_table, info_encoding, info_output, info_lock_scheme);
        // The words were already checked against their lists, so the last branch of each choice
        // stands for the default word alone. A word added to a list without a branch here would
        // quietly act as the default.
        if (dump->parsed()) {
            dump_options.format = parse_format(dump_format);
            dump_options.writer.bad_values = dump_bad_values == "raw"    ? BadValues::Raw
                                             : dump_bad_values == "fail" ? BadValues::Fail
                                                                         : BadValues::Warn;
            dump_options.writer.binary = dump_binary == "hex" ? BinaryForm::Hex : BinaryForm::Base64;
            dump_options.writer.zero_bytes = dump_zero_bytes == "keep"    ? ZeroBytes::Keep
                                             : dump_zero_bytes == "strip" ? ZeroBytes::Strip
                                                                          : ZeroBytes::Escape;
            dump_options.progress = !dump_no_progress;
            // The third argument is the exit status: 2, because a wrong combination of options is
            // a usage error and not a failed run.
            if (typed_header->count() > 0 && dump_options.format != Format::Csv)
                fail("xdb", "--typed-header is for --format csv", 2);
            // field_list is called only when the option was given, so an empty list of fields is
            // not parsed as if the user had typed it.
            if (dump_fields_option->count() > 0)
                dump_options.fields = field_list(dump_fields);
            // An empty expression that was typed must not pass for no filter, which would select
            // all the records. The message comes from the expression parser, run on an empty text;
            // value_or covers the case that it reports nothing.
            if (dump_where_option->count() > 0 && dump_options.where.empty())
                fail(COMMAND_LINE, "--where: " + where_syntax_problem("").value_or(""), 2);
            status = run_dump(dump_options, dump_output);
        }
        if (convert->parsed()) {
            // The last name is the output. From "a.dbf b.dbf out.db", out becomes out.db and the
            // tables are a.dbf and b.dbf. The name must be removed before the rest is copied, or
            // the output would be read as a table too.
            convert_options.out = convert_files.back();
            convert_files.pop_back();
            convert_options.tables = convert_files;
            // The length is counted in bytes, so a character outside ASCII, such as é with its 2
            // bytes in UTF-8, is refused, while a tab is accepted. A quote or line break would
            // make cells impossible to tell apart.
            if (convert_delimiter.size() != 1 || convert_delimiter == "\"" || convert_delimiter == "\r" ||
                convert_delimiter == "\n")
                fail("xdb", "--delimiter takes one character other than a quote or a line break", 2);
            convert_options.writer.delimiter = convert_delimiter[0];
            convert_options.writer.bad_values = convert_bad_values == "raw"    ? BadValues::Raw
                                                : convert_bad_values == "fail" ? BadValues::Fail
                                                                               : BadValues::Warn;
            convert_options.writer.binary = convert_binary == "hex" ? BinaryForm::Hex : BinaryForm::Base64;
            convert_options.writer.zero_bytes = convert_zero_bytes == "keep"    ? ZeroBytes::Keep
                                                : convert_zero_bytes == "strip" ? ZeroBytes::Strip
                                                                                : ZeroBytes::Escape;
            // From here on the settings of the single formats are carried over; whether they suit
            // the chosen format is checked a few lines below, before anything is run.
            convert_options.real_decimals = convert_decimals == "real";
            convert_options.dates = convert_dates == "julian" ? SqliteDates::Julian
                                    : convert_dates == "unix" ? SqliteDates::Unix
                                                              : SqliteDates::Iso;
            convert_options.progress = !convert_no_progress;
            // The same two steps as for dump: the list is split only when given, and an empty
            // --where is refused.
            if (convert_fields_option->count() > 0)
                convert_options.fields = field_list(convert_fields);
            if (convert_where_option->count() > 0 && convert_options.where.empty())
                fail(COMMAND_LINE, "--where: " + where_syntax_problem("").value_or(""), 2);
            // Options of another format are refused and not ignored, so that a user does not
            // believe that they took effect.
            if (convert_options.format != "pgsql" && (!convert_options.schema.empty() || convert_options.drop))
                fail(COMMAND_LINE, "--schema and --drop are for --format pgsql", 2);
            // The value is compared and not the use of the option, so an explicit "--dates iso" is
            // accepted with each format.
            if (convert_options.format != "sqlite" && convert_dates != "iso")
                fail(COMMAND_LINE, "--dates is for --format sqlite", 2);
            // Flags are tested by whether they were set, the delimiter by whether it differs from
            // the comma. An explicit "--delimiter ," therefore passes with sqlite, while ";" is
            // refused.
            if (convert_options.format != "csv" &&
                (convert_typed->count() > 0 || !convert_options.writer.header || convert_options.writer.quote_all ||
                 !convert_options.writer.null_text.empty() || convert_delimiter != ","))
                fail("xdb", "--delimiter, --no-header, --null, --quote-all and --typed-header are for --format csv", 2);
            status = run_convert(convert_options);
        }
        if (find->parsed()) {
            // The word is converted here; the search keys stay text, since their types depend on
            // the fields of the tag.
            find_options.format = parse_format(find_format);
            status = run_find(find_options, find_output);
        }
        if (create->parsed()) {
            // The definitions are parsed before run_create is called, so one that is malformed
            // ends the run before any file is made.
            for (const std::string& text : create_fields)
                create_options.fields.push_back(parse_field_def(text));
            for (const std::string& text : create_tags)
                create_options.tags.push_back(parse_tag_def(text));
            status = run_create(create_options);
        }
        if (import->parsed()) {
            // Tags are parsed whether or not --create-from-header was given; main does not check
            // that combination itself.
            for (const std::string& text : import_tags)
                import_options.tags.push_back(parse_tag_def(text));
            import_options.progress = !no_progress;
            status = run_import(import_options);
        }
        // The progress flags are passed on inverted, so true means that the time taken may be
        // shown. The returned status can be 0, 1 or 2, as the command's help lists.
        if (check_command->parsed())
            status = run_check(check_table, !check_no_progress, check_output, check_lock_scheme);
        if (reindex->parsed())
            status = run_reindex(reindex_table, reindex_tag, !reindex_no_progress);
        if (pack->parsed())
            status = run_pack(pack_table, !pack_no_progress);
    } catch (const Failure& failure) {
        // What the command has already printed is written out first, so that the error line
        // follows it when both streams go to the same place. The result of this flush is not
        // looked at: the failure's own status is returned in any case.
        std::fflush(stdout);
        print_failure(failure);
        return failure.exit_status;
    } catch (const std::bad_alloc&) {
        // The message is a fixed text, so printing it does not need a string to be built when
        // memory has just run out.
        std::fflush(stdout);
        std::fprintf(stderr, "xdb: out of memory\n");
        return 1;
    }
    // A command that succeeded may still have output in the buffer, and a full disk may show up
    // only when that is flushed, so the final status is settled here.
    return finish_output(status);
}
