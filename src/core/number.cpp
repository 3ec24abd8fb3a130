#include "core/number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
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

namespace {

#if defined(__SIZEOF_INT128__)
constexpr uint64_t POWERS_OF_TEN[] = {1ull,
                                      10ull,
                                      100ull,
                                      1000ull,
                                      10000ull,
                                      100000ull,
                                      1000000ull,
                                      10000000ull,
                                      100000000ull,
                                      1000000000ull,
                                      10000000000ull,
                                      100000000000ull,
                                      1000000000000ull,
                                      10000000000000ull,
                                      100000000000000ull,
                                      1000000000000000ull,
                                      10000000000000000ull,
                                      100000000000000000ull,
                                      1000000000000000000ull,
                                      10000000000000000000ull};
constexpr int FAST_DECIMALS_MAX = 19;

// value × 10^decimals rounded to the nearest integer, a tie to the even
// one, computed from the exact binary value as the C library's "%.*f"
// does; false when the result needs more than 64 bits.
bool
scaled_exactly(uint64_t bits, int decimals, uint64_t* scaled)
{
    using u128 = unsigned __int128;
    int exponent = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    if (exponent == 0)
        exponent = 1;  // zero and subnormals: no hidden bit
    else
        mantissa |= uint64_t{1} << 52;
    // |value| = mantissa × 2^shift; the product stays below 2^117.
    int shift = exponent - 1075;
    u128 product = static_cast<u128>(mantissa) * POWERS_OF_TEN[decimals];
    u128 result = 0;
    if (shift >= 0) {
        if (shift > 10)
            return false;
        result = product << shift;
    } else if (-shift < 128) {
        int drop = -shift;
        result = product >> drop;
        u128 rest = product - (result << drop);
        u128 half = static_cast<u128>(1) << (drop - 1);
        if (rest > half || (rest == half && (result & 1) != 0))
            ++result;
    }  // else below half of one unit: 0
    if ((result >> 64) != 0)
        return false;
    *scaled = static_cast<uint64_t>(result);
    return true;
}

// The "%.*f" text of value into digits (which holds at least 48 bytes);
// its length, or 0 when the value is out of this way's reach.
size_t
format_fast(char* digits, int decimals, double value)
{
    if (decimals > FAST_DECIMALS_MAX)
        return 0;
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    uint64_t scaled = 0;
    if (!scaled_exactly(bits, decimals, &scaled))
        return 0;
    char reversed[24];
    size_t count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + scaled % 10);
        scaled /= 10;
    } while (scaled != 0);
    // At least one digit before the point.
    while (count < static_cast<size_t>(decimals) + 1)
        reversed[count++] = '0';
    size_t length = 0;
    if (bits >> 63)
        digits[length++] = '-';  // negative zero and values that round to 0 too
    for (size_t i = count; i-- > 0;) {
        digits[length++] = reversed[i];
        if (i == static_cast<size_t>(decimals) && decimals > 0)
            digits[length++] = '.';
    }
    return length;
}
#else
size_t
format_fast(char*, int, double)
{
    return 0;
}
#endif

}  // namespace

int
num_format_fixed(char* out, size_t capacity, int width, int decimals, double value)
{
    if (decimals < 0 || !std::isfinite(value))
        return -1;
    char digits[1024];
    size_t length = format_fast(digits, decimals, value);
    if (length == 0) {
        std::to_chars_result result =
            std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals);
        if (result.ec != std::errc())
            return -1;
        length = static_cast<size_t>(result.ptr - digits);
    }
    size_t padding = width > 0 && static_cast<size_t>(width) > length ? static_cast<size_t>(width) - length : 0;
    size_t total = padding + length;
    if (total + 1 <= capacity) {
        std::memset(out, ' ', padding);
        std::memcpy(out + padding, digits, length);
        out[total] = '\0';
    }
    return static_cast<int>(total);
}
