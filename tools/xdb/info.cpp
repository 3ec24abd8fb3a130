// xdb info: the table's header and fields, its memo file and its tags.
#include "core/core.h"
#include "index/btree.h"
#include "index/index.h"
#include "tool.h"

namespace xdbtool {

int
run_info(const std::string& table_path, const std::string& encoding)
{
    DriverSession driver;
    OpenOptions open_options;
    open_options.encoding = encoding;
    open_options.tolerate_damage = true;
    Table table(table_path, open_options);
    TableHeader header = table_header(table.table_handle());

    std::printf("table      %s\n", table.path().c_str());
    std::printf("version    0x%02X%s\n", header.version, (header.version & 0x08) ? " (with memo file)" : "");
    std::printf("changed    %04d-%02d-%02d\n", header.year, header.month, header.day);
    std::printf("records    %u of %d bytes, header %d bytes\n", header.record_count, header.record_length,
                header.header_length);
    std::printf("code page  %s (%s)\n", table.transcoder().name().c_str(), table.transcoder().origin().c_str());

    std::printf("fields     %zu\n", table.fields().size());
    int position = 1;
    for (const Field& field : table.fields()) {
        std::printf("  %3d  %-10s  %c  %5d", position++, field.name.c_str(), field.type, field.length);
        if (field.type == 'N' || field.type == 'F')
            std::printf("  %2d", field.decimals);
        std::printf("\n");
    }

    if (table.memo_error() < 0) {
        std::printf("memo       %s cannot be opened: %s\n", table.memo_path().c_str(),
                    status_text(table.memo_error()).c_str());
    } else if (table.has_memo()) {
        MemoFacts memo = memo_facts(table.memo_handle());
        uint32_t in_use = memo.next_free > 1 ? memo.next_free - 1 : 0;
        std::printf("memo       %s\n", table.memo_path().c_str());
        std::printf("  layout   %s, %u-byte blocks\n",
                    memo.counted ? "counted (length prefix)" : "terminated (0x1A)", memo.block_size);
        std::printf("  blocks   %u in use, next free block %u, %u in the file\n", in_use, memo.next_free,
                    memo.block_count);
    } else if (!table.memo_path().empty()) {
        std::printf("memo       none: the table has no memo fields, %s is not used\n", table.memo_path().c_str());
    } else {
        std::printf("memo       none\n");
    }

    if (table.memo_error() < 0)
        fail(table.memo_path(), status_text(table.memo_error()));
    if (table.index_error() < 0) {
        std::printf("index      %s cannot be opened\n", table.index_path().c_str());
        fail(table.index_path(), status_text(table.index_error()));
    }
    if (!table.has_index()) {
        std::printf("index      none\n");
        table.close();
        return 0;
    }
    // Every tag of the tag table, in its order. A tag that cannot be opened
    // or whose tree fails the checker is marked, with the facts that its
    // header still gives, and the others are shown as usual.
    std::vector<TagTableEntry> entries = tag_table(table.index_handle());
    std::printf("index      %s, %zu tags\n", table.index_path().c_str(), entries.size());
    std::vector<std::string> damaged;
    for (const TagTableEntry& entry : entries) {
        std::optional<TagFacts> facts;
        std::string damage;
        std::string shape;
        int32_t tag = -1;
        int32_t status = XDBOpenTag(entry.name.c_str(), table.index_handle(), &tag, -1);
        if (status < 0) {
            eng_set_status(0);
            damage = "cannot be opened: " + status_text(status);
            facts = tag_facts_from_header(table, entry);
        } else {
            facts = tag_facts(tag);
            char description[256] = {};
            status = mdx_tag_verify(tag, VERIFY_TOLERANT, description, sizeof description);
            if (status < 0) {
                eng_set_status(0);
                damage = description[0] ? description : status_text(status);
            } else {
                int64_t keys = 0;
                table.walk_tag([&](int32_t) { ++keys; return true; }, tag);
                shape = "keys " + std::to_string(keys) + "  depth " + std::to_string(tag_depth(tag));
            }
            if (XDBCloseTag(tag) < 0)
                eng_set_status(0);
        }
        if (!damage.empty()) {
            damaged.push_back(entry.name);
            shape = "DAMAGED: " + damage;
        }
        if (!facts) {
            std::printf("  %-10s  %c   ?            %s\n    (the tag header cannot be read)\n", entry.name.c_str(),
                        entry.key_type == 'F' ? 'N' : static_cast<char>(entry.key_type), shape.c_str());
            continue;
        }
        std::printf("  %-10s  %c %3d  %-8s  %s\n    %s\n", facts->name.c_str(), facts->key_type, facts->key_length,
                    facts->unique ? (facts->descending ? "uniq,dsc" : "unique") : (facts->descending ? "desc" : ""),
                    shape.c_str(), facts->expression.c_str());
    }
    if (!damaged.empty()) {
        std::string names;
        for (const std::string& name : damaged)
            names += (names.empty() ? "" : ", ") + name;
        std::fflush(stdout);
        fail(table.index_path(), "damaged tag" + std::string(damaged.size() == 1 ? " " : "s ") + names +
                                     " (xdb reindex rebuilds the tags from the records)");
    }
    table.close();
    return 0;
}

}  // namespace xdbtool
