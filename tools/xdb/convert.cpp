// xdb convert: tables into a SQLite database, line-delimited JSON or CSV.
// The output is written to a temporary file beside OUT and renamed onto it
// only when every record is written, so that a failed run leaves no half
// file and an existing OUT as it was.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "tool.h"
#include "where.h"

#if XDB_TOOL_SQLITE
#include <sqlite3.h>
#endif

namespace xdbtool {

namespace {

// The output file of a run: never a file of the tables read.
OutputOptions
convert_output(const ConvertOptions& options)
{
    OutputOptions output;
    output.command = "convert";
    output.tables = options.tables;
    output.force = options.force;
    return output;
}

Table*
open_table(const std::string& path, const ConvertOptions& options, std::unique_ptr<Table>& holder)
{
    OpenOptions open_options;
    open_options.encoding = options.encoding;
    open_options.mode = ACCESS_READ_ONLY;
    open_options.lock_scheme = options.lock_scheme;
    open_options.tolerate_damage = true;
    open_options.tag = options.tag;
    open_options.need_index = !options.tag.empty();
    holder = std::make_unique<Table>(path, open_options);
    return holder.get();
}

// Values that are no values of their field: each field named once on
// standard error, all counted; --bad-values fail ends the run at the first.
class BadValueNotes {
public:
    BadValueNotes(const std::string& table, const std::vector<Field>& fields, BadValues policy)
        : table_(table), names_(unique_field_names(fields)), policy_(policy)
    {
    }
    void note(const Record& record)
    {
        for (size_t i = 0; i < record.values.size() && i < names_.size(); ++i) {
            const Value& value = record.values[i];
            if (value.note.empty())
                continue;
            if (policy_ == BadValues::Fail)
                fail(table_, "record " + std::to_string(record.number) + ", field " + names_[i] + ": " +
                                 value.note + " (stored \"" + value.text + "\")");
            if (value.unreadable)
                ++unreadable_;
            else
                ++count_;
            if (named_.insert(i).second)
                std::fprintf(stderr, "xdb: %s: record %d, field %s: %s\n", table_.c_str(), record.number,
                             names_[i].c_str(), value.note.c_str());
        }
    }
    void summary() const
    {
        if (count_ > 0)
            std::fprintf(stderr, "xdb: %lld value%s in %s %s not valid values of their field\n",
                         static_cast<long long>(count_), count_ == 1 ? "" : "s", table_.c_str(),
                         count_ == 1 ? "is" : "are");
        if (unreadable_ > 0)
            std::fprintf(stderr, "xdb: %lld memo%s in %s could not be read\n", static_cast<long long>(unreadable_),
                         unreadable_ == 1 ? "" : "s", table_.c_str());
    }
    int64_t unreadable() const { return unreadable_; }

private:
    std::string table_;
    std::vector<std::string> names_;
    BadValues policy_;
    std::set<size_t> named_;
    int64_t count_ = 0;
    int64_t unreadable_ = 0;
};

// Calls `visit` with every record that the output gets, as --fields,
// --where, --tag, --offset and --limit select them.
template <typename Visit>
void
each_record(RecordSource& source, const ConvertOptions& options, BadValueNotes& notes, Visit visit)
{
    source.each(
        [&](const Record& record) {
            notes.note(record);
            visit(record);
        },
        options.progress);
}

// ndjson and csv: one table into one file through the dump's writer.
int
convert_text(const ConvertOptions& options)
{
    if (options.tables.size() != 1)
        fail(COMMAND_LINE, "--format " + options.format + " takes one table", 2);
    OutputFile output(options.out, convert_output(options));
    std::unique_ptr<Table> holder;
    Table& table = *open_table(options.tables[0], options, holder);
    RecordSource source(table, selection_of(options));
    note_unreadable_memos(table, source.fields());
    Format format = options.format == "csv" ? Format::Csv : Format::Ndjson;
    BadValueNotes notes(table.path(), source.fields(), options.writer.bad_values);
    RecordWriter writer(output.file(), format, source.fields(), options.deleted, options.writer);
    writer.set_typed_header(options.typed_header);
    writer.begin();
    each_record(source, options, notes, [&](const Record& record) { writer.write(record); });
    writer.end();
    notes.summary();
    table.close();
    output.commit();
    return notes.unreadable() > 0 ? 1 : 0;
}

#if XDB_TOOL_SQLITE

// The table's name in the output: its file name without folder and
// extension.
std::string
table_name(const std::string& path)
{
    std::string base = base_name(path);
    size_t slash = base.find_last_of('/');
    return slash == std::string::npos ? base : base.substr(slash + 1);
}

std::string
quoted_name(const std::string& name)
{
    std::string out = "\"";
    for (char c : name)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string
upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string
trimmed(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

class Database {
public:
    explicit Database(const std::string& path, const std::string& shown) : shown_(shown)
    {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            failed("cannot open the database");
    }
    ~Database()
    {
        sqlite3_close(db_);
    }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* handle() const { return db_; }
    void exec(const std::string& sql)
    {
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            failed(sql.substr(0, 60));
    }
    // SQLite's names are the same whatever the case of their ASCII
    // letters, as NOCASE compares them.
    bool has_table(const std::string& name) { return has_object(name, "table"); }
    // A name that a table, index, view or trigger has already; `type`
    // narrows it to one kind.
    bool has_object(const std::string& name, const char* type = nullptr)
    {
        sqlite3_stmt* statement = prepare(
            "SELECT 1 FROM sqlite_master WHERE name = ?1 COLLATE NOCASE AND (?2 IS NULL OR type = ?2)");
        sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        if (type)
            sqlite3_bind_text(statement, 2, type, -1, SQLITE_STATIC);
        bool found = sqlite3_step(statement) == SQLITE_ROW;
        sqlite3_finalize(statement);
        return found;
    }
    // `wanted`, or with _2, _3, ... the first such name that nothing in the
    // database has.
    std::string free_name(const std::string& wanted)
    {
        std::string name = wanted;
        for (int n = 2; has_object(name); ++n)
            name = wanted + "_" + std::to_string(n);
        return name;
    }
    sqlite3_stmt* prepare(const std::string& sql)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            failed(sql.substr(0, 60));
        return statement;
    }
    [[noreturn]] void failed(const std::string& doing)
    {
        fail(shown_, "SQLite: " + doing + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
    }

private:
    sqlite3* db_ = nullptr;
    std::string shown_;
};

// How a field's values go into its column.
enum class Column { Text, Integer, Decimal, Wide, Date, Logical, Memo };

// Widths of N and F fields without decimals whose every value fits a 64-bit
// integer: 18 digits, or 17 and a sign.
constexpr int32_t INTEGER_DIGITS = 18;
// Significant digits that a REAL (a double) holds exactly.
constexpr int REAL_DIGITS = 15;

Column
column_of(const Field& field, const ConvertOptions& options)
{
    switch (field.type) {
    case 'N': case 'F':
        if (field.decimals == 0)
            return field.length <= INTEGER_DIGITS ? Column::Integer : Column::Wide;
        // A NUMERIC column turns a value into a REAL, which keeps 15
        // significant digits: wider fields get a column that keeps each
        // value as it is given, unless REAL is asked for.
        return options.real_decimals || field.length <= REAL_DIGITS + 1 ? Column::Decimal : Column::Wide;
    case 'D': return Column::Date;
    case 'L': return Column::Logical;
    case 'M': case 'B': case 'G': return Column::Memo;
    default: return Column::Text;
    }
}

std::string
declared_type(Column column, const ConvertOptions& options)
{
    switch (column) {
    case Column::Integer: return "INTEGER";
    case Column::Decimal: return options.real_decimals ? "REAL" : "NUMERIC";
    case Column::Wide: return "";  // no affinity: integers, reals and texts kept as bound
    case Column::Date: return options.dates == SqliteDates::Iso ? "TEXT" : options.dates == SqliteDates::Unix ? "INTEGER" : "REAL";
    case Column::Logical: return "INTEGER";
    case Column::Memo: return "TEXT";
    default: return "TEXT";
    }
}

// Significant digits of a decimal text: leading zeros and zeros after the
// last other digit of the fraction do not count.
int
significant_digits(const std::string& text)
{
    // From the first digit that is not zero to the last digit, less the
    // zeros that end the fraction when there is a point.
    bool point = text.find('.') != std::string::npos;
    int digits = 0, zeros_after = 0;
    bool begun = false;
    for (char c : text) {
        if (c < '0' || c > '9')
            continue;
        if (!begun && c == '0')
            continue;
        begun = true;
        ++digits;
        zeros_after = c == '0' ? zeros_after + 1 : 0;
    }
    return point ? digits - zeros_after : digits;
}

// The number that `count` bytes of `text` from `at` begin with, as atoll
// reads it: blanks, a sign, the digits up to the first other byte; 0 for
// none.
int64_t
leading_number(const std::string& text, size_t at, size_t count)
{
    size_t end = std::min(text.size(), at + count);
    size_t i = at;
    while (i < end && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < end && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + (text[i] - '0');
    return negative ? -value : value;
}

// Days since 1970-01-01 of a proleptic Gregorian date, as SQLite's date
// functions count them.
int64_t
days_from_civil(int64_t year, int64_t month, int64_t day)
{
    year -= month <= 2;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t year_of_era = year - era * 400;
    int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

struct TableCounts {
    int64_t beyond = 0;  // numbers stored as text because the column cannot hold them
    std::string first_beyond;
};

void
bind_value(sqlite3_stmt* statement, int slot, Column column, const Value& value, const ConvertOptions& options,
           TableCounts& counts, const std::string& field)
{
    if (!value.note.empty()) {
        // As the JSON dump: no consumer may take the stored bytes for a
        // value, unless --bad-values raw asks for them.
        if (options.writer.bad_values == BadValues::Raw)
            sqlite3_bind_text(statement, slot, value.text.data(), static_cast<int>(value.text.size()), SQLITE_STATIC);
        else
            sqlite3_bind_null(statement, slot);
        return;
    }
    switch (value.kind) {
    case ValueKind::Null:
    case ValueKind::Unsupported: sqlite3_bind_null(statement, slot); return;
    case ValueKind::Logical: sqlite3_bind_int(statement, slot, value.logical ? 1 : 0); return;
    case ValueKind::Binary:
        sqlite3_bind_blob64(statement, slot, value.bytes.data(), value.bytes.size(), SQLITE_STATIC);
        return;
    case ValueKind::Date:
        if (options.dates != SqliteDates::Iso && value.text.size() == 10) {
            int64_t days = days_from_civil(leading_number(value.text, 0, 4), leading_number(value.text, 5, 2),
                                           leading_number(value.text, 8, 2));
            if (options.dates == SqliteDates::Unix)
                sqlite3_bind_int64(statement, slot, days * 86400);
            else
                sqlite3_bind_double(statement, slot, static_cast<double>(days) + 2440587.5);
            return;
        }
        break;
    case ValueKind::Number: {
        const std::string& text = value.text;
        bool integral = text.find('.') == std::string::npos;
        if (integral && column != Column::Decimal) {
            errno = 0;
            char* end = nullptr;
            long long number = std::strtoll(text.c_str(), &end, 10);
            if (errno == 0 && end && *end == '\0') {
                sqlite3_bind_int64(statement, slot, number);
                return;
            }
        } else if (options.real_decimals || significant_digits(text) <= REAL_DIGITS) {
            sqlite3_bind_double(statement, slot, std::strtod(text.c_str(), nullptr));
            return;
        }
        // More digits than the column's type holds: the decimal text itself,
        // in a column that keeps it.
        if (counts.beyond++ == 0)
            counts.first_beyond = field + " = " + text;
        break;
    }
    default: break;
    }
    sqlite3_bind_text(statement, slot, value.text.data(), static_cast<int>(value.text.size()), SQLITE_STATIC);
}

// A tag whose expression is a field or fields joined by "+", each one
// maybe in UPPER( ): the index columns; nothing for any other expression.
std::optional<std::string>
index_columns(const AccessTag& tag, const std::vector<Field>& fields, const std::vector<std::string>& names,
              bool with_deleted)
{
    // A tag for the records not marked deleted covers every row when the
    // deleted records are left out.
    if (tag.has_filter) {
        std::string filter;
        for (char c : upper(tag.filter))
            if (c != ' ' && c != '\t')
                filter += c;
        if (with_deleted || filter != ".NOT.DELETED()")
            return std::nullopt;
    }
    std::string expression = tag.expression;
    std::string columns;
    size_t start = 0;
    while (start <= expression.size()) {
        size_t plus = expression.find('+', start);
        std::string term = trimmed(expression.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
        bool nocase = false;
        std::string term_upper = upper(term);
        if (term_upper.rfind("UPPER", 0) == 0) {
            std::string rest = trimmed(term.substr(5));
            if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')')
                return std::nullopt;
            term = trimmed(rest.substr(1, rest.size() - 2));
            nocase = true;
        }
        size_t found = fields.size();
        for (size_t i = 0; i < fields.size(); ++i)
            if (upper(fields[i].name) == upper(term))
                found = i;
        if (found == fields.size())
            return std::nullopt;
        // UPPER( ) of a character field compares as NOCASE does; over
        // another type it is no plain field.
        if (nocase && fields[found].type != 'C')
            return std::nullopt;
        if (!columns.empty())
            columns += ", ";
        columns += quoted_name(names[found]);
        if (nocase)
            columns += " COLLATE NOCASE";
        if (tag.descending)
            columns += " DESC";
        if (plus == std::string::npos)
            break;
        start = plus + 1;
    }
    return columns;
}

int
convert_table(Database& db, const std::string& path, const ConvertOptions& options, std::set<std::string>& done)
{
    std::unique_ptr<Table> holder;
    Table& table = *open_table(path, options, holder);
    RecordSource source(table, selection_of(options));
    note_unreadable_memos(table, source.fields());
    std::string name = table_name(table.path());
    if (!done.insert(upper(name)).second)
        fail(path, "a table named " + name + " is converted already in this run", 2);
    if (db.has_table(name)) {
        if (!options.replace)
            fail(options.out, "the database has a table " + name + " already (--replace replaces it)");
        db.exec("DROP TABLE " + quoted_name(name));
    }
    const std::vector<Field>& fields = source.fields();
    std::vector<std::string> names = unique_field_names(fields);
    std::vector<Column> columns;
    std::string create = "CREATE TABLE " + quoted_name(name) + " (";
    std::string insert = "INSERT INTO " + quoted_name(name) + " VALUES (";
    int slots = 0;
    if (options.deleted) {
        create += "\"_deleted\" INTEGER";
        insert += "?";
        ++slots;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        columns.push_back(column_of(fields[i], options));
        std::string type = declared_type(columns.back(), options);
        create += std::string(slots > 0 ? ", " : "") + quoted_name(names[i]) + (type.empty() ? "" : " " + type);
        insert += slots > 0 ? ", ?" : "?";
        ++slots;
    }
    db.exec(create + ")");
    sqlite3_stmt* statement = db.prepare(insert + ")");
    TableCounts counts;
    BadValueNotes notes(table.path(), fields, options.writer.bad_values);
    try {
        each_record(source, options, notes, [&](const Record& record) {
            int slot = 1;
            if (options.deleted)
                sqlite3_bind_int(statement, slot++, record.deleted ? 1 : 0);
            for (size_t i = 0; i < fields.size(); ++i)
                bind_value(statement, slot++, columns[i], record.values[i], options, counts, names[i]);
            if (sqlite3_step(statement) != SQLITE_DONE)
                db.failed("record " + std::to_string(record.number));
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        });
    } catch (...) {
        sqlite3_finalize(statement);
        throw;
    }
    sqlite3_finalize(statement);
    notes.summary();
    if (counts.beyond > 0)
        std::fprintf(stderr,
                     "xdb: %s: %lld number%s more digits than the column's type holds, stored as text "
                     "(first: %s)\n",
                     table.path().c_str(), static_cast<long long>(counts.beyond), counts.beyond == 1 ? " has" : "s have",
                     counts.first_beyond.c_str());

    // Tags as indexes: those over fields; the others are named.
    std::vector<std::string> skipped;
    for (int32_t i = 0; table.has_index() && i < table.access().tag_count; ++i) {
        AccessTag tag{};
        if (acc_tag(&table.access(), i, &tag) < 0)
            continue;
        std::optional<std::string> on = index_columns(tag, fields, names, options.deleted);
        if (!on) {
            skipped.push_back(std::string(tag.name) + " (" + tag.expression +
                              (tag.has_filter ? std::string(" FOR ") + tag.filter : std::string()) + ")");
            continue;
        }
        db.exec("CREATE INDEX " + quoted_name(db.free_name(name + "_" + tag.name)) + " ON " + quoted_name(name) +
                " (" + *on + ")");
    }
    if (!skipped.empty()) {
        std::string list;
        for (const std::string& text : skipped)
            list += (list.empty() ? "" : ", ") + text;
        std::fprintf(stderr, "xdb: %s: tag%s not made an index (not a field or a + of fields, a field left out, or a condition): %s\n",
                     table.index_path().c_str(), skipped.size() == 1 ? "" : "s", list.c_str());
    }
    table.close();
    return notes.unreadable() > 0 ? 1 : 0;
}

int
convert_sqlite(const ConvertOptions& options)
{
    // --force: the tables go into the database that OUT holds, through a
    // copy, so that a failed run leaves it as it was.
    OutputOptions output_options = convert_output(options);
    output_options.force = options.force || options.replace;
    output_options.force_does = "adds the tables to the database";
    output_options.stream = false;
    output_options.copy_existing = true;
    OutputFile output(options.out, output_options);
    int status = 0;
    {
        Database db(output.temporary(), options.out);
        // The file is a private copy until it is renamed: no journal needed.
        db.exec("PRAGMA journal_mode = OFF");
        db.exec("PRAGMA synchronous = OFF");
        db.exec("BEGIN");
        std::set<std::string> done;
        for (const std::string& table : options.tables)
            status = std::max(status, convert_table(db, table, options, done));
        db.exec("COMMIT");
    }
    output.commit();
    return status;
}

#endif

}  // namespace

int
run_convert(const ConvertOptions& options)
{
    if (options.tables.empty())
        fail(COMMAND_LINE, "convert needs TABLE... OUT", 2);
    if (options.replace && options.format != "sqlite")
        fail(COMMAND_LINE, "--replace is for --format sqlite", 2);
    if (options.out == STANDARD_OUTPUT && options.format == "sqlite")
        fail(COMMAND_LINE, "- (standard output) is no OUT for --format sqlite, which writes a database file", 2);
    if (options.format == "pgsql" && options.writer.bad_values != BadValues::Warn)
        fail(COMMAND_LINE, "--bad-values is not for --format pgsql, which writes such values as NULL", 2);
    // Progress is drawn on standard error: not among the output on a
    // terminal.
    if (options.progress && options.out == STANDARD_OUTPUT && isatty(STDOUT_FILENO)) {
        ConvertOptions quiet = options;
        quiet.progress = false;
        return run_convert(quiet);
    }
    DriverSession driver;
    // Every table's selection is checked (a --where that does not parse, a
    // field a table lacks) before anything is written, so that no part of
    // the output reaches standard output either; --explain prints the
    // plans, and OUT is not written.
    for (const std::string& path : options.tables) {
        std::unique_ptr<Table> holder;
        Table& table = *open_table(path, options, holder);
        RecordSource source(table, selection_of(options));
        if (options.explain)
            std::printf("%s: %s\n", table.path().c_str(), source.plan().c_str());
        table.close();
    }
    if (options.explain)
        return 0;
    if (options.format == "pgsql")
        return run_convert_pgsql(options);
    if (options.format == "sqlite") {
#if XDB_TOOL_SQLITE
        return convert_sqlite(options);
#elif defined(_WIN32)
        fail(COMMAND_LINE,
             "the Windows build of xdb has no SQLite output (it is built without libsqlite3); --format pgsql, "
             "ndjson and csv are there",
             2);
#else
        fail(COMMAND_LINE, "this build of xdb has no SQLite (libsqlite3 was not found when it was built)", 2);
#endif
    }
    return convert_text(options);
}

}  // namespace xdbtool
