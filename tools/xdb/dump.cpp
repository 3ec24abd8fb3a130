// xdb dump: records in record order or in the order of a tag.
#include <unistd.h>

#include <set>

#include "tool.h"
#include "where.h"

namespace xdbtool {

namespace {

constexpr int UNREADABLE_NAMED = 10;  // unreadable memos named one by one

// Values whose stored bytes are no value of their field: each field is named
// on standard error the first time, with the record; the count comes last.
// Memos that cannot be read are named record by record (the first few) and
// counted apart: they make the dump's exit status 1.
class InvalidValues {
public:
    InvalidValues(const std::string& table, const std::vector<Field>& fields, const DumpOptions& options)
        : table_(table), fields_(fields), names_(unique_field_names(fields)), options_(options)
    {
    }

    void note(const Record& record)
    {
        for (size_t i = 0; i < record.values.size() && i < fields_.size(); ++i) {
            const Value& value = record.values[i];
            if (value.note.empty())
                continue;
            if (options_.writer.bad_values == BadValues::Fail)
                fail(table_, "record " + std::to_string(record.number) + ", field " + names_[i] + ": " + value.note +
                                 " (stored \"" + value.text + "\")");
            if (value.unreadable) {
                if (unreadable_++ < UNREADABLE_NAMED)
                    std::fprintf(stderr, "xdb: %s: record %d, field %s: %s (%s)\n", table_.c_str(), record.number,
                                 names_[i].c_str(), value.note.c_str(), shown(true));
                continue;
            }
            ++count_;
            if (named_.insert(i).second)
                std::fprintf(stderr, "xdb: %s: record %d, field %s: %s (%s)\n", table_.c_str(), record.number,
                             names_[i].c_str(), value.note.c_str(), shown(false));
        }
    }

    void summary() const
    {
        if (count_ > 0)
            std::fprintf(stderr, "xdb: %lld value%s in %s %s not valid values of their field (%s)\n",
                         static_cast<long long>(count_), count_ == 1 ? "" : "s", table_.c_str(),
                         count_ == 1 ? "is" : "are", shown(false));
        if (unreadable_ > 0)
            std::fprintf(stderr, "xdb: %lld memo%s in %s could not be read (%s)\n",
                         static_cast<long long>(unreadable_), unreadable_ == 1 ? "" : "s", table_.c_str(),
                         shown(true));
    }

    int64_t unreadable() const { return unreadable_; }

private:
    // How the values are shown, as the policy and the format make them.
    const char* shown(bool memo) const
    {
        if (options_.writer.bad_values == BadValues::Raw)
            return "shown as stored";
        if (options_.format == Format::Json)
            return "shown as null, the stored text under \"_invalid\"";
        return memo ? "shown empty" : "shown as stored";
    }

    const std::string& table_;
    const std::vector<Field>& fields_;
    std::vector<std::string> names_;
    const DumpOptions& options_;
    std::set<size_t> named_;
    int64_t count_ = 0;
    int64_t unreadable_ = 0;
};

}  // namespace

int
run_dump(const DumpOptions& options, const OutputTarget& output_target)
{
    DriverSession driver;
    OutputFile output(output_target.path, output_options("dump", options.table, output_target));
    OpenOptions open_options;
    open_options.tag = options.tag;
    open_options.need_index = !options.tag.empty();
    open_options.encoding = options.encoding;
    open_options.mode = ACCESS_READ_ONLY;
    open_options.lock_scheme = options.lock_scheme;
    // A memo file that is missing or cannot be opened leaves the memos
    // unread, each one named; the rest of the table is dumped.
    open_options.tolerate_damage = true;
    Table table(options.table, open_options);
    RecordSource source(table, selection_of(options));
    note_unreadable_memos(table, source.fields());
    if (options.explain) {
        std::fprintf(output.file(), "%s\n", source.plan().c_str());
        table.close();
        output.commit();
        return 0;
    }

    RecordWriter writer(output.file(), options.format, source.fields(), options.deleted, options.writer);
    writer.set_typed_header(options.typed_header);
    InvalidValues invalid(table.path(), source.fields(), options);
    writer.begin();
    // Progress only when the records go to a file or a pipe: on a terminal
    // it would be drawn among them.
    try {
        source.each(
            [&](const Record& record) {
                if (options.writer.bad_values == BadValues::Fail) {
                    invalid.note(record);
                    writer.write(record);
                } else {
                    writer.write(record);
                    invalid.note(record);
                }
            },
            options.progress && !output.terminal());
    } catch (const Failure&) {
        // What was written stays well-formed: a JSON array is closed.
        writer.end();
        throw;
    }
    writer.end();
    invalid.summary();
    table.close();
    output.commit();
    // Every record was written, but not every memo could be read.
    return invalid.unreadable() > 0 ? 1 : 0;
}

}  // namespace xdbtool
