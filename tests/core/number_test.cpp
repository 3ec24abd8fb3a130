// Decimal text the way the files hold it, whatever numeric locale the host
// process has set.
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/number.h"
#include "index/key_encoding.h"
#include "support/test_support.h"

namespace {

struct ParseCase {
    const char* text;
    double expect;
};

constexpr ParseCase PARSE_CASES[] = {
    {"12.50", 12.5},      {"  12.50", 12.5},   {"-3.25", -3.25},  {"+7", 7.0},
    {"1e3", 1000.0},      {"12.5abc", 12.5},   {".5", 0.5},       {"5.", 5.0},
    {"", 0.0},            {"   ", 0.0},        {"abc", 0.0},      {"- 5", 0.0},
    {"--5", 0.0},         {"99999.99", 99999.99},
};

TEST(Number, ParsesAsTheCLibraryDoesInTheCLocale)
{
    for (const ParseCase& c : PARSE_CASES) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(num_parse(c.text, std::strlen(c.text)), c.expect);
        EXPECT_EQ(num_parse(c.text, std::strlen(c.text)), std::strtod(c.text, nullptr));
    }
    // Only the given length is read.
    EXPECT_EQ(num_parse("12.5", 2), 12.0);
}

// Integers as dates, stored block numbers and numeric key parts are read:
// blanks, a sign, digits up to the first other character, the limits of
// 32 bits for a number beyond them.
TEST(Number, ParsesIntegersUpToTheirFirstOtherCharacter)
{
    struct Case {
        const char* name;
        const char* text;
        size_t length;  // 0: the whole text
        int32_t expect;
        bool fits;
    };
    const Case cases[] = {
        {"digits", "1234", 0, 1234, true},
        {"leading blanks", "   42", 0, 42, true},
        {"minus", "-17", 0, -17, true},
        {"plus", "+17", 0, 17, true},
        {"stops at a letter", "12ab", 0, 12, true},
        {"stops at a blank", "1 2", 0, 1, true},
        {"stops at a point", "3.9", 0, 3, true},
        {"nothing", "", 0, 0, true},
        {"blanks only", "    ", 0, 0, true},
        {"a sign alone", "-", 0, 0, true},
        {"blank after the sign", "- 5", 0, 0, true},
        {"two signs", "--5", 0, 0, true},
        {"high bytes are no digits", "7\xb9", 0, 7, true},
        {"only the given length", "123456", 3, 123, true},
        {"largest", "2147483647", 0, INT32_MAX, true},
        {"smallest with a minus", "-2147483647", 0, -INT32_MAX, true},
        {"one past the largest", "2147483648", 0, INT32_MAX, false},
        {"far past, negative", "-99999999999999999999", 0, -INT32_MAX, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t value = 12345;
        size_t length = c.length ? c.length : std::strlen(c.text);
        EXPECT_EQ(num_parse_int32(c.text, length, &value), c.fits);
        EXPECT_EQ(value, c.expect);
    }
}

TEST(Number, FormatsAsPrintfDoesInTheCLocale)
{
    struct Case {
        int width, decimals;
        double value;
    };
    const Case cases[] = {{8, 2, 12.5}, {8, 2, -12.345}, {5, 0, 99999.0}, {3, 2, 12.5},
                          {12, 2, 1234567.891}, {1, 0, 0.4}, {10, 4, -0.00005}, {0, 3, 2.0}};
    for (const Case& c : cases) {
        char expect[64], got[64];
        std::snprintf(expect, sizeof expect, "%*.*f", c.width, c.decimals, c.value);
        SCOPED_TRACE(expect);
        int length = num_format_fixed(got, sizeof got, c.width, c.decimals, c.value);
        EXPECT_EQ(length, static_cast<int>(std::strlen(expect)));
        EXPECT_STREQ(got, expect);
    }
    // Too small a buffer writes nothing but still tells the length.
    char small[4] = "xyz";
    EXPECT_EQ(num_format_fixed(small, sizeof small, 8, 2, 12.5), 8);
    EXPECT_STREQ(small, "xyz");
    EXPECT_EQ(num_format_fixed(small, sizeof small, 8, 2, HUGE_VAL), -1);
}

// The formatting of numbers that fit 64 bits once scaled works from the
// exact binary value; it must give printf's text for every value: random
// bit patterns, cents, exact ties (which go to the even digit), values at
// the edge of 64 bits, zeros of both signs, and every count of decimals.
TEST(Number, FormatsEveryKindOfValueAsPrintfDoes)
{
    std::mt19937_64 random(20261222);
    auto check = [](double value, int decimals) {
        char expect[512], got[512];
        std::snprintf(expect, sizeof expect, "%.*f", decimals, value);
        int length = num_format_fixed(got, sizeof got, 0, decimals, value);
        if (length != static_cast<int>(std::strlen(expect)) || std::strcmp(got, expect) != 0) {
            ADD_FAILURE() << "value " << std::hexfloat << value << " decimals " << decimals << ": got " << got
                          << ", printf " << expect;
            return false;
        }
        return true;
    };
    std::vector<double> values = {0.0, -0.0, 0.5, 1.5, 2.5, -0.5, -2.5, 0.125, 0.375, -0.001, 1e-300,
                                  4.9e-324, 1.8446744073709552e19, 1.8446744073709550e19, 9.2233720368547758e18,
                                  2047.9999999999998, 99999999.995, 1.005, 1e15 + 0.5, 123456789.125};
    for (int i = 0; i < 4000; ++i) {
        uint64_t bits = random();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        if (std::isfinite(value))
            values.push_back(value);
        values.push_back(static_cast<double>(static_cast<int64_t>(random() % 2000000000001ull) - 1000000000000ll) / 100.0);
        // An odd number of halves, quarters, ... : a tie at some count of decimals.
        int power = static_cast<int>(random() % 12) + 1;
        double odd = static_cast<double>((static_cast<int64_t>(random() % 2000001) - 1000000) * 2 + 1);
        values.push_back(odd / static_cast<double>(1 << power));
        values.push_back(std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 80) - 70));
    }
    size_t failures = 0;
    for (double value : values)
        for (int decimals = 0; decimals <= 21 && failures < 10; ++decimals)
            failures += check(value, decimals) ? 0 : 1;
}

#if !defined(_WIN32)
// A host that sets a decimal-comma locale: the files still hold points. The
// locale is built from Debian's locale sources into a scratch folder.
TEST(Number, IgnoresTheHostsNumericLocale)
{
    xdbtest::TempDir dir;
    std::string build = "localedef -i de_DE -f UTF-8 '" + dir.file("de_DE.UTF-8") + "' >/dev/null 2>&1";
    if (std::system(build.c_str()) != 0)
        GTEST_SKIP() << "no de_DE locale source to build from (Debian package locales)";
    ::setenv("LOCPATH", dir.path().c_str(), 1);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    char host_form[16];
    std::snprintf(host_form, sizeof host_form, "%.2f", 12.5);
    ASSERT_STREQ(host_form, "12,50") << "the locale is not in force, so this test would prove nothing";

    EXPECT_EQ(num_parse("12.50", 5), 12.5);
    char text[16];
    EXPECT_EQ(num_format_fixed(text, sizeof text, 8, 2, 12.5), 8);
    EXPECT_STREQ(text, "   12.50");
    uint8_t key[NUMERIC_KEY_SIZE];
    ASSERT_EQ(key_from_number(key, 12.5), 0);
    const uint8_t expect[NUMERIC_KEY_SIZE] = {0x36, 0x01, 0x12, 0x50};
    EXPECT_EQ(std::memcmp(key, expect, sizeof key), 0);

    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
}
#endif

}  // namespace
