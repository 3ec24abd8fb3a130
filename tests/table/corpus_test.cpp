// Real tables written by other programs: each one opens and reads every
// record and field, or is refused with the status its header earns.
#include <algorithm>
#include <filesystem>

#include "table_fixture.h"

using namespace tabletest;

namespace {

class CorpusTest : public TableTest {};

// The file is named relative to the corpus folder with forward slashes, and the status must match
// exactly. A negative one means that the table is refused; with any other the test goes on to read
// its records.
struct Expected {
    const char* file;
    Status open;
};

// Files whose open is not a plain 0.
constexpr Expected NOT_PLAIN[] = {
    {"gem-fixtures/dbase_8c.dbf", XDB_E_DBF_VERSION},         // later table level 0x8C
    {"memo-blocksizes/BDE_TEST_7_1024.dbf", XDB_E_DBF_VERSION},
    {"memo-blocksizes/BDE_TEST_7_2048.dbf", XDB_E_DBF_VERSION},
    {"plc-project/CONN/LINKVL.dbf", XDB_E_CHANGE_DATE},       // "KNIL...": month byte 0x49
    {"java-fixtures/test.dbf", XDB_W_FILE_LENGTH},            // two bytes after the records
    {"java-fixtures/b_daten.DBF", XDB_W_FILE_LENGTH},         // 47 bytes after the records
    {"java-fixtures/testdbtxmled.dbf", XDB_W_FILE_LENGTH},    // 45 bytes after the records
};

Status
expected_open(const std::string& relative)
{
    // The match is exact, including case, so a new corpus table that opens with a warning or an
    // error needs its own entry in NOT_PLAIN.
    for (const Expected& e : NOT_PLAIN)
        if (relative == e.file)
            return e.open;
    return 0;
}

TEST_F(CorpusTest, EveryTableOpensAndReadsOrIsRefused)
{
    std::vector<std::string> tables;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(xdbtest::corpus(""))) {
        std::string extension = entry.path().extension().string();
        // Lowercasing only this copy finds both .dbf and .DBF, while the path keeps the spelling
        // needed to open the file.
        std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
        if (entry.is_regular_file() && extension == ".dbf")
            tables.push_back(std::filesystem::relative(entry.path(), xdbtest::corpus("")).generic_string());
    }
    // Directory order is unspecified; sorting visits the tables in the same order on each run.
    std::sort(tables.begin(), tables.end());
    // Without a lower bound, an empty corpus folder would pass with nothing checked.
    ASSERT_GE(tables.size(), 31u);
    for (const std::string& relative : tables) {
        SCOPED_TRACE(relative);
        int32_t handle = -1;
        Status expect = expected_open(relative);
        // A failed ASSERT ends the whole test, so the tables after this one are then not visited.
        ASSERT_EQ(dbf_open(&handle, xdbtest::corpus(relative).c_str(), 2 | OPEN_READ_ONLY | OPEN_SHARED, nullptr), expect);
        if (expect < 0) {
            EXPECT_EQ(handle, -1);
            continue;
        }
        uint32_t count = 0;
        ASSERT_EQ(dbf_record_count(handle, &count), 0);
        TableInfo info{};
        ASSERT_EQ(dbf_table_info(handle, &info), 0);
        // The spare bytes matter because a value can be larger than its stored field: a number
        // comes back as an 8-byte double even from a field 3 characters wide.
        std::vector<uint8_t> value(static_cast<size_t>(table(handle)->longest_field) + 16);
        for (int32_t n = 1; n <= static_cast<int32_t>(count); ++n) {
            Status read = dbf_read_record(handle, nullptr, n);
            // A record marked as deleted is still loaded, and its fields must be readable like the
            // others.
            ASSERT_TRUE(read == 0 || read == XDB_W_RECORD_DELETED) << n << " " << read;
            for (int32_t i = 0; i < info.field_count; ++i)
                ASSERT_GE(dbf_get_field(handle, i, value.data()), 0) << "record " << n << " field " << i;
        }
        // Records count from 1, so in a table of 10 this asks for record 11, and in an empty one
        // for record 1.
        EXPECT_EQ(dbf_read_record(handle, nullptr, static_cast<int32_t>(count) + 1), XDB_E_REPOSITION);
        EXPECT_EQ(dbf_close(handle), 0);
    }
}

TEST_F(CorpusTest, ValuesOfKnownRecords)
{
    struct Case {
        const char* file;
        int32_t record;
        const char* field;
        Status read;
        std::string text;  // C and D fields
        double number;     // N and F fields
    };
    // The CLASSNAME text is built with an explicit length of 25, 20 letters and spaces plus 5 zero
    // bytes; without it the string would end at the first zero.
    const Case cases[] = {
        {"java-fixtures/BALSET.DBF", 1, "BDFFILE", 0, "C:\\TEST\\FIRST\\important\\121106\\121106.ct", 0},
        {"java-fixtures/BALSET.DBF", 1, "ORDER", 0, "", 1},
        {"java-fixtures/class.dbf", 1, "CLASSNAME", 0, std::string("Introduction to JAVA\0\0\0\0\0", 25), 0},
        {"java-fixtures/class.dbf", 3, "CLASSID", XDB_W_RECORD_DELETED, "JAVA102D0", 0},
        {"plc-project/XUTILS/links/BSL00001.DBF", 1, "SOT", XDB_W_RECORD_DELETED, "", 0},
        {"plc-project/XUTILS/links/BSL00001.DBF", 2, "SOT", 0, "", 1187846},
        {"gem-fixtures/dbase_8b.dbf", 1, "NUMERICAL", 0, "", 1.0},
        {"gem-fixtures/dbase_8b.dbf", 1, "DATE", 0, "19700101", 0},
        {"gem-fixtures/dbase_8b.dbf", 1, "FLOAT", 0, "", 1.23456789012346},
        {"memo-blocksizes/BDE_TEST_4_512.dbf", 1, "N10", 0, "", 11111.11},
        {"memo-blocksizes/BDE_TEST_4_512.dbf", 1, "D", 0, "20150101", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.field);
        int32_t handle = -1;
        ASSERT_GE(dbf_open(&handle, xdbtest::corpus(c.file).c_str(), 2 | OPEN_READ_ONLY | OPEN_SHARED, nullptr), 0);
        // Comes before dbf_get_field, which takes no record number and delivers from the record
        // read last.
        EXPECT_EQ(dbf_read_record(handle, nullptr, c.record), c.read);
        int32_t position = -1;
        ASSERT_EQ(dbf_field_number(handle, &position, c.field), 0);
        const FieldDesc& f = table(handle)->fields[position];
        // The 0xEE filling proves that the zero checked after a C value was written by the call
        // and was not there before.
        std::vector<uint8_t> value(static_cast<size_t>(f.length) + 16, 0xEE);
        ASSERT_GE(dbf_get_field(handle, position, value.data()), 0);
        if (f.type == 'N' || f.type == 'F') {
            double number = 0;
            std::memcpy(&number, value.data(), 8);
            // Values such as 11111.11 have no exact binary form, hence a tolerance instead of
            // equality.
            EXPECT_NEAR(number, c.number, 1e-9);
        } else if (f.type == 'C') {
            std::string stored(reinterpret_cast<char*>(value.data()), static_cast<size_t>(f.length));
            // Compares only as many bytes as the case gives, so padding after the text is not
            // checked. An empty expected text would match anything.
            EXPECT_EQ(stored.substr(0, c.text.size()), c.text);
            EXPECT_EQ(value[static_cast<size_t>(f.length)], 0);
        } else {
            EXPECT_STREQ(reinterpret_cast<char*>(value.data()), c.text.c_str());
        }
        EXPECT_EQ(dbf_close(handle), 0);
    }
    // The 260-byte field keeps its length's high byte in the decimals byte.
    int32_t handle = -1;
    ASSERT_EQ(dbf_open(&handle, xdbtest::corpus("java-fixtures/BALSET.DBF").c_str(), 2 | OPEN_READ_ONLY | OPEN_SHARED, nullptr), 0);
    // 260 is 1 x 256 + 4: the length byte alone would give 4, and the decimals byte adds the 256.
    EXPECT_EQ(table(handle)->fields[4].length, 260);
    EXPECT_EQ(dbf_close(handle), 0);
}

TEST_F(CorpusTest, WritingACopyKeepsEveryOtherRecord)
{
    // Rewriting one record of a real table changes only that record and the
    // header's date.
    xdbtest::copy_file(xdbtest::corpus("gem-fixtures/dbase_83.dbf"), path("copy.dbf"));
    std::vector<uint8_t> before = xdbtest::read_file(path("copy.dbf"));
    int32_t handle = -1;
    ASSERT_EQ(dbf_open(&handle, path("copy.dbf").c_str(), 1, nullptr), 0);
    // Loads the record that the rewrite below puts back, so its own bytes must come out unchanged
    // too.
    ASSERT_EQ(dbf_read_record(handle, nullptr, 30), 0);
    int32_t record = 30;
    ASSERT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_REWRITE), 0);
    ASSERT_EQ(dbf_close(handle), 0);
    // Read only after the close, so the comparison sees the file as the engine finally leaves it.
    std::vector<uint8_t> after = xdbtest::read_file(path("copy.dbf"));
    // Must hold before the comparison below, which reads as many bytes from the second file as the
    // first one has.
    ASSERT_EQ(after.size(), before.size());
    // Skips the version byte and the three date bytes at the start of the header; everything from
    // offset 4 on must be identical, record 30 included.
    EXPECT_TRUE(std::equal(before.begin() + 4, before.end(), after.begin() + 4));
}

}  // namespace
