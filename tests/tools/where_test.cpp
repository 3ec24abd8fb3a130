// Row and column selection of dump and convert, end to end through
// build/xdb: the --where language against a small table with two tags over
// expressions, each case answered through the tags and by a scan of a copy
// without its index file; parse errors with their positions; --fields,
// --offset, --limit, --tag order and --explain; convert reading back what
// it selected.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tool_runner.h"
#include "support/test_support.h"
#include "tool.h"
#include "where.h"

#if XDB_TOOL_SQLITE
#include <sqlite3.h>
#endif

namespace {

using xdbtest::Outcome;
using xdbtest::shell_quote;
using xdbtest::slurp;

namespace fs = std::filesystem;
using xdbtest::TempDir;

// Fields of the table: ID is the record number, so that the output names
// the records it holds.
constexpr const char* ROWS =
    "ID,NAME,LAST,FIRST,AMOUNT,BORN,ACTIVE,NOTE\r\n"
    "1,alice,Smith,Al,12.50,1999-12-31,T,first note\r\n"
    "2,Bob,Jones,Bob,-3.50,2000-01-01,F,\r\n"
    "3,carol,Smith,Carol,0,,T,Carol's memo\r\n"
    "4,Dave,Brown,Dave,,1985-06-15,,\r\n"
    "5,eve,Smith,Eve,100,2010-10-10,F,x\r\n"        // deleted below
    "6,Frank,Adams,Fr,7.25,1999-12-31,T,\r\n"       // AMOUNT made no number below
    "7,ALICE,Smith,Alice,12.5,1970-01-01,T,memo ALICE\r\n"
    "8,,,,1000,1999-12-31,F,\r\n"
    "9,Zo\xC3\xAB,Zoller,Zo\xC3\xAB,0.01,2001-02-03,T,\r\n";

// Each test gets a fresh folder with the table built anew by SetUp, and drives xdb as a user
// would, judging exit status, standard output and standard error. Two copies of the records let a
// test compare an answer found through the tags with one found by reading the records. The IDs
// expected in the tests depend on the rows above and on the two changes SetUp makes to the file's
// bytes.
class Where : public ::testing::Test {
protected:
    TempDir dir;
    std::string table;  // T.dbf with its .mdx
    std::string bare;   // the same records without an index file

    std::string file(const std::string& name) const { return dir.file(name); }

    // Takes the arguments by value, so that adding the option leaves the caller's list as it was.
    // With progress off, standard error holds only what the tests look for.
    Outcome xdb(std::vector<std::string> args)
    {
        args.push_back("--no-progress");
        return xdbtest::run_xdb(dir, args);
    }

    // The order matters: create the table with its tags, import the rows so that the tags receive
    // their keys, change the bytes of the .dbf behind the tags' back, and only then copy it. Both
    // copies thus hold the same records, and only the tags disagree with them.
    void SetUp() override
    {
        table = file("T.dbf");
        {
            // The inner block ends the session before xdb is run on the same table.
            xdbtool::DriverSession driver;
            // The widths fix the byte offsets used below: a record is 1 + 3 + 12 + 8 + 6 + 8 + 8 +
            // 1 + 10 = 57 bytes, the first being the deletion mark. A change of a field before
            // AMOUNT must be carried into the memcpy below.
            AccessFieldSpec fields[] = {{"ID", 'N', 3, 0},     {"NAME", 'C', 12, 0}, {"LAST", 'C', 8, 0},
                                        {"FIRST", 'C', 6, 0},  {"AMOUNT", 'N', 8, 2}, {"BORN", 'D', 8, 0},
                                        {"ACTIVE", 'L', 1, 0}, {"NOTE", 'M', 10, 0}};
            // The key lengths follow from the fields: FULL is LAST and FIRST at full width, 8 + 6
            // = 14. NAME, ACTIVE and NOTE have no tag on the bare field, which is why conditions
            // on them are expected to scan.
            AccessTagSpec tags[] = {{"UNAME", "UPPER(NAME)", 'C', 12, false, false, nullptr},
                                    {"FULL", "LAST+FIRST", 'C', 14, false, false, nullptr},
                                    {"AMOUNT", "AMOUNT", 'N', 12, false, false, nullptr},
                                    {"BORN", "BORN", 'D', 8, false, false, nullptr}};
            ASSERT_EQ(acc_create(table.c_str(), fields, 8, tags, 4, 0), 0);
        }
        {
            std::ofstream(file("rows.csv"), std::ios::binary) << ROWS;
        }
        Outcome imported = xdb({"import", table, file("rows.csv")});
        ASSERT_EQ(imported.status, 0) << imported.err;
        // Record 5 deleted (its keys stay in the tags, as a delete leaves
        // them), record 6's AMOUNT no number: its key stays that of 7.25.
        std::vector<uint8_t> bytes = xdbtest::read_file(table);
        // The dBASE header holds its own length at byte 8 and the record length at byte 10, both
        // 16-bit with the low byte first. Record n starts at header + (n - 1) * length.
        size_t header = bytes[8] | (bytes[9] << 8);
        size_t length = bytes[10] | (bytes[11] << 8);
        bytes[header + 4 * length] = '*';
        // Record 6 is at index 5; past its deletion mark, ID, NAME, LAST and FIRST, AMOUNT starts
        // at byte 30 of the record. The text is exactly the 8 bytes of the field, so neither a
        // terminator nor a neighbouring field is touched.
        std::memcpy(&bytes[header + 5 * length + 1 + 3 + 12 + 8 + 6], "   abc  ", 8);
        xdbtest::write_file(table, bytes);
        // The copy keeps its name and goes into a folder of its own with its memo file but no
        // .mdx, so xdb finds no tags beside it.
        fs::create_directory(file("bare"));
        bare = file("bare/T.dbf");
        fs::copy_file(table, bare);
        fs::copy_file(file("T.dbt"), file("bare/T.dbt"));
    }

    // The IDs that a dump prints, in its order.
    std::string ids(const std::string& path, const std::vector<std::string>& options)
    {
        std::vector<std::string> args = {"dump", path, "--format", "csv", "--fields", "ID"};
        args.insert(args.end(), options.begin(), options.end());
        Outcome run = xdb(args);
        // EXPECT and not ASSERT, since the fatal form returns without a value and so cannot stand
        // in a function that returns one.
        EXPECT_EQ(run.status, 0) << run.err;
        std::string list;
        std::istringstream lines(run.out);
        std::string line;
        std::getline(lines, line);  // header
        while (std::getline(lines, line)) {
            // getline cuts at the line feed only, and the csv lines end in CR LF.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // With --deleted the mark comes first: the ID is the last cell.
            list += (list.empty() ? "" : ",") + line.substr(line.find_last_of(',') + 1);
        }
        return list;
    }
};

// Every condition is put four times: --explain and the dump itself, on the table with tags and on
// the bare copy. The tags only narrow the search: record 6 still has the key 7.25, so AMOUNT > 0
// reaches it through the tag, yet the answer must leave it out because its stored value is no
// number.
TEST_F(Where, ConditionsGiveTheScansAnswerThroughTheTags)
{
    struct Case {
        const char* name;
        const char* where;
        const char* expect;  // IDs in record order
        // Only the start is compared, so a case may give as much of the plan as it cares about,
        // such as "tag BORN" without the keys.
        const char* plan;    // the start of --explain with the index file
    };
    // The cases pin down three-way logic: an empty or bad value meets no comparison, so AMOUNT <>
    // 12.5 gives 2,3,8,9, while NOT AMOUNT = 12.5 turns the failed comparison round and adds 4 and
    // 6. They also pin down when a tag must not be used, as with a text of 17 characters against
    // the 14 of FULL, where the key alone cannot decide.
    const Case cases[] = {
        {"number equal", "AMOUNT = 12.5", "1,7", "tag AMOUNT: keys = 12.5"},
        {"number with trailing zero", "AMOUNT = 12.50", "1,7", "tag AMOUNT: keys = 12.50"},
        {"number above: empty and bad values fail it", "AMOUNT > 0", "1,7,8,9", "tag AMOUNT: keys > 0"},
        {"negative number", "AMOUNT < 0", "2", "tag AMOUNT: keys < 0"},
        {"range of both ends", "AMOUNT >= -3.5 AND AMOUNT <= 0", "2,3", "tag AMOUNT: keys >= -3.5 and <= 0"},
        {"not equal skips empty and bad", "AMOUNT <> 12.5", "2,3,8,9", "scan"},
        {"NOT of a comparison holds for empty and bad", "NOT AMOUNT = 12.5", "2,3,4,6,8,9", "scan"},
        {"empty number", "EMPTY(AMOUNT)", "4", "scan"},
        {"date literal", "BORN = 1999-12-31", "1,6,8", "tag BORN: keys = 1999-12-31"},
        {"date in quotes", "BORN = '1999-12-31'", "1,6,8", "tag BORN"},
        {"date below: empty date fails it", "BORN < 1990-01-01", "4,7", "tag BORN: keys < 1990-01-01"},
        {"empty date", "empty(born)", "3", "scan"},
        {"logical .T.", "ACTIVE = .T.", "1,3,6,7,9", "scan"},
        {"logical true", "active = TRUE", "1,3,6,7,9", "scan"},
        {"logical not equal skips empty", "ACTIVE <> .T.", "2,8", "scan"},
        {"empty logical", "EMPTY(ACTIVE)", "4", "scan"},
        {"text exact case", "NAME = 'alice'", "1", "scan"},
        {"trailing blanks do not count", "NAME = \"alice   \"", "1", "scan"},
        {"upper key", "UPPER(NAME) = 'ALICE'", "1,7", "tag UNAME: keys = 'ALICE'"},
        {"upper key range", "upper(name) >= 'C' and upper(name) < 'E'", "3,4", "tag UNAME: keys >= 'C' and < 'E'"},
        {"lower-case text against an upper key", "UPPER(NAME) = 'alice'", "", "scan"},
        {"range an upper key cannot bound", "UPPER(NAME) < 'a'", "1,2,3,4,6,7,8,9", "scan"},
        {"joined key", "LAST+FIRST = 'Smith   Al'", "1", "tag FULL: keys = 'Smith   Al'"},
        {"joined key range", "LAST+FIRST >= 'Smith' AND LAST+FIRST < 'Smiti'", "1,3,7", "tag FULL"},
        {"joined key longer than the key", "LAST+FIRST < 'Smith   Al      x'", "1,2,4,6,8", "scan"},
        {"empty text", "NAME = ''", "8", "scan"},
        {"empty text by EMPTY", "EMPTY(NAME)", "8", "scan"},
        {"byte order: lower case after upper", "NAME > 'Z'", "1,3,9", "scan"},
        {"text in the code page", "NAME = 'Zo\xC3\xAB'", "9", "scan"},
        {"memo text", "NOTE = 'first note'", "1", "scan"},
        {"empty memo", "EMPTY(NOTE)", "2,4,6,8,9", "scan"},
        {"deleted records are not wanted", "DELETED()", "", "scan"},
        {"OR in parentheses with AND", "(AMOUNT = 12.5 OR AMOUNT = 1000) AND ACTIVE = .F.", "8", "scan"},
        {"AND term through a tag, OR inside", "AMOUNT = 12.5 AND (BORN = 1999-12-31 OR BORN = 1970-01-01)", "1,7",
         "tag AMOUNT: keys = 12.5"},
        {"dBASE words", ".NOT. ACTIVE = .T. .AND. AMOUNT > 0", "8", "tag AMOUNT: keys > 0"},
        {"the = of two tags wins over a range", "AMOUNT > 5 AND AMOUNT < 20 AND UPPER(NAME) = 'ALICE'", "1,7",
         "tag UNAME: keys = 'ALICE'"},
        {"a bad value meets nothing", "AMOUNT = 7.25", "", "tag AMOUNT: keys = 7.25"},
        {"more decimals than the field has", "AMOUNT > 12.499", "1,7,8", "tag AMOUNT: keys > 12.499"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(c.where);
        Outcome explain = xdb({"dump", table, "--where", c.where, "--explain"});
        ASSERT_EQ(explain.status, 0) << explain.err;
        // rfind with position 0 can match only at the start of the text, so this tests for a
        // prefix.
        EXPECT_EQ(explain.out.rfind(c.plan, 0), 0u) << explain.out;
        Outcome scan = xdb({"dump", bare, "--where", c.where, "--explain"});
        // The count is that of the records in the file, the deleted one included, so it is 9
        // although at most 8 are ever printed here.
        EXPECT_EQ(scan.out.rfind("scan of 9 records", 0), 0u) << scan.out;
        std::string through_tags = ids(table, {"--where", c.where});
        std::string scanned = ids(bare, {"--where", c.where});
        // Comparing the two ways with each other first tells a fault of the tag search from one in
        // the reading of the condition: the latter leaves them equal and fails only the next line.
        EXPECT_EQ(scanned, through_tags);
        EXPECT_EQ(scanned, c.expect);
    }
}

// A tag that cannot be read must cost speed and not the answer: the plan falls back to a scan, the
// exit status stays 0 and the same records come out.
TEST_F(Where, ADamagedTagLeavesTheRecordsToTheScan)
{
    // The AMOUNT tag (the first of the tag table, which is sorted by name):
    // its root page claims 65535 keys.
    std::vector<uint8_t> index = xdbtest::read_file(file("T.mdx"));
    // Reads a 32-bit number, low byte first. The top byte is widened before its shift, as shifting
    // a value of 0x80 or more by 24 in an int would run into the sign bit.
    auto u32 = [&](size_t at) {
        return static_cast<size_t>(index[at] | (index[at + 1] << 8) | (index[at + 2] << 16)) |
               (static_cast<size_t>(index[at + 3]) << 24);
    };
    // Confirms that the first entry of the tag table, at byte 544, is the one meant before its
    // page numbers are followed. The name stands 4 bytes into the entry, after the page number of
    // the tag's header.
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(&index[512 + 32 + 4])), "AMOUNT");
    // Page numbers count blocks of 512 bytes. The entry leads to the tag's header, whose first
    // number leads to the root page, and that page begins with its key count.
    size_t header = u32(512 + 32) * 512;
    size_t root = u32(header) * 512;
    // Keeps the two writes below inside the buffer should the numbers read lead elsewhere.
    ASSERT_LT(root + 2, index.size());
    index[root] = 0xFF;
    index[root + 1] = 0xFF;
    xdbtest::write_file(file("T.mdx"), index);
    Outcome explain = xdb({"dump", table, "--where", "AMOUNT > 0", "--explain"});
    EXPECT_EQ(explain.status, 0) << explain.err;
    EXPECT_EQ(explain.out.rfind("scan of 9 records", 0), 0u) << explain.out;
    EXPECT_EQ(ids(table, {"--where", "AMOUNT > 0"}), "1,7,8,9");
    // The other tags still serve.
    Outcome born = xdb({"dump", table, "--where", "BORN = 1999-12-31", "--explain"});
    // The damage is confined to one tag's root page, so the choice of a tag has to be made tag by
    // tag and not for the index file as a whole.
    EXPECT_EQ(born.out.rfind("tag BORN: keys = 1999-12-31", 0), 0u) << born.out;
}

// Whether a deleted record is a candidate is decided by --deleted, apart from the condition.
// Record 5 holds AMOUNT 100 and its key is still in the tag, so the same condition finds it with
// the option and nothing without it.
TEST_F(Where, DeletedRecordsWithDeleted)
{
    EXPECT_EQ(ids(table, {"--where", "DELETED()", "--deleted"}), "5");
    EXPECT_EQ(ids(table, {"--where", "AMOUNT = 100", "--deleted"}), "5");
    EXPECT_EQ(ids(table, {"--where", "AMOUNT = 100"}), "");
    // LAST+FIRST >= 'Smith' holds for 1, 3, 5, 7 and 9; the option lets 5 in and NOT DELETED()
    // takes it out again.
    EXPECT_EQ(ids(table, {"--where", "NOT DELETED() AND LAST+FIRST >= 'Smith'", "--deleted"}), "1,3,7,9");
}

// Positions count from 1, and the end of the text is one past its last character: "AMOUNT >" has 8
// characters, so the value it lacks is reported at 9.
TEST_F(Where, ParseErrorsGiveTheirPosition)
{
    struct Case {
        const char* name;
        // A std::string, since the cases of deep nesting build their text at run time.
        std::string where;
        const char* message;
    };
    // Positions are characters and not bytes: in the case with Zo\xC3\xAB the two bytes of the
    // last letter count once, giving 17 where a count of bytes would give 18. A few messages are
    // given only up to the point that tells them apart.
    const Case cases[] = {
        {"empty", "", "at 1: expected a field, NOT, DELETED(), EMPTY( or (, found the end"},
        {"only blanks", "   ", "at 4: expected a field"},
        {"no value", "AMOUNT >", "at 9: expected a value"},
        {"no operator", "AMOUNT 5", "at 8: expected + or a comparison"},
        {"unclosed parenthesis", "(AMOUNT = 1", "at 12: expected ) to close the ( at 1"},
        {"nothing after AND", "AMOUNT = 1 AND", "at 15: expected a field, NOT, DELETED(), EMPTY( or (, found the end"},
        {"unclosed text", "NAME = 'abc", "at 8: expected a value: a number, a date (YYYY-MM-DD), a text in quotes, .T. "
                                         "or .F., found a text without its closing '"},
        {"position in characters", "NAME = 'Zo\xC3\xAB' AND", "at 17: expected a field"},
        {"stray character", "AMOUNT = 1 # 2", "at 12: expected AND, OR or the end of the condition, found \"#\""},
        {"number with letters", "AMOUNT = 12ab", "at 10: expected a value"},
        {"unclosed UPPER", "UPPER(NAME = 'x'", "at 12: expected ) to close the ( at 6"},
        {"two values", "AMOUNT = 1 2", "at 12: expected AND, OR or the end"},
        // The first fault is the one named, however deep, and nothing after it.
        {"fault inside parentheses", "((AMOUNT = 1 AND) OR NAME = 'x' 2", "at 17: expected a field, NOT, DELETED()"},
        {"fault inside UPPER inside EMPTY", "EMPTY(UPPER(NAME +)) AND AMOUNT", "at 19: expected a field name, found \")\""},
        {"unknown dotted word", "AMOUNT = 1 .XOR. ACTIVE = .T.", "at 12: expected AND, OR or the end"},
        {"parentheses too deep", std::string(65, '(') + "AMOUNT = 1" + std::string(65, ')'),
         "at 65: nesting deeper than 64 levels"},
        {"NOT too deep", [] {
             // Each "NOT " takes 4 characters, so the 65th, the first past the bound, starts at 64
             // * 4 + 1 = 257.
             std::string text;
             for (int i = 0; i < 70; ++i)
                 text += "NOT ";
             return text + "AMOUNT = 1";
         }(),
         "at 257: nesting deeper than 64 levels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = xdb({"dump", table, "--where", c.where});
        EXPECT_EQ(run.status, 2);
        // A condition that does not parse must be refused before the dump has written anything,
        // even a header line.
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(std::string("xdb: --where: ") + c.message), std::string::npos) << run.err;
    }
    // 64 levels are taken.
    Outcome deep = xdb({"dump", table, "--where", std::string(64, '(') + "AMOUNT = 1000" + std::string(64, ')'),
                        "--fields", "ID", "--format", "csv"});
    EXPECT_EQ(deep.status, 0) << deep.err;
    // The other side of the bound: 64 parentheses must not merely parse but still select, and 1000
    // is the AMOUNT of record 8 alone.
    EXPECT_EQ(deep.out, "ID\r\n8\r\n");
}

// These conditions parse, and fail only when matched with the fields of the table. They end as
// syntax errors do, with status 2 and no output, but the message names the field or the value at
// fault instead of a position.
TEST_F(Where, FieldsAndValuesOfTheWrongTypeAreRefused)
{
    struct Case {
        const char* name;
        const char* where;
        const char* message;
    };
    // A value's kind comes from how it is written: 19991231 is a number and so no match for a date
    // field, while 1999-02-30 has the form of a date and is refused because February has no such
    // day.
    const Case cases[] = {
        {"unknown field", "NOSUCH = 1", "the table has no field NOSUCH"},
        {"unknown field in EMPTY", "EMPTY(NOPE)", "the table has no field NOPE"},
        {"unknown field in a join", "LAST+NOPE = 'x'", "the table has no field NOPE"},
        {"text for a number", "AMOUNT = 'x'", "AMOUNT is a numeric field: compare it with a number, not 'x'"},
        {"number for a text", "NAME = 5", "NAME is a character field: compare it with a text in quotes, not 5"},
        {"date that does not exist", "BORN = 1999-02-30", "1999-02-30 is no date that exists"},
        {"number for a date", "BORN = 19991231", "BORN is a date field"},
        {"order of logicals", "ACTIVE > .T.", "ACTIVE is a logical field: it takes = and <> only"},
        {"text for a logical", "ACTIVE = 'T'", "ACTIVE is a logical field"},
        {"UPPER of a number", "UPPER(AMOUNT) = 'x'", "AMOUNT is a numeric field; UPPER( ) and + take character fields"},
        {"join of a date", "NAME+BORN = 'x'", "BORN is a date field; UPPER( ) and + take character fields"},
        {"text the code page lacks", "NAME = '\xE2\x82\xAC'", "cannot be written in the table's code page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = xdb({"dump", table, "--where", c.where});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

TEST_F(Where, FieldsKeepTheirOrderAndUnknownOnesAreRefused)
{
    // Names are matched without regard to case and with blanks around them dropped. The columns
    // follow the order of the option, and the header shows the names as the table spells them.
    Outcome run = xdb({"dump", table, "--format", "csv", "--fields", "amount, Id,NAME", "--where", "ID <= 2"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "AMOUNT,ID,NAME\r\n12.50,1,alice\r\n-3.50,2,Bob\r\n");
    Outcome json = xdb({"dump", table, "--format", "json", "--fields", "BORN,ID", "--where", "ID = 3"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out.find("\"NAME\""), std::string::npos) << json.out;
    // An empty date must come out as null and not as an empty text.
    EXPECT_NE(json.out.find("\"BORN\": null"), std::string::npos) << json.out;
    EXPECT_LT(json.out.find("\"BORN\""), json.out.find("\"ID\"")) << json.out;

    Outcome unknown = xdb({"dump", table, "--fields", "ID,NOPE"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("--fields: the table has no field NOPE"), std::string::npos) << unknown.err;
    Outcome empty = xdb({"dump", table, "--fields", "ID,,NAME"});
    EXPECT_EQ(empty.status, 2);
    EXPECT_NE(empty.err.find("--fields: an empty field name"), std::string::npos) << empty.err;
    Outcome converted = xdb({"convert", table, file("out.ndjson"), "--format", "ndjson", "--fields", "NOPE"});
    EXPECT_EQ(converted.status, 2);
    // The field list must be checked before the output is created, so a refused convert leaves no
    // file behind.
    EXPECT_FALSE(fs::exists(file("out.ndjson")));
}

// Offset and limit count records that passed the condition and the deletion test, in the order of
// the output. AMOUNT > 0 gives 1,7,8,9, so offset 1 with limit 2 leaves 7,8.
TEST_F(Where, OffsetAndLimitCountTheMatchingRecords)
{
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* expect;
    };
    // In the order of the AMOUNT tag the matches are 9,1,7,8, so offset 1 drops record 9 and not
    // record 1. The last case shows why sorting comes before the limit: the BORN tag yields 1,6,8
    // first, all of 1999-12-31, but the first three in record order are 1,2,6.
    const Case cases[] = {
        {"offset and limit, record order", {"--where", "AMOUNT > 0", "--offset", "1", "--limit", "2"}, "7,8"},
        {"offset past the end", {"--where", "AMOUNT > 0", "--offset", "9"}, ""},
        {"limit 0", {"--limit", "0"}, ""},
        {"offset without --where skips deleted records uncounted", {"--offset", "4", "--limit", "2"}, "6,7"},
        {"tag order with a range on it", {"--tag", "AMOUNT", "--where", "AMOUNT > 0", "--offset", "1"}, "1,7,8"},
        {"tag order, condition on another tag", {"--tag", "UNAME", "--where", "AMOUNT > 0", "--limit", "3"},
         "8,1,7"},
        {"limit after the records found are put in record order", {"--where", "BORN >= 1999-12-31", "--limit", "3"}, "1,2,6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(table, c.options), c.expect);
    }
    Outcome explain = xdb({"dump", table, "--tag", "UNAME", "--where", "AMOUNT > 0", "--explain"});
    // An order asked for by --tag binds the choice of tag: the AMOUNT tag could narrow the search
    // but would give another order, so all of UNAME is walked and each record tested.
    EXPECT_EQ(explain.out, "tag UNAME: every key, in its order; each record tested against the whole --where\n");
}

// Convert must select as dump does in every format tried, and judge the whole selection before it
// writes.
TEST_F(Where, ConvertTakesTheSelection)
{
    // ndjson through a tag's order, and csv: the same selection as dump.
    Outcome ndjson = xdb({"convert", table, file("o.ndjson"), "--format", "ndjson", "--fields", "ID",
                          "--where", "UPPER(NAME) = 'ALICE'", "--tag", "FULL"});
    ASSERT_EQ(ndjson.status, 0) << ndjson.err;
    // The condition uses NAME although only ID is written: a field need not be kept to be tested.
    // In the order of FULL, "Smith   Al" comes before "Smith   Alice".
    EXPECT_EQ(slurp(file("o.ndjson")), "{\"ID\": 1}\n{\"ID\": 7}\n");
    Outcome csv = xdb({"convert", table, file("o.csv"), "--format", "csv", "--fields", "NAME,ID", "--where",
                       "AMOUNT > 0", "--offset", "2", "--limit", "5"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    // Of the matches 1,7,8,9 the offset drops two, and a limit above what remains does no harm.
    // Record 8 has no name, hence the line that starts with a comma.
    EXPECT_EQ(slurp(file("o.csv")), "NAME,ID\r\n,8\r\nZo\xC3\xAB,9\r\n");

    // pgsql: the columns kept, the records selected, indexes only over kept columns.
    Outcome pgsql = xdb({"convert", table, "-", "--format", "pgsql", "--fields", "ID,NAME", "--where", "ID < 3"});
    ASSERT_EQ(pgsql.status, 0) << pgsql.err;
    EXPECT_NE(pgsql.out.find("COPY \"t\" (\"id\", \"name\") FROM stdin;\n1\talice\n2\tBob\n\\.\n"), std::string::npos)
        << pgsql.out;
    EXPECT_NE(pgsql.out.find("ON \"t\" (upper(\"name\"))"), std::string::npos) << pgsql.out;
    // An index over a column that was not kept would make the script fail when run, so the one on
    // AMOUNT has to go while the one on UPPER(NAME) stays.
    EXPECT_EQ(pgsql.out.find("\"t_amount\""), std::string::npos) << pgsql.out;

    // --explain writes nothing.
    Outcome explain = xdb({"convert", table, file("never.db"), "--format", "ndjson", "--where", "BORN > 2000-01-01",
                           "--explain"});
    EXPECT_EQ(explain.status, 0) << explain.err;
    EXPECT_NE(explain.out.find(": tag BORN: keys > 2000-01-01"), std::string::npos) << explain.out;
    EXPECT_FALSE(fs::exists(file("never.db")));

    // A selection that the second of two tables cannot take is refused
    // before the script of the first reaches standard output.
    std::string other = std::string(XDB_CORPUS_DIR) + "/gem-fixtures/dbase_8b.dbf";
    // The first table has an ID and the second has none. Were each table checked only at its turn,
    // the script of the first would already be on standard output by then.
    Outcome refused = xdb({"convert", table, other, "-", "--format", "pgsql", "--fields", "ID"});
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("dbase_8b.dbf: --fields: the table has no field ID"), std::string::npos) << refused.err;
}

#if XDB_TOOL_SQLITE
TEST_F(Where, SqliteGetsTheSelectedColumnsAndRows)
{
    std::string db = file("o.db");
    // The condition takes in record 4 for its empty AMOUNT, but not record 6, whose value is
    // neither a number above 0 nor empty.
    Outcome run = xdb({"convert", table, db, "--format", "sqlite", "--fields", "ID,NAME,AMOUNT", "--where",
                       "AMOUNT > 0 OR EMPTY(AMOUNT)"});
    ASSERT_EQ(run.status, 0) << run.err;
    sqlite3* handle = nullptr;
    // Opened read-only, a database that convert did not write is an error here; the default mode
    // would create an empty one.
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Runs a query and returns its rows as text, cells parted by | and each row ended by a line
    // feed, with NULL spelled out so that it differs from an empty text.
    auto rows = [&](const std::string& sql) {
        std::string text;
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
        // The check of the statement covers a failed prepare, which leaves it null; the EXPECT
        // above notes the failure but goes on.
        while (statement && sqlite3_step(statement) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* value = sqlite3_column_text(statement, i);
                text += (i ? "|" : "") + std::string(value ? reinterpret_cast<const char*>(value) : "NULL");
            }
            text += "\n";
        }
        // Has to come before sqlite3_close, which refuses to close a connection that still has
        // open statements.
        sqlite3_finalize(statement);
        return text;
    };
    EXPECT_EQ(rows("SELECT name FROM pragma_table_info('T') ORDER BY cid"), "ID\nNAME\nAMOUNT\n");
    // The two kinds of empty differ: the empty AMOUNT of record 4 is NULL, the empty NAME of
    // record 8 an empty text.
    EXPECT_EQ(rows("SELECT * FROM T ORDER BY rowid"), "1|alice|12.5\n4|Dave|NULL\n7|ALICE|12.5\n8||1000\n9|Zo\xC3\xAB|0.01\n");
    // UNAME and AMOUNT have their columns; FULL and BORN do not.
    EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"), "T_AMOUNT\nT_UNAME\n");
    // An index left out is reported on standard error with its expression, while the run still
    // ends with status 0.
    EXPECT_NE(run.err.find("FULL (LAST+FIRST)"), std::string::npos) << run.err;
    sqlite3_close(handle);
}
#endif

// A table of another program whose tags hold only the records not deleted
// (FOR .NOT. DELETED()): such a tag serves only when deleted records are
// not wanted, and a unique tag never.
TEST(WhereCorpus, TagsWithTheNotDeletedConditionServeWithoutDeleted)
{
    TempDir dir;
    std::string table = xdbtest::corpus("plc-project/XUTILS/listen/XR000001.DBF");
    // The IDs of this table are not its record numbers: the scan and the tag both give 4,3,2,1, so
    // the list stands in the order of the output and must not be sorted.
    struct Case {
        const char* name;
        const char* where;
        bool deleted;
        const char* plan;
        const char* expect;
    };
    // The first two cases differ in --deleted alone and expect the same IDs: what changes is the
    // plan, as a tag without the deleted records could not vouch for a complete answer.
    const Case cases[] = {
        {"joined key", "BLOCKTYPE+BLOCKNB = ' 8    1'", false, "tag TAG_BLKTNU: keys = ' 8    1'", "4,3,2,1"},
        {"with --deleted: scanned", "BLOCKTYPE+BLOCKNB = ' 8    1'", true, "scan of 6 records", "4,3,2,1"},
        {"range", "BLOCKTYPE+BLOCKNB >= '12'", false, "tag TAG_BLKTNU: keys >= '12'", "6,5"},
        {"unique tag: scanned", "ID = 3", false, "scan of 6 records", "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = {"--where", c.where};
        if (c.deleted)
            options.push_back("--deleted");
        // Puts the options of the case before those of the single call, so that the plan and the
        // records come from the same selection.
        auto run = [&](const std::vector<std::string>& extra) {
            std::vector<std::string> args = {"dump", table};
            args.insert(args.end(), options.begin(), options.end());
            args.insert(args.end(), extra.begin(), extra.end());
            Outcome ran = xdbtest::run_xdb(dir, args);
            EXPECT_EQ(ran.status, 0) << ran.err;
            return ran.out;
        };
        EXPECT_EQ(run({"--explain"}).rfind(c.plan, 0), 0u) << run({"--explain"});
        std::string out = run({"--format", "csv", "--fields", "ID", "--no-progress"});
        std::string list;
        std::istringstream lines(out);
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            list += (list.empty() ? "" : ",") + line.substr(line.find_last_of(',') + 1);
        }
        EXPECT_EQ(list, c.expect);
    }
}

TEST(WhereSyntax, NoInputCrashesOrGoesUnanswered)
{
    // Random texts of the language's own pieces: each parses or names a
    // position within the text (one past its end for the end).
    const char* pieces[] = {"(", ")", "NOT ", " AND ", " OR ", "=", "<>", "<", ">=", "A", "UPPER(", "EMPTY(",
                            "DELETED()", "+", "'x'", "\"", "'", "12", "-3.5", "1999-12-31", ".T.", ".AND.", ".", "!",
                            "\xC3", " ", "1.2.3", "==", "!="};
    // The seed is fixed, and the output of mt19937 is laid down by the C++ standard. With % in
    // place of a library distribution the same texts arise on every platform, so a failure can be
    // repeated.
    std::mt19937 random(20261226);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // From 0 to 11 pieces, so the empty text is among those tried.
        int count = static_cast<int>(random() % 12);
        for (int i = 0; i < count; ++i)
            text += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        std::optional<std::string> problem = xdbtool::where_syntax_problem(text);
        if (!problem)
            continue;
        ASSERT_EQ(problem->rfind("at ", 0), 0u) << text << ": " << *problem;
        // Skips "at " and reads up to the colon. Without digits strtoul gives 0, which the next
        // check turns down.
        size_t position = std::strtoul(problem->c_str() + 3, nullptr, 10);
        ASSERT_GE(position, 1u) << text;
        // The position counts characters and size() bytes, and since a text has no more characters
        // than bytes, the bound holds for the pieces beyond ASCII too.
        ASSERT_LE(position, text.size() + 1) << text << ": " << *problem;
    }
    // Nesting far past the bound is refused at the level that passes it.
    std::optional<std::string> deep = xdbtool::where_syntax_problem(std::string(100000, '('));
    ASSERT_TRUE(deep.has_value());
    // The parser must stop at the 65th parenthesis; following all 100000 by recursion could
    // exhaust the stack.
    EXPECT_EQ(*deep, "at 65: nesting deeper than 64 levels");
    std::string uppers;
    for (int i = 0; i < 100; ++i)
        uppers += "UPPER(";
    // The functions count as levels as well. "UPPER(" takes 6 characters, so the 65th starts at 64
    // * 6 + 1 = 385.
    EXPECT_EQ(*xdbtool::where_syntax_problem(uppers), "at 385: nesting deeper than 64 levels");
    // Lower-case words and fields of no table pass, because this call judges the syntax alone.
    EXPECT_EQ(xdbtool::where_syntax_problem("a = 1 and (b <> 'x' or not c >= -2.5)"), std::nullopt);
}

}  // namespace
