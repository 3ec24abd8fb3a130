// The tool's text handling: CSV reading and writing, code pages, dates and
// JSON strings.
#include <cstdio>
#include <cstring>

#include "support/test_support.h"
#include "tool.h"

using namespace xdbtool;

namespace {

struct CsvRecord {
    int64_t line;
    std::vector<std::string> fields;
};

// Reads every record of `text`; stops at the first malformed one.
std::vector<CsvRecord>
read_csv(const std::string& text, std::string* error = nullptr, int64_t* error_line = nullptr)
{
    std::FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    std::vector<CsvRecord> records;
    if (text.empty() || !in)
        return records;
    CsvReader reader(in);
    std::vector<std::string> fields;
    while (reader.next(fields))
        records.push_back({reader.record_line(), fields});
    if (error)
        *error = reader.error();
    if (error_line)
        *error_line = reader.record_line();
    std::fclose(in);
    return records;
}

TEST(Csv, ReadsRecordsAsRfc4180Writes)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<CsvRecord> expect;
    };
    const Case cases[] = {
        {"plain CRLF", "a,b\r\nc,d\r\n", {{1, {"a", "b"}}, {2, {"c", "d"}}}},
        {"LF only, no final break", "a,b\nc,d", {{1, {"a", "b"}}, {2, {"c", "d"}}}},
        {"empty fields", ",,\r\n", {{1, {"", "", ""}}}},
        {"quoted comma and quote", "\"x,\"\"y\"\"\",z\r\n", {{1, {"x,\"y\"", "z"}}}},
        {"quoted line breaks keep the next record's line", "\"one\r\ntwo\nthree\",4\r\nnext,5\r\n",
         {{1, {"one\r\ntwo\nthree", "4"}}, {4, {"next", "5"}}}},
        {"lone CR inside an unquoted field", "a\rb,c\n", {{1, {"a\rb", "c"}}}},
        {"blank line", "a\n\nb\n", {{1, {"a"}}, {2, {""}}, {3, {"b"}}}},
        {"bytes above 127 pass", "M\xC3\xBCller\n", {{1, {"M\xC3\xBCller"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        std::vector<CsvRecord> records = read_csv(c.text, &error);
        EXPECT_EQ(error, "");
        ASSERT_EQ(records.size(), c.expect.size());
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].line, c.expect[i].line) << "record " << i;
            EXPECT_EQ(records[i].fields, c.expect[i].fields) << "record " << i;
        }
    }
}

TEST(Csv, RefusesMalformedRecordsAtTheirLine)
{
    struct Case {
        const char* name;
        std::string text;
        size_t good_records;
        int64_t line;
    };
    const Case cases[] = {
        {"unclosed quote", "a,b\n\"open,\nstill open\n", 1, 2},
        {"text after the closing quote", "a\n\"x\"y,z\n", 1, 2},
        {"quote inside an unquoted field", "a\nb\nab\"c\n", 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        int64_t line = 0;
        std::vector<CsvRecord> records = read_csv(c.text, &error, &line);
        EXPECT_EQ(records.size(), c.good_records);
        EXPECT_NE(error, "");
        EXPECT_EQ(line, c.line);
    }
}

TEST(Csv, WrittenFieldsReadBackUnchanged)
{
    const std::vector<std::string> fields = {"plain", "", "with,comma", "say \"hi\"", "two\r\nlines", "lf\nonly"};
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i)
        line += (i ? "," : "") + csv_field(fields[i]);
    EXPECT_EQ(csv_field("plain"), "plain");
    EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
    std::vector<CsvRecord> records = read_csv(line + "\r\n");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fields, fields);
}

TEST(CodePage, LanguageDriverBytesAndNames)
{
    struct Case {
        uint8_t driver;
        int code_page;
    };
    const Case cases[] = {{0x01, 437}, {0x02, 850}, {0x03, 1252}, {0x64, 852}, {0x65, 866},
                          {0xC8, 1250}, {0xC9, 1251}, {0x00, 0}, {0xFF, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver);
        EXPECT_EQ(code_page_of_language_driver(c.driver), c.code_page);
        if (c.code_page)
            EXPECT_EQ(language_driver_of_code_page(c.code_page), c.driver);
    }
    EXPECT_EQ(parse_code_page("cp850"), 850);
    EXPECT_EQ(parse_code_page("CP-1252"), 1252);
    EXPECT_EQ(parse_code_page("ibm437"), 437);
    EXPECT_EQ(parse_code_page("866"), 866);
    EXPECT_EQ(parse_code_page("raw"), 0);
    EXPECT_EQ(parse_code_page("latin"), -1);
    EXPECT_EQ(parse_code_page("cp"), -1);
}

TEST(CodePage, ConvertsBothWays)
{
    struct Case {
        int code_page;
        std::string bytes;
        std::string utf8;
    };
    const Case cases[] = {
        {850, "M\x81ller \x9B", "M\xC3\xBCller \xC3\xB8"},        // ü, ø
        {437, "\x84\x94\x81 \xE1", "\xC3\xA4\xC3\xB6\xC3\xBC \xC3\x9F"},  // äöü ß
        {852, "\xA5\x86", "\xC4\x85\xC4\x87"},                    // ą ć
        {866, "\x8C\xA8\xE0", "\xD0\x9C\xD0\xB8\xD1\x80"},        // Мир
        {1250, "\xB9\xE6", "\xC4\x85\xC4\x87"},                   // ą ć
        {1251, "\xCC\xE8\xF0", "\xD0\x9C\xD0\xB8\xD1\x80"},       // Мир
        {1252, "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},       // é €
        {737, "\x80\x81", "\xCE\x91\xCE\x92"},                   // ΑΒ
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code_page);
        Transcoder transcoder(c.code_page);
        EXPECT_EQ(transcoder.to_utf8(c.bytes), c.utf8);
        EXPECT_EQ(transcoder.from_utf8(c.utf8), std::optional<std::string>(c.bytes));
    }
}

TEST(CodePage, UnmappableAndRawText)
{
    Transcoder cp850(850);
    EXPECT_EQ(cp850.from_utf8("\xD0\x9C"), std::nullopt);  // Cyrillic has no place in 850
    EXPECT_EQ(cp850.from_utf8("bad \xFF utf-8"), std::nullopt);
    Transcoder cp1252(1252);
    EXPECT_EQ(cp1252.to_utf8("a\x81z"), "a\xEF\xBF\xBDz");  // 0x81 is undefined in 1252

    Transcoder raw(0);
    EXPECT_EQ(raw.to_utf8("\x81\xFF"), "\x81\xFF");
    EXPECT_EQ(raw.from_utf8("\xC3\xBC"), std::optional<std::string>("\xC3\xBC"));
}

TEST(Utf8, SanitizeAndMeasure)
{
    EXPECT_EQ(sanitize_utf8("ok \xC3\xBC"), "ok \xC3\xBC");
    EXPECT_EQ(sanitize_utf8("\xC3"), "\xEF\xBF\xBD");                // cut short
    EXPECT_EQ(sanitize_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(sanitize_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
    EXPECT_EQ(utf8_length("M\xC3\xBCller"), 6u);
    EXPECT_EQ(utf8_prefix("M\xC3\xBCller", 2), "M\xC3\xBC");
    EXPECT_EQ(json_string("a\"b\\c\n\x01\xFF"), "\"a\\\"b\\\\c\\n\\u0001\xEF\xBF\xBD\"");
}

TEST(Dates, DayNumbersToIso)
{
    struct Case {
        int32_t day_number;
        const char* iso;
    };
    const Case cases[] = {
        {2451544, "2000-01-01"}, {2451543, "1999-12-31"}, {2451603, "2000-02-29"},
        {2415020, "1900-01-01"}, {2440587, "1970-01-01"}, {2299160, "1582-10-15"},
        {2299159, "1582-10-04"},  // the day before the reform, Julian
        {2488069, "2100-01-01"}, {2816786, "2999-12-31"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iso);
        EXPECT_EQ(day_number_to_iso(c.day_number), c.iso);
    }
}

TEST(Dates, IsoTextToTableDates)
{
    struct Case {
        const char* text;
        std::optional<std::string> expect;
    };
    const Case cases[] = {
        {"2024-02-29", "20240229"}, {"19991231", "19991231"}, {"2023-02-29", std::nullopt},
        {"1900-02-29", std::nullopt}, {"2000-13-01", std::nullopt}, {"2000-1-01", std::nullopt},
        {"2000/01/01", std::nullopt}, {"abcdefgh", std::nullopt}, {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(iso_to_dbf_date(c.text), c.expect);
    }
}

}  // namespace
