// Record after record into one record: a read into a record that holds the
// last read gives the values of a read into an empty one, refills the same
// buffers when the table's shape is the same, takes new ones for another
// shape, and leaves the record empty after a failed read.
#include <filesystem>

#include "access_fixture.h"

using namespace accesstest;

namespace {

std::string
stored_of(const AccessValue& value)
{
    return std::string(reinterpret_cast<const char*>(value.stored), value.stored_length);
}

// Every member of two values alike (pointers by what they point to).
void
expect_same_value(const AccessValue& kept, const AccessValue& read)
{
    EXPECT_EQ(stored_of(kept), stored_of(read));
    EXPECT_EQ(kept.kind, read.kind);
    EXPECT_EQ(kept.note, read.note);
    EXPECT_EQ(kept.bytes == nullptr, read.bytes == nullptr);
    if (kept.bytes && read.bytes)
        EXPECT_EQ(text_of(kept), text_of(read));
    EXPECT_EQ(kept.length, read.length);
    EXPECT_EQ(kept.memo_kind, read.memo_kind);
    EXPECT_EQ(kept.memo_block, read.memo_block);
    EXPECT_EQ(kept.memo_status, read.memo_status);
    EXPECT_EQ(kept.decimal == nullptr, read.decimal == nullptr);
    if (kept.decimal && read.decimal)
        EXPECT_STREQ(kept.decimal, read.decimal);
    EXPECT_EQ(kept.number, read.number);
    EXPECT_EQ(kept.year, read.year);
    EXPECT_EQ(kept.month, read.month);
    EXPECT_EQ(kept.day, read.day);
    EXPECT_EQ(kept.logical, read.logical);
}

// Reads every record of an open table both ways, the refilled read into
// `kept`.
void
expect_reads_alike(const AccessTable& open, AccessRecord& kept)
{
    AccessHeader header{};
    ASSERT_EQ(acc_header(&open, &header), 0);
    for (uint32_t n = 1; n <= header.record_count; ++n) {
        SCOPED_TRACE("record " + std::to_string(n));
        RecordHolder read;
        ASSERT_EQ(acc_read(&open, n, &read.record), 0);
        ASSERT_EQ(acc_read(&open, n, &kept), 0);
        EXPECT_EQ(kept.number, n);
        EXPECT_EQ(kept.deleted, read.record.deleted);
        EXPECT_EQ(kept.flag, read.record.flag);
        ASSERT_EQ(kept.field_count, read.record.field_count);
        for (int32_t i = 0; i < kept.field_count; ++i) {
            SCOPED_TRACE("field " + std::to_string(i));
            expect_same_value(kept.values[i], read.record.values[i]);
        }
    }
}

// The double of AMOUNT in record `number`, read into a record not marked.
double
read_number_of(const AccessTable& open, uint32_t number)
{
    RecordHolder read;
    if (acc_read(&open, number, &read.record) != 0)
        return 0.0;
    return read.record.values[COL_AMOUNT].number;
}

}  // namespace

// Valid values, blanks, every kind of note and a deleted record: the
// refilled read gives what a fresh read gives, and the second record on goes
// into the buffers of the first.
TEST_F(AccessTest, RefilledReadsGiveTheValuesOfFreshReadsInTheSameBuffers)
{
    std::vector<Row> rows = plain_rows();
    Row bad = rows[0];
    bad.fields[COL_AMOUNT] = "1,50";
    bad.fields[COL_RATE] = "1.5E";
    bad.fields[COL_BORN] = "20230230";
    bad.fields[COL_OK] = "x";
    bad.fields[COL_NOTE] = "9999";  // past the memo file's end
    bad.deleted = true;
    rows.push_back(bad);
    Row blank;
    rows.push_back(blank);
    Row letters = rows[2];
    letters.fields[COL_NOTE] = "12ab";
    rows.push_back(letters);
    build_table(base(), rows);

    AccessTable open{};
    ASSERT_GE(acc_open(&open, table().c_str(), ACCESS_READ_ONLY, 0), 0);
    RecordHolder kept;
    expect_reads_alike(open, kept.record);
    // The records are read again into the buffers the first read took.
    const uint8_t* bytes = kept.record.bytes;
    const char* texts = kept.record.texts;
    const AccessValue* values = kept.record.values;
    expect_reads_alike(open, kept.record);
    EXPECT_EQ(kept.record.bytes, bytes);
    EXPECT_EQ(kept.record.texts, texts);
    EXPECT_EQ(kept.record.values, values);
    acc_record_free(&kept.record);
    EXPECT_EQ(kept.record.bytes, nullptr);
    EXPECT_EQ(acc_close(&open), 0);
}

// One record read from a narrow table and then from tables of more fields
// and longer records (terminated and counted memos, a binary memo): the
// values stay those of a fresh read.
TEST_F(AccessTest, RefilledReadsOfTablesOfOtherShapes)
{
    build_table(base(), plain_rows());
    std::vector<std::string> tables = {table()};
    for (const char* name : {"gem-fixtures/dbase_03.dbf", "gem-fixtures/dbase_83.dbf", "memo-layouts/dBaseIV.dbf"}) {
        std::string path = xdbtest::corpus(name);
        ASSERT_TRUE(std::filesystem::exists(path)) << "corpus not found: " << path;
        tables.push_back(path);
    }
    RecordHolder kept;
    for (const std::string& path : tables) {
        SCOPED_TRACE(path);
        AccessTable open{};
        ASSERT_GE(acc_open(&open, path.c_str(), ACCESS_READ_ONLY, 0), 0);
        expect_reads_alike(open, kept.record);
        EXPECT_EQ(acc_close(&open), 0);
    }
}

// A read that fails leaves no values behind and the next read works; so
// does a read after the record alone was freed.
TEST_F(AccessTest, RefilledReadAfterAFailureOrAFreedRecord)
{
    build_table(base(), plain_rows());
    AccessTable open{};
    ASSERT_GE(acc_open(&open, table().c_str(), ACCESS_READ_ONLY, 0), 0);
    RecordHolder kept;
    ASSERT_EQ(acc_read(&open, 1, &kept.record), 0);
    ASSERT_EQ(kept.record.field_count, COL_COUNT);
    EXPECT_EQ(acc_read(&open, 99, &kept.record), XDB_E_REPOSITION);
    EXPECT_EQ(kept.record.field_count, 0);
    EXPECT_EQ(kept.record.number, 0u);
    EXPECT_EQ(acc_read(&open, 0, &kept.record), XDB_E_REPOSITION);
    EXPECT_EQ(kept.record.field_count, 0);
    ASSERT_EQ(acc_read(&open, 3, &kept.record), 0);
    EXPECT_EQ(text_of(kept.record.values[COL_NOTE]), "x");

    acc_record_free(&kept.record);
    ASSERT_EQ(acc_read(&open, 1, &kept.record), 0);
    EXPECT_EQ(text_of(kept.record.values[COL_NOTE]), "third");
    EXPECT_EQ(text_of(kept.record.values[COL_NAME]), pad("Carol", 10));
    EXPECT_EQ(acc_read(nullptr, 1, &kept.record), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(acc_read(&open, 1, nullptr), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(acc_close(&open), 0);
}

// Memos of every size in turn into one record: a short one after a long
// one, one longer than any before, memos with zero bytes, a record without
// a memo between: each reads as it does into an empty record, and a memo
// that fits the buffer of the field's memo read before goes into it.
TEST_F(AccessTest, RefilledMemosGoIntoTheBufferOfTheMemoBefore)
{
    auto row_with = [](const std::string& memo) {
        Row row = plain_rows()[0];
        row.memo = memo;
        return row;
    };
    std::string zeros("a\0b\0\0c", 6);
    std::vector<Row> rows = {row_with("a short memo"), row_with(std::string(3000, 'L')), row_with("s"),
                             row_with(zeros),          plain_rows()[1],                  row_with(std::string(200, 'x')),
                             row_with(std::string(9000, 'M'))};
    build_table(base(), rows);
    AccessTable open{};
    ASSERT_GE(acc_open(&open, table().c_str(), ACCESS_READ_ONLY, 0), 0);
    {
        RecordHolder kept;
        expect_reads_alike(open, kept.record);
    }

    struct Case {
        const char* name;
        uint32_t before;  // the record read first
        uint32_t after;   // the record read into it
        bool same_buffer;
    };
    const Case cases[] = {
        {"a shorter memo after a long one", 2, 3, true},
        {"memo with zero bytes after a short one", 1, 4, true},
        {"a longer memo than the buffer holds", 1, 2, false},
        {"a memo after a record without one", 4, 5, true},
        {"the longest memo after one that fitted", 6, 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordHolder kept;
        ASSERT_EQ(acc_read(&open, c.before, &kept.record), 0);
        const uint8_t* buffer = kept.record.values[COL_NOTE].bytes;
        ASSERT_NE(buffer, nullptr);
        ASSERT_EQ(acc_read(&open, c.after, &kept.record), 0);
        RecordHolder fresh;
        ASSERT_EQ(acc_read(&open, c.after, &fresh.record), 0);
        expect_same_value(kept.record.values[COL_NOTE], fresh.record.values[COL_NOTE]);
        if (fresh.record.values[COL_NOTE].kind != ACCESS_VALUE_MEMO)
            ASSERT_EQ(acc_read(&open, c.after + 1, &kept.record), 0);  // the memo after the gap
        EXPECT_EQ(kept.record.values[COL_NOTE].bytes == buffer, c.same_buffer);
    }
    EXPECT_EQ(acc_close(&open), 0);
}

// A record marked decimal_only reads every N and F value as a fresh read
// does, the double alone left 0, and keeps the mark through a failed read
// and acc_record_free.
TEST_F(AccessTest, DecimalOnlyRecordsCarryTheTextsWithoutTheDouble)
{
    std::vector<Row> rows = plain_rows();
    struct Case {
        const char* amount;
        const char* rate;
    };
    const Case cases[] = {{"  -12.50", "   1.5E+3"}, {"    .5", "-.25"}, {"1,50", "1.2.3"}, {"", "7."}, {"+3", "1E"}};
    for (const Case& c : cases) {
        Row row = rows[0];
        row.fields[COL_AMOUNT] = c.amount;
        row.fields[COL_RATE] = c.rate;
        rows.push_back(row);
    }
    build_table(base(), rows);
    AccessTable open{};
    ASSERT_GE(acc_open(&open, table().c_str(), ACCESS_READ_ONLY, 0), 0);
    RecordHolder texts;
    texts.record.decimal_only = true;
    for (uint32_t n = 1; n <= rows.size(); ++n) {
        SCOPED_TRACE("record " + std::to_string(n));
        RecordHolder read;
        ASSERT_EQ(acc_read(&open, n, &read.record), 0);
        ASSERT_EQ(acc_read(&open, n, &texts.record), 0);
        for (int32_t i : {COL_AMOUNT, COL_RATE}) {
            AccessValue expected = read.record.values[i];
            const AccessValue& got = texts.record.values[i];
            EXPECT_EQ(got.number, 0.0);
            expected.number = 0.0;
            expect_same_value(got, expected);
        }
    }
    EXPECT_NE(read_number_of(open, 1), 0.0);  // an unmarked record has the double
    EXPECT_EQ(acc_read(&open, 99, &texts.record), XDB_E_REPOSITION);
    EXPECT_TRUE(texts.record.decimal_only);
    acc_record_free(&texts.record);
    EXPECT_TRUE(texts.record.decimal_only);
    ASSERT_EQ(acc_read(&open, 1, &texts.record), 0);
    EXPECT_STREQ(texts.record.values[COL_AMOUNT].decimal, "30.00");
    EXPECT_EQ(texts.record.values[COL_AMOUNT].number, 0.0);
    EXPECT_EQ(acc_close(&open), 0);
}
