// The xdb commands end to end: build/xdb runs on small tables that the tests
// make, and its output, files and exit statuses are compared.
#include <algorithm>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tool_runner.h"
#include "index/index.h"
#include "index/writer_numbers.h"
#include "support/test_support.h"
#include "tool.h"

namespace {

using xdbtest::Outcome;
using xdbtest::shell_quote;
using xdbtest::slurp;
using xdbtest::spit;

namespace fs = std::filesystem;
using xdbtest::TempDir;

size_t
count_lines(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class Commands : public ::testing::Test {
protected:
    TempDir dir;

    std::string file(const std::string& name) const { return dir.file(name); }

    Outcome xdb(const std::vector<std::string>& args, const std::string& input = "")
    {
        return xdbtest::run_xdb(dir, args, input);
    }

    // Runs a command that must succeed.
    std::string ok(const std::vector<std::string>& args, const std::string& input = "")
    {
        Outcome run = xdb(args, input);
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    }

    // A table of three people with memos and four tags, one of them over two
    // fields.
    std::string make_people()
    {
        std::string table = file("people.dbf");
        ok({"create", table, "--force", "--field", "NAME:C:12", "--field", "BORN:D", "--field", "SALARY:N:8:2",
            "--field", "ACTIVE:L", "--field", "NOTES:M", "--tag", "NAME=NAME", "--tag", "BORN=BORN", "--tag",
            "SALARY=SALARY", "--tag", "NAMEBORN=NAME+BORN"});
        spit(file("people.csv"),
             "NAME,BORN,SALARY,ACTIVE,NOTES\r\n"
             "Smith,1980-02-29,1234.5,T,\"first line\r\nsecond, with comma\"\r\n"
             "\"Jones, Al\",1999-12-31,-12.75,F,\r\n"
             "Brown,,,,plain memo\r\n");
        std::string out = ok({"import", table, file("people.csv")});
        EXPECT_NE(out.find("imported 3 rows"), std::string::npos) << out;
        return table;
    }

    // Marks record `number` deleted in the file itself.
    void mark_deleted(const std::string& table, int number)
    {
        std::vector<uint8_t> bytes = xdbtest::read_file(table);
        ASSERT_GT(bytes.size(), 12u);
        size_t header = bytes[8] | (bytes[9] << 8);
        size_t record = bytes[10] | (bytes[11] << 8);
        size_t at = header + static_cast<size_t>(number - 1) * record;
        ASSERT_LT(at, bytes.size());
        bytes[at] = '*';
        xdbtest::write_file(table, bytes);
    }

    std::string csv(const std::string& table, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"dump", table, "--format", "csv"};
        args.insert(args.end(), extra.begin(), extra.end());
        return ok(args);
    }
};

// One column (the first by default) of a CSV dump, in order, header skipped.
std::vector<std::string>
first_column(const std::string& csv, size_t column = 0)
{
    std::vector<std::string> names;
    if (csv.empty())
        return names;
    std::FILE* in = xdbtest::text_stream(csv);
    xdbtool::CsvReader reader(in);
    std::vector<std::string> fields;
    for (bool header = true; reader.next(fields); header = false)
        if (!header)
            names.push_back(column < fields.size() ? fields[column] : "");
    EXPECT_EQ(reader.error(), "");
    std::fclose(in);
    return names;
}

TEST_F(Commands, InfoDescribesTableMemoAndTags)
{
    std::string table = make_people();
    std::string info = ok({"info", table});
    for (const char* expected : {
             "records    3 of 40 bytes",
             "NAME        C     12",
             "SALARY      N      8   2",
             "NOTES       M     10",
             "layout   counted (length prefix), 512-byte blocks",
             "4 tags",
             "SALARY      N  12",
             "NAME+DTOS(BORN)",
             "keys 3  depth 1",
         })
        EXPECT_NE(info.find(expected), std::string::npos) << expected << "\n" << info;
    // BORN is a date tag of 8-byte keys, SALARY a numeric one; the others are
    // character tags.
    EXPECT_NE(info.find("BORN        D   8"), std::string::npos) << info;
    EXPECT_NE(info.find("NAMEBORN    C  20"), std::string::npos) << info;
}

TEST_F(Commands, DumpWritesCsvJsonAndText)
{
    std::string table = make_people();
    EXPECT_EQ(csv(table), "NAME,BORN,SALARY,ACTIVE,NOTES\r\n"
                          "Smith,1980-02-29,1234.50,T,\"first line\r\nsecond, with comma\"\r\n"
                          "\"Jones, Al\",1999-12-31,-12.75,F,\r\n"
                          "Brown,,,,plain memo\r\n");

    nlohmann::json rows = nlohmann::json::parse(ok({"dump", table, "--format", "json"}));
    ASSERT_TRUE(rows.is_array());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["NAME"], "Smith");
    EXPECT_EQ(rows[0]["BORN"], "1980-02-29");
    EXPECT_DOUBLE_EQ(rows[0]["SALARY"].get<double>(), 1234.5);
    EXPECT_EQ(rows[0]["ACTIVE"], true);
    EXPECT_EQ(rows[0]["NOTES"], "first line\r\nsecond, with comma");
    EXPECT_EQ(rows[1]["ACTIVE"], false);
    EXPECT_TRUE(rows[1]["NOTES"].is_null());
    for (const char* field : {"BORN", "SALARY", "ACTIVE"})
        EXPECT_TRUE(rows[2][field].is_null()) << field;
    EXPECT_EQ(nlohmann::json::parse(ok({"dump", table, "--format", "json", "--limit", "0"})), nlohmann::json::array());

    // Text: columns as wide as the fields (memos 30), numbers to the right,
    // line breaks shown as \n.
    EXPECT_EQ(ok({"dump", table}),
              "      #  NAME         BORN         SALARY ACTIVE NOTES\n"
              "      1  Smith        1980-02-29  1234.50 T      first line\\nsecond, with comma\n"
              "      2  Jones, Al    1999-12-31   -12.75 F\n"
              "      3  Brown                                   plain memo\n");
}

TEST_F(Commands, DumpInTagOrderWithLimitAndDeleted)
{
    std::string table = make_people();
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"record order", {}, {"Smith", "Jones, Al", "Brown"}},
        {"tag NAME", {"--tag", "NAME"}, {"Brown", "Jones, Al", "Smith"}},
        {"date tag, the empty date last", {"--tag", "born"}, {"Smith", "Jones, Al", "Brown"}},
        {"two-field tag", {"--tag", "NAMEBORN", "--limit", "2"}, {"Brown", "Jones, Al"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(first_column(csv(table, c.extra)), c.names);
    }

    mark_deleted(table, 2);
    EXPECT_EQ(first_column(csv(table)), (std::vector<std::string>{"Smith", "Brown"}));
    EXPECT_EQ(first_column(csv(table, {"--tag", "NAME"})), (std::vector<std::string>{"Brown", "Smith"}));
    std::string with_deleted = csv(table, {"--deleted"});
    EXPECT_EQ(with_deleted.substr(0, with_deleted.find('\r')), "#deleted,NAME,BORN,SALARY,ACTIVE,NOTES");
    EXPECT_NE(with_deleted.find("\r\n*,\"Jones, Al\",1999-12-31"), std::string::npos) << with_deleted;
}

TEST_F(Commands, FindByModeInEveryKindOfTag)
{
    std::string table = make_people();
    struct Case {
        std::string tag;
        std::string mode;
        std::vector<std::string> keys;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"NAME", "exact", {"Smith"}, {"Smith"}},
        {"NAME", "exact", {"Smit"}, {}},
        {"NAME", "prefix", {"J"}, {"Jones, Al"}},
        {"NAME", "ge", {"C"}, {"Jones, Al", "Smith"}},
        {"NAME", "le", {"Jones"}, {"Brown", "Jones, Al"}},
        {"NAME", "prefix", {"Z"}, {}},
        {"BORN", "exact", {"1999-12-31"}, {"Jones, Al"}},
        {"BORN", "le", {"1990-01-01"}, {"Smith"}},
        {"BORN", "exact", {"1999-12-30"}, {}},
        {"SALARY", "exact", {"1234.5"}, {"Smith"}},
        {"SALARY", "exact", {"-12.75"}, {"Jones, Al"}},
        {"NAMEBORN", "exact", {"Jones, Al", "1999-12-31"}, {"Jones, Al"}},
        {"NAMEBORN", "exact", {"Jones, Al", "1999-12-30"}, {}},
        {"NAMEBORN", "prefix", {"Smith"}, {"Smith"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag + " " + c.mode + " " + c.keys[0]);
        std::vector<std::string> args = {"find", table, "--tag", c.tag, "--mode", c.mode, "--format", "csv"};
        args.insert(args.end(), c.keys.begin(), c.keys.end());
        Outcome run = xdb(args);
        EXPECT_EQ(run.status, c.names.empty() ? 1 : 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(first_column(run.out), c.names);
    }
}

// A refused row undoes the whole import: every file is as it was, byte for
// byte, and the one line on standard error names the row.
TEST_F(Commands, ImportStopsAtABadRowWithItsLineAndUndoesItself)
{
    const std::string header = "NAME,BORN,SALARY,ACTIVE,NOTES\n";
    const std::string good = "Ann,2000-01-01,1,T,\"memo\nover two lines\"\nBob,,2,F,x\n";  // lines 2-4
    struct Case {
        const char* name;
        std::string bad;
        std::string message;
    };
    const Case cases[] = {
        {"no such date", "Cy,2001-02-29,3,T,\n", "line 5: field BORN"},
        {"number too wide", "Cy,,123456.5,T,\n", "line 5: field SALARY"},
        {"text too long", "Cynthia Maximiliane,,3,T,\n", "line 5: field NAME"},
        {"logical value", "Cy,,3,maybe,\n", "line 5: field ACTIVE"},
        {"field count", "Cy,,3,T\n", "line 5: 4 fields where the header has 5"},
        {"unclosed quote", "\"Cy,,3,T,\n", "line 5: a quoted field is not closed"},
        {"no such code page character", "\xD0\x9C\xD0\xB8,,3,T,\n", "line 5: field NAME"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string table = file("bad.dbf");
        ok({"create", table, "--force", "--encoding", "cp850", "--field", "NAME:C:12", "--field", "BORN:D", "--field",
            "SALARY:N:8:2", "--field", "ACTIVE:L", "--field", "NOTES:M", "--tag", "NAME=NAME"});
        ok({"import", table, "-"}, header + "Zed,1970-05-05,9,T,kept memo\n");
        const std::vector<std::string> before = {slurp(table), slurp(file("bad.dbt")), slurp(file("bad.mdx"))};
        spit(file("bad.csv"), header + good + c.bad + "Dee,,4,T,after\n");
        Outcome run = xdb({"import", table, file("bad.csv")});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(count_lines(run.err), 1u) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("nothing was imported: the table is as it was before"), std::string::npos)
            << run.err;
        EXPECT_EQ(before, (std::vector<std::string>{slurp(table), slurp(file("bad.dbt")), slurp(file("bad.mdx"))}));
        EXPECT_FALSE(std::filesystem::exists(file("bad.mdx.undo")));
        EXPECT_EQ(first_column(csv(table)), (std::vector<std::string>{"Zed"}));
        EXPECT_EQ(xdb({"check", table}).status, 0);
    }
}

// A table with data, four tags and memos, and a CSV of `rows` more rows
// for it, each with a memo.
std::string
big_import_csv(size_t rows)
{
    std::string text = "NAME,BORN,SALARY,ACTIVE,NOTES\n";
    for (size_t i = 0; i < rows; ++i)
        text += "N" + std::to_string((i * 7919) % 100003) + ",19" + std::to_string(10 + i % 90) + "-0" +
                std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "," + std::to_string(i % 5000) +
                ".5,T,memo " + std::to_string(i) + " " + std::string(i % 300, 'm') + "\n";
    return text;
}

// The files of the table, byte for byte.
std::vector<std::string>
table_files(const std::string& base)
{
    return {slurp(base + ".dbf"), slurp(base + ".dbt"), slurp(base + ".mdx")};
}

// A table that the import created is removed again when a row is refused.
TEST_F(Commands, ImportFromHeaderRemovesItsTableWhenARowIsRefused)
{
    spit(file("dates.csv"), "NAME,BORN:D,NOTE:M\nAnn,2000-01-01,memo\nBob,2001-02-29,memo\n");
    std::string table = file("dates.dbf");
    Outcome run = xdb({"import", table, file("dates.csv"), "--create-from-header", "--tag", "NAME=NAME"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(count_lines(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find("line 3: field BORN"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("nothing was imported and the new table was removed"), std::string::npos) << run.err;
    for (const char* name : {"dates.dbf", "dates.dbt", "dates.mdx", "dates.mdx.undo"})
        EXPECT_FALSE(std::filesystem::exists(file(name))) << name;
}

// An import into a table whose tags are empty builds them from the sorted
// keys after the last row; a later import into the same table inserts key by
// key. The tags check clean and give the records in key order either way.
TEST_F(Commands, ImportIntoEmptyTagsBuildsThemFromSortedKeys)
{
    std::string table = file("big.dbf");
    ok({"create", table, "--force", "--field", "NAME:C:12", "--field", "BORN:D", "--field", "SALARY:N:8:2",
        "--field", "ACTIVE:L", "--field", "NOTES:M", "--tag", "NAME=NAME", "--tag", "BORN=BORN", "--tag",
        "SALARY=SALARY", "--tag", "NAMEBORN=NAME+BORN"});
    spit(file("big.csv"), big_import_csv(3000));
    EXPECT_NE(ok({"import", table, file("big.csv")}).find("imported 3000 rows"), std::string::npos);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "built from sorted keys" : "then 300 rows inserted key by key");
        Outcome checked = xdb({"check", table});
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        std::vector<std::string> names = first_column(csv(table, {"--tag", "NAME"}));
        std::vector<std::string> sorted = first_column(csv(table));
        std::stable_sort(sorted.begin(), sorted.end());
        EXPECT_EQ(names, sorted);
        spit(file("more.csv"), big_import_csv(300));
        if (round == 0)
            ok({"import", table, file("more.csv")});
    }
}

// The index copy that an import killed outright leaves behind is never
// overwritten: the next import refuses to start until it is dealt with.
TEST_F(Commands, ImportRefusesToOverwriteALeftOverIndexCopy)
{
    std::string table = make_people();
    const std::string copy = file("people.mdx.undo");
    spit(copy, "the index as it was");
    const std::vector<std::string> before = {slurp(table), slurp(file("people.dbt")), slurp(file("people.mdx"))};
    spit(file("one.csv"), "NAME\nNew\n");
    Outcome run = xdb({"import", table, file("one.csv")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(count_lines(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find("left by an import that did not end"), std::string::npos) << run.err;
    EXPECT_EQ(slurp(copy), "the index as it was");
    EXPECT_EQ(before, (std::vector<std::string>{slurp(table), slurp(file("people.dbt")), slurp(file("people.mdx"))}));
}

// A terminated memo file ends each memo at its first 0x1A: the row whose
// memo holds one is refused by its line, and the rows before it are undone.
TEST_F(Commands, ImportRefusesAMemoWithTheEndByteInATerminatedMemoFile)
{
    std::string table = file("dBaseIII.dbf");
    xdbtest::copy_file(xdbtest::corpus("memo-layouts/dBaseIII.dbf"), table);
    xdbtest::copy_file(xdbtest::corpus("memo-layouts/dBaseIII.dbt"), file("dBaseIII.dbt"));
    const std::vector<std::string> before = {slurp(table), slurp(file("dBaseIII.dbt"))};
    spit(file("end.csv"), "NAME,BIO\nfine,stored\nbad,holds \x1A here\n");
    Outcome run = xdb({"import", table, file("end.csv")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(count_lines(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find("line 3: field BIO: the text holds the byte 0x1A"), std::string::npos) << run.err;
    EXPECT_EQ(before, (std::vector<std::string>{slurp(table), slurp(file("dBaseIII.dbt"))}));
}

#ifndef _WIN32
// A file system that fills up: under a file-size limit a write fails with
// EFBIG somewhere in the import (table, memo or index file), and the import
// undoes itself.
TEST_F(Commands, ImportUndoneWhenTheFileSizeLimitIsReached)
{
    std::string table = make_people();
    std::string base = file("people");
    const std::vector<std::string> before = table_files(base);
    spit(file("big.csv"), big_import_csv(20000));
    size_t largest = 0;
    for (const std::string& bytes : before)
        largest = std::max(largest, bytes.size());
    // Units of 1,024 bytes; SIGXFSZ is ignored so that the write fails.
    std::string command = "ulimit -f " + std::to_string(largest / 1024 + 40) + " && trap '' XFSZ && exec " +
                          shell_quote(XDB_TOOL_PATH) + " import " + shell_quote(table) + " " + shell_quote(file("big.csv")) + " >" +
                          shell_quote(file("stdout.txt")) + " 2>" + shell_quote(file("stderr.txt"));
    int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    std::string err = slurp(file("stderr.txt"));
    EXPECT_EQ(WEXITSTATUS(raw), 1) << err;
    EXPECT_EQ(count_lines(err), 1u) << err;
    EXPECT_NE(err.find("nothing was imported: the table is as it was before"), std::string::npos) << err;
    EXPECT_EQ(table_files(base), before);
    EXPECT_EQ(first_column(csv(table)), (std::vector<std::string>{"Smith", "Jones, Al", "Brown"}));
    Outcome check = xdb({"check", table});
    EXPECT_EQ(check.status, 0) << check.out;
}
#endif

#ifndef _WIN32
// SIGTERM or SIGINT in the middle of a long import: the import stops
// between rows and undoes itself.
TEST_F(Commands, ImportUndoneOnSigtermAndSigint)
{
    struct Case {
        const char* name;
        int signal_number;
    };
    const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
    spit(file("big.csv"), big_import_csv(300000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* extension : {".dbf", ".dbt", ".mdx"})
            std::filesystem::remove(file(std::string("people") + extension));
        std::string table = make_people();
        std::string base = file("people");
        const std::vector<std::string> before = table_files(base);
        std::string err_path = file("stderr.txt");
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::FILE* err = std::freopen(err_path.c_str(), "w", stderr);
            std::FILE* out = std::freopen("/dev/null", "w", stdout);
            (void)err;
            (void)out;
            execl(XDB_TOOL_PATH, XDB_TOOL_PATH, "import", table.c_str(), file("big.csv").c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // The signal goes once the import has written past the old end of
        // the table file (unless the import has ended already, which fails
        // below).
        int raw = 0;
        pid_t ended = 0;
        while (std::filesystem::file_size(table) <= before[0].size() &&
               (ended = waitpid(child, &raw, WNOHANG)) == 0)
            usleep(1000);
        ASSERT_EQ(ended, 0) << "the import ended before the signal";
        ASSERT_EQ(kill(child, c.signal_number), 0);
        ASSERT_EQ(waitpid(child, &raw, 0), child);
        ASSERT_TRUE(WIFEXITED(raw));
        std::string err = slurp(err_path);
        EXPECT_EQ(WEXITSTATUS(raw), 1) << err;
        EXPECT_EQ(count_lines(err), 1u) << err;
        EXPECT_NE(err.find(std::string("interrupted by ") + c.name), std::string::npos) << err;
        EXPECT_NE(err.find("nothing was imported: the table is as it was before"), std::string::npos) << err;
        EXPECT_EQ(table_files(base), before);
        Outcome check = xdb({"check", table});
        EXPECT_EQ(check.status, 0) << check.out;
    }
}
#endif

// An import killed outright (SIGKILL; TerminateProcess on Windows) leaves
// its undo files; the next import finds that their owner is gone, puts the
// table back as it was before the killed import, says so, and goes on with
// its own rows.
TEST_F(Commands, ImportAfterAKilledImportPutsTheTableBackFirst)
{
    std::string table = make_people();
    std::string base = file("people");
    const std::vector<std::string> before = table_files(base);
    spit(file("big.csv"), big_import_csv(300000));
#ifdef _WIN32
    xdbtest::Started started = xdbtest::start_process(xdbtest::xdb_command({"import", table, file("big.csv")}));
    ASSERT_NE(started.process, nullptr);
    bool ended = false;
    while (std::filesystem::file_size(table) <= before[0].size() + 4096 && !(ended = xdbtest::has_ended(started)))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(ended) << "the import ended before the kill";
    ASSERT_TRUE(xdbtest::terminate_process(started));
    const long child = started.id;
#else
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::FILE* err = std::freopen("/dev/null", "w", stderr);
        std::FILE* out = std::freopen("/dev/null", "w", stdout);
        (void)err;
        (void)out;
        execl(XDB_TOOL_PATH, XDB_TOOL_PATH, "import", table.c_str(), file("big.csv").c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int raw = 0;
    pid_t ended = 0;
    while (std::filesystem::file_size(table) <= before[0].size() + 4096 &&
           (ended = waitpid(child, &raw, WNOHANG)) == 0)
        usleep(1000);
    ASSERT_EQ(ended, 0) << "the import ended before the kill";
    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_EQ(waitpid(child, &raw, 0), child);
    ASSERT_TRUE(WIFSIGNALED(raw));
#endif
    ASSERT_TRUE(fs::exists(file("people.mdx.undo")));
    ASSERT_TRUE(fs::exists(file("people.dbf.undo")));
    EXPECT_NE(table_files(base), before) << "the killed import had written";

    spit(file("one.csv"), "NAME,SALARY\nNew,1\n");
    Outcome run = xdb({"import", table, file("one.csv")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("put the table back as it was before an import that did not end (process " +
                           std::to_string(child) + ")"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("imported 1 rows"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(file("people.mdx.undo")));
    EXPECT_FALSE(fs::exists(file("people.dbf.undo")));
    EXPECT_EQ(first_column(csv(table)), (std::vector<std::string>{"Smith", "Jones, Al", "Brown", "New"}));
    Outcome check = xdb({"check", table});
    EXPECT_EQ(check.status, 0) << check.out;
}

#ifndef _WIN32
// While an import runs, its journal is locked: a second import into the
// same table is refused and changes nothing.
TEST_F(Commands, ImportRefusesWhileAnotherImportHoldsTheJournal)
{
    std::string table = make_people();
    const std::vector<std::string> before = table_files(file("people"));
    // The journal held by a live process of this test: a child that locks it
    // and waits.
    std::string journal = file("people.dbf.undo");
    spit(journal, "xdb import undo 1\npid 1\n");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = ::open(journal.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0)
            _exit(1);
        char byte = 1;
        (void)!write(ready[1], &byte, 1);
        pause();
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    spit(file("one.csv"), "NAME\nNew\n");
    Outcome run = xdb({"import", table, file("one.csv")});
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("another import into this table is running (process " + std::to_string(holder) + ")"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(table_files(file("people")), before);
}
#endif

// Numbers go into their fields from their decimal text: sixteen digits that
// no double holds are kept, and a value with more decimals than its field is
// rounded half away from zero in decimal, with a note.
TEST_F(Commands, ImportWritesNumbersFromTheirDigits)
{
    std::string table = file("nums.dbf");
    ok({"create", table, "--field", "ID:C:2", "--field", "BIG:N:20:0", "--field", "PAY:N:8:2", "--tag", "ID=ID"});
    spit(file("nums.csv"), "ID,BIG,PAY\na,9007199254740993,1.005\nb,-12,2.5E1\n");
    Outcome run = xdb({"import", table, file("nums.csv")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("1 number had more decimals than its field and was rounded"), std::string::npos)
        << run.err;
    std::string bytes = slurp(table);
    EXPECT_NE(bytes.find("a     9007199254740993    1.01"), std::string::npos);
    EXPECT_NE(bytes.find("b                  -12   25.00"), std::string::npos);
    Outcome check = xdb({"check", table});
    EXPECT_EQ(check.status, 0) << check.out;
}

TEST_F(Commands, ImportCreatesTableFromHeader)
{
    spit(file("cities.csv"),
         "CITY,PEOPLE:N:9,FOUNDED:D,NOTE:M\n"
         "Zürich,421878,0600-01-01,on the lake\n"
         "Köln,1084000,0050-01-01,\"on the Rhine, \"\"Cologne\"\"\"\n");
    std::string table = file("cities.dbf");
    std::string out = ok({"import", table, file("cities.csv"), "--create-from-header", "--encoding", "cp1252",
                          "--tag", "CITY=CITY"});
    EXPECT_NE(out.find("imported 2 rows"), std::string::npos);
    std::string info = ok({"info", table});
    EXPECT_NE(info.find("CITY        C      6"), std::string::npos) << info;  // sized to the longest value
    EXPECT_NE(info.find("code page  1252"), std::string::npos) << info;
    EXPECT_EQ(csv(table, {"--tag", "CITY"}), "CITY,PEOPLE,FOUNDED,NOTE\r\n"
                                             "Köln,1084000,0050-01-01,\"on the Rhine, \"\"Cologne\"\"\"\r\n"
                                             "Zürich,421878,0600-01-01,on the lake\r\n");
    // From standard input, columns in another order, fields left out blank.
    ok({"import", table, "-"}, "PEOPLE,CITY\n134000,Bern\n");
    EXPECT_EQ(csv(table, {"--tag", "CITY"}), "CITY,PEOPLE,FOUNDED,NOTE\r\n"
                                             "Bern,134000,,\r\n"
                                             "Köln,1084000,0050-01-01,\"on the Rhine, \"\"Cologne\"\"\"\r\n"
                                             "Zürich,421878,0600-01-01,on the lake\r\n");
}

TEST_F(Commands, CheckFindsADamagedIndexAndReindexRepairsIt)
{
    std::string table = make_people();
    Outcome clean = xdb({"check", table});
    EXPECT_EQ(clean.status, 0) << clean.out;
    EXPECT_NE(clean.out.find("clean"), std::string::npos);

    // Change the key of Smith in the first tag that holds it.
    std::string index = file("people.mdx");
    std::string bytes = slurp(index);
    size_t at = bytes.find("Smith       ");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'X';
    spit(index, bytes);
    Outcome damaged = xdb({"check", table});
    EXPECT_EQ(damaged.status, 1) << damaged.out;
    EXPECT_NE(damaged.out.find("FAULT"), std::string::npos) << damaged.out;
    EXPECT_NE(damaged.out.find("1 fault found"), std::string::npos) << damaged.out;

    std::string rebuilt = ok({"reindex", table});
    EXPECT_EQ(count_lines(rebuilt), 4u) << rebuilt;
    Outcome repaired = xdb({"check", table});
    EXPECT_EQ(repaired.status, 0) << repaired.out;
    EXPECT_EQ(first_column(csv(table, {"--tag", "NAME"})), (std::vector<std::string>{"Brown", "Jones, Al", "Smith"}));

    // A key that lost its record: the record's key is missing from the tag.
    mark_deleted(table, 1);
    EXPECT_EQ(xdb({"check", table}).status, 0);  // a deleted record may keep its keys
    ok({"reindex", table, "--tag", "name"});
    EXPECT_EQ(xdb({"check", table}).status, 0);
    EXPECT_EQ(first_column(csv(table, {"--tag", "NAME", "--deleted"}), 1),
              (std::vector<std::string>{"Brown", "Jones, Al"}));
}

TEST_F(Commands, CheckReportsBadMemoReferencesAndFiles)
{
    struct Case {
        const char* name;
        std::string file;     // the file changed
        size_t offset;        // from the start, or from the first record when in the table
        std::string bytes;
        std::string expect;
    };
    // Record 1 starts at header length 193 (5 fields); its NOTES field is the
    // last 10 bytes of the 40-byte record.
    const Case cases[] = {
        {"memo block beyond the file", "people.dbf", 193 + 30, "      9999", "block 9999 lies outside"},
        {"memo header with block size 0", "people.dbt", 18, std::string("\x00\x00\x00\x00", 4), "people.dbt cannot be opened"},
        {"index header version", "people.mdx", 0, "\x07", "people.mdx cannot be opened"},
        {"record count beyond the file", "people.dbf", 4, "\xFF\xFF\xFF\x7F", "records are missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string table = make_people();
        std::string bytes = slurp(file(c.file));
        ASSERT_LE(c.offset + c.bytes.size(), bytes.size());
        bytes.replace(c.offset, c.bytes.size(), c.bytes);
        spit(file(c.file), bytes);
        Outcome checked = xdb({"check", table});
        EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
        EXPECT_NE(checked.out.find("FAULT"), std::string::npos) << checked.out;
        EXPECT_NE(checked.out.find(c.expect), std::string::npos) << checked.out;
    }
}

TEST_F(Commands, CheckGoesOnPastATagThatCannotBeOpenedAndReindexRebuildsTheFile)
{
    std::string table = make_people();
    // The first tag-table entry (offset 512 + 32) names the unit of its tag
    // header; a root page of 1 there lies among the header units.
    std::string index = file("people.mdx");
    std::vector<uint8_t> bytes = xdbtest::read_file(index);
    ASSERT_GT(bytes.size(), 600u);
    size_t header = static_cast<size_t>(get_u32le(bytes.data() + 512 + 32)) * 512;
    ASSERT_LT(header + 4, bytes.size());
    put_u32le(bytes.data() + header, 1);
    xdbtest::write_file(index, bytes);

    Outcome checked = xdb({"check", table});
    EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("tag    BORN         FAULT: cannot be opened: xBase error:"), std::string::npos)
        << checked.out;
    for (const char* tag : {"NAME ", "NAMEBORN", "SALARY"})
        EXPECT_NE(checked.out.find(std::string("tag    ") + tag), std::string::npos) << tag << checked.out;
    EXPECT_NE(checked.out.find("1 fault found"), std::string::npos) << checked.out;

    // Such a tag cannot be erased in place: reindex builds a new index file.
    std::string rebuilt = ok({"reindex", table});
    EXPECT_NE(rebuilt.find("built a new index file"), std::string::npos) << rebuilt;
    Outcome repaired = xdb({"check", table});
    EXPECT_EQ(repaired.status, 0) << repaired.out;
    EXPECT_EQ(first_column(csv(table, {"--tag", "BORN"})), (std::vector<std::string>{"Smith", "Jones, Al", "Brown"}));
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().rfind(".xdb-", 0), std::string::npos);
}

TEST_F(Commands, CheckTellsWhatItCouldNotCheck)
{
    Outcome missing = xdb({"check", file("none.dbf")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(count_lines(missing.err), 1u);

    std::string not_table = file("LINKVL.dbf");
    xdbtest::copy_file(xdbtest::corpus("plc-project/CONN/LINKVL.dbf"), not_table);
    Outcome refused = xdb({"check", not_table});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("not a dBASE table"), std::string::npos) << refused.err;
}

TEST_F(Commands, PackKeepsExactlyTheLiveRecordsAndMemos)
{
    std::string table = file("notes.dbf");
    ok({"create", table, "--field", "ID:N:4", "--field", "TEXT:M", "--tag", "ID=ID", "--tag", "TEXT2=ID"});
    std::string rows = "ID,TEXT\n";
    std::string expected = "ID,TEXT\r\n";
    for (int id = 1; id <= 40; ++id) {
        // Memos of one to three blocks.
        std::string memo = "memo " + std::to_string(id) + " " + std::string(static_cast<size_t>(id) * 30, 'a' + id % 26);
        rows += std::to_string(id) + "," + memo + "\n";
        if (id % 3 != 0)
            expected += std::to_string(id) + "," + memo + "\r\n";
    }
    spit(file("notes.csv"), rows);
    ok({"import", table, file("notes.csv")});
    for (int id = 3; id <= 40; id += 3)
        mark_deleted(table, id);
    std::string before = ok({"info", table});

    std::string packed = ok({"pack", table});
    EXPECT_NE(packed.find("27 of 40 records kept, 13 deleted records removed"), std::string::npos) << packed;
    EXPECT_EQ(csv(table, {"--deleted"}).find("*,"), std::string::npos);
    EXPECT_EQ(csv(table), expected);
    EXPECT_EQ(csv(table, {"--tag", "ID"}), expected);
    Outcome checked = xdb({"check", table});
    EXPECT_EQ(checked.status, 0) << checked.out;
    std::string after = ok({"info", table});
    EXPECT_NE(after.find("records    27 of"), std::string::npos) << after;
    EXPECT_NE(after.find("keys 27"), std::string::npos) << after;
    // The live memos alone fill the fresh memo file.
    auto blocks_in_use = [](const std::string& info) {
        size_t at = info.find("blocks   ");
        return std::stoi(info.substr(at + 9));
    };
    EXPECT_LT(blocks_in_use(after), blocks_in_use(before));
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().rfind(".xdb-pack", 0), std::string::npos);
}

TEST_F(Commands, Cp850TextIsShownAndTakenInUtf8)
{
    std::string table = file("p850.dbf");
    ok({"create", table, "--encoding", "cp850", "--field", "NAME:C:10", "--field", "NOTE:M"});
    spit(file("p850.csv"), "NAME,NOTE\nMüller,Grüße aus Århus\n");
    ok({"import", table, file("p850.csv")});
    std::vector<uint8_t> bytes = xdbtest::read_file(table);
    ASSERT_GT(bytes.size(), 32u);
    EXPECT_EQ(bytes[29], 0x02);  // the language driver of code page 850
    std::string raw(bytes.begin(), bytes.end());
    EXPECT_NE(raw.find("M\x81ller"), std::string::npos);  // ü is 0x81 in code page 850
    EXPECT_EQ(csv(table), "NAME,NOTE\r\nMüller,Grüße aus Århus\r\n");
    // Shown raw, the same bytes are not UTF-8.
    EXPECT_EQ(csv(table, {"--encoding", "raw"}).find("Müller"), std::string::npos);
}

#ifndef _WIN32
TEST_F(Commands, Cp850TableOfAnotherWriter)
{
    if (std::system("/usr/bin/python3 -c 'import dbf' 2>/dev/null") != 0)
        GTEST_SKIP() << "needs Debian's python3-dbf";
    std::string table = file("peer.dbf");
    std::string script = "import dbf\n"
                         "t = dbf.Table(" + shell_quote(table) + ", 'name C(12); city C(10)', codepage='cp850', dbf_type='db3')\n"
                         "t.open(dbf.READ_WRITE)\n"
                         "t.append(('Øster', 'Zürich'))\n"
                         "t.append(('Ñoño', 'Kraków'))\n"
                         "t.close()\n";
    spit(file("peer.py"), script);
    ASSERT_EQ(std::system(("/usr/bin/python3 " + shell_quote(file("peer.py"))).c_str()), 0);
    EXPECT_EQ(csv(table), "NAME,CITY\r\nØster,Zürich\r\nÑoño,Kraków\r\n");
    EXPECT_NE(ok({"info", table}).find("code page  850"), std::string::npos);
}
#endif

TEST_F(Commands, FailuresAreOneLineWithTheFileAndStatusText)
{
    std::string table = make_people();
    xdbtest::copy_file(xdbtest::corpus("plc-project/CONN/LINKVL.dbf"), file("LINKVL.dbf"));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"missing table", {"dump", file("none.dbf")}, 1, "xdb: " + file("none.dbf") + ": no such table file\n"},
        {"not a table", {"info", file("LINKVL.dbf")}, 1, "LINKVL.dbf: not a dBASE table\n"},
        {"no such tag", {"dump", table, "--tag", "NOSUCH"}, 1, "tag NOSUCH: xBase error: Invalid tag name."},
        {"bad field", {"create", file("x.dbf"), "--field", "1X:C:5"}, 2, "xdb: field 1X:C:5"},
        {"bad field length", {"create", file("x.dbf"), "--field", "A:C:0"}, 1, "xBase error:"},
        {"long table name", {"create", file("longername.dbf"), "--field", "A:C:1"}, 1, "at most 8 characters"},
        {"unknown command", {"frobnicate"}, 2, "xdb: "},
        {"missing argument", {"find", table, "--tag", "NAME"}, 2, "KEY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = xdb(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(count_lines(run.err), 1u) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.err.rfind("xdb: ", 0), 0u) << run.err;
    }
}

TEST_F(Commands, HelpDescribesEveryCommand)
{
    std::string help = ok({"--help"});
    for (const char* command : {"demo", "info", "dump", "find", "create", "import", "check", "reindex", "pack"})
        EXPECT_NE(help.find(command), std::string::npos) << command;
    std::string dump_help = ok({"dump", "--help"});
    for (const char* option : {"--tag", "--format", "--deleted", "--limit", "--encoding"})
        EXPECT_NE(dump_help.find(option), std::string::npos) << option;
}

TEST_F(Commands, DemoMakesATableThatChecksClean)
{
    std::string folder = file("demo");
    std::string out = ok({"demo", folder});
    for (const char* expected : {"records    3000", "CITYNAME", "CITY+NAME", "keys 3000", "Zürich", "people.mdx"})
        EXPECT_NE(out.find(expected), std::string::npos) << expected;
    Outcome checked = xdb({"check", folder + "/people.dbf"});
    EXPECT_EQ(checked.status, 0) << checked.out;
    nlohmann::json rows = nlohmann::json::parse(ok({"dump", folder + "/people.dbf", "--format", "json", "--tag",
                                                    "SALARY", "--limit", "50"}));
    ASSERT_EQ(rows.size(), 50u);
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_LE(rows[i - 1]["SALARY"].get<double>(), rows[i]["SALARY"].get<double>());
}

}  // namespace

namespace {

#ifndef _WIN32
// The C host of the README, built with the C compiler of this build and run
// on the demo table.
TEST_F(Commands, ReadmeHostExampleWalksTheDemoTable)
{
    std::string readme = slurp(std::string(XDB_SOURCE_DIR) + "/README.md");
    size_t start = readme.find("```c\n");
    ASSERT_NE(start, std::string::npos);
    start += 5;
    size_t end = readme.find("```", start);
    ASSERT_NE(end, std::string::npos);
    spit(file("host.c"), readme.substr(start, end - start));

    std::string folder = file("demo");
    ok({"demo", folder});
    std::string library = fs::path(XDB_LIBRARY_PATH).parent_path().string();
    std::string compile = std::string(XDB_C_COMPILER) + " " + XDB_C_FLAGS + " -std=c11 -I" +
                          shell_quote(std::string(XDB_SOURCE_DIR) + "/include") + " " + shell_quote(file("host.c")) + " -o " +
                          shell_quote(file("host")) + " -L" + shell_quote(library) + " -lxdb -Wl,-rpath," + shell_quote(library);
    ASSERT_EQ(std::system(compile.c_str()), 0) << compile;
    std::string run = "cd " + shell_quote(folder) + " && " + shell_quote(file("host")) + " >" + shell_quote(file("host.txt"));
    ASSERT_EQ(std::system(run.c_str()), 0);
    std::string out = slurp(file("host.txt"));
    EXPECT_EQ(count_lines(out), 5u) << out;
    // The first record in name order, as the demo's own dump shows it.
    std::string first = first_column(ok({"dump", folder + "/people.dbf", "--tag", "NAME", "--limit", "1", "--format",
                                         "csv", "--encoding", "raw"}))
                            .at(0);
    EXPECT_NE(out.find(first), std::string::npos) << out;
    EXPECT_NE(out.find("Record "), std::string::npos) << out;
}
#endif

}  // namespace

namespace {

// Tags that the driver's create cannot make: descending and unique, added
// with the engine; reindex fills them keeping their options.
// A numeric tag as another writer stores it (zero as 34 01 00 ..., digit
// counts in byte 1): check finds it clean, and find gives every zero.
TEST_F(Commands, CheckAndFindReadAnotherWritersNumericKeys)
{
    std::string table = file("values.dbf");
    ok({"create", table, "--field", "ID:C:2", "--field", "VALUE:N:8:2", "--tag", "ID=ID"});
    std::string rows = "ID,VALUE\n";
    for (size_t i = 0; i < xdbtest::writer_numbers().size(); ++i)
        rows += std::to_string(i + 1) + "," + std::to_string(xdbtest::writer_numbers()[i].value) + "\n";
    spit(file("values.csv"), rows);
    ok({"import", table, file("values.csv")});
    // The tool keys numbers as text; a numeric tag is made through the
    // engine and filled by reindex, then given the writer's keys.
    ASSERT_EQ(eng_start(2000, 0x100), 0);
    int32_t index = -1;
    ASSERT_EQ(mdx_open(&index, file("values.mdx").c_str(), 0), 0);
    EXPECT_EQ(mdx_tag_create(index, "VALUE", 'N', "VALUE", 12), 0);
    EXPECT_EQ(mdx_close(index), 0);
    eng_stop();
    ok({"reindex", table, "--tag", "VALUE"});
    ASSERT_EQ(eng_start(2000, 0x100), 0);
    xdbtest::patch_leaf_keys(file("values.mdx"), "VALUE", xdbtest::writer_keys());
    eng_stop();

    Outcome checked = xdb({"check", table});
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_NE(checked.out.find("clean"), std::string::npos) << checked.out;

    struct Case {
        std::string mode;
        std::string key;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"exact", "0", {"4", "5"}},
        {"le", "0", {"1", "2", "3", "4", "5"}},
        {"ge", "0", {"4", "5", "6", "7", "8"}},
        {"le", "0.01", {"1", "2", "3", "4", "5"}},
        {"ge", "-0.01", {"4", "5", "6", "7", "8"}},
        {"exact", "0.05", {"6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode + " " + c.key);
        Outcome run = xdb({"find", table, "--tag", "VALUE", "--mode", c.mode, "--format", "csv", c.key});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(first_column(run.out), c.ids);
    }
}

TEST_F(Commands, ReindexKeepsOptionsAndFindWalksDescendingAndUniqueTags)
{
    std::string table = file("letters.dbf");
    ok({"create", table, "--field", "NAME:C:8", "--field", "N:N:3", "--tag", "NAME=NAME"});
    spit(file("letters.csv"), "NAME,N\nb,1\na,2\nc,3\na,4\n");
    ok({"import", table, file("letters.csv")});
    ASSERT_EQ(eng_start(2000, 0x100), 0);
    int32_t index = -1;
    ASSERT_EQ(mdx_open(&index, file("letters.mdx").c_str(), 0), 0);
    EXPECT_EQ(mdx_tag_create(index, "DNAME", 'C' | TAG_OPTION_DESCENDING, "NAME", 8), 0);
    EXPECT_EQ(mdx_tag_create(index, "UNAME", 'C' | TAG_OPTION_UNIQUE, "NAME", 8), 0);
    EXPECT_EQ(mdx_close(index), 0);
    eng_stop();

    ok({"reindex", table});
    std::string info = ok({"info", table});
    EXPECT_NE(info.find("DNAME       C   8  desc      keys 4"), std::string::npos) << info;
    EXPECT_NE(info.find("UNAME       C   8  unique    keys 3"), std::string::npos) << info;
    Outcome checked = xdb({"check", table});
    EXPECT_EQ(checked.status, 0) << checked.out;

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> numbers;  // column N of the records found
    };
    const Case cases[] = {
        {{"dump", table, "--tag", "DNAME"}, {"3", "1", "2", "4"}},
        {{"dump", table, "--tag", "UNAME"}, {"2", "1", "3"}},
        {{"find", table, "--tag", "DNAME", "a"}, {"2", "4"}},
        {{"find", table, "--tag", "DNAME", "--mode", "ge", "b"}, {"3", "1"}},
        {{"find", table, "--tag", "DNAME", "--mode", "le", "b"}, {"1", "2", "4"}},
        {{"find", table, "--tag", "UNAME", "a"}, {"2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1 + 2] + " " + c.args.back());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--format", "csv"});
        EXPECT_EQ(first_column(ok(args), 1), c.numbers);
    }
}

}  // namespace

namespace {

// A dBASE III table of another writer (version 0x83, terminated memos,
// record 3 deleted) stays at its level through pack, and a peer reads it.
TEST_F(Commands, PackKeepsTheTableLevel)
{
    std::string table = file("class.dbf");
    xdbtest::copy_file(xdbtest::corpus("java-fixtures/class.dbf"), table);
    xdbtest::copy_file(xdbtest::corpus("java-fixtures/class.dbt"), file("class.dbt"));
    std::string live = csv(table);
    EXPECT_EQ(first_column(csv(table, {"--deleted"})), (std::vector<std::string>{"", "", "*", ""}));

    ok({"pack", table});
    EXPECT_EQ(csv(table), live);
    EXPECT_EQ(csv(table, {"--deleted"}).find("\r\n*,"), std::string::npos);
    EXPECT_EQ(xdbtest::read_file(table).at(0), 0x83);
    EXPECT_NE(ok({"info", table}).find("terminated (0x1A), 512-byte blocks"), std::string::npos);
    Outcome checked = xdb({"check", table});
    EXPECT_EQ(checked.status, 0) << checked.out;

#ifndef _WIN32  // the peer is a program of the build machine
    if (std::system("/usr/bin/python3 -c 'import dbfread' 2>/dev/null") != 0)
        GTEST_SKIP() << "the peer check needs Debian's python3-dbfread";
    std::string count = "/usr/bin/python3 -c 'import sys, dbfread; print(len(list(dbfread.DBF(sys.argv[1], "
                        "encoding=\"latin-1\"))))' " + shell_quote(table) + " >" + shell_quote(file("count.txt"));
    ASSERT_EQ(std::system(count.c_str()), 0);
    EXPECT_EQ(slurp(file("count.txt")), "3\n");
#endif
}

}  // namespace

namespace {

// A table of another writer: numbers keep their stored digits (an F(20,18)
// field has more than a double holds), memos their line breaks.
TEST_F(Commands, DumpShowsAnotherWritersTableAsStored)
{
    std::string table = file("dbase_8b.dbf");
    xdbtest::copy_file(xdbtest::corpus("gem-fixtures/dbase_8b.dbf"), table);
    xdbtest::copy_file(xdbtest::corpus("gem-fixtures/dbase_8b.dbt"), file("dbase_8b.dbt"));
    std::string out = csv(table, {"--limit", "2"});
    EXPECT_EQ(out, "CHARACTER,NUMERICAL,DATE,LOGICAL,FLOAT,MEMO\r\n"
                   "One,1.00,1970-01-01,T,1.234567890123460000,\"First memo\r\n\"\r\n"
                   "Two,2.00,1970-12-31,T,2.000000000000000000,Second memo\r\n");
    nlohmann::json rows = nlohmann::json::parse(ok({"dump", table, "--format", "json"}));
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_DOUBLE_EQ(rows[0]["FLOAT"].get<double>(), 1.23456789012346);
}

}  // namespace

namespace {

#ifndef _WIN32
// What create and import write is what other dBASE readers read, code page
// included: they take it from the language-driver byte.
TEST_F(Commands, PeersReadWhatCreateAndImportWrite)
{
    if (std::system("/usr/bin/python3 -c 'import dbf, dbfread' 2>/dev/null") != 0)
        GTEST_SKIP() << "needs Debian's python3-dbf and python3-dbfread";
    std::string table = file("peers.dbf");
    ok({"create", table, "--encoding", "cp850", "--field", "NAME:C:10", "--field", "BORN:D", "--field", "PAY:N:8:2",
        "--field", "OK:L", "--tag", "NAME=NAME"});
    ok({"import", table, "-"}, "NAME,BORN,PAY,OK\nMüller,1980-02-29,12.5,T\nØster,,-3,F\n");
    struct Case {
        const char* peer;
        std::string script;
    };
    const Case cases[] = {
        {"python3-dbfread", "import sys, dbfread\n"
                            "for r in dbfread.DBF(sys.argv[1]):\n"
                            "    print(r['NAME'], r['BORN'], r['PAY'], r['OK'], sep='|')\n"},
        {"python3-dbf", "import sys, dbf\n"
                        "t = dbf.Table(sys.argv[1]); t.open()\n"
                        "for r in t:\n"
                        "    print(r.name.rstrip(), r.born, float(r.pay), r.ok, sep='|')\n"
                        "t.close()\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        spit(file("peer.py"), c.script);
        std::string command = "/usr/bin/python3 " + shell_quote(file("peer.py")) + " " + shell_quote(table) + " >" +
                              shell_quote(file("peer.txt"));
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(slurp(file("peer.txt")), "Müller|1980-02-29|12.5|True\nØster|None|-3.0|False\n");
    }
}
#endif

}  // namespace

namespace {

// A table without memo fields reads the same whatever file of its memo
// file's name stands beside it: the file is not opened, and is left alone.
TEST_F(Commands, AMemoFileBesideATableWithoutMemoFieldsIsNotOpened)
{
    std::string table = file("plain.dbf");
    ok({"create", table, "--field", "NAME:C:8", "--field", "N:N:4", "--tag", "NAME=NAME"});
    ok({"import", table, "-"}, "NAME,N\nb,1\na,2\n");
    ASSERT_EQ(xdbtest::read_file(table).at(0), 0x03);
    const std::string expected = "NAME,N\r\nb,1\r\na,2\r\n";
    ASSERT_EQ(csv(table), expected);
    std::string garbage(600, '\xFF');
    spit(file("plain.dbt"), garbage);

    EXPECT_EQ(csv(table), expected);
    EXPECT_EQ(csv(table, {"--tag", "NAME"}), "NAME,N\r\na,2\r\nb,1\r\n");
    std::string info = ok({"info", table});
    EXPECT_NE(info.find("memo       none"), std::string::npos) << info;
    EXPECT_NE(info.find("1 tags"), std::string::npos) << info;
    Outcome checked = xdb({"check", table});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("tag    NAME         ok"), std::string::npos) << checked.out;
    ok({"pack", table});
    EXPECT_EQ(csv(table), expected);
    EXPECT_EQ(slurp(file("plain.dbt")), garbage);

    // The inverse: a table with memo fields still fails on such a file.
    std::string people = make_people();
    spit(file("people.dbt"), garbage);
    Outcome dumped = xdb({"dump", people});
    EXPECT_EQ(dumped.status, 1);
    EXPECT_NE(dumped.err.find("people.dbt"), std::string::npos) << dumped.err;
}

}  // namespace

namespace {

// Sets the language-driver byte (header offset 29) of a table.
void
set_language_driver(const std::string& table, uint8_t driver)
{
    std::vector<uint8_t> bytes = xdbtest::read_file(table);
    ASSERT_GT(bytes.size(), 32u);
    bytes[29] = driver;
    xdbtest::write_file(table, bytes);
}

// Header bytes that other writers put there name the code page the text is
// in, 0x1B and 0x22 among them.
TEST_F(Commands, LanguageDriverBytesOfOtherWritersAreRead)
{
    struct Case {
        const char* name;
        const char* encoding;  // the code page the text is written in
        uint8_t driver;        // the byte another writer records for it
        std::string text;
        std::string info;
    };
    const Case cases[] = {
        {"English OEM (U.S.)", "cp437", 0x1B, "Müller Straße", "code page  437 (language driver 0x1B)"},
        {"Hungarian OEM", "cp852", 0x22, "Győr Łódź", "code page  852 (language driver 0x22)"},
        {"Spanish ANSI", "cp1252", 0x59, "Peña €5", "code page  1252 (language driver 0x59)"},
        {"Russian OEM", "cp866", 0x26, "Мир", "code page  866 (language driver 0x26)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string table = file("ldid.dbf");
        ok({"create", table, "--force", "--encoding", c.encoding, "--field", "NAME:C:20"});
        ok({"import", table, "-"}, "NAME\n" + c.text + "\n");
        set_language_driver(table, c.driver);
        Outcome run = xdb({"dump", table, "--format", "csv"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "NAME\r\n" + c.text + "\r\n");
        EXPECT_EQ(run.err, "");
        std::string info = ok({"info", table});
        EXPECT_NE(info.find(c.info), std::string::npos) << info;
    }
}

// A .cpg file beside a table whose header names no code page gives it;
// --encoding wins over it, and so does the header's byte.
TEST_F(Commands, CodePageFileBesideTheTable)
{
    std::string table = file("cafe.dbf");
    ok({"create", table, "--encoding", "cp1252", "--field", "NAME:C:8"});
    ok({"import", table, "-"}, "NAME\ncafé\n");  // stored as 63 61 66 E9
    set_language_driver(table, 0);
    struct Case {
        const char* name;
        const char* cpg_file;  // nullptr: none
        std::string cpg;
        std::vector<std::string> options;
        std::string shown;
        std::string info;
        std::string warning;  // on standard error; "" for none
    };
    const Case cases[] = {
        {"none: code page 437", nullptr, "", {}, "cafΘ",
         "code page  437 (assumed: language driver 0x00 and no .cpg file)", ""},
        {"a Windows number", "cafe.cpg", "1252", {}, "café", "code page  1252 (from cafe.cpg", ""},
        {"an iconv name", "cafe.cpg", "ISO-8859-1\r\n", {}, "café", "code page  ISO-8859-1 (from cafe.cpg", ""},
        {"the 8859 form", "cafe.cpg", "88591", {}, "café", "code page  ISO-8859-1", ""},
        {"CP and a number, name in capitals", "CAFE.CPG", "CP1251\n", {}, "cafй", "code page  1251 (from CAFE.CPG",
         ""},
        {"UTF-8", "cafe.cpg", "UTF-8", {}, "caf\xEF\xBF\xBD", "code page  UTF-8 (from cafe.cpg",
         "warning: 1 byte of text could not be converted from code page UTF-8"},
        {"--encoding wins", "cafe.cpg", "CP1251", {"--encoding", "latin1"}, "café",
         "code page  ISO-8859-1 (from --encoding", ""},
        {"not a code page", "cafe.cpg", "OEM", {}, "cafΘ",
         "code page  437 (assumed: language driver 0x00, and cafe.cpg", "\"OEM\" names no code page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file("cafe.cpg"));
        std::filesystem::remove(file("CAFE.CPG"));
        if (c.cpg_file)
            spit(file(c.cpg_file), c.cpg);
        std::vector<std::string> args = {"dump", table, "--format", "csv"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Outcome run = xdb(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "NAME\r\n" + c.shown + "\r\n");
        if (c.warning.empty())
            EXPECT_EQ(run.err, "");
        else
            EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
        std::vector<std::string> info_args = {"info", table};
        info_args.insert(info_args.end(), c.options.begin(), c.options.end());
        std::string info = ok(info_args);
        EXPECT_NE(info.find(c.info), std::string::npos) << info;
    }
    // A byte that names a code page wins over the file.
    spit(file("cafe.cpg"), "CP1251");
    set_language_driver(table, 0x03);
    EXPECT_EQ(csv(table), "NAME\r\ncafé\r\n");
}

TEST_F(Commands, EncodingTakesAnyIconvName)
{
    std::string table = file("names.dbf");
    struct Case {
        const char* encoding;
        std::string text;
        std::string stored;  // the bytes in the table
        uint8_t driver;
        const char* cpg;  // the .cpg file written, or nullptr
    };
    const Case cases[] = {
        {"windows-1252", "café", "caf\xE9", 0x03, nullptr},
        {"IBM850", "Müller", "M\x81ller", 0x02, nullptr},
        {"koi8-r", "Мир", "\xED\xC9\xD2", 0, "KOI8-R"},
        {"latin1", "café", "caf\xE9", 0, "ISO-8859-1"},
        {"iso-8859-2", "Łódź", "\xA3\xF3" "d\xBC", 0, "ISO-8859-2"},
        {"utf-8", "Мир €", "Мир €", 0, "UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        Outcome created = xdb({"create", table, "--force", "--encoding", c.encoding, "--field", "NAME:C:12"});
        EXPECT_EQ(created.status, 0) << created.err;
        // A code page without a byte is said so, once, and written to NAME.cpg.
        EXPECT_EQ(count_lines(created.err), c.cpg ? 1u : 0u) << created.err;
        ok({"import", table, "-"}, "NAME\n" + c.text + "\n");
        std::vector<uint8_t> bytes = xdbtest::read_file(table);
        ASSERT_GT(bytes.size(), 32u);
        EXPECT_EQ(bytes[29], c.driver);
        std::string raw(bytes.begin(), bytes.end());
        EXPECT_NE(raw.find(c.stored), std::string::npos);
        EXPECT_EQ(std::filesystem::exists(file("names.cpg")), c.cpg != nullptr);
        if (c.cpg)
            EXPECT_EQ(slurp(file("names.cpg")), c.cpg);
        // Read back with no option: from the byte or the .cpg file.
        EXPECT_EQ(csv(table), "NAME\r\n" + c.text + "\r\n");
    }

    // Unknown names are usage errors that name them; nothing is made.
    struct Refused {
        std::vector<std::string> args;
        const char* name;
    };
    const Refused refused[] = {
        {{"dump", table, "--encoding", "koi9"}, "koi9"},
        {{"info", table, "--encoding", "latin1//TRANSLIT"}, "latin1//TRANSLIT"},
        {{"create", file("other.dbf"), "--field", "A:C:1", "--encoding", "cp99999"}, "cp99999"},
        {{"create", file("other.dbf"), "--field", "A:C:1", "--encoding", "raw"}, "raw"},
        {{"import", file("other.dbf"), "-", "--create-from-header", "--encoding", "nonesuch"}, "nonesuch"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        Outcome run = xdb(r.args, "A\nx\n");
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(count_lines(run.err), 1u) << run.err;
        EXPECT_NE(run.err.find(r.name), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(file("other.dbf")));
    }

    // A table made again without a code page loses the old .cpg file.
    ok({"create", table, "--force", "--field", "NAME:C:12"});
    EXPECT_FALSE(std::filesystem::exists(file("names.cpg")));
    // An import that makes its table writes one; a failed one takes it away.
    ok({"import", file("made.dbf"), "-", "--create-from-header", "--encoding", "utf-8"}, "NAME\nМир\n");
    EXPECT_EQ(slurp(file("made.cpg")), "UTF-8");
    EXPECT_EQ(csv(file("made.dbf")), "NAME\r\nМир\r\n");
    Outcome failed = xdb({"import", file("gone.dbf"), "-", "--create-from-header", "--encoding", "utf-8"},
                         "N:N:2\n1\n123\n");
    EXPECT_EQ(failed.status, 1);
    EXPECT_FALSE(std::filesystem::exists(file("gone.dbf")));
    EXPECT_FALSE(std::filesystem::exists(file("gone.cpg")));
}

// A byte that the code page cannot convert is shown as U+FFFD in every
// format, and one warning at the end counts them and names the table.
TEST_F(Commands, UnconvertibleBytesAreReplacedAndCounted)
{
    std::string table = file("bytes.dbf");
    ok({"create", table, "--encoding", "cp1252", "--field", "NAME:C:6", "--field", "NOTE:M"});
    ok({"import", table, "-"}, "NAME,NOTE\nabcdef,x\nplain,y\n");
    std::vector<uint8_t> bytes = xdbtest::read_file(table);
    std::string raw(bytes.begin(), bytes.end());
    size_t at = raw.find("abcdef");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 1] = 0x81;  // undefined in 1252
    bytes[at + 3] = 0x8D;  // undefined in 1252
    xdbtest::write_file(table, bytes);
    const std::string shown = "a\xEF\xBF\xBD" "c\xEF\xBF\xBD" "ef";
    const std::string warning = "xdb: " + table + ": warning: 2 bytes of text could not be converted from code page "
                                "1252 and are shown as U+FFFD\n";

    Outcome csv_run = xdb({"dump", table, "--format", "csv"});
    EXPECT_EQ(csv_run.status, 0);
    EXPECT_EQ(csv_run.out, "NAME,NOTE\r\n" + shown + ",x\r\nplain,y\r\n");
    EXPECT_EQ(csv_run.err, warning);

    Outcome json_run = xdb({"dump", table, "--format", "json"});
    EXPECT_EQ(json_run.status, 0);
    nlohmann::json rows = nlohmann::json::parse(json_run.out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["NAME"].get<std::string>(), shown);
    EXPECT_EQ(json_run.err, warning);

    Outcome text_run = xdb({"dump", table});
    EXPECT_EQ(text_run.status, 0);
    EXPECT_NE(text_run.out.find(shown), std::string::npos) << text_run.out;
    EXPECT_EQ(text_run.err, warning);

    Outcome found = xdb({"dump", table, "--format", "csv", "--limit", "0"});
    EXPECT_EQ(found.err, "");  // nothing shown, nothing counted

    // Raw bytes are UTF-8 or replaced, never passed on.
    Outcome raw_run = xdb({"dump", table, "--format", "csv", "--encoding", "raw"});
    EXPECT_EQ(raw_run.status, 0);
    EXPECT_EQ(xdbtool::sanitize_utf8(raw_run.out), raw_run.out);
    EXPECT_NE(raw_run.err.find("warning: 2 bytes"), std::string::npos) << raw_run.err;
}

// A table that names no code page, and has no .cpg file, is read as code
// page 437: German DOS text of another writer.
TEST_F(Commands, ATableWithoutACodePageIsReadAs437)
{
    std::string table = file("b_daten.DBF");
    xdbtest::copy_file(xdbtest::corpus("java-fixtures/b_daten.DBF"), table);
    xdbtest::copy_file(xdbtest::corpus("java-fixtures/b_daten.DBt"), file("b_daten.DBt"));
    Outcome run = xdb({"dump", table, "--format", "csv", "--limit", "20"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Indik.Schlüssel"), std::string::npos);
    EXPECT_EQ(xdbtool::sanitize_utf8(run.out), run.out);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(ok({"info", table}).find("code page  437 (assumed: language driver 0x00 and no .cpg file)"),
              std::string::npos);
}

// Text that the assumed 437 cannot hold is refused with a word on where
// the code page came from and how to name another.
TEST_F(Commands, AnImportIntoTheAssumedCodePageSaysHowToNameAnother)
{
    spit(file("u.csv"), "NAME\nJo\xC3\xA3o\n");
    Outcome refused = xdb({"import", file("n.dbf"), file("u.csv"), "--create-from-header"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("code page 437 cannot hold (the table names no code page and 437 is assumed; "
                               "--encoding names another"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(xdb({"import", file("n.dbf"), file("u.csv"), "--create-from-header", "--encoding", "cp1252"}).status, 0);
    EXPECT_NE(csv(file("n.dbf")).find("Jo\xC3\xA3o"), std::string::npos);
}

}  // namespace
