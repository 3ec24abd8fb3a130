#include "core/number.h"

#include <charconv>
#include <cmath>
#include <cstring>

double
num_parse(const char* text, size_t length)
{
    const char* p = text;
    const char* end = text + length;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f'))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // A second sign, or a blank after the sign, ends the number.
    if (p >= end || *p == '+' || *p == '-')
        return 0.0;
    double value = 0.0;
    std::from_chars_result result = std::from_chars(p, end, value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        // Too large: infinity, as the C library's reader gives; too small: 0.
        value = 0.0;
        for (const char* q = p; q < result.ptr; ++q)
            if (*q >= '1' && *q <= '9') {
                value = HUGE_VAL;
                break;
            }
        const char* e = p;
        while (e < result.ptr && *e != 'e' && *e != 'E')
            ++e;
        if (e < result.ptr && e + 1 < result.ptr && e[1] == '-')
            value = 0.0;
    } else if (result.ec != std::errc()) {
        return 0.0;
    }
    return negative ? -value : value;
}

int
num_format_fixed(char* out, size_t capacity, int width, int decimals, double value)
{
    if (decimals < 0 || !std::isfinite(value))
        return -1;
    char digits[1024];
    std::to_chars_result result =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc())
        return -1;
    size_t length = static_cast<size_t>(result.ptr - digits);
    size_t padding = width > 0 && static_cast<size_t>(width) > length ? static_cast<size_t>(width) - length : 0;
    size_t total = padding + length;
    if (total + 1 <= capacity) {
        std::memset(out, ' ', padding);
        std::memcpy(out + padding, digits, length);
        out[total] = '\0';
    }
    return static_cast<int>(total);
}
