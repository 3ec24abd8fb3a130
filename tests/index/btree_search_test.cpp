// Key search in every mode, walks past either end, filtering, the current
// key and the tag description.
#include <gtest/gtest.h>

#include "btree_support.h"

using namespace xdbtest;

namespace {

// Drives the index engine's search and walk calls on small tags whose contents are known, and
// checks three things after a call: the status, the key written back and the record number. Each
// test builds a fresh tag with make() or fill(), then goes through the fixture's search(), first()
// and next(), or calls the engine directly. A search or step leaves a position in the tag, and the
// next step goes on from it, so the order of calls within a test matters. key_current and the
// key_step calls take no handle: they work on the selected tag, which is why mdx_tag_select or
// tag_block() comes before them.
class BtreeSearch : public TagFixture {
protected:
    // A character tag of key length 1 (one leaf) holding `keys`, record
    // numbers 1, 2, ... in order.
    void fill(uint32_t options, const std::vector<std::string>& keys, int32_t length = 1)
    {
        make(options, length);
        uint32_t record = 0;
        // ASSERT_EQ returns from fill() only, not from the calling test, so after a failed
        // insertion the test would go on with a partly filled tag. Equal keys get different record
        // numbers, which lets a test tell duplicates apart.
        for (const std::string& k : keys)
            ASSERT_EQ(insert(k, ++record), 0) << k;
    }

    // One byte longer than the stored key, like the buffers text_key() builds.
    std::vector<uint8_t> key_buffer() { return std::vector<uint8_t>(key_length + 1, 0); }
};

// One row of a mode table. A miss has an expected key too, because an unsuccessful search still
// hands back a neighbouring key.
struct ModeCase {
    const char* key;
    int32_t mode;
    Status expect;
    const char* at;  // the key at the position afterwards
};

TEST_F(BtreeSearch, EmptyTag)
{
    make('C', 10);
    EXPECT_EQ(first().status, XDB_W_FILE_EMPTY);
    EXPECT_EQ(next().status, XDB_W_FILE_EMPTY);
    for (int32_t mode : {0, 1, 2, 12, 14})
        EXPECT_EQ(search("A", mode).status, XDB_W_FILE_EMPTY) << mode;
    std::vector<uint8_t> key = key_buffer();
    uint32_t record = 0;
    ASSERT_EQ(mdx_tag_select(tag), 0);
    EXPECT_EQ(key_current(key.data(), &record), XDB_W_FILE_EMPTY);
}

TEST_F(BtreeSearch, ModesOnAscendingKeys)
{
    fill('C', {"A", "B", "D"});
    // The gap at C and the outer keys 0 and E show which side a mode takes. For C, mode 12 falls
    // back to B and mode 14 goes up to D. On the stored key B, mode 12 and mode 14 stay at B,
    // while 11 moves to A and 15 to D. Mode 7 gives the same result for C as mode 0.
    const ModeCase cases[] = {
        {"C", 14, 0, "D"},   {"D", 15, XDB_W_KEY_NOT_FOUND, "D"},
        {"C", 12, 0, "B"},   {"A", 11, XDB_W_KEY_NOT_FOUND, "A"},
        {"E", 11, 0, "D"},   {"E", 1, XDB_W_KEY_NOT_FOUND, "D"},
        {"E", 0, KEY_PAST_LAST, "D"},
        {"B", 1, 0, "B"},    {"C", 1, 0, "B"},   {"0", 1, XDB_W_NO_MORE_KEYS, "A"},
        {"B", 11, 0, "A"},   {"B", 12, 0, "B"},  {"E", 12, 0, "D"},
        {"C", 13, 0, "B"},   {"0", 13, XDB_W_KEY_NOT_FOUND, "A"}, {"E", 13, XDB_W_KEY_NOT_FOUND, "D"},
        {"B", 14, 0, "B"},   {"E", 14, XDB_W_KEY_NOT_FOUND, "D"},
        {"B", 15, 0, "D"},   {"0", 15, 0, "A"},
        {"C", 0, 0, "D"},    {"C", 7, 0, "D"},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(std::string("mode ") + std::to_string(c.mode) + " key " + c.key);
        Found found = search(c.key, c.mode);
        EXPECT_EQ(found.status, c.expect);
        EXPECT_EQ(found.key, c.at);
    }
}

TEST_F(BtreeSearch, ModesOnDescendingKeys)
{
    fill('C' | TAG_OPTION_DESCENDING, {"A", "B", "D"});
    EXPECT_EQ(first().key, "D");
    // The tag runs D, B, A, yet modes 11, 12, 14 and 15 still go by key value: C with mode 12
    // gives B and with mode 14 gives D, as on the ascending tag. Mode 0 follows the tag's order
    // instead, so here it is 0, not E, that lies past the last key and rests on A.
    const ModeCase cases[] = {
        {"C", 12, 0, "B"},   {"C", 14, 0, "D"},  {"D", 15, XDB_W_KEY_NOT_FOUND, "D"},
        {"B", 11, 0, "A"},   {"A", 11, XDB_W_KEY_NOT_FOUND, "A"},
        {"B", 12, 0, "B"},   {"0", 12, XDB_W_KEY_NOT_FOUND, "A"},
        {"C", 13, XDB_W_KEY_NOT_FOUND, "B"}, {"B", 13, 0, "B"},
        {"B", 14, 0, "B"},   {"0", 14, 0, "A"},  {"E", 14, XDB_W_KEY_NOT_FOUND, "D"},
        {"B", 15, 0, "D"},   {"A", 15, 0, "B"},
        {"B", 1, 0, "B"},    {"0", 1, XDB_W_KEY_NOT_FOUND, "A"},
        {"0", 0, KEY_PAST_LAST, "A"},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(std::string("mode ") + std::to_string(c.mode) + " key " + c.key);
        Found found = search(c.key, c.mode);
        EXPECT_EQ(found.status, c.expect);
        EXPECT_EQ(found.key, c.at);
    }
}

TEST_F(BtreeSearch, PrefixAndEmptyKeys)
{
    fill('C', {"ABC", "ABD", "B"}, 5);
    struct Case {
        const char* key;
        int32_t mode;
        Status expect;
        const char* at;
    };
    const Case cases[] = {
        {"AB", 0, 0, "ABC"},
        {"AB", 1, 0, "ABC"},
        {"ABD", 1, 0, "ABD"},
        // Mode 2 compares the whole key length, blank-padded.
        {"AB", 2, XDB_W_KEY_NOT_FOUND, "ABC"},
        {"ABC", 2, 0, "ABC"},
        {"", 14, 0, "ABC"},
        {"", 12, XDB_W_KEY_NOT_FOUND, "ABC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("mode ") + std::to_string(c.mode) + " key '" + c.key + "'");
        // Record number 1 is the one fill() gave to ABC, so the row with the full key ABC names an
        // existing pair of key and record.
        Found found = search(c.key, c.mode, 1);
        EXPECT_EQ(found.status, c.expect);
        EXPECT_EQ(found.key, c.at);
    }
}

// Duplicates over several leaves (four keys per page).
TEST_F(BtreeSearch, RecordSearchAmongDuplicates)
{
    make('C', 100);
    ASSERT_EQ(insert("A", 1), 0);
    // Twelve entries in all with those of A and Z, so the K entries cannot fit on one page and the
    // record search has to cross leaves.
    for (uint32_t r = 10; r < 20; ++r)
        ASSERT_EQ(insert("K", r), 0);
    ASSERT_EQ(insert("Z", 2), 0);
    expect_sound();
    for (uint32_t r = 10; r < 20; ++r) {
        Found found = search("K", SEARCH_RECORD, r);
        EXPECT_EQ(found.status, 0);
        EXPECT_EQ(found.record, r);
    }
    // No K entry has record 5, so the search runs through all the duplicates and stops at the
    // entry behind them, Z. The search for Z with record 9 has nothing behind it to stop at, hence
    // the different status.
    Found missing = search("K", SEARCH_RECORD, 5);
    EXPECT_EQ(missing.status, XDB_W_KEY_NOT_FOUND);
    EXPECT_EQ(missing.key, "Z");
    EXPECT_EQ(search("Z", SEARCH_RECORD, 9).status, XDB_W_NO_MORE_KEYS);
    // The first of the duplicates is the one inserted first.
    EXPECT_EQ(search("K", SEARCH_EQUAL).record, 10u);
}

TEST_F(BtreeSearch, WalksPastEitherEndAndBack)
{
    make('C', 100);
    for (int i = 0; i < 9; ++i)
        ASSERT_EQ(insert(std::string(1, static_cast<char>('A' + i)), static_cast<uint32_t>(i + 1)), 0);
    ASSERT_EQ(first().key, "A");
    for (int i = 1; i < 9; ++i)
        ASSERT_EQ(next().key, std::string(1, static_cast<char>('A' + i)));
    for (int again = 0; again < 2; ++again) {
        Found past = next();
        EXPECT_EQ(past.status, XDB_W_NO_MORE_KEYS);
        EXPECT_EQ(past.key, "I");
    }

    std::vector<uint8_t> key = key_buffer();
    uint32_t record = 0;
    ASSERT_EQ(mdx_tag_select(tag), 0);
    // The step calls report the end with their own codes, KEY_PAST_LAST and KEY_BEFORE_FIRST,
    // where next() gives XDB_W_NO_MORE_KEYS.
    EXPECT_EQ(key_step_next(key.data(), &record), KEY_PAST_LAST);
    EXPECT_EQ(trimmed(key.data(), key_length), "I");
    // The failed steps forward did not move the position beyond I, so the first step back already
    // gives H (i = 7), not I.
    for (int i = 7; i >= 0; --i) {
        ASSERT_EQ(key_step_previous(key.data(), &record), 0);
        ASSERT_EQ(trimmed(key.data(), key_length), std::string(1, static_cast<char>('A' + i)));
    }
    EXPECT_EQ(key_step_previous(key.data(), &record), KEY_BEFORE_FIRST);
    EXPECT_EQ(trimmed(key.data(), key_length), "A");
    // The same holds at the front: after the failed step back the position is still A, and one
    // step forward gives B, record 2.
    EXPECT_EQ(key_step_next(key.data(), &record), 0);
    EXPECT_EQ(trimmed(key.data(), key_length), "B");
    EXPECT_EQ(key_current(key.data(), &record), 0);
    EXPECT_EQ(record, 2u);

    // Without a position the steps start at either end.
    tag_block()->path_top = -1;
    EXPECT_EQ(key_current(key.data(), &record), XDB_W_NO_MORE_KEYS);
    EXPECT_EQ(key_step_previous(key.data(), &record), 0);
    EXPECT_EQ(trimmed(key.data(), key_length), "I");
    // The step back has just set a position on I, so the path must be dropped again before the
    // forward step can start at A.
    tag_block()->path_top = -1;
    EXPECT_EQ(key_step_next(key.data(), &record), 0);
    EXPECT_EQ(trimmed(key.data(), key_length), "A");
}

TEST_F(BtreeSearch, FilteringStopsAtTheNextKey)
{
    fill('C', {"A", "B", "B", "C", "D"});
    Found found = search("B", SEARCH_EQUAL | SEARCH_FILTER);
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(found.record, 2u);
    found = next();
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(found.record, 3u);
    // The step that meets a different key reports the end of the filtered run, but it has moved: C
    // is returned with the warning, and the following step gives D rather than C again.
    found = next();
    EXPECT_EQ(found.status, XDB_W_KEY_NOT_FOUND);
    EXPECT_EQ(found.key, "C");
    // Filtering is off again.
    found = next();
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(found.key, "D");
    // A search that does not find switches filtering off at once.
    EXPECT_EQ(search("C", SEARCH_AT_OR_ABOVE | SEARCH_FILTER).status, 0);
    EXPECT_EQ(tag_block()->filtering, TAG_FILTERING);
    EXPECT_EQ(search("E", SEARCH_EQUAL | SEARCH_FILTER).status, XDB_W_KEY_NOT_FOUND);
    EXPECT_EQ(tag_block()->filtering, 0);
}

TEST_F(BtreeSearch, NumericAndDateTags)
{
    make('N', 12, 1, "AMOUNT");
    // Inserted out of order, so the searches below depend on numeric ordering. Adding 10 keeps the
    // record numbers from going negative: -5.5 becomes 4.5 and is cut to 4.
    for (double v : {-5.5, 0.0, 12.5, 100.0, 99.5})
        ASSERT_EQ(key_insert(tag, number_key(v).data(), static_cast<uint32_t>(v + 10)), 0);
    std::vector<uint8_t> key = number_key(50);
    uint32_t record = 0;
    // The key buffer is both input and output: 50 goes in and the found key 99.5 replaces it, so
    // it is filled anew before the next search.
    EXPECT_EQ(key_search(tag, key.data(), &record, SEARCH_AT_OR_ABOVE), 0);
    EXPECT_EQ(key, number_key(99.5));
    key = number_key(-1);
    EXPECT_EQ(key_search(tag, key.data(), &record, SEARCH_BELOW), 0);
    EXPECT_EQ(key, number_key(-5.5));

    make('D' | TAG_OPTION_DESCENDING, 8, 1, "BORN");
    for (double day : {2451545.0, 2451544.0, 2451604.0, 1.0e100})
        ASSERT_EQ(key_insert(tag, date_key(day).data(), 1), 0);
    // Eight key bytes and one more. The comparisons with date_key() cover that last byte as well,
    // so it must be zero after each call.
    std::vector<uint8_t> walk(9, 0);
    ASSERT_EQ(key_go_first(tag, walk.data(), &record), 0);
    EXPECT_EQ(walk, date_key(1.0e100));  // the empty date after every real one
    ASSERT_EQ(key_go_next(tag, walk.data(), &record), 0);
    EXPECT_EQ(walk, date_key(2451604.0));
    expect_sound();
}

TEST_F(BtreeSearch, TagInfo)
{
    std::string expression;
    for (int i = 0; i < 12; ++i)
        expression += "FIELD" + std::to_string(10 + i) + "+AB";  // 10 characters each
    ASSERT_EQ(expression.size(), 120u);
    make('C' | TAG_OPTION_DESCENDING | TAG_OPTION_UNIQUE, 30, 1, expression.c_str());
    TagInfo info;
    // A nonzero fill makes any field the call leaves unset show up, including a missing terminator
    // after the name.
    std::memset(&info, 0x55, sizeof info);
    ASSERT_EQ(mdx_tag_info(tag, &info), 0);
    EXPECT_STREQ(info.name, "TAG");
    EXPECT_EQ(info.key_length, 30);
    EXPECT_EQ(info.key_type, 'C');
    EXPECT_EQ(info.flags, TAG_UNIQUE | TAG_DESCENDING);
    EXPECT_EQ(info.expression_length, 120);
    EXPECT_EQ(info.descending, 1);
    // The field takes the first 100 of the 120 characters and has no room for a terminator, so it
    // is read by its size. expression_length still gives the full 120.
    EXPECT_EQ(std::string(info.expression, sizeof info.expression), expression.substr(0, 100));

    make('N', 12, 1, "AMOUNT");
    ASSERT_EQ(mdx_tag_info(tag, &info), 0);
    // A tag created with type N is reported as F.
    EXPECT_EQ(info.key_type, 'F');
    EXPECT_EQ(info.flags, 0);
    EXPECT_EQ(info.descending, 0);
    // info still holds the long expression from the first call, so this passes only if the short
    // one is terminated.
    EXPECT_STREQ(info.expression, "AMOUNT");
    EXPECT_EQ(mdx_tag_info(tag, nullptr), XDB_E_NULL_PARAMETER);
    // The handle of an index file is not accepted in place of a tag handle.
    EXPECT_EQ(mdx_tag_info(index, &info), XDB_E_TAG_HANDLE);
}

TEST_F(BtreeSearch, MissingArguments)
{
    make('C', 10);
    std::vector<uint8_t> key = key_buffer();
    uint32_t record = 0;
    EXPECT_EQ(key_search(tag, nullptr, &record, 1), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(key_search(tag, key.data(), nullptr, 1), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(key_go_first(tag, nullptr, &record), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(key_go_next(tag, key.data(), nullptr), XDB_E_NULL_PARAMETER);
    // A handle within the same index file, but for a slot in which the fixture opened no tag.
    EXPECT_EQ(key_search(index + 5 * TAG_HANDLE_SLOT_UNIT, key.data(), &record, 1), XDB_E_TAG_HANDLE);
}

}  // namespace
