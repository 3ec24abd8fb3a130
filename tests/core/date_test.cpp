// Date texts in every format, both ways, and the calendar rules.
#include <cstring>
#include <ctime>

#include "core/date.h"
#include "support/test_support.h"

namespace {

// 9 March 1987 (day 68 of its year) and 31 December 1999 in every format.
struct FormatCase {
    // Number passed to both conversions. The two text fields hold what date_to_text must write and
    // what date_from_text must read back.
    int32_t format;
    const char* march_1987;
    const char* december_1999;
};
// Formats 1, 14, 17 and 18 have no row because both conversions refuse them with
// XDB_E_INVALID_COMMAND, as the edge cases below check. 8 and 10 share their texts, as do 9 and
// 11. In format 19 the day of the year stands behind the slash: 9 March 1987 is 31 + 28 + 9 = 68.
const FormatCase FORMATS[] = {
    {2, "03/09/87", "12/31/99"},       {3, "03/09/1987", "12/31/1999"},
    {4, "87.03.09", "99.12.31"},       {5, "1987.03.09", "1999.12.31"},
    {6, "09.03.87", "31.12.99"},       {7, "09.03.1987", "31.12.1999"},
    {8, "09/03/87", "31/12/99"},       {9, "09/03/1987", "31/12/1999"},
    {10, "09/03/87", "31/12/99"},      {11, "09/03/1987", "31/12/1999"},
    {12, "09-03-87", "31-12-99"},      {13, "09-03-1987", "31-12-1999"},
    {15, "19870309", "19991231"},      {16, "090387", "311299"},
    {19, "1987/068", "1999/365"},
};

// Each text is written from its date and then read back, so writer and reader are held to the same
// table. The two dates catch different slips: 9 March with day and month swapped is still a valid
// date and shows only in the values, while 31 December swapped gives month 31.
TEST(DateFormats, EveryFormatBothWays)
{
    struct Date {
        int32_t year, month, day;
    };
    for (const FormatCase& c : FORMATS) {
        SCOPED_TRACE(c.format);
        // Two-digit texts must come back with the full year too: "87" is read as 1987 and "99" as
        // 1999.
        const std::pair<const char*, Date> samples[] = {{c.march_1987, {1987, 3, 9}},
                                                         {c.december_1999, {1999, 12, 31}}};
        for (const auto& [text, date] : samples) {
            SCOPED_TRACE(text);
            char out[DATE_TEXT_SIZE];
            // Filled with x so that a missing terminator shows: the text would run on into the x
            // characters and the comparison would fail.
            std::memset(out, 'x', sizeof out);
            // An assertion, since comparing a buffer that was never written would say nothing. It
            // ends the whole test, so the formats after a failing one are not tried.
            ASSERT_EQ(date_to_text(out, c.format, date.year, date.month, date.day), 0);
            EXPECT_STREQ(out, text);

            int32_t year = -1, month = -1, day = -1;
            // Preset to a nonzero value, so the check for 0 proves that a successful read stores
            // its status and does not just leave the old one.
            LastStatus = -1;
            ASSERT_EQ(date_from_text(&year, &month, &day, text, c.format), 0);
            EXPECT_EQ(LastStatus, 0);
            EXPECT_EQ(year, date.year);
            EXPECT_EQ(month, date.month);
            EXPECT_EQ(day, date.day);
        }
    }
}

TEST(DateFromText, EdgeCases)
{
    // One read: the text and format going in, then the status and the three numbers that must come
    // out. Rows with a nonzero status expect 0, 0, 0, because a refused or empty text clears the
    // outputs.
    struct Case {
        const char* name;
        const char* text;
        int32_t format;
        Status expect;
        int32_t year, month, day;
    };
    // Emptiness is decided before the format is looked at: blanks give XDB_W_FILE_EMPTY even with
    // unknown format 14, while digits in format 14 give XDB_E_INVALID_COMMAND. Two-digit years get
    // 1900 added, so "050100" in format 16 is 5 January 1900. In format 19 the leap year moves the
    // result: day 60 is 31 + 29, so 29 February in 2000, but 31 + 28 + 1, so 1 March in 1999.
    const Case cases[] = {
        {"leap day 2000", "20000229", 15, 0, 2000, 2, 29},
        {"1900 is no leap year", "19000229", 15, XDB_E_INVALID_DATE, 0, 0, 0},
        {"leap day 2004", "29.02.2004", 7, 0, 2004, 2, 29},
        {"separators only", "  /  /  ", 2, XDB_W_FILE_EMPTY, 0, 0, 0},
        {"dots only", "  .  .  ", 4, XDB_W_FILE_EMPTY, 0, 0, 0},
        {"dashes only", "  -  -    ", 13, XDB_W_FILE_EMPTY, 0, 0, 0},
        {"blanks in format 2", "        ", 2, XDB_W_FILE_EMPTY, 0, 0, 0},
        {"blanks in format 15", "        ", 15, XDB_W_FILE_EMPTY, 0, 0, 0},
        {"blanks in format 19", "        ", 19, XDB_W_FILE_EMPTY, 0, 0, 0},
        {"slash only in format 19", "   /    ", 19, XDB_W_FILE_EMPTY, 0, 0, 0},
        {"empty text", "", 15, XDB_W_FILE_EMPTY, 0, 0, 0},
        {"blanks before an unknown format", "   ", 14, XDB_W_FILE_EMPTY, 0, 0, 0},
        {"two-digit year", "12/31/99", 2, 0, 1999, 12, 31},
        {"four digits too long for format 2", "12/31/1999", 2, XDB_E_INVALID_DATE, 0, 0, 0},
        {"two digits too short for format 3", "1/2/99", 3, XDB_E_INVALID_DATE, 0, 0, 0},
        {"format 3 keeps a short year as written", "12/31/99", 3, 0, 99, 12, 31},
        {"blanks inside count and are removed", "12/ 5/99", 2, 0, 1999, 12, 5},
        {"single digits", "1/2/99", 2, 0, 1999, 1, 2},
        {"backslashes in format 2", "12\\31\\99", 2, 0, 1999, 12, 31},
        {"backslashes only for formats 2 and 3", "31\\12\\99", 8, XDB_E_INVALID_DATE, 0, 0, 0},
        {"one separator missing", "1231/99 ", 2, XDB_E_INVALID_DATE, 0, 0, 0},
        {"wrong separator", "31/12/1999", 7, XDB_E_INVALID_DATE, 0, 0, 0},
        {"four-digit format", "31.12.1999", 7, 0, 1999, 12, 31},
        {"month 13", "13/01/99", 2, XDB_E_INVALID_DATE, 0, 0, 0},
        {"day 0", "00.01.1999", 7, XDB_E_INVALID_DATE, 0, 0, 0},
        {"31 April", "19990431", 15, XDB_E_INVALID_DATE, 0, 0, 0},
        {"format 15 too short", "1999123", 15, XDB_E_INVALID_DATE, 0, 0, 0},
        {"format 15 too long", "199912310", 15, XDB_E_INVALID_DATE, 0, 0, 0},
        {"leading blanks count in the length", " 19991231", 15, XDB_E_INVALID_DATE, 0, 0, 0},
        {"year 0", "00000101", 15, 0, 0, 1, 1},
        {"format 16", "050100", 16, 0, 1900, 1, 5},
        {"format 16 too long", "05012000", 16, XDB_E_INVALID_DATE, 0, 0, 0},
        {"last day of a year", "1999/365", 19, 0, 1999, 12, 31},
        {"leap day by day of year", "2000/060", 19, 0, 2000, 2, 29},
        {"day 60 of a common year", "1999/060", 19, 0, 1999, 3, 1},
        {"day 366 of a leap year", "2000/366", 19, 0, 2000, 12, 31},
        {"day 366 of a common year", "1999/366", 19, XDB_E_INVALID_DATE, 0, 0, 0},
        {"day 0 of the year", "1999/000", 19, XDB_E_INVALID_DATE, 0, 0, 0},
        {"format 19 without a slash", "1999 365", 19, XDB_E_INVALID_DATE, 0, 0, 0},
        {"format 19 wrong length", "1999/65", 19, XDB_E_INVALID_DATE, 0, 0, 0},
        {"format 1", "19991231", 1, XDB_E_INVALID_COMMAND, 0, 0, 0},
        {"format 14", "19991231", 14, XDB_E_INVALID_COMMAND, 0, 0, 0},
        {"format 17", "19991231", 17, XDB_E_INVALID_COMMAND, 0, 0, 0},
        {"format 18", "19991231", 18, XDB_E_INVALID_COMMAND, 0, 0, 0},
        {"format 0", "19991231", 0, XDB_E_INVALID_COMMAND, 0, 0, 0},
        {"format 20", "19991231", 20, XDB_E_INVALID_COMMAND, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from -1 tells a cleared output from an untouched one: the refused rows expect
        // 0, which the call has to write itself.
        int32_t year = -1, month = -1, day = -1;
        LastStatus = 1;
        EXPECT_EQ(date_from_text(&year, &month, &day, c.text, c.format), c.expect);
        // The return value and LastStatus must agree on success, on the empty warning and on
        // errors alike.
        EXPECT_EQ(LastStatus, c.expect);
        EXPECT_EQ(year, c.year);
        EXPECT_EQ(month, c.month);
        EXPECT_EQ(day, c.day);
    }
}

// One pointer is left out per call, with a text and format that are otherwise valid, so nothing
// but the null can cause the refusal.
TEST(DateFromText, MissingArguments)
{
    int32_t year = 0, month = 0, day = 0;
    EXPECT_EQ(date_from_text(nullptr, &month, &day, "19991231", 15), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(date_from_text(&year, nullptr, &day, "19991231", 15), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(date_from_text(&year, &month, nullptr, "19991231", 15), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(date_from_text(&year, &month, &day, nullptr, 15), XDB_E_NULL_PARAMETER);
    // Read once after the four calls, so it vouches for the last of them, the one without a text.
    EXPECT_EQ(LastStatus, XDB_E_NULL_PARAMETER);
}

TEST(DateToText, EdgeCases)
{
    // A null text marks a refused row, in which the output buffer has to keep its old content.
    struct Case {
        const char* name;
        int32_t format, year, month, day;
        Status expect;
        const char* text;
    };
    // Years run from 0 to 9999, the range that fits four digits: 9999 is written, 10000 and -1 are
    // refused. Shorter years are padded with zeros, so year 5 becomes "0005", and two-digit
    // formats keep the last two digits, so 2000 becomes "00".
    const Case cases[] = {
        {"format 12 in 2000", 12, 2000, 1, 5, 0, "05-01-00"},
        {"format 15 in 2000", 15, 2000, 1, 5, 0, "20000105"},
        {"format 2 in 2000", 2, 2000, 1, 5, 0, "01/05/00"},
        {"small year padded", 15, 5, 1, 5, 0, "00050105"},
        {"largest year", 13, 9999, 12, 31, 0, "31-12-9999"},
        {"day of year in a leap year", 19, 2000, 12, 31, 0, "2000/366"},
        {"no 29 February 2001", 15, 2001, 2, 29, XDB_E_INVALID_DATE, nullptr},
        {"month 0", 15, 2000, 0, 1, XDB_E_INVALID_DATE, nullptr},
        {"day 32", 15, 2000, 1, 32, XDB_E_INVALID_DATE, nullptr},
        {"year 10000", 15, 10000, 1, 1, XDB_E_INVALID_DATE, nullptr},
        {"negative year", 15, -1, 1, 1, XDB_E_INVALID_DATE, nullptr},
        {"format 14", 14, 2000, 1, 5, XDB_E_INVALID_COMMAND, nullptr},
        {"format 1", 1, 2000, 1, 5, XDB_E_INVALID_COMMAND, nullptr},
        {"format 20", 20, 2000, 1, 5, XDB_E_INVALID_COMMAND, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Refreshed for each row, so text written by an earlier row cannot pass for the result of
        // this one.
        char out[DATE_TEXT_SIZE] = "untouched";
        EXPECT_EQ(date_to_text(out, c.format, c.year, c.month, c.day), c.expect);
        EXPECT_EQ(LastStatus, c.expect);
        EXPECT_STREQ(out, c.text ? c.text : "untouched");
    }
    EXPECT_EQ(date_to_text(nullptr, 15, 2000, 1, 5), XDB_E_NULL_PARAMETER);
}

// Conversion joins the two directions: the input is read into a date, which is then written in the
// other format. Either half can refuse, and its status is what the caller gets.
TEST(DateConvert, ReadsInOneFormatAndWritesInAnother)
{
    struct Case {
        const char* name;
        const char* in;
        int32_t in_format, out_format;
        Status expect;
        const char* out;
    };
    // "2000/060" needs the calendar on the way: day 60 of a leap year is 29 February, hence
    // "20000229". The empty input returns its warning without writing blanks, so a caller must
    // fill the output itself. An unknown output format is refused although the input was read
    // without trouble.
    const Case cases[] = {
        {"storage to american", "19991231", 15, 2, 0, "12/31/99"},
        {"german to storage", "09.03.1987", 7, 15, 0, "19870309"},
        {"day of year to storage", "2000/060", 19, 15, 0, "20000229"},
        {"empty passes on unwritten", "        ", 15, 2, XDB_W_FILE_EMPTY, "untouched"},
        {"invalid input", "19990230", 15, 2, XDB_E_INVALID_DATE, "untouched"},
        {"unknown output format", "19991231", 15, 14, XDB_E_INVALID_COMMAND, "untouched"},
        {"year cut to two digits", "20000105", 15, 12, 0, "05-01-00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[DATE_TEXT_SIZE] = "untouched";
        EXPECT_EQ(date_convert(out, c.out_format, c.in, c.in_format), c.expect);
        // Compared in the failing rows too, where "untouched" proves that nothing was written
        // before the refusal.
        EXPECT_STREQ(out, c.out);
    }
}

TEST(DateCalendar, LeapYearsAndMonthLengths)
{
    struct Case {
        int32_t year;
        bool leap;
    };
    // Century years decide the rule: 1900 and 2100 divide by 100 but not by 400 and are common
    // years, while 0, 2000 and 2400 divide by 400 and are leap years.
    const Case cases[] = {{0, true}, {1900, false}, {1999, false}, {2000, true},
                          {2004, true}, {2100, false}, {2400, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.year);
        EXPECT_EQ(date_is_leap(c.year), c.leap);
        EXPECT_EQ(date_month_length(c.year, 2), c.leap ? 29 : 28);
    }
    // Lengths for 1999, a common year; index m - 1 because months count from 1.
    const int32_t lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int32_t m = 1; m <= 12; ++m)
        EXPECT_EQ(date_month_length(1999, m), lengths[m - 1]) << "month " << m;
    // Months outside 1 to 12 have length 0, which makes any day in them too large. The same holds
    // for date_days_in_month, which takes the leap flag in place of the year.
    EXPECT_EQ(date_month_length(1999, 0), 0);
    EXPECT_EQ(date_month_length(1999, 13), 0);
    EXPECT_EQ(date_days_in_month(2, true), 29);
    EXPECT_EQ(date_days_in_month(2, false), 28);
    EXPECT_EQ(date_days_in_month(0, true), 0);
    EXPECT_EQ(date_days_in_month(13, false), 0);
}

// Day numbers count the Julian calendar's leap years before 1582 and the
// Gregorian ones from then on.
TEST(DateCalendar, DayNumberLeapRuleIsJulianBefore1582)
{
    struct Case {
        int32_t year;
        bool leap;
    };
    // 1500 and 1700 show the switch: both divide by 100 but not by 400, so only the Julian rule
    // makes 1500 a leap year. Years before 0 follow the division by four as well, so -4 is leap
    // and -1 is not.
    const Case cases[] = {{-4, true}, {-1, false}, {0, true},     {100, true},  {1500, true},
                          {1581, false}, {1582, false}, {1600, true}, {1700, false}, {2000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.year);
        EXPECT_EQ(date_is_leap_julian_gregorian(c.year), c.leap);
    }
}

TEST(DateToday, IsTheLocalDate)
{
    // Gives the current local time as a copy.
    auto local_now = [] {
        std::time_t now = std::time(nullptr);
        struct tm local;
#ifdef _WIN32
        // localtime returns a pointer to storage that later calls may overwrite, so the struct is
        // copied at once.
        local = *std::localtime(&now);
#else
        ::localtime_r(&now, &local);
#endif
        return local;
    };
    // The clock is read before and after the call, because midnight may pass between them; the
    // result has to match one of the two dates as a whole.
    struct tm before = local_now();
    int32_t year = 0, month = 0, day = 0, weekday = -1;
    ASSERT_EQ(date_today(&year, &month, &day, &weekday), 0);
    struct tm after = local_now();
    // Either side of a midnight that passed during the call.
    bool matches_before = year == before.tm_year + 1900 && month == before.tm_mon + 1 &&
                          day == before.tm_mday && weekday == before.tm_wday;
    // struct tm counts years from 1900 and months from 0, hence the two corrections. The weekday
    // is compared as it is, so date_today must count from Sunday as 0.
    bool matches_after = year == after.tm_year + 1900 && month == after.tm_mon + 1 &&
                         day == after.tm_mday && weekday == after.tm_wday;
    EXPECT_TRUE(matches_before || matches_after) << year << "-" << month << "-" << day << " wd " << weekday;

    // The weekday is required like the year: leaving out either one is refused.
    EXPECT_EQ(date_today(nullptr, &month, &day, &weekday), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(date_today(&year, &month, &day, nullptr), XDB_E_NULL_PARAMETER);
}

}  // namespace
