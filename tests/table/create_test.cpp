// Creating tables: the image of the new file, and the limits of each
// scheme.
#include "table_fixture.h"

using namespace tabletest;

namespace {

class CreateTest : public TableTest {
protected:
    // The definitions are taken by value, so whatever dbf_create writes back into them is lost
    // here. Tests that check the returned lengths, types or names call dbf_create directly on
    // their own vector.
    Status create(std::vector<FieldInfo> fields, uint32_t switches)
    {
        return dbf_create(path("c.dbf").c_str(), static_cast<int32_t>(fields.size()), fields.data(), switches);
    }
};

std::vector<FieldInfo>
staff_fields()
{
    return {field("NAME", 'C', 30), field("PRICE", 'N', 10, 2), field("HIRED", 'D'), field("NOTES", 'M')};
}

TEST_F(CreateTest, ImageOfANewTable)
{
    std::vector<FieldInfo> fields = staff_fields();
    // The 0x100 bit rides above the type letter. Under scheme 2 it turns into the 1 in byte 31 of
    // the descriptor, and it is still set in the definition after the call.
    fields[0].type |= 0x100;  // used by a production tag
    ASSERT_EQ(dbf_create(path("c.dbf").c_str(), 4, fields.data(), 2 | DBF_CREATE_PRODUCTION), 0);
    std::vector<uint8_t> image = xdbtest::read_file(path("c.dbf"));
    // 32 bytes of fixed header, 4 x 32 of descriptors, the 0x0D terminator and the 0x1A end mark
    // make 162. The header length below counts up to the terminator, so it is one less.
    ASSERT_EQ(image.size(), 162u);
    EXPECT_EQ(image[0], 0x8B);
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 1, image.begin() + 4), today_bytes());
    EXPECT_EQ(get_u32le(&image[4]), 0u);
    EXPECT_EQ(get_u16le(&image[8]), 161);
    // One byte for the deletion mark plus the fields: 1 + 30 + 10 + 8 + 10 = 59. The date and memo
    // lengths are the fixed ones, since staff_fields() gives none.
    EXPECT_EQ(get_u16le(&image[10]), 59);
    EXPECT_EQ(image[28], 1);
    // Byte 28 is left out because it holds the production flag checked above.
    for (size_t i : {12, 13, 14, 15, 16, 17, 18, 19, 20, 27, 29, 30, 31})
        EXPECT_EQ(image[i], 0) << i;

    struct Descriptor {
        const char* name;
        uint8_t type, length, decimals, index_flag;
    };
    const Descriptor expected[] = {
        {"NAME", 'C', 30, 0, 1}, {"PRICE", 'N', 10, 2, 0}, {"HIRED", 'D', 8, 0, 0}, {"NOTES", 'M', 10, 0, 0}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].name);
        const uint8_t* d = &image[32 + 32 * i];
        // The expected name is padded to the full 11 bytes, so the comparison also proves that no
        // stray bytes follow the name.
        std::vector<uint8_t> name(11, 0);
        std::memcpy(name.data(), expected[i].name, std::strlen(expected[i].name));
        EXPECT_EQ(std::vector<uint8_t>(d, d + 11), name);
        EXPECT_EQ(d[11], expected[i].type);
        EXPECT_EQ(d[16], expected[i].length);
        EXPECT_EQ(d[17], expected[i].decimals);
        EXPECT_EQ(d[31], expected[i].index_flag);
        for (int k = 12; k < 31; ++k)
            if (k != 16 && k != 17)
                EXPECT_EQ(d[k], 0) << k;
    }
    // Offset 160 is 32 + 4 x 32, directly after the last descriptor. With no records, the end mark
    // follows at once.
    EXPECT_EQ(image[160], 0x0D);
    EXPECT_EQ(image[161], 0x1A);

    // The definitions come back with their fixed lengths.
    EXPECT_EQ(fields[2].length, 8);
    EXPECT_EQ(fields[3].length, 10);
    EXPECT_EQ(fields[0].type, 0x100 | 'C');

    int32_t handle = -1;
    uint8_t memo = 0;
    // Reopening proves that the image is accepted as a table, and that the memo kind is recognised
    // from the file alone.
    ASSERT_EQ(dbf_open(&handle, path("c.dbf").c_str(), 2, &memo), 0);
    EXPECT_EQ(memo, 0x08);
    EXPECT_EQ(dbf_close(handle), 0);
}

TEST_F(CreateTest, VersionByteAndProductionFlagByScheme)
{
    struct Case {
        uint32_t switches;
        bool memo;
        uint8_t version;
        uint8_t production;
    };
    // Without a memo field the version is 0x03 in both schemes tried, and scheme 0 gives 0x03 even
    // with one. With a memo, scheme 2 gives 0x8B, schemes 4 and 8 give 0xF5 and the others 0x83.
    const Case cases[] = {
        {1, true, 0x83, 0}, {1 | DBF_CREATE_PRODUCTION, true, 0x83, 1}, {0, true, 0x03, 0}, {2, true, 0x8B, 0},
        {3, true, 0x83, 0}, {4, true, 0xF5, 0}, {5, true, 0x83, 0}, {6, true, 0x83, 0}, {7, true, 0x83, 0},
        {8, true, 0xF5, 0}, {9, true, 0x83, 0}, {2, false, 0x03, 0}, {1, false, 0x03, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.switches);
        std::vector<FieldInfo> fields = staff_fields();
        // The memo field is the last one in staff_fields(), so dropping the last definition leaves
        // a table without a memo.
        if (!c.memo)
            fields.pop_back();
        ASSERT_EQ(create(fields, c.switches), 0);
        std::vector<uint8_t> image = xdbtest::read_file(path("c.dbf"));
        EXPECT_EQ(image[0], c.version);
        EXPECT_EQ(image[28], c.production);
        // Only scheme 2 marks the fields of production tags.
        EXPECT_EQ(image[32 + 31], 0);
    }
}

TEST_F(CreateTest, Scheme9HeaderHoldsATerminatorSlot)
{
    ASSERT_EQ(create({field("A", 'C', 3), field("B", 'L')}, 9), 0);
    std::vector<uint8_t> image = xdbtest::read_file(path("c.dbf"));
    // Two descriptors end at 32 + 2 x 32 = 96. The terminator takes a whole 32-byte slot there, so
    // the header is 128 bytes long and the end mark makes the file 129.
    ASSERT_EQ(image.size(), 32u * 2 + 64 + 1);
    EXPECT_EQ(get_u16le(&image[8]), 128);
    EXPECT_EQ(image[96], 0x0D);
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 97, image.begin() + 128), std::vector<uint8_t>(31, 0));
    EXPECT_EQ(image[128], 0x1A);
    int32_t handle = -1;
    ASSERT_EQ(dbf_open(&handle, path("c.dbf").c_str(), 1, nullptr), 0);
    // The terminator slot lies inside the header length but must not be counted as a third field.
    EXPECT_EQ(table(handle)->field_count, 2);
    // The switch passed to dbf_open was 1, so scheme 9 was recognised from the file and replaced
    // the one asked for.
    EXPECT_EQ(table(handle)->lock_scheme, 9);
    EXPECT_EQ(dbf_close(handle), 0);
}

TEST_F(CreateTest, FieldLimits)
{
    struct Case {
        const char* name;
        FieldInfo field;
        uint32_t scheme;
        Status expect;
    };
    // Nonzero decimals need two places for the point and a leading digit: N(5,3) passes and N(5,4)
    // fails, while N(1,0) is exempt. F(20,18) sits exactly on that limit. N(19,16) satisfies it
    // too, so its refusal under scheme 1 comes from a separate, lower cap on decimals.
    const Case cases[] = {
        {"N(19,16) scheme 1", field("N", 'N', 19, 16), 1, XDB_E_DECIMALS},
        {"N(19,16) scheme 0", field("N", 'N', 19, 16), 0, 0},
        {"N(19,16) scheme 2", field("N", 'N', 19, 16), 2, 0},
        {"N(20,2) scheme 2", field("N", 'N', 20, 2), 2, 0},
        {"N(20,2) scheme 1", field("N", 'N', 20, 2), 1, XDB_E_FIELD_LENGTH},
        {"N(5,4)", field("N", 'N', 5, 4), 2, XDB_E_DECIMALS},
        {"N(5,3)", field("N", 'N', 5, 3), 2, 0},
        {"N(1,0)", field("N", 'N', 1, 0), 2, 0},
        {"N(0)", field("N", 'N', 0, 0), 2, XDB_E_FIELD_LENGTH},
        {"N negative decimals", field("N", 'N', 5, -1), 2, XDB_E_DECIMALS},
        {"F scheme 2", field("F", 'F', 20, 18), 2, 0},
        {"F scheme 4", field("F", 'F', 10, 2), 4, 0},
        {"F scheme 1", field("F", 'F', 10, 2), 1, XDB_E_FIELD_TYPE},
        {"C(254)", field("C", 'C', 254), 2, 0},
        {"C(255)", field("C", 'C', 255), 2, XDB_E_FIELD_LENGTH},
        {"C(300) scheme 2", field("C", 'C', 300), 2, XDB_E_FIELD_LENGTH},
        {"C(300) scheme 6", field("C", 'C', 300), 6, 0},
        {"C(2049) scheme 6", field("C", 'C', 2049), 6, XDB_E_FIELD_LENGTH},
        {"C(0)", field("C", 'C', 0), 2, XDB_E_FIELD_LENGTH},
        {"G", field("G", 'G', 10), 2, XDB_E_FIELD_TYPE},
        {"lower-case b", field("B", 'b', 10), 2, XDB_E_FIELD_TYPE},
        {"type 0", field("X", 0, 10), 2, XDB_E_FIELD_TYPE},
        {"type above n", field("X", 'o', 10), 2, XDB_E_FIELD_TYPE},
        {"binary 7", field("X", 7, 4), 2, XDB_E_FIELD_TYPE},
        {"empty name", field("", 'C', 4), 2, XDB_E_FIELD_NAME},
        {"name of 11", field("ABCDEFGHIJK", 'C', 4), 2, XDB_E_FIELD_NAME},
        {"name of 10", field("ABCDEFGHIJ", 'C', 4), 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file left by the previous case would make the existence check below meaningless.
        std::remove(path("c.dbf").c_str());
        EXPECT_EQ(create({c.field}, c.scheme), c.expect);
        // A refused definition must leave no file behind, so the checks have to come before the
        // file is created.
        EXPECT_EQ(xdbtest::file_exists(path("c.dbf")), c.expect == 0);
    }
}

TEST_F(CreateTest, StoredLengthsAndTypes)
{
    // C(300) keeps its length's high byte in the decimals byte; types are
    // stored in upper case with their fixed lengths.
    std::vector<FieldInfo> fields = {field("long", 'C', 300), field("n", 'n', 6, 2), field("d", 'd', 3, 4),
                                     field("l", 'l', 9), field("m", 'm'), field("b", 'B'), field("i", 4, 1),
                                     field("s", 5), field("x", 1), field("k", 12), field("y", 14)};
    struct Expect {
        const char* name;
        uint8_t type, length, decimals;
    };
    // 300 is 0x012C, which splits into 0x2C in the length byte and 0x01 in the decimals byte.
    // Lengths and decimals given for the fixed types are overridden: the date asked for as (3,4)
    // is stored as (8,0).
    const Expect expected[] = {{"LONG", 'C', 0x2C, 0x01}, {"N", 'N', 6, 2}, {"D", 'D', 8, 0}, {"L", 'L', 1, 0},
                               {"M", 'M', 10, 0},        {"B", 'B', 10, 0}, {"I", 4, 4, 0},  {"S", 5, 2, 0},
                               {"X", 1, 8, 0},           {"K", 12, 4, 0},  {"Y", 14, 8, 0}};
    ASSERT_EQ(dbf_create(path("c.dbf").c_str(), static_cast<int32_t>(fields.size()), fields.data(), 6), 0);
    std::vector<uint8_t> image = xdbtest::read_file(path("c.dbf"));
    int record_length = 1;
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].name);
        const uint8_t* d = &image[32 + 32 * i];
        EXPECT_STREQ(reinterpret_cast<const char*>(d), expected[i].name);
        EXPECT_EQ(d[11], expected[i].type);
        EXPECT_EQ(d[16], expected[i].length);
        EXPECT_EQ(d[17], expected[i].decimals);
        // This sums the lengths written back by dbf_create, not those asked for. They come to 361,
        // and with the deletion mark the record is 362 bytes long.
        record_length += fields[i].length;
    }
    EXPECT_EQ(get_u16le(&image[10]), record_length);
    EXPECT_EQ(fields[2].decimals, 0);
    EXPECT_STREQ(fields[0].name, "LONG");
    EXPECT_EQ(fields[1].type, 'N');
    int32_t handle = -1;
    ASSERT_EQ(dbf_open(&handle, path("c.dbf").c_str(), 6, nullptr), 0);
    // The open joins the two bytes again: 1 x 256 + 44 = 300.
    EXPECT_EQ(table(handle)->fields[0].length, 300);
    EXPECT_EQ(dbf_close(handle), 0);
}

TEST_F(CreateTest, FieldCountsAndRecordLength)
{
    // Builds fields F0, F1 and so on, all of type C and one length. The count cases use length 1
    // so that the record length stays well inside its own limit.
    auto many = [](int count, int32_t length) {
        std::vector<FieldInfo> fields;
        for (int i = 0; i < count; ++i)
            fields.push_back(field(("F" + std::to_string(i)).c_str(), 'C', length));
        return fields;
    };
    struct Case {
        const char* name;
        int count;
        int32_t length;
        uint32_t scheme;
        Status expect;
    };
    // 1,022 descriptors need 32 + 32 x 1,022 + 1 = 32,737 bytes of header, which is still
    // accepted; one more descriptor is not.
    const Case cases[] = {
        {"129 under scheme 1", 129, 1, 1, XDB_E_FIELD_COUNT},
        {"128 under scheme 1", 128, 1, 1, 0},
        {"255 under scheme 2", 255, 1, 2, 0},
        {"256 under scheme 2", 256, 1, 2, XDB_E_FIELD_COUNT},
        {"129 under scheme 4", 129, 1, 4, XDB_E_FIELD_COUNT},
        {"512 under scheme 7", 512, 1, 7, 0},
        {"513 under scheme 7", 513, 1, 7, XDB_E_FIELD_COUNT},
        // 1,023 descriptors need a header of 32,769 bytes, beyond its 16 bits.
        {"1022 under scheme 5", 1022, 1, 5, 0},
        {"1023 under scheme 5", 1023, 1, 5, XDB_E_FIELD_COUNT},
        {"record of 4,000", 16, 249 /* 1 + 16 x 249 = 3,985 */, 2, 0},
        {"record of 4,001", 16, 250 /* 4,001 */, 2, XDB_E_RECORD_LENGTH},
        {"record of 8,192 under scheme 6", 4, 2047 /* 8,189 */, 6, 0},
        {"record past 8,192 under scheme 6", 5, 2047, 6, XDB_E_RECORD_LENGTH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path("c.dbf").c_str());
        EXPECT_EQ(create(many(c.count, c.length), c.scheme), c.expect);
        if (c.expect == 0) {
            // What can be created must also open under the same scheme, with the full field count.
            int32_t handle = -1;
            EXPECT_EQ(dbf_open(&handle, path("c.dbf").c_str(), c.scheme, nullptr), 0);
            EXPECT_EQ(table(handle)->field_count, c.count);
            EXPECT_EQ(dbf_close(handle), 0);
        }
    }
    // One valid definition, so that each call below has a single fault to report.
    std::vector<FieldInfo> one = many(1, 4);
    EXPECT_EQ(dbf_create(nullptr, 1, one.data(), 2), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(dbf_create(path("c.dbf").c_str(), 1, nullptr, 2), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(dbf_create(path("c.dbf").c_str(), 0, one.data(), 2), XDB_E_FIELD_COUNT);
    EXPECT_EQ(dbf_create(path("c.dbf").c_str(), 1, one.data(), 10), XDB_E_DBF_VERSION);
    EXPECT_EQ(dbf_create(path("no/such/dir.dbf").c_str(), 1, one.data(), 2), XDB_E_OPEN);
}

TEST_F(CreateTest, AnExistingFileIsEmptied)
{
    // The old file is much longer than the new table. If it were overwritten without being
    // emptied, its tail would show in the size, which must be 32 + 32 + 1 + 1 = 66.
    xdbtest::write_file(path("c.dbf"), std::vector<uint8_t>(5000, 'x'));
    ASSERT_EQ(create({field("A", 'C', 3)}, 2), 0);
    EXPECT_EQ(xdbtest::read_file(path("c.dbf")).size(), 32u + 32 + 2);
}

}  // namespace
