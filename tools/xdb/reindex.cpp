// xdb reindex: tags rebuilt from the records by the access layer, in place
// or, for a tag too damaged to empty, into a new index file laid out as the
// old one.
#include "access.h"
#include "tool.h"

namespace xdbtool {

int
run_reindex(const std::string& table_path, const std::string& tag_name, bool progress)
{
    std::optional<std::string> found = find_table(table_path);
    if (!found)
        fail(table_path, "no such table file");
    DriverSession driver;
    {
        AccessTable table{};
        if (acc_open(&table, found->c_str(), ACCESS_READ_ONLY | ACCESS_TOLERATE_DAMAGE, ACCESS_DEFAULT_SCHEME) >= 0) {
            // Fails with the table still open for reading: the session's end
            // releases it.
            refuse_missing_records(*found, table);
            (void)acc_close(&table);
        }
    }
    AccessRebuild result{};
    Progress clock(progress, "", 0);
    clock.run_clock("rebuilding the tags of " + *found);
    int32_t status = acc_rebuild(found->c_str(), tag_name.c_str(), &result);
    clock.finish();
    std::optional<std::string> index = find_companion(*found, ".mdx");
    std::string index_path = index ? *index : base_name(*found) + ".mdx";
    if (status == XDB_E_INDEX_NOT_ATTACHED)
        fail(*found, "the table has no index file");
    if (status == XDB_E_INVALID_TAG_NAME)
        fail(index_path, tag_name.empty() ? "the index file has no tags" : "no tag " + tag_name);
    if (status < 0 && result.reason[0])
        fail(index_path, std::string(result.reason) + " (" + status_text(status) + ")");
    if (status < 0)
        fail_status(index_path, status);
    if (result.new_file)
        std::printf("%s: built a new index file %s\n", result.reason, index_path.c_str());
    for (int32_t i = 0; i < result.tag_count; ++i)
        std::printf("rebuilt tag %s (%s)\n", result.tags[i].name, result.tags[i].expression);
    return 0;
}

}  // namespace xdbtool
