// Typed values of stored bytes, valid and not.
#include <cmath>
#include <cstdio>
#include <random>

#include "access_fixture.h"
#include "core/number.h"

using namespace accesstest;

namespace {

// What a case expects of one value. The kind decides which members count, so a case leaves out the
// later ones and they become null, 0 or false. {NONE, 0} therefore asks just for no value and no
// note.
struct Expect {
    int32_t kind;
    int32_t note;
    const char* decimal;  // NUMBER
    double number;
    int32_t year, month, day;  // DATE
    bool logical;              // LOGICAL
    const char* bytes;         // MEMO
};

// One case puts its bytes into one field of one record. The field number also picks the value that
// is checked after the read.
struct Case {
    const char* name;
    int32_t field;
    // A std::string rather than a C string, because some cases store zero bytes, and a C string
    // would end at the first of them.
    std::string stored;  // a memo to write when "#"
    Expect expect;
    const char* memo = "";
};

void
check_value(const AccessValue& value, const Case& c)
{
    EXPECT_EQ(value.kind, c.expect.kind);
    EXPECT_EQ(value.note, c.expect.note) << acc_note_text(value.note);
    if (value.kind == ACCESS_VALUE_NUMBER) {
        // The decimal is compared as text, so its form matters and not just its size: ".25" must
        // come back as "0.25" and "+3.00" as "3.00", while "1.5E+03" keeps its exponent.
        EXPECT_STREQ(value.decimal, c.expect.decimal);
        // This comparison allows a few units in the last place. The bit-for-bit check is in
        // NumbersReadAreTheNearestDoubleOfTheirDecimalText.
        EXPECT_DOUBLE_EQ(value.number, c.expect.number);
    }
    if (value.kind == ACCESS_VALUE_DATE) {
        EXPECT_EQ(value.year, c.expect.year);
        EXPECT_EQ(value.month, c.expect.month);
        EXPECT_EQ(value.day, c.expect.day);
    }
    if (value.kind == ACCESS_VALUE_LOGICAL)
        EXPECT_EQ(value.logical, c.expect.logical);
    if (value.kind == ACCESS_VALUE_MEMO) {
        EXPECT_EQ(text_of(value), c.expect.bytes);
        EXPECT_EQ(value.memo_kind, ACCESS_MEMO_TEXT);
    }
}

constexpr int32_t NONE = ACCESS_VALUE_NONE;
constexpr int32_t NUMBER = ACCESS_VALUE_NUMBER;
constexpr int32_t DATE = ACCESS_VALUE_DATE;
constexpr int32_t LOGICAL = ACCESS_VALUE_LOGICAL;
constexpr int32_t MEMO = ACCESS_VALUE_MEMO;

}  // namespace

// One record per case, with the case's bytes in its field and valid values
// elsewhere; the value of every other field must stay right too.
TEST_F(AccessTest, StoredBytesGiveTheirValueOrANote)
{
    const std::string long_memo(700, 'm');  // two blocks: block + 1 is no memo's start
    // The order of the cases is also the order of the records: case i becomes record i + 1. A note
    // of 0 beside NONE means a field that is properly blank, while bytes that make no sense give
    // NONE with a note saying why.
    const Case cases[] = {
        {"number", COL_AMOUNT, "12.50", {NUMBER, 0, "12.50", 12.5}},
        {"negative number", COL_AMOUNT, "-0.50", {NUMBER, 0, "-0.50", -0.5}},
        {"plus sign dropped", COL_AMOUNT, "+3.00", {NUMBER, 0, "3.00", 3.0}},
        {"leading point", COL_AMOUNT, ".25", {NUMBER, 0, "0.25", 0.25}},
        {"left-aligned number", COL_AMOUNT, "7.00    ", {NUMBER, 0, "7.00", 7.0}},
        {"blank number", COL_AMOUNT, "        ", {NONE, 0}},
        {"letters in a number", COL_AMOUNT, "12a.50", {NONE, ACCESS_NOTE_NOT_A_NUMBER}},
        {"two points", COL_AMOUNT, "1.2.3", {NONE, ACCESS_NOTE_NOT_A_NUMBER}},
        {"sign alone", COL_AMOUNT, "-", {NONE, ACCESS_NOTE_NOT_A_NUMBER}},
        {"overflow stars", COL_AMOUNT, "********", {NONE, ACCESS_NOTE_NOT_A_NUMBER}},
        {"blank inside", COL_AMOUNT, "1 2", {NONE, ACCESS_NOTE_NOT_A_NUMBER}},
        {"zero bytes", COL_AMOUNT, std::string(8, '\0'), {NONE, ACCESS_NOTE_NOT_A_NUMBER}},
        {"exponent", COL_RATE, "1.5E+03", {NUMBER, 0, "1.5E+03", 1500.0}},
        {"exponent without digits", COL_RATE, "1.5E", {NONE, ACCESS_NOTE_NOT_A_NUMBER}},
        {"many digits stay exact", COL_RATE, "0.10000001", {NUMBER, 0, "0.10000001", 0.10000001}},
        {"date", COL_BORN, "20240229", {DATE, 0, nullptr, 0, 2024, 2, 29}},
        {"blank date", COL_BORN, "        ", {NONE, 0}},
        {"29 February of a common year", COL_BORN, "20230229", {NONE, ACCESS_NOTE_IMPOSSIBLE_DATE}},
        {"month 13", COL_BORN, "20241301", {NONE, ACCESS_NOTE_IMPOSSIBLE_DATE}},
        {"day 0", COL_BORN, "20240100", {NONE, ACCESS_NOTE_IMPOSSIBLE_DATE}},
        {"zeros", COL_BORN, "00000000", {NONE, ACCESS_NOTE_IMPOSSIBLE_DATE}},
        {"the first day of year 0", COL_BORN, "00000101", {DATE, 0, nullptr, 0, 0, 1, 1}},
        {"29 February of year 0, a leap year", COL_BORN, "00000229", {DATE, 0, nullptr, 0, 0, 2, 29}},
        {"a day the Gregorian reform skipped", COL_BORN, "15821010", {DATE, 0, nullptr, 0, 1582, 10, 10}},
        {"letters in a date", COL_BORN, "2024AB01", {NONE, ACCESS_NOTE_NOT_A_DATE}},
        {"short date", COL_BORN, "202401", {NONE, ACCESS_NOTE_NOT_A_DATE}},
        {"T", COL_OK, "T", {LOGICAL, 0, nullptr, 0, 0, 0, 0, true}},
        {"y", COL_OK, "y", {LOGICAL, 0, nullptr, 0, 0, 0, 0, true}},
        {"F", COL_OK, "F", {LOGICAL, 0, nullptr, 0, 0, 0, 0, false}},
        {"n", COL_OK, "n", {LOGICAL, 0, nullptr, 0, 0, 0, 0, false}},
        {"?", COL_OK, "?", {NONE, 0}},
        {"blank logical", COL_OK, " ", {NONE, 0}},
        {"X", COL_OK, "X", {NONE, ACCESS_NOTE_NOT_A_LOGICAL}},
        {"zero byte logical", COL_OK, std::string(1, '\0'), {NONE, ACCESS_NOTE_NOT_A_LOGICAL}},
        {"memo", COL_NOTE, "#", {MEMO, 0, nullptr, 0, 0, 0, 0, false, "a memo\x1a with its bytes"},
         "a memo\x1a with its bytes"},
        {"blank memo", COL_NOTE, "", {NONE, 0}},
        {"block 0", COL_NOTE, "0", {NONE, 0}},
        {"block with letters", COL_NOTE, "12x", {NONE, ACCESS_NOTE_BLOCK_NOT_A_NUMBER}},
        {"negative block", COL_NOTE, "-3", {NONE, ACCESS_NOTE_BLOCK_NOT_A_NUMBER}},
        {"block past the end", COL_NOTE, "999", {NONE, ACCESS_NOTE_BLOCK_OUTSIDE}},
        {"block past 32 bits", COL_NOTE, "9999999999", {NONE, ACCESS_NOTE_BLOCK_NOT_A_NUMBER}},
    };
    std::vector<Row> rows;
    for (const Case& c : cases) {
        Row r = plain_rows()[0];
        // Clear the memo before the case's own bytes go in. Reversing these two lines would wipe
        // out the bytes of each case that tests COL_NOTE.
        r.fields[COL_NOTE] = "";
        r.fields[c.field] = c.stored;
        r.memo = c.memo;
        rows.push_back(r);
    }
    // A memo of two blocks, and a reference to its second block.
    Row spanning = plain_rows()[0];
    spanning.fields[COL_NOTE] = "#";
    spanning.memo = long_memo;
    // Added after all the cases, so the cases keep their record numbers and this row becomes
    // record std::size(cases) + 1.
    rows.push_back(spanning);
    build_table(base(), rows);

    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_READ_ONLY, 0), 0);
    // Records are numbered from 1 and the array from 0, hence i + 1 in the read.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        RecordHolder held;
        // Even bytes that make no sense must not fail the read: the status is 0 for every case,
        // and the trouble shows in the note of that one value.
        ASSERT_EQ(acc_read(&open, static_cast<uint32_t>(i + 1), &held.record), 0);
        ASSERT_EQ(held.record.field_count, COL_COUNT);
        const AccessValue& value = held.record.values[c.field];
        // The stored text stands as it is, whatever the value.
        std::string stored(reinterpret_cast<const char*>(value.stored), value.stored_length);
        // The stored text has the full width of the field, however short the case's text is: "-"
        // in COL_AMOUNT still gives 8 bytes.
        EXPECT_EQ(stored.size(), static_cast<size_t>(LENGTHS[c.field]));
        // Numbers and memo references are left out of the comparison with the padded text, which
        // leaves the date and logical cases. "202401", for example, must come back filled up to
        // the 8 bytes of its field.
        if (c.stored != "#" && c.field != COL_AMOUNT && c.field != COL_RATE && c.field != COL_NOTE)
            EXPECT_EQ(stored, pad(c.stored, stored.size()));
        check_value(value, c);
        // The neighbours keep their values.
        EXPECT_EQ(text_of(held.record.values[COL_NAME]), pad("Carol", 10));
        // A case for COL_OK has put its own byte there, so the neighbour check applies to the
        // other fields' cases.
        if (c.field != COL_OK) {
            EXPECT_EQ(held.record.values[COL_OK].kind, ACCESS_VALUE_LOGICAL);
            EXPECT_TRUE(held.record.values[COL_OK].logical);
        }
    }
    RecordHolder held;
    ASSERT_EQ(acc_read(&open, static_cast<uint32_t>(std::size(cases) + 1), &held.record), 0);
    const AccessValue& whole = held.record.values[COL_NOTE];
    // Stop here on a wrong kind, because the text and the block number taken below have a meaning
    // just for a memo.
    ASSERT_EQ(whole.kind, ACCESS_VALUE_MEMO);
    EXPECT_EQ(text_of(whole), long_memo);
    // Copied out as a plain number, since the reference "whole" points into the record's values
    // and the later read into the same holder replaces them.
    int32_t second_block = whole.memo_block + 1;
    // Close before the file is rewritten below, so that the second open reads the changed bytes
    // from the start.
    EXPECT_EQ(acc_close(&open), 0);

    // The same record pointing into the middle of that memo.
    std::vector<uint8_t> bytes = xdbtest::read_file(table());
    // The records begin after a 32-byte header, 32 bytes for each field and one closing byte. Each
    // record takes 48 bytes, and skipping one for each case leads to the spanning row.
    size_t record_start = static_cast<size_t>(32 + 32 * COL_COUNT + 1) + std::size(cases) * 48;
    std::string reference = std::to_string(second_block);
    // Right-align the number in the ten bytes of the reference: block 5 becomes nine blanks and
    // "5". A positive 32-bit number has at most ten digits, so the subtraction cannot go below
    // zero.
    reference = std::string(10 - reference.size(), ' ') + reference;
    // The reference is the last field and fills bytes 38 to 47 of the 48-byte record. Writing more
    // or fewer than ten bytes would spoil the next bytes or leave old digits behind.
    std::memcpy(bytes.data() + record_start + 38, reference.data(), 10);
    xdbtest::write_file(table(), bytes);
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_READ_ONLY, 0), 0);
    // The read itself still succeeds. The memo that cannot be read is reported in its own value,
    // through the kind, the note and a negative memo_status.
    ASSERT_EQ(acc_read(&open, static_cast<uint32_t>(std::size(cases) + 1), &held.record), 0);
    EXPECT_EQ(held.record.values[COL_NOTE].kind, ACCESS_VALUE_NONE);
    EXPECT_EQ(held.record.values[COL_NOTE].note, ACCESS_NOTE_MEMO_UNREADABLE);
    EXPECT_LT(held.record.values[COL_NOTE].memo_status, 0);
    // The block number is kept although no memo came of it, so a caller can tell which reference
    // failed.
    EXPECT_EQ(held.record.values[COL_NOTE].memo_block, second_block);
    EXPECT_EQ(acc_close(&open), 0);
}

TEST_F(AccessTest, RecordsByNumberCarryTheirDeletionFlag)
{
    std::vector<Row> rows = plain_rows();
    // Row 1 of the array is record 2, the one the "deleted" case reads.
    rows[1].deleted = true;
    build_table(base(), rows);
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_EXCLUSIVE, 0), 0);
    // Numbers on both sides of the valid range 1 to 5, and one with the top bit set, which would
    // turn negative if it were taken as a signed 32-bit number.
    struct Case {
        const char* name;
        uint32_t number;
        Status expect;
        bool deleted;
    } cases[] = {{"first", 1, 0, false},        {"deleted", 2, 0, true}, {"last", 5, 0, false},
                 {"0", 0, XDB_E_REPOSITION, false}, {"past the end", 6, XDB_E_REPOSITION, false},
                 {"past 31 bits", 0x80000000u, XDB_E_REPOSITION, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new holder for each case, so the null check below sees what this read left and no
        // values of an earlier case.
        RecordHolder held;
        ASSERT_EQ(acc_read(&open, c.number, &held.record), c.expect);
        if (c.expect != 0) {
            EXPECT_EQ(held.record.values, nullptr);
            continue;
        }
        EXPECT_EQ(held.record.number, c.number);
        // A deleted record is read like any other, with status 0. The deletion shows in the flag
        // byte '*' and in the bool made from it.
        EXPECT_EQ(held.record.deleted, c.deleted);
        EXPECT_EQ(held.record.flag, c.deleted ? '*' : ' ');
    }
    // A record read again over a filled one replaces it.
    RecordHolder held;
    // Record 1 fills the holder first, so that anything left of it would show up in the checks on
    // record 3.
    ASSERT_EQ(acc_read(&open, 1, &held.record), 0);
    ASSERT_EQ(acc_read(&open, 3, &held.record), 0);
    EXPECT_EQ(text_of(held.record.values[COL_NAME]), pad("Eve", 10));
    EXPECT_EQ(text_of(held.record.values[COL_NOTE]), "x");
    EXPECT_STREQ(held.record.values[COL_AMOUNT].decimal, "-2.00");
    EXPECT_EQ(acc_close(&open), 0);
}

TEST_F(AccessTest, ARecordRefilledByAScanKeepsItsMemoryAndNothingOfTheRecordBefore)
{
    build_table(base(), plain_rows());
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_READ_ONLY, 0), 0);
    RecordHolder held;
    ASSERT_EQ(acc_read(&open, 1, &held.record), 0);
    // Remember where the first read put the bytes. All records of a table have the same length, so
    // the later reads can use the same memory, and the loop checks that they do.
    const uint8_t* bytes = held.record.bytes;
    // The order matters, because each case is read over the one before it: 1, then 3, 4, 5 and 1
    // again. Record 4 has no memo and follows one that has; record 5 has no date and follows one
    // that has.
    struct Case {
        const char* name;
        uint32_t number;
        const char* name_value;
        int32_t note_kind;
        const char* memo;
    } cases[] = {
        {"a memo after a memo", 3, "Eve", ACCESS_VALUE_MEMO, "x"},
        {"no memo after a memo", 4, "Bob", ACCESS_VALUE_NONE, ""},
        {"a blank date after a date", 5, "Dave", ACCESS_VALUE_MEMO, "longer memo text"},
        {"the first again", 1, "Carol", ACCESS_VALUE_MEMO, "third"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(acc_read(&open, c.number, &held.record), 0);
        // The same address means that the buffer was filled again and not replaced.
        EXPECT_EQ(held.record.bytes, bytes);
        EXPECT_EQ(held.record.number, c.number);
        EXPECT_EQ(text_of(held.record.values[COL_NAME]), pad(c.name_value, 10));
        EXPECT_EQ(held.record.values[COL_NOTE].kind, c.note_kind);
        if (c.note_kind == ACCESS_VALUE_MEMO)
            EXPECT_EQ(text_of(held.record.values[COL_NOTE]), c.memo);
        else
            EXPECT_EQ(held.record.values[COL_NOTE].bytes, nullptr);
        bool blank_date = c.number == 5;
        EXPECT_EQ(held.record.values[COL_BORN].kind, blank_date ? ACCESS_VALUE_NONE : ACCESS_VALUE_DATE);
        // Record 4 had a date, so a year that was not cleared would still stand here.
        if (blank_date)
            EXPECT_EQ(held.record.values[COL_BORN].year, 0);
    }
    // A read that fails leaves it empty.
    EXPECT_EQ(acc_read(&open, 99, &held.record), XDB_E_REPOSITION);
    EXPECT_EQ(held.record.bytes, nullptr);
    EXPECT_EQ(held.record.values, nullptr);
    EXPECT_EQ(acc_close(&open), 0);
}

TEST_F(AccessTest, NumbersReadAreTheNearestDoubleOfTheirDecimalText)
{
    // Short numbers take a quicker way to their double than long ones: both
    // must give the full conversion's double, bit for bit.
    std::vector<Row> rows;
    // A fixed seed, so one build tests the same numbers on each run and a failure can be repeated.
    std::mt19937 random(11);
    // Forms the random numbers below do not produce: a bare leading point, exponents, zeros with a
    // sign.
    const char* fixed[] = {"0", "-0", "-0.00", ".5", "-.125", "99999.99", "0.1", "1e5", "-2.5E-3", "12345678",
                           "9.999999", "0.000001"};
    for (int i = 0; i < 3000; ++i) {
        Row r;
        r.fields[COL_NAME] = "N";
        char amount[16], rate[16];
        // Amounts from -50000.00 to 149999.99, so both signs occur.
        std::snprintf(amount, sizeof amount, "%.2f", static_cast<double>(random() % 20000000) / 100 - 50000);
        // Rates with 0 to 3 decimals, up to 99999.998. That is nine characters at most and fits
        // the ten kept below.
        std::snprintf(rate, sizeof rate, "%.*f", static_cast<int>(random() % 4), static_cast<double>(random() % 99999999) / 1000);
        // The first rows take the fixed texts and the rest the random ones. The fixed texts go
        // into the amount alone; their rates are random as well.
        r.fields[COL_AMOUNT] = i < static_cast<int>(std::size(fixed)) ? fixed[i] : amount;
        r.fields[COL_RATE] = std::string(rate).substr(0, 10);
        r.fields[COL_BORN] = "20000101";
        r.fields[COL_OK] = "T";
        rows.push_back(r);
    }
    build_table(base(), rows, false);
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_READ_ONLY, 0), 0);
    RecordHolder held;
    for (uint32_t n = 1; n <= rows.size(); ++n) {
        ASSERT_EQ(acc_read(&open, n, &held.record), 0);
        for (int field : {COL_AMOUNT, COL_RATE}) {
            const AccessValue& value = held.record.values[field];
            SCOPED_TRACE(rows[n - 1].fields[field]);
            ASSERT_EQ(value.kind, ACCESS_VALUE_NUMBER);
            // Converts the decimal the read returned, not the text put in the row, so the two
            // doubles compared come from the same digits.
            double full = num_parse(value.decimal, std::strlen(value.decimal));
            // Compares the bytes because == would take -0.0 and 0.0 as equal and so miss a lost
            // sign.
            ASSERT_EQ(std::memcmp(&value.number, &full, sizeof full), 0) << value.number << " " << full;
        }
    }
    EXPECT_EQ(acc_close(&open), 0);
}
