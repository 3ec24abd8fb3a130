// PostgreSQL scripts of tables: CREATE TABLE, COPY ... FROM stdin in the
// text format, and CREATE INDEX for the tags whose key is a field, a "+" of
// fields, or UPPER() of character fields.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tool.h"

namespace xdbtool {

// N and F fields with decimals: numeric keeps every digit, double is a
// binary float.
enum class PgNumeric { Numeric, Double };

struct PgsqlOptions {
    std::string schema;       // empty: the search path's first schema
    bool drop = false;        // DROP TABLE IF EXISTS before each CREATE TABLE
    PgNumeric numeric = PgNumeric::Numeric;
    bool deleted = false;     // deleted records too, with a column "_deleted"
};

// An identifier in double quotes, each quote doubled. A zero byte (which no
// identifier may hold) becomes U+FFFD; the text is made valid UTF-8.
std::string pg_identifier(std::string_view name);
// A value in COPY's text format: backslash, tab, line feed and carriage
// return escaped. NULL is written as \N by the caller.
std::string pg_copy_text(std::string_view utf8);
// The column type of a field.
std::string pg_column_type(const Field& field, PgNumeric numeric);
// A tag's key expression as the list of index columns ("\"a\", upper(\"b\")"),
// or "" when the expression is no field, "+" of fields or UPPER() of one.
// `names` are the column names of `fields`, in order.
std::string pg_index_columns(std::string_view expression, const std::vector<Field>& fields,
                             const std::vector<std::string>& names);

// A tag to carry over as an index: its name, its key expression and the
// condition of a partial index ("" for none) in the script's own terms.
struct PgTag {
    std::string name;
    std::string expression;
    std::string where;
};

// Writes one script for one or more tables: begin(), then per table
// begin_table(), write() for each record, end_table(), and finally end().
// The script runs in one transaction.
class PgsqlWriter {
public:
    PgsqlWriter(std::FILE* out, const PgsqlOptions& options) : out_(out), options_(options) {}
    void begin();
    // The names of every table of the script, before the first begin_table:
    // no index takes one of them.
    void reserve(const std::vector<std::string>& table_names)
    {
        names_used_.insert(table_names.begin(), table_names.end());
    }
    // `name` is the table's name in the database (unquoted); `fields` must
    // outlive the table's writes. `binary_memos` marks the M fields that
    // hold a binary memo: their column is bytea, and their text memos go
    // into it as the bytes of their UTF-8 text.
    void begin_table(const std::string& name, const std::vector<Field>& fields,
                     const std::vector<bool>& binary_memos = {});
    void write(const Record& record);
    void write(const RecordView& record);
    // Ends the COPY; then an index for each tag that maps to columns.
    // A tag whose key maps to no columns is named on standard error.
    void end_table(const std::vector<PgTag>& tags);
    void end();

    // Values written as NULL because their stored bytes are no value of the
    // column's type, or the memo could not be read; zero bytes written as
    // the two characters \0 (no PostgreSQL text may hold the byte).
    int64_t nulled() const { return nulled_; }
    int64_t zero_bytes() const { return zero_bytes_; }

private:
    // What each column's values need, from its type.
    struct Column {
        bool text = false;    // text: a value that is no value of its field still goes in
        bool bytea = false;
        bool date = false;
        bool number = false;  // integer, bigint, numeric or double precision
    };

    std::string qualified(const std::string& name) const;
    void put(const std::string& text);
    void flush_buffer();

    std::FILE* out_;
    PgsqlOptions options_;
    std::string table_;
    // The names of the script's tables and indexes (one namespace in a
    // schema): an index name taken already gets _2, _3, ...
    std::set<std::string> names_used_;
    const std::vector<Field>* fields_ = nullptr;
    std::vector<std::string> names_;
    std::vector<std::string> types_;
    std::vector<Column> columns_;
    std::string buffer_;  // written, not yet handed to out_
    std::vector<ValueView> views_;  // of the Record written
    int64_t nulled_ = 0;
    int64_t zero_bytes_ = 0;
};

}  // namespace xdbtool
