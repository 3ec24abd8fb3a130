// The tool's text handling: CSV reading and writing, code pages, dates and
// JSON strings.
#ifndef _WIN32
#include <iconv.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/test_support.h"
#include "tool.h"
#include "tool_runner.h"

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
    std::FILE* in = xdbtest::text_stream(text);
    std::vector<CsvRecord> records;
    if (text.empty() || !in)
        return records;
    // The reader takes its input from the stream, so the stream may be closed only after the last
    // call on the reader.
    CsvReader reader(in);
    std::vector<std::string> fields;
    // next() returns false both at the end of the input and at a malformed record; only error()
    // tells the two apart. The one fields vector is filled again on each call, so push_back has to
    // copy it.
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
        // This must stop the test, because the loop indexes the expected records by the position
        // of those read.
        ASSERT_EQ(records.size(), c.expect.size());
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].line, c.expect[i].line) << "record " << i;
            EXPECT_EQ(records[i].fields, c.expect[i].fields) << "record " << i;
        }
    }
}

// Records before the malformed one are still delivered. The test checks their number together with
// the starting line of the one refused.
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
        // Lines count from 1, so a 0 left here shows that no line was reported.
        int64_t line = 0;
        std::vector<CsvRecord> records = read_csv(c.text, &error, &line);
        EXPECT_EQ(records.size(), c.good_records);
        EXPECT_NE(error, "");
        EXPECT_EQ(line, c.line);
    }
}

// Writer and reader are checked against each other, and two fields also against fixed text, since
// a mistake shared by both would survive the round trip.
TEST(Csv, WrittenFieldsReadBackUnchanged)
{
    const std::vector<std::string> fields = {"plain", "", "with,comma", "say \"hi\"", "two\r\nlines", "lf\nonly"};
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i)
        line += (i ? "," : "") + csv_field(fields[i]);
    EXPECT_EQ(csv_field("plain"), "plain");
    EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
    std::vector<CsvRecord> records = read_csv(line + "\r\n");
    // Two of the fields contain line breaks. If the writer left them unquoted, the reader would
    // see more than one record here.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fields, fields);
}

// A large input is read in blocks: records, quoted fields, doubled quotes
// and CR LF pairs that a block boundary splits come out whole, with their
// lines; fields of different lengths from record to record keep nothing of
// the record before.
TEST(Csv, ReadsLargeInputsAcrossBlocks)
{
    // The fields, the starting line and the CSV text of each record are built side by side, so
    // that what is read can be compared without parsing the text a second time.
    std::vector<std::vector<std::string>> expect;
    std::vector<int64_t> lines;
    std::string text;
    int64_t line = 1;
    // Records have 1 to 5 fields in turn. A reader that kept its vector's old length would show
    // surplus fields when a record of 5 is followed by one of 1.
    for (uint32_t r = 0; text.size() < 400000; ++r) {
        std::vector<std::string> fields;
        std::string record;
        for (uint32_t f = 0; f < 1 + r % 5; ++f) {
            // Lengths run from 0 to 210 and shift with record and field, so block boundaries fall
            // at many different places within records. Record 1, field 1 is 48 times the letter c:
            // (31 + 17) % 211 and 'a' + 2.
            std::string field((r * 31 + f * 17) % 211, static_cast<char>('a' + (r + f) % 26));
            bool quoted = (r + f) % 3 == 0;
            if (quoted && !field.empty()) {
                // The middle character becomes one that needs quoting: a quote in odd records,
                // which is doubled when written, and a comma in even ones.
                field[field.size() / 2] = (r % 2) ? '"' : ',';
                if (r % 7 == 0)
                    field += "\r\nnext line";
            } else if (r % 11 == 0 && field.size() > 2) {
                // The field has at least three characters, so the CR is not its last byte. At the
                // end of a record it would join the LF that follows and read as a line break.
                field[1] = '\r';  // a lone CR inside an unquoted field
            }
            fields.push_back(field);
            // Unquoted fields go in raw. That is correct only because they hold nothing but
            // letters and perhaps the lone CR.
            record += (f ? "," : "") + (quoted ? csv_field(field, ',', true) : field);
        }
        expect.push_back(fields);
        lines.push_back(line);
        for (const std::string& field : fields)
            line += std::count(field.begin(), field.end(), '\n');
        ++line;
        // Odd records end in CR LF and even ones in LF, so both endings meet block boundaries.
        text += record + ((r % 2) ? "\r\n" : "\n");
    }
    std::string error;
    std::vector<CsvRecord> records = read_csv(text, &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(records.size(), expect.size());
    for (size_t i = 0; i < records.size(); ++i) {
        // One slip would shift all records after it, so the loop stops at the first difference.
        ASSERT_EQ(records[i].fields, expect[i]) << "record " << i;
        ASSERT_EQ(records[i].line, lines[i]) << "record " << i;
    }
}

TEST(CodePage, LanguageDriverBytesAndNames)
{
    struct Case {
        uint8_t driver;
        int code_page;
    };
    // The last two bytes stand for no code page, which the lookup reports as 0.
    const Case cases[] = {{0x01, 437}, {0x02, 850}, {0x03, 1252}, {0x64, 852}, {0x65, 866},
                          {0xC8, 1250}, {0xC9, 1251}, {0x00, 0}, {0xFF, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver);
        EXPECT_EQ(code_page_of_language_driver(c.driver), c.code_page);
        // Several driver bytes can share a code page, and the way back has to settle on one. 437
        // gives 0x01, although 0x1B also means 437. Code page 0 has no way back and is left out.
        if (c.code_page)
            EXPECT_EQ(language_driver_of_code_page(c.code_page), c.driver);
    }
    EXPECT_EQ(parse_code_page("cp850"), 850);
    EXPECT_EQ(parse_code_page("CP-1252"), 1252);
    EXPECT_EQ(parse_code_page("ibm437"), 437);
    EXPECT_EQ(parse_code_page("866"), 866);
    // The results 0 and -1 differ: 0 is the accepted choice of no conversion, -1 a name that was
    // not understood. A prefix without a number is not understood either.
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
        // The expected bytes are wrapped in an optional, so a refused conversion shows as a
        // mismatch instead of an access to an empty value.
        EXPECT_EQ(transcoder.from_utf8(c.utf8), std::optional<std::string>(c.bytes));
    }
}

TEST(CodePage, UnmappableAndRawText)
{
    Transcoder cp850(850);
    EXPECT_EQ(cp850.from_utf8("\xD0\x9C"), std::nullopt);  // Cyrillic has no place in 850
    // The two directions treat bad input differently: to_utf8 replaces what it cannot convert and
    // goes on, from_utf8 refuses the whole text.
    EXPECT_EQ(cp850.from_utf8("bad \xFF utf-8"), std::nullopt);
    Transcoder cp1252(1252);
    EXPECT_EQ(cp1252.to_utf8("a\x81z"), "a\xEF\xBF\xBDz");  // 0x81 is undefined in 1252

    // Raw bytes are taken as UTF-8: what is not UTF-8 is replaced, never passed on.
    Transcoder raw(0);
    // Replacement is per byte: two bad bytes give two U+FFFD, not one for the run.
    EXPECT_EQ(raw.to_utf8("\x81\xFF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(raw.from_utf8("\xC3\xBC"), std::optional<std::string>("\xC3\xBC"));
    EXPECT_EQ(raw.from_utf8("\xFC"), std::nullopt);
}

#ifndef _WIN32
// What a code page's single byte converts to, by iconv itself: U+FFFD where
// iconv has no character for the byte alone.
std::string
iconv_byte(iconv_t descriptor, unsigned char byte)
{
    // iconv wants a pointer to a modifiable input pointer and advances it, so the byte gets a
    // local copy to point at.
    char in_byte = static_cast<char>(byte);
    char* in = &in_byte;
    size_t in_left = 1;
    char out_bytes[16];
    char* out = out_bytes;
    size_t out_left = sizeof out_bytes;
    // The descriptor is shared by all the bytes of a code page. This call puts it back into its
    // initial state, so that a byte which failed or was held back cannot affect the next.
    iconv(descriptor, nullptr, nullptr, nullptr, nullptr);
    // The error return covers an undefined byte as well as an incomplete one, such as 0x82 of code
    // page 932, which is only the first half of a character.
    if (iconv(descriptor, &in, &in_left, &out, &out_left) == static_cast<size_t>(-1))
        return "\xEF\xBF\xBD";
    iconv(descriptor, nullptr, nullptr, &out, &out_left);  // what a stateful conversion holds back
    // iconv has moved out past the last byte it wrote, so the range from the start of the buffer
    // to out is the result.
    return std::string(out_bytes, out);
}

// Every code page of the language-driver table converts its upper half as
// iconv converts the code page of that number, byte for byte. A page that the
// C library cannot convert shows those bytes as U+FFFD, counted.
TEST(CodePage, EveryLanguageDriverConvertsAsIconv)
{
    // These pages are not asked for as CP and their number, the form used for the rest, so their
    // iconv names are listed.
    const std::pair<int, const char*> iconv_names[] = {
        {10000, "MACINTOSH"}, {10006, "MAC-GREEK"}, {10007, "MAC-CYRILLIC"}, {10029, "MAC-CENTRALEUROPE"}};
    int drivers = 0, compared = 0;
    // The counter is an int, because a uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (int driver = 1; driver <= 0xFF; ++driver) {
        int code_page = code_page_of_language_driver(static_cast<uint8_t>(driver));
        if (code_page == 0)
            continue;
        ++drivers;
        SCOPED_TRACE("language driver " + std::to_string(driver) + ", code page " + std::to_string(code_page));
        std::string name = "CP" + std::to_string(code_page);
        for (const auto& [number, iconv_name] : iconv_names)
            if (number == code_page)
                name = iconv_name;
        Transcoder transcoder(code_page);
        iconv_t descriptor = iconv_open("UTF-8", name.c_str());
        if (descriptor == reinterpret_cast<iconv_t>(-1)) {
            // When iconv_open fails, the transcoder has to report the same. ASCII still passes and
            // both upper bytes are replaced, hence a count of 2.
            EXPECT_FALSE(transcoder.convertible());
            EXPECT_EQ(transcoder.to_utf8("a\x80\xFF"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
            EXPECT_EQ(transcoder.unconvertible(), 2u);
            continue;
        }
        ASSERT_TRUE(transcoder.convertible());
        // The transcoder adds up its unconvertible bytes over all calls, so the sum is kept here
        // over all 128 bytes and compared once after the loop.
        uint64_t replaced = 0;
        for (int byte = 0x80; byte <= 0xFF; ++byte) {
            std::string expected = iconv_byte(descriptor, static_cast<unsigned char>(byte));
            replaced += expected == "\xEF\xBF\xBD";
            EXPECT_EQ(transcoder.to_utf8(std::string(1, static_cast<char>(byte))), expected) << "byte " << byte;
        }
        EXPECT_EQ(transcoder.unconvertible(), replaced);
        iconv_close(descriptor);
        ++compared;
    }
    // These floors keep the test from passing with little or nothing compared, as it would if the
    // driver table came back empty or the C library lacked most pages. The gap between them leaves
    // room for pages that iconv does not have.
    EXPECT_GE(drivers, 60);
    EXPECT_GE(compared, 55);
}
#endif

#ifndef _WIN32
// Texts of bytes below 128 alone, in code pages that keep ASCII and in
// those that put other signs there (Shift-JIS: 0x5C is the yen sign, 0x7E
// the overline).
TEST(CodePage, AsciiTextConvertsAsIconvHasIt)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string utf8;
    };
    // The explicit length 13 keeps the NUL, at which a plain string literal would end. The literal
    // is split after \xA5 because the d of "dir" is a hex digit and would be read as part of the
    // escape.
    const Case cases[] = {
        {"cp850", "Back\\slash ~ {}", "Back\\slash ~ {}"},
        {"windows-1252", std::string("nul\0 and DEL\x7F", 13), std::string("nul\0 and DEL\x7F", 13)},
        {"SHIFT_JIS", "C:\\dir~", "C:\xC2\xA5" "dir\xE2\x80\xBE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<CodePage> code_page = resolve_code_page(c.name);
        if (!code_page) {
            // An unknown name counts as a failure, but the other cases still run. The continue
            // also keeps the empty optional from being dereferenced below.
            ADD_FAILURE() << "iconv does not know " << c.name;
            continue;
        }
        Transcoder transcoder(*code_page);
        EXPECT_EQ(transcoder.to_utf8(c.bytes), c.utf8);
        EXPECT_EQ(transcoder.from_utf8(c.utf8), std::optional<std::string>(c.bytes));
    }
}
#endif

// Bytes that other writers put in the header, with letters of their pages.
TEST(CodePage, LanguageDriversOfOtherWriters)
{
    struct Case {
        uint8_t driver;
        int code_page;
        std::string bytes;
        std::string utf8;
    };
    const Case cases[] = {
        {0x1B, 437, "M\x81ller", "M\xC3\xBCller"},                                    // English OEM (U.S.): ü
        // Hungarian OEM: Győr Łódź
        {0x22, 852, "Gy\x8Br \x9D\xA2" "d\xAB", "Gy\xC5\x91r \xC5\x81\xC3\xB3" "d\xC5\xBA"},
        {0x26, 866, "\x8C\xA8\xE0", "\xD0\x9C\xD0\xB8\xD1\x80"},                      // Russian OEM: Мир
        {0x57, 1252, "caf\xE9", "caf\xC3\xA9"},                                       // ANSI
        {0x04, 10000, "\x8A", "\xC3\xA4"},                                            // Macintosh: ä
        {0x96, 10007, "\x80", "\xD0\x90"},                                            // Russian Macintosh: А
        {0x7B, 932, "\x82\xA0", "\xE3\x81\x82"},                                      // Shift-JIS: あ
        {0x4D, 936, "\xC4\xE3", "\xE4\xBD\xA0"},                                      // GBK: 你
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver);
        EXPECT_EQ(code_page_of_language_driver(c.driver), c.code_page);
        // The page is taken from the driver byte, as for a real table, so the text checks cover
        // the lookup and the conversion together.
        Transcoder transcoder(code_page_of_language_driver(c.driver));
        EXPECT_EQ(transcoder.to_utf8(c.bytes), c.utf8);
        EXPECT_EQ(transcoder.from_utf8(c.utf8), std::optional<std::string>(c.bytes));
    }
    // Written on create: one byte per code page.
    EXPECT_EQ(language_driver_of_code_page(932), 0x7B);
    EXPECT_EQ(language_driver_of_code_page(10000), 0x04);
    EXPECT_EQ(language_driver_of_code_page(860), 0x24);
    // A page without a driver byte gives 0, the same byte that the lookup the other way maps to no
    // code page.
    EXPECT_EQ(language_driver_of_code_page(28591), 0);
}

#ifndef _WIN32
TEST(CodePage, AnyNameIconvKnows)
{
    // The shown name is the bare number where the page has a driver byte, so that cp850, IBM850
    // and iconv's longer alias all become 850. The others show an encoding name and driver 0.
    struct Case {
        const char* name;
        bool known;
        const char* shown;
        uint8_t driver;
    };
    // A suffix such as //TRANSLIT is refused although iconv itself may take it: it asks iconv to
    // put similar characters in place of those it cannot convert, instead of failing.
    const Case cases[] = {
        {"latin1", true, "ISO-8859-1", 0},
        {"ISO-8859-2", true, "ISO-8859-2", 0},
        {"88591", true, "ISO-8859-1", 0},  // as .cpg files write it
        {"utf-8", true, "UTF-8", 0},
        {"UTF8", true, "UTF-8", 0},
        {"cp850", true, "850", 0x02},
        {"IBM850", true, "850", 0x02},
        {"csPC850Multilingual", true, "850", 0x02},  // another of iconv's names for 850
        {"windows-1252", true, "1252", 0x03},
        {"koi8-r", true, "KOI8-R", 0},
        {"raw", true, "raw", 0},
        {"koi9", false, "", 0},
        {"latin1//TRANSLIT", false, "", 0},
        {"cp99999", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<CodePage> code_page = resolve_code_page(c.name);
        ASSERT_EQ(code_page.has_value(), c.known);
        // encoding_problem has to agree with resolve_code_page: its text is empty exactly for the
        // names that resolve.
        EXPECT_EQ(encoding_problem(c.name).empty(), c.known);
        if (!code_page)
            continue;
        EXPECT_EQ(code_page->name, c.shown);
        EXPECT_EQ(language_driver_of_code_page(code_page->number), c.driver);
    }
    // The optionals are dereferenced unchecked from here on. That holds because these three names
    // are in the table above, and its ASSERT leaves the test if one does not resolve.
    Transcoder koi8(*resolve_code_page("koi8-r"));
    EXPECT_EQ(koi8.to_utf8("\xED\xC9\xD2"), "\xD0\x9C\xD0\xB8\xD1\x80");  // Мир
    Transcoder latin1(*resolve_code_page("latin1"));
    EXPECT_EQ(latin1.to_utf8("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(latin1.from_utf8("\xE2\x82\xAC"), std::nullopt);  // no euro sign in ISO-8859-1
    Transcoder utf8(*resolve_code_page("utf-8"));
    EXPECT_EQ(utf8.to_utf8("\xC3\xBC\xC3"), "\xC3\xBC\xEF\xBF\xBD");
    EXPECT_EQ(utf8.unconvertible(), 1u);
}
#endif

// Whatever the bytes, the text is valid UTF-8, and every byte replaced is
// counted.
TEST(CodePage, UnconvertibleBytesAreReplacedAndCounted)
{
    struct Case {
        const char* name;
        int code_page;
        std::string bytes;
        uint64_t replaced;
    };
    // The counts are bytes, not characters: the surrogate is one three-byte sequence and counts 3.
    // In the raw case the valid pair C3 BC is kept, and only FF and the C3 cut short at the end
    // count.
    const Case cases[] = {
        {"undefined in 1252", 1252, "a\x81z\x8D\x90", 3},
        {"raw, not UTF-8", 0, "\xC3\xBC \xFF\xC3", 2},
        {"surrogate taken raw", 0, "\xED\xA0\x80", 3},
        {"lone Shift-JIS lead byte", 932, "a\x82", 1},
        {"no conversion in the C library", 895, "\x80\xFF" "ab", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transcoder transcoder(c.code_page);
        std::string text = transcoder.to_utf8(c.bytes);
        // Sanitizing leaves valid UTF-8 as it is, so an unchanged text proves that it was valid.
        EXPECT_EQ(sanitize_utf8(text), text);
        EXPECT_EQ(transcoder.unconvertible(), c.replaced);
        size_t replacements = 0;
        for (size_t at = text.find("\xEF\xBF\xBD"); at != std::string::npos; at = text.find("\xEF\xBF\xBD", at + 1))
            ++replacements;
        // No input contains U+FFFD itself, so each one found in the text stands for one replaced
        // byte.
        EXPECT_EQ(replacements, c.replaced);
    }
    Transcoder kamenicky(895);
    // Without a conversion in the C library, ASCII can still be written. Anything beyond it is
    // refused, not stored as some other byte.
    EXPECT_EQ(kamenicky.from_utf8("abc"), std::optional<std::string>("abc"));
    EXPECT_EQ(kamenicky.from_utf8("\xC3\xA4"), std::nullopt);
}

// Some characters of 932 and 950 have two byte forms, and a conversion
// back gives one: the texts read in the other are counted, since an import
// of what was shown would not store the bytes that were read.
TEST(CodePage, TextsOfAnotherByteFormAreCounted)
{
    struct Case {
        const char* name;
        int code_page;
        std::string bytes;
        uint64_t counted;
    };
    // ED 40 and FA 5C are two codes for the same character, and the way back gives FA 5C. The
    // first is therefore counted and the second is not.
    const Case cases[] = {
        {"932, an NEC-selected IBM extension", 932, "\xED\x40", 1},
        {"932, the NEC row-13 form of a symbol", 932, "a\x87\x90z", 1},
        {"932, the IBM extension's own form", 932, "\xFA\x5C", 0},
        {"932, plain kana and ASCII", 932, "\x82\xA0" "abc", 0},
        {"1252 is never checked", 1252, "\xE9" "t\xE9", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transcoder transcoder(c.code_page);
        ASSERT_TRUE(transcoder.convertible());
        (void)transcoder.to_utf8(c.bytes);
        EXPECT_EQ(transcoder.two_forms(), c.counted);
        // The two counters are separate: a text in the other byte form converts completely and
        // loses nothing when shown.
        EXPECT_EQ(transcoder.unconvertible(), 0u);
    }
}

TEST(Utf8, SanitizeAndMeasure)
{
    EXPECT_EQ(sanitize_utf8("ok \xC3\xBC"), "ok \xC3\xBC");
    EXPECT_EQ(sanitize_utf8("\xC3"), "\xEF\xBF\xBD");                // cut short
    // One replacement for each byte, not one for the sequence, which keeps the count of
    // unconvertible bytes in step with the text.
    EXPECT_EQ(sanitize_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(sanitize_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
    // Length and prefix are measured in characters: the word has 7 bytes but 6 characters, and its
    // first 2 characters take 3 bytes, so the ü is not cut in half.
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
    // These day numbers are one lower than the usual Julian day number, which is 2451545 for
    // 2000-01-01. 2299159 and 2299160 are neighbours although their dates are 4 and 15 October
    // 1582, because the calendar reform left out ten days.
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
    // Two forms are accepted, with dashes or as eight digits, and both give eight digits. The day
    // must exist: 1900 is no leap year, being divisible by 100 but not by 400. Months and days
    // need two digits, and other separators are refused.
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
