// The calendar questions of the access layer: whether a day exists, and day
// numbers both ways.
#include <gtest/gtest.h>

#include "access/access.h"

namespace {

TEST(AccessDates, DaysThatExist)
{
    // The years ending in 00 separate the two century rules: 1900 divides by 100 but not by 400,
    // so it has no 29 February, while 2000 and year 0 divide by 400 and do.
    struct Case {
        const char* name;
        int32_t year, month, day;
        bool exists;
    } cases[] = {
        {"leap day of a leap year", 2024, 2, 29, true},   {"leap day of another year", 2023, 2, 29, false},
        {"1900 is no leap year", 1900, 2, 29, false},     {"2000 is one", 2000, 2, 29, true},
        {"year 0, divisible by 400", 0, 2, 29, true},     {"last day", 9999, 12, 31, true},
        {"a year of five digits", 10000, 1, 1, false},    {"a year before 0", -1, 1, 1, false},
        {"month 13", 2000, 13, 1, false},                 {"month 0", 2000, 0, 1, false},
        {"day 0", 2000, 1, 0, false},                     {"day 31 of April", 2000, 4, 31, false},
        {"day 31 of May", 2000, 5, 31, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(acc_date_exists(c.year, c.month, c.day), c.exists);
    }
}

TEST(AccessDates, DayNumbersBackToTheirDays)
{
    // These fixed pairs anchor the numbering. The round trips further down would still pass if
    // both functions were off by the same amount. 2299159 and 2299160 are neighbours although
    // their dates read 4 and 15 October 1582: the ten dates between them have no number.
    struct Case {
        int32_t day_number;
        int32_t year, month, day;
    } cases[] = {
        {2451544, 2000, 1, 1},  {2451603, 2000, 2, 29}, {2440587, 1970, 1, 1},
        {2299159, 1582, 10, 4},  // the last Julian day
        {2299160, 1582, 10, 15}, // the first Gregorian day
        {2816786, 2999, 12, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.day_number);
        int32_t year = 0, month = 0, day = 0;
        ASSERT_TRUE(acc_day_date(c.day_number, &year, &month, &day));
        EXPECT_EQ(year, c.year);
        EXPECT_EQ(month, c.month);
        EXPECT_EQ(day, c.day);
        EXPECT_EQ(acc_day_number(c.year, c.month, c.day), c.day_number);
    }

    // Every day around the reform and a day in every 97 over the whole range
    // come back to their number.
    int32_t first = acc_day_number(1, 1, 1);
    int32_t last = acc_day_number(9999, 12, 31);
    // Without these two checks, a failed bound could leave the stepping loop below with nothing to
    // run, and it would pass without testing a day.
    ASSERT_GT(first, 0);
    ASSERT_GT(last, first);
    // The order inside the && matters: acc_day_date fills year, month and day before
    // acc_day_number reads them, and a refused number ends the test with false.
    auto round_trip = [](int32_t number) {
        int32_t year = 0, month = 0, day = 0;
        return acc_day_date(number, &year, &month, &day) && acc_day_number(year, month, day) == number;
    };
    for (int32_t number = acc_day_number(1500, 1, 1); number <= acc_day_number(1700, 12, 31); ++number)
        ASSERT_TRUE(round_trip(number)) << number;
    for (int32_t number = first; number <= last; number += 97)
        ASSERT_TRUE(round_trip(number)) << number;
    // Steps of 97 from first land on last only if the span is a multiple of 97, so both ends are
    // tried by themselves.
    EXPECT_TRUE(round_trip(first));
    EXPECT_TRUE(round_trip(last));

    // Outside the years 1 to 9999: no day, zeros.
    for (int32_t outside : {first - 1, last + 1, 0, -5}) {
        SCOPED_TRACE(outside);
        // Starting from 7 shows that a refused call writes its outputs: left alone, they would add
        // up to 21, not 0.
        int32_t year = 7, month = 7, day = 7;
        EXPECT_FALSE(acc_day_date(outside, &year, &month, &day));
        EXPECT_EQ(year + month + day, 0);
    }
}

}  // namespace
