// A shared file in direct mode keeps no page and no path between calls: a
// walk goes on from its saved key, and sees what another opener of the file
// inserted and deleted in between.
#include <gtest/gtest.h>

#include "btree_support.h"

using namespace xdbtest;

namespace {

class BtreeShared : public TagFixture {
protected:
    int32_t other_index = -1;
    int32_t other = -1;

    void SetUp() override
    {
        TagFixture::SetUp();
        make('C', 10);
        for (int i = 1; i <= 30; ++i)
            ASSERT_EQ(insert(name(i), static_cast<uint32_t>(i)), 0);
        close();
        // Two openers of one file, each shared with auto-locking (direct).
        open(OPEN_SHARED | OPEN_AUTO_LOCK);
        ASSERT_EQ(mdx_open(&other_index, path.c_str(), OPEN_SHARED | OPEN_AUTO_LOCK), 0);
        ASSERT_EQ(mdx_tag_open_by_name(&other, other_index, "TAG"), 0);
    }

    static std::string name(int i) { return std::string("K") + (i < 10 ? "0" : "") + std::to_string(i); }

    Status other_insert(const std::string& text, uint32_t record)
    {
        return key_insert(other, text_key(text, key_length).data(), record);
    }
    Status other_erase(const std::string& text, uint32_t record)
    {
        return key_delete(other, text_key(text, key_length).data(), record);
    }
};

TEST_F(BtreeShared, WalksGoOnFromTheSavedKey)
{
    ASSERT_TRUE(btree_shared_direct());
    EXPECT_EQ(first().key, "K01");
    for (int i = 2; i <= 5; ++i)
        ASSERT_EQ(next().key, name(i));
    EXPECT_EQ(tag_block()->path_top, -1);  // nothing kept but the saved key

    ASSERT_EQ(other_insert("K055", 100), 0);
    ASSERT_EQ(other_insert("K00", 101), 0);
    ASSERT_EQ(other_erase("K07", 7), 0);
    struct Step {
        const char* key;
        uint32_t record;
    };
    for (Step s : {Step{"K055", 100}, Step{"K06", 6}, Step{"K08", 8}}) {
        Found found = next();
        EXPECT_EQ(found.status, 0);
        EXPECT_EQ(found.key, s.key);
        EXPECT_EQ(found.record, s.record);
    }

    // The saved entry itself is gone: the walk reports it once, with the
    // entry that followed it, and goes on after that one.
    ASSERT_EQ(other_erase("K08", 8), 0);
    Found lost = next();
    EXPECT_EQ(lost.status, XDB_W_KEY_NOT_FOUND);
    EXPECT_EQ(lost.key, "K09");
    EXPECT_EQ(next().key, "K10");

    // A search saves its key too.
    EXPECT_EQ(search("K20", SEARCH_EQUAL).status, 0);
    ASSERT_EQ(other_erase("K21", 21), 0);
    EXPECT_EQ(next().key, "K22");
    ASSERT_EQ(mdx_tag_select(tag), 0);
    std::vector<uint8_t> key(key_length + 1, 0);
    uint32_t record = 0;
    EXPECT_EQ(key_current(key.data(), &record), 0);
    EXPECT_EQ(record, 22u);

    char text[200] = {};
    EXPECT_EQ(mdx_tag_verify(other, VERIFY_STRICT, text, sizeof text), 0) << text;
    EXPECT_EQ(mdx_tag_verify(tag, VERIFY_STRICT, text, sizeof text), 0) << text;
    EXPECT_EQ(mdx_close(other_index), 0);
}

}  // namespace
