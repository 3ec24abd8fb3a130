// xdb dump: records in record order or in the order of a tag.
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

int
run_dump(const DumpOptions& options)
{
    DriverSession driver;
    OpenOptions open_options;
    open_options.tag = options.tag;
    open_options.need_index = !options.tag.empty();
    open_options.encoding = options.encoding;
    Table table(options.table, open_options);

    RecordWriter writer(stdout, options.format, table.fields(), options.deleted);
    writer.begin();
    int64_t written = 0;
    Record record;
    auto emit = [&](int32_t number) {
        if (options.limit >= 0 && written >= options.limit)
            return false;
        if (!table.read(number, record))
            return true;  // a key whose record is gone
        if (record.deleted && !options.deleted)
            return true;
        writer.write(record);
        ++written;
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
            if (!table.read(number, record)) {
                writer.end();
                fail(options.table, "record " + std::to_string(number) + " of " + std::to_string(count) +
                                        " could not be read");
            }
            if (record.deleted && !options.deleted)
                continue;
            writer.write(record);
            ++written;
        }
    }
    writer.end();
    table.close();
    return 0;
}

}  // namespace xdbtool
