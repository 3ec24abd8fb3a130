// Opening and closing tables: the header checks, the descriptors, the file
// length warning, the record buffer and the write-back on close.
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "table_fixture.h"

using namespace tabletest;

namespace {

// Checks opening and closing by building table images in memory, changing chosen bytes, and
// opening the result through the fixture with the status it should give. Most tests start from the
// same small table of two fields and two records, so the offsets and file sizes in them follow
// from its layout: a header of 32 + 2 x 32 + 1 = 97 bytes and records of 1 + 5 + 5 = 11 bytes.
// Where an open succeeds, the tests look into the table's internal state or read records back. The
// last two tests leave an appended record pending and check that it reaches the file on close or
// engine stop.
std::vector<RawField>
two_fields()
{
    return {{"NAME", 'C', 5, 0}, {"QTY", 'N', 5, 2}};
}

std::vector<uint8_t>
two_records()
{
    return raw_table(two_fields(), {" ALPHA 1.50", " BETA 12.25"});
}

class OpenTest : public TableTest {};

TEST_F(OpenTest, RefusesDamagedHeaders)
{
    struct Case {
        const char* name;
        size_t offset;  // byte changed in the image of two_records()
        std::vector<uint8_t> bytes;
        uint32_t switches;
        Status expect;
    };
    // Multi-byte values are little-endian: {0x01, 0x05} is 1281, far past the end of this file,
    // and {0x01, 0x80} is negative as a signed 16-bit number. A header length of 99 does not fit
    // whole 32-byte slots plus a terminator, as 97 does. A record length of 12 disagrees with the
    // 11 bytes of flag and fields. In the last case the switches are at fault, not the bytes.
    const Case cases[] = {
        {"version with bits 0 and 1 clear", 0, {0x30}, 2, XDB_E_DBF_VERSION},
        {"later table level", 0, {0x8C}, 2, XDB_E_DBF_VERSION},
        {"header length 99", 8, {99, 0}, 2, XDB_E_HEADER_LENGTH},
        {"header length negative", 8, {0x01, 0x80}, 2, XDB_E_HEADER_LENGTH},
        {"header length 32", 8, {32, 0}, 2, XDB_E_HEADER_LENGTH},
        {"header length beyond the file", 8, {0x01, 0x05}, 2, XDB_E_HEADER_LENGTH},
        {"month 0", 2, {0}, 2, XDB_E_CHANGE_DATE},
        {"month 13", 2, {13}, 2, XDB_E_CHANGE_DATE},
        {"day 0", 3, {0}, 2, XDB_E_CHANGE_DATE},
        {"day 32", 3, {32}, 2, XDB_E_CHANGE_DATE},
        {"name without terminator", 32, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K'}, 2,
         XDB_E_FIELD_NAME},
        {"type X", 32 + 11, {'X'}, 2, XDB_E_FIELD_TYPE},
        {"type 0", 32 + 11, {0}, 2, XDB_E_FIELD_TYPE},
        {"record length 0", 10, {0, 0}, 2, XDB_E_RECORD_LENGTH},
        {"record length negative", 10, {0xFF, 0xFF}, 2, XDB_E_RECORD_LENGTH},
        {"record length longer than the fields", 10, {12, 0}, 2, XDB_E_RECORD_LENGTH},
        {"field running past the record", 32 + 16, {200}, 2, XDB_E_RECORD_LENGTH},
        {"C length high byte past the record", 32 + 17, {0x7F}, 2, XDB_E_RECORD_LENGTH},
        {"lock scheme 10", 0, {0x03}, 10, XDB_E_INVALID_COMMAND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = two_records();
        std::copy(c.bytes.begin(), c.bytes.end(), image.begin() + static_cast<long>(c.offset));
        // A refused open must give back any slot it took, so the count is compared with its value
        // before the call.
        int16_t slots = Engine.slots_in_use;
        int32_t handle = open_image(image, c.switches, c.expect);
        EXPECT_EQ(handle, -1);
        EXPECT_EQ(Engine.slots_in_use, slots);
    }
}

TEST_F(OpenTest, EverySingleByteChangeOfTheHeaderIsSafe)
{
    // Each byte of the header and descriptors set to a few telling values:
    // the table is refused with a status, or opens and reads every record
    // and field with a status (the sanitizer build checks the reads).
    std::vector<RawField> fields = {{"NAME", 'C', 5, 0}, {"QTY", 'N', 5, 2}, {"DAY", 'D', 8, 0},
                                    {"OK", 'L', 1, 0},   {"NOTE", 'M', 10, 0}, {"BIN", 4, 4, 0}};
    // Each record has 34 characters: the flag, then 5 + 5 + 8 + 1 + 10 + 4 for the six fields. The
    // second is marked deleted, so the reads also meet the deleted warning.
    const std::vector<uint8_t> base =
        raw_table(fields, {" ALPHA 1.5020240229T        17ABCD", "*BETA 12.2519991231F          WXYZ"}, 0x8B);
    const size_t header_length = 32 + 32 * fields.size() + 1;
    const uint8_t values[] = {0x00, 0x01, 0x0D, 0x20, 0x7F, 0x80, 0xFF};
    int opened = 0, refused = 0;
    // The header is 32 + 6 x 32 + 1 = 225 bytes, so seven values per byte make 1575 opens.
    for (size_t offset = 0; offset < header_length; ++offset) {
        for (uint8_t value : values) {
            std::vector<uint8_t> image = base;
            image[offset] = value;
            xdbtest::write_file(path("f.dbf"), image);
            int32_t handle = -1;
            LastStatus = 0;
            Status status = dbf_open(&handle, path("f.dbf").c_str(), 2, nullptr);
            // Only negative statuses are refusals. A warning, such as the one for the file length,
            // still leaves an open table that has to be read and closed.
            if (status < 0) {
                ASSERT_EQ(handle, -1) << offset << " " << int(value);
                ++refused;
                continue;
            }
            ++opened;
            uint32_t count = 0;
            ASSERT_EQ(dbf_record_count(handle, &count), 0);
            const TableFile* t = table(handle);
            // The extra 16 bytes matter when the longest field is short: a numeric field is
            // returned as an 8-byte double, however few characters it has in the record.
            std::vector<uint8_t> out(static_cast<size_t>(t->longest_field) + 16);
            // A changed count byte can claim billions of records: 0xFF in its highest byte turns 2
            // into 0xFF000002. Four is enough to read both real records and to try two that are
            // not there.
            for (int32_t n = 1; n <= static_cast<int32_t>(std::min<uint32_t>(count, 4)); ++n) {
                if (dbf_read_record(handle, nullptr, n) < 0)
                    continue;
                for (int32_t i = 0; i < t->field_count; ++i)
                    (void)dbf_get_field(handle, i, out.data());
            }
            ASSERT_EQ(dbf_close(handle), 0) << offset << " " << int(value);
        }
    }
    EXPECT_EQ(Engine.slots_in_use, 0);
    // Both outcomes must occur, or the loop would have tested only one of its two paths.
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0);
}

TEST_F(OpenTest, RefusesMissingOrShortFiles)
{
    // Starting from 7 shows that a failing open writes -1 to the handle and does not just leave it
    // alone.
    int32_t handle = 7;
    EXPECT_EQ(dbf_open(nullptr, "x", 2, nullptr), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(dbf_open(&handle, nullptr, 2, nullptr), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(dbf_open(&handle, "", 2, nullptr), XDB_E_INVALID_FILENAME);
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(dbf_open(&handle, path("none.dbf").c_str(), 2, nullptr), XDB_E_OPEN);
    EXPECT_EQ(handle, -1);
    std::vector<uint8_t> image = two_records();
    // 20 bytes are fewer than the fixed 32-byte part of the header, so not even that can be read
    // whole.
    image.resize(20);
    EXPECT_EQ(open_image(image, 2, XDB_E_HEADER_LENGTH), -1);
    EXPECT_EQ(open_image({}, 2, XDB_E_HEADER_LENGTH), -1);
    EXPECT_EQ(Engine.slots_in_use, 0);
}

TEST_F(OpenTest, MemoFlagAndAcceptedVersions)
{
    struct Case {
        uint8_t version;
        uint8_t memo;
    };
    // In these cases the memo result equals the version's bit 0x08: 0x8B has it, while 0x03, 0x83
    // and 0xF5 do not.
    const Case cases[] = {{0x03, 0}, {0x83, 0}, {0x8B, 0x08}, {0xF5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        std::vector<uint8_t> image = two_records();
        image[0] = c.version;
        xdbtest::write_file(path("v.dbf"), image);
        int32_t handle = -1;
        // Starts as neither expected value, so a result of 0 must have been written by the open.
        uint8_t memo = 0xFF;
        ASSERT_EQ(dbf_open(&handle, path("v.dbf").c_str(), 2, &memo), 0);
        EXPECT_EQ(memo, c.memo);
        EXPECT_EQ(dbf_close(handle), 0);
    }
}

TEST_F(OpenTest, MemoFieldUnderSchemes4And8NeedsVersionF5)
{
    std::vector<uint8_t> image = raw_table({{"NOTE", 'M', 10, 0}}, {"          1"}, 0x8B);
    for (uint32_t scheme : {4u, 8u})
        EXPECT_EQ(open_image(image, scheme, XDB_E_DBF_VERSION), -1);
    image[0] = 0xF5;
    int32_t handle = open_image(image, 4, 0);
    EXPECT_EQ(dbf_close(handle), 0);
    // Version 0x8B is refused above and accepted here with the same field and record, so the
    // refusal depends on the lock scheme.
    image[0] = 0x8B;
    handle = open_image(image, 2, 0);
    EXPECT_EQ(dbf_close(handle), 0);
}

TEST_F(OpenTest, DescriptorsBecomeFields)
{
    // A lower-case name and type, an N field with decimals and one without,
    // and a C field whose length has a high byte: 0x10 + 256 = 272.
    std::vector<RawField> fields = {
        {"name", 'c', 0x10, 0x01}, {"PRICE", 'N', 5, 2}, {"COUNT", 'n', 5, 0}, {"F", 'F', 10, 3}};
    std::string record(1 + 272 + 5 + 5 + 10, ' ');
    int32_t handle = open_image(raw_table(fields, {record}), 2, 0);
    ASSERT_GE(handle, 0);
    TableFile* t = table(handle);
    ASSERT_EQ(t->field_count, 4);
    EXPECT_STREQ(t->fields[0].name, "NAME");
    EXPECT_EQ(t->fields[0].type, 'C');
    EXPECT_EQ(t->fields[0].length, 272);
    // Byte 0 of a record is the deletion flag, so the first field starts at 1 and the second at 1
    // + 272 = 273.
    EXPECT_EQ(t->fields[0].offset, 1);
    EXPECT_EQ(t->fields[1].offset, 273);
    // Of the 5 characters one is the point and two are decimals, which leaves two digits before
    // the point: 99.99. The field without decimals below uses all five for digits: 99999. An F
    // field gets a fixed limit that does not depend on its width.
    EXPECT_DOUBLE_EQ(t->fields[1].max_value, 99.99);
    EXPECT_EQ(t->fields[2].type, 'N');
    EXPECT_DOUBLE_EQ(t->fields[2].max_value, 99999.0);
    EXPECT_DOUBLE_EQ(t->fields[3].max_value, 1.0e308);
    EXPECT_EQ(t->longest_field, 272);
    EXPECT_EQ(t->lock_scheme, 2);

    int32_t longest = 0;
    // The call fills one entry for each field, so the array needs room for all four.
    std::vector<FieldInfo> info(4);
    ASSERT_EQ(dbf_field_info(handle, &longest, info.data()), 0);
    EXPECT_EQ(longest, 272);
    EXPECT_STREQ(info[0].name, "NAME");
    EXPECT_EQ(info[0].length, 272);
    // For a C field this is still the high byte of the length, already counted in the 272 above,
    // and not a number of decimals.
    EXPECT_EQ(info[0].decimals, 1);
    EXPECT_EQ(info[1].type, 'N');
    EXPECT_EQ(info[1].decimals, 2);
    EXPECT_EQ(dbf_close(handle), 0);
}

TEST_F(OpenTest, TerminatorSlotSetsScheme9)
{
    // Header length 32 + 32 x 4 = 160: the fourth slot is the terminator.
    std::vector<RawField> fields = {{"A", 'C', 2, 0}, {"B", 'C', 2, 0}, {"C", 'C', 2, 0}};
    std::vector<uint8_t> image = raw_table(fields, {" aabbcc"});
    // The three descriptors end at byte 128, where the terminator stands. The 31 zeros after it
    // fill bytes 129 to 159, and the record moves to byte 160.
    image.insert(image.begin() + 32 * 4 + 1, 31, 0);  // the 0x0D byte now starts a 32-byte slot
    put_u16le(&image[8], 160);
    ASSERT_EQ(image[128], 0x0D);
    int32_t handle = open_image(image, 2, 0);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(table(handle)->field_count, 3);
    // The scheme found in the header replaces the 2 that was asked for.
    EXPECT_EQ(table(handle)->lock_scheme, 9);
    char text[3];
    // Reading the last field proves that the records are looked for after the longer header, not
    // straight after the terminator.
    ASSERT_EQ(dbf_read_record(handle, nullptr, 1), 0);
    ASSERT_EQ(dbf_get_field(handle, 2, text), 0);
    EXPECT_STREQ(text, "cc");
    EXPECT_EQ(dbf_close(handle), 0);
}

TEST_F(OpenTest, FileLengthWarning)
{
    struct Case {
        const char* name;
        int delta;  // bytes added to header + 2 records
        Status expect;
    };
    // Header and records take 97 + 22 = 119 bytes. Lengths of 119, 120 and 130 open without a
    // warning, while 118 and 121 give one.
    const Case cases[] = {
        {"with end-of-file byte", 1, 0},
        {"without end-of-file byte", 0, 0},
        {"one extra record length", 11, 0},
        {"one byte short", -1, XDB_W_FILE_LENGTH},
        {"two bytes over", 2, XDB_W_FILE_LENGTH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = two_records();
        // Cuts off whatever follows the records first, so that delta counts from exactly 119
        // bytes.
        image.resize(97 + 22);
        image.resize(static_cast<size_t>(97 + 22 + c.delta), 0x1A);
        int32_t handle = open_image(image, 2, c.expect);
        ASSERT_GE(handle, 0);
        // The record that is there reads; one cut short is refused.
        EXPECT_EQ(dbf_read_record(handle, nullptr, 1), 0);
        // Record 2 occupies bytes 108 to 118. In a file of 118 bytes its last byte is missing, and
        // the whole record is refused.
        EXPECT_EQ(dbf_read_record(handle, nullptr, 2), c.delta < 0 ? XDB_E_READ : 0);
        EXPECT_EQ(dbf_close(handle), 0);
    }
}

TEST_F(OpenTest, CountBeyondTheFile)
{
    // A count the file cannot hold opens with the warning; records that are
    // not there are refused, never read from outside the file.
    for (uint32_t switches : {2u, 2u | DBF_DIRECT}) {
        SCOPED_TRACE(switches);
        std::vector<uint8_t> image = two_records();
        put_u32le(&image[4], 0xFFFFFFFFu);
        int32_t handle = open_image(image, switches, XDB_W_FILE_LENGTH);
        ASSERT_GE(handle, 0);
        uint32_t count = 0;
        EXPECT_EQ(dbf_record_count(handle, &count), 0);
        EXPECT_EQ(count, 0xFFFFFFFFu);
        EXPECT_EQ(dbf_read_record(handle, nullptr, 2), 0);
        EXPECT_EQ(dbf_read_record(handle, nullptr, 3), XDB_E_READ);
        EXPECT_EQ(dbf_read_record(handle, nullptr, 1000), XDB_E_READ);
        // The last record number lies far past 4 GiB: a position the file
        // layer reaches, where the file has no bytes.
        EXPECT_EQ(dbf_read_record(handle, nullptr, INT32_MAX), XDB_E_READ);
        // The count allows no record after it.
        int32_t record = 0;
        EXPECT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_APPEND), XDB_E_REPOSITION);
        EXPECT_EQ(dbf_close(handle), 0);
        // The refused append must leave nothing behind for the close to write: even the impossible
        // count stays as it was.
        EXPECT_EQ(xdbtest::read_file(path("t.dbf")), image);
    }
}

TEST_F(OpenTest, RecordBufferSize)
{
    struct Case {
        int record_length;
        uint32_t switches;
        int32_t slots;
    };
    // Records of 10 and 64 bytes fill up to 512 bytes: 51 x 10 = 510 and 8 x 64 = 512. Records of
    // 100 bytes still get 8 slots, although only five would fit in 512. The long ones stay within
    // 16384 bytes: 4 x 4000 = 16000 and 2 x 8192 = 16384.
    const Case cases[] = {{100, 2, 8}, {4000, 2, 4}, {10, 2, 51}, {64, 2, 8}, {8192, 2, 2}, {100, 2 | DBF_DIRECT, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record_length);
        std::vector<RawField> fields;
        // One byte of the record is the deletion flag; the fields share the rest.
        int left = c.record_length - 1;
        for (int i = 0; left > 0; ++i) {
            // The length byte of a descriptor holds at most 255, so long records are split: 8191
            // bytes become 32 fields of 255 and one of 31.
            int length = left > 255 ? 255 : left;
            fields.push_back({"F" + std::to_string(i), 'C', static_cast<uint8_t>(length), 0});
            left -= length;
        }
        int32_t handle = open_image(raw_table(fields, {}), c.switches, 0);
        ASSERT_GE(handle, 0);
        TableFile* t = table(handle);
        EXPECT_EQ(t->records_per_buffer, c.slots);
        EXPECT_EQ(t->buffer_bytes, c.slots * c.record_length);
        // In direct mode no buffer is allocated, yet the two sizes above still describe one
        // record.
        EXPECT_EQ(t->record_buffer == nullptr, (c.switches & DBF_DIRECT) != 0);
        EXPECT_EQ(dbf_close(handle), 0);
    }
}

TEST_F(OpenTest, SwitchesSetModeFlags)
{
    struct Case {
        uint32_t switches;
        uint32_t flags;
        uint8_t scheme;
    };
    // Switches of 0 select scheme 1. Automatic locking brings direct and shared mode with it, but
    // its own flag is dropped for a read-only table. Keeping record locks has an effect only on a
    // shared table.
    const Case cases[] = {
        {0, 0, 1},
        {2 | OPEN_READ_ONLY, TF_READ_ONLY, 2},
        {2 | DBF_DIRECT_FLUSH, TF_DIRECT, 2},
        {2 | DBF_DIRECT, TF_DIRECT, 2},
        {2 | OPEN_SHARED, TF_SHARED | TF_COUNT_STALE, 2},
        {2 | DBF_AUTO_LOCK, TF_DIRECT | TF_SHARED | TF_AUTO_LOCK | TF_COUNT_STALE, 2},
        {2 | DBF_AUTO_LOCK | OPEN_READ_ONLY, TF_READ_ONLY | TF_DIRECT | TF_SHARED | TF_COUNT_STALE, 2},
        {2 | DBF_KEEP_RECORD_LOCKS, 0, 2},
        {2 | OPEN_SHARED | DBF_KEEP_RECORD_LOCKS, TF_SHARED | TF_COUNT_STALE | TF_KEEP_LOCKS, 2},
        {5 | DBF_REUSE_DELETED, TF_REUSE_DELETED, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.switches);
        int32_t handle = open_image(two_records(), c.switches, 0);
        ASSERT_GE(handle, 0);
        EXPECT_EQ(table(handle)->mode_flags, c.flags);
        EXPECT_EQ(table(handle)->lock_scheme, c.scheme);
        // This follows the switches, not the mode flags: DBF_DIRECT alone sets TF_DIRECT without
        // flushing, and automatic locking flushes even when read-only access has dropped its flag.
        EXPECT_EQ(table(handle)->flush, (c.switches & (DBF_DIRECT_FLUSH | DBF_AUTO_LOCK)) ? 1 : 0);
        EXPECT_EQ(dbf_close(handle), 0);
    }
    // Record reuse needs room for the chain link.
    int32_t handle = open_image(raw_table({{"A", 'C', 2, 0}}, {}), 2 | DBF_REUSE_DELETED, 0);
    // Two bytes of field data are too few for the link, so the open succeeds but reuse stays off.
    EXPECT_EQ(table(handle)->mode_flags & TF_REUSE_DELETED, 0u);
    EXPECT_EQ(dbf_close(handle), 0);
}

TEST_F(OpenTest, CloseWithFailingWriteBackKeepsTheTable)
{
    int32_t handle = open_image(two_records(), 2, 0);
    ASSERT_GE(handle, 0);
    int32_t record = 0;
    // The appended record waits in the buffer, which gives the close something to write.
    ASSERT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_APPEND), 0);
    TableFile* t = table(handle);
#ifdef _WIN32
    // Put a duplicate with read access only under the table's file handle.
    HANDLE reader = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(t->file), ::GetCurrentProcess(),
                                  &reader, GENERIC_READ, FALSE, 0));
    FileHandle saved = t->file;
    // The table now holds a handle that can read but not write, so the write-back fails while the
    // original handle stays open in saved.
    t->file = reinterpret_cast<FileHandle>(reader);
    EXPECT_EQ(dbf_close(handle), XDB_E_WRITE);
    // A failed close must keep the handle valid; otherwise the pending record would be lost with
    // no way to try again.
    EXPECT_EQ(dbf_select(handle), 0);
    t->file = saved;
    ::CloseHandle(reader);
#else
    // Put a descriptor open for reading only under the table's file handle.
    int saved = ::dup(static_cast<int>(t->file));
    int reader = ::open(path("t.dbf").c_str(), O_RDONLY);
    // dup2 changes what the descriptor number refers to, so t->file keeps its value and the table
    // needs no change. The copy in saved keeps the writable file open until it is put back.
    ASSERT_GE(::dup2(reader, static_cast<int>(t->file)), 0);
    EXPECT_EQ(dbf_close(handle), XDB_E_WRITE);
    EXPECT_EQ(dbf_select(handle), 0);
    ASSERT_GE(::dup2(saved, static_cast<int>(t->file)), 0);
    ::close(saved);
    ::close(reader);
#endif
    LastStatus = 0;
    // With the writable file back in place, the same handle closes and writes the record that was
    // still pending.
    EXPECT_EQ(dbf_close(handle), 0);
    EXPECT_EQ(dbf_select(handle), XDB_E_INVALID_HANDLE);
    // Three records make 97 + 33 + 1 = 131 bytes.
    EXPECT_EQ(xdbtest::read_file(path("t.dbf")).size(), 97u + 3 * 11 + 1);
}

TEST_F(OpenTest, EngineStopClosesOpenTables)
{
    int32_t handle = open_image(two_records(), 2, 0);
    ASSERT_GE(handle, 0);
    int32_t record = 0;
    ASSERT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_APPEND), 0);
    // No close comes before this: stopping the engine has to write the pending record itself,
    // which the file size below shows.
    eng_stop();
    EXPECT_EQ(xdbtest::read_file(path("t.dbf")).size(), 97u + 3 * 11 + 1);
    // Leaves the engine running again, as it was before the stop.
    ASSERT_EQ(eng_start(2000, 0x100), 0);
    ASSERT_EQ(eng_set_date_format(15), 0);
}

}  // namespace
