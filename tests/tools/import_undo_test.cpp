// `xdb import` is all or nothing under injected I/O faults: the import runs
// in this process once for each call of each kind that it makes (read,
// write, seek, truncate, flush, lock), with that call failing (writes also
// cut short), and must then either have imported every row or have left
// the table, memo and index files byte for byte as they were.
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/os.h"
#include "support/test_support.h"
#include "tool.h"
#include "tool_runner.h"

namespace {

std::string
slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void
spit(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Runs the tool with its output in files of `dir`; the exit status.
int
tool(const xdbtest::TempDir& dir, const std::string& arguments)
{
#ifdef _WIN32
    return xdbtest::run_process(dir.path(), xdbtest::shell_quote(XDB_TOOL_PATH) + " " + arguments).status;
#else
    (void)dir;
    int raw = std::system((std::string(XDB_TOOL_PATH) + " " + arguments + " >/dev/null 2>&1").c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
}

std::string
rows_csv(int first, int count)
{
    std::string text = "NAME,NUM,NOTES\n";
    for (int i = first; i < first + count; ++i)
        text += "N" + std::to_string((i * 7919) % 997) + "," + std::to_string(i) + ",memo " + std::to_string(i) +
                std::string(static_cast<size_t>(i % 4) * 300, 'm') + "\n";
    return text;
}

struct KindCase {
    const char* name;
    FileFaultKind kind;
    bool short_write;
};

TEST(ImportUndo, EveryFailedCallLeavesAllOrNothing)
{
    xdbtest::TempDir dir;
    const std::string table = dir.file("t.dbf");
    const std::vector<std::string> files = {table, dir.file("t.dbt"), dir.file("t.mdx")};
    ASSERT_EQ(tool(dir, "create " + table + " --field NAME:C:10 --field NUM:N:8 --field NOTES:M --tag NAME=NAME "
                   "--tag NUM=NUM --tag NAMENUM=NAME+NUM"),
              0);
    spit(dir.file("first.csv"), rows_csv(1, 40));
    ASSERT_EQ(tool(dir, "import " + table + " " + dir.file("first.csv")), 0);
    std::vector<std::string> before;
    for (const std::string& f : files)
        before.push_back(slurp(f));
    spit(dir.file("more.csv"), rows_csv(41, 60));

    xdbtool::ImportOptions options;
    options.table = table;
    options.csv = dir.file("more.csv");
    options.progress = false;
    auto restore = [&]() {
        for (size_t i = 0; i < files.size(); ++i)
            spit(files[i], before[i]);
    };
    // One import with every call counted.
    FileFaults = FileFaultPlan{};
    FileFaults.active = true;
    EXPECT_EQ(xdbtool::run_import(options), 0);
    FileFaults.active = false;
    const FileFaultPlan counted = FileFaults;
    ASSERT_GT(counted.calls[FILE_FAULT_WRITE], 60u);
    const std::vector<std::string> complete = {slurp(files[0]), slurp(files[1]), slurp(files[2])};

    const KindCase kinds[] = {
        {"read", FILE_FAULT_READ, false},         {"write", FILE_FAULT_WRITE, false},
        {"short write", FILE_FAULT_WRITE, true},  {"seek", FILE_FAULT_SEEK, false},
        {"truncate", FILE_FAULT_TRUNCATE, false}, {"flush", FILE_FAULT_FLUSH, false},
        {"lock", FILE_FAULT_LOCK, false},
    };
    for (const KindCase& c : kinds) {
        uint32_t total = counted.calls[c.kind];
        uint32_t undone = 0;
        for (uint32_t k = 1; k <= total; ++k) {
            SCOPED_TRACE(std::string(c.name) + " call " + std::to_string(k) + " of " + std::to_string(total));
            restore();
            FileFaults = FileFaultPlan{};
            FileFaults.kind = c.kind;
            FileFaults.short_write = c.short_write;
            FileFaults.fail_at = k;
            FileFaults.active = true;
            std::string message;
            try {
                (void)xdbtool::run_import(options);
            } catch (const xdbtool::Failure& failure) {
                message = failure.message;
            }
            FileFaults.active = false;
            ASSERT_EQ(FileFaults.delivered, 1u) << "the import no longer makes this call";
            if (message.empty()) {
                // The fault was met and overcome: the import is whole.
                EXPECT_EQ(tool(dir, "check " + table), 0);
                std::string dbf = slurp(files[0]);
                EXPECT_EQ(dbf.size(), complete[0].size());
                EXPECT_EQ(dbf.substr(4, 4), complete[0].substr(4, 4)) << "the record count differs";
            } else {
                // Refused at the open, before anything was written, or
                // undone.
                if (message.find("nothing was imported: the table is as it was before") != std::string::npos)
                    ++undone;
                for (size_t i = 0; i < files.size(); ++i)
                    EXPECT_TRUE(slurp(files[i]) == before[i]) << files[i] << " differs from before the import";
                EXPECT_FALSE(xdbtest::file_exists(dir.file("t.mdx.undo")));
            }
            if (::testing::Test::HasFailure())
                return;
        }
        std::printf("[ faults   ] import, %s: each of %u calls failed in turn, %u imports undone\n", c.name, total,
                    undone);
    }
}

}  // namespace
