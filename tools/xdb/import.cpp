// xdb import: appends the rows of a CSV file through the access layer, with
// the keys of every tag of the table's production index. Numbers go into
// their fields from their decimal text, digit for digit. An import is all or
// nothing: a refused row, a failed write, SIGINT or SIGTERM puts the table,
// its memo file and its index file back as they were before it (or removes
// the table that it created) and ends with exit status 1; after a SIGKILL
// the next import puts them back before it starts.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include "access.h"
#include "tool.h"
#include "undo.h"
#include "windows_services.h"

namespace xdbtool {

namespace {

using Clock = std::chrono::steady_clock;

// The signal that asks the import to stop, or 0.
volatile sig_atomic_t StopSignal = 0;


// SIGINT and SIGTERM stop the import between rows; SIGXFSZ is ignored, so
// that a file-size limit fails the write (EFBIG) and the import is undone.
#ifdef _WIN32
// Ctrl+C and Ctrl+Break in a console stop the import between rows, as
// SIGINT does; the console's event is held until the import has undone.
void
note_console_stop()
{
    StopSignal = SIGINT;
}

void
catch_stop_signals()
{
    windows::on_console_stop(note_console_stop, true);
}
#else
void
note_stop(int signal_number)
{
    StopSignal = signal_number;
}

void
catch_stop_signals()
{
    struct sigaction action {};
    action.sa_handler = note_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGXFSZ, SIG_IGN);
}
#endif

std::string
trim(std::string_view text)
{
    size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos)
        return {};
    size_t end = text.find_last_not_of(' ');
    return std::string(text.substr(start, end - start + 1));
}

std::string
upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The table being imported into, opened exclusively through the access
// layer, with the names of its files and its fields.
struct ImportTable {
    std::string path;
    std::string memo_path;    // empty: no memo file open
    std::string index_path;   // empty: no index file open
    AccessTable access{};
    bool open = false;
    AccessHeader header{};
    AccessMemoFacts memo{};
    std::vector<AccessField> fields;
    std::unique_ptr<Transcoder> transcoder;

    ImportTable() = default;
    ImportTable(const ImportTable&) = delete;
    ImportTable& operator=(const ImportTable&) = delete;
    ~ImportTable() { (void)close(); }
    // Closes every file, whatever could not be written; the close's status.
    int32_t close()
    {
        if (!open)
            return 0;
        open = false;
        return acc_close(&access);
    }
};

void
open_table(const std::string& given, const std::string& encoding, ImportTable& table)
{
    std::optional<std::string> found = find_table(given);
    if (!found)
        fail(given, "no such table file");
    table.path = *found;
    check(table.path, acc_open(&table.access, table.path.c_str(), ACCESS_EXCLUSIVE, ACCESS_DEFAULT_SCHEME));
    table.open = true;
    refuse_missing_records(table.path, table.access);
    check(table.path, acc_header(&table.access, &table.header));
    check(table.path, acc_memo_facts(&table.access, &table.memo));
    if (table.access.memo_handle >= 0)
        table.memo_path = find_companion(table.path, ".dbt").value_or("");
    if (table.access.index_handle >= 0)
        table.index_path = find_companion(table.path, ".mdx").value_or("");
    for (int32_t i = 0; i < table.header.field_count; ++i) {
        AccessField field{};
        check(table.path, acc_field(&table.access, i, &field));
        table.fields.push_back(field);
    }
    table.transcoder = table_transcoder(table.path, table.header.language_driver, encoding);
}

// One cell converted for its field: the input and the bytes it points at.
struct Cell {
    AccessInput input{};
    std::string bytes;
};

bool
is_decimal_number(const std::string& text)
{
    size_t i = 0, digits = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        ++digits;
    if (i < text.size() && text[i] == '.')
        for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
            ++digits;
    if (digits == 0)
        return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        size_t exponent = 0;
        for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
            ++exponent;
        if (exponent == 0)
            return false;
    }
    return i == text.size();
}

// The cell without the blanks at its ends.
std::string_view
trimmed_view(std::string_view text)
{
    size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos)
        return {};
    size_t end = text.find_last_not_of(' ');
    return text.substr(start, end - start + 1);
}

// A date as YYYY-MM-DD or YYYYMMDD, of a day that exists, as
// iso_to_dbf_date takes it.
bool
cell_date(std::string_view text, int32_t* year, int32_t* month, int32_t* day)
{
    char digits[8];
    if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
        std::memcpy(digits, text.data(), 4);
        std::memcpy(digits + 4, text.data() + 5, 2);
        std::memcpy(digits + 6, text.data() + 8, 2);
    } else if (text.size() == 8) {
        std::memcpy(digits, text.data(), 8);
    } else {
        return false;
    }
    int32_t value[8];
    for (int i = 0; i < 8; ++i) {
        if (digits[i] < '0' || digits[i] > '9')
            return false;
        value[i] = digits[i] - '0';
    }
    *year = value[0] * 1000 + value[1] * 100 + value[2] * 10 + value[3];
    *month = value[4] * 10 + value[5];
    *day = value[6] * 10 + value[7];
    return acc_date_exists(*year, *month, *day);
}

// Converts one CSV cell for `field`; returns an error message or "".
std::string
convert_cell(const ImportTable& table, const AccessField& field, const std::string& cell, Cell& out)
{
    // The cell's bytes keep their room from row to row.
    out.input = AccessInput{};
    out.bytes.clear();
    out.input.kind = ACCESS_INPUT_BLANK;
    const Transcoder& transcoder = *table.transcoder;
    switch (field.type) {
    case 'C':
    case 'M': {
        std::optional<std::string> bytes = transcoder.from_utf8(cell);
        if (!bytes) {
            std::string problem =
                "the text is not UTF-8 or has characters that code page " + transcoder.name() + " cannot hold";
            // Nothing names the table's code page: the user may not know
            // that one was taken.
            if (transcoder.origin().rfind("assumed", 0) == 0)
                problem += " (the table names no code page and " + transcoder.name() +
                           " is assumed; --encoding names another, such as cp1252 or utf-8)";
            return problem;
        }
        if (field.type == 'C' && bytes->size() > static_cast<size_t>(field.length))
            return "the text is " + std::to_string(bytes->size()) + " bytes long; the field holds " +
                   std::to_string(field.length);
        if (bytes->find('\0') != std::string::npos)
            return "the text holds a zero byte";
        // A terminated memo file ends every memo at its first 0x1A.
        if (field.type == 'M' && table.memo.layout == ACCESS_MEMO_TERMINATED &&
            bytes->find('\x1A') != std::string::npos)
            return "the text holds the byte 0x1A, which ends a memo in " + table.memo_path +
                   "; it cannot be stored there";
        if (bytes->empty())
            return {};
        out.bytes = std::move(*bytes);
        out.input.kind = field.type == 'C' ? ACCESS_INPUT_TEXT : ACCESS_INPUT_MEMO;
        return {};
    }
    case 'D': {
        std::string_view text = trimmed_view(cell);
        if (text.empty())
            return {};
        int32_t year = 0, month = 0, day = 0;
        if (!cell_date(text, &year, &month, &day))
            return "\"" + cell + "\" is not a date (YYYY-MM-DD)";
        out.input.kind = ACCESS_INPUT_DATE;
        out.input.year = year;
        out.input.month = month;
        out.input.day = day;
        return {};
    }
    case 'N':
    case 'F': {
        std::string_view text = trimmed_view(cell);
        if (text.empty())
            return {};
        out.bytes.assign(text);
        if (!is_decimal_number(out.bytes))
            return "\"" + cell + "\" is not a number";
        out.input.kind = ACCESS_INPUT_NUMBER;
        return {};
    }
    case 'L': {
        std::string text = upper(trim(cell));
        if (text.empty() || text == "?")
            return {};
        out.input.kind = ACCESS_INPUT_LOGICAL;
        if (text == "T" || text == "TRUE" || text == "Y" || text == "YES" || text == "1")
            out.input.logical = true;
        else if (text == "F" || text == "FALSE" || text == "N" || text == "NO" || text == "0")
            out.input.logical = false;
        else
            return "\"" + cell + "\" is not a logical value (T or F)";
        return {};
    }
    default:
        if (!trim(cell).empty())
            return "fields of type " + std::string(1, field.type) + " cannot be imported";
        return {};
    }
}

// The bytes of each cell, for the inputs that point at them.
void
point_inputs(std::vector<Cell>& cells)
{
    for (Cell& cell : cells) {
        cell.input.bytes = reinterpret_cast<const uint8_t*>(cell.bytes.data());
        cell.input.length = static_cast<uint32_t>(cell.bytes.size());
        cell.input.decimal = cell.bytes.c_str();
    }
}

struct Row {
    int64_t line;
    std::vector<std::string> cells;
};

// The shape of a number as --create-from-header reads it: an optional sign,
// digits with an optional point and decimals, no exponent. The integer part
// is counted with its sign and at least one digit ("-.5" is stored "-0.5").
// A leading zero before another digit ("007", a code rather than a number)
// is no number here, since the field would drop it.
struct NumberShape {
    int32_t integer_width = 0;
    int32_t decimals = 0;
};

std::optional<NumberShape>
number_shape(const std::string& text)
{
    size_t i = 0;
    bool sign = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        sign = text[i] == '-';
        ++i;
    }
    size_t integer_start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        ++i;
    size_t integer_digits = i - integer_start;
    if (integer_digits > 1 && text[integer_start] == '0')
        return std::nullopt;
    size_t decimals = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            ++i;
            ++decimals;
        }
    }
    if (i != text.size() || integer_digits + decimals == 0)
        return std::nullopt;
    NumberShape shape;
    shape.integer_width = static_cast<int32_t>((sign ? 1 : 0) + std::max<size_t>(integer_digits, 1));
    shape.decimals = static_cast<int32_t>(decimals);
    return shape;
}

bool
is_iso_date(const std::string& text)
{
    return text.size() == 10 && text[4] == '-' && text[7] == '-' && iso_to_dbf_date(text).has_value();
}

bool
is_logical_text(const std::string& text)
{
    std::string word = upper(text);
    return word == "T" || word == "F" || word == "Y" || word == "N" || word == "TRUE" || word == "FALSE";
}

// The longest number field a new table takes, and the longest text that
// becomes a C field rather than a memo when no type is given.
constexpr int32_t NUMBER_LENGTH_MAX = 20;
constexpr int32_t INFERRED_TEXT_MAX = 254;

// What the values of one column say about its field.
struct ColumnFacts {
    bool any = false;              // a cell that is not empty
    bool numbers = true, dates = true, logicals = true;
    int32_t integer_width = 1;     // of the numbers
    int32_t decimals = 0;
    int32_t text_bytes = 0;        // longest cell in the code page's bytes
};

ColumnFacts
column_facts(const std::vector<Row>& rows, size_t column, const Transcoder& transcoder)
{
    ColumnFacts facts;
    for (const Row& row : rows) {
        if (column >= row.cells.size())
            continue;
        const std::string& cell = row.cells[column];
        std::optional<std::string> bytes = transcoder.from_utf8(cell);
        facts.text_bytes = std::max<int32_t>(facts.text_bytes, static_cast<int32_t>(bytes ? bytes->size() : cell.size()));
        std::string text = trim(cell);
        // An empty cell decides no type: it stays blank in any field.
        if (text.empty())
            continue;
        facts.any = true;
        std::optional<NumberShape> shape = number_shape(text);
        if (shape) {
            facts.integer_width = std::max(facts.integer_width, shape->integer_width);
            facts.decimals = std::max(facts.decimals, shape->decimals);
        }
        facts.numbers = facts.numbers && shape.has_value();
        facts.dates = facts.dates && is_iso_date(text);
        facts.logicals = facts.logicals && is_logical_text(text);
    }
    return facts;
}

int32_t
number_length(const ColumnFacts& facts)
{
    return facts.integer_width + (facts.decimals > 0 ? facts.decimals + 1 : 0);
}

// The field list of --create-from-header. A header cell NAME:TYPE:LEN[:DEC]
// gives the field; NAME:TYPE gives the type, C, N and F then sized from the
// values (the longest text; the widest integer part and the most decimals);
// a cell NAME alone takes its type from the values that are not empty: N
// when all are numbers that fit 20 characters, D when all are dates
// YYYY-MM-DD, L when all are T, F, Y, N, TRUE or FALSE, else C as long as
// the longest text, or M for a text over 254 bytes. A column of empty cells
// becomes C(1).
std::vector<FieldDef>
fields_from_header(const std::string& csv_name, const std::vector<std::string>& header, const std::vector<Row>& rows,
                   const Transcoder& transcoder)
{
    std::vector<FieldDef> fields;
    for (size_t column = 0; column < header.size(); ++column) {
        std::string cell = trim(header[column]);
        size_t colons = static_cast<size_t>(std::count(cell.begin(), cell.end(), ':'));
        ColumnFacts facts = column_facts(rows, column, transcoder);
        FieldDef field;
        if (colons >= 2) {
            field = parse_field_def(cell);
        } else if (colons == 1) {
            // The type given, the length from the values.
            field = parse_field_def(cell + ":1");
            if (field.type == 'D' || field.type == 'L' || field.type == 'M')
                field.length = field.type == 'D' ? 8 : field.type == 'L' ? 1 : 10;
            if (field.type == 'C') {
                field.length = std::max(facts.text_bytes, 1);
            } else if (field.type == 'N' || field.type == 'F') {
                if (facts.any && !facts.numbers)
                    fail(csv_name, "column " + field.name + " holds values that are no numbers");
                field.decimals = facts.decimals;
                field.length = number_length(facts);
            }
        } else {
            field = parse_field_def(cell + ":C:1");
            if (!facts.any) {
                field.length = 1;
            } else if (facts.numbers && number_length(facts) <= NUMBER_LENGTH_MAX) {
                field.type = 'N';
                field.decimals = facts.decimals;
                field.length = number_length(facts);
            } else if (facts.dates) {
                field.type = 'D';
                field.length = 8;
            } else if (facts.logicals) {
                field.type = 'L';
                field.length = 1;
            } else if (facts.text_bytes > INFERRED_TEXT_MAX) {
                field.type = 'M';
                field.length = 10;
            } else {
                field.length = std::max(facts.text_bytes, 1);
            }
        }
        fields.push_back(field);
    }
    return fields;
}

// The CSV input: a file or standard input, and its size for the progress bar.
struct Input {
    std::FILE* file = nullptr;
    int64_t total_bytes = 0;
    Input() = default;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input()
    {
        if (file && file != stdin)
            std::fclose(file);
    }
};

void
open_input(const std::string& csv, Input& input)
{
#ifdef _WIN32
    input.file = csv == "-" ? stdin : windows::open_stream(csv, "rb");
#else
    input.file = csv == "-" ? stdin : std::fopen(csv.c_str(), "rb");
#endif
    if (!input.file)
        fail(csv, std::strerror(errno));
    struct stat info;
    if (input.file != stdin && fstat(fileno(input.file), &info) == 0 && S_ISREG(info.st_mode))
        input.total_bytes = info.st_size;
}

// The code page of --encoding, or none without it.
std::optional<CodePage>
option_code_page(const ImportOptions& options)
{
    return encoding_code_page(options.encoding, options.create_from_header);
}

std::vector<std::string>
read_header(CsvReader& reader, const std::string& csv)
{
    std::vector<std::string> header;
    if (!reader.next(header))
        fail(csv, reader.error().empty() ? "the file is empty; a header row names the fields"
                                         : "line " + std::to_string(reader.record_line()) + ": " + reader.error());
    if (!header.empty() && header[0].rfind("\xEF\xBB\xBF", 0) == 0)
        header[0].erase(0, 3);
    return header;
}

// --create-from-header: every row is read first, to size the fields; the
// table is made and the rows are imported from memory.
std::vector<Row>
create_from_header(const ImportOptions& options, CsvReader& reader, const std::vector<std::string>& header,
                   const std::optional<CodePage>& code_page)
{
    std::vector<Row> rows;
    Row row;
    while (reader.next(row.cells)) {
        row.line = reader.record_line();
        rows.push_back(row);
    }
    if (!reader.error().empty())
        fail(options.csv, "line " + std::to_string(reader.record_line()) + ": " + reader.error());
    Transcoder transcoder(code_page.value_or(assumed_code_page()));
    std::vector<FieldDef> fields = fields_from_header(options.csv, header, rows, transcoder);
    bool memo = false;
    for (const FieldDef& field : fields)
        memo = memo || field.type == 'M';
    create_table(options.table, fields, options.tags, memo, code_page ? code_page->number : 0, options.force);
    record_code_page_file(base_name(options.table) + ".dbf", code_page);
    return rows;
}

// Columns to fields by name; fields without a column are left blank.
std::vector<int32_t>
map_columns(const std::vector<std::string>& header, const ImportTable& table, const std::string& csv,
            int64_t line)
{
    std::vector<int32_t> columns(header.size(), -1);
    for (size_t c = 0; c < header.size(); ++c) {
        std::string name = upper(trim(header[c]));
        name = name.substr(0, name.find(':'));
        for (size_t f = 0; f < table.fields.size(); ++f)
            if (table.fields[f].name == name)
                columns[c] = static_cast<int32_t>(f);
        if (columns[c] < 0)
            fail(csv, "line " + std::to_string(line) + ": column \"" + header[c] + "\" names no field of " +
                          table.path);
        for (size_t other = 0; other < c; ++other)
            if (columns[other] == columns[c])
                fail(csv, "line 1: field " + name + " has two columns");
    }
    return columns;
}

// The rows to import: from the CSV reader, or from memory.
class RowSource {
public:
    RowSource(CsvReader& reader, const std::string& csv, std::vector<Row> buffered, bool from_buffer)
        : reader_(reader), csv_(csv), buffered_(std::move(buffered)), from_buffer_(from_buffer)
    {
    }
    // The next row that is not a blank line; false at the end.
    bool next(Row& row)
    {
        for (;;) {
            if (from_buffer_) {
                if (next_ == buffered_.size())
                    return false;
                row = buffered_[next_++];
            } else {
                if (!reader_.next(row.cells)) {
                    if (!reader_.error().empty())
                        fail(csv_, "line " + std::to_string(reader_.record_line()) + ": " + reader_.error());
                    return false;
                }
                row.line = reader_.record_line();
            }
            if (!(row.cells.size() == 1 && row.cells[0].empty()))
                return true;
        }
    }

private:
    CsvReader& reader_;
    const std::string& csv_;
    std::vector<Row> buffered_;
    bool from_buffer_;
    size_t next_ = 0;
};

// Numbers rounded to their fields' decimals, told at the end.
struct Rounding {
    int64_t count = 0;
    int64_t first_line = 0;
};

// Checks every cell of the row and appends it with its keys; a refused row
// fails with its line.
void
append_row(ImportTable& table, const std::vector<int32_t>& columns, const Row& row, const std::string& csv,
           std::vector<Cell>& cells, std::vector<AccessInput>& inputs, Rounding& rounding)
{
    auto bad_row = [&](const std::string& message) { fail(csv, "line " + std::to_string(row.line) + ": " + message); };
    if (row.cells.size() != columns.size())
        bad_row(std::to_string(row.cells.size()) + " fields where the header has " + std::to_string(columns.size()));
    for (Cell& cell : cells) {
        cell.input = AccessInput{};
        cell.bytes.clear();
    }
    for (size_t c = 0; c < columns.size(); ++c) {
        const AccessField& field = table.fields[static_cast<size_t>(columns[c])];
        std::string problem = convert_cell(table, field, row.cells[c], cells[static_cast<size_t>(columns[c])]);
        if (!problem.empty())
            bad_row("field " + std::string(field.name) + ": " + problem);
    }
    point_inputs(cells);
    for (size_t f = 0; f < cells.size(); ++f)
        inputs[f] = cells[f].input;
    uint32_t number = 0;
    int32_t fault = -1;
    int32_t status = acc_append(&table.access, inputs.data(), static_cast<int32_t>(inputs.size()), &number, &fault);
    if (status < 0 && fault >= 0) {
        const AccessField& field = table.fields[static_cast<size_t>(fault)];
        if (status == XDB_E_BAD_DATA && (field.type == 'N' || field.type == 'F'))
            bad_row("field " + std::string(field.name) + ": \"" + cells[static_cast<size_t>(fault)].bytes +
                    "\" does not fit the field's " + std::to_string(field.length) + " characters");
        bad_row("field " + std::string(field.name) + ": " + status_text(status));
    }
    if (status < 0)
        bad_row(status_text(status));
    if (status == XDB_W_NUMERIC_ROUNDED && rounding.count++ == 0)
        rounding.first_line = row.line;
}

// After a failure, with every file closed: the files put back, or the new
// table removed. Ends the command with the failure and what became of it.
[[noreturn]] void
undo_failed_import(const Failure& failure, const ImportOptions& options, ImportTable& table, UndoImage& undo)
{
    (void)table.close();
    std::string problems;
    if (options.create_from_header) {
        for (const std::string& path : {table.path, table.memo_path, table.index_path, base_name(table.path) + ".cpg"}) {
            std::error_code error;
            if (!path.empty() && std::filesystem::exists(utf8_path(path), error) && !std::filesystem::remove(utf8_path(path), error))
                problems += (problems.empty() ? "" : "; ") + path + ": " + error.message();
        }
    } else {
        problems = undo_restore(undo);
    }
    std::string outcome = !problems.empty() ? "; the import could not be undone: " + problems
                          : options.create_from_header ? "; nothing was imported and the new table was removed"
                                                       : "; nothing was imported: the table is as it was before";
    fail(failure.file, failure.message + outcome, failure.exit_status);
}

UndoSource
undo_source(const ImportTable& table)
{
    UndoSource source;
    source.table_path = table.path;
    source.memo_path = table.memo_path;
    source.index_path = table.index_path;
    source.header_length = table.header.header_length;
    source.record_count = table.header.record_count;
    source.record_length = table.header.record_length;
    source.memo_counted = table.memo.layout == ACCESS_MEMO_COUNTED;
    source.memo_block_size = table.memo.block_size;
    return source;
}

// Appends every row and closes the table; the number of rows. A stop signal
// is seen between rows, and before and after the close. With keys_later the
// tags took no keys on the way, and are built from the records after the
// close.
int64_t
import_rows(RowSource& source, ImportTable& table, const std::vector<int32_t>& columns, const std::string& csv,
            const Input& input, Progress& progress, int64_t header_line, Rounding& rounding, bool keys_later)
{
    std::vector<Cell> cells(table.fields.size());
    std::vector<AccessInput> inputs(table.fields.size());
    int64_t rows = 0;
    Row row;
    row.line = header_line;
    auto stop_requested = [&]() {
        if (StopSignal != 0)
            fail(table.path, std::string("interrupted by ") + (StopSignal == SIGINT ? "SIGINT" : "SIGTERM") +
                                 " at line " + std::to_string(row.line));
    };
    for (;;) {
        stop_requested();
        if (!source.next(row))
            break;
        append_row(table, columns, row, csv, cells, inputs, rounding);
        ++rows;
        if ((rows & 63) == 0)
            progress.update(rows, input.file == stdin ? 0 : static_cast<int64_t>(::ftello(input.file)));
    }
    progress.finish();
    stop_requested();
    int32_t closed = table.close();
    if (closed < 0)
        fail(table.path, "closing after the last row: " + status_text(closed));
    stop_requested();
    if (keys_later && rows > 0) {
        AccessRebuild rebuilt{};
        int32_t status = acc_rebuild(table.path.c_str(), nullptr, &rebuilt);
        if (status < 0)
            fail(table.path, "building the tags after the last row: " + status_text(status));
        stop_requested();
    }
    return rows;
}

}  // namespace

int
run_import(const ImportOptions& options)
{
    Input input;
    open_input(options.csv, input);
    std::optional<CodePage> code_page = option_code_page(options);
    CsvReader reader(input.file);
    std::vector<std::string> header = read_header(reader, options.csv);
    if (!options.create_from_header && !options.tags.empty())
        fail("xdb", "--tag is for --create-from-header; use xdb reindex or create the table with its tags");

    DriverSession driver;
    // An import that was killed left its undo files: the table is put back
    // before anything else reads it.
    std::string table_given = options.create_from_header ? base_name(options.table) + ".dbf" : options.table;
    if (std::optional<std::string> existing = find_table(table_given)) {
        std::string recovered = undo_recover(*existing);
        if (!recovered.empty())
            std::fprintf(stderr, "xdb: %s: %s\n", existing->c_str(), recovered.c_str());
    }
    std::vector<Row> buffered;
    if (options.create_from_header)
        buffered = create_from_header(options, reader, header, code_page);

    ImportTable table;
    open_table(table_given, options.encoding, table);
    std::vector<int32_t> columns = map_columns(header, table, options.csv, reader.record_line());

    // Before the first write: what undoing the import needs. A table made by
    // this import is removed instead.
    catch_stop_signals();
    UndoImage undo;
#ifdef _WIN32
    // Windows refuses a second handle on a file that the table holds
    // exclusively: the image is taken while the table is closed, under the
    // journal's lock, and the table is opened again; a table that another
    // program changed in between is left alone.
    if (!options.create_from_header) {
        UndoSource before = undo_source(table);
        check(table.path, table.close());
        undo = undo_take(before);
        try {
            table.fields.clear();
            table.memo_path.clear();
            table.index_path.clear();
            open_table(table_given, options.encoding, table);
            UndoSource after = undo_source(table);
            if (after.record_count != before.record_count || after.header_length != before.header_length ||
                after.record_length != before.record_length)
                fail(table.path, "was changed by another program as the import began; nothing was imported");
        } catch (const Failure&) {
            (void)table.close();
            undo_drop(undo);
            throw;
        }
    }
#else
    if (!options.create_from_header)
        undo = undo_take(undo_source(table));
#endif

    // Into a table without records, whose tags start empty, the rows go in
    // without keys and every tag is then built from its sorted keys.
    bool keys_later = table.access.index_handle >= 0 && table.header.record_count == 0;
    if (keys_later)
        check(table.path, acc_keys_later(&table.access));

    Progress progress(options.progress, "rows", input.total_bytes);
    Clock::time_point start = Clock::now();
    RowSource source(reader, options.csv, std::move(buffered), options.create_from_header);
    Rounding rounding;
    int64_t rows = 0;
    try {
        rows = import_rows(source, table, columns, options.csv, input, progress, reader.record_line(), rounding,
                           keys_later);
    } catch (const Failure& failure) {
        progress.finish();
        undo_failed_import(failure, options, table, undo);
    }
    undo_drop(undo);
    if (rounding.count > 0)
        std::fprintf(stderr, "xdb: %s: %lld %s more decimals than %s and %s rounded half away from zero (the first "
                             "on line %lld)\n",
                     table.path.c_str(), static_cast<long long>(rounding.count),
                     rounding.count == 1 ? "number had" : "numbers had", rounding.count == 1 ? "its field" : "their fields",
                     rounding.count == 1 ? "was" : "were", static_cast<long long>(rounding.first_line));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("imported %lld rows into %s in %.2f s (%.0f rows/s)\n", static_cast<long long>(rows),
                table.path.c_str(), seconds, seconds > 0 ? static_cast<double>(rows) / seconds : 0.0);
    return 0;
}

}  // namespace xdbtool
