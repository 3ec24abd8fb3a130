// The records and fields that dump and convert take of a table: --fields,
// --where, --tag order, --offset and --limit, read through a tag where the
// condition allows it and by a scan of the table otherwise.
//
// The --where language:
//
//   condition  := and { OR and }
//   and        := not { AND not }
//   not        := NOT not | primary
//   primary    := ( condition ) | DELETED() | EMPTY( term ) | term op value
//   term       := item { + item }              + joins character fields
//   item       := FIELD | UPPER( term )
//   op         := = | == | <> | != | < | <= | > | >=
//   value      := number (12, -3.50) | date (1999-12-31) | 'text' | "text"
//               | .T. | .F. | true | false
//
// Keywords are taken in any case, and .AND. .OR. .NOT. as dBASE writes
// them. Texts compare in the table's code-page bytes, the shorter one
// padded with blanks (trailing blanks never count), which is the order of
// the table's character tags; UPPER( ) upper-cases the ASCII letters, as a
// tag's key does. A + of character fields is their stored texts joined,
// each at its full width, as a tag's key is. Numbers compare by value,
// dates by day (a date field also takes a date in quotes), logicals with
// = and <> only. An empty value (a blank number, date or logical, a
// logical "?", no memo) and a stored value that is not valid satisfy no
// comparison, <> included; EMPTY( ) tests for the empty value (for a
// character field: only blanks).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool.h"

namespace xdbtool {

// The deepest nesting of parentheses, NOT and UPPER( ) that --where takes.
constexpr int WHERE_MAX_NESTING = 64;

struct Selection {
    std::vector<std::string> fields;  // names as given (any case); empty: every field
    std::string where;                // empty: every record
    bool deleted = false;             // deleted records too
    int64_t offset = 0;               // matching records passed over first
    int64_t limit = -1;               // at most this many; -1: no limit
};

// The selection of a dump's or a convert's options.
Selection selection_of(const DumpOptions& options);
Selection selection_of(const ConvertOptions& options);

// "A,B, C" to its names; a usage error (exit status 2) for an empty name.
std::vector<std::string> field_list(const std::string& text);

// Why a --where text does not parse ("at 7: expected ..., found ..."), or
// nothing when it does. Field names are not looked up.
std::optional<std::string> where_syntax_problem(std::string_view text);

// Takes the records of RecordSource::each_view.
class RecordVisitor {
public:
    virtual ~RecordVisitor() = default;
    virtual void visit(const RecordView& record) = 0;
};

// The records of a selection. The constructor fails with exit status 2 for
// a --where that does not parse, a field that the table lacks, or a value
// of another type than its field's.
class RecordSource {
public:
    // `table` is open with the tag of --tag when one is given: records then
    // come in its order.
    RecordSource(Table& table, const Selection& selection);
    ~RecordSource();
    RecordSource(const RecordSource&) = delete;
    RecordSource& operator=(const RecordSource&) = delete;

    // The fields the records carry, in the order of --fields.
    const std::vector<Field>& fields() const;
    // How the records are found: "scan of 1000 records" or
    // "tag NAME: keys >= 'A' and < 'B'".
    std::string plan() const;
    // Calls `visit` with each record selected, its values those of
    // fields(); with `progress`, shows it on standard error (see Progress).
    // A record that the scan cannot read ends it with a failure.
    void each(const std::function<void(const Record&)>& visit, bool progress);
    // As each, with each record's values as views that live until the
    // visit returns: no value is copied.
    void each_view(RecordVisitor& visitor, bool progress);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace xdbtool
