// Decimal numbers as text, independent of the host process's locale: a host
// that sets a numeric locale with a decimal comma must not change what the
// engine reads from or writes to its files.
#pragma once

#include <cstddef>

// The number at the start of text[0..length): leading blanks, an optional
// sign, digits with an optional "." and exponent; reading stops at the first
// character that cannot continue the number. 0.0 when there is none.
double num_parse(const char* text, size_t length);

// Writes value with `decimals` decimals, right-aligned by blanks to `width`
// (as "%*.*f" does in the C locale), with a terminating zero, when the text
// and its zero fit into capacity. Returns the length of the text (without
// the zero) whether or not it was written, or -1 when it cannot be formed.
int num_format_fixed(char* out, size_t capacity, int width, int decimals, double value);
