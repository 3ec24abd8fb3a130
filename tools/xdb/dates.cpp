// Dates between the driver's day numbers and ISO 8601 text.
#include <cstdio>

#include "tool.h"

namespace xdbtool {

// A day number that acc_day_date cannot turn into a date still gives text: 12 would come back as
// "day 12" instead of a failure.
std::string
day_number_to_iso(int32_t day_number)
{
    int32_t year = 0, month = 0, day = 0;
    if (!acc_day_date(day_number, &year, &month, &day))
        return "day " + std::to_string(day_number);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", static_cast<int>(year), static_cast<int>(month),
                  static_cast<int>(day));
    return text;
}

// Runs before std::stoi, which would otherwise throw on letters or accept a sign or leading blank.
static bool
all_digits(std::string_view text)
{
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return !text.empty();
}

// Takes "2024-02-29" or "20240229" and returns "20240229" for both; another length or a misplaced
// hyphen gives nullopt.
std::optional<std::string>
iso_to_dbf_date(std::string_view text)
{
    std::string digits;
    if (text.size() == 10 && text[4] == '-' && text[7] == '-')
        digits = std::string(text.substr(0, 4)) + std::string(text.substr(5, 2)) + std::string(text.substr(8, 2));
    else if (text.size() == 8)
        digits = std::string(text);
    else
        return std::nullopt;
    if (!all_digits(digits))
        return std::nullopt;
    int year = std::stoi(digits.substr(0, 4));
    int month = std::stoi(digits.substr(4, 2));
    int day = std::stoi(digits.substr(6, 2));
    // Eight digits can still name no day, such as 20240230, so the calendar has the last word.
    if (!acc_date_exists(year, month, day))
        return std::nullopt;
    return digits;
}

}  // namespace xdbtool
