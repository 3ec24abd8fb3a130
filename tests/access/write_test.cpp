// Writing through the access layer: values of every type into their stored
// forms, the tags kept true after each write, the same bytes as the exports
// write, read-only and shared opens.
#include <cstring>
#include <deque>

#include "access_fixture.h"
#include "xdb.h"

using namespace accesstest;

namespace {

// Inputs point at their bytes: the texts of a test live as long as it.
const std::string&
kept(std::string text)
{
    static std::deque<std::string> texts;
    texts.push_back(std::move(text));
    return texts.back();
}

AccessInput
text_in(const std::string& given)
{
    const std::string& text = kept(given);
    AccessInput in{};
    in.kind = ACCESS_INPUT_TEXT;
    in.bytes = reinterpret_cast<const uint8_t*>(text.data());
    in.length = static_cast<uint32_t>(text.size());
    return in;
}

AccessInput
number_in(const char* decimal)
{
    AccessInput in{};
    in.kind = ACCESS_INPUT_NUMBER;
    in.decimal = decimal;
    return in;
}

AccessInput
date_in(int32_t year, int32_t month, int32_t day)
{
    AccessInput in{};
    in.kind = ACCESS_INPUT_DATE;
    in.year = year;
    in.month = month;
    in.day = day;
    return in;
}

AccessInput
logical_in(bool value)
{
    AccessInput in{};
    in.kind = ACCESS_INPUT_LOGICAL;
    in.logical = value;
    return in;
}

AccessInput
memo_in(const std::string& given)
{
    const std::string& bytes = kept(given);
    AccessInput in{};
    in.kind = ACCESS_INPUT_MEMO;
    in.bytes = reinterpret_cast<const uint8_t*>(bytes.data());
    in.length = static_cast<uint32_t>(bytes.size());
    return in;
}

AccessInput
kind_in(int32_t kind)
{
    AccessInput in{};
    in.kind = kind;
    return in;
}

std::string
stored_of(const AccessValue& value)
{
    return std::string(reinterpret_cast<const char*>(value.stored), value.stored_length);
}

// Tags open in tag-table order: AMOUNT (descending), BORN, NAME.
constexpr int32_t TAG_NAME = 2;

// The tree checker (strict: every tree here is the engine's) and the
// keys-versus-records check of every tag, deleted records keeping keys.
void
expect_tags_true(const AccessTable& table)
{
    for (int32_t t = 0; t < table.tag_count; ++t) {
        SCOPED_TRACE("tag " + std::to_string(t));
        char why[200] = {};
        EXPECT_EQ(mdx_tag_verify(table.tag_handles[t], VERIFY_STRICT, why, sizeof why), 0) << why;
        EXPECT_EQ(mdx_tag_verify_records(table.tag_handles[t], table.table_handle, VERIFY_DELETED_RECORDS, why,
                                         sizeof why),
                  0)
            << why;
    }
}

// A full row of the fixture table.
std::vector<AccessInput>
row(const std::string& name, const char* amount, const char* rate, AccessInput born, bool ok, const std::string& note)
{
    return {text_in(name), number_in(amount), number_in(rate), born, logical_in(ok), memo_in(note)};
}

class AccessWriteTest : public AccessTest {
protected:
    void open(int32_t mode = ACCESS_EXCLUSIVE)
    {
        build_table(base(), plain_rows());
        ASSERT_EQ(acc_open(&table_, table().c_str(), mode, mode == ACCESS_SHARED ? 2 : 0), 0);
    }
    void TearDown() override
    {
        if (table_.table_handle >= 0)
            EXPECT_EQ(acc_close(&table_), 0);
        AccessTest::TearDown();
    }
    AccessTable table_{};
};

}  // namespace

// Numbers are written from their decimal digits into the field's width and
// decimals: AMOUNT is N(8,2), RATE F(10,3).
TEST_F(AccessWriteTest, NumbersAreWrittenFromTheirDigitsRoundedHalfAwayFromZero)
{
    open();
    struct Case {
        const char* name;
        const char* decimal;
        Status expect;
        const char* stored;  // AMOUNT's bytes
    } cases[] = {
        {"as many decimals", "12.50", 0, "   12.50"},
        {"fewer decimals", "7", 0, "    7.00"},
        {"plus sign and a point first", "+.5", 0, "    0.50"},
        {"point last", "5.", 0, "    5.00"},
        {"negative", "-3.25", 0, "   -3.25"},
        // 1.005 has no double: printf of the nearest one gives 1.00.
        {"half rounds up", "1.005", XDB_W_NUMERIC_ROUNDED, "    1.01"},
        {"negative half rounds away from zero", "-2.345", XDB_W_NUMERIC_ROUNDED, "   -2.35"},
        {"below half rounds down", "2.3449999", XDB_W_NUMERIC_ROUNDED, "    2.34"},
        {"carry through every digit", "99.995", XDB_W_NUMERIC_ROUNDED, "  100.00"},
        {"zeros dropped are no rounding", "4.2000", 0, "    4.20"},
        {"rounds to zero without a sign", "-0.004", XDB_W_NUMERIC_ROUNDED, "    0.00"},
        {"exponent", "1.5E3", 0, " 1500.00"},
        {"negative exponent", "25e-2", 0, "    0.25"},
        {"exponent with rounding", "123456e-5", XDB_W_NUMERIC_ROUNDED, "    1.23"},
        {"widest that fits", "99999.99", 0, "99999.99"},
        {"negative widest", "-9999.99", 0, "-9999.99"},
        {"leading zeros", "000012.3", 0, "   12.30"},
        {"too wide", "100000", XDB_E_BAD_DATA, nullptr},
        {"too wide after rounding", "99999.995", XDB_E_BAD_DATA, nullptr},
        {"negative too wide", "-10000", XDB_E_BAD_DATA, nullptr},
        {"huge exponent", "1e99999999999", XDB_E_BAD_DATA, nullptr},
        {"no digits", "-.", XDB_E_BAD_DATA, nullptr},
        {"two points", "1.2.3", XDB_E_BAD_DATA, nullptr},
        {"exponent without digits", "1e", XDB_E_BAD_DATA, nullptr},
        {"blanks", " 1", XDB_E_BAD_DATA, nullptr},
        {"empty", "", XDB_E_BAD_DATA, nullptr},
        {"hex", "0x10", XDB_E_BAD_DATA, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AccessInput> in = row("N", c.decimal, "1", date_in(2000, 1, 1), true, "");
        uint32_t count_before = 0;
        ASSERT_EQ(dbf_record_count(table_.table_handle, &count_before), 0);
        uint32_t number = 0;
        int32_t fault = 0;
        ASSERT_EQ(acc_append(&table_, in.data(), COL_COUNT, &number, &fault), c.expect);
        uint32_t count_after = 0;
        ASSERT_EQ(dbf_record_count(table_.table_handle, &count_after), 0);
        if (c.expect < 0) {
            EXPECT_EQ(fault, COL_AMOUNT);
            EXPECT_EQ(count_after, count_before) << "a refused value writes no record";
            continue;
        }
        EXPECT_EQ(fault, -1);
        RecordHolder held;
        ASSERT_EQ(acc_read(&table_, number, &held.record), 0);
        EXPECT_EQ(stored_of(held.record.values[COL_AMOUNT]), c.stored);
        EXPECT_EQ(held.record.values[COL_AMOUNT].kind, ACCESS_VALUE_NUMBER);
    }
    expect_tags_true(table_);
}

// Every digit of a number that a double cannot hold reaches the field; the
// numeric tag's key is built from it as the engine builds every key.
TEST_F(AccessTest, SixteenDigitsAreWrittenExactly)
{
    AccessFieldSpec fields[] = {{"BIG", 'N', 20, 0}, {"SMALL", 'N', 20, 4}};
    AccessTagSpec tags[] = {{"BIG", "BIG", 'N', 0, false, false, nullptr}};
    ASSERT_EQ(acc_create(table().c_str(), fields, 2, tags, 1, 0), 0);
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_EXCLUSIVE, 0), 0);
    // 2^53 + 1 has no double; the nearest is 9007199254740992.
    AccessInput in[] = {number_in("9007199254740993"), number_in("1234567890123.4567")};
    uint32_t number = 0;
    ASSERT_EQ(acc_append(&open, in, 2, &number, nullptr), 0);
    RecordHolder held;
    ASSERT_EQ(acc_read(&open, number, &held.record), 0);
    EXPECT_EQ(stored_of(held.record.values[0]), "    9007199254740993");
    EXPECT_EQ(stored_of(held.record.values[1]), "  1234567890123.4567");
    expect_tags_true(open);
    EXPECT_EQ(acc_close(&open), 0);
}

TEST_F(AccessWriteTest, ValuesOfEveryTypeAreCheckedBeforeAnythingIsWritten)
{
    open();
    const std::string ten = "0123456789";
    struct Case {
        const char* name;
        int32_t field;
        AccessInput input;
        Status expect;
        const char* stored;  // the field's bytes after an accepted write
    } cases[] = {
        {"text", COL_NAME, text_in("Zed"), 0, "Zed       "},
        {"text of the field's length", COL_NAME, text_in(ten), 0, "0123456789"},
        {"text one byte too long", COL_NAME, text_in(ten + "X"), XDB_E_FIELD_LENGTH, nullptr},
        {"blank text", COL_NAME, kind_in(ACCESS_INPUT_BLANK), 0, "          "},
        {"a number for a text", COL_NAME, number_in("1"), XDB_E_FIELD_TYPE, nullptr},
        {"date", COL_BORN, date_in(2024, 2, 29), 0, "20240229"},
        {"first day", COL_BORN, date_in(1, 1, 1), 0, "00010101"},
        {"29 February of a common year", COL_BORN, date_in(2023, 2, 29), XDB_E_INVALID_DATE, nullptr},
        {"1900 was no leap year", COL_BORN, date_in(1900, 2, 29), XDB_E_INVALID_DATE, nullptr},
        {"month 13", COL_BORN, date_in(2024, 13, 1), XDB_E_INVALID_DATE, nullptr},
        {"day 0", COL_BORN, date_in(2024, 1, 0), XDB_E_INVALID_DATE, nullptr},
        {"year 10000", COL_BORN, date_in(10000, 1, 1), XDB_E_INVALID_DATE, nullptr},
        {"blank date", COL_BORN, kind_in(ACCESS_INPUT_BLANK), 0, "        "},
        {"true", COL_OK, logical_in(true), 0, "T"},
        {"false", COL_OK, logical_in(false), 0, "F"},
        {"blank logical", COL_OK, kind_in(ACCESS_INPUT_BLANK), 0, " "},
        {"text for a logical", COL_OK, text_in("T"), XDB_E_FIELD_TYPE, nullptr},
        {"F field with an exponent", COL_RATE, number_in("-1.25e1"), 0, "   -12.500"},
        {"blank number", COL_RATE, kind_in(ACCESS_INPUT_BLANK), 0, "          "},
        {"bytes for a memo field", COL_NOTE, kind_in(ACCESS_INPUT_BYTES), XDB_E_FIELD_TYPE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AccessInput> in = row("Base", "1", "2", date_in(2000, 1, 1), true, "memo");
        in[static_cast<size_t>(c.field)] = c.input;
        std::vector<uint8_t> memo_before = xdbtest::read_file(base() + ".dbt");
        uint32_t number = 0;
        int32_t fault = -1;
        ASSERT_EQ(acc_append(&table_, in.data(), COL_COUNT, &number, &fault), c.expect);
        if (c.expect < 0) {
            EXPECT_EQ(fault, c.field);
            EXPECT_EQ(xdbtest::read_file(base() + ".dbt"), memo_before) << "no memo is written for a refused row";
            continue;
        }
        RecordHolder held;
        ASSERT_EQ(acc_read(&table_, number, &held.record), 0);
        EXPECT_EQ(stored_of(held.record.values[c.field]), c.stored);
        EXPECT_EQ(text_of(held.record.values[COL_NOTE]), "memo");
    }
    std::vector<AccessInput> short_row(COL_COUNT - 1, kind_in(ACCESS_INPUT_KEEP));
    uint32_t number = 0;
    EXPECT_EQ(acc_append(&table_, short_row.data(), COL_COUNT - 1, &number, nullptr), XDB_E_FIELD_COUNT);
    expect_tags_true(table_);
}

// Memos are new, rewritten over their blocks, or emptied; the tags follow
// every rewrite, deleted records keep their keys and a recall keeps them.
TEST_F(AccessWriteTest, RewritesDeletionsAndRecallsKeepEveryTagTrue)
{
    open();
    struct Step {
        const char* name;
        uint32_t record;
        std::vector<AccessInput> inputs;  // empty: delete (keep_flag false) or recall
        bool recall;
        const char* name_after;
        const char* note_after;  // nullptr: no memo
    };
    AccessInput keep = kind_in(ACCESS_INPUT_KEEP);
    std::vector<Step> steps = {
        {"a new memo where there was none", 2,
         {keep, keep, keep, keep, keep, memo_in("new memo for Alice")}, false, "Alice", "new memo for Alice"},
        {"a memo rewritten longer", 1, {keep, keep, keep, keep, keep, memo_in(std::string(700, 'L'))}, false,
         "Carol", nullptr},
        {"a memo rewritten shorter", 1, {keep, keep, keep, keep, keep, memo_in("short")}, false, "Carol", "short"},
        {"a memo emptied", 3, {keep, keep, keep, keep, keep, memo_in("")}, false, "Eve", nullptr},
        {"every key changes", 4,
         {text_in("Aaron"), number_in("-50"), keep, date_in(1950, 6, 1), keep, keep}, false, "Aaron", nullptr},
        {"deleted", 5, {}, false, "Dave", "longer memo text"},
        {"a deleted record rewritten", 5, {text_in("Zoe"), number_in("12.34"), keep, keep, keep, keep}, false,
         "Zoe", "longer memo text"},
        {"recalled", 5, {}, true, "Zoe", "longer memo text"},
        {"a date blanked", 2, {keep, keep, keep, kind_in(ACCESS_INPUT_BLANK), keep, keep}, false, "Alice",
         "new memo for Alice"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (!s.inputs.empty()) {
            ASSERT_EQ(acc_rewrite(&table_, s.record, s.inputs.data(), COL_COUNT, nullptr), 0);
        } else if (s.recall) {
            ASSERT_EQ(acc_undelete(&table_, s.record), 0);
        } else {
            ASSERT_EQ(acc_delete(&table_, s.record), 0);
        }
        RecordHolder held;
        ASSERT_EQ(acc_read(&table_, s.record, &held.record), 0);
        EXPECT_EQ(text_of(held.record.values[COL_NAME]), pad(s.name_after, 10));
        const AccessValue& note = held.record.values[COL_NOTE];
        if (s.note_after)
            EXPECT_EQ(text_of(note), s.note_after);
        else if (std::string(s.name) == "a memo rewritten longer")
            EXPECT_EQ(text_of(note), std::string(700, 'L'));
        else
            EXPECT_EQ(note.kind, ACCESS_VALUE_NONE);
        EXPECT_EQ(held.record.deleted, std::string(s.name) == "deleted" ||
                                           std::string(s.name) == "a deleted record rewritten");
        expect_tags_true(table_);
    }
    // Aaron's new key leads the name tag; the walk reads him first.
    RecordHolder first;
    ASSERT_EQ(acc_walk(&table_, TAG_NAME, ACCESS_FIRST, &first.record), 0);
    EXPECT_EQ(first.record.number, 4u);
    // The rewrite that grew Carol's memo put the old blocks on the free
    // chain, and the shorter one went into them: the file did not grow past
    // what the long memo took.
    AccessMemoFacts facts{};
    ASSERT_EQ(acc_memo_facts(&table_, &facts), 0);
    EXPECT_LE(facts.block_count, 8u);
}

// A unique tag holds one entry per key; when the record holding it takes
// another key, the entry passes to the next record making the key, a
// deleted one too, since deleted records keep their keys.
TEST_F(AccessTest, AUniqueTagsEntryPassesToTheNextRecordWithTheKey)
{
    AccessFieldSpec fields[] = {{"CODE", 'C', 4, 0}, {"N", 'N', 4, 0}};
    AccessTagSpec tags[] = {{"CODE", "CODE", 'C', 4, true, false, nullptr},
                            {"N", "N", 'N', 0, false, true, nullptr}};
    ASSERT_EQ(acc_create(table().c_str(), fields, 2, tags, 2, 0), 0);
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_EXCLUSIVE, 0), 0);
    for (const char* n : {"1", "2", "3"}) {
        AccessInput in[] = {text_in("AAAA"), number_in(n)};
        uint32_t number = 0;
        ASSERT_EQ(acc_append(&open, in, 2, &number, nullptr), 0);
    }
    expect_tags_true(open);
    ASSERT_EQ(acc_delete(&open, 2), 0);
    AccessInput keep = kind_in(ACCESS_INPUT_KEEP);
    AccessInput to_b[] = {text_in("BBBB"), keep};
    ASSERT_EQ(acc_rewrite(&open, 1, to_b, 2, nullptr), 0);
    expect_tags_true(open);
    AccessKey key{};
    key.kind = ACCESS_VALUE_TEXT;
    key.bytes = reinterpret_cast<const uint8_t*>("AAAA");
    key.length = 4;
    RecordHolder found;
    ASSERT_EQ(acc_search(&open, 0, &key, ACCESS_SEARCH_EXACT, &found.record), 0);
    EXPECT_EQ(found.record.number, 2u) << "the deleted record 2 comes before record 3";
    // A rewrite to a key that the unique tag holds for another record says so.
    AccessInput to_a[] = {text_in("AAAA"), keep};
    EXPECT_EQ(acc_rewrite(&open, 1, to_a, 2, nullptr), XDB_W_ALREADY_EXISTS);
    expect_tags_true(open);
    EXPECT_EQ(acc_close(&open), 0);
}

TEST_F(AccessTest, ReadOnlyOpensRefuseEveryWrite)
{
    build_table(base(), plain_rows());
    std::vector<uint8_t> before = xdbtest::read_file(table());
    std::vector<uint8_t> memo_before = xdbtest::read_file(base() + ".dbt");
    std::vector<uint8_t> index_before = xdbtest::read_file(base() + ".mdx");
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_READ_ONLY, 0), 0);
    std::vector<AccessInput> in = row("New", "1", "1", date_in(2000, 1, 1), true, "a memo");
    uint32_t number = 0;
    EXPECT_EQ(acc_append(&open, in.data(), COL_COUNT, &number, nullptr), XDB_E_READ_ONLY);
    EXPECT_EQ(acc_rewrite(&open, 1, in.data(), COL_COUNT, nullptr), XDB_E_READ_ONLY);
    EXPECT_EQ(acc_delete(&open, 1), XDB_E_READ_ONLY);
    EXPECT_EQ(acc_undelete(&open, 1), XDB_E_READ_ONLY);
    EXPECT_EQ(acc_close(&open), 0);
    EXPECT_EQ(xdbtest::read_file(table()), before);
    EXPECT_EQ(xdbtest::read_file(base() + ".dbt"), memo_before);
    EXPECT_EQ(xdbtest::read_file(base() + ".mdx"), index_before);
}

// A table whose file ends before the records its header counts opens with
// 207 and reads, but takes no write and no rebuild of its tags: an append
// at the count would extend the file to it. A file that only lacks its end-of-file byte is whole.
TEST_F(AccessTest, ATableShorterThanItsCountRefusesEveryWrite)
{
    struct Case {
        const char* name;
        uint32_t count;   // the header's record count (the table holds 5)
        int64_t cut;      // bytes taken off the file's end (its 0x1A included)
        bool missing;
    };
    const Case cases[] = {
        {"one record more than the file holds", 6, 0, true},
        {"a count far past the file", 100000000, 0, true},
        {"the last record cut by a byte", 5, 2, true},
        {"no end-of-file byte", 5, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build_table(base(), plain_rows());
        std::vector<uint8_t> bytes = xdbtest::read_file(table());
        for (int i = 0; i < 4; ++i)
            bytes[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(c.count >> (8 * i));
        bytes.resize(bytes.size() - static_cast<size_t>(c.cut));
        xdbtest::write_file(table(), bytes);
        std::vector<uint8_t> memo_before = xdbtest::read_file(base() + ".dbt");
        std::vector<uint8_t> index_before = xdbtest::read_file(base() + ".mdx");
        for (int32_t mode : {ACCESS_EXCLUSIVE, ACCESS_SHARED}) {
            SCOPED_TRACE(mode == ACCESS_SHARED ? "shared" : "exclusive");
            AccessTable open{};
            ASSERT_EQ(acc_open(&open, table().c_str(), mode, 0), c.missing ? XDB_W_FILE_LENGTH : 0);
            EXPECT_EQ(open.records_missing, c.missing ? 1 : 0);
            RecordHolder first;
            EXPECT_GE(acc_read(&open, 1, &first.record), 0);
            std::vector<AccessInput> in = row("New", "1", "1", date_in(2000, 1, 1), true, "a memo");
            uint32_t number = 0;
            if (c.missing) {
                EXPECT_EQ(acc_append(&open, in.data(), COL_COUNT, &number, nullptr), XDB_E_CORRUPTED);
                EXPECT_EQ(acc_rewrite(&open, 1, in.data(), COL_COUNT, nullptr), XDB_E_CORRUPTED);
                EXPECT_EQ(acc_delete(&open, 1), XDB_E_CORRUPTED);
                EXPECT_EQ(acc_undelete(&open, 1), XDB_E_CORRUPTED);
            }
            EXPECT_EQ(acc_close(&open), 0);
            if (c.missing) {
                EXPECT_EQ(xdbtest::read_file(table()), bytes);
                EXPECT_EQ(xdbtest::read_file(base() + ".dbt"), memo_before);
                EXPECT_EQ(xdbtest::read_file(base() + ".mdx"), index_before);
            }
        }
        if (c.missing) {
            AccessRebuild rebuilt{};
            EXPECT_EQ(acc_rebuild(table().c_str(), nullptr, &rebuilt), XDB_E_CORRUPTED);
            EXPECT_EQ(xdbtest::read_file(base() + ".mdx"), index_before);
        }
        if (!c.missing) {
            AccessTable open{};
            ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_EXCLUSIVE, 0), 0);
            std::vector<AccessInput> in = row("New", "1", "1", date_in(2000, 1, 1), true, "a memo");
            uint32_t number = 0;
            EXPECT_EQ(acc_append(&open, in.data(), COL_COUNT, &number, nullptr), 0);
            EXPECT_EQ(number, 6u);
            EXPECT_EQ(acc_close(&open), 0);
        }
    }
}

// Bytes of the tag header of tag `number` (from 1) in an index file's bytes.
static size_t
tag_header_of(const std::vector<uint8_t>& index, size_t number)
{
    return static_cast<size_t>(get_u32le(index.data() + MDX_TAG_TABLE_OFFSET + number * MDX_TAG_ENTRY_SIZE +
                                         MDX_TE_HEADER_PAGE)) *
           MDX_UNIT_SIZE;
}

// Every tag of the open table but `damaged` passes the strict checker and
// holds the key of every record.
static void
expect_sound_but(const AccessTable& open, int32_t damaged)
{
    for (int32_t t = 0; t < open.tag_count; ++t) {
        if (t == damaged)
            continue;
        SCOPED_TRACE("tag " + std::to_string(t));
        char why[200] = {};
        EXPECT_EQ(mdx_tag_verify(open.tag_handles[t], VERIFY_STRICT, why, sizeof why), 0) << why;
        EXPECT_EQ(mdx_tag_verify_records(open.tag_handles[t], open.table_handle, 0, why, sizeof why), 0) << why;
    }
}

// NAME's leaf root damaged into a branch whose rightmost child, where a key
// past "Eve" goes, is another tag's root (both tags have 16-byte entries):
// the append's descent in NAME stops there, and the other tags hold what
// they held plus the new record's keys.
TEST_F(AccessTest, AWriteThroughADamagedTreeChangesNoOtherTag)
{
    build_table(base(), plain_rows());
    std::vector<uint8_t> index = xdbtest::read_file(base() + ".mdx");
    size_t name_header = tag_header_of(index, TAG_NAME + 1);
    size_t root = static_cast<size_t>(get_u32le(index.data() + name_header + MDX_TH_ROOT)) * MDX_UNIT_SIZE;
    size_t entry = get_u16le(index.data() + name_header + MDX_TH_ENTRY_LENGTH);
    ASSERT_EQ(get_u16le(index.data() + root + PAGE_KEY_COUNT), 5u);
    ASSERT_EQ(get_u32le(index.data() + root + PAGE_HEADER_SIZE + 5 * entry), 0u) << "a leaf";
    uint32_t amount_root = get_u32le(index.data() + tag_header_of(index, 1) + MDX_TH_ROOT);
    put_u32le(index.data() + root + PAGE_HEADER_SIZE + 5 * entry, amount_root);
    xdbtest::write_file(base() + ".mdx", index);

    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_EXCLUSIVE, 0), 0);
    std::vector<AccessInput> in = row("Zed", "5", "1", date_in(2001, 2, 3), true, "");
    uint32_t number = 0;
    EXPECT_EQ(acc_append(&open, in.data(), COL_COUNT, &number, nullptr), XDB_E_CORRUPTED);
    expect_sound_but(open, TAG_NAME);
    EXPECT_EQ(acc_close(&open), 0);
}

// NAME's leaf root damaged into a branch whose rightmost child lies at the
// file's end, or across it: the appends of the other tags grow the file
// over that page. NAME's descents stop there, before and after the growth,
// and the other tags stay sound with every record's key.
TEST_F(AccessTest, APageThatTheFileGrowsOverStaysOutOfADamagedTree)
{
    build_table(base(), plain_rows());
    const std::vector<uint8_t> pristine = xdbtest::read_file(base() + ".mdx");
    const uint32_t file_units = get_u32le(pristine.data() + MDX_HDR_FILE_UNITS);
    for (uint32_t child : {file_units, file_units - 1}) {
        SCOPED_TRACE("child page " + std::to_string(child) + " of " + std::to_string(file_units) + " units");
        build_table(base(), plain_rows());
        std::vector<uint8_t> index = pristine;
        size_t name_header = tag_header_of(index, TAG_NAME + 1);
        size_t root = static_cast<size_t>(get_u32le(index.data() + name_header + MDX_TH_ROOT)) * MDX_UNIT_SIZE;
        size_t entry = get_u16le(index.data() + name_header + MDX_TH_ENTRY_LENGTH);
        put_u32le(index.data() + root + PAGE_HEADER_SIZE + 5 * entry, child);
        xdbtest::write_file(base() + ".mdx", index);

        AccessTable open{};
        ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_EXCLUSIVE, 0), 0);
        // Names past every key of the root go to its rightmost child.
        for (int32_t i = 0; i < 120; ++i) {
            std::string amount = std::to_string(i);
            std::vector<AccessInput> in =
                row("Zz" + std::to_string(100 + i), amount.c_str(), "1", date_in(2001, 2, 3), true, "");
            uint32_t number = 0;
            EXPECT_EQ(acc_append(&open, in.data(), COL_COUNT, &number, nullptr), XDB_E_CORRUPTED);
        }
        expect_sound_but(open, TAG_NAME);
        EXPECT_EQ(acc_close(&open), 0);
        EXPECT_GT(get_u32le(xdbtest::read_file(base() + ".mdx").data() + MDX_HDR_FILE_UNITS), child + 2)
            << "the file grew over the page";
    }
}

// A damaged file length in the index header, far past the file's end: a
// new page would be taken there, and the file extended by gigabytes. The
// write that needs a page is refused instead, the file keeps its length,
// check names the fault, and reindex writes a sound file.
TEST_F(AccessTest, AnIndexHeaderLongerThanItsFileGrowsNothing)
{
    build_table(base(), plain_rows());
    std::vector<uint8_t> index = xdbtest::read_file(base() + ".mdx");
    put_u32le(index.data() + MDX_HDR_FILE_UNITS, 0x40000000u);  // 512 GiB
    xdbtest::write_file(base() + ".mdx", index);
    auto index_faults = [&] {
        CheckHolder held;
        EXPECT_EQ(acc_check(table().c_str(), ACCESS_CHECK_STRICT, &held.check), 0);
        std::string faults;
        for (int32_t i = 0; i < held.check.count; ++i)
            if (held.check.findings[i].outcome == ACCESS_CHECK_FAULT)
                faults += std::string(held.check.findings[i].text) + "\n";
        return faults;
    };
    EXPECT_NE(index_faults().find("a new page would lie past its end"), std::string::npos) << index_faults();

    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_EXCLUSIVE, 0), XDB_W_FILE_LENGTH);
    // Appends until a tag's root is full and needs a page.
    Status status = 0;
    for (int32_t i = 0; i < 200 && status >= 0; ++i) {
        std::vector<AccessInput> in = row("N" + std::to_string(i), "1", "1", date_in(2000, 1, 1), true, "");
        uint32_t number = 0;
        status = acc_append(&open, in.data(), COL_COUNT, &number, nullptr);
    }
    EXPECT_EQ(status, XDB_E_CORRUPTED);
    EXPECT_EQ(acc_close(&open), 0);
    EXPECT_EQ(xdbtest::read_file(base() + ".mdx").size(), index.size());

    AccessRebuild rebuilt{};
    EXPECT_EQ(acc_rebuild(table().c_str(), nullptr, &rebuilt), 0) << rebuilt.reason;
    EXPECT_EQ(index_faults(), "");
}

// One opener writes while another reads the same files: each write is in
// the files at once, under the locks the engine takes.
TEST_F(AccessTest, ASharedOpenIsWrittenWhileAnotherOpenerReads)
{
    build_table(base(), plain_rows());
    AccessTable writer{}, reader{};
    ASSERT_EQ(acc_open(&writer, table().c_str(), ACCESS_SHARED, 2), 0);
    ASSERT_EQ(acc_open(&reader, table().c_str(), ACCESS_READ_ONLY, 0), 0);
    RecordHolder held;
    ASSERT_EQ(acc_walk(&reader, TAG_NAME, ACCESS_FIRST, &held.record), 0);
    EXPECT_EQ(text_of(held.record.values[COL_NAME]), pad("Alice", 10));

    std::vector<AccessInput> in = row("Abe", "5", "1", date_in(2001, 2, 3), false, "shared memo");
    uint32_t number = 0;
    ASSERT_EQ(acc_append(&writer, in.data(), COL_COUNT, &number, nullptr), 0);
    EXPECT_EQ(number, 6u);
    ASSERT_EQ(acc_walk(&reader, TAG_NAME, ACCESS_FIRST, &held.record), 0);
    EXPECT_EQ(held.record.number, 6u);
    EXPECT_EQ(text_of(held.record.values[COL_NOTE]), "shared memo");

    AccessInput keep = kind_in(ACCESS_INPUT_KEEP);
    std::vector<AccessInput> rename = {text_in("Zack"), keep, keep, keep, keep, memo_in("rewritten")};
    ASSERT_EQ(acc_rewrite(&writer, 6, rename.data(), COL_COUNT, nullptr), 0);
    ASSERT_EQ(acc_walk(&reader, TAG_NAME, ACCESS_LAST, &held.record), 0);
    EXPECT_EQ(held.record.number, 6u);
    EXPECT_EQ(text_of(held.record.values[COL_NOTE]), "rewritten");
    ASSERT_EQ(acc_delete(&writer, 6), 0);
    ASSERT_EQ(acc_read(&reader, 6, &held.record), 0);
    EXPECT_TRUE(held.record.deleted);
    expect_tags_true(reader);
    EXPECT_EQ(acc_close(&reader), 0);
    EXPECT_EQ(acc_close(&writer), 0);
}

// The same appends and rewrites through the exports and through the access
// layer give the same three files, byte for byte.
TEST_F(AccessTest, AppendsAndRewritesWriteTheBytesTheExportsWrite)
{
    xdbtest::TempDir other;
    std::string exported = other.file("t");
    build_table(base(), plain_rows());
    build_table(exported, plain_rows());

    AccessTable by_exports{};
    ASSERT_EQ(acc_open(&by_exports, (exported + ".dbf").c_str(), ACCESS_EXCLUSIVE, 0), 0);
    int32_t t = by_exports.table_handle, m = by_exports.memo_handle;
    auto put = [&](int32_t field, const void* value, char type) {
        ASSERT_GE(XDBPutFieldData(t, m, value, type, field, nullptr, nullptr), 0);
    };
    double amount = -3.25, rate = 1234.5;
    put(COL_NAME, "Frank", 'C');
    put(COL_AMOUNT, &amount, 'N');
    put(COL_RATE, &rate, 'F');
    put(COL_BORN, "19991231", 'D');
    put(COL_OK, "F", 'L');
    put(COL_NOTE, "a memo of Frank", 'M');
    int32_t number = 0;
    ASSERT_EQ(XDBInsertRecordAndTagsForVRN(t, nullptr, &number, 0, by_exports.tag_handles, by_exports.tag_count), 0);
    // Record 2 rewritten with a new name and amount, its memo kept.
    ASSERT_GE(dbf_read_record(t, nullptr, 2), 0);
    double new_amount = 77.0;
    put(COL_NAME, "Adam", 'C');
    put(COL_AMOUNT, &new_amount, 'N');
    ASSERT_GE(XDBUpdateRecord(t, by_exports.tag_handles[0], nullptr, 2, 0), 0);
    ASSERT_EQ(acc_close(&by_exports), 0);

    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_EXCLUSIVE, 0), 0);
    std::vector<AccessInput> in = row("Frank", "-3.25", "1234.5", date_in(1999, 12, 31), false, "a memo of Frank");
    uint32_t appended = 0;
    ASSERT_EQ(acc_append(&open, in.data(), COL_COUNT, &appended, nullptr), 0);
    EXPECT_EQ(appended, static_cast<uint32_t>(number));
    AccessInput keep = kind_in(ACCESS_INPUT_KEEP);
    std::vector<AccessInput> change = {text_in("Adam"), number_in("77"), keep, keep, keep, keep};
    ASSERT_EQ(acc_rewrite(&open, 2, change.data(), COL_COUNT, nullptr), 0);
    ASSERT_EQ(acc_close(&open), 0);

    for (const char* extension : {".dbf", ".dbt", ".mdx"}) {
        SCOPED_TRACE(extension);
        EXPECT_EQ(xdbtest::read_file(base() + extension), xdbtest::read_file(exported + extension));
    }
}

TEST_F(AccessTest, CreateWritesFieldsMemoFileLanguageDriverAndTags)
{
    AccessFieldSpec fields[] = {{"NAME", 'C', 20, 0}, {"BORN", 'D', 8, 0}, {"SALARY", 'N', 10, 2},
                                {"ACTIVE", 'L', 1, 0}, {"NOTES", 'M', 10, 0}, {"PIC", 'B', 10, 0}};
    AccessTagSpec tags[] = {{"NAME", "NAME", 'C', 20, false, false, nullptr},
                            {"BORN", "BORN", 'D', 8, false, true, ""},
                            {"SALARY", "SALARY", 'N', 0, true, false, nullptr},
                            {"BOTH", "NAME+DTOC(BORN)", 'C', 28, false, false, nullptr}};
    ASSERT_EQ(acc_create(table().c_str(), fields, 6, tags, 4, 0x57), 0);
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_EXCLUSIVE, 0), 0);
    AccessHeader header{};
    ASSERT_EQ(acc_header(&open, &header), 0);
    EXPECT_EQ(header.language_driver, 0x57);
    EXPECT_TRUE(header.production_index);
    EXPECT_EQ(header.field_count, 6);
    EXPECT_EQ(header.record_count, 0u);
    EXPECT_GE(open.memo_handle, 0);
    ASSERT_EQ(open.tag_count, 4);
    struct Expect {
        const char* name;
        const char* expression;
        char key_type;
        bool unique;
        bool descending;
    } expect[] = {{"BORN", "BORN", 'D', false, true},
                  {"BOTH", "NAME+DTOC(BORN)", 'C', false, false},
                  {"NAME", "NAME", 'C', false, false},
                  {"SALARY", "SALARY", 'N', true, false}};
    for (int32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(expect[i].name);
        AccessTag tag{};
        ASSERT_EQ(acc_tag(&open, i, &tag), 0);
        EXPECT_STREQ(tag.name, expect[i].name);
        EXPECT_STREQ(tag.expression, expect[i].expression);
        EXPECT_EQ(tag.key_type, expect[i].key_type);
        EXPECT_EQ(tag.unique, expect[i].unique);
        EXPECT_EQ(tag.descending, expect[i].descending);
    }
    std::vector<AccessInput> in = {text_in("Ann"), date_in(1980, 5, 17), number_in("1000.5"), logical_in(true),
                                   memo_in("notes"), memo_in(std::string("\0\x01\x02", 3))};
    uint32_t number = 0;
    ASSERT_EQ(acc_append(&open, in.data(), 6, &number, nullptr), 0);
    RecordHolder held;
    ASSERT_EQ(acc_read(&open, 1, &held.record), 0);
    EXPECT_EQ(text_of(held.record.values[5]), std::string("\0\x01\x02", 3));
    expect_tags_true(open);
    EXPECT_EQ(acc_close(&open), 0);

    struct Refused {
        const char* name;
        AccessTagSpec tag;
        Status expect;
    } refused[] = {
        {"a filter", {"F", "NAME", 'C', 20, false, false, "ACTIVE"}, XDB_E_INVALID_COMMAND},
        {"a key type", {"F", "NAME", 'L', 20, false, false, nullptr}, XDB_E_KEY_TYPE},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(acc_create(dir_.file("other").c_str(), fields, 6, &r.tag, 1, 0), r.expect);
        EXPECT_FALSE(xdbtest::file_exists(dir_.file("other.dbf")));
    }
}

// A tag whose key cannot be built from the table's fields (a field it names
// was renamed in the header): an append or a recall is refused before the
// record is written, so that no record stands without its keys.
TEST_F(AccessTest, AWriteWhoseKeyCannotBeBuiltWritesNoRecord)
{
    const AccessFieldSpec fields[] = {{"NAME", 'C', 10, 0}, {"BORN", 'D', 8, 0}};
    const AccessTagSpec tags[] = {{"NAME", "NAME", 'C', 10, false, false, nullptr},
                                  {"NAMEBORN", "NAME+DTOS(BORN)", 'C', 18, false, false, nullptr}};
    ASSERT_EQ(acc_create(table().c_str(), fields, 2, tags, 2, 0), 0);
    AccessTable t{};
    ASSERT_EQ(acc_open(&t, table().c_str(), ACCESS_EXCLUSIVE, 0), 0);
    AccessInput inputs[2] = {{ACCESS_INPUT_TEXT, reinterpret_cast<const uint8_t*>("ANN"), 3, nullptr, 0, 0, 0, false},
                             {ACCESS_INPUT_DATE, nullptr, 0, nullptr, 2001, 2, 3, false}};
    uint32_t number = 0;
    ASSERT_EQ(acc_append(&t, inputs, 2, &number, nullptr), 0);
    ASSERT_EQ(acc_delete(&t, 1), 0);
    ASSERT_EQ(acc_close(&t), 0);
    // BORN becomes BORX: the second tag's expression names no field.
    std::vector<uint8_t> bytes = xdbtest::read_file(table());
    ASSERT_EQ(bytes[32 + 32 + 3], 'N');
    bytes[32 + 32 + 3] = 'X';
    xdbtest::write_file(table(), bytes);

    ASSERT_GE(acc_open(&t, table().c_str(), ACCESS_EXCLUSIVE, 0), 0);
    EXPECT_LT(acc_append(&t, inputs, 2, &number, nullptr), 0);
    EXPECT_LT(acc_undelete(&t, 1), 0);
    AccessHeader header{};
    ASSERT_EQ(acc_header(&t, &header), 0);
    EXPECT_EQ(header.record_count, 1u) << "no record was appended";
    RecordHolder held;
    ASSERT_EQ(acc_read(&t, 1, &held.record), 0);
    EXPECT_TRUE(held.record.deleted) << "the record stays deleted";
    ASSERT_EQ(acc_close(&t), 0);
}
