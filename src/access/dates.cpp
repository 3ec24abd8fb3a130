// Calendar questions of the tool and other hosts, answered by the engine's
// date module and the exports' day-number conversion, so that there is one
// calendar.
#include "access/access.h"
#include "core/date.h"
#include "driver/driver.h"

bool
acc_date_exists(int32_t year, int32_t month, int32_t day)
{
    return year >= 0 && year <= 9999 && day >= 1 && day <= date_month_length(year, month);
}

int32_t
acc_day_number(int32_t year, int32_t month, int32_t day)
{
    return drv_day_number(year, month, day);
}

// The inverse of the exports' conversion, found by search over it: the
// year whose 1 January is the last at or before the day number, the month
// likewise, then the day. In October 1582 a number names a Julian day
// (before the 15th) and a Gregorian one alike; the greater day of the month
// is the one the calendar had.
bool
acc_day_date(int32_t day_number, int32_t* year, int32_t* month, int32_t* day)
{
    int32_t y = 0, m = 0, d = 0;
    constexpr int32_t FIRST_YEAR = 1, LAST_YEAR = 9999;
    if (day_number >= drv_day_number(FIRST_YEAR, 1, 1) && day_number <= drv_day_number(LAST_YEAR, 12, 31)) {
        // Close to the year, then stepped to it.
        int64_t estimate = FIRST_YEAR + (static_cast<int64_t>(day_number) - drv_day_number(FIRST_YEAR, 1, 1)) * 400 / 146097;
        y = static_cast<int32_t>(estimate < FIRST_YEAR ? FIRST_YEAR : estimate > LAST_YEAR ? LAST_YEAR : estimate);
        while (y > FIRST_YEAR && drv_day_number(y, 1, 1) > day_number)
            --y;
        while (y < LAST_YEAR && drv_day_number(y + 1, 1, 1) <= day_number)
            ++y;
        m = 1;
        while (m < 12 && drv_day_number(y, m + 1, 1) <= day_number)
            ++m;
        for (int32_t candidate = date_days_in_month(m, date_is_leap_julian_gregorian(y)); candidate >= 1; --candidate)
            if (drv_day_number(y, m, candidate) == day_number) {
                d = candidate;
                break;
            }
    }
    bool found = d != 0;
    if (year)
        *year = found ? y : 0;
    if (month)
        *month = found ? m : 0;
    if (day)
        *day = found ? d : 0;
    return found;
}
