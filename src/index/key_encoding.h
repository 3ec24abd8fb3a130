// Stored forms of numeric and date keys, and the order of stored keys.
#pragma once

#include "core/core.h"

constexpr size_t NUMERIC_KEY_SIZE = 12;
constexpr size_t DATE_KEY_SIZE = 8;
// The date key of an empty date: 1.0e100, after every real date.
constexpr double EMPTY_DATE_KEY = 1.0e100;

// Numeric key of value (key types N and F).
[[nodiscard]] Status key_from_number(uint8_t* out, double value);
// Date key of a date text in `format`. out may be the text's own buffer.
[[nodiscard]] Status key_from_date(uint8_t* out, const char* text, int32_t format);
// The day number of a date key: trunc(365.25 x (y - 1)) + days before the
// date in its year + day + 1,721,410.
double key_day_number(int32_t year, int32_t month, int32_t day);
// The form of a stored numeric key (`length` bytes) that two keys of the
// same value share, whichever writer stored them: byte 1 keeps its sign bit
// alone, and a key without digits gets this engine's exponent of zero (2E).
// Only for comparing keys byte by byte; keys stored stay as they are.
void key_number_normalize(uint8_t* key, int32_t length);
// Negative, 0 or positive as a sorts before, with or after b in a tag of
// key type `type` comparing `length` bytes.
int32_t key_compare(const uint8_t* a, const uint8_t* b, int32_t type, int32_t length);
