// Key expressions and key building over a small table written byte by byte.
#include <cstring>

#include <gtest/gtest.h>

#include "core/date.h"
#include "index/key_encoding.h"
#include "mdx_support.h"
#include "table/table.h"

using namespace xdbtest;

namespace {

// One field descriptor for write_table. The type is written as a raw byte, so it may be a letter
// such as 'C' or a small number such as 4 for a binary field. The length is the field's space in
// the record, in bytes.
struct Field {
    const char* name;
    char type;
    uint8_t length;
    uint8_t decimals;
};

// A table file with the given fields and records (each record the field
// texts one after the other, without the deletion flag).
void
write_table(const std::string& path, const std::vector<Field>& fields, const std::vector<std::string>& records)
{
    // Starts at 1 for the deletion flag in front of the fields. FIELDS adds up to 60 bytes, so its
    // records are 61 bytes long.
    size_t record_length = 1;
    for (const Field& f : fields)
        record_length += f.length;
    // A 32-byte file header, 32 bytes for each descriptor and one closing byte: nine fields give
    // 32 + 288 + 1 = 321. Bytes not set below stay zero.
    const size_t header_length = 32 + 32 * fields.size() + 1;
    std::vector<uint8_t> file(header_length, 0);
    file[0] = 0x03;
    file[1] = 124;
    file[2] = 1;
    file[3] = 1;
    put_u32le(&file[4], static_cast<uint32_t>(records.size()));
    put_u16le(&file[8], static_cast<uint16_t>(header_length));
    put_u16le(&file[10], static_cast<uint16_t>(record_length));
    for (size_t i = 0; i < fields.size(); ++i) {
        uint8_t* d = &file[32 + 32 * i];
        // strlen leaves the terminator out and the zero-filled header supplies it. The type byte
        // sits at offset 11 of the descriptor, so a name of up to 10 characters still ends in a
        // zero.
        std::memcpy(d, fields[i].name, std::strlen(fields[i].name));
        d[11] = static_cast<uint8_t>(fields[i].type);
        d[16] = fields[i].length;
        d[17] = fields[i].decimals;
    }
    file[header_length - 1] = 0x0D;
    for (const std::string& r : records) {
        // The difference of one is the flag byte pushed below. A text of the wrong size is
        // reported but still written, and would shift the records after it, so the texts must be
        // padded to their field widths.
        EXPECT_EQ(r.size() + 1, record_length);
        file.push_back(' ');
        file.insert(file.end(), r.begin(), r.end());
    }
    file.push_back(0x1A);
    write_file(path, file);
}

// LEFTOVER begins with the function name LEFT, to check that such a name is still read as a field
// and not as a call.
const std::vector<Field> FIELDS = {
    {"NAME", 'C', 10, 0},  {"CITY", 'C', 8, 0}, {"HIRED", 'D', 8, 0}, {"PRICE", 'N', 8, 2},
    {"TAX", 'N', 6, 2},    {"ACTIVE", 'L', 1, 0}, {"NOTES", 'M', 10, 0}, {"ID", 'C', 6, 0},
    {"LEFTOVER", 'C', 3, 0},
};
const std::vector<std::string> RECORDS = {
    // NAME, CITY, HIRED, PRICE, TAX, ACTIVE, NOTES, ID, LEFTOVER
    std::string("SMITH     ") + "BOSTON  " + "20000105" + "    3.50" + "  3.70" + "T" + "         1" + " 42abc" + "XYZ",
    std::string("JONES     ") + "LIMA    " + "        " + "  -12.00" + "  0.00" + "F" + "         0" + "      " + "abc",
};

class Expr : public EngineFixture {
protected:
    TempDir dir;
    int32_t table = -1;

    void SetUp() override
    {
        EngineFixture::SetUp();
        write_table(dir.file("STAFF.DBF"), FIELDS, RECORDS);
        uint8_t memo = 0;
        // Any nonnegative status is accepted here. Record 1 is loaded right after, because
        // expressions take their field values from the record last read.
        ASSERT_GE(dbf_open(&table, dir.file("STAFF.DBF").c_str(), 2, &memo), 0);
        read(1);
    }

    // ASSERT_EQ returns from the function that contains it, which is why this helper is void.
    // Reading another record changes what later evaluations and key builds see.
    void read(int32_t record) { ASSERT_EQ(dbf_read_record(table, nullptr, record), 0); }
};

std::string
result_text()
{
    // Reads up to the first zero byte, so it suits text and date results but not the binary ones.
    return std::string(reinterpret_cast<const char*>(ExprResult.buffer));
}

double
result_number()
{
    double v = 0;
    std::memcpy(&v, ExprResult.buffer, sizeof v);
    return v;
}

TEST_F(Expr, Language)
{
    // A negative expect leaves type, text and number unread. Otherwise type chooses between the
    // last two: 'C' compares the text, 'N' the number.
    struct Case {
        const char* expression;
        Status expect;
        int16_t type;
        const char* text;  // C results
        double number;     // N results
    };
    // NAME-CITY and NAME+HIRED keep just the first term, but a number after a text is refused, and
    // so is a text after a date. STR( defaults to width 10 without decimals, so TAX 3.70 becomes
    // nine blanks and a 4. PRICE as 3.50 needs four characters, so width 3 yields three asterisks.
    // SUBSTR( counts from 1 and takes a start of 0 as 1. VAL( skips the blank in front of 42abc
    // and stops at the letter, giving 42. An unknown word of ten letters is a text literal, one of
    // eleven is refused.
    const Case cases[] = {
        // Fields, concatenation and dropped terms.
        {"NAME+CITY", 0, 'C', "SMITH     BOSTON  ", 0},
        {"NAME-CITY", 0, 'C', "SMITH     ", 0},
        {"-NAME", 0, 'C', "SMITH     ", 0},
        {"+NAME", 0, 'C', "SMITH     ", 0},
        {"NAME+HIRED", 0, 'C', "SMITH     ", 0},
        {"NAME+ACTIVE-NOTES", 0, 'C', "SMITH     ", 0},
        {"NAME+ABC", 0, 'C', "SMITH     ABC", 0},
        // Dates.
        {"DTOC(HIRED)", 0, 'C', "20000105", 0},
        {"DTOC(HIRED,1)", 0, 'C', "20000105", 0},
        {"DTOS(HIRED)", 0, 'C', "20000105", 0},
        {"NAME+DTOC(HIRED)", 0, 'C', "SMITH     20000105", 0},
        {"DTOC(HIRED,2)", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        {"DTOC(NAME)", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        {"DTOC(HIRED", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        // STR( with its defaults, and a value too wide for its width.
        {"STR(PRICE,8,2)", 0, 'C', "    3.50", 0},
        {"STR(TAX)", 0, 'C', "         4", 0},
        {"STR(PRICE+TAX,6,1)", 0, 'C', "   7.2", 0},
        {"STR(PRICE,3,2)", 0, 'C', "***", 0},
        {"STR(PRICE,4,2)", 0, 'C', "3.50", 0},
        {"STR(123456,5)", 0, 'C', "*****", 0},
        {"STR(NAME)", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        {"STR(PRICE,8,2", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        {"STR(PRICE,8,)", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        // LEFT(, RIGHT(, SUBSTR( and their nesting; counts beyond the text.
        {"LEFT(NAME,3)", 0, 'C', "SMI", 0},
        {"SUBSTR(NAME,2,3)", 0, 'C', "MIT", 0},
        {"RIGHT(LEFT(NAME,5),2)", 0, 'C', "TH", 0},
        {"SUBSTR(NAME,3)", 0, 'C', "ITH     ", 0},
        {"LEFT(NAME,0)", 0, 'C', "", 0},
        {"LEFT(NAME,50)", 0, 'C', "SMITH     ", 0},
        {"RIGHT(CITY,50)", 0, 'C', "BOSTON  ", 0},
        {"SUBSTR(NAME,0,2)", 0, 'C', "SM", 0},
        {"SUBSTR(NAME,11)", 0, 'C', "", 0},
        {"SUBSTR(NAME,30000,5)", 0, 'C', "", 0},
        {"SUBSTR(NAME,2,99)", 0, 'C', "MITH     ", 0},
        {"LEFT(NAME)", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        {"LEFT(NAME,)", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        {"LEFT(NAME,X)", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        {"LEFT(NAME,99999)", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        {"LEFT(PRICE,2)", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        {"SUBSTR(NAME,2,3", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        // Case and blanks.
        {"UPPER(LOWER(NAME))", 0, 'C', "SMITH     ", 0},
        {"LOWER(NAME)", 0, 'C', "smith     ", 0},
        {"TRIM(NAME)+CITY", 0, 'C', "SMITHBOSTON  ", 0},
        {"RTRIM(CITY)", 0, 'C', "BOSTON", 0},
        {"LTRIM(ID)", 0, 'C', "42abc", 0},
        {"ALLTRIM(STR(PRICE,8,2))", 0, 'C', "3.50", 0},
        {"UPPER(LTRIM(TRIM(ID)))", 0, 'C', "42ABC", 0},
        {"UPPER(PRICE)", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        {"TRIM(NAME", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        // VAL(.
        {"VAL(ID)", 0, 'N', nullptr, 42},
        {"VAL(NAME)", 0, 'N', nullptr, 0},
        {"VAL(STR(PRICE,8,2))+1", 0, 'N', nullptr, 4.5},
        {"VAL(PRICE)", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        // Numbers.
        {"PRICE", 0, 'N', nullptr, 3.5},
        {"PRICE+TAX", 0, 'N', nullptr, 7.2},
        {"PRICE-TAX", 0, 'N', nullptr, 3.5 - 3.7},
        {"PRICE+TAX-1", 0, 'N', nullptr, 6.2},
        {"PRICE+NAME", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        {"NAME+PRICE", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        {"HIRED+NAME", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        // Literals and names.
        {"123", 0, 'N', nullptr, 123},
        {"12.50", 0, 'N', nullptr, 12.5},
        {"ABC", 0, 'C', "ABC", 0},
        {"LEFT", 0, 'C', "LEFT", 0},
        {"LEFTOVER", 0, 'C', "XYZ", 0},
        {"ABCDEFGHIJ", 0, 'C', "ABCDEFGHIJ", 0},
        {"ABCDEFGHIJK", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        {"", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        {"NAME+", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        {"NAME)", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        {"NAME,CITY", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
        {"(NAME)", XDB_E_BAD_KEY_EXPRESSION, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        ASSERT_EQ(expr_evaluate(table, c.expression), c.expect);
        EXPECT_EQ(LastStatus, c.expect);
        if (c.expect < 0) {
            // The row before may have succeeded, so a null buffer shows that a failed evaluation
            // drops the old result instead of leaving it to be read.
            EXPECT_EQ(ExprResult.buffer, nullptr);
            continue;
        }
        EXPECT_EQ(ExprResult.type, c.type);
        if (c.type == 'C') {
            EXPECT_EQ(result_text(), c.text);
            // result_text stops at a zero byte, so the length is checked on its own. It leaves the
            // terminator out: RTRIM(CITY) gives 6.
            EXPECT_EQ(ExprResult.length, std::strlen(c.text));
        } else {
            // Allows for a few units in the last place, since values such as 3.7 and 7.2 have no
            // exact binary form.
            EXPECT_DOUBLE_EQ(result_number(), c.number);
        }
    }
    expr_release();
}

TEST_F(Expr, FieldValuesOfEveryType)
{
    ASSERT_EQ(expr_evaluate(table, "ACTIVE"), 0);
    EXPECT_EQ(ExprResult.type, 'L');
    EXPECT_EQ(ExprResult.length, 1);
    EXPECT_EQ(ExprResult.buffer[0], 1);
    ASSERT_EQ(expr_evaluate(table, "NOTES"), 0);
    EXPECT_EQ(ExprResult.type, 'M');
    // The ten characters of the memo field become a four-byte little-endian block number, here 1.
    EXPECT_EQ(ExprResult.length, 4);
    EXPECT_EQ(get_u32le(ExprResult.buffer), 1u);
    // Field names match in lower case too. Were the name not found, the word would be a literal of
    // type 'C'.
    ASSERT_EQ(expr_evaluate(table, "hired"), 0);
    EXPECT_EQ(ExprResult.type, 'D');
    EXPECT_EQ(result_text(), "20000105");
    // The second record: an empty date, a negative price.
    read(2);
    // A blank date is no error and gives eight blanks, so two give 16. PRICE -12.00 at width 7
    // with one decimal has two blanks in front.
    ASSERT_EQ(expr_evaluate(table, "DTOC(HIRED)+DTOS(HIRED)+STR(PRICE,7,1)"), 0);
    EXPECT_EQ(result_text(), std::string(16, ' ') + "  -12.0");
    expr_release();
}

TEST_F(Expr, DatesFollowTheDateFormat)
{
    struct Case {
        int32_t format;
        const char* expression;
        const char* text;
    };
    // The stored 20000105 prints as 01/05/00 or 01/05/2000 according to the format, while DTOS(
    // and a second argument of 1 keep the year-first form, whose text order is the date order.
    const Case cases[] = {
        {DATE_MMDDYY, "DTOC(HIRED)", "01/05/00"},
        {3, "DTOC(HIRED)", "01/05/2000"},
        {3, "DTOC(HIRED,1)", "20000105"},
        {3, "DTOS(HIRED)", "20000105"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        ASSERT_EQ(eng_set_date_format(c.format), 0);
        ASSERT_EQ(expr_evaluate(table, c.expression), 0);
        EXPECT_EQ(result_text(), c.text);
    }
    expr_release();
}

TEST_F(Expr, DeepNestingIsRefused)
{
    std::string text = "NAME";
    // Wraps from the inside out: TRIM(NAME), then TRIM(TRIM(NAME)), up to 40 calls. The text is
    // well formed, so its refusal is not about syntax.
    for (int i = 0; i < 40; ++i)
        text = "TRIM(" + text + ")";
    EXPECT_EQ(expr_evaluate(table, text.c_str()), XDB_E_BAD_KEY_EXPRESSION);
    EXPECT_EQ(expr_evaluate(table + 1, "NAME"), XDB_E_INVALID_HANDLE);
    EXPECT_EQ(expr_evaluate(table, nullptr), XDB_E_NULL_PARAMETER);
}

// Adds an index with a tag for each key form to the table of Expr. Keys are built through
// key_build alone and are not inserted in a tree.
class KeyBuild : public Expr {
protected:
    int32_t index = -1;

    void SetUp() override
    {
        Expr::SetUp();
        std::string path = dir.file("STAFF.MDX");
        // Each entry is name, key type, expression and key length. BOTH needs 18 for NAME's 10 and
        // CITY's 8. TRIMMED keeps 10, as a name without blanks to trim fills the field. PRICE and
        // HIRED pass 0, and their keys still come out at 12 and 8 bytes.
        make_index(path, 1,
                   {{"BOTH", 'C', "NAME+CITY", 18},
                    {"TRIMMED", 'C', "TRIM(NAME)", 10},
                    {"PRICE", 'N', "PRICE", 0},
                    {"WORTH", 'C', "STR(PRICE+TAX,8,2)", 8},
                    {"HIRED", 'D', "HIRED", 0},
                    {"ACTIVE", 'C', "ACTIVE", 1},
                    {"NOTES", 'C', "NOTES", 4}});
        // No tag of type L can be made; turn ACTIVE's header into one. Its
        // header page is the 6th taken: unit 4 + 2 x 5.
        ASSERT_EQ(read_file(path)[14 * 512 + 24], 'A');
        // Pages are 512 bytes, so the tag's header starts at 14 * 512, and its byte 9 holds the
        // key type. The patches must come before mdx_open, so that the index is opened with the
        // changed tag.
        patch(path, 14 * 512 + 9, {'L'});
        patch(path, 14 * 512 + 18, le16(5));
        ASSERT_EQ(mdx_open(&index, path.c_str(), 0), 0);
    }

    // Builds one key from the record last read, opening and closing the tag around it so that
    // calls share no tag handle. An expected failure returns an empty vector.
    std::vector<uint8_t> build(const char* tag_name, Status expect = 0)
    {
        int32_t tag = -1;
        EXPECT_EQ(mdx_tag_open_by_name(&tag, index, tag_name), 0);
        // A pointer that is neither null nor usable: the null check below then proves that a
        // failing key_build clears the output itself.
        uint8_t* key = reinterpret_cast<uint8_t*>(1);
        EXPECT_EQ(key_build(table, tag, &key), expect);
        std::vector<uint8_t> bytes;
        if (expect == 0 && key) {
            // CurrentTag is the tag opened above. One byte more than the key length takes in the
            // zero after the key. The caller owns the key and frees it once copied.
            bytes.assign(key, key + CurrentTag->key_length + 1);
            (void)mem_free(key);
        } else {
            EXPECT_EQ(key, nullptr);
        }
        EXPECT_EQ(mdx_tag_close(tag), 0);
        return bytes;
    }
};

std::vector<uint8_t>
bytes_of(const std::string& text, size_t size)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    // The rest is filled with zeros, as in a short text key: SMITH at size 11 gives 5 letters and
    // 6 zeros, the last one being the byte after the key.
    bytes.resize(size, 0);
    return bytes;
}

std::vector<uint8_t>
double_bytes(double value)
{
    std::vector<uint8_t> bytes(9, 0);
    std::memcpy(bytes.data(), &value, 8);
    return bytes;
}

TEST_F(KeyBuild, KeysOfEveryType)
{
    struct Case {
        const char* tag;
        int32_t record;
        std::vector<uint8_t> key;  // key length + 1 bytes
    };
    // PRICE 3.50 has one digit before the point, so byte 0 is 0x34 + 1 = 0x35; the sign byte 0x01
    // and the digits 35 follow. For -12.00 the same steps give 0x36, 0x81 and 12. HIRED 20000105
    // is four days after 20000101, day 2451545, hence 2451549. A blank date has eight fixed bytes
    // of its own.
    const Case cases[] = {
        {"BOTH", 1, bytes_of("SMITH     BOSTON  ", 19)},
        {"TRIMMED", 1, bytes_of("SMITH", 11)},
        {"WORTH", 1, bytes_of("    7.20", 9)},
        {"WORTH", 2, bytes_of("  -12.00", 9)},
        {"PRICE", 1, {0x35, 0x01, 0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"PRICE", 2, {0x36, 0x81, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"HIRED", 1, double_bytes(2451549.0)},
        {"HIRED", 2, {0x7D, 0xC3, 0x94, 0x25, 0xAD, 0x49, 0xB2, 0x54, 0}},
        {"ACTIVE", 1, {1, 0}},
        {"ACTIVE", 2, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " " + std::to_string(c.record));
        read(c.record);
        EXPECT_EQ(build(c.tag), c.key);
    }
}

TEST_F(KeyBuild, Failures)
{
    // A memo field has no key form.
    build("NOTES", XDB_E_BAD_KEY_EXPRESSION);
    int32_t tag = -1;
    ASSERT_EQ(mdx_tag_open_by_name(&tag, index, "BOTH"), 0);
    uint8_t* key = nullptr;
    EXPECT_EQ(key_build(table, tag, nullptr), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(key_build(table, index, &key), XDB_E_TAG_HANDLE);
    EXPECT_EQ(key_build(table + 5, tag, &key), XDB_E_INVALID_HANDLE);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(mdx_close(index), 0);
}

}  // namespace

namespace {

// Binary fields keep their stored bytes and combine in their own width.
class BinaryExpr : public EngineFixture {
protected:
    TempDir dir;
    int32_t table = -1;

    void SetUp() override
    {
        EngineFixture::SetUp();
        auto bytes = [](const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); };
        int32_t i4 = -5;
        int16_t s6 = 300;
        float f2 = 1.5f;
        double d1 = 2.25;
        std::string record = bytes(&i4, 4) + bytes(&s6, 2) + bytes(&f2, 4) + bytes(&d1, 8) + "    1.00";
        // The types 1, 2, 4 and 6 are numbers, not letters. The record holds 4 + 2 + 4 + 8 + 8 =
        // 26 bytes, in the order of these fields.
        write_table(dir.file("BIN.DBF"), {{"I4", 4, 4, 0}, {"S6", 6, 2, 0}, {"F2", 2, 4, 0}, {"D1", 1, 8, 0},
                                          {"PRICE", 'N', 8, 2}},
                    {record});
        uint8_t memo = 0;
        ASSERT_GE(dbf_open(&table, dir.file("BIN.DBF").c_str(), 2, &memo), 0);
        ASSERT_EQ(dbf_read_record(table, nullptr, 1), 0);
    }
};

TEST_F(BinaryExpr, CombineInTheirOwnWidth)
{
    struct Case {
        const char* expression;
        Status expect;
        int16_t type;
        std::vector<uint8_t> value;
    };
    auto of = [](auto v) {
        std::vector<uint8_t> b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        return b;
    };
    // Terms combine from left to right: -5 minus -5 is 0, and minus -5 again is 5. D1 and PRICE
    // both evaluate to doubles and may mix, with the type of the first term; the other mixtures
    // here are refused.
    const Case cases[] = {
        {"I4", 0, 4, of(int32_t{-5})},
        {"I4+I4", 0, 4, of(int32_t{-10})},
        {"I4-I4-I4", 0, 4, of(int32_t{5})},
        {"S6+S6", 0, 6, of(int16_t{600})},
        {"F2+F2", 0, 2, of(3.0f)},
        {"D1+PRICE", 0, 1, of(3.25)},
        {"PRICE+D1", 0, 'N', of(3.25)},
        {"I4+S6", XDB_E_BAD_KEY_EXPRESSION, 0, {}},
        {"S6+I4", XDB_E_BAD_KEY_EXPRESSION, 0, {}},
        {"F2+PRICE", XDB_E_BAD_KEY_EXPRESSION, 0, {}},
        {"PRICE+F2", XDB_E_BAD_KEY_EXPRESSION, 0, {}},
        {"STR(I4)", XDB_E_BAD_KEY_EXPRESSION, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        ASSERT_EQ(expr_evaluate(table, c.expression), c.expect);
        if (c.expect < 0)
            continue;
        EXPECT_EQ(ExprResult.type, c.type);
        EXPECT_EQ(std::vector<uint8_t>(ExprResult.buffer, ExprResult.buffer + c.value.size()), c.value);
    }
    expr_release();
}

TEST_F(BinaryExpr, KeysAreTheStoredBytes)
{
    std::string path = dir.file("BIN.MDX");
    make_index(path, 1, {{"I4", 4, "I4", 0}, {"S6", 6, "S6+S6", 0}});
    int32_t index = -1;
    ASSERT_EQ(mdx_open(&index, path.c_str(), 0), 0);
    struct Case {
        const char* tag;
        std::vector<uint8_t> key;
    };
    // -5 is FFFFFFFB, stored low byte first. For S6, 300 + 300 = 600 is 0x0258, stored as 58 02.
    // The closing 0 is the byte after the key.
    const Case cases[] = {{"I4", {0xFB, 0xFF, 0xFF, 0xFF, 0}}, {"S6", {0x58, 0x02, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        int32_t tag = -1;
        ASSERT_EQ(mdx_tag_open_by_name(&tag, index, c.tag), 0);
        uint8_t* key = nullptr;
        ASSERT_EQ(key_build(table, tag, &key), 0);
        EXPECT_EQ(std::vector<uint8_t>(key, key + c.key.size()), c.key);
        (void)mem_free(key);
    }
    EXPECT_EQ(mdx_close(index), 0);
}

// A field term's value has the width of what the field reader writes, not
// the field's stored length: a logical of three bytes is one byte, a binary
// double declared ten bytes long is eight; a B field's block number and a
// G field take 11 bytes.
class ExprFieldWidth : public EngineFixture {};

TEST_F(ExprFieldWidth, ValuesHaveTheWidthOfTheirEngineForm)
{
    TempDir dir;
    double d1 = 2.25;
    float f2 = 1.5f;
    int16_t s5 = 300;
    // FLAG takes three bytes for one letter, and two filler bytes AA BB follow the eight of D1, so
    // a result that used the stored length would come out too long.
    std::string record = std::string("T  ") + std::string(reinterpret_cast<const char*>(&d1), 8) + "\xAA\xBB" +
                         std::string(reinterpret_cast<const char*>(&f2), 4) +
                         std::string(reinterpret_cast<const char*>(&s5), 2) + "         7" + "         3";
    write_table(dir.file("WIDE.DBF"),
                {{"FLAG", 'L', 3, 0}, {"D1", 1, 10, 0}, {"F2", 2, 4, 0}, {"S5", 5, 2, 0}, {"BLOB", 'B', 10, 0},
                 {"PIC", 'G', 10, 0}},
                {record});
    int32_t table = -1;
    uint8_t memo = 0;
    ASSERT_GE(dbf_open(&table, dir.file("WIDE.DBF").c_str(), 2, &memo), 0);
    ASSERT_EQ(dbf_read_record(table, nullptr, 1), 0);
    struct Case {
        const char* name;
        int16_t type;
        uint16_t length;
    };
    const Case cases[] = {{"FLAG", 'L', 1}, {"D1", 1, 8}, {"F2", 2, 4}, {"S5", 5, 2}, {"BLOB", 'B', 11}, {"PIC", 'G', 11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(expr_evaluate(table, c.name), 0);
        EXPECT_EQ(ExprResult.type, c.type);
        EXPECT_EQ(ExprResult.length, c.length);
    }
    // The loop left PIC as the result, so D1 is evaluated again before its value is read.
    ASSERT_EQ(expr_evaluate(table, "D1"), 0);
    double value = 0;
    std::memcpy(&value, ExprResult.buffer, sizeof value);
    EXPECT_EQ(value, 2.25);
    ASSERT_EQ(expr_evaluate(table, "BLOB"), 0);
    EXPECT_EQ(get_u32le(ExprResult.buffer), 7u);
    expr_release();
    EXPECT_EQ(dbf_close(table), 0);
}

}  // namespace
