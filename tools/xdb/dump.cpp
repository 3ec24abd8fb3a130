// xdb dump: records in record order or in the order of a tag.
#include <unistd.h>

#include <set>

#include "tool.h"

namespace xdbtool {

int
open_code_page(const std::string& encoding)
{
    if (encoding.empty())
        return -1;
    int code_page = parse_code_page(encoding);
    if (code_page < 0)
        fail("xdb", "--encoding " + encoding + ": not a code page");
    return code_page;
}

namespace {

// Values whose stored bytes are no value of their field: each field is named
// on standard error the first time, with the record; the count comes last.
class InvalidValues {
public:
    InvalidValues(const std::string& table, const std::vector<Field>& fields) : table_(table), fields_(fields) {}

    void note(const Record& record)
    {
        for (size_t i = 0; i < record.values.size() && i < fields_.size(); ++i) {
            const Value& value = record.values[i];
            if (value.note.empty())
                continue;
            ++count_;
            if (named_.insert(i).second)
                std::fprintf(stderr, "xdb: %s: record %d, field %s: %s (shown as stored)\n", table_.c_str(),
                             record.number, fields_[i].name.c_str(), value.note.c_str());
        }
    }

    void summary() const
    {
        if (count_ > 0)
            std::fprintf(stderr, "xdb: %lld value%s in %s %s not valid values of their field (shown as stored)\n",
                         static_cast<long long>(count_), count_ == 1 ? "" : "s", table_.c_str(),
                         count_ == 1 ? "is" : "are");
    }

private:
    const std::string& table_;
    const std::vector<Field>& fields_;
    std::set<size_t> named_;
    int64_t count_ = 0;
};

}  // namespace

int
run_dump(const DumpOptions& options)
{
    DriverSession driver;
    OpenOptions open_options;
    open_options.tag = options.tag;
    open_options.need_index = !options.tag.empty();
    open_options.encoding = options.encoding;
    open_options.mode = ACCESS_READ_ONLY;
    Table table(options.table, open_options);

    RecordWriter writer(stdout, options.format, table.fields(), options.deleted);
    writer.set_typed_header(options.typed_header);
    InvalidValues invalid(table.path(), table.fields());
    writer.begin();
    // Progress only when the records go to a file or a pipe: on a terminal
    // it would be drawn among them.
    Progress progress(options.progress && !isatty(STDOUT_FILENO), "records", table.record_count());
    int64_t written = 0;
    int64_t visited = 0;
    Record record;
    auto show = [&]() {
        writer.write(record);
        invalid.note(record);
        ++written;
    };
    auto emit = [&](int32_t number) {
        if (options.limit >= 0 && written >= options.limit)
            return false;
        progress.update(written, ++visited);
        if (!table.read(number, record))
            return true;  // a key whose record is gone
        if (record.deleted && !options.deleted)
            return true;
        show();
        return true;
    };
    if (!options.tag.empty()) {
        table.walk_tag(emit);
    } else {
        // Every record up to the count is in the file: one that cannot be
        // read ends the dump with a failure, never silently.
        int32_t count = table.record_count();
        for (int32_t number = 1; number <= count; ++number) {
            if (options.limit >= 0 && written >= options.limit)
                break;
            progress.update(written, number);
            if (!table.read(number, record)) {
                progress.finish();
                writer.end();
                fail(options.table, "record " + std::to_string(number) + " of " + std::to_string(count) +
                                        " could not be read");
            }
            if (record.deleted && !options.deleted)
                continue;
            show();
        }
    }
    progress.finish();
    writer.end();
    invalid.summary();
    table.close();
    return 0;
}

}  // namespace xdbtool
