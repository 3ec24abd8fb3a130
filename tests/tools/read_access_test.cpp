// The read commands over the access layer: tag filters in info, values whose
// stored bytes are no value of their field in dump, and tables that can
// only be read (mode 0444, held open by another process).
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tool_runner.h"
#ifndef _WIN32
#include "support/held_elsewhere.h"
#endif
#include "support/test_support.h"
#include "tool.h"

namespace {

using xdbtest::Outcome;
using xdbtest::slurp;

using xdbtest::TempDir;

Outcome
run(const TempDir& dir, const std::vector<std::string>& args, bool unprivileged = false)
{
    return xdbtest::run_xdb_forked(dir, args, unprivileged);
}

class ReadAccess : public ::testing::Test {
protected:
    TempDir dir;

    std::string ok(const std::vector<std::string>& args)
    {
        Outcome outcome = run(dir, args);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        return outcome.out;
    }

    // Two records over every kind of field, with a memo file and a tag.
    std::string make_table()
    {
        std::string table = dir.file("t.dbf");
        ok({"create", table, "--field", "NAME:C:8", "--field", "N:N:6:2", "--field", "D:D", "--field", "L:L",
            "--field", "M:M", "--tag", "NAME=NAME"});
        std::ofstream(dir.file("rows.csv"), std::ios::binary) << "NAME,N,D,L,M\r\na,1.5,2024-01-02,T,memo one\r\n"
                                               "b,2,2024-01-03,F,memo two\r\n";
        ok({"import", table, dir.file("rows.csv"), "--no-progress"});
        return table;
    }

};

// Record layout of make_table: flag, NAME at 1, N at 9, D at 15, L at 23,
// M at 24, 34 bytes in all.
constexpr size_t AT_N = 9, AT_D = 15, AT_L = 23, AT_M = 24;

TEST_F(ReadAccess, InfoShowsTagFiltersKeysAndDepth)
{
    std::string base = dir.file("SYMLIST");
    xdbtest::copy_file(xdbtest::corpus("plc-project/YDBs/18761/SYMLIST.DBF"), base + ".DBF");
    xdbtest::copy_file(xdbtest::corpus("plc-project/YDBs/18761/SYMLIST.MDX"), base + ".MDX");
    std::string info = ok({"info", base + ".DBF"});
    // The tag that keeps no record, with its condition below its expression.
    size_t at = info.find("  __OPHIST");
    ASSERT_NE(at, std::string::npos) << info;
    size_t end = at;
    for (int line = 0; line < 3; ++line)
        end = info.find('\n', end) + 1;
    std::string lines = info.substr(at, end - at);
    EXPECT_NE(lines.find("keys 0  depth 1"), std::string::npos) << lines;
    EXPECT_NE(lines.find("\n    _OPHIST\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("\n    for .FALSE.\n"), std::string::npos) << lines;
    EXPECT_NE(info.find("keys 4  depth 1"), std::string::npos) << info;
    size_t conditions = 0;
    for (size_t from = 0; (from = info.find("    for .NOT. DELETED()\n", from)) != std::string::npos; ++from)
        ++conditions;
    EXPECT_EQ(conditions, 4u) << info;

    // The engine's own tags have none.
    std::string table = make_table();
    EXPECT_EQ(ok({"info", table}).find("    for "), std::string::npos);
}

// Stored bytes that are no value of their field are shown as they stand,
// never as an empty value, 0 or false; each field is named once on standard
// error and the values are counted at the end. A memo reference that leads
// nowhere leaves its memo empty, is named and counted apart, and makes the
// exit status 1 after the whole table is dumped.
TEST_F(ReadAccess, DumpShowsInvalidValuesAsStoredAndWarns)
{
    std::string table = make_table();
    xdbtest::patch_record(table, 1, AT_N, "  12x4");
    xdbtest::patch_record(table, 1, AT_D, "20230230");
    xdbtest::patch_record(table, 1, AT_L, "X");
    xdbtest::patch_record(table, 2, AT_N, "--1   ");
    xdbtest::patch_record(table, 2, AT_M, "      9999");
    Outcome dumped = run(dir, {"dump", table, "--format", "csv"});
    EXPECT_EQ(dumped.status, 1) << dumped.err;
    EXPECT_EQ(dumped.out, "NAME,N,D,L,M\r\n"
                          "a,  12x4,20230230,X,memo one\r\n"
                          "b,--1   ,2024-01-03,F,\r\n");
    struct Case {
        const char* field;
        const char* line;
    } cases[] = {
        {"N", "record 1, field N: "},
        {"D", "record 1, field D: "},
        {"L", "record 1, field L: "},
        {"M", "record 2, field M: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        size_t at = dumped.err.find(c.line);
        EXPECT_NE(at, std::string::npos) << dumped.err;
        EXPECT_EQ(dumped.err.find(std::string("field ") + c.field + ":", at + std::strlen(c.line)), std::string::npos)
            << "named once: " << dumped.err;
    }
    EXPECT_NE(dumped.err.find("xdb: 4 values in " + table + " are not valid values of their field (shown as stored)\n"),
              std::string::npos)
        << dumped.err;
    EXPECT_NE(dumped.err.find("xdb: 1 memo in " + table + " could not be read (shown empty)\n"), std::string::npos)
        << dumped.err;
    EXPECT_EQ(std::count(dumped.err.begin(), dumped.err.end(), '\n'), 6) << dumped.err;

    // JSON gives null with the stored text beside it; a sound table warns of
    // nothing.
    std::string json = ok({"dump", table, "--format", "json", "--limit", "1"});
    EXPECT_NE(json.find("\"N\": null"), std::string::npos) << json;
    EXPECT_NE(json.find("\"_invalid\": {\"N\": \"  12x4\", \"D\": \"20230230\", \"L\": \"X\"}"), std::string::npos)
        << json;
    xdbtest::patch_record(table, 1, AT_N, "  1.50");
    xdbtest::patch_record(table, 1, AT_D, "20240102");
    xdbtest::patch_record(table, 1, AT_L, "T");
    xdbtest::patch_record(table, 2, AT_N, "  2.00");
    xdbtest::patch_record(table, 2, AT_M, "         2");
    Outcome sound = run(dir, {"dump", table, "--format", "csv"});
    EXPECT_EQ(sound.status, 0);
    EXPECT_EQ(sound.err, "");
}

#ifndef _WIN32
// A table of mode 0444 read by a user who may not write it, and a table
// that another process holds open for reading, are read; a table held
// exclusively is refused with its file and status.
TEST_F(ReadAccess, ReadCommandsOpenReadOnly)
{
    std::string table = make_table();
    const std::string expected = "NAME,N,D,L,M\r\na,1.50,2024-01-02,T,memo one\r\nb,2.00,2024-01-03,F,memo two\r\n";
    for (const char* name : {"t.dbf", "t.dbt", "t.mdx"})
        ASSERT_EQ(::chmod(dir.file(name).c_str(), 0444), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    for (bool unprivileged : {false, true}) {
        SCOPED_TRACE(unprivileged ? "as user 65534" : "as the test's user");
        Outcome dumped = run(dir, {"dump", table, "--format", "csv"}, unprivileged);
        if (dumped.status == xdbtest::NOT_AS_NOBODY)
            GTEST_SKIP() << "running as root and cannot change to user 65534";
        EXPECT_EQ(dumped.status, 0) << dumped.err;
        EXPECT_EQ(dumped.out, expected);
        Outcome tag_order = run(dir, {"dump", table, "--format", "csv", "--tag", "NAME"}, unprivileged);
        EXPECT_EQ(tag_order.out, expected) << tag_order.err;
        Outcome info = run(dir, {"info", table}, unprivileged);
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_NE(info.out.find("keys 2  depth 1"), std::string::npos) << info.out;
    }
    for (const char* name : {"t.dbf", "t.dbt", "t.mdx"})
        ASSERT_EQ(::chmod(dir.file(name).c_str(), 0644), 0);

    struct Case {
        const char* name;
        int32_t held;
        int status;
    } cases[] = {
        {"held for reading", ACCESS_READ_ONLY, 0},
        {"held exclusively", ACCESS_EXCLUSIVE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xdbtest::while_held(table, c.held | ACCESS_INDEX_BESIDE, 0, [&] {
            Outcome dumped = run(dir, {"dump", table, "--format", "csv"});
            EXPECT_EQ(dumped.status, c.status) << dumped.err;
            if (c.status == 0)
                EXPECT_EQ(dumped.out, expected);
            else
                EXPECT_EQ(dumped.err.rfind("xdb: " + table + ": cannot open: in use by another program", 0), 0u) << dumped.err;
            Outcome info = run(dir, {"info", table});
            EXPECT_EQ(info.status, c.status) << info.err;
        }, true);
    }
}
#endif

TEST(JsonNumber, KeepsTheDigitsInJsonForm)
{
    struct Case {
        const char* name;
        const char* decimal;
        const char* json;
    } cases[] = {
        {"plain", "1234.50", "1234.50"},      {"negative", "-12.75", "-12.75"},
        {"leading zeros", "007.10", "7.10"},  {"zero", "0000", "0"},
        {"point at the end", "5.", "5"},      {"negative zero kept", "-0.00", "-0.00"},
        {"exponent", "1.5E-3", "1.5E-3"},     {"zero before the point", "0.5", "0.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(xdbtool::json_number(c.decimal), c.json);
    }
}

}  // namespace
