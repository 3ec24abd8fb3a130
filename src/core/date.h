// Dates as text in numbered formats, and the calendar rules beneath them.
#pragma once

#include "core/core.h"

// The engine's own date formats (the number is a `date_format`).
constexpr int32_t DATE_MMDDYY = 2;
constexpr int32_t DATE_YYYYMMDD = 15;

// Longest date text of any format, with its terminating zero.
constexpr size_t DATE_TEXT_SIZE = 11;

// The leap rule of date texts and keys (years 0 to 9999): a year divisible
// by 4 and either not by 100 or by 400.
bool date_is_leap(int32_t year);
// The leap rule of the host's day numbers, which count the days of the
// Julian calendar before 1582: there every year divisible by 4; from 1582
// on the rule of date_is_leap.
bool date_is_leap_julian_gregorian(int32_t year);
// Days in `month` (1..12) of a leap year or another; 0 for a month outside
// 1..12. The one table of month lengths.
int32_t date_days_in_month(int32_t month, bool leap);
// Days in `month` (1..12) of `year` by date_is_leap; 0 for a month outside 1..12.
int32_t date_month_length(int32_t year, int32_t month);

// 0; 202 when the text holds no date; -215 invalid date; -212 unknown
// format; -221 missing argument. Year, month and day are 0 unless 0.
[[nodiscard]] Status date_from_text(int32_t* year, int32_t* month, int32_t* day, const char* text,
                                    int32_t format);
// Writes at most DATE_TEXT_SIZE bytes.
[[nodiscard]] Status date_to_text(char* text, int32_t format, int32_t year, int32_t month, int32_t day);
[[nodiscard]] Status date_convert(char* out_text, int32_t out_format, const char* in_text,
                                  int32_t in_format);
[[nodiscard]] Status date_today(int32_t* year, int32_t* month, int32_t* day, int32_t* weekday);
