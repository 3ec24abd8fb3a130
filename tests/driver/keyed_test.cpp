// Keyed reading: walking a tag in modes "A" and "B", searches with keys of
// one and several parts, and the record delivered with them.
#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "support/test_support.h"

namespace {

using host::Handles;
using host::Key;

constexpr int16_t TEXT = XDB_PART_TEXT;

// One record's NAME, QTY and NUM. Key order differs from record order in each filled tag: by NAME
// the records run 2, 4, 3, 1, 5, by NAME and QTY 4, 2, 3, 1, 5, and by NUM 2, 4, 1, 3, 5. A search
// on the wrong tag, or a walk in table order, therefore shows up as a wrong record number.
struct Row {
    const char* name;
    double qty;
    double num;
};
// Record numbers 1..5 in this order.
const Row ROWS[] = {{"Carol", 3, 42}, {"Alice", 12, 7}, {"Bob", 7, 100}, {"Alice", 5, 9}, {"Dan", 40, 1234}};

class Keyed : public host::DriverTest {
protected:
    void SetUp() override
    {
        host::DriverTest::SetUp();
        base_ = dir_.file("keyed");
        ASSERT_EQ(host::create_table(base_,
                                     {{"NAME", 'C', 10, 0}, {"QTY", 'N', 5, 0}, {"NUM", 'N', 8, 0},
                                      {"PIC", 'B', 10, 0}},
                                     {{"NAME", 10, {"NAME"}},
                                      {"NUM", 8, {"NUM"}},
                                      {"NAMEQTY", 15, {"NAME", "QTY"}},
                                      {"EMPTY", 10, {"NAME"}}},
                                     true),
                  0);
        ASSERT_EQ(host::open_table(base_, h_, "NAME"), 0);
        // The order counts: the tests take tags_[0] as the NUM tag and tags_[1] as the NAMEQTY
        // tag.
        for (const char* t : {"NUM", "NAMEQTY"}) {
            int32_t handle = -1;
            ASSERT_EQ(XDBOpenTag(t, h_.index, &handle, -1), 0);
            tags_.push_back(handle);
        }
        for (const Row& row : ROWS) {
            ASSERT_EQ(host::put_text(h_.table, h_.memo, "NAME", 'C', row.name), 0);
            ASSERT_EQ(host::put_number(h_.table, "QTY", row.qty), 0);
            ASSERT_EQ(host::put_number(h_.table, "NUM", row.num), 0);
            ASSERT_EQ(host::put(h_.table, h_.memo, "PIC", 'B', "bin", "3"), 0);
            // Keys are added for the listed tags only. EMPTY is not among them and stays without a
            // key although the table has five records, which the empty-tag check in the last test
            // needs.
            const int32_t all[] = {h_.tag, tags_[0], tags_[1]};
            int32_t n = 0;
            ASSERT_EQ(XDBInsertRecordAndTagsForVRN(h_.table, nullptr, &n, 0, all, 3), 0);
        }
    }
    void TearDown() override
    {
        // The table is closed before the base fixture is taken down, and dir_ outlives both
        // because members are destroyed after TearDown.
        EXPECT_EQ(host::close_table(h_), 0);  // the index close closes the other tags
        host::DriverTest::TearDown();
    }
    struct Result {
        int32_t status;
        int16_t key_found;
        int16_t found;
        int32_t record;
    };
    // Runs one keyed read and gathers its outputs. The tag is a copy, so nothing written through
    // its address reaches the caller's handle. The record number goes in as well as out; the walks
    // below leave it at 0 on each call, so their position is kept by the driver and not by the
    // caller.
    Result call(int32_t tag, int32_t mode, const Key& key, void* values, host::Record& r, int32_t first,
                int32_t record = 0)
    {
        // The two flags start at -1 so that a test can tell an output set to 0 from one left
        // alone. At the end of a walk key_found is 0 while found is still -1.
        Result out{0, -1, -1, record};
        out.status = XDBReadOrSearchRecordByKey(&h_.table, &tag, values, 0, mode, key.desc(), &out.key_found,
                                                r.data(), r.fields(), r.nulls(), &out.record, &out.found, first);
        return out;
    }

    xdbtest::TempDir dir_;
    std::string base_;
    Handles h_;
    std::vector<int32_t> tags_;
};

TEST_F(Keyed, WalkInModeADecodesEachFurtherKey)
{
    host::Record r(h_.table);
    Key key({{TEXT, 10, 0}});
    char values[32];
    // No key holds this byte, so an untouched buffer can be told from a decoded key.
    std::memset(values, '#', sizeof values);

    // A first value of 1 starts at the lowest key. Both Alice records have the same NAME key, and
    // record 2 comes before record 4.
    Result first = call(h_.tag, XDB_WALK_KEYS, key, values, r, 1);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.key_found, 1);
    EXPECT_EQ(first.found, 1);
    EXPECT_EQ(first.record, 2);
    EXPECT_EQ(r.text(0), "Alice");
    EXPECT_EQ(values[0], '#') << "the first key is not decoded";

    struct Step {
        int32_t record;
        const char* key;
    };
    const Step steps[] = {{4, "Alice     "}, {3, "Bob       "}, {1, "Carol     "}, {5, "Dan       "}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.key);
        Result next = call(h_.tag, XDB_WALK_KEYS, key, values, r, 0);
        EXPECT_EQ(next.status, 0);
        EXPECT_EQ(next.key_found, 1);
        EXPECT_EQ(next.record, s.record);
        // The key comes back at its full 10 characters with a terminator, so the comparison covers
        // the padding blanks too.
        EXPECT_STREQ(values, s.key);
        // The record's text has no padding, so the expected key is cut at its first blank: "Bob
        // " is compared as "Bob".
        EXPECT_EQ(r.text(0), std::string(s.key).substr(0, std::strcspn(s.key, " ")));
    }
    // Asked twice, because a walk that has ended must stay ended and not start again from the
    // first key.
    for (int i = 0; i < 2; ++i) {
        Result end = call(h_.tag, XDB_WALK_KEYS, key, values, r, 0);
        EXPECT_EQ(end.status, XDB_W_NO_MORE_KEYS);
        EXPECT_EQ(end.key_found, 0);
        EXPECT_EQ(end.found, -1) << "nothing read at the end";
    }
}

TEST_F(Keyed, WalkDecodesEveryPartOfACompositeKey)
{
    host::Record r(h_.table);
    // NAME (10 characters) then STR(QTY,5,0) (5 characters), into a text at
    // offset 0 and a 32-bit number at offset 12.
    Key key({{TEXT, 10, 0}, {4, 5, 12}});
    uint8_t values[32] = {};
    // The number part is right-aligned text, so "    5" sorts before "   12" and Alice's record 4
    // comes ahead of record 2, the reverse of the NAME tag.
    ASSERT_EQ(call(tags_[1], XDB_WALK_KEYS, key, values, r, 1).record, 4);  // Alice, 5
    struct Step {
        int32_t record;
        const char* name;
        int32_t qty;
    };
    const Step steps[] = {{2, "Alice     ", 12}, {3, "Bob       ", 7}, {1, "Carol     ", 3}, {5, "Dan       ", 40}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        Result next = call(tags_[1], XDB_WALK_KEYS, key, values, r, 0);
        EXPECT_EQ(next.status, 0);
        EXPECT_EQ(next.record, s.record);
        EXPECT_STREQ(reinterpret_cast<const char*>(values), s.name);
        int32_t qty = 0;
        // Offset 12 lies behind the text's 10 characters and terminator, which fill bytes 0 to 10,
        // so the two decoded parts do not overlap.
        std::memcpy(&qty, values + 12, 4);
        EXPECT_EQ(qty, s.qty);
    }
}

TEST_F(Keyed, ModeBCountsRecordsInTableOrder)
{
    host::Record r(h_.table);
    Key key({{TEXT, 10, 0}});
    char values[32] = {};
    // The lowest key of this tag belongs to record 2, so getting record 1 shows that the key order
    // is not followed.
    Result first = call(h_.tag, XDB_WALK_RECORDS, key, values, r, 1);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.record, 1) << "record 1 whatever the first key's record";
    EXPECT_EQ(r.text(0), "Carol");
    // Key order would give record 4 after record 2; table order gives 2 after 1.
    Result next = call(h_.tag, XDB_WALK_RECORDS, key, values, r, 0);
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.record, 2) << "the current record plus one";
    EXPECT_EQ(r.text(0), "Alice");
}

TEST_F(Keyed, SearchesWithOnePart)
{
    struct Case {
        const char* name;
        int32_t tag_index;  // -1 the NAME tag, else tags_[i]
        int16_t value_type;
        const char* text;   // text parts
        int32_t number;     // numeric parts
        int32_t mode;
        int32_t record;
        const char* back;   // key handed back into a text part's buffer
    };
    // The NUM keys are numbers right-aligned in 8 characters, so 42 is searched as "      42".
    // "Bz" lies between Bob and Carol and matches neither, so the mode alone decides which
    // neighbour is taken: Carol, record 1, from above or Bob, record 3, from below.
    const Case cases[] = {
        {"number 42 is six blanks and 42", 0, XDB_PART_INT32, nullptr, 42, XDB_SEARCH_AT_OR_ABOVE, 1, nullptr},
        {"16-bit number", 0, XDB_PART_INT16, nullptr, 100, XDB_SEARCH_AT_OR_ABOVE, 3, nullptr},
        {"number above every key stops on the last", 0, XDB_PART_INT32_ALT, nullptr, 99999, XDB_SEARCH_BELOW, 5,
         nullptr},
        {"text found", -1, TEXT, "Bob", 0, XDB_SEARCH_AT_OR_ABOVE, 3, "Bob       "},
        {"prefix", -1, TEXT, "Ca", 0, XDB_SEARCH_POSITION, 1, "Carol     "},
        {"not found: nearest key above", -1, TEXT, "Bz", 0, XDB_SEARCH_AT_OR_ABOVE, 1, "Carol     "},
        {"not found: greatest key below", -1, TEXT, "Bz", 0, XDB_SEARCH_AT_OR_BELOW, 3, "Bob       "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::Record r(h_.table);
        // The part is 8 wide for the text cases as well, though NAME keys have 10 characters. The
        // key handed back is still the whole 10, so the buffer must have room for more than the
        // part's width.
        Key key({{c.value_type, 8, 0}});
        uint8_t values[32] = {};
        if (c.text)
            std::memcpy(values, c.text, std::strlen(c.text) + 1);
        else if (c.value_type == 4 || c.value_type == 5)
            std::memcpy(values, &c.number, 4);
        else {
            // A 16-bit part is read from two bytes, so the number is narrowed first and copied
            // from a variable of that size.
            auto narrow = static_cast<int16_t>(c.number);
            std::memcpy(values, &narrow, 2);
        }
        int32_t tag = c.tag_index < 0 ? h_.tag : tags_[static_cast<size_t>(c.tag_index)];
        Result got = call(tag, c.mode, key, values, r, 0);
        EXPECT_EQ(got.status, 0);
        // The flag means that the search stopped on a key, not that the key is equal to the one
        // asked for: "Bz" ends on Carol and still gives 1.
        EXPECT_EQ(got.key_found, 1);
        EXPECT_EQ(got.found, 1);
        EXPECT_EQ(got.record, c.record);
        // Record numbers start at 1 and the array at 0.
        EXPECT_EQ(r.text(0), ROWS[c.record - 1].name);
        if (c.back)
            EXPECT_STREQ(reinterpret_cast<const char*>(values), c.back);
    }
}

TEST_F(Keyed, SearchesWithSeveralParts)
{
    struct Case {
        const char* name;
        const char* text;
        int32_t qty;
        int32_t mode;
        int32_t record;
    };
    // In the second case the X is the 11th character and falls outside the 10-character part,
    // which leaves "Alice" and 5, record 4. In the last, Bob with 8 sorts after the stored Bob
    // with 7, so the next key up is Carol's, record 1.
    const Case cases[] = {
        {"both parts", "Alice", 12, XDB_SEARCH_AT_OR_ABOVE, 2},
        {"text cut to its width", "Alice     X", 5, XDB_SEARCH_AT_OR_ABOVE, 4},
        {"second duplicate name", "Alice", 5, XDB_SEARCH_AT_OR_ABOVE, 4},
        {"between keys", "Bob", 8, XDB_SEARCH_AT_OR_ABOVE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::Record r(h_.table);
        Key key({{TEXT, 10, 0}, {4, 5, 16}});
        uint8_t values[32] = {};
        // The copy stops at 16 bytes because the number starts there; a longer text would
        // otherwise run into it.
        std::memcpy(values, c.text, std::min<size_t>(std::strlen(c.text) + 1, 16));
        std::memcpy(values + 16, &c.qty, 4);
        Result got = call(tags_[1], c.mode, key, values, r, 0);
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.key_found, 1);
        EXPECT_EQ(got.record, c.record);
    }
    // The key is built inside the tag's key length: parts beyond it are cut.
    host::Record r(h_.table);
    // The parts add up to 10 + 5 + 90 = 105 characters against a tag key of 15, so the whole third
    // part lies beyond the key.
    Key wide({{TEXT, 10, 0}, {4, 5, 16}, {TEXT, 90, 20}});
    uint8_t values[128] = {};
    std::memcpy(values, "Dan", 4);
    int32_t qty = 40;
    std::memcpy(values + 16, &qty, 4);
    std::memset(values + 20, 'z', 100);
    // Dan with 40 is the last key in the tag. If the z characters took part, the searched key
    // would sort above it and there would be no key to stop on.
    Result got = call(tags_[1], XDB_SEARCH_AT_OR_ABOVE, wide, values, r, 0);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.record, 5);
}

TEST_F(Keyed, FirstKeyThenSearchAndFailures)
{
    host::Record r(h_.table);
    Key key({{TEXT, 10, 0}});
    char values[32] = "Bob";
    Result got = call(h_.tag, XDB_SEARCH_AT_OR_BELOW_ONLY, key, values, r, 1);
    // Only a negative status fails here; a warning above 0 is accepted.
    EXPECT_GE(got.status, 0);
    EXPECT_EQ(got.key_found, 1);

    // B fields keep the host's slot; M fields would be delivered.
    r.clear();
    std::strcpy(values, "Dan");
    got = call(h_.tag, XDB_SEARCH_AT_OR_ABOVE, key, values, r, 0);
    EXPECT_EQ(got.record, 5);
    // Field 3 is PIC. Its first and last slot bytes still hold the filler, so the keyed read wrote
    // nothing there.
    EXPECT_EQ(r.slot(3)[0], 0xEE);
    EXPECT_EQ(r.slot(3)[3], 0xEE);
    int16_t found = 0;
    ASSERT_EQ(r.read(h_.table, 5, &found), 0);
    EXPECT_LT(r.i32(3), 0) << "the read by number delivers it";

    int32_t empty = -1;
    ASSERT_EQ(XDBOpenTag("EMPTY", h_.index, &empty, -1), 0);
    Result none = call(empty, XDB_WALK_KEYS, key, values, r, 1);
    EXPECT_EQ(none.status, XDB_W_FILE_EMPTY);
    EXPECT_EQ(none.key_found, 0);

    // Adding a multiple of 65536 keeps the low 16 bits of a valid handle and changes only the
    // upper half, so the driver must look at more than the low half to refuse it.
    int32_t bad = h_.tag + 65536 * 30;
    Result invalid = call(bad, XDB_SEARCH_AT_OR_ABOVE, key, values, r, 0);
    EXPECT_EQ(invalid.status, XDB_E_TAG_HANDLE);
    // The flag is set to 0 even when the handle is refused, and does not keep the -1 it had on
    // entry.
    EXPECT_EQ(invalid.key_found, 0);
    invalid = call(bad, XDB_WALK_KEYS, key, values, r, 1);
    EXPECT_EQ(invalid.status, XDB_E_TAG_HANDLE);
    EXPECT_EQ(invalid.key_found, 0);
}

}  // namespace
