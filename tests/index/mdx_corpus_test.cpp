// Index files written by other programs: every one opens with every tag,
// and the keys built from their tables' records are the keys they store.
#include <cstring>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "index/btree.h"
#include "mdx_support.h"
#include "table/table.h"

using namespace xdbtest;

namespace {

// Stored keys compare with built ones in full, except that numeric keys
// of other writers carry their own bits in byte 1: only its sign is common.
bool
same_key(const std::vector<uint8_t>& stored, const std::vector<uint8_t>& built, uint8_t key_type)
{
    if (stored.size() != built.size())
        return false;
    for (size_t i = 0; i < stored.size(); ++i) {
        if (key_type == 'F' && i == 1 ? (stored[i] ^ built[i]) & 0x80 : stored[i] != built[i])
            return false;
    }
    return true;
}

class MdxCorpus : public EngineFixture {};

TEST_F(MdxCorpus, EveryIndexOpensWithEveryTag)
{
    const std::vector<std::string> paths = corpus_indexes();
    ASSERT_GE(paths.size(), 9u);
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        int32_t index = -1;
        Status status = mdx_open(&index, path.c_str(), OPEN_READ_ONLY | OPEN_SHARED);
        if (path.find("java-fixtures/test.mdx") != std::string::npos) {
            // 544 bytes for a header that claims 4 units: usable, with a warning.
            EXPECT_EQ(status, XDB_W_FILE_LENGTH);
            EXPECT_EQ(CurrentIndex->tag_count, 0);
            EXPECT_EQ(mdx_close(index), 0);
            continue;
        }
        ASSERT_EQ(status, 0);
        const uint16_t count = CurrentIndex->tag_count;
        EXPECT_GE(count, 1);
        for (int32_t t = 1; t <= count; ++t) {
            int32_t tag = -1;
            ASSERT_EQ(mdx_tag_open_by_number(&tag, index, t), 0) << t;
        }
        EXPECT_EQ(mdx_close(index), 0);
    }
}

TEST_F(MdxCorpus, BuiltKeysMatchTheStoredKeys)
{
    int checked_tags = 0;
    for (const std::string& path : corpus_indexes()) {
        std::string table_path = table_of(path);
        if (table_path.empty())
            continue;
        SCOPED_TRACE(path);
        int32_t table = -1, index = -1;
        uint8_t memo = 0;
        ASSERT_GE(dbf_open(&table, table_path.c_str(), OPEN_READ_ONLY | OPEN_SHARED | 2, &memo), 0);
        uint32_t records = 0;
        ASSERT_EQ(dbf_record_count(table, &records), 0);
        ASSERT_GE(mdx_open(&index, path.c_str(), OPEN_READ_ONLY | OPEN_SHARED), 0);
        const uint16_t count = CurrentIndex->tag_count;
        for (int32_t t = 1; t <= count; ++t) {
            int32_t tag = -1;
            ASSERT_EQ(mdx_tag_open_by_number(&tag, index, t), 0);
            SCOPED_TRACE(CurrentTag->expression);
            const uint16_t key_length = CurrentTag->key_length;
            const uint8_t key_type = CurrentTag->key_type;

            // The stored entries, by record number.
            std::map<uint32_t, std::vector<uint8_t>> stored;
            std::vector<uint8_t> key(key_length + 1u);
            uint32_t record = 0;
            Status walk = key_go_first(tag, key.data(), &record);
            while (walk == 0 && stored.size() <= records) {
                stored[record] = std::vector<uint8_t>(key.begin(), key.begin() + key_length);
                walk = key_go_next(tag, key.data(), &record);
            }
            EXPECT_TRUE(walk == XDB_W_NO_MORE_KEYS || walk == XDB_W_FILE_EMPTY) << walk;

            for (uint32_t r = 1; r <= records; ++r) {
                SCOPED_TRACE(r);
                Status read = dbf_read_record(table, nullptr, static_cast<int32_t>(r));
                ASSERT_TRUE(read == 0 || read == XDB_W_RECORD_DELETED) << read;
                uint8_t* built = nullptr;
                ASSERT_EQ(key_build(table, tag, &built), 0);
                std::vector<uint8_t> bytes(built, built + key_length);
                if (key_type == TAG_KEY_CHARACTER) {
                    size_t text = strnlen(reinterpret_cast<const char*>(built), key_length);
                    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(text), bytes.end(), ' ');
                }
                (void)mem_free(built);
                // A tag may hold no keys for records its writer left out.
                auto it = stored.find(r);
                if (!stored.empty()) {
                    ASSERT_NE(it, stored.end());
                    EXPECT_TRUE(same_key(it->second, bytes, key_type))
                        << std::string(it->second.begin(), it->second.end()) << " | "
                        << std::string(bytes.begin(), bytes.end());
                }
            }
            if (!stored.empty())
                ++checked_tags;
        }
        EXPECT_EQ(mdx_close(index), 0);
        EXPECT_EQ(dbf_close(table), 0);
    }
    // Tags with keys: SYMLIST 4 (of 5), XR000001 4, BAUSTEIN, HATTRME1 and
    // HRELATI1 2 each, HADDRES3 1.
    EXPECT_EQ(checked_tags, 15);
}

}  // namespace
