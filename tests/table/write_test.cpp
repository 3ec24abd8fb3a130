// Putting field values, appending, rewriting, deleting and emptying tables,
// and what the file holds afterwards.
#include <cmath>

#include "table_fixture.h"

using namespace tabletest;

namespace {

// Checks writing to tables from two sides: what the calls return, and the exact bytes in the file.
// dbf_put_field encodes a value into the table's work record, and dbf_write_record then stores
// that record, either appended or over an existing one; given a packed buffer, it takes the values
// from there instead. Several tests repeat the same steps with buffered and direct switches and
// expect the same file from both. File contents are mostly read after dbf_close, when pending
// records and the header have been written. Deletion, reuse of deleted records and emptying are
// followed through to the header fields.
class WriteTest : public TableTest {
protected:
    // Returns the field's raw characters from the work record without decoding them, so blanks and
    // unchanged filler stay visible. It goes through table(), which also selects the handle.
    std::string field_text(int32_t handle, int32_t field)
    {
        const TableFile* t = table(handle);
        const FieldDesc& f = t->fields[field];
        return std::string(reinterpret_cast<const char*>(t->work_record + f.offset), static_cast<size_t>(f.length));
    }

    // Makes records such as " R001": a live flag and four characters, fitting a table whose one
    // field is C 4. Counts stay below 1000, since a fourth digit would break the record length.
    std::vector<std::string> numbered_records(int count)
    {
        std::vector<std::string> records;
        for (int i = 1; i <= count; ++i) {
            char text[16];
            std::snprintf(text, sizeof text, " R%03d", i);
            records.push_back(text);
        }
        return records;
    }

    // Loads the record into the work record and makes it current, so a value put but not yet
    // written is lost. The buffer takes a name of up to seven characters and its zero byte.
    std::string read_name(int32_t handle, int32_t record)
    {
        char text[8] = {};
        EXPECT_GE(dbf_read_record(handle, nullptr, record), 0);
        EXPECT_GE(dbf_get_field(handle, 0, text), 0);
        return text;
    }
};

// Holds a value in engine form, the bytes whose address dbf_put_field is given. Its makers below
// cover doubles, text and block numbers; logical and binary rows list their bytes directly.
struct Value {
    std::vector<uint8_t> bytes;
};

Value
number(double d)
{
    // The parentheses matter: they make eight zero bytes, where braces would make a single byte of
    // value 8.
    Value v{std::vector<uint8_t>(8)};
    std::memcpy(v.bytes.data(), &d, 8);
    return v;
}

Value
text(const char* s)
{
    // The + 1 takes the closing zero byte along, since text values are passed without a length.
    return Value{std::vector<uint8_t>(s, s + std::strlen(s) + 1)};
}

// Unsigned, so that the largest block number, 4294967295, can be given.
Value
block(uint32_t b)
{
    Value v{std::vector<uint8_t>(4)};
    std::memcpy(v.bytes.data(), &b, 4);
    return v;
}

TEST_F(WriteTest, PutFieldByType)
{
    struct Case {
        const char* name;
        uint8_t type;
        uint8_t length;
        uint8_t decimals;
        Value value;
        Status expect;
        std::string stored;  // the field afterwards; it held X characters before
        // Rows that leave this out use format 15, yyyymmdd.
        int32_t date_format = 15;
    };
    // Where a value is refused, the expected text is still the X filler: a failed put changes
    // nothing. 99.999 with two decimals rounds to 100.00, six characters for a width of five, so
    // it fails. 1.005 becomes 1.00 because the nearest double lies slightly below 1.005. 99.99
    // gives no rounding warning, although a double cannot hold it exactly. Text that is too long
    // is cut with a warning, while numbers and block numbers that are too wide are errors.
    const Case cases[] = {
        {"N rounded", 'N', 6, 2, number(3.14159), XDB_W_NUMERIC_ROUNDED, "  3.14"},
        {"N exact", 'N', 4, 1, number(3.5), 0, " 3.5"},
        {"N negative", 'N', 6, 2, number(-12.5), 0, "-12.50"},
        {"N rounds up", 'N', 5, 2, number(1.005), XDB_W_NUMERIC_ROUNDED, " 1.00"},
        {"N too large", 'N', 3, 0, number(1000), XDB_E_BAD_DATA, "XXX"},
        {"N too small", 'N', 3, 0, number(-100), XDB_E_BAD_DATA, "XXX"},
        {"N rounding overflows", 'N', 5, 2, number(99.999), XDB_E_BAD_DATA, "XXXXX"},
        {"N largest", 'N', 5, 2, number(99.99), 0, "99.99"},
        {"N not a number", 'N', 6, 2, number(NAN), XDB_E_BAD_DATA, "XXXXXX"},
        {"N infinite", 'N', 6, 2, number(INFINITY), XDB_E_BAD_DATA, "XXXXXX"},
        {"F", 'F', 10, 3, number(-1.25), 0, "    -1.250"},
        {"C cut", 'C', 4, 0, text("ABCDEF"), XDB_W_FIELD_TRUNCATED, "ABCD"},
        {"C padded", 'C', 4, 0, text("AB"), 0, "AB  "},
        {"C exact", 'C', 4, 0, text("ABCD"), 0, "ABCD"},
        {"C empty", 'C', 4, 0, text(""), 0, "    "},
        {"L y", 'L', 1, 0, text("y"), 0, "T"},
        {"L byte 1", 'L', 1, 0, Value{{1}}, 0, "T"},
        {"L byte 0", 'L', 1, 0, Value{{0}}, 0, "F"},
        {"L n", 'L', 1, 0, text("n"), 0, "F"},
        {"L question mark", 'L', 1, 0, text("?"), 0, " "},
        {"L unknown", 'L', 1, 0, text("x"), XDB_E_BAD_DATA, "X"},
        {"M block", 'M', 10, 0, block(17), 0, "        17"},
        {"M largest block", 'M', 10, 0, block(4294967295u), 0, "4294967295"},
        {"M block 0", 'M', 4, 0, block(0), 0, "   0"},
        {"M block too wide", 'M', 4, 0, block(12345), XDB_E_BAD_DATA, "XXXX"},
        {"B block", 'B', 10, 0, block(5), 0, "         5"},
        {"D yyyymmdd", 'D', 8, 0, text("20240229"), 0, "20240229"},
        {"D mm/dd/yy", 'D', 8, 0, text("01/05/99"), 0, "19990105", DATE_MMDDYY},
        {"D blank", 'D', 8, 0, text("    "), 0, "        "},
        {"D empty", 'D', 8, 0, text(""), 0, "        "},
        {"D only separators", 'D', 8, 0, text("  /  /  "), 0, "        ", DATE_MMDDYY},
        {"D invalid", 'D', 8, 0, text("20241340"), XDB_E_INVALID_DATE, "XXXXXXXX"},
        {"binary 2", 2, 4, 0, Value{{1, 2, 3, 4}}, 0, "\x01\x02\x03\x04"},
        {"binary 5", 5, 2, 0, Value{{7, 8}}, 0, "\x07\x08"},
        {"G unchanged", 'G', 10, 0, block(3), 0, "XXXXXXXXXX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for each row, because the format would otherwise carry over from the row before.
        ASSERT_EQ(eng_set_date_format(c.date_format), 0);
        std::string stored(c.length, 'X');
        int32_t handle = open_image(raw_table({{"F", c.type, c.length, c.decimals}}, {" " + stored}), 2, 0);
        // The read brings the X characters into the work record; without it the put would start
        // from blanks and a refused value could not be told from a cleared field.
        ASSERT_EQ(dbf_read_record(handle, nullptr, 1), 0);
        EXPECT_EQ(dbf_put_field(handle, 0, c.value.bytes.data()), c.expect);
        EXPECT_EQ(field_text(handle, 0), c.stored);
        EXPECT_EQ(dbf_close(handle), 0);
    }
}

TEST_F(WriteTest, PutFieldArguments)
{
    int32_t handle = create_open({field("NAME", 'C', 10), field("QTY", 'N', 5, 1)});
    double qty = 2.5;
    // The name is matched without regard to case, as in dbf_field_number.
    EXPECT_EQ(dbf_put_field_by_name(handle, "qty", &qty), 0);
    EXPECT_EQ(field_text(handle, 1), "  2.5");
    // The field is ten characters wide, so "a long name here" keeps "a long nam".
    EXPECT_EQ(dbf_put_field_by_name(handle, "NAME", "a long name here"), XDB_W_FIELD_TRUNCATED);
    EXPECT_EQ(field_text(handle, 0), "a long nam");
    EXPECT_EQ(dbf_put_field_by_name(handle, "NONE", &qty), XDB_E_FIELD_NAME);
    EXPECT_EQ(dbf_put_field(handle, 0, nullptr), XDB_E_NULL_PARAMETER);
    // Fields count from 0, so 2 is the first number past the two fields.
    EXPECT_EQ(dbf_put_field(handle, 2, &qty), XDB_E_FIELD_COUNT);
    EXPECT_EQ(dbf_put_field(handle + 1, 0, &qty), XDB_E_INVALID_HANDLE);
    EXPECT_EQ(dbf_close(handle), 0);
}

TEST_F(WriteTest, AppendThenWriteBackImage)
{
    // Buffered, direct, and direct flush access must leave the same file.
    for (uint32_t switches : {2u, 2u | DBF_DIRECT, 2u | DBF_DIRECT_FLUSH}) {
        SCOPED_TRACE(switches);
        std::vector<uint8_t> image = raw_table({{"NAME", 'C', 4, 0}}, numbered_records(10));
        int32_t handle = open_image(image, switches, 0);
        // No record has been read, so the rest of the work record, the flag included, is still
        // blank and the new record is a live one.
        ASSERT_EQ(dbf_put_field(handle, 0, "NEW"), 0);
        int32_t record = 0;
        // A null record pointer means that the work record is written. The new number comes back
        // through `record`, and that record becomes current.
        ASSERT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_APPEND), 0);
        EXPECT_EQ(record, 11);
        int32_t current = 0;
        EXPECT_EQ(dbf_current_recno(handle, &current), 0);
        EXPECT_EQ(current, 11);
        uint32_t count = 0;
        EXPECT_EQ(dbf_record_count(handle, &count), 0);
        EXPECT_EQ(count, 11u);
        // Reads the new record back while the table is still open, then the one before it, to show
        // that the append did not disturb its neighbour.
        EXPECT_EQ(read_name(handle, 11), "NEW ");
        EXPECT_EQ(read_name(handle, 10), "R010");
        ASSERT_EQ(dbf_close(handle), 0);

        std::vector<uint8_t> after = xdbtest::read_file(path("t.dbf"));
        // 65 header bytes (32 + 32 for one field + 1), eleven records of 5 bytes and the end byte.
        ASSERT_EQ(after.size(), 65u + 11 * 5 + 1);
        EXPECT_EQ(get_u32le(&after[4]), 11u);
        // The image was built with the date bytes 124, 6, 15; writing has to replace them with
        // today's.
        EXPECT_EQ(std::vector<uint8_t>(after.begin() + 1, after.begin() + 4), today_bytes());
        // Record 11 starts after ten records of 5 bytes, so at 65 + 50.
        EXPECT_EQ(std::string(after.begin() + 65 + 50, after.begin() + 65 + 55), " NEW ");
        EXPECT_EQ(after.back(), 0x1A);
        // Everything but the header's date and count is as it was.
        EXPECT_TRUE(std::equal(image.begin() + 8, image.end() - 1, after.begin() + 8));
    }
}

TEST_F(WriteTest, ManyAppendsAcrossBufferLoads)
{
    for (uint32_t switches : {2u, 2u | DBF_DIRECT}) {
        SCOPED_TRACE(switches);
        int32_t handle = create_open({field("NAME", 'C', 4)}, 2, switches);
        // At 5 bytes a record, 300 records make 1500 bytes, more than one buffer load. The early
        // reads come after appends 97, 194 and 291.
        for (int i = 1; i <= 300; ++i) {
            char name[8];
            std::snprintf(name, sizeof name, "%04d", i);
            // After such a read the work record holds record 1, but the name is the one field, so
            // this put replaces its whole content.
            ASSERT_EQ(dbf_put_field(handle, 0, name), 0);
            int32_t record = 0;
            ASSERT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_APPEND), 0);
            ASSERT_EQ(record, i);
            // Read back an earlier record now and then: the buffer moves away
            // from the appended records and must write them back first.
            if (i % 97 == 0)
                EXPECT_EQ(read_name(handle, 1), "0001");
        }
        ASSERT_EQ(dbf_close(handle), 0);
        // Opened again so that the names come from the file and not from what the first handle
        // still held.
        ASSERT_EQ(dbf_open(&handle, path("t.dbf").c_str(), 2, nullptr), 0);
        for (int i = 1; i <= 300; ++i) {
            char name[8];
            std::snprintf(name, sizeof name, "%04d", i);
            ASSERT_EQ(read_name(handle, i), name);
        }
        EXPECT_EQ(dbf_close(handle), 0);
        EXPECT_EQ(xdbtest::read_file(path("t.dbf")).size(), 65u + 300 * 5 + 1);
    }
}

TEST_F(WriteTest, RewriteAndPackedRecords)
{
    for (uint32_t switches : {2u, 2u | DBF_DIRECT}) {
        SCOPED_TRACE(switches);
        std::vector<uint8_t> image = raw_table({{"NAME", 'C', 4, 0}}, numbered_records(5));
        int32_t handle = open_image(image, switches, 0);
        ASSERT_EQ(dbf_read_record(handle, nullptr, 3), 0);
        // "three" is cut to "thre", and the warning does not stop the record from being written.
        ASSERT_EQ(dbf_put_field(handle, 0, "three"), XDB_W_FIELD_TRUNCATED);
        int32_t record = 3;
        EXPECT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_REWRITE), 0);
        // A packed record carries the flag and the fields in engine form.
        const uint8_t packed[] = {' ', 'p', 'k', 0, 0, 0};
        record = 5;
        EXPECT_EQ(dbf_write_record(handle, packed, &record, DBF_WRITE_REWRITE), 0);

        struct Bad {
            int32_t record;
            int32_t mode;
            Status expect;
        };
        // The table has records 1 to 5, so 0 and 6 lie just outside. The last two rows name a
        // valid record, which leaves the mode as the reason for the refusal.
        const Bad bad[] = {{0, DBF_WRITE_REWRITE, XDB_E_REPOSITION},
                           {6, DBF_WRITE_REWRITE, XDB_E_REPOSITION},
                           {1, 5, XDB_E_INVALID_COMMAND},
                           {1, 1, XDB_E_INVALID_COMMAND}};
        for (const Bad& b : bad) {
            // The call takes a pointer to the record number, so it gets a copy and not the
            // constant row.
            int32_t n = b.record;
            EXPECT_EQ(dbf_write_record(handle, nullptr, &n, b.mode), b.expect);
        }
        // An append reports its record number through this pointer, so it may not be null.
        EXPECT_EQ(dbf_write_record(handle, nullptr, nullptr, DBF_WRITE_APPEND), XDB_E_NULL_PARAMETER);
        ASSERT_EQ(dbf_close(handle), 0);

        std::vector<uint8_t> after = xdbtest::read_file(path("t.dbf"));
        ASSERT_EQ(after.size(), image.size());
        // Records 3 and 5 are changed and the others are as before, which also shows that the
        // refused calls above wrote nothing.
        EXPECT_EQ(std::string(after.begin() + 65, after.end() - 1), " R001 R002 thre R004 pk  ");
        EXPECT_EQ(get_u32le(&after[4]), 5u);
    }
}

TEST_F(WriteTest, PackedRecordFailureWritesNothing)
{
    int32_t handle = create_open({field("NAME", 'C', 2), field("QTY", 'N', 2)});
    // 1 flag byte, 2 + 1 for NAME and 8 for QTY. The name is valid, so the failure comes from a
    // later field.
    uint8_t packed[1 + 3 + 8] = {' ', 'a', 'b', 0};
    // Needs four characters in a field of two.
    double too_big = 1000;
    std::memcpy(packed + 4, &too_big, 8);
    int32_t record = 0;
    EXPECT_EQ(dbf_write_record(handle, packed, &record, DBF_WRITE_APPEND), XDB_E_BAD_DATA);
    // Starts at 9 so that the 0 below must come from the call. The count stays 0: a record with
    // one bad field is not appended in part.
    uint32_t count = 9;
    EXPECT_EQ(dbf_record_count(handle, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(dbf_close(handle), 0);
}

TEST_F(WriteTest, ReadOnlyTablesRefuseWrites)
{
    std::vector<uint8_t> image = raw_table({{"NAME", 'C', 4, 0}}, numbered_records(2));
    int32_t handle = open_image(image, 2 | OPEN_READ_ONLY, 0);
    int32_t record = 1;
    EXPECT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_APPEND), XDB_E_READ_ONLY);
    EXPECT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_REWRITE), XDB_E_READ_ONLY);
    EXPECT_EQ(dbf_delete_record(handle, 1), XDB_E_READ_ONLY);
    EXPECT_EQ(dbf_zap(handle), XDB_E_READ_ONLY);
    EXPECT_EQ(dbf_close(handle), 0);
    // Byte for byte the same, so closing a read-only table leaves the header date alone too.
    EXPECT_EQ(xdbtest::read_file(path("t.dbf")), image);
}

TEST_F(WriteTest, DeleteRecords)
{
    for (uint32_t switches : {2u, 2u | DBF_DIRECT}) {
        SCOPED_TRACE(switches);
        std::vector<uint8_t> image = raw_table({{"NAME", 'C', 4, 0}}, numbered_records(3));
        int32_t handle = open_image(image, switches, 0);
        EXPECT_EQ(dbf_delete_record(handle, 2), 0);
        EXPECT_EQ(dbf_read_record(handle, nullptr, 2), XDB_W_RECORD_DELETED);
        // Deleting a record a second time is accepted and changes nothing.
        EXPECT_EQ(dbf_delete_record(handle, 2), 0);
        EXPECT_EQ(dbf_delete_record(handle, 0), XDB_E_REPOSITION);
        EXPECT_EQ(dbf_delete_record(handle, 4), XDB_E_REPOSITION);
        ASSERT_EQ(dbf_close(handle), 0);
        std::vector<uint8_t> after = xdbtest::read_file(path("t.dbf"));
        // Without reuse, a deletion changes the flag byte alone, and the record's text stays
        // readable behind the '*'.
        EXPECT_EQ(std::string(after.begin() + 65, after.end()), " R001*R002 R003\x1A");
    }
}

TEST_F(WriteTest, AppendsReuseDeletedRecords)
{
    for (uint32_t switches : {2u, 2u | DBF_DIRECT}) {
        SCOPED_TRACE(switches);
        int32_t handle = open_image(raw_table({{"NAME", 'C', 4, 0}}, numbered_records(10)),
                                    switches | DBF_REUSE_DELETED, 0);
        // With reuse on, deleted records form a chain: the header names the one deleted last, and
        // each names the one deleted before it. Deleting 3 and then 7 gives head 7, 7 to 3, and 3
        // to 0, which ends the chain.
        ASSERT_EQ(dbf_delete_record(handle, 3), 0);
        ASSERT_EQ(dbf_delete_record(handle, 7), 0);
        TableFile* t = table(handle);
        EXPECT_EQ(t->deleted_head, 7u);
        ASSERT_EQ(dbf_read_record(handle, nullptr, 7), XDB_W_RECORD_DELETED);
        // The link takes the four bytes after the flag and so overwrites the start of the record's
        // data; here that is the whole name.
        EXPECT_EQ(get_u32le(t->work_record + 1), 3u);
        ASSERT_EQ(dbf_read_record(handle, nullptr, 3), XDB_W_RECORD_DELETED);
        EXPECT_EQ(get_u32le(t->work_record + 1), 0u);
        ASSERT_EQ(dbf_close(handle), 0);
        // The head of the chain is kept at byte 16 of the header, so it outlives the handle.
        EXPECT_EQ(get_u32le(&xdbtest::read_file(path("t.dbf"))[16]), 7u);

        ASSERT_EQ(dbf_open(&handle, path("t.dbf").c_str(), switches | DBF_REUSE_DELETED, nullptr), 0);
        // Appends take from the head, so the record deleted last is used first. Once the chain is
        // used up, the next append extends the table to record 11.
        const int32_t expected[] = {7, 3, 11};
        for (int32_t want : expected) {
            ASSERT_EQ(dbf_put_field(handle, 0, "NEW"), 0);
            int32_t record = 0;
            ASSERT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_APPEND), 0);
            EXPECT_EQ(record, want);
            // Status 0 shows that a reused record is live again.
            EXPECT_EQ(dbf_read_record(handle, nullptr, want), 0);
        }
        uint32_t count = 0;
        EXPECT_EQ(dbf_record_count(handle, &count), 0);
        // Two of the three appends filled old records, so ten records grow to eleven.
        EXPECT_EQ(count, 11u);
        ASSERT_EQ(dbf_close(handle), 0);
        std::vector<uint8_t> after = xdbtest::read_file(path("t.dbf"));
        EXPECT_EQ(get_u32le(&after[16]), 0u);
        EXPECT_EQ(std::string(after.begin() + 65, after.end()),
                  " R001 R002 NEW  R004 R005 R006 NEW  R008 R009 R010 NEW \x1A");
    }
}

TEST_F(WriteTest, DamagedChainNeverOverwritesRecords)
{
    struct Case {
        const char* name;
        uint32_t head;
    };
    // The head names a record beyond the table, or a live record.
    const Case cases[] = {{"beyond the count", 40}, {"live record", 2}, {"huge", 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = raw_table({{"NAME", 'C', 4, 0}}, numbered_records(3));
        put_u32le(&image[16], c.head);
        // A bad head does not stop the table from opening; it shows when an append tries to use
        // it.
        int32_t handle = open_image(image, 2 | DBF_REUSE_DELETED, 0);
        int32_t record = 0;
        ASSERT_EQ(dbf_put_field(handle, 0, "NEW"), 0);
        ASSERT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_APPEND), 0);
        // The append gives up on the chain and adds record 4 behind the three live ones.
        EXPECT_EQ(record, 4);
        EXPECT_EQ(read_name(handle, 2), "R002");
        EXPECT_EQ(dbf_close(handle), 0);
        // The bad head is cleared, so later appends do not meet it again.
        EXPECT_EQ(get_u32le(&xdbtest::read_file(path("t.dbf"))[16]), 0u);
    }
}

TEST_F(WriteTest, ZapEmptiesTheTableAndItsChain)
{
    for (uint32_t switches : {2u, 2u | DBF_DIRECT}) {
        SCOPED_TRACE(switches);
        int32_t handle = open_image(raw_table({{"NAME", 'C', 4, 0}}, numbered_records(10)),
                                    switches | DBF_REUSE_DELETED, 0);
        // Starts a chain at record 4, which the append below takes up again. Deleting record 9
        // afterwards leaves a chain in place for the zap to clear.
        ASSERT_EQ(dbf_delete_record(handle, 4), 0);
        ASSERT_EQ(dbf_put_field(handle, 0, "PEND"), 0);
        int32_t record = 0;
        ASSERT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_APPEND), 0);
        ASSERT_EQ(dbf_delete_record(handle, 9), 0);
        ASSERT_EQ(dbf_zap(handle), 0);
        uint32_t count = 5;
        EXPECT_EQ(dbf_record_count(handle, &count), 0);
        EXPECT_EQ(count, 0u);
        // Read while the table is still open: zap has already cut the file back to its header,
        // without an end byte.
        EXPECT_EQ(xdbtest::read_file(path("t.dbf")).size(), 65u);
        int32_t current = -1;
        EXPECT_EQ(dbf_current_recno(handle, &current), 0);
        // No record is current in an empty table, and 0 stands for that.
        EXPECT_EQ(current, 0);
        EXPECT_EQ(dbf_read_record(handle, nullptr, 1), XDB_E_REPOSITION);

        ASSERT_EQ(dbf_put_field(handle, 0, "ONE"), 0);
        ASSERT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_APPEND), 0);
        // Record 1 and not 9: the old chain is gone, so the append does not reuse a number beyond
        // the emptied table.
        EXPECT_EQ(record, 1);
        ASSERT_EQ(dbf_close(handle), 0);
        std::vector<uint8_t> after = xdbtest::read_file(path("t.dbf"));
        ASSERT_EQ(after.size(), 65u + 5 + 1);
        EXPECT_EQ(get_u32le(&after[4]), 1u);
        EXPECT_EQ(get_u32le(&after[16]), 0u);
        EXPECT_EQ(std::string(after.begin() + 65, after.end()), " ONE \x1A");
    }
}

TEST_F(WriteTest, Scheme7EndsWithARecordOfEndBytes)
{
    // Records of 5 bytes, and of 519 bytes (longer than one write of end bytes).
    const std::vector<std::vector<FieldInfo>> layouts = {
        {field("NAME", 'C', 4)}, {field("NAME", 'C', 4), field("A", 'C', 254), field("B", 'C', 254), field("C", 'C', 6)}};
    for (const std::vector<FieldInfo>& fields : layouts) {
        int32_t handle = create_open(fields, 7, 7);
        // The same sum as in raw_table, 32 + 32 for each field + 1: 65 bytes for one field and 161
        // for four.
        const size_t header = 32 * fields.size() + 33;
        // 1 + 4 = 5 bytes, and 1 + 4 + 254 + 254 + 6 = 519.
        const size_t length = static_cast<size_t>(table(handle)->record_length);
        SCOPED_TRACE(length);
        int32_t record = 0;
        // The remaining fields of the longer layout are left as blanks.
        ASSERT_EQ(dbf_put_field(handle, 0, "ONE"), 0);
        ASSERT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_APPEND), 0);
        ASSERT_EQ(dbf_close(handle), 0);
        std::vector<uint8_t> after = xdbtest::read_file(path("t.dbf"));
        // One record and then one more record length of end bytes, in place of a single one: 65 +
        // 10 = 75 bytes, or 161 + 1038 = 1199.
        ASSERT_EQ(after.size(), header + 2 * length);
        EXPECT_EQ(std::string(after.begin() + static_cast<long>(header), after.begin() + static_cast<long>(header) + 5),
                  " ONE ");
        // The whole tail is compared, so a fill that stops short or leaves a gap in the 519 bytes
        // shows up.
        EXPECT_EQ(std::vector<uint8_t>(after.begin() + static_cast<long>(header + length), after.end()),
                  std::vector<uint8_t>(length, 0x1A));
        // The extra record length of end bytes is an accepted file length.
        ASSERT_EQ(dbf_open(&handle, path("t.dbf").c_str(), 7, nullptr), 0);
        EXPECT_EQ(dbf_close(handle), 0);
    }
}

}  // namespace
