// Date texts in the numbered formats:
//
//   2 mm/dd/yy    3 mm/dd/yyyy   4 yy.mm.dd    5 yyyy.mm.dd
//   6 dd.mm.yy    7 dd.mm.yyyy   8,10 dd/mm/yy 9,11 dd/mm/yyyy
//  12 dd-mm-yy   13 dd-mm-yyyy  15 yyyymmdd   16 ddmmyy   19 yyyy/ddd
//
// Two-digit years of the even formats are read as 1900 + yy. Formats 1, 14,
// 17 and 18 are valid `date_format` numbers that no conversion knows.
#include <cstdio>
#include <cstring>

#include "core/date.h"
#include "core/number.h"

// Reads and writes calendar dates as text, with a format number choosing the layout. Year, month
// and day are the common ground: date_from_text splits a text into them, date_to_text puts them
// together again, and date_convert runs one after the other. Formats with two separators are
// driven by the SEPARATED table, while 15, 16 and 19 have branches of their own in both
// directions. Either way a date gets through only if valid_date accepts it, which rests on the
// month table and date_is_leap. Nothing is remembered between calls except the status in
// LastStatus.
static constexpr const char* UNIT = "C_ALL/DATE";

namespace {

constexpr int32_t MONTH_DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Both month-length questions in one body, inlined into each: the record
// reader asks date_month_length of every stored date.
inline int32_t
days_in_month(int32_t month, bool leap)
{
    // The range check has to come before the table index; callers see an unknown month as one
    // without days.
    if (month < 1 || month > 12)
        return 0;
    if (month == 2 && leap)
        return 29;
    return MONTH_DAYS[month - 1];
}

enum class Order { MDY, YMD, DMY };

struct SeparatedFormat {
    int32_t number;
    char separator;
    Order order;
    bool four_digit_year;
};

// Reader and writer both look formats up here, so a new row works in both directions. A row with a
// two-digit year also needs its number in two_digit_year_format, or 99 would be read as the year
// 99.
constexpr SeparatedFormat SEPARATED[] = {
    {2, '/', Order::MDY, false},  {3, '/', Order::MDY, true},   {4, '.', Order::YMD, false},
    {5, '.', Order::YMD, true},   {6, '.', Order::DMY, false},  {7, '.', Order::DMY, true},
    {8, '/', Order::DMY, false},  {9, '/', Order::DMY, true},   {10, '/', Order::DMY, false},
    {11, '/', Order::DMY, true},  {12, '-', Order::DMY, false}, {13, '-', Order::DMY, true},
};

const SeparatedFormat*
separated_format(int32_t format)
{
    for (const auto& f : SEPARATED)
        if (f.number == format)
            return &f;
    return nullptr;
}

// A decimal integer in [p, end): blanks, a sign, digits. A number beyond 32
// bits reads as the nearest limit, which no date part takes.
int32_t
read_integer(const char* p, const char* end)
{
    int32_t value = 0;
    (void)num_parse_int32(p, static_cast<size_t>(end - p), &value);
    return value;
}

// Copies text without its blanks; with backslash_to_slash every "\" becomes "/".
void
strip_blanks(char* out, size_t capacity, const char* text, bool backslash_to_slash)
{
    size_t n = 0;
    // The bound keeps room for the terminating zero and drops what does not fit. Callers check the
    // length first, at most 10 characters for 16 bytes, so they lose nothing.
    for (const char* p = text; *p && n + 1 < capacity; ++p) {
        if (*p == ' ')
            continue;
        out[n++] = (backslash_to_slash && *p == '\\') ? '/' : *p;
    }
    out[n] = '\0';
}

// The month is tested before the day, so date_month_length is asked only about real months. 29
// February passes for 2000 but not for 1900.
bool
valid_date(int32_t year, int32_t month, int32_t day)
{
    return year >= 0 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= date_month_length(year, month);
}

// Lists 16 besides the two-digit formats of the table, since that one has no separators and so no
// row in SEPARATED.
bool
two_digit_year_format(int32_t format)
{
    switch (format) {
    case 2: case 4: case 6: case 8: case 10: case 12: case 16:
        return true;
    default:
        return false;
    }
}

// Formats into a scratch buffer first: the values are valid dates, so the
// text always fits DATE_TEXT_SIZE.
template <class... Args>
void
write_date(char* text, const char* pattern, Args... args)
{
    char scratch[64];
    int n = std::snprintf(scratch, sizeof scratch, pattern, args...);
    // A text that failed or came out too long becomes an empty one, so the caller's buffer never
    // takes more than DATE_TEXT_SIZE bytes. The longest layout, as in 12/31/1999, has 10
    // characters and just fits with its zero.
    if (n < 0 || static_cast<size_t>(n) >= DATE_TEXT_SIZE)
        n = 0;
    std::memcpy(text, scratch, static_cast<size_t>(n));
    text[n] = '\0';
}

}  // namespace

bool
date_is_leap(int32_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The year 1500 shows the difference: it is divisible by 4 and so leap here, while date_is_leap
// refuses it as a century not divisible by 400.
bool
date_is_leap_julian_gregorian(int32_t year)
{
    return year >= 1582 ? date_is_leap(year) : year % 4 == 0;
}

int32_t
date_days_in_month(int32_t month, bool leap)
{
    return days_in_month(month, leap);
}

// The && works out the leap rule for February alone and skips its divisions for the other months.
int32_t
date_month_length(int32_t year, int32_t month)
{
    return days_in_month(month, month == 2 && date_is_leap(year));
}

// Each branch only cuts the text into y, m and d; the century, the range checks and the stores are
// shared at the end. The parts stay in locals until then, so no failure leaves a half-filled date.
Status
date_from_text(int32_t* year, int32_t* month, int32_t* day, const char* text, int32_t format)
{
    if (!year || !month || !day || !text)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    *year = *month = *day = 0;

    const char* start = text;
    while (*start == ' ')
        ++start;
    // A blank text counts as no date before the format is looked at, so even an unknown format
    // number gives the warning here and not an error.
    if (!*start)
        return eng_set_status(XDB_W_FILE_EMPTY);

    size_t length = std::strlen(text);
    int32_t y = 0, m = 0, d = 0;

    // The system's own format first: it is the one read on every record.
    if (const SeparatedFormat* f = format == 15 ? nullptr : separated_format(format)) {
        // Leaves room for a day and month of one or two digits: 1/2/1999 has 8 characters,
        // 01/02/1999 has 10. Blanks count too, since the length is taken before they are stripped.
        size_t shortest = f->four_digit_year ? 8 : 6;
        if (length < shortest || length > shortest + 2)
            return XDB_FAIL(XDB_E_INVALID_DATE);
        char copy[16];
        strip_blanks(copy, sizeof copy, text, format == 2 || format == 3);
        // An unfilled date such as "  /  /  " shrinks to its two separators and means no date.
        const char only_separators[3] = {f->separator, f->separator, '\0'};
        if (std::strcmp(copy, only_separators) == 0)
            return eng_set_status(XDB_W_FILE_EMPTY);
        char* first = std::strchr(copy, f->separator);
        char* second = first ? std::strchr(first + 1, f->separator) : nullptr;
        if (!second)
            return XDB_FAIL(XDB_E_INVALID_DATE);
        char* copy_end = copy + std::strlen(copy);
        int32_t a = read_integer(copy, first);
        int32_t b = read_integer(first + 1, second);
        int32_t c = read_integer(second + 1, copy_end);
        switch (f->order) {
        case Order::MDY: m = a; d = b; y = c; break;
        case Order::YMD: y = a; m = b; d = c; break;
        case Order::DMY: d = a; m = b; y = c; break;
        }
    } else if (format == 15) {
        if (length != 8)
            return XDB_FAIL(XDB_E_INVALID_DATE);
        // The parts are cut by position: 19991231 gives 1999, 12 and 31.
        y = read_integer(text, text + 4);
        m = read_integer(text + 4, text + 6);
        d = read_integer(text + 6, text + 8);
    } else if (format == 16) {
        if (length != 6)
            return XDB_FAIL(XDB_E_INVALID_DATE);
        d = read_integer(text, text + 2);
        m = read_integer(text + 2, text + 4);
        y = read_integer(text + 4, text + 6);
    } else if (format == 19) {
        if (length != 8)
            return XDB_FAIL(XDB_E_INVALID_DATE);
        char copy[16];
        strip_blanks(copy, sizeof copy, text, true);
        if (std::strcmp(copy, "/") == 0)
            return eng_set_status(XDB_W_FILE_EMPTY);
        char* slash = std::strchr(copy, '/');
        if (!slash)
            return XDB_FAIL(XDB_E_INVALID_DATE);
        y = read_integer(copy, slash);
        int32_t day_of_year = read_integer(slash + 1, copy + std::strlen(copy));
        m = 1;
        // Takes off whole months until the rest falls inside one. For 1999/060, 60 - 31 leaves 29
        // and 29 - 28 leaves 1, so 1 March. The bound on m is needed because month 13 has length 0
        // and would never use up the rest; day 366 of 1999 ends with m at 13, which valid_date
        // refuses.
        while (m <= 12 && day_of_year > date_month_length(y, m)) {
            day_of_year -= date_month_length(y, m);
            ++m;
        }
        d = day_of_year;
    } else {
        return XDB_FAIL(XDB_E_INVALID_COMMAND);
    }

    // Only years 0 to 99 are moved, so 99 becomes 1999. The length limit lets a two-digit format
    // hold 1/2/1999, and that year is kept as written.
    if (two_digit_year_format(format) && y >= 0 && y <= 99)
        y += 1900;
    if (!valid_date(y, m, d))
        return XDB_FAIL(XDB_E_INVALID_DATE);
    *year = y;
    *month = m;
    *day = d;
    return eng_set_status(0);
}

Status
date_to_text(char* text, int32_t format, int32_t year, int32_t month, int32_t day)
{
    if (!text)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (!valid_date(year, month, day))
        return XDB_FAIL(XDB_E_INVALID_DATE);
    int yy = year % 100;
    if (const SeparatedFormat* f = separated_format(format)) {
        int shown_year = f->four_digit_year ? year : yy;
        // A four-digit year needs its width of 4 where it stands, first for YMD and last
        // otherwise. With two-digit years one pattern serves every order.
        const char* pattern = f->four_digit_year ? (f->order == Order::YMD ? "%04d%c%02d%c%02d" : "%02d%c%02d%c%04d")
                                                 : "%02d%c%02d%c%02d";
        int a = 0, b = 0, c = 0;
        switch (f->order) {
        case Order::MDY: a = month; b = day; c = shown_year; break;
        case Order::YMD: a = shown_year; b = month; c = day; break;
        case Order::DMY: a = day; b = month; c = shown_year; break;
        }
        write_date(text, pattern, a, f->separator, b, f->separator, c);
        return eng_set_status(0);
    }
    switch (format) {
    case 15: {
        // The system's own format, on every date that a record delivers:
        // eight digits written directly.
        int32_t value = year * 10000 + month * 100 + day;
        // Fills eight places from the right, so small years keep their leading zeros: 1 January of
        // year 5 becomes 00050101. The largest value, 99991231, fits 32 bits.
        for (int k = 7; k >= 0; --k) {
            text[k] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        text[8] = '\0';
        return eng_set_status(0);
    }
    case 16:
        write_date(text, "%02d%02d%02d", day, month, yy);
        return eng_set_status(0);
    case 19: {
        // Reverses the reader's loop: 1 March 1999 is 1 + 31 + 28 = 60, written 1999/060.
        int32_t day_of_year = day;
        for (int32_t m = 1; m < month; ++m)
            day_of_year += date_month_length(year, m);
        write_date(text, "%04d/%03d", year, day_of_year);
        return eng_set_status(0);
    }
    default:
        return XDB_FAIL(XDB_E_INVALID_COMMAND);
    }
}

Status
date_convert(char* out_text, int32_t out_format, const char* in_text, int32_t in_format)
{
    int32_t year = 0, month = 0, day = 0;
    Status status = date_from_text(&year, &month, &day, in_text, in_format);
    if (status < 0)
        return XDB_PASS(status);
    // There is no date to write, so out_text stays untouched; callers must look for this warning
    // before they use it.
    if (status == XDB_W_FILE_EMPTY)
        return status;
    status = date_to_text(out_text, out_format, year, month, day);
    if (status < 0)
        return XDB_PASS(status);
    return status;
}

Status
date_today(int32_t* year, int32_t* month, int32_t* day, int32_t* weekday)
{
    // Errors are reported under this name in place of UNIT, so XDB_FAIL cannot be used here.
    constexpr const char* TODAY_UNIT = "C_WIN32/DATEW32";
    if (!year || !month || !day || !weekday)
        return eng_fail(TODAY_UNIT, __LINE__, XDB_E_NULL_PARAMETER);
    os_local_date(year, month, day, weekday);
    return eng_set_status(0);
}
