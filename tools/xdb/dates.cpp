// Dates between the driver's day numbers and ISO 8601 text.
#include <cstdio>

#include "core/date.h"
#include "tool.h"

namespace xdbtool {

std::string
day_number_to_iso(int32_t day_number)
{
    // The driver's day number is the Julian Day Number less one. The
    // conversion below is the classic one from a Julian Day Number, with the
    // Gregorian reform at JDN 2,299,161 (15 October 1582).
    int64_t z = static_cast<int64_t>(day_number) + 1;
    int64_t a = z;
    if (z >= 2299161) {
        int64_t alpha = (4 * z - 7468865) / 146097;  // floor((z - 1867216.25) / 36524.25)
        a = z + 1 + alpha - alpha / 4;
    }
    int64_t b = a + 1524;
    int64_t c = (20 * b - 2442) / 7305;   // floor((b - 122.1) / 365.25)
    int64_t d = (1461 * c) / 4;           // floor(365.25 * c)
    int64_t e = ((b - d) * 10000) / 306001;  // floor((b - d) / 30.6001)
    int64_t day = b - d - (306001 * e) / 10000;
    int64_t month = e < 14 ? e - 1 : e - 13;
    int64_t year = month > 2 ? c - 4716 : c - 4715;
    char text[32];
    if (year >= 0 && year <= 9999)
        std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(year),
                      static_cast<long long>(month), static_cast<long long>(day));
    else
        std::snprintf(text, sizeof text, "%lld-%02lld-%02lld", static_cast<long long>(year),
                      static_cast<long long>(month), static_cast<long long>(day));
    return text;
}

static bool
all_digits(std::string_view text)
{
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return !text.empty();
}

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
    if (day < 1 || day > date_month_length(year, month))
        return std::nullopt;
    return digits;
}

}  // namespace xdbtool
