// Decimal text the way the files hold it, whatever numeric locale the host
// process has set.
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
