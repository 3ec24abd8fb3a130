// Stored forms of numeric and date keys, and the order of every key type.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "index/key_encoding.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string
hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Bytes
number_key(double value)
{
    Bytes key(NUMERIC_KEY_SIZE + 4, 0xEE);  // the tail shows any overrun
    EXPECT_EQ(key_from_number(key.data(), value), 0);
    // The guard bytes are checked before the resize drops them: four untouched EE bytes show that
    // nothing was written directly behind the key.
    EXPECT_EQ(hex(Bytes(key.begin() + NUMERIC_KEY_SIZE, key.end())), "EE EE EE EE") << value;
    key.resize(NUMERIC_KEY_SIZE);
    return key;
}

template <class T>
Bytes
little_endian(T value)
{
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);  // the test machines are little-endian
    return bytes;
}

int
sign(int32_t v)
{
    // Reduces a comparison result to -1, 0 or 1, so that callers test its sign and not its size.
    return (v > 0) - (v < 0);
}

// Every pair of an ascending series compares as its positions do.
void
expect_ascending(const std::vector<Bytes>& keys, int32_t type, int32_t length)
{
    for (size_t i = 0; i < keys.size(); ++i)
        for (size_t j = 0; j < keys.size(); ++j) {
            // The positions give the expected sign: 1 when i is later, -1 when it is earlier, 0
            // for a key against itself. As both i, j and j, i are run, swapping the keys must also
            // reverse the result.
            int expected = (i > j) - (i < j);
            ASSERT_EQ(sign(key_compare(keys[i].data(), keys[j].data(), type, length)), expected)
                << "keys " << i << " (" << hex(keys[i]) << ") and " << j << " (" << hex(keys[j]) << ")";
        }
}

TEST(NumericKey, ByteImages)
{
    struct Case {
        const char* name;
        double value;
        const char* image;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Byte 0 is 0x34 plus the digits before the point, or less the zeros straight after it for a
    // value below 1: 12.5 gives 36, 0.05 gives 33, 0.000123 gives 31. Byte 1 is 01, or 81 for a
    // negative value. Twenty decimal digits follow, two to a byte, from the first nonzero one on.
    // 1.23456789 rounds to 1.234568 and is stored as 12 34 56 80. 1e19 has twenty digits before
    // the point, and 0x34 + 20 = 0x48; from 1e20 on the key holds twenty nines.
    const Case cases[] = {
        {"12.5", 12.5, "36 01 12 50 00 00 00 00 00 00 00 00"},
        {"-12.5", -12.5, "36 81 12 50 00 00 00 00 00 00 00 00"},
        {"zero", 0.0, "2E 01 00 00 00 00 00 00 00 00 00 00"},
        {"prints as zero", 0.0000001, "2E 01 00 00 00 00 00 00 00 00 00 00"},
        {"negative printing as zero", -0.0000001, "2E 81 00 00 00 00 00 00 00 00 00 00"},
        {"0.05", 0.05, "33 01 50 00 00 00 00 00 00 00 00 00"},
        {"0.5", 0.5, "34 01 50 00 00 00 00 00 00 00 00 00"},
        {"5", 5.0, "35 01 50 00 00 00 00 00 00 00 00 00"},
        {"0.000123", 0.000123, "31 01 12 30 00 00 00 00 00 00 00 00"},
        {"100", 100.0, "37 01 10 00 00 00 00 00 00 00 00 00"},
        {"99.5", 99.5, "36 01 99 50 00 00 00 00 00 00 00 00"},
        {"rounded at six decimals", 1.23456789, "35 01 12 34 56 80 00 00 00 00 00 00"},
        {"15 digits keep 5 decimals", 123456789012345.5, "43 01 12 34 56 78 90 12 34 55 00 00"},
        {"1e19 has twenty digits", 1e19, "48 01 10 00 00 00 00 00 00 00 00 00"},
        {"largest below 1e20", 99999999999999983616.0, "48 01 99 99 99 99 99 99 99 98 36 16"},
        {"1e20 clamps", 1e20, "48 01 99 99 99 99 99 99 99 99 99 99"},
        {"huge negative clamps", -1e300, "48 81 99 99 99 99 99 99 99 99 99 99"},
        {"infinity clamps", inf, "48 01 99 99 99 99 99 99 99 99 99 99"},
        {"negative infinity clamps", -inf, "48 81 99 99 99 99 99 99 99 99 99 99"},
        {"not a number is zero", std::nan(""), "2E 01 00 00 00 00 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Spoilt beforehand, so that the check after the call proves that a success writes status
        // 0.
        LastStatus = -1;
        EXPECT_EQ(hex(number_key(c.value)), c.image);
        EXPECT_EQ(LastStatus, 0);
    }
    EXPECT_EQ(key_from_number(nullptr, 1.0), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(LastStatus, XDB_E_NULL_PARAMETER);
}

TEST(NumericKey, KeysSortAsTheirValues)
{
    // The value just below zero belongs in the series because its key, a negative zero, sorts
    // under the key of 0. Its positive twin is left out, since it would have the same key as 0.
    const double ascending[] = {-1e25, -1e19, -100, -99.5, -12.5, -0.5, -0.05, -0.0000001, 0,
                                0.000123, 0.05, 0.5, 5, 12.5, 99.5, 100, 123456789012345.5,
                                99999999999999983616.0, 1e25};
    std::vector<Bytes> keys;
    for (double v : ascending)
        keys.push_back(number_key(v));
    SCOPED_TRACE("type N");
    expect_ascending(keys, 'N', NUMERIC_KEY_SIZE);
    SCOPED_TRACE("type F");
    expect_ascending(keys, 'F', NUMERIC_KEY_SIZE);

    // Values beyond the key's range are equal to each other, on either side.
    Bytes big = number_key(1e25), bigger = number_key(1e300);
    EXPECT_EQ(key_compare(big.data(), bigger.data(), 'N', NUMERIC_KEY_SIZE), 0);
    Bytes low = number_key(-1e25), lower = number_key(-1e300);
    EXPECT_EQ(key_compare(low.data(), lower.data(), 'N', NUMERIC_KEY_SIZE), 0);
}

// A key is zero only when every digit byte (2 to 11) is zero: a single
// digit in any of them makes it a positive value above zero (or a negative
// one below a negative zero), at every compare length that reaches it.
TEST(NumericKey, ADigitInAnyByteIsNoZero)
{
    for (size_t at = 2; at < NUMERIC_KEY_SIZE; ++at) {
        // The shortest length that takes in the digit is its position plus one. The longest is one
        // more than the key, which is why the buffers have a spare byte. For byte 11 the lengths
        // are 12 and 13.
        for (int32_t length = static_cast<int32_t>(at) + 1; length <= static_cast<int32_t>(NUMERIC_KEY_SIZE) + 1;
             ++length) {
            SCOPED_TRACE(testing::Message() << "digit in byte " << at << ", compare length " << length);
            Bytes zero(NUMERIC_KEY_SIZE + 1, 0), digit(NUMERIC_KEY_SIZE + 1, 0);
            // Exponent and sign are the same in both keys, so the digit alone decides. With the
            // sign byte 0x81 it makes the value more negative, and the expected result turns from
            // 1 to -1.
            zero[0] = digit[0] = 0x34;
            zero[1] = digit[1] = 0x01;
            digit[at] = 0x01;
            EXPECT_EQ(sign(key_compare(digit.data(), zero.data(), 'N', length)), 1);
            zero[1] = digit[1] = 0x81;
            EXPECT_EQ(sign(key_compare(digit.data(), zero.data(), 'N', length)), -1);
        }
    }
}

// Keys of other writers: digit counts in byte 1 beside the sign, and zero
// with the exponent 34. A key without digits is the value it stands for.
TEST(NumericKey, OtherWritersZerosAreZero)
{
    auto key = [](uint8_t exponent, uint8_t sign_byte, uint8_t first_digits = 0) {
        Bytes k(NUMERIC_KEY_SIZE, 0);
        k[0] = exponent;
        k[1] = sign_byte;
        k[2] = first_digits;
        return k;
    };
    const Bytes our_zero = number_key(0);
    const Bytes their_zero = key(0x34, 0x01);
    const Bytes their_negative_zero = key(0x34, 0x81);
    struct Case {
        const char* name;
        Bytes a;
        Bytes b;
        int order;
    };
    // Byte 0 cannot decide when a key has no digits: the zero 34 01 has a higher exponent than
    // 0.05 with 33 01 50, yet must sort below it. The last row differs from 0.5, stored as 34 01
    // 50, in the low bits of byte 1, which must not count.
    const Case cases[] = {
        {"the two zero forms", their_zero, our_zero, 0},
        {"zero with digit counts in byte 1", key(0x34, 0x15), our_zero, 0},
        {"zero with any exponent", key(0x00, 0x01), key(0x7F, 0x01), 0},
        {"their zero below 0.05", their_zero, number_key(0.05), -1},
        {"their zero below 0.000123", their_zero, number_key(0.000123), -1},
        {"their zero above -0.05", their_zero, number_key(-0.05), 1},
        {"their zero above -12.5", their_zero, number_key(-12.5), 1},
        {"their zero below 5", their_zero, number_key(5), -1},
        {"negative zeros are one", their_negative_zero, number_key(-0.0000001), 0},
        {"a negative zero below every zero", their_negative_zero, our_zero, -1},
        {"a negative zero above -0.05", their_negative_zero, number_key(-0.05), 1},
        {"a negative zero above -0.000123", number_key(-0.0000001), number_key(-0.000123), 1},
        {"digit counts beside other values", key(0x34, 0x05, 0x50), number_key(0.5), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int32_t type : {'N', 'F'}) {
            EXPECT_EQ(sign(key_compare(c.a.data(), c.b.data(), type, NUMERIC_KEY_SIZE)), c.order);
            EXPECT_EQ(sign(key_compare(c.b.data(), c.a.data(), type, NUMERIC_KEY_SIZE)), -c.order);
        }
        // Keys of one value share one form after normalizing, keys of two
        // values do not.
        Bytes a = c.a, b = c.b;
        // Normalizing rewrites the key in place, so it runs on copies. Afterwards plain byte
        // equality must agree with what key_compare said.
        key_number_normalize(a.data(), NUMERIC_KEY_SIZE);
        key_number_normalize(b.data(), NUMERIC_KEY_SIZE);
        EXPECT_EQ(a == b, c.order == 0) << hex(a) << " / " << hex(b);
    }
}

Bytes
date_key(const char* text, int32_t format, Status expect = 0)
{
    Bytes key(DATE_KEY_SIZE + 4, 0xEE);
    // The expected status is a parameter so that failing texts go through the guard check too: a
    // refused date must not write past the key either.
    EXPECT_EQ(key_from_date(key.data(), text, format), expect) << text;
    EXPECT_EQ(hex(Bytes(key.begin() + DATE_KEY_SIZE, key.end())), "EE EE EE EE") << text;
    key.resize(DATE_KEY_SIZE);
    return key;
}

TEST(DateKey, DayNumbers)
{
    struct Case {
        const char* text;
        int32_t format;
        double day_number;
    };
    // 20000229 lies 31 + 28 = 59 days after 20000101, hence 2451545 + 59 = 2451604. 12/31/99 in
    // format 2 gives the same number as 19991231 in format 15.
    const Case cases[] = {
        {"20000101", 15, 2451545.0}, {"19991231", 15, 2451544.0}, {"20000229", 15, 2451604.0},
        {"19001231", 15, 2415384.0}, {"19010101", 15, 2415386.0}, {"12/31/99", 2, 2451544.0},
        {"00010101", 15, 1721411.0}, {"99991231", 15, 5373544.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hex(date_key(c.text, c.format)), hex(little_endian(c.day_number)));
    }
}

TEST(DateKey, EmptyDateIsTenToTheHundred)
{
    // A blank text is a date without a value and not an error, with or without the separators. Its
    // huge number places it after the day numbers of real dates.
    EXPECT_EQ(hex(date_key("        ", 15)), "7D C3 94 25 AD 49 B2 54");
    EXPECT_EQ(hex(date_key("  /  /  ", 2)), "7D C3 94 25 AD 49 B2 54");
    EXPECT_EQ(LastStatus, 0);
}

TEST(DateKey, ConvertsInPlace)
{
    // Key building hands the text's own buffer as the output.
    char buffer[16] = "20000229";
    // Text and output are the same memory, so the text has to be read completely before the first
    // key byte is written, or the key would overwrite digits still needed.
    ASSERT_EQ(key_from_date(reinterpret_cast<uint8_t*>(buffer), buffer, 15), 0);
    Bytes key(buffer, buffer + DATE_KEY_SIZE);
    EXPECT_EQ(hex(key), hex(little_endian(2451604.0)));
}

TEST(DateKey, Failures)
{
    struct Case {
        const char* name;
        const char* text;
        int32_t format;
        Status expect;
    };
    // 19990230 has the right length but names no real day, and 1999123 is a digit short. The last
    // text begins with a valid date and must still be refused as a whole.
    const Case cases[] = {
        {"invalid date", "19990230", 15, XDB_E_INVALID_DATE},
        {"wrong length", "1999123", 15, XDB_E_INVALID_DATE},
        {"format without conversion", "19991231", 14, XDB_E_INVALID_COMMAND},
        {"text far longer than any date", "19991231 19991231 19991231 19991231", 15, XDB_E_INVALID_DATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        date_key(c.text, c.format, c.expect);
        EXPECT_EQ(LastStatus, c.expect);
    }
    uint8_t key[DATE_KEY_SIZE];
    EXPECT_EQ(key_from_date(nullptr, "20000101", 15), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(key_from_date(key, nullptr, 15), XDB_E_NULL_PARAMETER);
}

TEST(DateKey, KeysRiseWithTheDateAndEmptySortsLast)
{
    const char* ascending[] = {"00000101", "00010101", "18991231", "19001231", "19010101",
                               "19991231", "20000101", "20000229", "20000301", "99991231", "        "};
    std::vector<Bytes> keys;
    for (const char* text : ascending)
        keys.push_back(date_key(text, 15));
    expect_ascending(keys, 'D', DATE_KEY_SIZE);
}

TEST(KeyCompare, BinaryKeyTypesOrderTheirValues)
{
    // Each value is turned into bytes by its own C++ type, so the literals decide the key width:
    // 0u gives four bytes, uint16_t{0} gives two.
    auto series = [](auto... values) { return std::vector<Bytes>{little_endian(values)...}; };
    struct Case {
        const char* name;
        int32_t type;
        std::vector<Bytes> ascending;
    };
    // The values sit where a plain byte comparison would fail: in 16 bits 255 is stored as FF 00
    // and 256 as 00 01. 0x80000000 comes after 0x7FFFFFFF when unsigned, while INT32_MIN has the
    // same bits and comes first when signed.
    const Case cases[] = {
        {"1: double", 1, series(-1e10, -2.5, -1.0, -0.5, 0.0, 0.25, 1.0, 2.5, 1e10)},
        {"2: float", 2, series(-1e10f, -2.5f, -1.0f, -0.5f, 0.0f, 0.25f, 1.0f, 2.5f, 1e10f)},
        {"3: unsigned 32-bit", 3,
         series(0u, 1u, 255u, 256u, 65535u, 65536u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu)},
        {"4: signed 32-bit", 4,
         series(INT32_MIN, -65536, -256, -255, -1, 0, 1, 255, 256, INT32_MAX)},
        {"5: unsigned 16-bit", 5,
         series(uint16_t{0}, uint16_t{1}, uint16_t{255}, uint16_t{256}, uint16_t{0x7FFF},
                uint16_t{0x8000}, uint16_t{0xFFFF})},
        {"6: signed 16-bit", 6,
         series(int16_t{-32768}, int16_t{-256}, int16_t{-255}, int16_t{-1}, int16_t{0}, int16_t{1},
                int16_t{255}, int16_t{256}, int16_t{32767})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_ascending(c.ascending, c.type, static_cast<int32_t>(c.ascending[0].size()));
    }
}

TEST(KeyCompare, CharacterLogicalAndUnknownTypes)
{
    auto text = [](const char* s, size_t n) { return Bytes(s, s + n); };
    std::vector<Bytes> characters = {text("ABC", 3), text("ABD", 3), text("AB\x7f", 3),
                                     text("abc", 3), text("\x80\x00\x00", 3), text("\xff\xff\xff", 3)};
    std::sort(characters.begin(), characters.end());  // unsigned byte order
    expect_ascending(characters, 'C', 3);
    // Type 0 must order keys just as 'C' does, with bytes taken as unsigned, so 80 00 00 comes
    // after abc.
    expect_ascending(characters, 0, 3);

    // Only the compare length counts.
    Bytes a = text("ABCx", 4), b = text("ABCy", 4);
    EXPECT_EQ(key_compare(a.data(), b.data(), 'C', 3), 0);
    EXPECT_LT(key_compare(a.data(), b.data(), 'C', 4), 0);
    // Length 0 puts a before b, even for equal keys and either way round.
    EXPECT_EQ(key_compare(a.data(), a.data(), 'C', 0), -1);
    EXPECT_EQ(key_compare(b.data(), a.data(), 0, 0), -1);

    // The stored byte is compared as unsigned, so FF comes after 'T' and does not count as -1.
    std::vector<Bytes> logicals = {{0x00}, {'?'}, {'F'}, {'T'}, {0xFF}};
    expect_ascending(logicals, 'L', 1);

    // The two keys differ in their fourth byte, but for these types the comparison still yields 0.
    for (int32_t type : {7, int32_t{'X'}, int32_t{'M'}}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(key_compare(a.data(), b.data(), type, 4), 0);
    }
}

}  // namespace
