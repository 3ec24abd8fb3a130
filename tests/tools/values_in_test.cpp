// What create and import write, end to end through build/xdb: existing files
// kept unless --force, names and C lengths that real tables use, numeric and
// date tags that sort by value, types taken from CSV rows, the typed CSV
// header read back into the same table, and other programs reading what
// import writes.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tool_runner.h"
#include "support/test_support.h"

namespace {

using xdbtest::Outcome;
using xdbtest::shell_quote;
using xdbtest::slurp;
using xdbtest::spit;

namespace fs = std::filesystem;
using xdbtest::TempDir;

// The tests' common ground: googletest builds a new fixture, and with it a new TempDir, for each
// test. `xdb` quotes each argument for the command line, while `run_command` passes its text on as
// it is, for tests that need redirections or variables.
class ValuesIn : public ::testing::Test {
protected:
    TempDir dir;

    std::string file(const std::string& name) const { return dir.file(name); }

    Outcome run_command(const std::string& command) { return xdbtest::run_shell(dir, command); }

    Outcome xdb(const std::vector<std::string>& args) { return xdbtest::run_xdb(dir, args); }

    // Runs the tool where success is expected and returns its standard output. A failure is
    // recorded with EXPECT, since ASSERT can't be used in a function that returns a value; the
    // test goes on with whatever output there was. `args` must not be empty, as args[0] names the
    // command in the message.
    std::string ok(const std::vector<std::string>& args)
    {
        Outcome run = xdb(args);
        EXPECT_EQ(run.status, 0) << args[0] << ": " << run.err;
        return run.out;
    }

    // The records of a table as CSV, header row first.
    std::string csv(const std::string& table) { return ok({"dump", table, "--format", "csv"}); }
};

// The first column of each CSV line after the header.
std::vector<std::string>
first_column(const std::string& csv)
{
    std::vector<std::string> values;
    std::istringstream in(csv);
    std::string line;
    // The header row is read and dropped.
    std::getline(in, line);
    while (std::getline(in, line)) {
        // The dump ends its lines in CR LF and getline takes off only the LF, so a table of one
        // column would keep the CR in its value.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The cut is at the first comma, with no regard to quotes, so it suits only first columns
        // without commas. A line with no comma is taken whole, and an empty first cell gives "",
        // so the count of values is still the count of records.
        values.push_back(line.substr(0, line.find(',')));
    }
    return values;
}

// Each case puts a file in the way of the command, expects a refusal that leaves it untouched,
// then repeats the command with --force and expects a readable table.
TEST_F(ValuesIn, CreateKeepsExistingFilesUnlessForced)
{
    struct Case {
        const char* name;
        const char* existing;               // the file there before
        std::vector<std::string> args;      // the command, without --force
    };
    const std::string table = file("t.dbf");
    const std::string csv_file = file("rows.csv");
    // The "t.MDX" case differs from the one before only in the spelling of the file there, which
    // the tool must still find where file names are case-sensitive.
    const Case cases[] = {
        {"table", "t.dbf", {"create", table, "--field", "A:C:4"}},
        {"memo file of an M field", "t.dbt", {"create", table, "--field", "A:C:4", "--field", "NOTE:M"}},
        {"index file of a tag", "t.mdx", {"create", table, "--field", "A:C:4", "--tag", "A=A"}},
        {"index file named in another case", "t.MDX", {"create", table, "--field", "A:C:4", "--tag", "A=A"}},
        {"table made by an import", "t.dbf", {"import", table, csv_file, "--create-from-header", "--no-progress"}},
    };
    // Written once, before the loop, because the import case reads it; the cleanup in the loop
    // spares it by name.
    spit(csv_file, "A\nnew\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files left by the case before, such as its forced table, would be refused in place of
        // the one under test.
        for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename() != "rows.csv")
                fs::remove(entry.path());
        const std::string existing = file(c.existing);
        spit(existing, "keep me");
        Outcome refused = xdb(c.args);
        EXPECT_EQ(refused.status, 1);
        // The message gives the name as the file there spells it, t.MDX in that case.
        EXPECT_EQ(refused.err, "xdb: " + existing + ": the file exists; give --force to replace it\n");
        EXPECT_EQ(slurp(existing), "keep me");
        EXPECT_EQ(refused.out, "");
        // In the table cases the file in the way is t.dbf itself, so it exists anyway. In the
        // others its absence shows that the memo or index file was checked before the table was
        // made.
        if (std::string(c.existing) != "t.dbf")
            EXPECT_FALSE(fs::exists(table)) << "nothing is made when one file is refused";

        std::vector<std::string> forced = c.args;
        forced.push_back("--force");
        fs::remove(existing);  // a file of another case's name would stay beside the new one
        spit(existing, "replace me");
        Outcome replaced = xdb(forced);
        EXPECT_EQ(replaced.status, 0) << replaced.err;
        // The dump starts with the header row, so "A" shows that the new file reads as a table
        // with field A, where "replace me" stood before.
        EXPECT_EQ(csv(table).substr(0, 1), "A");
    }
}

// Follows fields longer than a single length byte can hold from create through import, the bytes
// of the file, find and pack, then checks two tables that must be refused.
TEST_F(ValuesIn, NamesBeginningWithAnUnderscoreAndLongTextFields)
{
    const std::string table = file("eng.dbf");
    const std::string long_text(3000, 'x');
    // The fields take 6 + 254 + 300 + 3000 = 3560 bytes, within the 4,000 that a record may have.
    ok({"create", table, "--field", "_ID:N:6", "--field", "_SKZ:C:254", "--field", "WIDE:C:300", "--field",
        "HUGE:C:3000", "--tag", "_BYID=_ID"});
    // The "!" is byte 300 of WIDE, so a value cut at 254 or 255 bytes would lose it and fail the
    // comparison.
    spit(file("rows.csv"), "_ID,_SKZ,WIDE,HUGE\n7," + std::string(254, 's') + "," + std::string(299, 'w') + "!," +
                               long_text + "\n");
    ok({"import", table, file("rows.csv"), "--no-progress"});
    EXPECT_EQ(csv(table), "_ID,_SKZ,WIDE,HUGE\r\n7," + std::string(254, 's') + "," + std::string(299, 'w') + "!," +
                              long_text + "\r\n");

    // A C field past 255 bytes keeps its length's high byte in the decimals
    // byte of its descriptor, as other writers store it (descriptors from
    // byte 32, 32 bytes each; length at 16, decimals at 17).
    std::vector<uint8_t> bytes = xdbtest::read_file(table);
    // 160 bytes are the 32 of the file header and four descriptors of 32; the reads below stay
    // inside them.
    ASSERT_GT(bytes.size(), 32u * 5);
    const struct {
        // Fields count from 1, so the descriptor of field n begins at byte 32 * n, right after the
        // file header for n = 1.
        int field;
        uint8_t low, high;
    } lengths[] = {{2, 254, 0}, {3, 300 & 0xFF, 300 >> 8}, {4, 3000 & 0xFF, 3000 >> 8}};
    // 300 is 1 * 256 + 44, stored as 44 and 1; 3000 is 11 * 256 + 184, stored as 184 and 11. 254
    // fits the low byte and leaves the high one 0.
    for (const auto& l : lengths) {
        SCOPED_TRACE(l.field);
        EXPECT_EQ(bytes[32u * static_cast<size_t>(l.field) + 16], l.low);
        EXPECT_EQ(bytes[32u * static_cast<size_t>(l.field) + 17], l.high);
    }
    std::string info = ok({"info", table});
    EXPECT_NE(info.find("WIDE        C    300"), std::string::npos) << info;
    EXPECT_NE(info.find("_BYID"), std::string::npos) << info;
    EXPECT_EQ(ok({"find", table, "--tag", "_BYID", "--format", "csv", "7"}).substr(0, 17), "_ID,_SKZ,WIDE,HUG");

    // A pack makes the long fields again as they were.
    ok({"pack", table, "--no-progress"});
    EXPECT_EQ(csv(table), "_ID,_SKZ,WIDE,HUGE\r\n7," + std::string(254, 's') + "," + std::string(299, 'w') + "!," +
                              long_text + "\r\n");
    // Pack rewrites the table it is given, so it works on a copy and the corpus stays as it is.
    xdbtest::copy_file(xdbtest::corpus("java-fixtures/BALSET.DBF"), file("BALSET.DBF"));
    const std::string balset = csv(file("BALSET.DBF"));
    ok({"pack", file("BALSET.DBF"), "--no-progress"});
    EXPECT_EQ(csv(file("BALSET.DBF")), balset);

    // What still does not fit: a name that begins with a digit, a record
    // past 4,000 bytes.
    Outcome digit = xdb({"create", file("d.dbf"), "--field", "1A:C:4"});
    EXPECT_EQ(digit.status, 2) << digit.err;
    // The fields make 4,000 bytes, and the deletion flag that begins each dBASE record makes it
    // 4,001, one too many.
    Outcome wide = xdb({"create", file("w.dbf"), "--field", "A:C:3000", "--field", "B:C:1000"});
    EXPECT_EQ(wide.status, 1);
    EXPECT_NE(wide.err.find("w.dbf"), std::string::npos) << wide.err;
    EXPECT_FALSE(fs::exists(file("w.dbf")));
}

// The tags must order their keys as numbers and dates. As text, "12" would come before "3", and
// negative numbers would not run from the lowest up.
TEST_F(ValuesIn, TagsOverOneNumberOrDateSortByValue)
{
    const std::string table = file("sorted.dbf");
    // BYCD joins text and a date; info must show its expression as C+DTOS(D), not as it was typed.
    ok({"create", table, "--field", "N:N:6", "--field", "F:F:8:2", "--field", "D:D", "--field", "C:C:3", "--tag",
        "BYN=N", "--tag", "BYF=F", "--tag", "BYD=D", "--tag", "BYCD=C+D"});
    // N, F and D each put the five rows in a different order, so a search that used the wrong tag
    // would give another list.
    spit(file("rows.csv"),
         "N,F,D,C\n0,0.5,2000-01-01,a\n3,-1.25,1999-12-31,b\n-5,12,2010-06-15,c\n12,-10,1969-07-20,d\n"
         "-10,3.75,2000-02-29,e\n");
    ok({"import", table, file("rows.csv"), "--no-progress"});
    std::string info = ok({"info", table});
    for (const char* expected : {"BYN         N  12", "BYF         N  12", "BYD         D   8", "C+DTOS(D)"})
        EXPECT_NE(info.find(expected), std::string::npos) << expected << "\n" << info;

    struct Case {
        const char* name;
        const char* tag;
        const char* key;
        std::vector<std::string> first;  // the first column of the records found
    };
    // The lists hold N, the first column, whichever tag is searched. For BYF from -2 the F values
    // are -1.25, 0.5, 3.75 and 12, whose records have N 3, 0, -10 and -5; the record with F = -10
    // is left out.
    const Case cases[] = {
        {"integers from 0", "BYN", "0", {"0", "3", "12"}},
        {"integers from -5", "BYN", "-5", {"-5", "0", "3", "12"}},
        {"decimals from -2", "BYF", "-2", {"3", "0", "-10", "-5"}},
        {"dates from 2000", "BYD", "2000-01-01", {"0", "-10", "-5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Mode "ge" gives the records from the key on, in the order of the tag, so one comparison
        // checks both the choice and the order.
        EXPECT_EQ(first_column(ok({"find", table, "--tag", c.tag, "--mode", "ge", "--format", "csv", c.key})),
                  c.first);
    }
    std::string checked = ok({"check", table});
    EXPECT_NE(checked.find("\nclean\n"), std::string::npos) << checked;
}

// Each case imports a single column and compares the field that info shows with the type and width
// its cells call for.
TEST_F(ValuesIn, CreateFromHeaderTakesTypesFromTheRows)
{
    struct Case {
        const char* name;
        std::string header;
        std::vector<std::string> cells;  // one per row; "" is an empty cell
        const char* field;               // as info shows the field
    };
    const std::string long_text(300, 'y');
    // A number's width is its longest whole part, sign included, plus the point and the most
    // decimals of any row. PRICE has 10 before the point and .25 after it: 2 + 1 + 2 = 5. DELTA
    // takes 3 for -12, and 1 + 1 more, which is 5. SMALL counts -.5 as -0.5, which is 4. One cell
    // that doesn't fit the type turns the whole column into text, as 2020-02-30 does. "Zoë" is
    // four bytes in UTF-8 but three in cp1252, hence C 3.
    const Case cases[] = {
        {"integers", "QTY", {"1", "22", "", "333"}, "QTY         N      3   0"},
        {"decimals", "PRICE", {"1.5", "10.25", "7"}, "PRICE       N      5   2"},
        {"negative numbers", "DELTA", {"-3", "5", "-12.5"}, "DELTA       N      5   1"},
        {"a sign and a point alone", "SMALL", {"-.5", "+2"}, "SMALL       N      4   1"},
        {"ISO dates", "BORN", {"2020-01-31", "", "1999-12-31"}, "BORN        D      8"},
        {"a day that does not exist", "WHEN", {"2020-01-31", "2020-02-30"}, "WHEN        C     10"},
        {"dates without dashes are numbers", "DAY", {"20200131"}, "DAY         N      8   0"},
        {"logicals", "OK", {"T", "false", "y", "N", ""}, "OK          L      1"},
        {"codes with leading zeros", "ZIP", {"007", "12"}, "ZIP         C      3"},
        {"numbers too wide for a field", "BIG", {"123456789012345678901"}, "BIG         C     21"},
        {"text", "NAME", {"Zoë", "Al"}, "NAME        C      3"},
        {"text over 254 bytes", "NOTE", {"short", long_text}, "NOTE        M     10"},
        {"empty cells only", "NOTHING", {"", ""}, "NOTHING     C      1"},
        {"a typed text", "LABEL:C:20", {"x"}, "LABEL       C     20"},
        {"a typed number", "AMOUNT:N:12:2", {"3"}, "AMOUNT      N     12   2"},
        {"a type sized by the rows", "COUNT:N", {"12.5"}, "COUNT       N      4   1"},
        {"a typed date", "SINCE:D", {"2001-01-01"}, "SINCE       D      8"},
        {"a typed logical", "YES:L", {"T"}, "YES         L      1"},
        {"a typed memo", "MEMO:M", {"m"}, "MEMO        M     10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A second column keeps a row of one empty cell from being a blank line.
        std::string text = c.header + ",K\n";
        for (const std::string& cell : c.cells)
            text += cell + ",k\n";
        spit(file("in.csv"), text);
        const std::string table = file("inferred.dbf");
        // All cases write the same inferred.dbf, so --force is needed from the second on.
        ok({"import", table, file("in.csv"), "--create-from-header", "--force", "--no-progress", "--encoding",
            "cp1252"});
        std::string info = ok({"info", table});
        EXPECT_NE(info.find(c.field), std::string::npos) << info;
        // Rows with an empty cell must become records too, so the count is compared with all
        // cells.
        EXPECT_EQ(first_column(csv(table)).size(), c.cells.size());
    }
    // Values read back exactly where the type keeps their text.
    spit(file("in.csv"), "ZIP,BORN,OK,PRICE\n007,2020-01-31,T,1.5\n12,,false,10.25\n");
    ok({"import", file("kept.dbf"), file("in.csv"), "--create-from-header", "--no-progress"});
    // PRICE takes two decimals from 10.25, so 1.5 comes back as 1.50, and "false" comes back as F.
    // The zeros of 007 and the empty date are kept.
    EXPECT_EQ(csv(file("kept.dbf")), "ZIP,BORN,OK,PRICE\r\n007,2020-01-31,T,1.50\r\n12,,F,10.25\r\n");
}

// Every table of the corpus that the engine can create again: its typed CSV
// dump imported into a new table dumps the same, header and records.
TEST_F(ValuesIn, TypedCsvDumpsOfTheCorpusImportIntoTheSameTables)
{
    const char* const tables[] = {
        "plc-project/YDBs/18761/SYMLIST.DBF",
        "plc-project/hOmSave7/s7hstatx/HRELATI1.DBF",
        "plc-project/XUTILS/listen/XR000001.DBF",
        "plc-project/XUTILS/listen/CT000001.DBF",
        "plc-project/XUTILS/links/BSL00001.DBF",
        "plc-project/s7asrcom/00000001/S7CONTAI.DBF",
        "memo-blocksizes/BDE_TEST_3_512.dbf",
        "memo-blocksizes/BDE_TEST_4_512.dbf",
        "memo-blocksizes/BDE_TEST_4_64.dbf",
        "memo-blocksizes/TEST4D.DBF",
        "gem-fixtures/dbase_83.dbf",
        "gem-fixtures/dbase_8b.dbf",
        "memo-layouts/dBaseIII_nomemo.dbf",
        "java-fixtures/b_daten.DBF",
        "java-fixtures/class.dbf",
        "java-fixtures/temp.dbf",
        "java-fixtures/BALSET.DBF",
        "java-fixtures/testdbtxmled.dbf",
        "java-fixtures/testdbt.dbf",
        "java-fixtures/test.dbf",
    };
    // `n` numbers the files, so each table gets its own pair, t1.csv and t1.dbf first. It is
    // raised in the name of the CSV file, which must therefore be made before that of the copy.
    int n = 0;
    for (const char* relative : tables) {
        SCOPED_TRACE(relative);
        const std::string source = xdbtest::corpus(relative);
        const std::string dumped = file("t" + std::to_string(++n) + ".csv");
        const std::string copy = file("t" + std::to_string(n) + ".dbf");
        Outcome typed = xdb({"dump", source, "--format", "csv", "--typed-header"});
        // ASSERT stops the test here, since the import below would have no dump to work from.
        ASSERT_EQ(typed.status, 0) << typed.err;
        // A typed header writes a field as NAME:C:20; output with no colon at all would have no
        // types to import.
        ASSERT_NE(typed.out.find(':'), std::string::npos);
        spit(dumped, typed.out);
        ok({"import", copy, dumped, "--create-from-header", "--no-progress"});
        // The typed header carries types and widths, so this comparison covers the structure of
        // the table as well as its records.
        EXPECT_EQ(ok({"dump", copy, "--format", "csv", "--typed-header"}), typed.out);
        EXPECT_EQ(csv(copy), csv(source));
    }
}

#ifndef _WIN32
// Progress on a terminal: each long command shows it on standard error
// (shown at once here, where a command would wait a second), and
// --no-progress keeps it away. `script` gives the command a terminal.
TEST_F(ValuesIn, LongCommandsShowProgressOnATerminal)
{
    // The shell gives a status other than 0 when it finds no such program, and the test is then
    // skipped, not failed.
    if (run_command("script --version").status != 0)
        GTEST_SKIP() << "script (util-linux) is not installed";
    const std::string table = file("p.dbf");
    ok({"create", table, "--field", "N:N:4", "--tag", "N=N"});
    std::string rows = "N\n";
    for (int i = 0; i < 200; ++i)
        rows += std::to_string(i) + "\n";
    spit(file("rows.csv"), rows);
    struct Case {
        const char* name;
        std::string command;  // xdb's arguments, quoted for the shell
        std::string shown;    // on the terminal, or "" for nothing
    };
    const std::string t = shell_quote(table);
    // The import comes first, so that the commands after it have records to work on. The expected
    // text is "" for a dump to the terminal, where progress would run into the records. Each
    // command runs twice, and --force on convert is there because the second run finds p.sql
    // already made.
    const Case cases[] = {
        {"import", "import " + t + " " + shell_quote(file("rows.csv")), "\r[#"},
        {"dump to a file", "dump " + t + " > " + shell_quote(file("out.txt")), "\r["},
        {"dump to the terminal", "dump " + t + " --limit 1", ""},
        {"convert to a PostgreSQL script", "convert " + t + " " + shell_quote(file("p.sql")) + " --format pgsql --force",
         "\r["},
        {"check", "check " + t, "\rchecking " + table + " ... 0 s"},
        {"reindex", "reindex " + t, "\rrebuilding the tags of " + table + " ... 0 s"},
        {"pack", "pack " + t, "\rpacking " + table + " ... 0 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool quiet : {false, true}) {
            // For the dump to a file, --no-progress lands after the redirection. The shell takes
            // the redirection out wherever it stands, so xdb still gets the option.
            std::string command = "XDB_PROGRESS_DELAY_MS=0 " + shell_quote(XDB_TOOL_PATH) + " " + c.command +
                                  (quiet ? " --no-progress" : "");
            // The command is quoted a second time because script hands it to a shell of its own.
            // With -e, script returns the status of the command, and /dev/null takes the record of
            // the session. A terminal has one output, so progress written to standard error
            // arrives in run.out.
            Outcome run = run_command("script -qec " + shell_quote(command) + " /dev/null");
            EXPECT_EQ(run.status, 0) << run.out;
            if (!quiet && !c.shown.empty()) {
                EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
            } else {
                // Both forms of progress are looked for: the bar, which starts with a return and a
                // bracket, and the line that ends in the seconds.
                EXPECT_EQ(run.out.find("\r["), std::string::npos) << run.out;
                EXPECT_EQ(run.out.find("... 0 s"), std::string::npos) << run.out;
            }
        }
    }
    // Without a terminal nothing is shown.
    Outcome plain = run_command("XDB_PROGRESS_DELAY_MS=0 " + shell_quote(XDB_TOOL_PATH) + " check " + t);
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, "");
}
#endif

TEST_F(ValuesIn, TypedHeaderIsForCsvOnly)
{
    const std::string table = file("t.dbf");
    ok({"create", table, "--field", "A:C:4"});
    // No --format is given, and the default is not CSV, so the option is refused, with the status
    // 2 that a bad field name gets too.
    Outcome text = xdb({"dump", table, "--typed-header"});
    EXPECT_EQ(text.status, 2);
    EXPECT_EQ(text.err, "xdb: --typed-header is for --format csv\n");
}

}  // namespace
