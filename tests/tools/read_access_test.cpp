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
#include "support/record_writer.h"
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

TEST_F(ReadAccess, TheReadCommandsRefuseALockSchemeOutOfRange)
{
    std::string table = make_table();
    struct Case {
        const char* name;
        std::vector<std::string> command;
    } cases[] = {
        {"info", {"info", table}},
        {"dump", {"dump", table}},
        {"check", {"check", table}},
        {"find", {"find", table, "--tag", "NAME", "a"}},
        {"convert", {"convert", table, dir.file("out.csv"), "--format", "csv"}},
    };
    for (const Case& c : cases) {
        for (const char* scheme : {"0", "10", "-1", "two"}) {
            SCOPED_TRACE(std::string(c.name) + " --lock-scheme " + scheme);
            std::vector<std::string> args = c.command;
            args.insert(args.end(), {"--lock-scheme", scheme});
            Outcome refused = run(dir, args);
            EXPECT_EQ(refused.status, 2) << refused.err;
            EXPECT_NE(refused.err.find("--lock-scheme"), std::string::npos) << refused.err;
            EXPECT_EQ(refused.out, "");
        }
        SCOPED_TRACE(std::string(c.name) + " --lock-scheme 2");
        std::vector<std::string> args = c.command;
        args.insert(args.end(), {"--lock-scheme", "2"});
        Outcome taken = run(dir, args);
        EXPECT_EQ(taken.status, 0) << taken.err;
    }
}

// Tables that other programs wrote read the same under any lock scheme
// named: the scheme changes which bytes the read locks take, nothing that
// is read.
TEST_F(ReadAccess, ALockSchemeChangesNothingThatIsRead)
{
    const char* const tables[] = {
        "plc-project/XUTILS/listen/XR000001.DBF", "plc-project/ombstx/offline/00000001/BAUSTEIN.DBF",
        "plc-project/YDBs/18761/SYMLIST.DBF",     "gem-fixtures/dbase_83.dbf",
        "gem-fixtures/dbase_8b.dbf",              "memo-layouts/dBaseIV.dbf",
        "memo-layouts/dBaseIII.dbf",              "java-fixtures/class.dbf",
    };
    for (const char* name : tables) {
        std::string table = xdbtest::corpus(name);
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"dump", table, "--format", "csv", "--deleted"},
              std::vector<std::string>{"dump", table, "--format", "json"}, std::vector<std::string>{"check", table},
              std::vector<std::string>{"info", table}}) {
            Outcome plain = run(dir, command);
            for (const char* scheme : {"1", "2", "5"}) {
                SCOPED_TRACE(std::string(name) + " " + command[0] + " --lock-scheme " + scheme);
                std::vector<std::string> args = command;
                args.insert(args.end(), {"--lock-scheme", scheme});
                Outcome locked = run(dir, args);
                EXPECT_EQ(locked.status, plain.status) << locked.err;
                EXPECT_EQ(locked.out, plain.out);
                EXPECT_EQ(locked.err, plain.err);
            }
        }
    }
}

#ifndef _WIN32
// Another program writes record 2 under lock scheme S: it locks the
// record's range of the scheme, writes the NAME, pauses and writes N. A
// dump under that scheme waits for the lock and shows the record whole.
TEST_F(ReadAccess, ADumpUnderTheWritersSchemeWaitsForTheRecordItHolds)
{
    for (int32_t scheme : {2, 5}) {
        SCOPED_TRACE("lock scheme " + std::to_string(scheme));
        std::string table = make_table();
        xdbtest::RecordWrite w;
        w.record = xdbtest::record_place(table, 2);
        w.lock = xdbtest::record_lock_range(table, scheme, 2);
        w.first_at = AT_N - 8;
        w.first = "changed ";
        w.second_at = AT_N;
        w.second = "  7.25";
        w.first_before_ready = true;
        // Far less than the second that a reader waits, far more than the
        // tool takes to come to the record.
        w.pause_us = 400 * 1000;
        pid_t writer = xdbtest::start_record_writer(table, w);
        Outcome dumped = run(dir, {"dump", table, "--format", "csv", "--lock-scheme", std::to_string(scheme)});
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(dumped.status, 0) << dumped.err;
        EXPECT_NE(dumped.out.find("\r\nchanged,7.25,2024-01-03,F,memo two\r\n"), std::string::npos)
            << "record 2 read half written: " << dumped.out;
        for (const char* ext : {".dbf", ".dbt", ".mdx"})
            std::remove(dir.file(std::string("t") + ext).c_str());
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
