// Reading records by number: every field type into the host's value
// representations, null flags, day numbers, the RecordNum rule and the
// record count. Tables are written byte by byte, so each stored text is
// exactly what the case names.
#include <string>
#include <vector>

#include "core/core.h"
#include "driver/driver.h"
#include "host.h"
#include "support/test_support.h"

namespace {

using host::Field;
using host::Handles;
using host::RawRow;

class ReadByNumber : public host::DriverTest {
protected:
    // Opens a raw table of the given fields and rows (no memo file).
    void open_raw(const std::vector<Field>& fields, const std::vector<RawRow>& rows, uint8_t version = 0x03)
    {
        base_ = dir_.file("raw");
        host::write_raw_table(base_, version, fields, rows);
        ASSERT_EQ(host::open_table(base_, h_, nullptr, -1, false), 0);
    }
    void TearDown() override
    {
        if (h_.table >= 0)
            EXPECT_EQ(host::close_table(h_), 0);
        host::DriverTest::TearDown();
    }

    xdbtest::TempDir dir_;
    std::string base_;
    Handles h_;
};

TEST_F(ReadByNumber, DatesArriveAsDayNumbers)
{
    // The day number of the date as the engine's date format shows it: the
    // driver's yyyymmdd keeps the whole date, a format with two-digit years
    // (mm/dd/yy) puts every date into the 1900s, where 29 February 1900 is
    // no day.
    struct Case {
        const char* stored;
        int32_t day_number;
        int32_t day_number_two_digit_years;
        int16_t null;
        int32_t status;  // of the read: the date is its last field
    };
    const Case cases[] = {
        {"20000101", 2451544, 2415020, 0, 0}, {"19991231", 2451543, 2451543, 0, 0},
        {"20000229", 2451603, -1, 0, 0},      {"19000101", 2415020, 2415020, 0, 0},
        {"19700101", 2440587, 2440587, 0, 0}, {"15821015", 2299160, 2445257, 0, 0},
        {"15821004", 2299159, 2445246, 0, 0}, {"00010101", 1721423, 2415385, 0, 0},
        {"        ", -1, -1, 1, 0},
        // No such day: the stored text cannot be read as a date, so the
        // field has no value and the read reports why.
        {"20010229", -1, -1, 1, XDB_E_INVALID_DATE}, {"2000XX01", -1, -1, 1, XDB_E_INVALID_DATE},
    };
    std::vector<RawRow> rows;
    for (const Case& c : cases)
        rows.push_back({false, {c.stored}});
    open_raw({{"BORN", 'D', 8, 0}}, rows);
    host::Record r(h_.table);
    for (int32_t format : {15, 2}) {
        Engine.date_format = format;
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(std::string(cases[i].stored) + " in date format " + std::to_string(format));
            int16_t found = -1;
            r.clear();
            EXPECT_EQ(r.read(h_.table, static_cast<int32_t>(i + 1), &found), cases[i].status);
            EXPECT_EQ(found, 1);
            EXPECT_EQ(r.i32(0), format == 15 ? cases[i].day_number : cases[i].day_number_two_digit_years);
            EXPECT_EQ(r.null(0), cases[i].null);
        }
    }
    Engine.date_format = 15;
}

TEST_F(ReadByNumber, NumbersArriveInTheHostValueType)
{
    struct Case {
        const char* stored;
        int16_t value_type;
        double expect;  // compared in the width of the value type
        int16_t null;
    };
    const Case cases[] = {
        {"     12.75", XDB_VALUE_INT8, 12, 0},
        {"     12.75", XDB_VALUE_INT8_ALT, 12, 0},
        {"     12.75", XDB_VALUE_INT32, 12, 0},
        {"     12.75", XDB_VALUE_INT32_ALT, 12, 0},
        {"     12.75", XDB_VALUE_INT32_NULLABLE, 12, 0},
        {"     12.75", XDB_VALUE_DOUBLE_X100, 1275.0, 0},
        {"     12.75", XDB_VALUE_DOUBLE_X100_ALT, 1275.0, 0},
        {"     12.75", XDB_VALUE_INT16, 12, 0},
        {"    -12.75", XDB_VALUE_INT32, -12, 0},
        {"     -1.00", XDB_VALUE_INT32_NULLABLE, -1, 1},
        {"     -1.00", XDB_VALUE_INT32, -1, 0},
        {"          ", XDB_VALUE_DOUBLE_X100, 0.0, 1},
        {"          ", XDB_VALUE_INT32, 0, 1},
        {"          ", XDB_VALUE_INT32_NULLABLE, 0, 1},
        // Values the host's width cannot hold arrive as its nearest value;
        // a code without a delivery of its own (3) arrives as 16-bit.
        {"  99999.99", XDB_VALUE_INT8, 127, 0},
        {"  99999.99", XDB_VALUE_INT16, 32767, 0},
        {" -99999.99", 3, -32768, 0},
    };
    std::vector<RawRow> rows;
    for (const Case& c : cases)
        rows.push_back({false, {c.stored}});
    open_raw({{"AMOUNT", 'N', 10, 2}}, rows);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.stored) + " as type " + std::to_string(c.value_type));
        host::Record r(h_.table, c.value_type);
        int16_t found = 0;
        EXPECT_EQ(r.read(h_.table, static_cast<int32_t>(i + 1), &found), 0);
        double got = 0;
        switch (c.value_type) {
        case 0: case 1: got = r.get<int8_t>(0); break;
        case 4: case 5: case 10: got = r.i32(0); break;
        case 6: case 7: got = r.f64(0); break;
        default: got = r.i16(0); break;
        }
        EXPECT_EQ(got, c.expect);
        EXPECT_EQ(r.null(0), c.null);
        // Nothing is written past the value type's width.
        EXPECT_EQ(r.slot(0)[host::Record::slot_width('N', 10, c.value_type)], 0xEE);
    }
}

TEST_F(ReadByNumber, TextsLogicalsAndBlockNumbers)
{
    const std::vector<Field> fields = {
        {"NAME", 'C', 10, 0}, {"FLAG", 'L', 1, 0}, {"NOTES", 'M', 10, 0}, {"PIC", 'B', 10, 0},
    };
    struct Case {
        const char* name;
        RawRow row;
        std::string text;
        int16_t text_null;
        int16_t flag;
        int16_t flag_null;
        int32_t notes;
        int32_t pic;
    };
    const Case cases[] = {
        {"values", {false, {"ab", "T", "         5", "         7"}}, "ab", 0, 1, 0, 5, -7},
        {"inner blanks kept", {false, {" a b", "F", "        12", "         0"}}, " a b", 0, 0, 0, 12, 0},
        {"blank fields", {false, {"", "", "", ""}}, "", 1, 0, 1, 0, 0},
        {"question mark", {false, {"full field", "?", "", ""}}, "full field", 0, 0, 0, 0, 0},
        {"lower-case yes", {false, {"x", "y", "", ""}}, "x", 0, 1, 0, 0, 0},
        {"deleted record", {true, {"gone", "T", "         3", ""}}, "gone", 0, 1, 0, 3, 0},
    };
    std::vector<RawRow> rows;
    for (const Case& c : cases)
        rows.push_back(c.row);
    open_raw(fields, rows, 0x8B);
    host::Record r(h_.table);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        int16_t found = 0;
        r.clear();
        EXPECT_EQ(r.read(h_.table, static_cast<int32_t>(i + 1), &found), 0);
        EXPECT_EQ(found, 1);
        EXPECT_EQ(r.text(0), c.text);
        EXPECT_EQ(r.null(0), c.text_null);
        EXPECT_EQ(r.i16(1), c.flag);
        EXPECT_EQ(r.null(1), c.flag_null);
        EXPECT_EQ(r.i32(2), c.notes);
        EXPECT_EQ(r.i32(3), c.pic);
        EXPECT_EQ(r.null(2), 0);
        EXPECT_EQ(r.null(3), 0);
    }
}

// Texts lose their trailing blanks whatever the field's width and wherever
// the last other byte stands; the last field of the record ends the record.
TEST_F(ReadByNumber, TextsLoseTheirTrailingBlanksOnly)
{
    const std::vector<Field> fields = {{"LONG", 'C', 20, 0}, {"SHORT", 'C', 3, 0}, {"LAST", 'C', 9, 0}};
    const std::vector<std::vector<std::string>> texts = {
        {"abc", "a", "12345678"},
        {"x          y", "ab ", "123456789"},
        {"12345678901234567890", "abc", " "},
        {"", "", ""},
        {"        z", " b", "        9"},
        {"abcdefgh", "  c", "a       b"},
        {std::string("a\0b", 3), std::string("\0", 1), "tab\t"},
    };
    std::vector<RawRow> rows;
    for (const auto& t : texts)
        rows.push_back({false, t});
    open_raw(fields, rows);
    host::Record r(h_.table);
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        int16_t found = 0;
        r.clear();
        ASSERT_EQ(r.read(h_.table, static_cast<int32_t>(i + 1), &found), 0);
        for (size_t f = 0; f < fields.size(); ++f) {
            std::string want = texts[i][f];
            while (!want.empty() && want.back() == ' ')
                want.pop_back();
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.slot(f)), want.size()), want);
            EXPECT_EQ(r.slot(f)[want.size()], 0) << "the text ends there";
            EXPECT_EQ(r.null(f), want.empty() ? 1 : 0);
        }
    }
}

TEST_F(ReadByNumber, RecordNumbersOutsideTheTableAreNotFound)
{
    open_raw({{"NAME", 'C', 4, 0}}, {{false, {"a"}}, {false, {"b"}}});
    int32_t count = -1;
    EXPECT_EQ(XDBNRecurringRecordsToRead(h_.table, &count, 0), 0);
    EXPECT_EQ(count, 2);
    host::Record r(h_.table);
    for (int32_t n : {0, 3, -1, 1000000}) {
        SCOPED_TRACE(n);
        int16_t found = 5;
        r.clear();
        EXPECT_EQ(r.read(h_.table, n, &found), 0);
        EXPECT_EQ(found, 0);
        EXPECT_EQ(r.slot(0)[0], 0xEE) << "nothing delivered";
    }
    int16_t found = 0;
    EXPECT_EQ(r.read(h_.table, 2, &found), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(r.text(0), "b");
}

TEST_F(ReadByNumber, RecordNumDescriptorSkipsTheFirstField)
{
    open_raw({{"ID", 'C', 4, 0}, {"NAME", 'C', 6, 0}}, {{false, {"0001", "smith"}}});
    for (const char* name : {"RecordNum", "recordnum", "RECORDNUM"}) {
        SCOPED_TRACE(name);
        host::Record r(h_.table);
        r.desc(0).name = name;
        int16_t found = 0;
        EXPECT_EQ(r.read(h_.table, 1, &found), 0);
        EXPECT_EQ(r.slot(0)[0], 0xEE) << "first field not converted";
        EXPECT_EQ(r.null(0), -7) << "its null flag not touched";
        EXPECT_EQ(r.text(1), "smith");
        EXPECT_EQ(r.null(1), 0);
    }
    host::Record r(h_.table);
    r.desc(0).name = "RecordNumber";
    int16_t found = 0;
    EXPECT_EQ(r.read(h_.table, 1, &found), 0);
    EXPECT_EQ(r.text(0), "0001") << "only the exact name skips";
}

TEST_F(ReadByNumber, NullFlagsAreOptional)
{
    open_raw({{"NAME", 'C', 4, 0}, {"N", 'N', 4, 0}}, {{false, {"", ""}}});
    host::Record r(h_.table, 4);
    int16_t found = 0;
    int32_t n = 1;
    EXPECT_EQ(XDBReadRecordByRecnoOrKey(&h_.table, 0, 0, 0, 0, 0, r.data(), r.fields(), nullptr, &n, &found), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(r.text(0), "");
    EXPECT_EQ(r.i32(1), 0);
}

TEST_F(ReadByNumber, AReadAfterAFailedIndexOpenStillReads)
{
    // The documented recovery: the index file is missing, the table is open
    // and the host goes on reading it by number.
    base_ = dir_.file("raw");
    host::write_raw_table(base_, 0x03, {{"NAME", 'C', 4, 0}}, {{false, {"abc"}}});
    std::remove((base_ + ".mdx").c_str());
    EXPECT_EQ(host::open_table(base_, h_, nullptr, -1, false), XDB_E_OPEN);
    ASSERT_GE(h_.table, 0);
    host::Record r(h_.table);
    int16_t found = 0;
    ASSERT_EQ(r.read(h_.table, 1, &found), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(r.text(0), "abc");
}

TEST_F(ReadByNumber, InvalidHandlesAndArguments)
{
    open_raw({{"NAME", 'C', 4, 0}}, {{false, {"a"}}});
    host::Record r(h_.table);
    int16_t found = 9;
    const int32_t bad = h_.table + 30;
    int32_t n = 1;
    EXPECT_EQ(XDBReadRecordByRecnoOrKey(&bad, 0, 0, 0, 0, 0, r.data(), r.fields(), r.nulls(), &n, &found),
              XDB_E_INVALID_HANDLE);
    EXPECT_EQ(found, 9);
    EXPECT_EQ(XDBReadRecordByRecnoOrKey(&h_.table, 0, 0, 0, 0, 0, nullptr, r.fields(), r.nulls(), &n, &found),
              XDB_E_NULL_PARAMETER);
    int32_t count = 77;
    EXPECT_EQ(XDBNRecurringRecordsToRead(bad, &count, 0), XDB_E_INVALID_HANDLE);
    EXPECT_EQ(count, 0);
}

}  // namespace

namespace {

// Day numbers count days: from 1 January of year 1 to 31 December 9999 each
// day is one more than the day before, across the calendar change of October
// 1582 (4 October is followed by 15 October), with 1 January 2000 at
// 2,451,544.
TEST(DayNumbers, EveryDayFollowsTheDayBefore)
{
    int32_t previous = drv_day_number(1, 1, 1) - 1;
    for (int32_t year = 1; year <= 9999; ++year) {
        for (int32_t month = 1; month <= 12; ++month) {
            for (int32_t day = 1; day <= 31; ++day) {
                int32_t number = drv_day_number(year, month, day);
                bool in_gap = year == 1582 && month == 10 && day > 4 && day < 15;
                if (number < 0 || in_gap)
                    continue;
                ASSERT_EQ(number, previous + 1) << year << "-" << month << "-" << day;
                previous = number;
            }
        }
    }
    EXPECT_EQ(drv_day_number(2000, 1, 1), 2451544);
    EXPECT_EQ(drv_day_number(1582, 10, 15), drv_day_number(1582, 10, 4) + 1);
    EXPECT_EQ(drv_day_number(1900, 2, 29), -1);
    EXPECT_EQ(drv_day_number(2000, 2, 29), 2451603);
    EXPECT_EQ(drv_day_number(2001, 13, 1), -1);
}

}  // namespace
