// xdb reindex: tags rebuilt from the records. Each tag is emptied in place,
// keeping its number and header, and filled with the key of every record. A
// tag too damaged to open, or a tree that cannot be walked safely, sends the
// whole index file to be built afresh beside the old one, laid out as the old
// one, checked, and moved over it.
#include <stdlib.h>
#include <strings.h>

#include <cstring>
#include <filesystem>

#include "core/core.h"
#include "index/btree.h"
#include "index/index.h"
#include "tool.h"

namespace xdbtool {

namespace fs = std::filesystem;

namespace {

struct Planned {
    TagFacts facts;
    int32_t handle = -1;  // open, or -1 when the tag cannot be opened
};

// The facts of a tag: from the open tag, or from its header's bytes when it
// cannot be opened.
Planned
plan_tag(const Table& table, const TagTableEntry& entry)
{
    Planned planned;
    int32_t status = XDBOpenTag(entry.name.c_str(), table.index_handle(), &planned.handle, -1);
    if (status >= 0) {
        planned.facts = tag_facts(planned.handle);
        return planned;
    }
    eng_set_status(0);
    planned.handle = -1;
    std::optional<TagFacts> facts = tag_facts_from_header(table, entry);
    if (!facts)
        fail(table.index_path(), "tag " + entry.name + " cannot be opened (" + status_text(status) +
                                     ") and its header cannot be read");
    planned.facts = *facts;
    return planned;
}

uint32_t
tag_options(const TagFacts& facts)
{
    uint32_t options = facts.created_type;
    if (facts.unique)
        options |= TAG_OPTION_UNIQUE;
    if (facts.descending)
        options |= TAG_OPTION_DESCENDING;
    return options;
}

// Builds every tag into a new index file laid out as the old one (each tag
// at its number, with the bytes its writer stored beside the tree), checks
// it and puts it in the old one's place.
void
rebuild_index_file(Table& table, const std::vector<TagFacts>& tags, const IndexLayout& layout)
{
    const std::string index = table.index_path();
    int32_t blocks = static_cast<int32_t>(layout.page_size / MDX_UNIT_SIZE);
    uint32_t switches = layout.production ? 0x200 : 0;

    fs::path old_path(index);
    std::string pattern_text =
        (old_path.has_parent_path() ? old_path.parent_path() : fs::path(".")).string() + "/.xdb-reindex-XXXXXX";
    std::vector<char> pattern(pattern_text.begin(), pattern_text.end());
    pattern.push_back('\0');
    if (!mkdtemp(pattern.data()))
        fail(index, "cannot make a work folder beside the index file: " + std::string(std::strerror(errno)));
    struct WorkFolder {
        std::string path;
        ~WorkFolder()
        {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } work{pattern.data()};
    std::string fresh = work.path + "/" + old_path.filename().string();

    check(fresh, mdx_create(fresh.c_str(), blocks, switches));
    int32_t fresh_handle = -1;
    check(fresh, mdx_open(&fresh_handle, fresh.c_str(), 0));
    for (const TagFacts& facts : tags) {
        Status status = mdx_tag_create(fresh_handle, facts.name.c_str(), tag_options(facts),
                                       facts.expression.c_str(), facts.key_length);
        if (status < 0)
            fail(fresh, "tag " + facts.name + ": create: " + status_text(status));
    }
    check(fresh, mdx_close(fresh_handle));
    apply_index_layout(fresh, layout);

    check(fresh, mdx_open(&fresh_handle, fresh.c_str(), 0));
    bool sound = true;
    std::string fault;
    for (const TagFacts& facts : tags) {
        int32_t handle = -1;
        check(fresh, mdx_tag_open_by_name(&handle, fresh_handle, facts.name.c_str()));
        int32_t count = table.record_count();
        for (int32_t number = 1; number <= count; ++number) {
            std::string key;
            bool deleted = false;
            Status status = record_key(table.table_handle(), handle, facts, number, key, deleted);
            if (status < 0)
                fail(table.path(), "record " + std::to_string(number) + ": key of tag " + facts.name + ": " +
                                       status_text(status));
            if (deleted)
                continue;
            status = key_insert(handle, reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint32_t>(number));
            if (status < 0)
                fail(fresh, "tag " + facts.name + ": record " + std::to_string(number) + ": " + status_text(status));
        }
        TagCheck result = check_tag(table, handle, true);
        if (!result.faults.empty() && sound) {
            sound = false;
            fault = "tag " + facts.name + ": " + result.faults.front();
        }
    }
    check(fresh, mdx_close(fresh_handle));
    if (!sound)
        fail(fresh, fault + "; the old index file is kept");

    table.close();
    std::error_code error;
    fs::rename(fresh, index, error);
    if (error)
        fail(index, "replacing the index file: " + error.message());
}

}  // namespace

int
run_reindex(const std::string& table_path, const std::string& tag_name)
{
    DriverSession driver;
    OpenOptions open_options;
    open_options.need_index = true;
    open_options.code_page = 0;
    Table table(table_path, open_options);

    // Every tag is planned, and the layout read, before any is changed.
    IndexLayout layout = read_index_layout(table.index_path());
    std::vector<TagTableEntry> entries = tag_table(table.index_handle());
    std::vector<Planned> plans;
    for (const TagTableEntry& entry : entries)
        plans.push_back(plan_tag(table, entry));
    bool found = false;
    for (const Planned& plan : plans)
        found = found || tag_name.empty() || strcasecmp(plan.facts.name.c_str(), tag_name.c_str()) == 0;
    if (!found)
        fail(table.index_path(), tag_name.empty() ? "the index file has no tags" : "no tag " + tag_name);

    // Trees are emptied in place only when every tree of the file can be
    // walked without meeting another's pages: a damaged tree could lead the
    // freeing into pages that other tags still use.
    std::string damage;
    std::vector<int32_t> open_tags;
    for (const Planned& plan : plans) {
        if (plan.handle < 0 && damage.empty())
            damage = "tag " + plan.facts.name + " cannot be opened";
        open_tags.push_back(plan.handle);
    }
    if (damage.empty())
        trees_walkable(open_tags, damage);

    if (damage.empty()) {
        bool emptied = true;
        for (const Planned& plan : plans) {
            if (!tag_name.empty() && strcasecmp(plan.facts.name.c_str(), tag_name.c_str()) != 0)
                continue;
            if (!rebuild_tag(table, plan.facts, plan.handle)) {
                damage = "tag " + plan.facts.name + ": the tree cannot be walked";
                emptied = false;
                break;
            }
            std::printf("rebuilt tag %s (%s)\n", plan.facts.name.c_str(), plan.facts.expression.c_str());
        }
        if (emptied) {
            table.close();
            return 0;
        }
    }

    std::vector<TagFacts> tags;
    for (const Planned& plan : plans)
        tags.push_back(plan.facts);
    rebuild_index_file(table, tags, layout);
    std::printf("%s: built a new index file %s\n", damage.c_str(), table.index_path().c_str());
    for (const TagFacts& facts : tags)
        std::printf("rebuilt tag %s (%s)\n", facts.name.c_str(), facts.expression.c_str());
    return 0;
}

}  // namespace xdbtool
