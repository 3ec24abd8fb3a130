// Records in tag order, forwards and backwards, in every mode.
#include <algorithm>
#include <filesystem>

#include "access_fixture.h"

using namespace accesstest;

namespace {

// Record numbers of a whole walk from one end; the walk's statuses must be
// 0 until the single 203 at the end.
std::vector<uint32_t>
walk(const AccessTable& open, int32_t tag, bool forward)
{
    // Collected in the order walked, so callers compare the order as well as the set of records.
    std::vector<uint32_t> numbers;
    RecordHolder held;
    // The first step sets the position and already delivers a record. An empty tag says so here,
    // and the walk is then an empty list and no failure.
    Status status = acc_walk(&open, tag, forward ? ACCESS_FIRST : ACCESS_LAST, &held.record);
    if (status == XDB_W_FILE_EMPTY)
        return numbers;
    // A bound far above any test table: a walk that never ends fails.
    for (int steps = 0; status == 0 && steps < 100000; ++steps) {
        numbers.push_back(held.record.number);
        // The next step starts from the position the tag itself keeps, not from the record in the
        // holder.
        status = acc_walk(&open, tag, forward ? ACCESS_NEXT : ACCESS_PREVIOUS, &held.record);
    }
    // Any other status fails the test: an error on the way, or the 0 that is left when the bound
    // above stops the loop. The numbers gathered so far are still returned, so the caller's
    // comparison shows how far the walk came.
    EXPECT_EQ(status, XDB_W_NO_MORE_KEYS);
    return numbers;
}

std::vector<uint32_t>
reversed(std::vector<uint32_t> numbers)
{
    std::reverse(numbers.begin(), numbers.end());
    return numbers;
}

// One way to open the table. The mode and the scheme go to acc_open together, and the tests loop
// over all of them because a walk must give the same records in each.
struct ModeCase {
    const char* name;
    int32_t mode;
    int32_t scheme;
};
constexpr ModeCase MODES[] = {
    {"read-only", ACCESS_READ_ONLY, 0}, {"shared", ACCESS_SHARED, 2}, {"exclusive", ACCESS_EXCLUSIVE, 0}};

constexpr int32_t BY_AMOUNT = 0;  // tag-table order: AMOUNT, BORN, NAME
constexpr int32_t BY_BORN = 1;
constexpr int32_t BY_NAME = 2;

}  // namespace

TEST_F(AccessTest, WalksFollowTheTagBothWays)
{
    std::vector<Row> rows = plain_rows();
    rows[3].deleted = true;  // a deleted record keeps its keys and is walked
    build_table(base(), rows);
    // These lists hold record numbers, not positions in the tag. Record 4 is the deleted one and
    // still stands between Alice and Carol.
    const std::vector<uint32_t> by_name = {2, 4, 1, 5, 3};     // Alice Bob Carol Dave Eve
    const std::vector<uint32_t> by_amount = {4, 1, 2, 5, 3};   // 99.99 30 10.5 0 -2, descending
    for (const ModeCase& m : MODES) {
        SCOPED_TRACE(m.name);
        AccessTable open{};
        ASSERT_EQ(acc_open(&open, table().c_str(), m.mode, m.scheme), 0);
        EXPECT_EQ(walk(open, BY_NAME, true), by_name);
        EXPECT_EQ(walk(open, BY_NAME, false), reversed(by_name));
        EXPECT_EQ(walk(open, BY_AMOUNT, true), by_amount);
        EXPECT_EQ(walk(open, BY_AMOUNT, false), reversed(by_amount));
        EXPECT_EQ(walk(open, BY_BORN, true), (std::vector<uint32_t>{3, 1, 2, 4, 5}));  // blank date last

        RecordHolder held;
        ASSERT_EQ(acc_walk(&open, BY_NAME, ACCESS_FIRST, &held.record), 0);
        EXPECT_EQ(text_of(held.record.values[COL_NAME]), pad("Alice", 10));
        // Leaves the amount tag on its last entry, record 3. The check near the end of the loop
        // depends on this position, so no step on BY_AMOUNT may come between.
        ASSERT_EQ(acc_walk(&open, BY_AMOUNT, ACCESS_LAST, &held.record), 0);
        EXPECT_STREQ(held.record.values[COL_AMOUNT].decimal, "-2.00");
        // From here the steps go one at a time from Eve (3) back to Alice (2) and run once past
        // each end.
        ASSERT_EQ(acc_walk(&open, BY_NAME, ACCESS_LAST, &held.record), 0);
        EXPECT_TRUE(held.record.deleted == false);
        EXPECT_EQ(held.record.number, 3u);
        AccessTag tag{};
        ASSERT_EQ(acc_tag(&open, BY_NAME, &tag), 0);  // a description between steps
        // A step past the end reports it and leaves both the record and the position alone.
        ASSERT_EQ(acc_walk(&open, BY_NAME, ACCESS_NEXT, &held.record), XDB_W_NO_MORE_KEYS);
        EXPECT_EQ(held.record.number, 3u) << "the record stays as it was";
        // Gives Dave (5), the entry before Eve. Had the failed step moved beyond the last entry,
        // this one would come back to Eve (3) instead.
        ASSERT_EQ(acc_walk(&open, BY_NAME, ACCESS_PREVIOUS, &held.record), 0);
        EXPECT_EQ(held.record.number, 5u);
        ASSERT_EQ(acc_walk(&open, BY_NAME, ACCESS_PREVIOUS, &held.record), 0);
        EXPECT_EQ(held.record.number, 1u);
        ASSERT_EQ(acc_walk(&open, BY_NAME, ACCESS_PREVIOUS, &held.record), 0);
        // Two steps without a check between them: Bob (4), then Alice (2).
        ASSERT_EQ(acc_walk(&open, BY_NAME, ACCESS_PREVIOUS, &held.record), 0);
        EXPECT_EQ(held.record.number, 2u);
        EXPECT_TRUE(held.record.deleted == false);
        ASSERT_EQ(acc_walk(&open, BY_NAME, ACCESS_PREVIOUS, &held.record), XDB_W_NO_MORE_KEYS);
        // The same rule at the front: after the failed step the walk still stands on Alice, so the
        // next entry is Bob (4), the deleted record.
        ASSERT_EQ(acc_walk(&open, BY_NAME, ACCESS_NEXT, &held.record), 0);
        EXPECT_EQ(held.record.number, 4u);
        EXPECT_TRUE(held.record.deleted);
        // The other tag kept its own position.
        ASSERT_EQ(acc_walk(&open, BY_AMOUNT, ACCESS_PREVIOUS, &held.record), 0);
        EXPECT_EQ(held.record.number, 5u);

        // The table has tags 0 to 2, so 3 is the first number that is no tag.
        EXPECT_EQ(acc_walk(&open, 3, ACCESS_FIRST, &held.record), XDB_E_TAG_HANDLE);
        EXPECT_EQ(acc_walk(&open, BY_NAME, 0, &held.record), XDB_E_INVALID_COMMAND);
        EXPECT_EQ(acc_close(&open), 0);
    }
}

// A tree of several levels, walked across its page boundaries both ways.
TEST_F(AccessTest, WalksCrossPagesOfADeepTree)
{
    std::vector<Row> rows;
    std::vector<std::pair<std::string, uint32_t>> model;
    for (uint32_t i = 0; i < 400; ++i) {
        Row r;
        // 7919 and 1000 have no common factor, so the 400 names are all different, and they come
        // in a scattered order: i = 1 gives K1919, i = 2 gives K1838. Tag order and record order
        // therefore differ.
        r.fields[COL_NAME] = "K" + std::to_string((i * 7919u) % 1000u + 1000u);
        // 400 rows share 50 amounts, so each amount occurs eight times.
        r.fields[COL_AMOUNT] = std::to_string(i % 50);  // duplicates
        rows.push_back(r);
        // The name is padded as it is in the field, beside the record number, which starts at 1.
        model.push_back({pad(r.fields[COL_NAME], 10), i + 1});
    }
    // Pairs sort by name first. No two names are equal, so the record number does not decide any
    // place.
    std::sort(model.begin(), model.end());
    std::vector<uint32_t> expected;
    for (const auto& entry : model)
        expected.push_back(entry.second);
    build_table(base(), rows);
    for (const ModeCase& m : MODES) {
        SCOPED_TRACE(m.name);
        AccessTable open{};
        ASSERT_EQ(acc_open(&open, table().c_str(), m.mode, m.scheme), 0);
        AccessTag tag{};
        ASSERT_EQ(acc_tag(&open, BY_NAME, &tag), 0);
        // Makes sure the tree really has more than one level; with a single page the walks below
        // would cross no boundary.
        EXPECT_GE(tag.depth, 2);
        EXPECT_EQ(walk(open, BY_NAME, true), expected);
        EXPECT_EQ(walk(open, BY_NAME, false), reversed(expected));
        // No order is demanded among records of equal amount. The walk must give every record and
        // the backward walk must be its exact mirror, which fails if a run of equal keys is
        // skipped or repeated.
        std::vector<uint32_t> amounts = walk(open, BY_AMOUNT, true);
        ASSERT_EQ(amounts.size(), rows.size());
        EXPECT_EQ(walk(open, BY_AMOUNT, false), reversed(amounts));
        EXPECT_EQ(acc_close(&open), 0);
    }
}

TEST_F(AccessTest, AnEmptyTagHasNoFirstKey)
{
    build_table(base(), {});
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_READ_ONLY, 0), 0);
    RecordHolder held;
    // Next and previous are tried as well, and say that the tag is empty rather than that the keys
    // have run out.
    for (int32_t step : {ACCESS_FIRST, ACCESS_LAST, ACCESS_NEXT, ACCESS_PREVIOUS})
        EXPECT_EQ(acc_walk(&open, BY_NAME, step, &held.record), XDB_W_FILE_EMPTY);
    EXPECT_EQ(acc_close(&open), 0);
}

// Files of other writers, read in place: every tag walks the same records
// forwards as backwards, and as the engine's own forward walk gives them.
TEST_F(AccessTest, CorpusTagsWalkBothWays)
{
    const char* tables[] = {
        "plc-project/hOmSave7/s7hstatx/HRELATI1.DBF", "plc-project/hOmSave7/s7hstatx/HADDRES3.DBF",
        "plc-project/hOmSave7/s7hstatx/HATTRME1.DBF", "plc-project/ombstx/offline/00000001/BAUSTEIN.DBF",
        "plc-project/YDBs/18761/SYMLIST.DBF",         "plc-project/XUTILS/listen/XR000001.DBF",
    };
    int32_t walked = 0;
    for (const char* name : tables) {
        SCOPED_TRACE(name);
        std::string path = xdbtest::corpus(name);
        // A missing corpus fails the test rather than skipping it, so a run without the files
        // cannot pass unnoticed.
        ASSERT_TRUE(std::filesystem::exists(path)) << "corpus not found: " << path;
        AccessTable open{};
        // Statuses above 0 are accepted here as well, unlike in the tests that build their own
        // table and demand 0.
        ASSERT_GE(acc_open(&open, path.c_str(), ACCESS_READ_ONLY, 0), 0);
        // Without tags the loop below would check nothing and still pass.
        ASSERT_GT(open.tag_count, 0);
        AccessHeader header{};
        ASSERT_EQ(acc_header(&open, &header), 0);
        for (int32_t t = 0; t < open.tag_count; ++t) {
            AccessTag tag{};
            ASSERT_EQ(acc_tag(&open, t, &tag), 0);
            SCOPED_TRACE(tag.name);
            std::vector<uint32_t> forward = walk(open, t, true);
            EXPECT_EQ(walk(open, t, false), reversed(forward));
            for (uint32_t number : forward)
                EXPECT_TRUE(number >= 1 && number <= header.record_count);
            // The engine's walk of the same tag.
            std::vector<uint32_t> engine;
            // One byte more than the longest key.
            uint8_t key[MDX_KEY_LENGTH_MAX + 1];
            uint32_t record = 0;
            // Uses the tag handle of the open table directly, going round acc_walk, so that the
            // two walks can be compared. It comes after both walks are finished.
            Status status = key_go_first(open.tag_handles[t], key, &record);
            for (int steps = 0; status == 0 && steps < 100000; ++steps) {
                engine.push_back(record);
                status = key_go_next(open.tag_handles[t], key, &record);
            }
            EXPECT_EQ(forward, engine);
            // The count is a third way to the same figure and must match the length of the walk.
            uint32_t count = 0;
            ASSERT_EQ(acc_tag_key_count(&open, t, &count), 0);
            EXPECT_EQ(count, forward.size());
            walked += static_cast<int32_t>(forward.size());
        }
        EXPECT_EQ(acc_close(&open), 0);
    }
    // A single tag may be empty, but if all of them were, the comparisons above would have
    // compared nothing with nothing.
    EXPECT_GT(walked, 0);
}

TEST_F(AccessTest, SearchFindsTypedValuesExactlyByPrefixOrTheNextOne)
{
    build_table(base(), plain_rows());
    // These three helpers set just the members that belong to their kind and leave the rest zero.
    // The key keeps a pointer to the text and no copy, which works here because the texts are
    // literals.
    auto text = [](const char* t) {
        AccessKey k{};
        k.kind = ACCESS_VALUE_TEXT;
        k.bytes = reinterpret_cast<const uint8_t*>(t);
        k.length = static_cast<uint32_t>(std::strlen(t));
        return k;
    };
    auto number = [](const char* d) {
        AccessKey k{};
        k.kind = ACCESS_VALUE_NUMBER;
        k.decimal = d;
        return k;
    };
    // The date is passed on unchecked, so that 29 February 2001 reaches the search and is refused
    // there.
    auto date = [](int32_t y, int32_t m, int32_t d) {
        AccessKey k{};
        k.kind = ACCESS_VALUE_DATE;
        k.year = y;
        k.month = m;
        k.day = d;
        return k;
    };
    // After and before mean the order of the values, while the next record follows the order of
    // the tag. On the descending amounts, 11 at or after finds 30 (record 1), and the step after
    // it goes down to 10.5 (record 2).
    struct Case {
        const char* name;
        int32_t tag;
        AccessKey key;
        int32_t mode;
        Status expect;
        uint32_t record;  // found, and then the record after it in tag order (0: none)
        uint32_t next;
    } cases[] = {
        {"text", BY_NAME, text("Bob"), ACCESS_SEARCH_EXACT, 0, 4, 1},
        {"a prefix is not exact", BY_NAME, text("Bo"), ACCESS_SEARCH_EXACT, XDB_W_KEY_NOT_FOUND, 0, 0},
        {"text at or after", BY_NAME, text("Bo"), ACCESS_SEARCH_AT_OR_AFTER, 0, 4, 1},
        {"text after the last", BY_NAME, text("Zed"), ACCESS_SEARCH_AT_OR_AFTER, XDB_W_KEY_NOT_FOUND, 0, 0},
        {"text too long", BY_NAME, text("Alexandrina1"), ACCESS_SEARCH_EXACT, XDB_E_KEY_LENGTH, 0, 0},
        {"number", BY_AMOUNT, number("10.5"), ACCESS_SEARCH_EXACT, 0, 2, 5},
        {"number with more decimals", BY_AMOUNT, number("10.500"), ACCESS_SEARCH_EXACT, 0, 2, 5},
        {"negative number", BY_AMOUNT, number("-2"), ACCESS_SEARCH_EXACT, 0, 3, 0},
        // Minus zero equals zero, as a comparison of the values says.
        {"minus zero", BY_AMOUNT, number("-0"), ACCESS_SEARCH_EXACT, 0, 5, 3},
        {"minus zero with decimals", BY_AMOUNT, number("-0.00"), ACCESS_SEARCH_EXACT, 0, 5, 3},
        {"minus zero at or after", BY_AMOUNT, number("-0"), ACCESS_SEARCH_AT_OR_AFTER, 0, 5, 3},
        {"absent number", BY_AMOUNT, number("11"), ACCESS_SEARCH_EXACT, XDB_W_KEY_NOT_FOUND, 0, 0},
        // A descending tag: the smallest key above the value.
        {"number at or after", BY_AMOUNT, number("11"), ACCESS_SEARCH_AT_OR_AFTER, 0, 1, 2},
        {"not a number", BY_AMOUNT, number("1x"), ACCESS_SEARCH_EXACT, XDB_E_BAD_DATA, 0, 0},
        {"text for a number tag", BY_AMOUNT, text("10"), ACCESS_SEARCH_EXACT, XDB_E_KEY_TYPE, 0, 0},
        {"date", BY_BORN, date(2000, 2, 29), ACCESS_SEARCH_EXACT, 0, 2, 4},
        {"date at or after", BY_BORN, date(2000, 1, 1), ACCESS_SEARCH_AT_OR_AFTER, 0, 2, 4},
        {"impossible date", BY_BORN, date(2001, 2, 29), ACCESS_SEARCH_EXACT, XDB_E_INVALID_DATE, 0, 0},
        {"number for a date tag", BY_BORN, number("1"), ACCESS_SEARCH_EXACT, XDB_E_KEY_TYPE, 0, 0},
        {"unknown mode", BY_NAME, text("Bob"), 0, XDB_E_INVALID_COMMAND, 0, 0},
        {"prefix", BY_NAME, text("Ca"), ACCESS_SEARCH_PREFIX, 0, 1, 5},
        {"prefix of a whole name", BY_NAME, text("Bob"), ACCESS_SEARCH_PREFIX, 0, 4, 1},
        {"prefix no key begins with", BY_NAME, text("Bx"), ACCESS_SEARCH_PREFIX, XDB_W_KEY_NOT_FOUND, 0, 0},
        {"prefix after the last", BY_NAME, text("F"), ACCESS_SEARCH_PREFIX, XDB_W_KEY_NOT_FOUND, 0, 0},
        {"empty prefix", BY_NAME, text(""), ACCESS_SEARCH_PREFIX, 0, 2, 4},
        {"prefix too long", BY_NAME, text("Alexandrina1"), ACCESS_SEARCH_PREFIX, XDB_E_KEY_LENGTH, 0, 0},
        {"prefix on a number tag", BY_AMOUNT, number("1"), ACCESS_SEARCH_PREFIX, XDB_E_KEY_TYPE, 0, 0},
        {"prefix on a date tag", BY_BORN, text("19"), ACCESS_SEARCH_PREFIX, XDB_E_KEY_TYPE, 0, 0},
        {"text at or before", BY_NAME, text("Bz"), ACCESS_SEARCH_AT_OR_BEFORE, 0, 4, 1},
        {"text at or before, equal", BY_NAME, text("Carol"), ACCESS_SEARCH_AT_OR_BEFORE, 0, 1, 5},
        {"text before the first", BY_NAME, text("Aa"), ACCESS_SEARCH_AT_OR_BEFORE, XDB_W_KEY_NOT_FOUND, 0, 0},
        {"text at or before, after the last", BY_NAME, text("Zed"), ACCESS_SEARCH_AT_OR_BEFORE, 0, 3, 0},
        // The descending tag (99.99 4, 30 1, 10.5 2, 0 5, -2 3): the
        // greatest key below the value, then on in tag order.
        {"number at or before", BY_AMOUNT, number("11"), ACCESS_SEARCH_AT_OR_BEFORE, 0, 2, 5},
        {"number at or before, equal", BY_AMOUNT, number("30"), ACCESS_SEARCH_AT_OR_BEFORE, 0, 1, 2},
        {"number at or before, above all", BY_AMOUNT, number("1000"), ACCESS_SEARCH_AT_OR_BEFORE, 0, 4, 1},
        {"number below all", BY_AMOUNT, number("-5"), ACCESS_SEARCH_AT_OR_BEFORE, XDB_W_KEY_NOT_FOUND, 0, 0},
        {"number at or after, below all", BY_AMOUNT, number("-5"), ACCESS_SEARCH_AT_OR_AFTER, 0, 3, 0},
        {"number at or after, above all", BY_AMOUNT, number("1000"), ACCESS_SEARCH_AT_OR_AFTER,
         XDB_W_KEY_NOT_FOUND, 0, 0},
        {"date at or before", BY_BORN, date(2000, 1, 1), ACCESS_SEARCH_AT_OR_BEFORE, 0, 1, 2},
        {"date before the first", BY_BORN, date(1900, 1, 1), ACCESS_SEARCH_AT_OR_BEFORE, XDB_W_KEY_NOT_FOUND,
         0, 0},
    };
    for (const ModeCase& m : MODES) {
        AccessTable open{};
        ASSERT_EQ(acc_open(&open, table().c_str(), m.mode, m.scheme), 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(m.name) + ": " + c.name);
            RecordHolder held;
            // The expected status covers refusals as well as misses. A key that is too long, of
            // the wrong type or badly formed gives an error, while a good key without a match
            // gives XDB_W_KEY_NOT_FOUND.
            ASSERT_EQ(acc_search(&open, c.tag, &c.key, c.mode, &held.record), c.expect);
            if (c.expect != 0)
                continue;
            EXPECT_EQ(held.record.number, c.record);
            // A search also sets the tag's position, so a walk can go on from the record found:
            // "Bo" at or after finds Bob (4), and the next step gives Carol (1).
            Status status = acc_walk(&open, c.tag, ACCESS_NEXT, &held.record);
            // The record found was the last in tag order, such as Eve (3) by name or -2 (3) by
            // amount.
            if (c.next == 0) {
                EXPECT_EQ(status, XDB_W_NO_MORE_KEYS);
            } else {
                ASSERT_EQ(status, 0);
                EXPECT_EQ(held.record.number, c.next);
            }
        }
        EXPECT_EQ(acc_close(&open), 0);
    }
}

// A shared walk whose current entry another opener removes between two
// steps goes on from where that entry stood.
TEST_F(AccessTest, ASharedWalkGoesOnAfterAnotherOpenerRemovesItsEntry)
{
    build_table(base(), plain_rows());
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_SHARED, 2), 0);
    // The other opener: the same files through their own handles.
    int32_t t = -1, x = -1, tag = -1;
    // The 2 is the same number that acc_open gets as its scheme above.
    ASSERT_EQ(dbf_open(&t, table().c_str(), 2 | DBF_AUTO_LOCK, nullptr), 0);
    ASSERT_EQ(mdx_open(&x, dir_.file("t.mdx").c_str(), OPEN_AUTO_LOCK), 0);
    ASSERT_EQ(mdx_tag_open_by_name(&tag, x, "NAME"), 0);
    // Takes one record's entry out of the NAME tag as another program would, and leaves the record
    // itself in the table. A failed ASSERT in here ends the lambda and not the test.
    auto remove_key = [&](int32_t record) {
        // Makes the record current in this handle, because key_build gets no record number and
        // works from the table handle.
        ASSERT_GE(dbf_read_record(t, nullptr, record), 0);
        uint8_t* key = nullptr;
        ASSERT_EQ(key_build(t, tag, &key), 0);
        // mdx_lock and mdx_unlock take no argument, so the tag must be selected first, and again
        // before the unlock.
        ASSERT_EQ(mdx_tag_select(tag), 0);
        ASSERT_EQ(mdx_lock(), 0);
        // The record number goes along with the key, so the entry meant is clear even where keys
        // are equal.
        EXPECT_EQ(key_delete(tag, key, static_cast<uint32_t>(record)), 0);
        ASSERT_EQ(mdx_tag_select(tag), 0);
        EXPECT_EQ(mdx_unlock(), 0);
        (void)mem_free(key);
    };

    RecordHolder held;  // names: Alice 2, Bob 4, Carol 1, Dave 5, Eve 3
    ASSERT_EQ(acc_walk(&open, BY_NAME, ACCESS_FIRST, &held.record), 0);
    ASSERT_EQ(acc_walk(&open, BY_NAME, ACCESS_NEXT, &held.record), 0);
    ASSERT_EQ(held.record.number, 4u);
    // The walk stands on Bob when his entry goes. The next step has to find its place by where Bob
    // stood and arrive at Carol.
    remove_key(4);
    ASSERT_EQ(acc_walk(&open, BY_NAME, ACCESS_NEXT, &held.record), 0);
    EXPECT_EQ(held.record.number, 1u) << "Carol follows the removed Bob";
    // Now Carol's entry goes while the walk stands on it. Bob is gone already, so the entry before
    // is Alice.
    remove_key(1);
    ASSERT_EQ(acc_walk(&open, BY_NAME, ACCESS_PREVIOUS, &held.record), 0);
    EXPECT_EQ(held.record.number, 2u) << "Alice comes before the removed Carol";
    ASSERT_EQ(acc_walk(&open, BY_NAME, ACCESS_LAST, &held.record), 0);
    // The same at the end of the tag: after Eve there is nothing more, and the step that says so
    // must leave the place good enough for the step back to Dave.
    remove_key(3);
    ASSERT_EQ(acc_walk(&open, BY_NAME, ACCESS_NEXT, &held.record), XDB_W_NO_MORE_KEYS);
    ASSERT_EQ(acc_walk(&open, BY_NAME, ACCESS_PREVIOUS, &held.record), 0);
    EXPECT_EQ(held.record.number, 5u) << "Dave comes before the removed Eve";

    ASSERT_EQ(mdx_close(x), 0);
    ASSERT_EQ(dbf_close(t), 0);
    EXPECT_EQ(acc_close(&open), 0);
}

// Key counts walk every leaf of a tree of several levels, deleted records'
// keys included, and agree with the engine's own walk; a count in the
// middle of a walk leaves the walk where it stood.
TEST_F(AccessTest, TagKeyCountsEveryEntryAndKeepsTheWalk)
{
    std::vector<Row> rows;
    for (int i = 0; i < 300; ++i) {
        Row r;
        // N1000 to N1299, all of the same length, so their text order is the order of the rows.
        r.fields[COL_NAME] = "N" + std::to_string(1000 + i);
        r.fields[COL_AMOUNT] = std::to_string(i);
        // Half of the rows have no date. A blank date still has its key, which is why the count
        // for BORN is 300 and not 150.
        r.fields[COL_BORN] = i % 2 ? "20000101" : "        ";
        // Rows 3, 13, 23 and so on, 30 in all, are deleted, and the counts still include them.
        r.deleted = i % 10 == 3;
        rows.push_back(r);
    }
    build_table(base(), rows);
    struct Case {
        const char* tag;
        uint32_t count;
    } cases[] = {{"NAME", 300}, {"AMOUNT", 300}, {"BORN", 300}};
    for (const ModeCase& m : MODES) {
        AccessTable open{};
        ASSERT_EQ(acc_open(&open, table().c_str(), m.mode, m.scheme), 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(m.name) + ": " + c.tag);
            // The number is looked up by name, so this test does not depend on the order of the
            // tags. It stays -1 if no tag has the name.
            int32_t number = -1;
            for (int32_t t = 0; t < open.tag_count; ++t) {
                AccessTag tag{};
                ASSERT_EQ(acc_tag(&open, t, &tag), 0);
                if (std::strcmp(tag.name, c.tag) == 0)
                    number = t;
            }
            ASSERT_GE(number, 0);
            RecordHolder held;
            ASSERT_EQ(acc_walk(&open, number, ACCESS_FIRST, &held.record), 0);
            ASSERT_EQ(acc_walk(&open, number, ACCESS_NEXT, &held.record), 0);
            uint32_t second = held.record.number;
            // Go one step further and back again, so that the record which must follow is known
            // before the count is taken.
            ASSERT_EQ(acc_walk(&open, number, ACCESS_NEXT, &held.record), 0);
            uint32_t third = held.record.number;
            ASSERT_EQ(acc_walk(&open, number, ACCESS_PREVIOUS, &held.record), 0);
            ASSERT_EQ(held.record.number, second);
            uint32_t count = 0;
            ASSERT_EQ(acc_tag_key_count(&open, number, &count), 0);
            EXPECT_EQ(count, c.count);
            // The count ran through the whole tag, and the walk must still stand on the second
            // entry. In BORN many keys are equal, so keeping the key alone would not be enough to
            // come back to the right one.
            ASSERT_EQ(acc_walk(&open, number, ACCESS_NEXT, &held.record), 0);
            EXPECT_EQ(held.record.number, third);
            uint8_t key[MDX_KEY_LENGTH_MAX + 1];
            uint32_t record = 0, engine = 0;
            // This walk uses the open table's own tag handle, so it comes after the check of the
            // position. The bound of 1000 is well above the 300 keys and ends a walk that would go
            // round.
            for (Status s = key_go_first(open.tag_handles[number], key, &record); s == 0 && engine < 1000;
                 s = key_go_next(open.tag_handles[number], key, &record))
                ++engine;
            EXPECT_EQ(count, engine);
        }
        uint32_t count = 7;
        // Tag 3 does not exist, as the table has 0 to 2. In the next line the tag is good and the
        // missing place for the result is refused.
        EXPECT_EQ(acc_tag_key_count(&open, 3, &count), XDB_E_TAG_HANDLE);
        EXPECT_EQ(acc_tag_key_count(&open, 0, nullptr), XDB_E_NULL_PARAMETER);
        EXPECT_EQ(acc_close(&open), 0);
    }
}

// An empty tag counts 0.
TEST_F(AccessTest, TagKeyCountOfAnEmptyTable)
{
    build_table(base(), {});
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_READ_ONLY, 0), 0);
    for (int32_t t = 0; t < open.tag_count; ++t) {
        // Starts at 9 so that the 0 expected below must have been written by the call.
        uint32_t count = 9;
        EXPECT_EQ(acc_tag_key_count(&open, t, &count), 0);
        EXPECT_EQ(count, 0u);
    }
    EXPECT_EQ(acc_close(&open), 0);
}
