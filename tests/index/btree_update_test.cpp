// Key insertion and deletion checked on the pages they leave in the file:
// splits, separators, new roots, redistribution, merging, freed pages and
// root collapse, on a tag with four keys per page.
#include <gtest/gtest.h>

#include "btree_support.h"

using namespace xdbtest;

namespace {

// C keys of length 100 in 512-byte pages: entry length 104, K = 4, H = R = 2.
constexpr int32_t WIDE_KEY = 100;
constexpr size_t WIDE_ENTRY = 104;

class BtreeUpdate : public TagFixture {
protected:
    void SetUp() override
    {
        TagFixture::SetUp();
        make('C', WIDE_KEY);
        ASSERT_EQ(tag_block()->keys_per_page, 4);
    }

    // Inserts "1".."n" with record numbers 1..n.
    void insert_numbers(int n)
    {
        for (int i = 1; i <= n; ++i)
            ASSERT_EQ(insert(std::to_string(i), static_cast<uint32_t>(i)), 0) << i;
    }

    PageImage page(const std::vector<uint8_t>& file, uint32_t unit)
    {
        return page_image(file, unit, WIDE_ENTRY, WIDE_KEY);
    }

    uint32_t root_in(const std::vector<uint8_t>& file) { return u32_at(file, 4 * MDX_UNIT_SIZE); }
};

// The empty tag has its header at unit 4 and its root leaf at unit 5.
TEST_F(BtreeUpdate, FiveKeysSplitTheRootLeaf)
{
    insert_numbers(5);
    expect_sound();
    std::vector<uint8_t> file = bytes_after_close();

    ASSERT_EQ(root_in(file), 7u);  // the split's right page took 6, the new root 7
    EXPECT_EQ(u32_at(file, MDX_HDR_FILE_UNITS), 8u);
    PageImage root = page(file, 7);
    EXPECT_EQ(root.count, 1u);
    EXPECT_EQ(root.keys, (std::vector<std::string>{"3"}));
    EXPECT_EQ(root.numbers, (std::vector<uint32_t>{5, 6}));
    PageImage left = page(file, 5);
    EXPECT_EQ(left.keys, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(left.numbers, (std::vector<uint32_t>{1, 2, 3, 0}));  // the leaf end mark
    PageImage right = page(file, 6);
    EXPECT_EQ(right.keys, (std::vector<std::string>{"4", "5"}));
    EXPECT_EQ(right.numbers, (std::vector<uint32_t>{4, 5, 0}));
}

TEST_F(BtreeUpdate, DeletingFiveRedistributes)
{
    insert_numbers(5);
    ASSERT_EQ(erase("5", 5), 0);
    expect_sound();
    std::vector<uint8_t> file = bytes_after_close();
    ASSERT_EQ(root_in(file), 7u);
    PageImage root = page(file, 7);
    EXPECT_EQ(root.keys, (std::vector<std::string>{"2"}));
    EXPECT_EQ(root.numbers, (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(page(file, 5).keys, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(page(file, 5).numbers, (std::vector<uint32_t>{1, 2, 0}));
    EXPECT_EQ(page(file, 6).keys, (std::vector<std::string>{"3", "4"}));
    EXPECT_EQ(page(file, 6).numbers, (std::vector<uint32_t>{3, 4, 0}));
    EXPECT_EQ(u32_at(file, MDX_HDR_FREE_HEAD), 0u);
}

TEST_F(BtreeUpdate, DeletingFourThenFiveMergesAndCollapsesTheRoot)
{
    insert_numbers(5);
    ASSERT_EQ(erase("4", 4), 0);
    expect_sound();
    ASSERT_EQ(erase("5", 5), 0);
    expect_sound();
    std::vector<uint8_t> file = bytes_after_close();

    // The left leaf joined the right one and went to the free list, then the
    // keyless root gave way to the joined leaf.
    ASSERT_EQ(root_in(file), 6u);
    PageImage leaf = page(file, 6);
    EXPECT_EQ(leaf.keys, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(leaf.numbers, (std::vector<uint32_t>{1, 2, 3, 0}));
    EXPECT_EQ(u32_at(file, MDX_HDR_FREE_HEAD), 7u);
    EXPECT_EQ(u32_at(file, 7 * MDX_UNIT_SIZE + PAGE_LINK), 5u);
    EXPECT_EQ(u32_at(file, 5 * MDX_UNIT_SIZE + PAGE_LINK), 0u);
    EXPECT_EQ(u32_at(file, MDX_HDR_UNITS_AVAILABLE), 2u);
    EXPECT_EQ(u32_at(file, MDX_HDR_FILE_UNITS), 8u);
}

TEST_F(BtreeUpdate, FreedPagesAreReusedBeforeTheFileGrows)
{
    insert_numbers(5);
    ASSERT_EQ(erase("4", 4), 0);
    ASSERT_EQ(erase("5", 5), 0);  // pages 7 and 5 are free
    for (int i = 1; i <= 5; ++i)
        ASSERT_EQ(insert(std::to_string(i), static_cast<uint32_t>(i)), i <= 3 ? XDB_W_ALREADY_EXISTS : 0) << i;
    expect_sound();
    std::vector<uint8_t> file = bytes_after_close();
    EXPECT_EQ(u32_at(file, MDX_HDR_FILE_UNITS), 8u);
    EXPECT_EQ(u32_at(file, MDX_HDR_FREE_HEAD), 0u);
    EXPECT_EQ(u32_at(file, MDX_HDR_UNITS_AVAILABLE), 0u);
    // The split took the head of the list (7) for its right page, the new
    // root the next one (5).
    ASSERT_EQ(root_in(file), 5u);
    EXPECT_EQ(page(file, 5).numbers, (std::vector<uint32_t>{6, 7}));
    EXPECT_EQ(page(file, 6).keys, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(page(file, 7).keys, (std::vector<std::string>{"4", "5"}));
}

// An insertion takes every page it needs before it changes one: when the
// second page cannot be had, the tree is as it was.
TEST_F(BtreeUpdate, AFailedPageAllocationChangesNothing)
{
    insert_numbers(5);
    ASSERT_EQ(erase("4", 4), 0);
    ASSERT_EQ(erase("5", 5), 0);  // root 6 holds 1, 2, 3; free list 7, 5
    ASSERT_EQ(insert("4", 4), 0);  // the root leaf is full
    // Page 7's link, on the file, now leads outside it.
    std::vector<uint8_t> file = read_file(path);
    put_u32le(&file[7 * MDX_UNIT_SIZE + PAGE_LINK], 9999);
    write_file(path, file);
    ASSERT_EQ(mdx_select(index), 0);
    file_forget_kept(CurrentIndex->file);

    EXPECT_EQ(insert("5", 5), XDB_E_REPOSITION);  // a split and a new root
    ASSERT_EQ(mdx_select(index), 0);
    EXPECT_EQ(CurrentIndex->free_list_head, 7u);
    EXPECT_EQ(CurrentIndex->units_available, 2u);
    Found walked = first();
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(walked.status, 0);
        EXPECT_EQ(walked.key, std::to_string(i));
        walked = next();
    }
    EXPECT_EQ(walked.status, XDB_W_NO_MORE_KEYS);
}

// A page write that fails may leave an insertion between the pages of a
// split: from then on the file takes no change, each refused with the first
// failure's status, so that no later key lands in a tree that may be
// broken.
TEST_F(BtreeUpdate, AfterAFailedWriteTheFileTakesNoMoreChanges)
{
    insert_numbers(30);  // more pages than the cache holds: every new one pushes out a changed page
    FileFaults = FileFaultPlan{};
    FileFaults.kind = FILE_FAULT_WRITE;
    FileFaults.fail_at = 1;
    FileFaults.active = true;
    Status failed = 0;
    int i = 31;
    for (; i <= 200 && failed == 0; ++i)
        failed = insert(std::to_string(i), static_cast<uint32_t>(i));
    FileFaults.active = false;
    ASSERT_EQ(FileFaults.delivered, 1u);
    EXPECT_EQ(failed, XDB_E_WRITE);
    // The disk has room again; the file still refuses.
    EXPECT_EQ(insert(std::to_string(i), static_cast<uint32_t>(i)), XDB_E_WRITE);
    EXPECT_EQ(erase("1", 1), XDB_E_WRITE);
}

TEST_F(BtreeUpdate, AppendingPastTheLargestKeyGoesToTheLastLeaf)
{
    insert_numbers(5);
    ASSERT_EQ(insert("6", 6), 0);
    std::vector<uint8_t> file = bytes_after_close();
    EXPECT_EQ(page(file, 6).keys, (std::vector<std::string>{"4", "5", "6"}));
    EXPECT_EQ(page(file, 7).keys, (std::vector<std::string>{"3"}));
}

TEST_F(BtreeUpdate, ShortCharacterKeysArePaddedWithBlanks)
{
    ASSERT_EQ(insert("AB", 1), 0);
    std::vector<uint8_t> file = bytes_after_close();
    size_t key = 5 * MDX_UNIT_SIZE + PAGE_HEADER_SIZE + ENTRY_NUMBER_SIZE;
    EXPECT_EQ(file[key], 'A');
    EXPECT_EQ(file[key + 1], 'B');
    for (size_t i = 2; i < WIDE_KEY; ++i)
        ASSERT_EQ(file[key + i], ' ') << i;
}

TEST_F(BtreeUpdate, DeleteResults)
{
    EXPECT_EQ(erase("1", 1), XDB_W_FILE_EMPTY);  // nothing in the tag
    insert_numbers(5);
    ASSERT_EQ(insert("3", 30), 0);  // a duplicate with another record
    struct Case {
        const char* name;
        const char* key;
        uint32_t record;
        Status expect;
    };
    const Case cases[] = {
        {"absent key", "9", 9, XDB_W_KEY_NOT_FOUND},
        {"before every key", "0", 1, XDB_W_KEY_NOT_FOUND},
        {"wrong record number", "3", 4, XDB_W_KEY_NOT_FOUND},
        {"the duplicate", "3", 30, 0},
        {"gone already", "3", 30, XDB_W_KEY_NOT_FOUND},
        {"the original", "3", 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(erase(c.key, c.record), c.expect);
        expect_sound();
    }
    for (const char* k : {"1", "2", "4"})
        ASSERT_EQ(erase(k, static_cast<uint32_t>(k[0] - '0')), 0);
    // The last key of the tag leaves an empty root leaf.
    EXPECT_EQ(erase("5", 5), XDB_W_FILE_EMPTY);
    expect_sound();
    EXPECT_EQ(first().status, XDB_W_FILE_EMPTY);
    std::vector<uint8_t> file = bytes_after_close();
    PageImage root = page(file, root_in(file));
    EXPECT_EQ(root.count, 0u);
    EXPECT_EQ(root.numbers, (std::vector<uint32_t>{0}));
}

class BtreeEntries : public TagFixture {};

TEST_F(BtreeEntries, ExistingEntriesAndForeignRecords)
{
    struct Case {
        const char* name;
        uint32_t options;
        uint32_t second_record;
        Status insert_again;  // the same key with second_record
        Status delete_other;  // deleting the key with a record it does not hold
    };
    const Case cases[] = {
        {"not unique, same record", 'C', 1, XDB_W_ALREADY_EXISTS, XDB_W_KEY_NOT_FOUND},
        {"not unique, other record", 'C', 2, 0, XDB_W_KEY_NOT_FOUND},
        {"unique, same record", 'C' | TAG_OPTION_UNIQUE, 1, XDB_W_ALREADY_EXISTS, XDB_W_KEY_NOT_FOUND},
        {"unique, other record", 'C' | TAG_OPTION_UNIQUE, 2, XDB_W_ALREADY_EXISTS, XDB_W_KEY_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.options, 10);
        ASSERT_EQ(insert("KEY", 1), 0);
        EXPECT_EQ(insert("KEY", c.second_record), c.insert_again);
        // A record that holds no entry of this key: on a unique tag its
        // delete must not take the key of record 1 away.
        EXPECT_EQ(erase("KEY", 7), c.delete_other);
        EXPECT_EQ(search("KEY", SEARCH_EQUAL).record, 1u);
        expect_sound();
    }
}

TEST_F(BtreeUpdate, RefusedCalls)
{
    uint8_t key[WIDE_KEY + 1] = {'A'};
    EXPECT_EQ(key_insert(tag, nullptr, 1), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(key_delete(tag, nullptr, 1), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(key_insert(index, key, 1), XDB_E_TAG_HANDLE);
    close();
    open(OPEN_READ_ONLY);
    EXPECT_EQ(key_insert(tag, key, 1), XDB_E_READ_ONLY);
    EXPECT_EQ(key_delete(tag, key, 1), XDB_E_READ_ONLY);
}

}  // namespace
