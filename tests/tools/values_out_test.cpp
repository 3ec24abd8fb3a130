// What check and dump make of stored values that are no valid values, of
// dates at the calendar's edges, of zero bytes in texts, of binary memos, of
// field names that two fields share and of memos that cannot be read: run
// end to end through build/xdb.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tool_runner.h"
#include "support/test_support.h"
#include "tool.h"

namespace {

using xdbtest::Outcome;
using xdbtest::shell_quote;
using xdbtest::slurp;

using xdbtest::TempDir;
using nlohmann::json;

std::string
base64_decode(const std::string& text)
{
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else
            continue;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

std::string
hex_decode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// The cells of a CSV text, record by record.
std::vector<std::vector<std::string>>
csv_rows(const std::string& text)
{
    std::vector<std::vector<std::string>> rows;
    if (text.empty())
        return rows;
    std::FILE* in = xdbtest::text_stream(text);
    xdbtool::CsvReader reader(in);
    std::vector<std::string> fields;
    while (reader.next(fields))
        rows.push_back(fields);
    std::fclose(in);
    return rows;
}

class ValuesOut : public ::testing::Test {
protected:
    TempDir dir;

    Outcome xdb(const std::vector<std::string>& args)
    {
        return xdbtest::run_xdb(dir, args);
    }

    std::string ok(const std::vector<std::string>& args)
    {
        Outcome run = xdb(args);
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    }

    // Three records over every kind of field, with a memo file and tags on
    // the date and the name.
    std::string make_table()
    {
        std::string table = dir.file("t.dbf");
        ok({"create", table, "--force", "--field", "NAME:C:8", "--field", "N:N:6:2", "--field", "D:D", "--field", "L:L",
            "--field", "M:M", "--tag", "NAME=NAME", "--tag", "D=D"});
        std::ofstream(dir.file("rows.csv"), std::ios::binary) << "NAME,N,D,L,M\r\na,1.5,2024-01-02,T,memo one\r\n"
                                               "b,2,2024-01-03,F,memo two\r\n"
                                               "c,3,2024-01-04,T,memo three\r\n";
        ok({"import", table, dir.file("rows.csv"), "--no-progress"});
        return table;
    }

};

// Record layout of make_table: flag, NAME at 1, N at 9, D at 15, L at 23,
// M at 24, 34 bytes in all.
constexpr size_t AT_NAME = 1, AT_N = 9, AT_D = 15, AT_L = 23, AT_M = 24;

// Each kind of stored value that is no value of its field is a value fault
// of check: named with its field, record and stored bytes, counted, and
// exit status 1 without calling the structure faulty.
TEST_F(ValuesOut, CheckReportsValueFaults)
{
    struct Case {
        const char* name;
        size_t offset;
        const char* stored;
        const char* field;
        const char* what;
    };
    const Case cases[] = {
        {"stars in N", AT_N, "******", "N", "not a number"},
        {"a comma in N", AT_N, "  1,50", "N", "not a number"},
        {"month 13", AT_D, "20201345", "D", "does not exist"},
        {"30 February", AT_D, "20230230", "D", "does not exist"},
        {"a hyphenated date", AT_D, "2023-2-3", "D", "not a date"},
        {"x in L", AT_L, "x", "L", "not a logical value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string table = make_table();
        ASSERT_EQ(ok({"check", table}).find("clean\n") != std::string::npos, true);
        xdbtest::patch_record(table, 2, c.offset, c.stored);
        Outcome checked = xdb({"check", table});
        EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
        std::string head = std::string("  values ") + c.field;
        size_t at = checked.out.find(head);
        ASSERT_NE(at, std::string::npos) << checked.out;
        std::string line = checked.out.substr(at, checked.out.find('\n', at) - at);
        EXPECT_NE(line.find("VALUE FAULT: 1 stored"), std::string::npos) << line;
        EXPECT_NE(line.find("the first in record 2"), std::string::npos) << line;
        std::string record = std::string("record 2: ");
        size_t detail = checked.out.find(record, at);
        ASSERT_NE(detail, std::string::npos) << checked.out;
        std::string detail_line = checked.out.substr(detail, checked.out.find('\n', detail) - detail);
        EXPECT_NE(detail_line.find(c.what), std::string::npos) << detail_line;
        EXPECT_NE(detail_line.find(std::string("\"") + c.stored + "\""), std::string::npos) << detail_line;
        EXPECT_NE(checked.out.find("no structure faults, but 1 value fault"), std::string::npos) << checked.out;
        EXPECT_EQ(checked.out.find("clean"), std::string::npos) << checked.out;
        EXPECT_EQ(checked.out.find(" FAULT: "), checked.out.find("VALUE FAULT: ") + 5) << "no structure fault";
        std::remove(table.c_str());
    }
}

// Many bad values in a field: the first five named, all counted, and a
// structure fault beside them still counts as a fault.
TEST_F(ValuesOut, CheckCountsEveryBadValueAndNamesTheFirst)
{
    std::string table = dir.file("many.dbf");
    ok({"create", table, "--field", "N:N:4"});
    std::string rows = "N\r\n";
    for (int i = 0; i < 8; ++i)
        rows += std::to_string(i) + "\r\n";
    std::ofstream(dir.file("many.csv"), std::ios::binary) << rows;
    ok({"import", table, dir.file("many.csv"), "--no-progress"});
    for (int record : {2, 3, 5, 6, 7, 8})
        xdbtest::patch_record(table, record, 1, "1,5 ");
    Outcome checked = xdb({"check", table});
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.out.find("VALUE FAULT: 6 stored values that are not numbers, the first in record 2"),
              std::string::npos)
        << checked.out;
    for (int record : {2, 3, 5, 6, 7})
        EXPECT_NE(checked.out.find("record " + std::to_string(record) + ": "), std::string::npos) << record;
    EXPECT_EQ(checked.out.find("record 8: "), std::string::npos) << checked.out;

    // A table shorter than its header says: a fault of the structure, named
    // beside the value faults of the records that are there.
    std::vector<uint8_t> bytes = xdbtest::read_file(table);
    bytes.resize(bytes.size() - 6);
    xdbtest::write_file(table, bytes);
    checked = xdb({"check", table});
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.out.find("1 fault found, and 5 value faults"), std::string::npos) << checked.out;
}

// dump's --bad-values in each format: warn shows the stored text (JSON: null
// with the text under "_invalid"), raw gives it as the value, fail ends the
// dump with exit 1 naming record and field.
TEST_F(ValuesOut, DumpBadValuePolicies)
{
    std::string table = make_table();
    xdbtest::patch_record(table, 2, AT_N, "******");
    xdbtest::patch_record(table, 2, AT_D, "20201345");
    xdbtest::patch_record(table, 2, AT_L, "x");
    struct Case {
        const char* policy;
        const char* format;
        int status;
    };
    const Case cases[] = {
        {"warn", "text", 0}, {"warn", "csv", 0}, {"warn", "json", 0}, {"raw", "text", 0},  {"raw", "csv", 0},
        {"raw", "json", 0},  {"fail", "text", 1}, {"fail", "csv", 1}, {"fail", "json", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.policy) + " " + c.format);
        Outcome dumped = xdb({"dump", table, "--bad-values", c.policy, "--format", c.format});
        EXPECT_EQ(dumped.status, c.status) << dumped.err;
        std::string policy = c.policy, format = c.format;
        if (policy == "fail") {
            EXPECT_NE(dumped.err.find("record 2, field N: the stored bytes are not a number"), std::string::npos)
                << dumped.err;
            EXPECT_EQ(dumped.out.find("******"), std::string::npos) << dumped.out;
            EXPECT_NE(dumped.out.find("memo one"), std::string::npos) << "the records before are written";
            EXPECT_EQ(dumped.out.find("memo three"), std::string::npos) << "none after";
            continue;
        }
        EXPECT_NE(dumped.err.find("xdb: 3 values in " + table + " are not valid values of their field"),
                  std::string::npos)
            << dumped.err;
        if (format == "json") {
            json records = json::parse(dumped.out);
            ASSERT_EQ(records.size(), 3u);
            const json& bad = records[1];
            if (policy == "warn") {
                EXPECT_TRUE(bad["N"].is_null());
                EXPECT_TRUE(bad["D"].is_null());
                EXPECT_TRUE(bad["L"].is_null());
                EXPECT_EQ(bad["_invalid"], json({{"N", "******"}, {"D", "20201345"}, {"L", "x"}}));
            } else {
                EXPECT_EQ(bad["N"], "******");
                EXPECT_EQ(bad["D"], "20201345");
                EXPECT_EQ(bad["L"], "x");
                EXPECT_FALSE(bad.contains("_invalid"));
            }
            EXPECT_FALSE(records[0].contains("_invalid"));
            EXPECT_EQ(records[0]["N"], 1.5);
        } else if (format == "csv") {
            std::vector<std::vector<std::string>> rows = csv_rows(dumped.out);
            ASSERT_EQ(rows.size(), 4u);
            EXPECT_EQ(rows[2], (std::vector<std::string>{"b", "******", "20201345", "x", "memo two"}));
        } else {
            EXPECT_NE(dumped.out.find("****** 20201345   x memo two"), std::string::npos) << dumped.out;
        }
    }
}

// Dates come from their stored digits in every format and in find: the
// days that the Gregorian reform skipped and year 0 stand as stored.
TEST_F(ValuesOut, DatesAreTheirStoredDigits)
{
    std::string table = dir.file("dates.dbf");
    ok({"create", table, "--field", "ID:N:2", "--field", "D:D", "--tag", "D=D"});
    const char* dates[] = {"1582-10-04", "1582-10-05", "1582-10-14", "1582-10-15", "0000-01-01", "0000-02-29",
                           "9999-12-31"};
    std::string rows = "ID,D\r\n";
    for (size_t i = 0; i < std::size(dates); ++i)
        rows += std::to_string(i + 1) + ",2000-01-01\r\n";
    std::ofstream(dir.file("dates.csv"), std::ios::binary) << rows;
    Outcome imported = xdb({"import", table, dir.file("dates.csv"), "--no-progress"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    // The stored digits themselves, which the import does not take for
    // every one of these days.
    for (size_t i = 0; i < std::size(dates); ++i) {
        std::string digits = std::string(dates[i]).substr(0, 4) + std::string(dates[i]).substr(5, 2) +
                             std::string(dates[i]).substr(8, 2);
        xdbtest::patch_record(table, static_cast<int>(i + 1), 3, digits);
    }
    ok({"reindex", table});

    Outcome csv = xdb({"dump", table, "--format", "csv"});
    EXPECT_EQ(csv.err, "");
    std::vector<std::vector<std::string>> csv_records = csv_rows(csv.out);
    json records = json::parse(ok({"dump", table, "--format", "json"}));
    std::string text = ok({"dump", table});
    ASSERT_EQ(csv_records.size(), std::size(dates) + 1);
    ASSERT_EQ(records.size(), std::size(dates));
    for (size_t i = 0; i < std::size(dates); ++i) {
        SCOPED_TRACE(dates[i]);
        EXPECT_EQ(csv_records[i + 1][1], dates[i]);
        EXPECT_EQ(records[i]["D"], dates[i]);
        EXPECT_NE(text.find(dates[i]), std::string::npos) << text;
        Outcome found = xdb({"find", table, "--tag", "D", dates[i], "--format", "json"});
        EXPECT_EQ(found.status, 0) << found.err;
        json hits = json::parse(found.out.empty() ? "[]" : found.out);
        ASSERT_EQ(hits.size(), 1u) << found.out;
        EXPECT_EQ(hits[0]["D"], dates[i]);
        EXPECT_EQ(hits[0]["ID"], static_cast<int>(i + 1));
    }
}

// Zero bytes inside a C field are kept: JSON escapes them, text and CSV do
// as --zero-bytes says; zero bytes at the end are padding, as blanks are.
TEST_F(ValuesOut, ZeroBytesInTextsAreKept)
{
    std::string table = make_table();
    xdbtest::patch_record(table, 1, AT_NAME, std::string("\0\0AB\0C\0\0", 8));
    json records = json::parse(ok({"dump", table, "--format", "json"}));
    EXPECT_EQ(records[0]["NAME"], std::string("\0\0AB\0C", 6));
    EXPECT_NE(ok({"dump", table, "--format", "json"}).find("\"\\u0000\\u0000AB\\u0000C\""), std::string::npos);
    struct Case {
        const char* mode;
        std::string cell;
    };
    const Case cases[] = {
        {"escape", "\\0\\0AB\\0C"},
        {"strip", "ABC"},
        {"keep", std::string("\0\0AB\0C", 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::vector<std::vector<std::string>> rows =
            csv_rows(ok({"dump", table, "--format", "csv", "--zero-bytes", c.mode}));
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(rows[1][0], c.cell);
    }
    // The text format cuts the 9 characters to the column's 8.
    EXPECT_NE(ok({"dump", table}).find(" \\0\\0AB\\"), std::string::npos);

    // A corpus table whose writer pads its texts with zero bytes.
    std::string classes = dir.file("class.dbf");
    xdbtest::copy_file(xdbtest::corpus("java-fixtures/class.dbf"), classes);
    xdbtest::copy_file(xdbtest::corpus("java-fixtures/class.dbt"), dir.file("class.dbt"));
    json padded = json::parse(ok({"dump", classes, "--format", "json"}));
    ASSERT_FALSE(padded.empty());
    for (const json& record : padded)
        for (const auto& [name, value] : record.items())
            if (value.is_string())
                EXPECT_EQ(value.get<std::string>().find('\0'), std::string::npos) << name;
    EXPECT_EQ(padded[0]["CLASSID"], "JAVA10100");
}

// The images in M memos of a corpus table come out whole: base64 marked as
// such in JSON, base64 or hex in CSV, the same bytes as the memo file holds.
TEST_F(ValuesOut, BinaryMemosAreTheirBytes)
{
    std::string table = dir.file("dBaseIV.dbf");
    xdbtest::copy_file(xdbtest::corpus("memo-layouts/dBaseIV.dbf"), table);
    xdbtest::copy_file(xdbtest::corpus("memo-layouts/dBaseIV.dbt"), dir.file("dBaseIV.dbt"));
    // The memos as the file holds them: counted layout, 512-byte blocks, an
    // 8-byte prefix whose second word is the length with the prefix.
    std::vector<uint8_t> records = xdbtest::read_file(table);
    std::vector<uint8_t> memo = xdbtest::read_file(dir.file("dBaseIV.dbt"));
    size_t header = records[8] | (records[9] << 8), length = records[10] | (records[11] << 8);
    constexpr size_t AT_IMAGE = 60;
    std::vector<std::string> images;
    for (size_t r = 0; r < 3; ++r) {
        std::string reference(reinterpret_cast<const char*>(&records[header + r * length + AT_IMAGE]), 10);
        size_t at = std::stoul(reference) * 512;
        ASSERT_LE(at + 8, memo.size());
        uint32_t total = memo[at + 4] | (memo[at + 5] << 8) | (memo[at + 6] << 16) | (uint32_t(memo[at + 7]) << 24);
        ASSERT_LE(at + total, memo.size());
        images.emplace_back(reinterpret_cast<const char*>(&memo[at + 8]), total - 8);
    }
    ASSERT_EQ(images[2].size(), 187811u);

    Outcome dumped = xdb({"dump", table, "--format", "json"});
    EXPECT_EQ(dumped.status, 0) << dumped.err;
    EXPECT_EQ(dumped.err.find("could not be converted"), std::string::npos) << dumped.err;
    json parsed = json::parse(dumped.out);
    ASSERT_EQ(parsed.size(), 3u);
    for (size_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        ASSERT_TRUE(parsed[r]["IMAGE"].is_object()) << parsed[r]["IMAGE"].dump().substr(0, 80);
        EXPECT_EQ(base64_decode(parsed[r]["IMAGE"]["base64"].get<std::string>()), images[r]);
        EXPECT_TRUE(parsed[r]["BIO"].is_string()) << "a text memo stays text";
    }
    struct Case {
        const char* form;
        std::string (*decode)(const std::string&);
    };
    const Case cases[] = {{"base64", base64_decode}, {"hex", hex_decode}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        std::vector<std::vector<std::string>> rows = csv_rows(ok({"dump", table, "--format", "csv", "--binary", c.form}));
        ASSERT_EQ(rows.size(), 4u);
        ASSERT_EQ(rows[0][5], "IMAGE");
        for (size_t r = 0; r < 3; ++r)
            EXPECT_EQ(c.decode(rows[r + 1][5]), images[r]) << r;
    }
}

// A corpus table with one field name twice: unique JSON keys and CSV
// headers as csvkit makes them, and info says so.
TEST_F(ValuesOut, DuplicateFieldNamesAreMadeUnique)
{
    std::string table = dir.file("dbase_03.dbf");
    xdbtest::copy_file(xdbtest::corpus("gem-fixtures/dbase_03.dbf"), table);
    std::vector<std::vector<std::string>> rows = csv_rows(ok({"dump", table, "--format", "csv"}));
    ASSERT_GT(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "POINT_ID");
    EXPECT_EQ(rows[0].back(), "POINT_ID_2");
    json records = json::parse(ok({"dump", table, "--format", "json"}));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].size(), rows[0].size()) << "one key per field";
    EXPECT_TRUE(records[0].contains("POINT_ID_2"));
    EXPECT_NE(ok({"info", table}).find("field 31 has the name of an earlier field: dump shows it as POINT_ID_2"),
              std::string::npos);

    // A made-up name that the next free suffix must pass over.
    EXPECT_EQ(xdbtool::unique_field_names({{"A"}, {"A_2"}, {"a"}, {"B"}}),
              (std::vector<std::string>{"A", "A_2", "a_3", "B"}));
}

// Without its memo file the table is still dumped: the memos empty (JSON
// null with the reference under "_invalid"), each named with its record,
// counted, and exit status 1 after the last record.
TEST_F(ValuesOut, MissingMemoFileStillDumps)
{
    std::string table = make_table();
    ASSERT_EQ(std::remove(dir.file("t.dbt").c_str()), 0);
    Outcome dumped = xdb({"dump", table, "--format", "csv"});
    EXPECT_EQ(dumped.status, 1) << dumped.err;
    std::vector<std::vector<std::string>> rows = csv_rows(dumped.out);
    ASSERT_EQ(rows.size(), 4u) << dumped.out;
    for (size_t r = 1; r < 4; ++r) {
        EXPECT_EQ(rows[r][4], "");
        EXPECT_NE(dumped.err.find("record " + std::to_string(r) + ", field M: "), std::string::npos) << dumped.err;
    }
    EXPECT_EQ(rows[3][0], "c");
    EXPECT_NE(dumped.err.find("t.dbt"), std::string::npos) << dumped.err;
    EXPECT_NE(dumped.err.find("xdb: 3 memos in " + table + " could not be read (shown empty)"), std::string::npos)
        << dumped.err;

    Outcome as_json = xdb({"dump", table, "--format", "json"});
    EXPECT_EQ(as_json.status, 1);
    json records = json::parse(as_json.out);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[0]["M"].is_null());
    EXPECT_EQ(records[0]["_invalid"]["M"], "         1");
    EXPECT_EQ(records[2]["NAME"], "c");

    Outcome failed = xdb({"dump", table, "--bad-values", "fail"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("record 1, field M: "), std::string::npos) << failed.err;

    // Fields chosen without the memo field: no memo is read, nothing is
    // said of the memo file.
    Outcome without = xdb({"dump", table, "--format", "csv", "--fields", "NAME"});
    EXPECT_EQ(without.status, 0) << without.err;
    EXPECT_EQ(without.err, "");
    EXPECT_EQ(csv_rows(without.out).size(), 4u) << without.out;
}

}  // namespace
