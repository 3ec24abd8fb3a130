// Decimal numbers as text, independent of the host process's locale: a host
// that sets a numeric locale with a decimal comma must not change what the
// engine reads from or writes to its files.
#pragma once

#include <cstddef>
#include <cstdint>

// The number at the start of text[0..length): leading blanks, an optional
// sign, digits with an optional "." and exponent; reading stops at the first
// character that cannot continue the number. 0.0 when there is none.
double num_parse(const char* text, size_t length);

// The decimal integer at the start of text[0..length): leading blanks, an
// optional sign, then digits up to the first other character; 0 when there
// are none. False when its magnitude passes INT32_MAX: *value is then that
// limit with the number's sign. Inline: stored block numbers are read with
// it for every memo field of every record delivered.
inline bool
num_parse_int32(const char* text, size_t length, int32_t* value)
{
    size_t i = 0;
    while (i < length && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < length && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    int64_t magnitude = 0;
    for (; i < length; ++i) {
        auto digit = static_cast<uint32_t>(static_cast<unsigned char>(text[i])) - '0';
        if (digit > 9)
            break;
        magnitude = magnitude * 10 + digit;
        if (magnitude > INT32_MAX) {
            *value = negative ? -INT32_MAX : INT32_MAX;
            return false;
        }
    }
    *value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return true;
}

// Writes value with `decimals` decimals, right-aligned by blanks to `width`
// (as "%*.*f" does in the C locale), with a terminating zero, when the text
// and its zero fit into capacity. Returns the length of the text (without
// the zero) whether or not it was written, or -1 when it cannot be formed.
int num_format_fixed(char* out, size_t capacity, int width, int decimals, double value);
