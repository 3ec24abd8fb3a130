// Numeric tags of other writers: keys with digit counts in byte 1 and zero
// stored as 34 01 00 ... are found, walked, added to and checked as the
// values they stand for.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/host.h"
#include "btree_support.h"
#include "index/writer_numbers.h"

using namespace xdbtest;

namespace {

// Builds a table whose numeric tag holds another writer's keys, then searches, walks, extends and
// checks it through the engine. SetUp inserts the values with the engine's own keys, closes
// everything, overwrites the keys in the index file and reopens, so each test starts on the
// patched tag. The tests share the handles in h_ and rely on the record numbers 1 to 8 following
// value order, with zeros at 4 and 5.
class WriterNumbers : public host::DriverTest {
protected:
    void SetUp() override
    {
        host::DriverTest::SetUp();
        base_ = dir_.file("values");
        // The driver's own tags key numbers as text; a numeric tag is made
        // through the engine.
        ASSERT_EQ(host::create_table(base_, {{"VALUE", 'N', 8, 2}}, {}, false), 0);
        ASSERT_EQ(host::open_table(base_, h_, nullptr, -1, false), 0);
        ASSERT_EQ(mdx_tag_create(h_.index, "VALUE", 'N', "VALUE", 12), 0);
        ASSERT_EQ(XDBOpenTag("VALUE", h_.index, &h_.tag, -1), 0);
        // The insertion order fixes the record numbers: the value at position n becomes record n +
        // 1, the number writer_keys() files its key under.
        for (const WriterNumber& w : writer_numbers())
            append(w.value);
        // The patch opens the index itself and then rewrites the whole file, so the handles are
        // closed before it and opened again after it.
        ASSERT_EQ(host::close_table(h_), 0);
        patch_leaf_keys(base_ + ".mdx", "VALUE", writer_keys());
        ASSERT_EQ(host::open_table(base_, h_, "VALUE", -1, false), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(host::close_table(h_), 0);
        host::DriverTest::TearDown();
    }
    int32_t append(double value)
    {
        int32_t n = 0;
        EXPECT_EQ(host::put_number(h_.table, "VALUE", value), 0);
        EXPECT_EQ(XDBInsertRecordAndTag(h_.table, nullptr, &n, 0, h_.tag, 0), 0);
        return n;
    }
    // Collects record numbers in key order until a step returns a nonzero status. An error ends
    // the loop just as the end of the tag does, and shows only as a shorter list.
    std::vector<uint32_t> walk()
    {
        std::vector<uint32_t> records;
        uint8_t key[NUMERIC_KEY_SIZE + 1] = {};
        uint32_t record = 0;
        for (Status s = key_go_first(h_.tag, key, &record); s == 0; s = key_go_next(h_.tag, key, &record))
            records.push_back(record);
        return records;
    }
    void expect_checks_clean()
    {
        char fault[200] = {};
        EXPECT_EQ(mdx_tag_verify(h_.tag, VERIFY_TOLERANT, fault, sizeof fault), 0) << fault;
        EXPECT_EQ(mdx_tag_verify_records(h_.tag, h_.table, 0, fault, sizeof fault), 0) << fault;
    }

    TempDir dir_;
    std::string base_;
    host::Handles h_;
};

TEST_F(WriterNumbers, SearchesFindTheWritersZeros)
{
    struct Case {
        const char* name;
        double value;
        int32_t mode;
        Status status;
        uint32_t record;
    };
    // In value order the neighbours of zero are record 3 (-0.05) and record 6 (0.05). At or below
    // 0 lands on the first equal entry, 4, while at or below 0.01 has no equal and lands on the
    // last smaller one, 5.
    const Case cases[] = {
        {"exact 0: the first zero", 0, SEARCH_EQUAL, 0, 4},
        {"exact -0.05", -0.05, SEARCH_EQUAL, 0, 3},
        {"exact 0.05", 0.05, SEARCH_EQUAL, 0, 6},
        {"below 0", 0, SEARCH_BELOW, 0, 3},
        {"at or below 0", 0, SEARCH_AT_OR_BELOW, 0, 4},
        {"at or above 0", 0, SEARCH_AT_OR_ABOVE, 0, 4},
        {"above 0", 0, SEARCH_ABOVE, 0, 6},
        {"at or below 0.01", 0.01, SEARCH_AT_OR_BELOW, 0, 5},
        {"at or above -0.01", -0.01, SEARCH_AT_OR_ABOVE, 0, 4},
        {"key and record: the writer's zero", 0, SEARCH_RECORD, 0, 4},
        {"key and record: this engine's zero", 0, SEARCH_RECORD, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> key = number_key(c.value);
        // For SEARCH_RECORD the number goes in as part of what is sought, which is what tells
        // records 4 and 5 apart; the other modes start from 0 and only report it.
        uint32_t record = c.mode == SEARCH_RECORD ? c.record : 0;
        EXPECT_EQ(key_search(h_.tag, key.data(), &record, c.mode), c.status);
        EXPECT_EQ(record, c.record);
    }

    // Both zeros are one key: a filtered search walks exactly the two.
    std::vector<uint8_t> zero = number_key(0);
    uint32_t record = 0;
    ASSERT_EQ(key_search(h_.tag, zero.data(), &record, SEARCH_EQUAL | SEARCH_FILTER), 0);
    EXPECT_EQ(record, 4u);
    EXPECT_EQ(key_go_next(h_.tag, zero.data(), &record), 0);
    EXPECT_EQ(record, 5u);
    // The step past the last zero still moves on: the status says the key no longer matches, while
    // record already holds 6.
    EXPECT_EQ(key_go_next(h_.tag, zero.data(), &record), XDB_W_KEY_NOT_FOUND);
    EXPECT_EQ(record, 6u);
}

TEST_F(WriterNumbers, OurZeroJoinsTheWritersZerosAndTheChecksAgree)
{
    EXPECT_EQ(walk(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    expect_checks_clean();

    // A zero of ours goes behind the zeros there, before 0.05.
    EXPECT_EQ(append(0), 9);
    EXPECT_EQ(append(0.01), 10);
    EXPECT_EQ(walk(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 9, 10, 6, 7, 8}));
    expect_checks_clean();

    // Deleting by the key we build finds the writer's entry.
    const int32_t four = 4;
    // Record 4 is stored as 34 01 and our zero is 2E 01, so the match has to be by value; the
    // record number keeps the equal keys of 5 and 9 in place.
    EXPECT_EQ(XDBDeleteRecord(&h_.table, &h_.tag, nullptr, &four, 0), 0);
    EXPECT_EQ(walk(), (std::vector<uint32_t>{1, 2, 3, 5, 9, 10, 6, 7, 8}));
    char fault[200] = {};
    EXPECT_EQ(mdx_tag_verify(h_.tag, VERIFY_TOLERANT, fault, sizeof fault), 0) << fault;
    EXPECT_EQ(mdx_tag_verify_records(h_.tag, h_.table, 0, fault, sizeof fault), 0) << fault;
}

TEST_F(WriterNumbers, TheCheckerReportsOnlyAKeyOfAnotherValue)
{
    EXPECT_EQ(host::close_table(h_), 0);
    // Record 7 (0.5) is given the key of 0.6, still in order.
    patch_leaf_keys(base_ + ".mdx", "VALUE", {{7, from_hex("34 05 60 00 00 00 00 00 00 00 00 00")}});
    ASSERT_EQ(host::open_table(base_, h_, "VALUE", -1, false), 0);
    char fault[200] = {};
    // The tag alone looks sound, since 0.05 < 0.6 < 5 keeps the order; only the comparison with
    // the table's 0.5 can expose the key.
    EXPECT_EQ(mdx_tag_verify(h_.tag, VERIFY_TOLERANT, fault, sizeof fault), 0) << fault;
    EXPECT_EQ(mdx_tag_verify_records(h_.tag, h_.table, 0, fault, sizeof fault), XDB_E_CORRUPTED);
    EXPECT_NE(std::string(fault).find("record 7"), std::string::npos) << fault;
}

}  // namespace
