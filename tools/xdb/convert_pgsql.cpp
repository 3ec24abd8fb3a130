// xdb convert --format pgsql: a PostgreSQL script of the tables. Per table a
// CREATE TABLE with typed columns, the records as COPY ... FROM stdin in the
// text format (tab between columns, \N for NULL, backslash escapes), and a
// CREATE INDEX for each tag whose key is made of columns; all in one
// transaction.
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "pgsql.h"
#include "where.h"

namespace xdbtool {

namespace {

// Turns table records into a psql script through a PgsqlWriter that gathers its output in one
// buffer. run_convert_pgsql names the tables, then for each one picks the tags that can become
// indexes, looks for binary memos and streams the records through the writer. The writer's calls
// have a fixed order: begin, then begin_table, write per record and end_table for each table, and
// end last. begin_table settles the column types and keeps a pointer to the fields, on which write
// and end_table rely. Values that do not suit their column become NULL and are counted, and that
// count decides the return status.
constexpr const char HEX_DIGITS[] = "0123456789abcdef";

std::string
lower_ascii(std::string text)
{
    // The cast matters: tolower is undefined for negative values, which bytes from 0x80 up are
    // where char is signed.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string
upper_ascii(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view
trim(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// The position of the field named `name` (any case), or -1.
int
field_position(std::string_view name, const std::vector<Field>& fields)
{
    std::string wanted = upper_ascii(std::string(name));
    // On duplicate names the first field wins.
    for (size_t i = 0; i < fields.size(); ++i)
        if (upper_ascii(fields[i].name) == wanted)
            return static_cast<int>(i);
    return -1;
}

// Accepts the shape YYYY-MM-DD, as in 2024-03-09. Year 0000 is refused because PostgreSQL's date
// has no year zero, and one bad date would abort the whole COPY.
bool
iso_date(std::string_view text)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (i != 4 && i != 7 && !std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    return text.substr(0, 4) != "0000";
}

// Must agree with the integer and bigint cases of pg_column_type: begin_table uses it to mark the
// columns in which write accepts nothing but numbers.
bool
integer_column(const Field& field)
{
    return (field.type == 'N' || field.type == 'F') && field.decimals == 0 && field.length <= 18;
}

}  // namespace

// Quotes a name for SQL: a double quote inside is doubled, so a"b becomes "a""b". A zero byte,
// which PostgreSQL cannot hold in a name, becomes U+FFFD, written here as its three UTF-8 bytes.
std::string
pg_identifier(std::string_view name)
{
    std::string out = "\"";
    for (char c : sanitize_utf8(name)) {
        if (c == '\0')
            out += "\xEF\xBF\xBD";
        else if (c == '"')
            out += "\"\"";
        else
            out += c;
    }
    return out + "\"";
}

// Backslash has to be escaped along with the separators: a text that really reads \N goes out as
// \\N and so stays apart from the NULL mark, while a raw tab or newline would end the column or
// the row.
std::string
pg_copy_text(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (char c : utf8) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

// Maps a field's declaration alone to a column type. A memo is text here; begin_table overrides
// that with bytea when the table holds binary memos in that field.
std::string
pg_column_type(const Field& field, PgNumeric numeric)
{
    switch (field.type) {
    case 'C': case 'M': return "text";
    case 'B': case 'G': return "bytea";
    case 'D': return "date";
    case 'L': return "boolean";
    case 'N': case 'F':
        // A field of up to 9 digits (sign included) always fits integer, of
        // up to 18 bigint; wider ones take numeric, which cuts nothing.
        if (field.decimals == 0 && field.length <= 9)
            return "integer";
        // The limits follow from the largest values: 999999999 is below integer's 2147483647 but
        // ten nines are not, and 18 nines fit bigint's 9223372036854775807 but 19 do not.
        if (field.decimals == 0 && field.length <= 18)
            return "bigint";
        if (field.decimals == 0)
            return "numeric";
        // numeric keeps the decimal digits exactly, while double precision rounds them to binary.
        return numeric == PgNumeric::Double ? "double precision" : "numeric";
    default: return "text";
    }
}

// Translates a key expression to the column list of CREATE INDEX, or returns an empty string when
// some part is not a plain field or UPPER of one. With character fields, UPPER(LAST)+FIRST gives
// upper("last"), "first" if those are their names in the database. `names` runs parallel to
// `fields`.
std::string
pg_index_columns(std::string_view expression, const std::vector<Field>& fields, const std::vector<std::string>& names)
{
    std::string columns;
    std::string_view rest = expression;
    while (true) {
        size_t plus = rest.find('+');
        // Without a plus sign, npos makes substr take all that remains, so the last part needs no
        // case of its own.
        std::string_view part = trim(rest.substr(0, plus));
        bool upper = false;
        std::string head = upper_ascii(std::string(part.substr(0, std::min<size_t>(part.size(), 5))));
        if (head == "UPPER") {
            std::string_view inner = trim(part.substr(5));
            if (inner.size() < 2 || inner.front() != '(' || inner.back() != ')')
                return "";
            part = trim(inner.substr(1, inner.size() - 2));
            upper = true;
        }
        // Also catches a leading, doubled or trailing plus sign, each of which leaves an empty
        // part.
        if (part.empty())
            return "";
        // Anything but letters, digits and underscores means a call, a literal or another
        // operator, which cannot be a column.
        for (char c : part)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
                return "";
        int position = field_position(part, fields);
        if (position < 0)
            return "";
        const Field& field = fields[static_cast<size_t>(position)];
        // "+" joins character fields (dates and numbers would be added up);
        // a lone field of any indexable type is its own key.
        bool character = field.type == 'C';
        // True just for a key of one part: no plus follows and no column came before. For
        // DATE+NAME the first part already fails this, so a date field there gives no index.
        bool lone = plus == std::string_view::npos && columns.empty();
        if (field.type == 'M' || field.type == 'B' || field.type == 'G' || field.type == 'L')
            return "";
        if ((upper || !lone) && !character)
            return "";
        // The expression uses the table's own field names, but the index must use the column names
        // made in begin_table, hence the lookup by position.
        std::string column = pg_identifier(names[static_cast<size_t>(position)]);
        if (!columns.empty())
            columns += ", ";
        columns += upper ? "upper(" + column + ")" : column;
        if (plus == std::string_view::npos)
            return columns;
        rest = rest.substr(plus + 1);
    }
}

std::string
PgsqlWriter::qualified(const std::string& name) const
{
    return options_.schema.empty() ? pg_identifier(name) : pg_identifier(options_.schema) + "." + pg_identifier(name);
}

// Everything written goes through one buffer, handed to the file in pieces
// of at least this size, and whole by end().
constexpr size_t PUT_SIZE = 64 * 1024;

void
PgsqlWriter::flush_buffer()
{
    if (!buffer_.empty())
        std::fwrite(buffer_.data(), 1, buffer_.size(), out_);
    buffer_.clear();
}

// Text is appended before the size check, so a piece may exceed PUT_SIZE but is never split here.
void
PgsqlWriter::put(const std::string& text)
{
    buffer_ += text;
    if (buffer_.size() >= PUT_SIZE)
        flush_buffer();
}

// The encoding is set before any data because the texts are written as UTF-8, whatever the
// client's default is. BEGIN precedes CREATE SCHEMA, so a failed load also takes back the schema.
void
PgsqlWriter::begin()
{
    put("-- Written by xdb convert --format pgsql; load with: psql -v ON_ERROR_STOP=1 -f FILE\n"
        "SET client_encoding = 'UTF8';\n"
        "SET standard_conforming_strings = on;\n"
        "BEGIN;\n");
    if (!options_.schema.empty())
        put("CREATE SCHEMA IF NOT EXISTS " + pg_identifier(options_.schema) + ";\n");
}

// Starts a table and leaves the script inside its COPY data, so only rows may follow until
// end_table. `fields` is kept by pointer and must stay alive until then.
void
PgsqlWriter::begin_table(const std::string& name, const std::vector<Field>& fields,
                         const std::vector<bool>& binary_memos)
{
    names_used_.insert(name);
    types_.clear();
    columns_.clear();
    for (size_t i = 0; i < fields.size(); ++i) {
        // `binary_memos` may be shorter than `fields`; a field beyond its end counts as not
        // binary.
        types_.push_back(i < binary_memos.size() && binary_memos[i] ? "bytea"
                                                                     : pg_column_type(fields[i], options_.numeric));
        const std::string& type = types_.back();
        Column column;
        column.text = type == "text";
        column.bytea = type == "bytea";
        column.date = type == "date";
        column.number = integer_column(fields[i]) || type == "numeric" || type == "double precision";
        columns_.push_back(column);
    }
    table_ = name;
    fields_ = &fields;
    // The names are quoted in the script, so PostgreSQL keeps their case; lower case lets queries
    // use ordinary names without quotes.
    names_ = unique_field_names(fields);
    for (std::string& column : names_)
        column = lower_ascii(column);
    std::string text = "\n";
    if (options_.drop)
        text += "DROP TABLE IF EXISTS " + qualified(name) + ";\n";
    text += "CREATE TABLE " + qualified(name) + " (";
    std::string columns;
    bool first = true;
    // This column comes first both in the table and in the COPY list, because write puts the
    // deleted mark before the fields.
    if (options_.deleted) {
        text += "\n  \"_deleted\" boolean NOT NULL";
        columns = "\"_deleted\"";
        first = false;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        text += std::string(first ? "" : ",") + "\n  " + pg_identifier(names_[i]) + " " + types_[i];
        columns += std::string(first ? "" : ", ") + pg_identifier(names_[i]);
        first = false;
    }
    text += "\n);\n";
    text += "COPY " + qualified(name) + " (" + columns + ") FROM stdin;\n";
    put(text);
}

namespace {

// Writes two backslashes and an x: COPY reads the pair as one, leaving the \x that begins bytea's
// hex form. The bytes 0x4A 0x00 come out as \\x4a00.
void
append_hex(std::string& line, std::string_view bytes)
{
    line += "\\\\x";
    for (char c : bytes) {
        line += HEX_DIGITS[static_cast<unsigned char>(c) >> 4];
        line += HEX_DIGITS[static_cast<unsigned char>(c) & 15];
    }
}

// `utf8` in COPY's text format, appended: as pg_copy_text.
void
append_copy_text(std::string& line, std::string_view utf8)
{
    // `start` marks the first byte not yet copied, so plain runs go over in one append. For a,
    // tab, b: at the tab the run "a" and the escape are appended, `start` becomes 2, and the last
    // append adds "b".
    size_t start = 0;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const char* escape = nullptr;
        switch (utf8[i]) {
        case '\\': escape = "\\\\"; break;
        case '\t': escape = "\\t"; break;
        case '\n': escape = "\\n"; break;
        case '\r': escape = "\\r"; break;
        default: continue;
        }
        line.append(utf8.data() + start, i - start);
        line += escape;
        start = i + 1;
    }
    line.append(utf8.data() + start, utf8.size() - start);
}

// As append_copy_text for a text whose bytes are all below 128 and none
// zero (valid UTF-8 as it stands); false, with nothing appended, for any
// other text.
// What a byte needs in COPY's text: 1 an escape, 2 more than ASCII gives.
constexpr std::array<uint8_t, 256> COPY_BYTE_CLASS = [] {
    std::array<uint8_t, 256> classes{};
    for (size_t byte = 0x80; byte < 256; ++byte)
        classes[byte] = 2;
    classes[0] = 2;
    for (unsigned char byte : {'\\', '\t', '\n', '\r'})
        classes[byte] = 1;
    return classes;
}();

bool
append_ascii_copy_text(std::string& line, std::string_view text)
{
    // The classes of all bytes are ORed together, so one pass tells whether any byte needs an
    // escape or the slower path. Class 2 is tested first, since nothing may be appended before
    // returning false.
    uint8_t seen = 0;
    for (char c : text)
        seen |= COPY_BYTE_CLASS[static_cast<unsigned char>(c)];
    if (seen & 2)
        return false;
    if (seen & 1)
        append_copy_text(line, text);
    else
        line.append(text);
    return true;
}

}  // namespace

void
PgsqlWriter::write(const Record& record)
{
    // Adapts an owned record to the view form, so both kinds of record share one set of rules. The
    // view points into views_, which the next call refills.
    views_.clear();
    for (const Value& value : record.values)
        views_.push_back(view_of(value));
    RecordView view;
    view.number = record.number;
    view.deleted = record.deleted;
    view.values = views_.data();
    view.count = views_.size();
    write(view);
}

void
PgsqlWriter::write(const RecordView& record)
{
    // Rows are built directly in the output buffer, which keeps them in order with the text that
    // put adds.
    std::string& line = buffer_;
    if (options_.deleted)
        line += record.deleted ? "t" : "f";
    const std::vector<Field>& fields = *fields_;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0 || options_.deleted)
            line += '\t';
        const ValueView& value = record.values[i];
        const Column& column = columns_[i];
        if (value.kind == ValueKind::Null) {
            line += "\\N";
            continue;
        }
        // A note on the value rules out typed columns only; a text column still takes the value's
        // text.
        if (value.unreadable || (!value.note.empty() && !column.text)) {
            // No value of the column's type: NULL, counted and reported.
            ++nulled_;
            line += "\\N";
            continue;
        }
        // A `continue` in this switch goes on to the next field, while `break` leads to the shared
        // text handling below.
        switch (value.kind) {
        case ValueKind::Logical: line += value.logical ? "t" : "f"; continue;
        case ValueKind::Binary:
            if (column.bytea)
                append_hex(line, value.bytes);
            else
                line += value.text;  // base64, as the dump writes it
            continue;
        case ValueKind::Date:
            // A date in a text column skips this check and keeps its text as it is.
            if (column.date && !iso_date(value.text)) {
                ++nulled_;
                line += "\\N";
                continue;
            }
            break;
        default: break;
        }
        if (column.bytea) {
            // A text memo beside binary ones: the bytes of its UTF-8 text.
            append_hex(line, value.text);
            continue;
        }
        // Text in a numeric column would make COPY fail and, with it, the whole transaction, so it
        // becomes NULL and is counted.
        if (column.number && value.kind != ValueKind::Number) {
            ++nulled_;
            line += "\\N";
            continue;
        }
        std::string_view text = value.text;
        if (append_ascii_copy_text(line, text))
            continue;
        std::string escaped;
        // PostgreSQL text cannot hold a zero byte. It is replaced by a backslash and a 0, and
        // append_copy_text then doubles the backslash, so the column receives those two visible
        // characters.
        if (text.find('\0') != std::string::npos) {
            for (char c : text) {
                if (c == '\0') {
                    escaped += "\\0";
                    ++zero_bytes_;
                } else {
                    escaped += c;
                }
            }
        }
        // `escaped` is empty when the text had no zero byte, and then the original is used.
        // Escaping comes after sanitize_utf8, so it works on the text that is really written.
        append_copy_text(line, sanitize_utf8(escaped.empty() ? text : std::string_view(escaped)));
    }
    line += '\n';
    if (buffer_.size() >= PUT_SIZE)
        flush_buffer();
}

// The line \. must come first: it ends the COPY data, and SQL before it would be read as a row.
// The indexes follow the rows, so each is built once over the loaded table.
void
PgsqlWriter::end_table(const std::vector<PgTag>& tags)
{
    std::string text = "\\.\n";
    for (const PgTag& tag : tags) {
        std::string columns = pg_index_columns(tag.expression, *fields_, names_);
        if (columns.empty()) {
            std::fprintf(stderr, "xdb: %s: tag %s (%s) has no index: its key is not made of columns\n",
                         table_.c_str(), tag.name.c_str(), tag.expression.c_str());
            continue;
        }
        // Indexes share one namespace with tables in a PostgreSQL schema, so names_used_ holds
        // both. If orders_id is taken, orders_id_2 is tried, then orders_id_3.
        std::string wanted = lower_ascii(table_ + "_" + tag.name);
        std::string index = wanted;
        for (int n = 2; !names_used_.insert(index).second; ++n)
            index = wanted + "_" + std::to_string(n);
        text += "CREATE INDEX " + pg_identifier(index) + " ON " +
                qualified(table_) + " (" + columns + ")" + (tag.where.empty() ? "" : " WHERE " + tag.where) + ";\n";
    }
    put(text);
}

// Needed for a complete script: until this runs, the tail of the output may still sit in buffer_
// and the transaction has no COMMIT.
void
PgsqlWriter::end()
{
    put("\nCOMMIT;\n");
    flush_buffer();
    std::fflush(out_);
}

namespace {

// What run_convert passes on to the pgsql script.
struct PgsqlConvertOptions {
    std::vector<std::string> tables;
    std::string out;  // "-" for standard output
    bool force = false;
    std::string encoding;
    PgsqlOptions pgsql;
};

// The table's name in the database: its file name without folder and
// extension, in lower case.
std::string
table_name(const std::string& path)
{
    return lower_ascii(path_utf8(utf8_path(base_name(path)).filename()));
}

}  // namespace

int
run_convert_pgsql(const ConvertOptions& convert)
{
    PgsqlConvertOptions options;
    options.tables = convert.tables;
    options.out = convert.out;
    options.force = convert.force;
    options.encoding = convert.encoding;
    options.pgsql.schema = convert.schema;
    options.pgsql.drop = convert.drop;
    options.pgsql.numeric = convert.real_decimals ? PgNumeric::Double : PgNumeric::Numeric;
    options.pgsql.deleted = convert.deleted;
    // Every table is named once in the database.
    std::vector<std::string> names;
    // Folder and case are lost in the name, so a/Items and b/ITEMS would both become items. This
    // is checked before the output file is set up.
    for (const std::string& path : options.tables) {
        std::string name = table_name(path);
        for (const std::string& earlier : names)
            if (earlier == name)
                fail(path, "a table named " + name + " is converted already", 2);
        names.push_back(name);
    }

    OutputOptions output_options;
    output_options.command = "convert";
    output_options.tables = options.tables;
    output_options.force = options.force;
    OutputFile out(options.out, output_options);
    PgsqlWriter writer(out.file(), options.pgsql);
    writer.reserve(names);
    writer.begin();
    int status = 0;
    for (size_t t = 0; t < options.tables.size(); ++t) {
        OpenOptions open_options;
        open_options.encoding = options.encoding;
        open_options.mode = ACCESS_READ_ONLY;
        open_options.lock_scheme = convert.lock_scheme;
        open_options.tag = convert.tag;
        open_options.need_index = !convert.tag.empty();
        Table table(options.tables[t], open_options);
        RecordSource source(table, selection_of(convert));
        const std::vector<Field>& fields = source.fields();
        std::vector<PgTag> tags;
        if (table.has_index()) {
            const AccessTable& access = table.access();
            for (int32_t i = 0; i < access.tag_count; ++i) {
                AccessTag tag{};
                if (acc_tag(&access, i, &tag) < 0)
                    continue;
                PgTag carried{tag.name, tag.expression, ""};
                if (tag.has_filter) {
                    // A tag of the records not deleted: the script holds no
                    // others, or marks them in "_deleted".
                    std::string condition;
                    // Spaces and case are dropped before comparing, so ".not. deleted()" matches.
                    // The comparison is textual: the same condition phrased otherwise gets a
                    // message and no index.
                    for (char c : std::string(tag.filter))
                        if (c != ' ')
                            condition += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    if (condition != ".NOT.DELETED()") {
                        std::fprintf(stderr, "xdb: %s: tag %s has the condition %s, which no index can keep: no index\n",
                                     table.path().c_str(), tag.name, tag.filter);
                        continue;
                    }
                    // With deleted records in the script, the index is limited to the others, as
                    // the tag was. Without them every row meets the condition, and a plain index
                    // covers the same records.
                    if (options.pgsql.deleted)
                        carried.where = "NOT \"_deleted\"";
                }
                tags.push_back(carried);
            }
        }
        // An M field's column is bytea when one of its memos is binary:
        // found by a first pass over the records.
        std::vector<bool> binary_memos(fields.size(), false);
        // The extra pass is needed because CREATE TABLE comes before the rows and the type cannot
        // change later. Tables without memo fields are read once.
        bool memo_fields = false;
        for (const Field& field : fields)
            memo_fields = memo_fields || field.type == 'M';
        if (memo_fields) {
            struct Kinds : RecordVisitor {
                const std::vector<Field>* fields = nullptr;
                std::vector<bool>* binary = nullptr;
                void visit(const RecordView& record) override
                {
                    for (size_t i = 0; i < record.count && i < binary->size(); ++i)
                        if ((*fields)[i].type == 'M' && record.values[i].kind == ValueKind::Binary)
                            (*binary)[i] = true;
                }
            } kinds;
            kinds.fields = &fields;
            kinds.binary = &binary_memos;
            source.each_view(kinds, false);
        }
        writer.begin_table(names[t], fields, binary_memos);
        // The writer's count runs on across tables, so the difference from this value gives the
        // current table's share.
        int64_t nulled_before = writer.nulled();
        struct Writes : RecordVisitor {
            PgsqlWriter* writer = nullptr;
            void visit(const RecordView& record) override { writer->write(record); }
        } writes;
        writes.writer = &writer;
        source.each_view(writes, convert.progress);
        // Has to run while `source` is alive, because the writer still reads the field list
        // through its pointer.
        writer.end_table(tags);
        if (writer.nulled() > nulled_before) {
            std::fprintf(stderr,
                         "xdb: %s: %lld value%s written as NULL: stored bytes that are no value of the column's "
                         "type, or memos that could not be read\n",
                         table.path().c_str(), static_cast<long long>(writer.nulled() - nulled_before),
                         writer.nulled() - nulled_before == 1 ? "" : "s");
            // NULLs in a single table make the whole run return 1, yet the remaining tables are
            // still converted and the script is completed.
            status = 1;
        }
        table.close();
    }
    // The writer's buffer must reach the file before out.commit().
    writer.end();
    if (writer.zero_bytes() > 0)
        std::fprintf(stderr, "xdb: %lld zero byte%s in texts written as \\0\n",
                     static_cast<long long>(writer.zero_bytes()), writer.zero_bytes() == 1 ? "" : "s");
    out.commit();
    return status;
}

}  // namespace xdbtool
