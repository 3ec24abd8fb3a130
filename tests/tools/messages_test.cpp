// What the xdb tool tells the user when it cannot do what was asked, and
// its exit statuses: build/xdb runs on files that the tests make or copy.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tool_runner.h"
#include "access/access.h"
#ifndef _WIN32
#include "support/held_elsewhere.h"
#endif
#include "support/test_support.h"

namespace {

using xdbtest::Outcome;
using xdbtest::slurp;

using xdbtest::TempDir;

#ifndef _WIN32
using xdbtest::NOBODY;
#endif

class Messages : public ::testing::Test {
protected:
    TempDir dir;

    std::string file(const std::string& name) const { return dir.file(name); }

    // Runs the tool with standard output to `out_path` (a file of the test
    // folder when empty), as user 65534 when `unprivileged`. status is -1
    // when the tool did not exit by itself, -2 when it could not be run as
    // that user.
    Outcome xdb(const std::vector<std::string>& args, bool unprivileged = false, std::string out_path = "")
    {
        return xdbtest::run_xdb_forked(dir, args, unprivileged, out_path);
    }

    std::string ok(const std::vector<std::string>& args)
    {
        Outcome run = xdb(args);
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    }

    // A table with a memo field and a tag, three records.
    std::string make_table(const std::string& name = "t.dbf")
    {
        std::string table = file(name);
        ok({"create", table, "--field", "NAME:C:10", "--field", "AGE:N:3", "--field", "NOTE:M", "--tag",
            "NAME=NAME", "--tag", "AGE=AGE"});
        std::ofstream(file("rows.csv"), std::ios::binary) << "NAME,AGE,NOTE\nAnn,30,first\nBob,41,\nCid,7,third\n";
        ok({"import", table, file("rows.csv"), "--no-progress"});
        return table;
    }

    void write_bytes(const std::string& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
};

// Every failure is one line "xdb: FILE: message" on standard error, the
// tool's name once.
void
expect_one_line(const Outcome& run)
{
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.rfind("xdb: ", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find("xdb: xdb:"), std::string::npos) << run.err;
}

}  // namespace

TEST_F(Messages, AFileThatIsNoTableTheToolReadsIsNamedForWhatItIs)
{
    std::string table = make_table();
    std::string foxpro = file("fox.dbf");
    std::string bytes = slurp(table);
    bytes[0] = 0x30;
    write_bytes(foxpro, bytes);
    write_bytes(file("empty.dbf"), "");
    std::string text;
    for (int i = 0; i < 30; ++i)
        text += "Some notes, line " + std::to_string(i) + "\r\n";
    write_bytes(file("notes.dbf"), text);
    xdbtest::copy_file(xdbtest::corpus("plc-project/CONN/LINKVL.dbf"), file("LINKVL.dbf"));
    const std::string level7 = "a dBASE 7 table (48-byte field descriptors), which xdb does not read";
    struct Case {
        const char* name;
        std::string path;
        std::string message;
    } cases[] = {
        {"KNIL", file("LINKVL.dbf"), "not a dBASE table"},
        {"empty", file("empty.dbf"), "not a dBASE table"},
        {"text", file("notes.dbf"), "not a dBASE table"},
        {"dBASE 7, 1024", xdbtest::corpus("memo-blocksizes/BDE_TEST_7_1024.dbf"), level7},
        {"dBASE 7, 2048", xdbtest::corpus("memo-blocksizes/BDE_TEST_7_2048.dbf"), level7},
        {"dBASE 7 fixture", xdbtest::corpus("gem-fixtures/dbase_8c.dbf"), level7},
        {"FoxPro", foxpro, "a table with version byte 0x30 (Visual FoxPro), which xdb does not read"},
    };
    for (const Case& c : cases) {
        for (const char* command : {"info", "dump", "check"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + command);
            Outcome run = xdb({command, c.path});
            EXPECT_EQ(run.status, std::string(command) == "check" ? 2 : 1);
            EXPECT_EQ(run.err, "xdb: " + c.path + ": " + c.message + "\n");
        }
    }
}

TEST_F(Messages, AnOpenThatFailsSaysWhy)
{
    ASSERT_TRUE(std::filesystem::create_directory(file("folder.dbf")));
#ifdef _WIN32
    const std::string device = "NUL";
#else
    const std::string device = "/dev/null";
#endif
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"missing", {"dump", file("none.dbf")}, "xdb: " + file("none.dbf") + ": no such"},
        {"a directory", {"dump", file("folder.dbf")}, "xdb: " + file("folder.dbf") + ": cannot open: a directory"},
        {"a device", {"dump", device}, "xdb: " + device + ": cannot open: not a regular file (-246)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = xdb(c.args);
        EXPECT_EQ(run.status, 1);
        expect_one_line(run);
        EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
    }
}

#ifndef _WIN32
// Another program holds the table exclusively: every command is refused
// with that reason, naming the table.
TEST_F(Messages, ATableHeldExclusivelyIsInUseByAnotherProgram)
{
    std::string table = make_table();
    xdbtest::while_held(table, ACCESS_EXCLUSIVE, 0, [&] {
        for (const char* command : {"info", "dump", "reindex"}) {
            SCOPED_TRACE(command);
            Outcome run = xdb({command, table});
            EXPECT_EQ(run.status, 1);
            expect_one_line(run);
            EXPECT_EQ(run.err, "xdb: " + table + ": cannot open: in use by another program (held exclusively) (-246)\n");
        }
    }, true);
}
#endif

#ifndef _WIN32
// Mode 0444, for a user who may not write it: a command that writes is
// refused for want of permission, and the table is left as it was.
TEST_F(Messages, ACommandThatWritesATableTheUserMayNotWriteIsRefused)
{
    std::string table = make_table();
    for (const char* name : {"t.dbf", "t.dbt", "t.mdx"})
        ASSERT_EQ(::chmod(file(name).c_str(), 0444), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(file("rows.csv").c_str(), 0644), 0);
    std::string before = slurp(table);
    struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"reindex", {"reindex", table}},
        {"import", {"import", table, file("rows.csv"), "--no-progress"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = xdb(c.args, true);
        if (run.status == xdbtest::NOT_AS_NOBODY)
            GTEST_SKIP() << "running as root and cannot change to user 65534";
        EXPECT_EQ(run.status, 1);
        expect_one_line(run);
        EXPECT_NE(run.err.find(": cannot open: permission denied (-246)"), std::string::npos) << run.err;
    }
    EXPECT_EQ(slurp(table), before);
}
#endif

// A table whose header counts more records than its file holds is read,
// but the commands that write refuse it and leave it as it was: an append
// at the count would extend the file to it.
TEST_F(Messages, ACommandThatWritesATableShorterThanItsCountIsRefused)
{
    std::string table = make_table();
    std::vector<uint8_t> bytes = xdbtest::read_file(table);
    bytes[4] = 6;  // three records on file
    xdbtest::write_file(table, bytes);
    std::string before = slurp(table);
    for (const char* command : {"import", "pack", "reindex"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command, table};
        if (std::string(command) == "import")
            args.insert(args.end(), {file("rows.csv"), "--no-progress"});
        Outcome run = xdb(args);
        EXPECT_EQ(run.status, 1);
        expect_one_line(run);
        EXPECT_NE(run.err.find("its header counts 6 records, but the file holds 3"), std::string::npos) << run.err;
    }
    EXPECT_EQ(slurp(table), before);
    Outcome dump = xdb({"dump", table, "--format", "csv"});
    EXPECT_NE(dump.out.find("Cid"), std::string::npos) << dump.out;
}

#ifndef _WIN32
// The read commands open tables for reading only, so a table of mode 0444
// is read by a user who may not write it.
TEST_F(Messages, AReadCommandReadsATableTheUserMayNotWrite)
{
    std::string table = make_table();
    for (const char* name : {"t.dbf", "t.dbt", "t.mdx"})
        ASSERT_EQ(::chmod(file(name).c_str(), 0444), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    for (const char* command : {"info", "dump", "check"}) {
        SCOPED_TRACE(command);
        Outcome run = xdb({command, table}, true);
        if (run.status == xdbtest::NOT_AS_NOBODY)
            GTEST_SKIP() << "running as root and cannot change to user 65534";
        EXPECT_EQ(run.status, 0) << run.err;
        if (std::string(command) == "dump")
            EXPECT_NE(run.out.find("Ann"), std::string::npos);
    }
}
#endif

// Each argument reaches the tool as it was given, whatever it holds of the
// command line's quoting (the shell's; CommandLineToArgvW's on Windows): the
// name of a table that is not there comes back
// in the message.
TEST_F(Messages, ArgumentsReachTheToolAsGiven)
{
    const char* const names[] = {
        "two words.dbf", "a \"quoted\" name.dbf", "ends in a backslash\\", "back\\\\\"slashes", "tab\tand 'single'",
        "\xC3\x9C" "berweisung \xD0\x9F.dbf",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        std::string path = file(name);
        Outcome run = xdbtest::run_xdb(dir, {"dump", path});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.rfind("xdb: " + path + ": no such", 0), 0u) << run.err;
    }
}

TEST_F(Messages, UsageErrorsExitTwo)
{
    std::string table = make_table();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"unknown option", {"dump", table, "--frobnicate"}, "--frobnicate"},
        {"unknown command", {"frobnicate"}, "(see xdb --help)"},
        {"no command", {}, "subcommand"},
        {"malformed field", {"create", file("x.dbf"), "--field", "NAME:Q:4"}, "xdb: field NAME:Q:4"},
        {"malformed tag", {"create", file("x.dbf"), "--field", "A:C:4", "--tag", "NOEQUALS"}, "xdb: tag NOEQUALS"},
        {"malformed key", {"find", table, "--tag", "AGE", "old"}, "xdb: key \"old\" is not a number"},
        {"unknown encoding", {"dump", table, "--encoding", "klingon"}, "xdb: --encoding: \"klingon\" names no code page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = xdb(c.args);
        EXPECT_EQ(run.status, 2);
        expect_one_line(run);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    EXPECT_FALSE(xdbtest::file_exists(file("x.dbf")));
}

#ifndef _WIN32
TEST_F(Messages, AWriteErrorOnStandardOutputIsAFailure)
{
    std::string table = make_table();
    for (const char* format : {"text", "csv", "json"}) {
        SCOPED_TRACE(format);
        Outcome run = xdb({"dump", table, "--format", format}, false, "/dev/full");
        EXPECT_EQ(run.status, 1);
        expect_one_line(run);
        EXPECT_EQ(run.err, "xdb: standard output: " + std::string(std::strerror(ENOSPC)) + "\n");
    }
    Outcome info = xdb({"info", table}, false, "/dev/full");
    EXPECT_EQ(info.status, 1);
    expect_one_line(info);

    // A reader that goes away early is told nothing.
    std::string big = file("big");
    ok({"demo", big});
    std::string command = std::string("'") + XDB_TOOL_PATH + "' dump '" + big + "/people.dbf' 2>'" +
                          file("pipe-err.txt") + "' | head -c 10 >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(slurp(file("pipe-err.txt")), "");
}
#endif

TEST_F(Messages, VersionPrintsTheProjectVersion)
{
    Outcome run = xdb({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string("xdb ") + XDB_PROJECT_VERSION + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_NE(ok({"--help"}).find("--version"), std::string::npos);
}

TEST_F(Messages, TheHeaderYearIsShownAsWritten)
{
    // Byte 1 holds 18, as writers that keep two digits store 2018.
    std::string table = make_table();
    std::string bytes = slurp(table);
    bytes[1] = 18;
    bytes[2] = 3;
    bytes[3] = 9;
    write_bytes(file("two.dbf"), bytes);
    xdbtest::copy_file(file("t.dbt"), file("two.dbt"));
    xdbtest::copy_file(file("t.mdx"), file("two.mdx"));
    EXPECT_NE(ok({"info", file("two.dbf")}).find("changed    2018-03-09\n"), std::string::npos);

    xdbtest::copy_file(xdbtest::corpus("memo-layouts/dBaseIII_nomemo.dbf"), file("d3.dbf"));
    EXPECT_NE(ok({"info", file("d3.dbf")}).find("changed    2020-02-04\n"), std::string::npos);

    // A table written now shows today (taken before and after, should the
    // day turn in between).
    auto today = [] {
        std::time_t now = std::time(nullptr);
        std::tm local{};
#ifdef _WIN32
        localtime_s(&local, &now);
#else
        localtime_r(&now, &local);
#endif
        char text[16];
        std::strftime(text, sizeof text, "%Y-%m-%d", &local);
        return std::string(text);
    };
    std::string before = today();
    std::string fresh = make_table("fresh.dbf");
    std::string after = today();
    std::string info = ok({"info", fresh});
    EXPECT_TRUE(info.find("changed    " + before) != std::string::npos ||
                info.find("changed    " + after) != std::string::npos)
        << info;
}
