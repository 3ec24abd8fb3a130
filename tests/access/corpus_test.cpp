// Values of files written by other programs, read in place.
#include <filesystem>

#include "access_fixture.h"

using namespace accesstest;

namespace {

// Opens sample tables read-only through the access layer and reads their records from 1 to the
// count in the header. One test demands that no value carries a note; the other searches the memo
// values of a single table for a JPEG and checks its length and marks. Both get their paths here
// and assert that the file exists before opening it, so absent sample data fails with its path in
// the message.
std::string
corpus_path(const char* name)
{
    return xdbtest::corpus(name);
}

}  // namespace

// Sound files of other writers: every record reads, and no value of theirs
// carries a note.
TEST_F(AccessTest, CorpusValuesReadWithoutNotes)
{
    const char* tables[] = {
        "gem-fixtures/dbase_8b.dbf",        "gem-fixtures/dbase_83.dbf",
        "memo-layouts/dBaseIII.dbf",        "memo-layouts/dBaseIV.dbf",
        "memo-layouts/dBaseIII_nomemo.dbf", "memo-blocksizes/BDE_TEST_4_64.dbf",
        "java-fixtures/class.dbf",          "plc-project/ombstx/offline/00000001/SUBBLK.DBF",
        "plc-project/hOmSave7/s7hstatx/HATTRME1.DBF",
    };
    for (const char* name : tables) {
        SCOPED_TRACE(name);
        std::string path = corpus_path(name);
        ASSERT_TRUE(std::filesystem::exists(path)) << "corpus not found: " << path;
        AccessTable open{};
        // A warning is positive and passes here; only a negative status stops the test.
        ASSERT_GE(acc_open(&open, path.c_str(), ACCESS_READ_ONLY, 0), 0);
        AccessHeader header{};
        ASSERT_EQ(acc_header(&open, &header), 0);
        // With no records the loop below would pass without having checked a value.
        ASSERT_GT(header.record_count, 0u);
        for (uint32_t n = 1; n <= header.record_count; ++n) {
            // Declared inside the loop so that each record is freed before the next one is read.
            RecordHolder held;
            ASSERT_EQ(acc_read(&open, n, &held.record), 0) << "record " << n;
            for (int32_t i = 0; i < held.record.field_count; ++i) {
                const AccessValue& value = held.record.values[i];
                AccessField field{};
                ASSERT_EQ(acc_field(&open, i, &field), 0);
                EXPECT_EQ(value.note, ACCESS_NOTE_NONE)
                    << "record " << n << " field " << field.name << ": " << acc_note_text(value.note) << " ["
                    << std::string(reinterpret_cast<const char*>(value.stored), value.stored_length) << "]";
            }
        }
        EXPECT_EQ(acc_close(&open), 0);
    }
}

// A JPEG in a counted memo arrives whole, 0x1A inside it included, with its
// kind and its stored length.
TEST_F(AccessTest, CorpusBinaryMemoArrivesWhole)
{
    std::string path = corpus_path("memo-layouts/dBaseIV.dbf");
    ASSERT_TRUE(std::filesystem::exists(path)) << "corpus not found: " << path;
    AccessTable open{};
    ASSERT_GE(acc_open(&open, path.c_str(), ACCESS_READ_ONLY, 0), 0);
    AccessMemoFacts facts{};
    ASSERT_EQ(acc_memo_facts(&open, &facts), 0);
    EXPECT_EQ(facts.layout, ACCESS_MEMO_COUNTED);
    EXPECT_EQ(facts.block_size, 512u);
    AccessHeader header{};
    ASSERT_EQ(acc_header(&open, &header), 0);
    int32_t jpegs = 0;
    for (uint32_t n = 1; n <= header.record_count; ++n) {
        RecordHolder held;
        ASSERT_EQ(acc_read(&open, n, &held.record), 0);
        for (int32_t i = 0; i < held.record.field_count; ++i) {
            const AccessValue& value = held.record.values[i];
            // The length is tested before the two bytes are read, so an empty or one-byte memo is
            // skipped. 0xFF 0xD8 is the mark that starts a JPEG.
            if (value.kind != ACCESS_VALUE_MEMO || value.length < 2 || value.bytes[0] != 0xFF ||
                value.bytes[1] != 0xD8)
                continue;
            ++jpegs;
            // The stored length counts the memo's 8-byte block header too, so the data is 27305 -
            // 8 = 27297 bytes.
            EXPECT_EQ(value.length, 27305u - 8u);
            EXPECT_EQ(value.bytes[53], 0x1A);
            EXPECT_EQ(value.bytes[value.length - 2], 0xFF);
            EXPECT_EQ(value.bytes[value.length - 1], 0xD9);  // the JPEG's end mark
        }
    }
    // Without this count the test would pass when no memo was recognised as a JPEG.
    EXPECT_EQ(jpegs, 1);
    EXPECT_EQ(acc_close(&open), 0);
}
