// A numeric tag as other desktop writers leave it: byte 1 of a key carries
// digit counts beside the sign, and zero is stored as 34 01 00 ... beside
// this engine's 2E 01 00 .... The table's records and the tag's keys are
// laid down in value order, so the tree is one that such a writer makes.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index/btree.h"
#include "index/key_encoding.h"
#include "support/test_support.h"

namespace xdbtest {

struct WriterNumber {
    double value;        // the record's value
    const char* stored;  // the key the writer stored, 12 bytes in hex
};

// Record n + 1 holds writer_numbers()[n].
inline const std::vector<WriterNumber>&
writer_numbers()
{
    static const std::vector<WriterNumber> numbers = {
        {-12.5, "36 8D 12 50 00 00 00 00 00 00 00 00"},
        {-0.5, "34 85 50 00 00 00 00 00 00 00 00 00"},
        {-0.05, "33 85 50 00 00 00 00 00 00 00 00 00"},
        {0, "34 01 00 00 00 00 00 00 00 00 00 00"},  // the writer's zero
        {0, "2E 01 00 00 00 00 00 00 00 00 00 00"},  // this engine's zero
        {0.05, "33 05 50 00 00 00 00 00 00 00 00 00"},
        {0.5, "34 05 50 00 00 00 00 00 00 00 00 00"},
        {5, "35 05 50 00 00 00 00 00 00 00 00 00"},
    };
    return numbers;
}

inline std::vector<uint8_t>
from_hex(const char* text)
{
    std::vector<uint8_t> bytes;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        bytes.push_back(static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return bytes;
}

// In index file `path`, whose tag `tag_name` is a single leaf, gives the
// entry of every record in `keys` the key bytes given for it. The engine
// must be started.
inline void
patch_leaf_keys(const std::string& path, const char* tag_name, const std::map<uint32_t, std::vector<uint8_t>>& keys)
{
    int32_t index = -1, tag = -1;
    ASSERT_EQ(mdx_open(&index, path.c_str(), 0), 0);
    ASSERT_EQ(mdx_tag_open_by_name(&tag, index, tag_name), 0);
    const uint32_t root = CurrentTag->root_page;
    const size_t entry_length = CurrentTag->entry_length;
    const size_t key_length = CurrentTag->key_length;
    EXPECT_EQ(mdx_tag_close(tag), 0);
    EXPECT_EQ(mdx_close(index), 0);

    std::vector<uint8_t> bytes = read_file(path);
    const size_t page = static_cast<size_t>(root) * 512;
    ASSERT_GT(bytes.size(), page + 8);
    const uint32_t count = get_u32le(&bytes[page]);
    ASSERT_LT(page + 8 + (count + 1) * entry_length, bytes.size());
    ASSERT_EQ(get_u32le(&bytes[page + 8 + count * entry_length]), 0u) << "the tag is more than one leaf";
    size_t patched = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* entry = &bytes[page + 8 + i * entry_length];
        auto found = keys.find(get_u32le(entry));
        if (found == keys.end())
            continue;
        ASSERT_EQ(found->second.size(), key_length);
        std::memcpy(entry + 4, found->second.data(), key_length);
        ++patched;
    }
    ASSERT_EQ(patched, keys.size());
    write_file(path, bytes);
}

// Every record's stored key as the writer left it.
inline std::map<uint32_t, std::vector<uint8_t>>
writer_keys()
{
    std::map<uint32_t, std::vector<uint8_t>> keys;
    for (size_t i = 0; i < writer_numbers().size(); ++i)
        keys[static_cast<uint32_t>(i + 1)] = from_hex(writer_numbers()[i].stored);
    return keys;
}

}  // namespace xdbtest
