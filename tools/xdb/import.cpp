// xdb import: appends the rows of a CSV file through the exports, with the
// keys of every tag of the table's index file. An import is all or nothing:
// a refused row, a failed write, SIGINT or SIGTERM puts the table, its memo
// file and its index file back as they were before it (or removes the table
// that it created) and ends with exit status 1.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tool.h"
#include "undo.h"

namespace xdbtool {

namespace {

using Clock = std::chrono::steady_clock;

// The signal that asks the import to stop, or 0.
volatile sig_atomic_t StopSignal = 0;

void
note_stop(int signal_number)
{
    StopSignal = signal_number;
}

// SIGINT and SIGTERM stop the import between rows; SIGXFSZ is ignored, so
// that a file-size limit fails the write (EFBIG) and the import is undone.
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

struct Column {
    int32_t field = -1;  // position in the table
};

// One value checked and converted into what XDBPutFieldData takes.
struct PutValue {
    bool blank = false;
    std::string text;   // C, D, L and M values in the table's code page
    double number = 0;  // N and F values
};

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

// Converts one CSV cell for `field`; returns an error message or "".
std::string
convert_cell(const Field& field, const std::string& cell, const Transcoder& transcoder, PutValue& out)
{
    out = PutValue{};
    switch (field.type) {
    case 'C':
    case 'M': {
        std::optional<std::string> bytes = transcoder.from_utf8(cell);
        if (!bytes)
            return "the text is not UTF-8 or has characters that code page " + transcoder.name() + " cannot hold";
        if (field.type == 'C' && bytes->size() > static_cast<size_t>(field.length))
            return "the text is " + std::to_string(bytes->size()) + " bytes long; the field holds " +
                   std::to_string(field.length);
        if (bytes->find('\0') != std::string::npos)
            return "the text holds a zero byte";
        out.blank = bytes->empty();
        out.text = std::move(*bytes);
        return {};
    }
    case 'D': {
        std::string text = trim(cell);
        if (text.empty()) {
            out.blank = true;
            return {};
        }
        std::optional<std::string> date = iso_to_dbf_date(text);
        if (!date)
            return "\"" + cell + "\" is not a date (YYYY-MM-DD)";
        out.text = *date;
        return {};
    }
    case 'N':
    case 'F': {
        std::string text = trim(cell);
        if (text.empty()) {
            out.blank = true;
            return {};
        }
        char* end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        if (*end != '\0' || !std::isfinite(value) || text.find_first_of("xXpPnN") != std::string::npos)
            return "\"" + cell + "\" is not a number";
        char printed[400];
        std::snprintf(printed, sizeof printed, "%.*f", field.decimals, value);
        if (std::strlen(printed) > static_cast<size_t>(field.length))
            return "\"" + cell + "\" does not fit the field's " + std::to_string(field.length) + " characters";
        out.number = value;
        return {};
    }
    case 'L': {
        std::string text = upper(trim(cell));
        if (text.empty() || text == "?") {
            out.blank = true;
            out.text = " ";
        } else if (text == "T" || text == "TRUE" || text == "Y" || text == "YES" || text == "1") {
            out.text = "T";
        } else if (text == "F" || text == "FALSE" || text == "N" || text == "NO" || text == "0") {
            out.text = "F";
        } else {
            return "\"" + cell + "\" is not a logical value (T or F)";
        }
        return {};
    }
    default:
        if (!trim(cell).empty())
            return "fields of type " + std::string(1, field.type) + " cannot be imported";
        out.blank = true;
        return {};
    }
}

// A progress bar on standard error, shown only on a terminal and only once
// the import has run for a second.
class Progress {
public:
    Progress(bool enabled, int64_t total_bytes)
        : enabled_(enabled && isatty(STDERR_FILENO)), total_(total_bytes), start_(Clock::now())
    {
    }
    void update(int64_t rows, int64_t bytes_done)
    {
        if (!enabled_)
            return;
        Clock::time_point now = Clock::now();
        if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        shown_ = true;
        if (total_ > 0) {
            double part = std::min(1.0, static_cast<double>(bytes_done) / static_cast<double>(total_));
            int filled = static_cast<int>(part * 30);
            std::fprintf(stderr, "\r[%s%s] %3d%%  %lld rows", std::string(filled, '#').c_str(),
                         std::string(30 - filled, ' ').c_str(), static_cast<int>(part * 100),
                         static_cast<long long>(rows));
        } else {
            std::fprintf(stderr, "\r%lld rows", static_cast<long long>(rows));
        }
        std::fflush(stderr);
    }
    void finish()
    {
        if (shown_)
            std::fprintf(stderr, "\r%s\r", std::string(60, ' ').c_str());
    }

private:
    bool enabled_;
    int64_t total_;
    Clock::time_point start_;
    Clock::time_point last_{};
    bool shown_ = false;
};

struct Row {
    int64_t line;
    std::vector<std::string> cells;
};

// The field list of --create-from-header: header cells NAME or
// NAME:TYPE[:LEN[:DEC]], with missing lengths taken from the rows.
std::vector<FieldDef>
fields_from_header(const std::string& csv_name, const std::vector<std::string>& header, const std::vector<Row>& rows,
                   const Transcoder& transcoder)
{
    std::vector<FieldDef> fields;
    for (size_t column = 0; column < header.size(); ++column) {
        std::string cell = trim(header[column]);
        bool sized = std::count(cell.begin(), cell.end(), ':') >= 2;
        FieldDef field = parse_field_def(cell.find(':') == std::string::npos ? cell + ":C:1"
                                                                                : (sized ? cell : cell + ":1"));
        if (!sized && (field.type == 'C' || field.type == 'N' || field.type == 'F')) {
            // Sized from the values: the longest text, or the widest number.
            int32_t length = 1;
            int32_t decimals = 0;
            int32_t integer_digits = 1;
            for (const Row& row : rows) {
                if (column >= row.cells.size())
                    continue;
                if (field.type == 'C') {
                    std::optional<std::string> bytes = transcoder.from_utf8(row.cells[column]);
                    length = std::max<int32_t>(length, static_cast<int32_t>(bytes ? bytes->size() : 0));
                } else {
                    std::string text = trim(row.cells[column]);
                    size_t point = text.find('.');
                    int32_t before = static_cast<int32_t>(point == std::string::npos ? text.size() : point);
                    integer_digits = std::max(integer_digits, before);
                    if (point != std::string::npos)
                        decimals = std::max<int32_t>(decimals, static_cast<int32_t>(text.size() - point - 1));
                }
            }
            if (field.type == 'C') {
                if (length > 254)
                    fail(csv_name, "column " + field.name + " holds texts of " + std::to_string(length) +
                                       " bytes; give it type M or a length");
                field.length = length;
            } else {
                field.decimals = std::min(decimals, 15);
                field.length = std::min(integer_digits + (field.decimals > 0 ? field.decimals + 1 : 0), 20);
            }
        }
        fields.push_back(field);
    }
    return fields;
}

}  // namespace

int
run_import(const ImportOptions& options)
{
    std::FILE* in = options.csv == "-" ? stdin : std::fopen(options.csv.c_str(), "rb");
    if (!in)
        fail(options.csv, std::strerror(errno));
    struct FileCloser {
        std::FILE* file;
        ~FileCloser()
        {
            if (file && file != stdin)
                std::fclose(file);
        }
    } closer{in};
    int64_t total_bytes = 0;
    struct stat info;
    if (in != stdin && fstat(fileno(in), &info) == 0 && S_ISREG(info.st_mode))
        total_bytes = info.st_size;

    std::optional<CodePage> code_page = encoding_code_page(options.encoding, options.create_from_header);

    CsvReader reader(in);
    std::vector<std::string> header;
    if (!reader.next(header))
        fail(options.csv, reader.error().empty() ? "the file is empty; a header row names the fields"
                                                 : "line " + std::to_string(reader.record_line()) + ": " +
                                                       reader.error());
    if (!header.empty() && header[0].rfind("\xEF\xBB\xBF", 0) == 0)
        header[0].erase(0, 3);

    DriverSession driver;
    std::vector<Row> buffered;
    bool from_buffer = false;
    if (options.create_from_header) {
        Row row;
        while (reader.next(row.cells)) {
            row.line = reader.record_line();
            buffered.push_back(row);
        }
        if (!reader.error().empty())
            fail(options.csv, "line " + std::to_string(reader.record_line()) + ": " + reader.error());
        Transcoder transcoder(code_page.value_or(assumed_code_page()));
        std::vector<FieldDef> fields = fields_from_header(options.csv, header, buffered, transcoder);
        bool memo = false;
        for (const FieldDef& field : fields)
            memo = memo || field.type == 'M';
        create_table(options.table, fields, options.tags, memo, code_page ? code_page->number : 0);
        record_code_page_file(base_name(options.table) + ".dbf", code_page);
        from_buffer = true;
    } else if (!options.tags.empty()) {
        fail("xdb", "--tag is for --create-from-header; use xdb reindex or create the table with its tags");
    }

    OpenOptions open_options;
    open_options.encoding = options.encoding;
    Table table(options.create_from_header ? base_name(options.table) + ".dbf" : options.table, open_options);
    const std::vector<Field>& fields = table.fields();
    std::vector<int32_t> tags = table.open_all_tags();

    // Columns to fields by name; fields without a column are left blank.
    std::vector<Column> columns(header.size());
    for (size_t c = 0; c < header.size(); ++c) {
        std::string name = upper(trim(header[c]));
        name = name.substr(0, name.find(':'));
        for (size_t f = 0; f < fields.size(); ++f)
            if (fields[f].name == name)
                columns[c].field = static_cast<int32_t>(f);
        if (columns[c].field < 0)
            fail(options.csv, "line " + std::to_string(reader.record_line()) + ": column \"" + header[c] +
                                  "\" names no field of " + table.path());
        for (size_t other = 0; other < c; ++other)
            if (columns[other].field == columns[c].field)
                fail(options.csv, "line 1: field " + name + " has two columns");
    }

    // Before the first write: what undoing the import needs. A table made by
    // this import is removed instead.
    catch_stop_signals();
    UndoImage undo;
    if (!options.create_from_header)
        undo = undo_take(table);

    Progress progress(options.progress, total_bytes);
    Clock::time_point start = Clock::now();
    int64_t rows = 0;
    size_t next_buffered = 0;
    std::vector<PutValue> values(fields.size());
    std::vector<bool> given(fields.size());
    Row row;
    row.line = reader.record_line();
    auto stop_requested = [&]() {
        if (StopSignal != 0)
            fail(table.path(), std::string("interrupted by ") + (StopSignal == SIGINT ? "SIGINT" : "SIGTERM") +
                                   " at line " + std::to_string(row.line));
    };
    try {
        for (;;) {
            stop_requested();
            if (from_buffer) {
                if (next_buffered == buffered.size())
                    break;
                row = buffered[next_buffered++];
            } else {
                if (!reader.next(row.cells)) {
                    if (!reader.error().empty())
                        fail(options.csv, "line " + std::to_string(reader.record_line()) + ": " + reader.error());
                    break;
                }
                row.line = reader.record_line();
            }
            if (row.cells.size() == 1 && row.cells[0].empty())
                continue;  // a blank line
            auto bad_row = [&](const std::string& message) {
                fail(options.csv, "line " + std::to_string(row.line) + ": " + message);
            };
            if (row.cells.size() != columns.size())
                bad_row(std::to_string(row.cells.size()) + " fields where the header has " +
                        std::to_string(columns.size()));

            // Every cell is checked before anything of the row is written.
            std::fill(given.begin(), given.end(), false);
            for (size_t c = 0; c < columns.size(); ++c) {
                const Field& field = fields[static_cast<size_t>(columns[c].field)];
                std::string problem = convert_cell(field, row.cells[c], table.transcoder(),
                                                   values[static_cast<size_t>(columns[c].field)]);
                if (!problem.empty())
                    bad_row("field " + field.name + ": " + problem);
                given[static_cast<size_t>(columns[c].field)] = true;
            }
            // Memos are written last: a failure before them leaves nothing behind.
            for (int pass = 0; pass < 2; ++pass)
                for (size_t f = 0; f < fields.size(); ++f) {
                    const Field& field = fields[f];
                    if ((field.type == 'M') != (pass == 1))
                        continue;
                    const PutValue& value = values[f];
                    int32_t status = 0;
                    if (!given[f] || value.blank) {
                        table.blank_field(static_cast<int32_t>(f));
                        continue;
                    }
                    if (field.type == 'N' || field.type == 'F')
                        status = XDBPutFieldData(table.table_handle(), table.memo_handle(), &value.number,
                                                 field.type, static_cast<int32_t>(f), nullptr, nullptr);
                    else
                        status = XDBPutFieldData(table.table_handle(), table.memo_handle(), value.text.c_str(),
                                                 field.type, static_cast<int32_t>(f), nullptr, nullptr);
                    // A terminated memo file ends every memo at its first 0x1A.
                    if (status == XDB_E_BAD_DATA && field.type == 'M' &&
                        value.text.find('\x1A') != std::string::npos)
                        bad_row("field " + field.name + ": the text holds the byte 0x1A, which ends a memo in " +
                                table.memo_path() + "; it cannot be stored there");
                    if (status < 0)
                        bad_row("field " + field.name + ": " + status_text(status));
                }
            int32_t record_number = 0;
            int32_t status = XDBInsertRecordAndTagsForVRN(table.table_handle(), nullptr, &record_number, 0,
                                                          tags.data(), static_cast<int32_t>(tags.size()));
            if (status < 0)
                bad_row(status_text(status));
            ++rows;
            if ((rows & 63) == 0)
                progress.update(rows, in == stdin ? 0 : static_cast<int64_t>(::ftello(in)));
        }
        progress.finish();
        stop_requested();
        int32_t closed = table.release();
        if (closed < 0)
            fail(table.path(), "closing after the last row: " + status_text(closed));
        stop_requested();
    } catch (const Failure& failure) {
        // Every handle goes first; then the files are put back.
        progress.finish();
        (void)table.release();
        std::string problems;
        if (options.create_from_header) {
            for (const std::string& path :
                 {table.path(), table.memo_path(), table.index_path(), base_name(table.path()) + ".cpg"}) {
                std::error_code error;
                if (!path.empty() && std::filesystem::exists(path, error) && !std::filesystem::remove(path, error))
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
    undo_drop(undo);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("imported %lld rows into %s in %.2f s (%.0f rows/s)\n", static_cast<long long>(rows),
                table.path().c_str(), seconds, seconds > 0 ? static_cast<double>(rows) / seconds : 0.0);
    return 0;
}

}  // namespace xdbtool
