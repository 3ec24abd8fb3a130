// xdb pack: the access layer's pack of a table opened exclusively, and its
// report.
#include "access.h"
#include "tool.h"

namespace xdbtool {

namespace {

AccessTable
open_exclusive(const std::string& path)
{
    AccessTable table{};
    int32_t status = acc_open(&table, path.c_str(), ACCESS_EXCLUSIVE, ACCESS_DEFAULT_SCHEME);
    if (status < 0)
        fail_status(path, status);
    refuse_missing_records(path, table);
    return table;
}

void
report(const std::string& path, const AccessPack& packed)
{
    // The removed count is an unsigned difference, so it relies on kept never exceeding before: 10
    // before and 7 kept print 3 removed.
    std::printf("packed %s: %u of %u records kept, %u deleted records removed", path.c_str(), packed.records_kept,
                packed.records_before, packed.records_before - packed.records_kept);
    if (packed.memo_rewritten)
        std::printf(", memo file rewritten");
    if (packed.tags_rebuilt > 0)
        std::printf(", %d tags rebuilt and checked", packed.tags_rebuilt);
    std::printf("\n");
}

}  // namespace

int
run_pack(const std::string& table_path, bool progress)
{
    std::optional<std::string> found = find_table(table_path);
    if (!found)
        fail(table_path, "no such table file");
    // Made before the table is opened: a refusal in open_exclusive leaves the table open, and the
    // session's end releases it.
    DriverSession driver;
    AccessTable table = open_exclusive(*found);
    AccessPack packed{};
    Progress clock(progress, "", 0);
    clock.run_clock("packing " + *found);
    int32_t status = acc_pack(&table, &packed);
    // Joins the clock's thread and wipes its line before any message or the report is printed.
    clock.finish();
    // Closed before status is checked, so that a failed pack lets go of the table too; a negative
    // handle skips the close and counts as success.
    int32_t closed = table.table_handle >= 0 ? acc_close(&table) : 0;
    // The pack's error comes first, hiding one from the close.
    if (status < 0)
        fail(*found, status_text(status) + "; the old files are kept");
    if (closed < 0)
        fail_status(*found, closed);
    report(*found, packed);
    return 0;
}

}  // namespace xdbtool
