// xdb convert end to end: build/xdb writes SQLite databases, line-delimited
// JSON and CSV, and what they hold is read back and compared with what
// xdb dump shows of the same tables.
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tool_runner.h"
#include "support/test_support.h"
#include "tool.h"

#if XDB_TOOL_SQLITE
#include <sqlite3.h>
#endif

namespace {

using xdbtest::Outcome;
using xdbtest::shell_quote;
using xdbtest::slurp;

namespace fs = std::filesystem;
using nlohmann::json;
using xdbtest::TempDir;

// Runs the built xdb in a temporary folder that belongs to one test, then judges the run by its
// exit status, its standard error and the files it left there. A test usually calls make for a
// table T.dbf or takes one from the corpus, converts it through xdb, and reads the result back
// with slurp or the SQLite helpers below. Tests that expect a refusal use outputs to show that
// nothing new stayed in the folder.
class Convert : public ::testing::Test {
protected:
    TempDir dir;

    std::string file(const std::string& name) const { return dir.file(name); }

    Outcome xdb(std::vector<std::string> args, const std::string& input = "")
    {
        // The option is added to convert runs only. args is a copy, so the caller's vector keeps
        // its contents. The input becomes the tool's standard input, which is how make feeds its
        // CSV to "import ... -".
        if (!args.empty() && args[0] == "convert")
            args.push_back("--no-progress");
        return xdbtest::run_xdb(dir, args, input);
    }

    // Files in the test's folder other than the tool's own in/out/err.
    std::vector<std::string> outputs() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            std::string name = entry.path().filename().string();
            // Names that begin with "T." are skipped too, so the table from make and its index and
            // memo files do not count as output. An output that a test wants to see here therefore
            // needs another base name, such as o.db or big.out.
            if (name != "stdin.txt" && name != "stdout.txt" && name != "stderr.txt" && name.rfind("T.", 0) != 0)
                names.push_back(name);
        }
        // The order of a directory iterator is unspecified. Sorting lets callers compare with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // A small table made with the tool: T with the fields and CSV rows given.
    void make(const std::vector<std::string>& fields, const std::string& csv,
              const std::vector<std::string>& tags = {})
    {
        // The table is built in two runs: create lays out the fields and tags, then import reads
        // the CSV text from standard input. An ASSERT that fails in here returns from make only,
        // not from the test that called it.
        std::vector<std::string> args = {"create", file("T.dbf")};
        for (const std::string& field : fields) {
            args.push_back("--field");
            args.push_back(field);
        }
        for (const std::string& tag : tags) {
            args.push_back("--tag");
            args.push_back(tag);
        }
        Outcome created = xdb(args);
        ASSERT_EQ(created.status, 0) << created.err;
        Outcome imported = xdb({"import", file("T.dbf"), "-"}, csv);
        ASSERT_EQ(imported.status, 0) << imported.err;
    }
};

#if XDB_TOOL_SQLITE
// The rows of a SQLite table in insertion order, each column as JSON: NULL
// null, integers and reals numbers, texts strings, blobs {"base64": ...}.
struct SqliteRows {
    // columns and types run in parallel, and each row has one value per column in the same order,
    // so rows[r][c] belongs to columns[c].
    std::vector<std::string> columns;
    // The type as declared in CREATE TABLE, or an empty string for a column declared without one.
    std::vector<std::string> types;
    std::vector<std::vector<json>> rows;
};

SqliteRows
read_sqlite(const std::string& path, const std::string& table)
{
    // The checks are EXPECT because ASSERT needs a function that returns void. If the prepare
    // fails, statement stays null, the reading is skipped and the caller gets an empty result;
    // sqlite3_finalize accepts the null.
    SqliteRows result;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    // The quotes let a file stem that is no plain identifier, for example one with a hyphen or a
    // leading digit, stand as the table name. Without ORDER BY, SQLite promises no row order, and
    // the caller matches rows with dump records by position.
    std::string sql = "SELECT * FROM \"" + table + "\" ORDER BY rowid";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    if (statement) {
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            result.columns.push_back(sqlite3_column_name(statement, i));
            const char* type = sqlite3_column_decltype(statement, i);
            result.types.push_back(type ? type : "");
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<json> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                switch (sqlite3_column_type(statement, i)) {
                case SQLITE_NULL: row.push_back(nullptr); break;
                case SQLITE_INTEGER: row.push_back(sqlite3_column_int64(statement, i)); break;
                case SQLITE_FLOAT: row.push_back(sqlite3_column_double(statement, i)); break;
                case SQLITE_TEXT:
                    // The length comes from SQLite and not from the terminator, so a text with a
                    // zero byte inside is kept whole.
                    row.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)),
                                              static_cast<size_t>(sqlite3_column_bytes(statement, i))));
                    break;
                default: {
                    const char* bytes = static_cast<const char*>(sqlite3_column_blob(statement, i));
                    // SQLite returns a null pointer for a blob of length zero, and a std::string
                    // must not be built from null; the empty literal with length 0 stands in.
                    std::string blob(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(statement, i)));
                    // The blob is wrapped the way the dump shows binary values, so that the plain
                    // comparison at the end of same_value can match the two.
                    row.push_back(json{{"base64", xdbtool::base64(blob)}});
                }
                }
            }
            result.rows.push_back(row);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return result;
}

std::vector<std::string>
sqlite_strings(const std::string& path, const std::string& sql)
{
    // Each row becomes one string with its columns joined by "|", all read as text: an integer 1
    // and a text ann give "1|ann". NULL becomes the word NULL, the same as a text NULL would, so
    // queries that must tell them apart select typeof( ) as well.
    std::vector<std::string> values;
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            const unsigned char* text = sqlite3_column_text(statement, i);
            row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        values.push_back(row);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return values;
}

// A dump value and a database value hold the same: numbers as numbers
// (the database's REAL is the nearest double of the dump's decimal), a
// logical as 0 or 1.
bool
same_value(const json& dumped, const json& stored)
{
    // Booleans come first because JSON does not count them as numbers, while SQLite has no boolean
    // type and stores an integer.
    if (dumped.is_boolean())
        return stored.is_number_integer() && stored.get<int64_t>() == (dumped.get<bool>() ? 1 : 0);
    if (dumped.is_number()) {
        // Two integers are compared as 64-bit values, since a double is exact only up to 2^53:
        // 9007199254740993 and 9007199254740992 would look equal as doubles.
        if (dumped.is_number_integer() && stored.is_number_integer())
            return dumped.get<int64_t>() == stored.get<int64_t>();
        // With a fraction on either side both are compared as doubles, so 12 equals 12.0. A number
        // that was stored as text is not accepted here.
        return stored.is_number() && dumped.get<double>() == stored.get<double>();
    }
    // Texts, nulls and base64 objects must match exactly; a null in the dump is not the same as an
    // empty text in the database.
    return dumped == stored;
}

#endif

std::vector<std::string>
corpus_tables()
{
    std::vector<std::string> tables;
    for (const auto& entry : fs::recursive_directory_iterator(XDB_CORPUS_DIR)) {
        std::string extension = entry.path().extension().string();
        // Corpus files are spelled both .dbf and .DBF, so the extension is compared in lower case.
        std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
        if (entry.is_regular_file() && extension == ".dbf")
            tables.push_back(entry.path().string());
    }
    // A fixed order makes the test visit the tables the same way on every machine.
    std::sort(tables.begin(), tables.end());
    return tables;
}

// Every corpus table that dump reads: the SQLite table, the ndjson lines and
// the CSV hold what the dump shows; a table that dump refuses is refused and
// leaves no file.
TEST_F(Convert, EveryFormatOverTheCorpusHoldsTheDumpsValues)
{
    int converted = 0;
    for (const std::string& table : corpus_tables()) {
        SCOPED_TRACE(table);
        Outcome dump = xdb({"dump", "--format", "json", table});
        // The stem names the output files and also the SQLite table that is read back below. No
        // --force is given, so a second table with the same stem would find its .db there already
        // and be refused.
        std::string name = fs::path(table).stem().string();
        std::string db = file(name + ".db");
#if XDB_TOOL_SQLITE
        Outcome to_sqlite = xdb({"convert", table, db, "--format", "sqlite"});
#endif
        Outcome to_ndjson = xdb({"convert", table, file(name + ".ndjson"), "--format", "ndjson"});
        // The exit status of dump is the measure: where dump refuses a table, convert must end
        // with the same status and leave no output behind.
        if (dump.status != 0) {
#if XDB_TOOL_SQLITE
            EXPECT_EQ(to_sqlite.status, dump.status) << to_sqlite.err;
#endif
            EXPECT_EQ(to_ndjson.status, dump.status) << to_ndjson.err;
            EXPECT_FALSE(fs::exists(db));
            EXPECT_FALSE(fs::exists(file(name + ".ndjson")));
            continue;
        }
        ++converted;
        ASSERT_EQ(to_ndjson.status, 0) << to_ndjson.err;
        json records = json::parse(dump.out);
#if XDB_TOOL_SQLITE
        ASSERT_EQ(to_sqlite.status, 0) << to_sqlite.err;

        SqliteRows rows = read_sqlite(db, name);
        // ASSERT and not EXPECT, because the loop below indexes both lists with the same r.
        ASSERT_EQ(rows.rows.size(), records.size());
        for (size_t r = 0; r < records.size(); ++r) {
            const json& record = records[r];
            // _invalid is an extra key that the dump may add to a record and that has no column in
            // the database. A record with 5 fields and _invalid has 6 keys and must meet 5
            // columns.
            ASSERT_EQ(rows.columns.size(), record.size() - (record.contains("_invalid") ? 1 : 0));
            // Values are looked up by column name, not by position, because a parsed JSON object
            // keeps its keys sorted and not in field order.
            for (size_t c = 0; c < rows.columns.size(); ++c)
                EXPECT_TRUE(same_value(record.at(rows.columns[c]), rows.rows[r][c]))
                    << "record " << r + 1 << ", " << rows.columns[c] << ": dump " << record.at(rows.columns[c])
                    << ", database " << rows.rows[r][c];
        }
#endif

        std::istringstream lines(slurp(file(name + ".ndjson")));
        std::string line;
        size_t n = 0;
        while (std::getline(lines, line)) {
            // Stops before records[n] would be read past the end when the file has too many lines;
            // the check after the loop catches too few.
            ASSERT_LT(n, records.size());
            // The whole object is compared here, _invalid included, unlike in the SQLite check.
            EXPECT_EQ(json::parse(line), records[n]) << "line " << n + 1;
            ++n;
        }
        EXPECT_EQ(n, records.size());

        Outcome csv_dump = xdb({"dump", "--format", "csv", table});
        Outcome to_csv = xdb({"convert", table, file(name + ".csv"), "--format", "csv"});
        ASSERT_EQ(to_csv.status, 0) << to_csv.err;
        // The CSV must equal dump's byte for byte, line ends and quoting included.
        EXPECT_EQ(slurp(file(name + ".csv")), csv_dump.out);
    }
    // Without this the test would pass when the corpus is empty or every table is refused. At
    // least 21 tables must have been converted.
    EXPECT_GT(converted, 20);
}

#if XDB_TOOL_SQLITE

// Tags over a field become indexes (a condition that only leaves deleted
// records out is no obstacle when they are left out); the others are named.
TEST_F(Convert, TagsOverFieldsBecomeIndexesAndTheOthersAreNamed)
{
    std::string symlist = std::string(XDB_CORPUS_DIR) + "/plc-project/YDBs/18761/SYMLIST.DBF";
    Outcome run = xdb({"convert", symlist, file("s.db"), "--format", "sqlite"});
    ASSERT_EQ(run.status, 0) << run.err;
    // An index is named table, underscore, tag: SYMLIST and the tag __ID give SYMLIST___ID.
    // SQLite's index names are shared by the whole database, so the table name keeps equal tags of
    // two tables apart.
    EXPECT_EQ(sqlite_strings(file("s.db"), "SELECT name, sql FROM sqlite_master WHERE type = 'index' ORDER BY name"),
              (std::vector<std::string>{"SYMLIST___ID|CREATE INDEX \"SYMLIST___ID\" ON \"SYMLIST\" (\"_ID\")",
                                        "SYMLIST___OPIEC|CREATE INDEX \"SYMLIST___OPIEC\" ON \"SYMLIST\" (\"_OPIEC\")",
                                        "SYMLIST___SKZ|CREATE INDEX \"SYMLIST___SKZ\" ON \"SYMLIST\" (\"_SKZ\")"}));
    EXPECT_NE(run.err.find("__USKZ (UPPER(LTRIM(TRIM(_SKZ))) FOR .NOT. DELETED())"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("__OPHIST (_OPHIST FOR .FALSE.)"), std::string::npos) << run.err;

    // With the deleted records in the table, a tag that leaves them out
    // is no index of every row.
    Outcome deleted = xdb({"convert", symlist, file("d.db"), "--format", "sqlite", "--deleted"});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(sqlite_strings(file("d.db"), "SELECT count(*) FROM sqlite_master WHERE type = 'index'"),
              std::vector<std::string>{"0"});

    // A tag over two fields, made by the tool.
    make({"NAME:C:10", "CITY:C:10"}, "NAME,CITY\nann,Rome\n", {"BOTH=CITY+NAME"});
    ASSERT_EQ(xdb({"convert", file("T.dbf"), file("t.db"), "--format", "sqlite"}).status, 0);
    // The columns follow the tag's expression, CITY before NAME, and not the order of the fields
    // in the table.
    EXPECT_EQ(sqlite_strings(file("t.db"), "SELECT sql FROM sqlite_master WHERE type = 'index'"),
              std::vector<std::string>{"CREATE INDEX \"T_BOTH\" ON \"T\" (\"CITY\", \"NAME\")"});

    // UPPER( ) of a character field: the index compares without case. The
    // tool makes tags over plain fields only, so the expression in the tag
    // header (zero-padded) is rewritten; the key stays 10 bytes long.
    std::string mdx = slurp(file("T.mdx"));
    // The length is given because a literal would otherwise end at its first zero. The 9
    // characters of CITY+NAME and 17 zeros make 26 bytes; the new text has 23 characters and 3
    // zeros, also 26, so everything behind it in the file keeps its offset.
    std::string plain("CITY+NAME\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 26);
    size_t at = mdx.find(plain);
    ASSERT_NE(at, std::string::npos);
    mdx.replace(at, plain.size(), std::string("UPPER(CITY)+UPPER(NAME)\0\0\0", 26));
    {
        // The temporary stream is closed at the end of this statement, so the changed file is
        // complete before the tool opens it.
        std::ofstream(file("T.mdx"), std::ios::binary | std::ios::trunc) << mdx;
    }
    Outcome upper = xdb({"convert", file("T.dbf"), file("u.db"), "--format", "sqlite"});
    ASSERT_EQ(upper.status, 0) << upper.err;
    EXPECT_EQ(sqlite_strings(file("u.db"), "SELECT sql FROM sqlite_master WHERE type = 'index'"),
              std::vector<std::string>{
                  "CREATE INDEX \"T_BOTH\" ON \"T\" (\"CITY\" COLLATE NOCASE, \"NAME\" COLLATE NOCASE)"});
}

// Column types, NULL for empty values, numbers beyond the column's type kept
// as their text with a warning, the date and decimal options, the deletion
// column.
TEST_F(Convert, SqliteColumnsKeepEveryValue)
{
    make({"NAME:C:8", "SMALL:N:6:0", "BIG:N:20:0", "AMOUNT:N:10:2", "WIDE:N:20:2", "BORN:D", "OK:L", "NOTE:M"},
         "NAME,SMALL,BIG,AMOUNT,WIDE,BORN,OK,NOTE\n"
         "ann,-42,99999999999999999999,12.50,123456789012345.67,2024-02-29,T,hello\n"
         ",,,,,,,\n"
         "bob,7,-9223372036854775808,0.05,1.25,1970-01-02,F,\n");
    Outcome run = xdb({"convert", file("T.dbf"), file("t.db"), "--format", "sqlite"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The two are 99999999999999999999, beyond the 64-bit maximum 9223372036854775807, and
    // 123456789012345.67, whose 17 digits are more than a double is sure to keep. The
    // -9223372036854775808 in bob's row is the 64-bit minimum and still fits.
    EXPECT_NE(run.err.find("2 numbers have more digits than the column's type holds, stored as text (first: BIG = "
                           "99999999999999999999)"),
              std::string::npos)
        << run.err;
    // BIG and WIDE are declared without a type. A numeric type would make SQLite turn number-like
    // text back into a number and lose the digits that the text is there to keep.
    EXPECT_EQ(sqlite_strings(file("t.db"), "SELECT name, type FROM pragma_table_info('T')"),
              (std::vector<std::string>{"NAME|TEXT", "SMALL|INTEGER", "BIG|", "AMOUNT|NUMERIC", "WIDE|", "BORN|TEXT",
                                        "OK|INTEGER", "NOTE|TEXT"}));
    // In the empty second record only NAME is a text, an empty one; every other field becomes
    // NULL. BIG and WIDE hold text in one row and a number in another, which SQLite allows because
    // types belong to values.
    EXPECT_EQ(sqlite_strings(file("t.db"),
                             "SELECT typeof(NAME), typeof(SMALL), typeof(BIG), BIG, typeof(AMOUNT), AMOUNT, "
                             "typeof(WIDE), WIDE, BORN, OK, typeof(NOTE) FROM T ORDER BY rowid"),
              (std::vector<std::string>{
                  "text|integer|text|99999999999999999999|real|12.5|text|123456789012345.67|2024-02-29|1|text",
                  "text|null|null|NULL|null|NULL|null|NULL|NULL|NULL|null",
                  "text|integer|integer|-9223372036854775808|real|0.05|real|1.25|1970-01-02|0|null"}));

    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* query;
        std::vector<std::string> expected;
    };
    // Unix dates are seconds since 1970-01-01 at midnight: 1970-01-02 is 1 * 86400, and 2024-02-29
    // is 19782 * 86400 = 1709164800. Row 2 has no date, so that query leaves it out.
    const Case cases[] = {
        {"julian dates", {"--dates", "julian"}, "SELECT BORN = julianday('2024-02-29'), typeof(BORN) FROM T WHERE rowid = 1",
         {"1|real"}},
        {"unix dates", {"--dates", "unix"}, "SELECT BORN FROM T WHERE rowid IN (1, 3) ORDER BY rowid",
         {"1709164800", "86400"}},
        {"real decimals", {"--decimals", "real"}, "SELECT name, type FROM pragma_table_info('T') WHERE name IN ('AMOUNT', 'WIDE')",
         {"AMOUNT|REAL", "WIDE|REAL"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes the same c.db, so from the second on the file and its table T are there
        // already and have to be replaced.
        std::vector<std::string> args = {"convert", file("T.dbf"), file("c.db"), "--format", "sqlite", "--force",
                                         "--replace"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Outcome converted = xdb(args);
        ASSERT_EQ(converted.status, 0) << converted.err;
        EXPECT_EQ(sqlite_strings(file("c.db"), c.query), c.expected);
    }

    // Deleted records: left out, or in with their mark.
    ASSERT_EQ(xdb({"convert", file("T.dbf"), file("t.db"), "--format", "sqlite", "--replace"}).status, 0);
    std::string dbf = slurp(file("T.dbf"));
    // Bytes 8 and 9 of a dbf hold the header's length and bytes 10 and 11 the record's, low byte
    // first. The casts keep a byte of 128 or more from becoming negative.
    size_t header = static_cast<unsigned char>(dbf[8]) | static_cast<unsigned char>(dbf[9]) << 8;
    size_t record = static_cast<unsigned char>(dbf[10]) | static_cast<unsigned char>(dbf[11]) << 8;
    {
        // Opening for input as well as output keeps the file's contents; output alone would empty
        // it.
        std::fstream marked(file("T.dbf"), std::ios::binary | std::ios::in | std::ios::out);
        // Record 1 starts at header, so header + record is the first byte of record 2. That byte
        // is the deletion mark: a blank for a live record, '*' for a deleted one.
        marked.seekp(static_cast<std::streamoff>(header + record));
        marked.put('*');
    }
    ASSERT_EQ(xdb({"convert", file("T.dbf"), file("t.db"), "--format", "sqlite", "--replace"}).status, 0);
    EXPECT_EQ(sqlite_strings(file("t.db"), "SELECT NAME FROM T ORDER BY rowid"),
              (std::vector<std::string>{"ann", "bob"}));
    ASSERT_EQ(xdb({"convert", file("T.dbf"), file("t.db"), "--format", "sqlite", "--replace", "--deleted"}).status, 0);
    // The mark comes as a first column of 0 or 1. The deleted record is the one with the empty
    // NAME, hence "1|" with nothing after the bar.
    EXPECT_EQ(sqlite_strings(file("t.db"), "SELECT _deleted, NAME FROM T ORDER BY rowid"),
              (std::vector<std::string>{"0|ann", "1|", "0|bob"}));
}

// Several tables go into one database in one run; a database that has the
// table already is refused unless --replace.
TEST_F(Convert, SeveralTablesIntoOneDatabaseAndRefusals)
{
    std::string c = XDB_CORPUS_DIR;
    std::string a = c + "/gem-fixtures/dbase_8b.dbf", b = c + "/memo-layouts/dBaseIV.dbf";
    ASSERT_EQ(xdb({"convert", a, b, file("o.db"), "--format", "sqlite"}).status, 0);
    // SQLite sorts by byte value, so dBaseIV comes first: 'B' is 66 and 'b' is 98.
    EXPECT_EQ(sqlite_strings(file("o.db"), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<std::string>{"dBaseIV", "dbase_8b"}));
    std::string before = slurp(file("o.db"));

    Outcome exists = xdb({"convert", a, file("o.db"), "--format", "sqlite"});
    EXPECT_EQ(exists.status, 1);
    EXPECT_NE(exists.err.find("exists already"), std::string::npos) << exists.err;
    // --force gets past the existing file but not past the existing table; that takes --replace.
    Outcome has_table = xdb({"convert", a, file("o.db"), "--format", "sqlite", "--force"});
    EXPECT_EQ(has_table.status, 1);
    EXPECT_NE(has_table.err.find("the database has a table dbase_8b already"), std::string::npos) << has_table.err;
    // Both refusals must leave the database as it was, byte for byte, and no temporary file next
    // to it.
    EXPECT_EQ(slurp(file("o.db")), before);
    EXPECT_EQ(outputs(), std::vector<std::string>{"o.db"});

    Outcome replaced = xdb({"convert", a, file("o.db"), "--format", "sqlite", "--replace"});
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    // Only the table named in the run is replaced; dBaseIV keeps its 3 rows.
    EXPECT_EQ(sqlite_strings(file("o.db"), "SELECT count(*) FROM dbase_8b UNION ALL SELECT count(*) FROM dBaseIV"),
              (std::vector<std::string>{"10", "3"}));
}

// SQLite's names do not tell case apart: a database's table "t" is the
// table T.dbf would make, and an index name that the database has already
// gets a number.
TEST_F(Convert, NamesTheDatabaseHasInAnotherCase)
{
    make({"NAME:C:10"}, "NAME\nann\n", {"NAME=NAME"});
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file("o.db").c_str(), &db), SQLITE_OK);
    // The index t_name sits on another table, yet it blocks T_NAME, the name the tag NAME of T
    // would get, so the tool must go on to T_NAME_2.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE other (a); CREATE INDEX t_name ON other (a)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ASSERT_EQ(xdb({"convert", file("T.dbf"), file("o.db"), "--format", "sqlite", "--force"}).status, 0);
    EXPECT_EQ(sqlite_strings(file("o.db"), "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
              (std::vector<std::string>{"T_NAME_2|T", "t_name|other"}));

    ASSERT_EQ(sqlite3_open(file("p.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (a)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    Outcome has_table = xdb({"convert", file("T.dbf"), file("p.db"), "--format", "sqlite", "--force"});
    EXPECT_EQ(has_table.status, 1);
    EXPECT_NE(has_table.err.find("the database has a table T already"), std::string::npos) << has_table.err;
    ASSERT_EQ(xdb({"convert", file("T.dbf"), file("p.db"), "--format", "sqlite", "--replace"}).status, 0);
    // The old table t is gone and the new one has the spelling of the file name.
    EXPECT_EQ(sqlite_strings(file("p.db"), "SELECT name FROM sqlite_master WHERE type = 'table'"),
              std::vector<std::string>{"T"});
    EXPECT_EQ(sqlite_strings(file("p.db"), "SELECT NAME FROM T"), std::vector<std::string>{"ann"});
}
#else
// A build without libsqlite3 says so and writes nothing.
TEST_F(Convert, SqliteIsRefusedWithoutTheLibrary)
{
    std::string table = std::string(XDB_CORPUS_DIR) + "/gem-fixtures/dbase_8b.dbf";
    Outcome run = xdb({"convert", table, file("o.db"), "--format", "sqlite"});
    // Status 2 is for a request that the tool cannot take, as with the option refusals in
    // CsvOptions; a table that cannot be converted gives 1.
    EXPECT_EQ(run.status, 2);
#ifdef _WIN32
    // The README's Windows section: no mingw libsqlite3, the other formats named.
    EXPECT_NE(run.err.find("the Windows build of xdb has no SQLite output (it is built without libsqlite3); "
                           "--format pgsql, ndjson and csv are there"),
              std::string::npos)
        << run.err;
#else
    EXPECT_NE(run.err.find("this build of xdb has no SQLite"), std::string::npos) << run.err;
#endif
    EXPECT_EQ(outputs(), std::vector<std::string>{});
}
#endif

// A run that fails leaves no file, and an existing OUT as it was.
TEST_F(Convert, AFailedRunLeavesNoFile)
{
    std::string c = XDB_CORPUS_DIR;
    std::string good = c + "/gem-fixtures/dbase_8b.dbf", bad = c + "/plc-project/CONN/LINKVL.dbf";
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    std::vector<Case> cases = {
        {"ndjson of no table", {"convert", bad, file("o.ndjson"), "--format", "ndjson"}},
        {"csv of no table", {"convert", bad, file("o.csv"), "--format", "csv"}},
    };
#if XDB_TOOL_SQLITE
    // The good table comes first, so the run fails only at the second one, and the first must not
    // remain in a half-filled o.db.
    cases.push_back({"sqlite, second table no table", {"convert", good, bad, file("o.db"), "--format", "sqlite"}});
#endif
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        Outcome run = xdb(each.args);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("not a dBASE table"), std::string::npos) << run.err;
        EXPECT_EQ(outputs(), std::vector<std::string>{});
    }

    // A value fault under --bad-values fail, over an OUT that exists.
    make({"N:N:4:0"}, "N\n12\n");
    std::string dbf = slurp(file("T.dbf"));
    size_t header = static_cast<unsigned char>(dbf[8]) | static_cast<unsigned char>(dbf[9]) << 8;
    {
        std::fstream damaged(file("T.dbf"), std::ios::binary | std::ios::in | std::ios::out);
        // The + 1 steps over the deletion mark of record 1 to the field N. Four bytes are written,
        // the field's exact width, so the record keeps its length.
        damaged.seekp(static_cast<std::streamoff>(header + 1));
        damaged.write("1x2 ", 4);
    }
    {
        std::ofstream(file("o.ndjson"), std::ios::binary) << "kept\n";
    }
    // With --force the existing file could be overwritten, so only the bad value can be what keeps
    // its contents.
    Outcome run = xdb({"convert", file("T.dbf"), file("o.ndjson"), "--format", "ndjson", "--force", "--bad-values", "fail"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("record 1, field N"), std::string::npos) << run.err;
    EXPECT_EQ(slurp(file("o.ndjson")), "kept\n");
    EXPECT_EQ(outputs(), std::vector<std::string>{"o.ndjson"});

#ifndef _WIN32  // the limit is set by the shell's ulimit
    // A file-size limit that the output passes: the write fails, not the
    // tool by a signal, and neither the output nor its temporary file stays.
    for (const char* name : {"o.ndjson", "T.dbf", "T.dbt", "T.mdx"})
        std::remove(file(name).c_str());
    std::string rows = "TEXT\n";
    // 3000 rows of 40 characters are at least 120000 bytes of output. The limit of 64 blocks is
    // 32768 or 65536 bytes, depending on whether the shell counts 512 or 1024 to a block, so
    // either way it is passed.
    for (int i = 0; i < 3000; ++i)
        rows += std::string(40, static_cast<char>('a' + i % 26)) + "\n";
    make({"TEXT:C:40"}, rows);
    std::vector<std::string> formats = {"ndjson", "csv", "pgsql"};
#if XDB_TOOL_SQLITE
    formats.push_back("sqlite");
#endif
    for (const std::string& format : formats) {
        SCOPED_TRACE(format);
        // The limit holds for this child shell and what it runs, not for the test itself. exec
        // puts the tool in the shell's place, so the status that comes back is the tool's own. The
        // paths are quoted here, and the whole command once more for the outer shell.
        std::string command = "ulimit -f 64; exec " + shell_quote(XDB_TOOL_PATH) + " convert " + shell_quote(file("T.dbf")) + " " +
                              shell_quote(file("big.out")) + " --format " + format + " --no-progress 2>/dev/null";
        int raw = std::system(("sh -c " + shell_quote(command)).c_str());
        ASSERT_TRUE(WIFEXITED(raw)) << "ended by a signal";
        // A shell in between may report a signal as an exit status of 128 or more; asking for
        // exactly 1 rules that out as well.
        EXPECT_EQ(WEXITSTATUS(raw), 1);
        EXPECT_EQ(outputs(), std::vector<std::string>{});
    }
#endif
}

// The CSV options, each against the text it must give.
TEST_F(Convert, CsvOptions)
{
    // The text a;b needs quotes only where the semicolon is the delimiter. In the second record
    // NAME is an empty text while N and OK are null, so --null shows in the last two columns only.
    make({"NAME:C:8", "N:N:5:1", "OK:L"}, "NAME,N,OK\n\"a;b\",1.5,T\n,,\n");
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* expected;
    };
    const Case cases[] = {
        {"default", {}, "NAME,N,OK\r\na;b,1.5,T\r\n,,\r\n"},
        {"delimiter", {"--delimiter", ";"}, "NAME;N;OK\r\n\"a;b\";1.5;T\r\n;;\r\n"},
        {"tab delimiter", {"--delimiter", "\t"}, "NAME\tN\tOK\r\na;b\t1.5\tT\r\n\t\t\r\n"},
        {"no header", {"--no-header"}, "a;b,1.5,T\r\n,,\r\n"},
        {"null text", {"--null", "\\N"}, "NAME,N,OK\r\na;b,1.5,T\r\n,\\N,\\N\r\n"},
        {"quote all, null unquoted", {"--quote-all", "--null", "NULL"},
         "\"NAME\",\"N\",\"OK\"\r\n\"a;b\",\"1.5\",\"T\"\r\n\"\",NULL,NULL\r\n"},
        {"typed header", {"--typed-header"}, "NAME:C:8,N:N:5:1,OK:L\r\na;b,1.5,T\r\n,,\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"convert", file("T.dbf"), file("o.csv"), "--format", "csv", "--force"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Outcome run = xdb(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(slurp(file("o.csv")), c.expected);
    }
#ifndef _WIN32  // file modes and the umask are POSIX's
    // The output has the mode of any new file, not the temporary file's.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022 this is 0644.
    EXPECT_EQ(static_cast<mode_t>(fs::status(file("o.csv")).permissions()), 0666 & ~mask);
#endif

    struct Refusal {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    const Refusal refusals[] = {
        {"csv option for ndjson", {"--format", "ndjson", "--no-header"}, "are for --format csv"},
        {"long delimiter", {"--format", "csv", "--delimiter", ";;"}, "--delimiter takes one character"},
        {"quote as delimiter", {"--format", "csv", "--delimiter", "\""}, "--delimiter takes one character"},
        {"two tables to csv", {"--format", "csv", file("T.dbf")}, "takes one table"},
        {"replace for csv", {"--format", "csv", "--replace"}, "--replace is for --format sqlite"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> args = {"convert", file("T.dbf"), file("new.csv")};
        args.insert(args.end(), r.args.begin(), r.args.end());
        // OUT is the last of the file arguments, so the second table has to stand before new.csv;
        // adding the case's arguments at the end, as for the others, would make that table the
        // output.
        if (std::string(r.name) == "two tables to csv")
            args = {"convert", file("T.dbf"), file("T.dbf"), file("new.csv"), "--format", "csv"};
        Outcome run = xdb(args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(file("new.csv")));
    }
}

}  // namespace
