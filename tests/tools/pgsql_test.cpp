// convert --format pgsql: the script's pieces, and the script loaded into a
// real PostgreSQL server that the tests start in a temporary folder (Unix
// socket only, run as an unprivileged user when the tests run as root). The
// rows read back must equal what dump shows of the same tables.
#ifndef _WIN32
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <sstream>
#include <cstring>
#include <functional>

#include "tool_runner.h"
#include "pgsql.h"
#include "support/test_support.h"

namespace {

using xdbtest::shell_quote;
using xdbtest::slurp;

namespace fs = std::filesystem;
using xdbtool::Field;

using Ran = xdbtest::Outcome;
using xdbtest::xdb_command;

// Runs a shell command; its output and errors go through files in `dir`.
Ran
shell(const std::string& command, const std::string& dir)
{
    return xdbtest::run_shell(dir, command);
}

// ---- The script's pieces ------------------------------------------------------

TEST(PgsqlPieces, IdentifiersAreQuotedWithQuotesDoubled)
{
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "NAME", "\"NAME\""},
        {"quote", "A\"B", "\"A\"\"B\""},
        {"injection", "x\"); DROP TABLE t; --", "\"x\"\"); DROP TABLE t; --\""},
        {"zero byte", std::string("A\0B", 3), "\"A\xEF\xBF\xBD" "B\""},
        {"invalid UTF-8", "A\xFF", "\"A\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(xdbtool::pg_identifier(c.in), c.out);
    }
}

TEST(PgsqlPieces, CopyTextEscapesItsSpecialCharacters)
{
    EXPECT_EQ(xdbtool::pg_copy_text("a\\b\tc\nd\re"), "a\\\\b\\tc\\nd\\re");
    // A text that reads \N is a text, not NULL.
    EXPECT_EQ(xdbtool::pg_copy_text("\\N"), "\\\\N");
    EXPECT_EQ(xdbtool::pg_copy_text("plain \xC3\xA4"), "plain \xC3\xA4");
}

TEST(PgsqlPieces, TagsMadeOfColumnsBecomeIndexColumns)
{
    std::vector<Field> fields = {{"NAME", 'C', 20, 0}, {"City", 'C', 10, 0}, {"N", 'N', 5, 0}, {"BORN", 'D', 8, 0},
                                 {"NOTE", 'M', 10, 0}, {"OK", 'L', 1, 0}};
    std::vector<std::string> names = {"name", "city", "n", "born", "note", "ok"};
    struct Case {
        const char* expression;
        const char* columns;
    } cases[] = {
        {"NAME", "\"name\""},
        {"name", "\"name\""},
        {"NAME+CITY", "\"name\", \"city\""},
        {" NAME + city ", "\"name\", \"city\""},
        {"UPPER(NAME)", "upper(\"name\")"},
        {"upper( name )+CITY", "upper(\"name\"), \"city\""},
        {"N", "\"n\""},
        {"BORN", "\"born\""},
        // Not made of columns, or not what an index of columns orders alike.
        {"N+BORN", ""},
        {"NAME+N", ""},
        {"UPPER(N)", ""},
        {"NOTE", ""},
        {"OK", ""},
        {"STR(N,5)", ""},
        {"UPPER(LTRIM(TRIM(NAME)))", ""},
        {"NAME+", ""},
        {"MISSING", ""},
        {"DTOS(BORN)+NAME", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(xdbtool::pg_index_columns(c.expression, fields, names), c.columns);
    }
}

// Tables and indexes share one namespace in a schema: an index name that a
// table of the script or an earlier index has gets a number.
TEST(PgsqlPieces, IndexNamesAreNamesNothingElseHas)
{
    std::vector<Field> fields = {{"X", 'C', 4, 0}};
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        xdbtool::PgsqlWriter writer(out, xdbtool::PgsqlOptions{});
        writer.reserve({"a", "a_b"});
        writer.begin();
        writer.begin_table("a", fields);
        writer.end_table({{"B", "X", ""}, {"B_C", "X", ""}});
        writer.begin_table("a_b", fields);
        writer.end_table({{"C", "X", ""}});
        writer.end();
    }
    std::rewind(out);
    std::string script;
    for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out))
        script += static_cast<char>(c);
    std::fclose(out);
    for (const char* index : {"CREATE INDEX \"a_b_2\" ON \"a\"", "CREATE INDEX \"a_b_c\" ON \"a\"",
                              "CREATE INDEX \"a_b_c_2\" ON \"a_b\""})
        EXPECT_NE(script.find(index), std::string::npos) << index << "\n" << script;
}

TEST(PgsqlPieces, ColumnTypesHoldEveryValueOfTheirField)
{
    struct Case {
        const char* name;
        Field field;
        xdbtool::PgNumeric numeric;
        const char* type;
    } cases[] = {
        {"C", {"A", 'C', 10, 0}, xdbtool::PgNumeric::Numeric, "text"},
        {"N(9)", {"A", 'N', 9, 0}, xdbtool::PgNumeric::Numeric, "integer"},
        {"N(10)", {"A", 'N', 10, 0}, xdbtool::PgNumeric::Numeric, "bigint"},
        {"N(18)", {"A", 'N', 18, 0}, xdbtool::PgNumeric::Numeric, "bigint"},
        {"N(19) beyond bigint", {"A", 'N', 19, 0}, xdbtool::PgNumeric::Double, "numeric"},
        {"N(10,2)", {"A", 'N', 10, 2}, xdbtool::PgNumeric::Numeric, "numeric"},
        {"F(20,18) double", {"A", 'F', 20, 18}, xdbtool::PgNumeric::Double, "double precision"},
        {"D", {"A", 'D', 8, 0}, xdbtool::PgNumeric::Numeric, "date"},
        {"L", {"A", 'L', 1, 0}, xdbtool::PgNumeric::Numeric, "boolean"},
        {"M", {"A", 'M', 10, 0}, xdbtool::PgNumeric::Numeric, "text"},
        {"B", {"A", 'B', 10, 0}, xdbtool::PgNumeric::Numeric, "bytea"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(xdbtool::pg_column_type(c.field, c.numeric), c.type);
    }
}

// ---- The output file ------------------------------------------------------------

TEST(PgsqlOutput, ExistingFileIsKeptAndFailedRunLeavesNoFile)
{
    xdbtest::TempDir dir;
    std::string table = std::string(XDB_CORPUS_DIR) + "/gem-fixtures/dbase_8b.dbf";
    if (!fs::exists(table))
        GTEST_SKIP() << "no corpus at " << XDB_CORPUS_DIR;
    std::string out = dir.file("out.sql");
    {
        std::ofstream keep(out);
        keep << "mine";
    }
    Ran refused = shell(xdb_command({"convert", table, out, "--format", "pgsql"}), dir.path());
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_EQ(slurp(out), "mine");

    Ran forced = shell(xdb_command({"convert", table, out, "--format", "pgsql", "--force"}), dir.path());
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(slurp(out).find("COMMIT;"), std::string::npos);

    // Not even --force writes the script over a file that is read.
    std::string copy = dir.file("copy.dbf");
    fs::copy_file(table, copy);
    fs::copy_file(fs::path(table).replace_extension(".dbt"), dir.file("copy.dbt"));
    std::string before = slurp(copy);
    for (const std::string& target : {copy, dir.file("copy.dbt")}) {
        SCOPED_TRACE(target);
        Ran onto = shell(xdb_command({"convert", copy, target, "--format", "pgsql", "--force"}), dir.path());
        EXPECT_EQ(onto.status, 2) << onto.err;
    }
    EXPECT_EQ(slurp(copy), before);

    // The second table does not exist: the run fails after the first table
    // is written, and neither OUT nor a temporary file is left.
    std::string fresh = dir.file("fresh.sql");
    Ran failed =
        shell(xdb_command({"convert", table, dir.file("missing.dbf"), fresh, "--format", "pgsql"}), dir.path());
    EXPECT_EQ(failed.status, 1) << failed.err;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().rfind("fresh", 0), std::string::npos) << entry.path();
}

#ifndef _WIN32  // the server is a program of the build machine
// ---- Loaded into a real server -----------------------------------------------------

// A PostgreSQL server for the tests of this suite: initdb in a temporary
// folder, started on a Unix socket in that folder (no TCP), stopped in the
// suite's teardown whether the tests passed or not.
class PgsqlServer : public ::testing::Test {
protected:
    static inline std::string bin_;
    static inline std::string root_;
    static inline std::string skip_;
    static inline bool started_ = false;
    static inline std::string as_user_;  // "runuser -u nobody -- " when root

    static void SetUpTestSuite()
    {
        glob_t found{};
        if (glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
            bin_ = fs::path(found.gl_pathv[found.gl_pathc - 1]).parent_path().string();
        globfree(&found);
        if (bin_.empty()) {
            skip_ = "the PostgreSQL server is not installed (Debian package postgresql; scripts/test-all.sh "
                    "installs it)";
            return;
        }
        char pattern[] = "/tmp/xdb-pgsql-XXXXXX";
        if (!mkdtemp(pattern)) {
            skip_ = "no temporary folder";
            return;
        }
        root_ = pattern;
        if (geteuid() == 0) {
            // The server refuses to run as root.
            passwd* nobody = getpwnam("nobody");
            ASSERT_NE(nobody, nullptr) << "no user nobody to run the server as";
            ASSERT_EQ(chown(root_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
            // From the server's own folder: the user may read no other.
            as_user_ = "cd " + shell_quote(root_) + " && runuser -u nobody -- ";
        }
        std::string data = root_ + "/data";
        Ran init = shell(as_user_ + shell_quote(bin_ + "/initdb") + " -D " + shell_quote(data) +
                             " -U xdb --auth=trust -E UTF8 --no-locale --no-sync",
                         root_);
        ASSERT_EQ(init.status, 0) << init.out << init.err;
        Ran start = shell(as_user_ + shell_quote(bin_ + "/pg_ctl") + " -D " + shell_quote(data) + " -l " +
                              shell_quote(root_ + "/server.log") + " -w -t 60 -o " +
                              shell_quote("-c listen_addresses='' -k " + root_ + " -p 54329 -c fsync=off") + " start",
                          root_);
        ASSERT_EQ(start.status, 0) << start.out << start.err << slurp(root_ + "/server.log");
        started_ = true;
    }

    static void TearDownTestSuite()
    {
        if (started_) {
            Ran stop = shell(as_user_ + shell_quote(bin_ + "/pg_ctl") + " -D " + shell_quote(root_ + "/data") +
                                 " -m immediate -w stop",
                             root_);
            EXPECT_EQ(stop.status, 0) << stop.err;
            started_ = false;
        }
        if (!root_.empty()) {
            std::error_code error;
            fs::remove_all(root_, error);
            root_.clear();
        }
    }

    void SetUp() override
    {
        if (!skip_.empty())
            GTEST_SKIP() << skip_;
        ASSERT_TRUE(started_) << "the server did not start";
    }

    // psql as the superuser over the socket, stopping at the first error.
    Ran psql(const std::string& arguments)
    {
        return shell(shell_quote(bin_ + "/psql") + " -X -q -v ON_ERROR_STOP=1 -h " + shell_quote(root_) +
                         " -p 54329 -U xdb -d postgres " + arguments,
                     dir.path());
    }

    xdbtest::TempDir dir;
};

// One CSV cell, and whether it was in quotes (PostgreSQL's CSV leaves only
// NULL unquoted when every column is force-quoted).
struct Cell {
    std::string text;
    bool quoted = false;
};

std::vector<std::vector<Cell>>
parse_csv(const std::string& text)
{
    std::vector<std::vector<Cell>> rows;
    std::vector<Cell> row;
    Cell cell;
    size_t i = 0;
    bool any = false;
    while (i < text.size()) {
        char c = text[i];
        if (c == '"') {
            cell.quoted = true;
            ++i;
            while (i < text.size()) {
                if (text[i] == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                    cell.text += '"';
                    i += 2;
                } else if (text[i] == '"') {
                    ++i;
                    break;
                } else {
                    cell.text += text[i++];
                }
            }
            any = true;
        } else if (c == ',') {
            row.push_back(cell);
            cell = Cell{};
            ++i;
            any = true;
        } else if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            ++i;
            row.push_back(cell);
            rows.push_back(row);
            row.clear();
            cell = Cell{};
            any = false;
        } else {
            cell.text += c;
            ++i;
            any = true;
        }
    }
    if (any) {
        row.push_back(cell);
        rows.push_back(row);
    }
    return rows;
}

std::string
lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string
hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

std::string
unbase64(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        size_t value = alphabet.find(c);
        if (value == std::string::npos)
            continue;  // padding
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// Loads TABLE's script into schema `schema` and compares every row with
// dump --format csv (values) and dump --format json (which values are
// null). Sets *compared when the table was compared; a file that the tool
// reads as no table at all is passed over.
void
compare_loaded(const std::function<Ran(const std::string&)>& psql, const std::string& table,
               const std::string& schema, const std::string& dir, bool* compared,
               std::vector<std::string>* indexes = nullptr)
{
    *compared = false;
    Ran csv = shell(xdb_command({"dump", "--format", "csv", "--no-progress", table}), dir);
    if (csv.status != 0 && csv.out.empty())
        return;  // no table the tool reads: nothing to convert
    Ran json = shell(xdb_command({"dump", "--format", "json", "--no-progress", table}), dir);
    std::string script = dir + "/" + schema + ".sql";
    Ran convert = shell(xdb_command({"convert", table, script, "--format", "pgsql", "--schema", schema}), dir);
    ASSERT_EQ(convert.status, csv.status) << convert.err;
    Ran load = psql("-f " + shell_quote(script));
    ASSERT_EQ(load.status, 0) << load.err;

    std::string name = lower(fs::path(table).stem().string());
    Ran columns = psql("-At -F '|' -c " +
                       shell_quote("select column_name, data_type from information_schema.columns where table_schema = '" +
                             schema + "' and table_name = '" + name + "' order by ordinal_position"));
    ASSERT_EQ(columns.status, 0) << columns.err;
    std::vector<std::pair<std::string, std::string>> types;
    std::istringstream lines(columns.out);
    for (std::string line; std::getline(lines, line);)
        types.emplace_back(line.substr(0, line.find('|')), line.substr(line.find('|') + 1));
    std::string select;
    for (const auto& [column, type] : types) {
        std::string id = xdbtool::pg_identifier(column);
        std::string expression = id + "::text";
        if (type == "boolean")
            expression = "case when " + id + " then 'T' when not " + id + " then 'F' end";
        else if (type == "bytea")
            expression = "encode(" + id + ", 'hex')";
        select += (select.empty() ? "" : ", ") + expression + " as " + id;
    }
    Ran rows = psql("-c " + shell_quote("copy (select " + select + " from " + xdbtool::pg_identifier(schema) + "." +
                                  xdbtool::pg_identifier(name) + ") to stdout (format csv, header, force_quote *)"));
    ASSERT_EQ(rows.status, 0) << rows.err;

    auto want = parse_csv(csv.out);
    auto got = parse_csv(rows.out);
    nlohmann::ordered_json objects = nlohmann::ordered_json::parse(json.out);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(objects.size() + 1, want.size());
    for (size_t c = 0; c < want[0].size(); ++c)
        EXPECT_EQ(got[0].at(c).text, lower(want[0][c].text));
    for (size_t r = 1; r < want.size(); ++r) {
        ASSERT_EQ(got[r].size(), want[r].size()) << "row " << r;
        const nlohmann::ordered_json& object = objects[r - 1];
        auto member = object.begin();
        for (size_t c = 0; c < want[r].size(); ++c, ++member) {
            SCOPED_TRACE("row " + std::to_string(r) + ", column " + want[0][c].text);
            bool null = !got[r][c].quoted;
            ASSERT_NE(member, object.end());
            EXPECT_EQ(null, member.value().is_null());
            if (types.at(c).second == "bytea") {
                // Binary memos as their bytes, text memos beside them as the
                // bytes of their text.
                std::string bytes = member.value().is_object()
                                        ? unbase64(member.value().at("base64").get<std::string>())
                                        : want[r][c].text;
                EXPECT_EQ(got[r][c].text, hex(bytes));
            } else {
                EXPECT_EQ(got[r][c].text, want[r][c].text);
            }
        }
    }
    *compared = true;
    if (indexes) {
        Ran found = psql("-At -c " + shell_quote("select indexdef from pg_indexes where schemaname = '" + schema +
                                           "' order by indexname"));
        ASSERT_EQ(found.status, 0) << found.err;
        std::istringstream list(found.out);
        for (std::string line; std::getline(list, line);)
            indexes->push_back(line);
    }
}

TEST_F(PgsqlServer, EveryCorpusTableLoadsWithItsValuesNullsAndIndexes)
{
    std::string corpus = XDB_CORPUS_DIR;
    if (!fs::exists(corpus))
        GTEST_SKIP() << "no corpus at " << corpus;
    std::vector<std::string> tables;
    for (const auto& entry : fs::recursive_directory_iterator(corpus))
        if (entry.is_regular_file() && lower(entry.path().extension().string()) == ".dbf")
            tables.push_back(entry.path().string());
    std::sort(tables.begin(), tables.end());
    ASSERT_GT(tables.size(), 10u);
    auto run_psql = [this](const std::string& arguments) { return psql(arguments); };
    std::map<std::string, std::vector<std::string>> indexes;
    size_t compared = 0;
    for (size_t i = 0; i < tables.size(); ++i) {
        SCOPED_TRACE(tables[i]);
        std::vector<std::string> found;
        bool done = false;
        compare_loaded(run_psql, tables[i], "c" + std::to_string(i), dir.path(), &done, &found);
        compared += done ? 1 : 0;
        indexes[fs::path(tables[i]).stem().string()] = found;
    }
    // All but the few files that are no tables the tool reads (a later
    // table level, a file that is no table).
    EXPECT_GE(compared + 4, tables.size());
    // The JPEG memo of the terminated and the counted layout: bytea.
    Ran bytea = psql("-At -c " + shell_quote("select count(*) from information_schema.columns where data_type = "
                                       "'bytea' and table_name in ('dbaseiii', 'dbaseiv')"));
    EXPECT_EQ(bytea.out, "2\n") << bytea.err;
    // Tags over fields and + of fields, kept under their condition of
    // records not deleted (which the script does not hold).
    auto has = [&](const std::string& table, const std::string& definition) {
        for (const std::string& line : indexes[table])
            if (line.find(definition) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(has("XR000001", "(optype, opaccess, dbnb, byteadr, bitadr)"));
    EXPECT_TRUE(has("SYMLIST", "symlist___skz ON"));
    EXPECT_FALSE(has("SYMLIST", "symlist___uskz"));  // UPPER(LTRIM(TRIM(_SKZ))) is no column
}

TEST_F(PgsqlServer, EscapesCodePageTextAndEmptyValuesSurviveTheLoad)
{
    // A table made here: texts with every character COPY escapes, a text
    // that reads \N and a memo that reads \., a memo over lines, code-page
    // 1252 text, empty values of every type, and a tag over a + of fields.
    std::string table = dir.file("escapes.dbf");
    Ran create = shell(xdb_command({"create", table, "--field", "NAME:C:30", "--field", "CITY:C:10", "--field",
                                    "NOTE:M", "--field", "N:N:6:2", "--field", "D:D", "--field", "OK:L", "--tag",
                                    "PAIR=NAME+CITY", "--encoding", "cp1252"}),
                       dir.path());
    ASSERT_EQ(create.status, 0) << create.err;
    std::string rows = dir.file("rows.csv");
    {
        std::ofstream out(rows, std::ios::binary);
        out << "NAME,CITY,NOTE,N,D,OK\r\n"
            << "\"a\tb\",x\\y,\"line 1\nline 2\r\nline 3\",1.50,2024-02-29,T\r\n"
            << "\\N,\"\"\"q\"\"\",\\.,-3.25,,F\r\n"
            << "Stra\xC3\x9F" "e \xE2\x82\xAC,,,,1999-12-31,\r\n";
    }
    Ran import = shell(xdb_command({"import", "--no-progress", table, rows}), dir.path());
    ASSERT_EQ(import.status, 0) << import.err;
    auto run_psql = [this](const std::string& arguments) { return psql(arguments); };
    std::vector<std::string> indexes;
    bool compared = false;
    compare_loaded(run_psql, table, "escapes", dir.path(), &compared, &indexes);
    EXPECT_TRUE(compared);
    ASSERT_EQ(indexes.size(), 1u);
    EXPECT_NE(indexes[0].find("(name, city)"), std::string::npos) << indexes[0];
    Ran euro = psql("-At -c " + shell_quote("select count(*) from escapes.escapes where name = 'Straße €'"));
    EXPECT_EQ(euro.out, "1\n") << euro.err;
}

TEST_F(PgsqlServer, UpperTagsBecomeIndexesOnUpper)
{
    std::string table = dir.file("upper.dbf");
    {
        xdbtool::DriverSession driver;
        AccessFieldSpec fields[] = {{"NAME", 'C', 20, 0}, {"CITY", 'C', 10, 0}, {"N", 'N', 4, 0}};
        AccessTagSpec tags[] = {{"UPNAME", "UPPER(NAME)", 'C', 20, false, false, nullptr},
                                {"UPPAIR", "UPPER(NAME)+CITY", 'C', 30, false, false, nullptr},
                                {"NUMBER", "N", 'N', 8, false, true, nullptr},
                                {"NSTR", "STR(N,4)", 'C', 4, false, false, nullptr}};
        ASSERT_EQ(acc_create(table.c_str(), fields, 3, tags, 4, 0), 0);
    }
    std::string rows = dir.file("rows.csv");
    {
        std::ofstream out(rows, std::ios::binary);
        out << "NAME,CITY,N\r\nmiller,Bonn,3\r\nMiller,bonn,\r\nAbel,,12\r\n";
    }
    Ran import = shell(xdb_command({"import", "--no-progress", table, rows}), dir.path());
    ASSERT_EQ(import.status, 0) << import.err;
    auto run_psql = [this](const std::string& arguments) { return psql(arguments); };
    std::vector<std::string> indexes;
    bool compared = false;
    compare_loaded(run_psql, table, "upper", dir.path(), &compared, &indexes);
    EXPECT_TRUE(compared);
    std::string all;
    for (const std::string& line : indexes)
        all += line + "\n";
    EXPECT_EQ(indexes.size(), 3u) << all;  // STR(N,4) has no column form
    EXPECT_NE(all.find("upper_upname ON upper.upper USING btree (upper(name))"), std::string::npos) << all;
    EXPECT_NE(all.find("upper_uppair ON upper.upper USING btree (upper(name), city)"), std::string::npos) << all;
    EXPECT_NE(all.find("upper_number ON upper.upper USING btree (n)"), std::string::npos) << all;
    // The index serves the lookups the tag served.
    Ran found = psql("-At -c " + shell_quote("set enable_seqscan = off; select count(*) from upper.upper where "
                                       "upper(name) = 'MILLER'"));
    EXPECT_EQ(found.out, "2\n") << found.err;
}

TEST_F(PgsqlServer, HostileFieldNamesStayIdentifiers)
{
    // Field and tag names are bytes of the file: a name with a quote and SQL
    // in it must become a column of that name and nothing else.
    std::string table = dir.file("hostile.dbf");
    Ran create = shell(xdb_command({"create", table, "--field", "ABCDEFGHIJ:C:5", "--tag", "T1=ABCDEFGHIJ"}),
                       dir.path());
    ASSERT_EQ(create.status, 0) << create.err;
    std::vector<uint8_t> bytes = xdbtest::read_file(table);
    const char hostile[] = "A\");DROP--";  // 10 bytes in the 11 of the name
    std::memcpy(bytes.data() + 32, hostile, 10);
    {
        std::ofstream out(table, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    fs::remove(dir.file("hostile.mdx"));
    std::string script = dir.file("hostile.sql");
    Ran convert = shell(xdb_command({"convert", table, script, "--format", "pgsql", "--schema", "h\"s"}), dir.path());
    ASSERT_EQ(convert.status, 0) << convert.err;
    Ran load = psql("-f " + shell_quote(script));
    ASSERT_EQ(load.status, 0) << load.err;
    Ran columns = psql("-At -c " + shell_quote("select column_name from information_schema.columns where table_schema = "
                                         "'h\"s' and table_name = 'hostile'"));
    EXPECT_EQ(columns.out, "a\");drop--\n") << columns.err;
}

#endif

}  // namespace
