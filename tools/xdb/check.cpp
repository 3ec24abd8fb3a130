// xdb check: a table's header, file length, memo references and tags.
#include <strings.h>
#include <sys/stat.h>

#include "core/core.h"
#include "tool.h"

namespace xdbtool {

namespace {

constexpr int EXIT_FAULTS = 1;
constexpr int EXIT_UNCHECKED = 2;
constexpr size_t MEMO_FAULTS_SHOWN = 5;

struct Report {
    int faults = 0;
    int unchecked = 0;

    void line(const char* part, const std::string& name, bool good, const std::string& text)
    {
        std::printf("  %-6s %-12s %s: %s\n", part, name.c_str(), good ? "ok" : "FAULT", text.c_str());
        if (!good)
            ++faults;
    }
    void not_checked(const char* part, const std::string& name, const std::string& text)
    {
        std::printf("  %-6s %-12s not checked: %s\n", part, name.c_str(), text.c_str());
        ++unchecked;
    }
};

void
check_header(Table& table, Report& report)
{
    TableHeader header = table_header(table.table_handle());
    int64_t field_bytes = 1;
    for (const Field& field : table.fields())
        field_bytes += field.length;
    int64_t descriptors = 32 + 32 * static_cast<int64_t>(table.fields().size());
    bool header_good = header.header_length == descriptors + 1 || header.header_length == descriptors + 32;
    bool record_good = header.record_length == field_bytes;
    std::string text = "version 0x" + std::string(1, "0123456789ABCDEF"[header.version >> 4]) +
                       std::string(1, "0123456789ABCDEF"[header.version & 15]) + ", " +
                       std::to_string(header.record_count) + " records of " + std::to_string(header.record_length) +
                       " bytes, header " + std::to_string(header.header_length) + " bytes";
    if (!header_good)
        text += "; a header of " + std::to_string(table.fields().size()) + " fields takes " +
                std::to_string(descriptors + 1) + " bytes";
    if (!record_good)
        text += "; the fields take " + std::to_string(field_bytes) + " bytes a record";
    report.line("header", "", header_good && record_good, text);

    struct stat info;
    if (::stat(table.path().c_str(), &info) != 0) {
        report.not_checked("length", "", "the file cannot be measured");
        return;
    }
    int64_t records_end = header.header_length + static_cast<int64_t>(header.record_count) * header.record_length;
    int64_t size = info.st_size;
    std::string sizes = std::to_string(size) + " bytes, the records end at " + std::to_string(records_end);
    if (size < records_end)
        report.line("length", "", false, sizes + ": records are missing");
    else if (size > records_end + 1)
        report.line("length", "", true, sizes + " (" + std::to_string(size - records_end) + " bytes follow them)");
    else
        report.line("length", "", true, sizes);
}

void
check_memos(Table& table, Report& report)
{
    bool memo_fields = false;
    for (const Field& field : table.fields())
        memo_fields = memo_fields || field.type == 'M' || field.type == 'B';
    if (!memo_fields)
        return;
    // The block numbers come with the records, whether or not the memo file
    // opens.
    int32_t count = table.records_in_file();
    std::vector<std::pair<int32_t, int32_t>> references;  // record, block
    std::vector<int32_t> blocks;
    for (int32_t number = 1; number <= count; ++number) {
        table.memo_blocks(number, blocks);
        for (int32_t block : blocks)
            if (block != 0)
                references.push_back({number, block});
    }
    std::string counted = std::to_string(references.size()) + " references";
    if (table.memo_error() < 0) {
        report.line("memo", "", false, table.memo_path() + " cannot be opened: " + status_text(table.memo_error()));
        return;
    }
    if (!table.has_memo()) {
        report.line("memo", "", references.empty(),
                    counted + (references.empty() ? "; no memo file" : " but there is no memo file"));
        return;
    }
    MemoFacts memo = memo_facts(table.memo_handle());
    std::vector<std::string> faults;
    for (const auto& [number, block] : references) {
        std::string problem;
        if (block < 0 || static_cast<uint32_t>(block) >= memo.block_count)
            problem = "block " + std::to_string(block) + " lies outside the memo file's " +
                      std::to_string(memo.block_count) + " blocks";
        else if (static_cast<uint32_t>(block) >= memo.next_free)
            problem = "block " + std::to_string(block) + " lies beyond the used part (next free block " +
                      std::to_string(memo.next_free) + ")";
        else if (int32_t status = table.try_memo(block); status < 0)
            problem = "block " + std::to_string(block) + " cannot be read: " + status_text(status);
        if (!problem.empty())
            faults.push_back("record " + std::to_string(number) + ": " + problem);
    }
    std::string summary = counted + ", " + std::to_string(memo.block_size) + "-byte blocks, " +
                          std::to_string(memo.next_free > 0 ? memo.next_free - 1 : 0) + " blocks in use";
    if (faults.empty()) {
        report.line("memo", "", true, summary + ", all readable");
        return;
    }
    report.line("memo", "", false, summary + ", " + std::to_string(faults.size()) + " bad");
    for (size_t i = 0; i < faults.size() && i < MEMO_FAULTS_SHOWN; ++i)
        std::printf("           %s\n", faults[i].c_str());
}

// Every tag of the index file: a tag that cannot be opened or walked is a
// fault of its own, and the others are still checked.
void
check_index(Table& table, Report& report)
{
    std::vector<TagTableEntry> entries;
    try {
        entries = tag_table(table.index_handle());
    } catch (const Failure& failure) {
        eng_set_status(0);
        report.line("index", "", false, "the tag table cannot be read: " + failure.message);
        return;
    }
    if (entries.empty())
        std::printf("  %-6s %-12s no tags\n", "index", "");
    for (const TagTableEntry& entry : entries) {
        try {
            int32_t tag = -1;
            int32_t status = XDBOpenTag(entry.name.c_str(), table.index_handle(), &tag, -1);
            if (status < 0)
                fail(table.index_path(), "cannot be opened: " + status_text(status));
            TagCheck result = check_tag(table, tag, false);
            std::string shape = std::to_string(result.keys) + " keys, depth " + std::to_string(result.depth);
            if (!result.faults.empty()) {
                report.line("tag", entry.name, false, result.faults.front());
                for (size_t i = 1; i < result.faults.size(); ++i)
                    std::printf("           %s\n", result.faults[i].c_str());
            } else if (!result.unchecked.empty()) {
                std::printf("  %-6s %-12s tree ok: %s\n", "tag", entry.name.c_str(), shape.c_str());
                report.not_checked("tag", entry.name, result.unchecked);
            } else {
                report.line("tag", entry.name, true, shape + ", every record keyed");
            }
            if (XDBCloseTag(tag) < 0)
                eng_set_status(0);
        } catch (const Failure& failure) {
            eng_set_status(0);
            report.line("tag", entry.name, false, failure.message);
        }
    }
}

}  // namespace

int
run_check(const std::string& table_path)
{
    Report report;
    try {
        DriverSession driver;
        OpenOptions open_options;
        open_options.code_page = 0;
        open_options.tolerate_damage = true;
        Table table(table_path, open_options);
        std::printf("checking %s\n", table.path().c_str());
        check_header(table, report);
        check_memos(table, report);
        if (table.index_error() < 0) {
            report.line("index", "", false, table.index_path() + " cannot be opened: " +
                                                status_text(table.index_error()));
        } else if (table.memo_error() < 0) {
            report.not_checked("index", "", "the index file is not opened when the memo file fails");
        } else if (table.has_index()) {
            check_index(table, report);
        } else if (table_header(table.table_handle()).production_index) {
            report.line("index", "", false, "the header names a production index file, but there is none");
        } else {
            std::printf("  %-6s %-12s none\n", "index", "");
        }
        try {
            table.close();
        } catch (const Failure& failure) {
            report.line("close", "", false, failure.message);
        }
    } catch (Failure& failure) {
        std::fflush(stdout);
        failure.exit_status = EXIT_UNCHECKED;
        throw;
    }
    if (report.faults > 0) {
        std::printf("%d fault%s found\n", report.faults, report.faults == 1 ? "" : "s");
        return EXIT_FAULTS;
    }
    if (report.unchecked > 0) {
        std::printf("no faults found, but %d part%s could not be checked\n", report.unchecked,
                    report.unchecked == 1 ? "" : "s");
        return EXIT_UNCHECKED;
    }
    std::printf("clean\n");
    return 0;
}

}  // namespace xdbtool
