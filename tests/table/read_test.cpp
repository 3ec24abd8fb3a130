// Reading records and taking field values out in their engine forms.
#include <cmath>
#include <cstdlib>
#include <random>

#include "table_fixture.h"

using namespace tabletest;

namespace {

// Checks how stored bytes turn into engine values. Most tests build a table image in memory, write
// it to a temporary file and open it; dbf_read_record then loads a record and makes it current,
// and dbf_get_field decodes one field of that record, so a read has to come before a get. With a
// buffer, dbf_read_record hands out the whole record in packed engine form instead. The last two
// tests compare conversions with a reference, strtod for numbers and date_from_text for dates,
// over hand-picked texts and seeded random ones.
class ReadTest : public TableTest {
protected:
    // One table of a single field holding `stored`; returns the handle with
    // record 1 read.
    int32_t one_field(uint8_t type, uint8_t length, uint8_t decimals, const std::string& stored)
    {
        // The blank in front of `stored` is the flag byte of a live record. `stored` has to fill
        // the field's whole width, or raw_table's record size check fails.
        int32_t handle = open_image(raw_table({{"F", type, length, decimals}}, {" " + stored}), 2, 0);
        EXPECT_GE(dbf_read_record(handle, nullptr, 1), 0);
        return handle;
    }
};

TEST_F(ReadTest, RecordNumbersAndDeletionFlags)
{
    std::vector<RawField> fields = {{"A", 'C', 3, 0}};
    // Flags are blank, '*', 'x' and blank. The 'x' shows that a flag that is neither blank nor '*'
    // also reads as deleted.
    int32_t handle = open_image(raw_table(fields, {" one", "*two", "xsix", " ten"}), 2, 0);
    ASSERT_GE(handle, 0);
    struct Case {
        int32_t record;
        Status expect;
        // A refused record number leaves the position alone: after record 2, reads of 0, 5 and -1
        // still report 2.
        int32_t current_after;
    };
    // The rows run in order on one open table, so the position a row expects can come from an
    // earlier row. A deleted record gives a warning but still becomes current, unlike a number
    // outside 1 to 4.
    const Case cases[] = {{2, XDB_W_RECORD_DELETED, 2}, {0, XDB_E_REPOSITION, 2}, {5, XDB_E_REPOSITION, 2},
                          {-1, XDB_E_REPOSITION, 2}, {3, XDB_W_RECORD_DELETED, 3}, {4, 0, 4}, {1, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(dbf_read_record(handle, nullptr, c.record), c.expect);
        int32_t current = 0;
        EXPECT_EQ(dbf_current_recno(handle, &current), 0);
        EXPECT_EQ(current, c.current_after);
    }
    EXPECT_EQ(dbf_current_recno(handle, nullptr), XDB_E_NULL_PARAMETER);
    // This fixture opened a single table, so the next handle number belongs to none.
    EXPECT_EQ(dbf_read_record(handle + 1, nullptr, 1), XDB_E_INVALID_HANDLE);
    EXPECT_EQ(dbf_close(handle), 0);
}

TEST_F(ReadTest, BufferedAndDirectReadsAgree)
{
    // Records of 4 bytes: the buffer holds 128 of them, so 200 records take
    // a full buffer load and a partial last one.
    std::vector<std::string> records;
    // The stored number equals the record number, so a read that lands on the wrong record shows
    // up as a wrong value.
    for (int i = 1; i <= 200; ++i) {
        char text[8];
        std::snprintf(text, sizeof text, " %03d", i);
        records.push_back(text);
    }
    std::vector<uint8_t> image = raw_table({{"N", 'N', 3, 0}}, records);
    for (uint32_t switches : {2u, 2u | DBF_DIRECT}) {
        SCOPED_TRACE(switches);
        int32_t handle = open_image(image, switches, 0);
        // 1 and 128 are the ends of the first 128 records, 129 starts the next group and 200 is
        // the last record. 57 and 3 then go backwards, to records that lie before the ones just
        // read.
        for (int32_t n : {1, 128, 129, 200, 57, 3}) {
            ASSERT_EQ(dbf_read_record(handle, nullptr, n), 0);
            double value = 0;
            ASSERT_EQ(dbf_get_field(handle, 0, &value), 0);
            EXPECT_EQ(value, n);
        }
        EXPECT_EQ(dbf_close(handle), 0);
    }
}

TEST_F(ReadTest, FieldValuesByType)
{
    struct Case {
        const char* name;
        uint8_t type;
        uint8_t length;
        uint8_t decimals;
        std::string stored;
        Status expect;
        std::vector<uint8_t> form;  // expected engine form
    };
    // The length is passed in because the expected bytes hold zeros, at which a plain C string
    // would end.
    auto text = [](const char* s, size_t n) { return std::vector<uint8_t>(s, s + n); };
    // Numbers are compared as the eight bytes of a double, so an expected 0.0 has to be positive
    // zero.
    auto number = [](double d) {
        std::vector<uint8_t> v(8);
        std::memcpy(v.data(), &d, 8);
        return v;
    };
    auto block = [](int32_t b) {
        std::vector<uint8_t> v(4);
        std::memcpy(v.data(), &b, 4);
        return v;
    };
    // C values come out at full width with blanks kept and one zero byte added: five stored
    // characters make six bytes. An empty field still writes a value next to its warning, such as
    // 0.0 for N or '?' for L. An expected 0xEE means the output was left untouched;
    // block(-286331154) is the same thing for four bytes, 0xEEEEEEEE, because 9999999999 does not
    // fit in 32 bits. "binary 2 cut short" stores two bytes and expects two zero bytes after them.
    const Case cases[] = {
        {"C with blanks", 'C', 5, 0, "AB   ", 0, text("AB   \0", 6)},
        {"C empty", 'C', 3, 0, "   ", XDB_W_FIELD_EMPTY, text("   \0", 4)},
        {"C with zero bytes", 'C', 4, 0, std::string("AB\0\0", 4), 0, text("AB\0\0\0", 5)},
        {"N with leading blanks", 'N', 7, 2, "  12.50", 0, number(12.5)},
        {"N negative", 'N', 6, 1, "  -3.5", 0, number(-3.5)},
        {"N empty", 'N', 4, 0, "    ", XDB_W_FIELD_EMPTY, number(0.0)},
        {"N stops at junk", 'N', 6, 0, " 12x34", 0, number(12.0)},
        {"N not a number", 'N', 5, 0, "  nan", 0, number(0.0)},
        {"F with exponent", 'F', 8, 0, " 1.5e+03", 0, number(1500.0)},
        {"L true", 'L', 1, 0, "T", 0, {1}},
        {"L y", 'L', 1, 0, "y", 0, {1}},
        {"L false", 'L', 1, 0, "n", 0, {0}},
        {"L zero byte", 'L', 1, 0, std::string(1, '\0'), 0, {0}},
        {"L empty", 'L', 1, 0, " ", XDB_W_FIELD_EMPTY, {'?'}},
        {"L unknown", 'L', 1, 0, "x", 0, {0xEE}},
        {"M block", 'M', 10, 0, "        17", 0, block(17)},
        {"M empty", 'M', 10, 0, "          ", XDB_W_FIELD_EMPTY, block(0)},
        {"B block", 'B', 10, 0, "       123", 0, block(123)},
        {"M beyond 32 bits", 'M', 10, 0, "9999999999", XDB_E_CORRUPTED, block(-286331154)},
        {"binary 1", 1, 8, 0, "ABCDEFGH", 0, text("ABCDEFGH", 8)},
        {"binary 2", 2, 4, 0, "ABCD", 0, text("ABCD", 4)},
        {"binary 4 empty", 4, 4, 0, "    ", XDB_W_FIELD_EMPTY, text("\0\0\0\0", 4)},
        {"binary 5", 5, 2, 0, "AB", 0, text("AB", 2)},
        {"binary 2 cut short", 2, 2, 0, "AB", 0, text("AB\0\0", 4)},
        {"G writes nothing", 'G', 10, 0, "         1", 0, {0xEE}},
        {"12 writes nothing", 12, 4, 0, "ABCD", 0, {0xEE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t handle = one_field(c.type, c.length, c.decimals, c.stored);
        // The fill byte makes an unwritten output recognisable. Sixteen bytes exceed the longest
        // expected form, which is eight.
        std::vector<uint8_t> out(16, 0xEE);
        EXPECT_EQ(dbf_get_field(handle, 0, out.data()), c.expect);
        // The comparison covers as many bytes as the expected form has.
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(c.form.size())), c.form);
        EXPECT_EQ(dbf_close(handle), 0);
    }
}

TEST_F(ReadTest, DateFieldsInEveryFormat)
{
    struct Case {
        int32_t format;
        const char* blank;  // nullptr: nothing written
        const char* date;   // 20000105
    };
    // The rows cover formats 1 to 19. A null date skips the second half of the check, so those
    // rows test the blank form alone. Format 19 writes the day of the year: 5 January 2000 is
    // "2000/005".
    const Case cases[] = {
        {2, "  /  /  ", "01/05/00"},     {3, "  /  /    ", "01/05/2000"}, {4, "  .  .  ", "00.01.05"},
        {5, "    .  .  ", "2000.01.05"}, {6, "  .  .  ", nullptr},        {7, "  .  .    ", nullptr},
        {8, "  /  /  ", nullptr},        {9, "  /  /    ", nullptr},      {10, "  /  /  ", nullptr},
        {11, "  /  /    ", nullptr},     {12, "  -  -  ", nullptr},       {13, "  -  -    ", nullptr},
        {15, "        ", "20000105"},    {16, "      ", "050100"},        {19, "    /   ", "2000/005"},
        {1, nullptr, nullptr},           {14, nullptr, nullptr},          {17, nullptr, nullptr},
        {18, nullptr, nullptr},
    };
    // Record 1 is nine blanks, the flag and an empty date; record 2 holds 5 January 2000.
    int32_t handle = open_image(raw_table({{"D", 'D', 8, 0}}, {"         ", " 20000105"}), 2, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // The format is changed while the table stays open, and the next get has to follow it.
        ASSERT_EQ(eng_set_date_format(c.format), 0);
        char out[16];
        // Refilled for each format, or text left by the row before could pass for output. For
        // formats that write nothing, the first byte must still be 0x55.
        std::memset(out, 0x55, sizeof out);
        ASSERT_EQ(dbf_read_record(handle, nullptr, 1), 0);
        EXPECT_EQ(dbf_get_field(handle, 0, out), XDB_W_FIELD_EMPTY);
        if (c.blank)
            EXPECT_STREQ(out, c.blank);
        else
            EXPECT_EQ(out[0], 0x55);
        if (c.date) {
            ASSERT_EQ(dbf_read_record(handle, nullptr, 2), 0);
            EXPECT_EQ(dbf_get_field(handle, 0, out), 0);
            EXPECT_STREQ(out, c.date);
        }
    }
    EXPECT_EQ(dbf_close(handle), 0);
}

TEST_F(ReadTest, DamagedDates)
{
    struct Case {
        std::string stored;
        Status expect;
    };
    // Eight zero bytes count as an empty date, while eight '0' characters are an invalid one. The
    // other two rows have month 13 with day 40, and letters in place of the month.
    const Case cases[] = {{"20001340", XDB_E_INVALID_DATE}, {"2000ab01", XDB_E_INVALID_DATE},
                          {std::string(8, '\0'), XDB_W_FIELD_EMPTY}, {"00000000", XDB_E_INVALID_DATE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        int32_t handle = one_field('D', 8, 0, c.stored);
        char out[16] = {};
        EXPECT_EQ(dbf_get_field(handle, 0, out), c.expect);
        EXPECT_EQ(dbf_close(handle), 0);
    }
}

TEST_F(ReadTest, PackedRecord)
{
    std::vector<RawField> fields = {
        {"NAME", 'C', 4, 0}, {"DAY", 'D', 8, 0}, {"QTY", 'N', 5, 1}, {"OK", 'L', 1, 0}, {"NOTE", 'M', 10, 0}};
    // Flag, then widths 4, 8, 5, 1 and 10 make a record of 29 bytes. The '*' flag shows that a
    // deleted record is still unpacked in full.
    int32_t handle = open_image(raw_table(fields, {"*abcd20240229 12.5T        42"}, 0x8B), 2, 0);
    // Packed widths: 1 flag, 4 + 1 for the name, 11 for the date, 8 for the double, 1 for the
    // logical and 4 for the block number. This puts the fields at offsets 1, 6, 17, 25 and 26; the
    // last 4 bytes are spare and show where writing stops.
    std::vector<uint8_t> packed(1 + 5 + 11 + 8 + 1 + 4 + 4, 0xEE);
    ASSERT_EQ(dbf_read_record(handle, packed.data(), 1), XDB_W_RECORD_DELETED);
    EXPECT_EQ(packed[0], '*');
    EXPECT_STREQ(reinterpret_cast<char*>(&packed[1]), "abcd");
    // The date's slot is 11 bytes even though this text needs 9; a form such as "01/05/2000" needs
    // 11 with its zero byte. The test sets no date format and relies on the one in force at its
    // start giving yyyymmdd.
    EXPECT_STREQ(reinterpret_cast<char*>(&packed[6]), "20240229");
    double qty = 0;
    // Copied out rather than read through a pointer, because offset 17 is not aligned for a
    // double.
    std::memcpy(&qty, &packed[17], 8);
    EXPECT_EQ(qty, 12.5);
    EXPECT_EQ(packed[25], 1);
    int32_t block = 0;
    std::memcpy(&block, &packed[26], 4);
    EXPECT_EQ(block, 42);
    EXPECT_EQ(packed[30], 0xEE);  // nothing beyond the packed widths
    EXPECT_EQ(dbf_close(handle), 0);
}

TEST_F(ReadTest, FieldQuestions)
{
    std::vector<RawField> fields = {{"NAME", 'C', 4, 0}, {"PRICE", 'N', 6, 2}};
    int32_t handle = open_image(raw_table(fields, {" abcd  1.25"}), 2, 0);
    int32_t position = -5;
    // Names match without regard to case, and positions count from 0.
    EXPECT_EQ(dbf_field_number(handle, &position, "price"), 0);
    EXPECT_EQ(position, 1);
    EXPECT_EQ(dbf_field_number(handle, &position, "Name"), 0);
    EXPECT_EQ(position, 0);
    // A leading part of a name is no match. On failure the position is set to the field count,
    // here 2, which dbf_check_field refuses as out of range.
    EXPECT_EQ(dbf_field_number(handle, &position, "PRIC"), XDB_E_FIELD_NAME);
    EXPECT_EQ(position, 2);
    EXPECT_EQ(dbf_field_number(handle, &position, nullptr), XDB_E_NULL_PARAMETER);

    for (int32_t bad : {-1, 2, 100})
        EXPECT_EQ(dbf_check_field(handle, bad), XDB_E_FIELD_COUNT);
    EXPECT_EQ(dbf_check_field(handle, 1), 0);
    double value = 0;
    EXPECT_EQ(dbf_get_field(handle, 2, &value), XDB_E_FIELD_COUNT);
    EXPECT_EQ(dbf_get_field(handle, 1, nullptr), XDB_E_NULL_PARAMETER);

    TableInfo info{};
    EXPECT_EQ(dbf_table_info(handle, &info), 0);
    // 1 flag byte + 4 + 6.
    EXPECT_EQ(info.record_length, 11);
    EXPECT_EQ(info.field_count, 2);
    EXPECT_EQ(info.work_record, table(handle)->work_record);
    // No record has been read yet, so the work record is still the blanks it holds after opening.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.work_record), 11), std::string(11, ' '));
    EXPECT_EQ(dbf_table_info(handle, nullptr), XDB_E_NULL_PARAMETER);
    int32_t longest = 0;
    EXPECT_EQ(dbf_field_info(handle, &longest, nullptr), XDB_E_NULL_PARAMETER);
    uint32_t count = 0;
    EXPECT_EQ(dbf_record_count(handle, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(dbf_record_count(handle, nullptr), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(dbf_close(handle), 0);
}

}  // namespace

namespace {

// Stored numbers read exactly as the C library reads them, to the last bit,
// whatever their length, sign, leading blanks or exponent.
TEST(StoredNumbers, ReadAsStrtodReadsThem)
{
    // The list mixes ordinary values with edges: a missing digit on either side of the point, an
    // exponent without digits, doubled signs or points, and text after the number.
    // 9007199254740993 is 2^53 + 1, which lies halfway between two doubles and has to round to the
    // even one, 9007199254740992.
    std::vector<std::string> texts = {
        "0", "-0.00", "  12", ".5", "5.", "-.25", "+7.5", "0.1", "0.3", "123456789012345",
        "1234567890123456", "12345678901234.5", "1.00000000000001", "99999999.99", "-99999999.99",
        "   -1.50", "1e5", "2.5E-3", "000000000000000123.25", "4.35", "1.005", "8.675309",
        "1.5e", "12E+", "7e-", "999999999999999", "-999999999999999.", "9007199254740993", "0.000000000000001",
        "0.0000000000000001", "12.5   ", "12 34", "1..5", "1.2.3", "-", "+", ".", " -.", "--1", "+-1", "1-2",
    };
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937_64 random(20261222u);
    for (int i = 0; i < 20000; ++i) {
        // One to 17 digits, which goes past the 15 that a double is sure to keep.
        int digits = 1 + static_cast<int>(random() % 17);
        std::string number;
        for (int d = 0; d < digits; ++d)
            number += static_cast<char>('0' + random() % 10);
        // Drawn from 0 to digits + 1, where the top value means no point. With 3 digits, 0 gives
        // ".123", 3 gives "123." and 4 gives "123".
        int point = static_cast<int>(random() % (digits + 2));
        if (point <= digits)
            number.insert(static_cast<size_t>(point), ".");
        std::string sign = random() % 3 == 0 ? "-" : "";
        texts.push_back(std::string(random() % 4, ' ') + sign + number);
    }
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        char* end = nullptr;
        double expected = std::strtod(text.c_str(), &end);
        // A text without a number is 0; C libraries differ in the sign of
        // the zero they give for "-." and the like.
        if (end == text.c_str())
            expected = 0.0;
        double got = dbf_text_to_double(text.c_str(), text.size());
        // Comparing bytes rather than values tells -0.0 from 0.0, so "-0.00" has to keep its sign.
        EXPECT_EQ(std::memcmp(&expected, &got, sizeof got), 0) << got << " " << expected;
    }
}

}  // namespace

namespace {

// Stored dates of eight digits take a shorter way than other texts: every
// stored text reads as the date reader reads it in the yyyymmdd format.
TEST_F(ReadTest, StoredDatesReadAsTheDateReaderReadsThem)
{
    // Includes 29 February in a leap year and in 1900, which had none, months and days of 00, a
    // blank in place of a digit, and the two days on either side of the 1582 calendar change. The
    // test fixes no result for them; it asks that both readers agree.
    std::vector<std::string> texts = {"20000105", "20000229", "19000229", "20000230", "20001231", "20000001",
                                      "20001301", "00000101", "99991231", "00000000", "2000010 ", " 2000010",
                                      "2000-1-1", "        ", "19991131", "16001129", "15821004", "15821015"};
    std::mt19937 random(20261223u);
    for (int i = 0; i < 3000; ++i) {
        char text[9];
        // Months run from 0 to 13 and days from 0 to 32, so both ends include values just outside
        // the valid range. The largest text, 99991332, fills the buffer with its zero byte.
        std::snprintf(text, sizeof text, "%04u%02u%02u", static_cast<unsigned>(random() % 10000),
                      static_cast<unsigned>(random() % 14), static_cast<unsigned>(random() % 33));
        texts.push_back(text);
    }
    std::vector<std::string> records;
    for (const std::string& text : texts)
        records.push_back(" " + text);
    int32_t handle = open_image(raw_table({{"D", 'D', 8, 0}}, records), 2, 0);
    ASSERT_GE(handle, 0);
    for (size_t n = 0; n < texts.size(); ++n) {
        SCOPED_TRACE(texts[n]);
        int32_t want_year = 0, want_month = 0, want_day = 0;
        Status want = date_from_text(&want_year, &want_month, &want_day, texts[n].c_str(), DATE_YYYYMMDD);
        // The two readers report an empty date under different codes, so the reference's code is
        // mapped before the comparison.
        if (want == XDB_W_FILE_EMPTY)
            want = XDB_W_FIELD_EMPTY;
        // Records count from 1 and texts from 0. A status of 0 or more is enough here, since the
        // date itself is judged below.
        ASSERT_GE(dbf_read_record(handle, nullptr, static_cast<int32_t>(n + 1)), 0);
        int32_t year = -1, month = -1, day = -1;
        EXPECT_EQ(dbf_get_date(table(handle), 0, &year, &month, &day), want);
        // Checked straight after the call, before another engine call can set it.
        EXPECT_EQ(LastStatus, want);
        // After an error the date parts are not compared. An empty date is a warning, so its parts
        // have to match as well.
        if (want >= 0) {
            EXPECT_EQ(year, want_year);
            EXPECT_EQ(month, want_month);
            EXPECT_EQ(day, want_day);
        }
    }
    EXPECT_EQ(dbf_close(handle), 0);
}

}  // namespace
