// Helpers for the B-tree tests: a fresh index file with one open tag, key
// builders, and a reader of a tree's pages for checks page by page.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "index/btree.h"
#include "index/key_encoding.h"
#include "mdx_support.h"

namespace xdbtest {

using Key = std::vector<uint8_t>;  // the stored form, key length bytes

// Key order of a tag: the engine's comparison, reversed on descending tags.
struct TagOrder {
    int32_t type;
    int32_t length;
    bool descending;
    bool operator()(const Key& a, const Key& b) const
    {
        int32_t r = key_compare(a.data(), b.data(), type, length);
        return descending ? r > 0 : r < 0;
    }
};

// std::multimap keeps equal keys in the order they were inserted, as the
// tree does: a duplicate goes behind the entries of its key.
using Model = std::multimap<Key, uint32_t, TagOrder>;

// A key buffer of key length + 1 bytes for a character tag: the text and
// zeros (insertion pads with blanks itself).
inline std::vector<uint8_t>
text_key(const std::string& text, size_t key_length)
{
    std::vector<uint8_t> key(key_length + 1, 0);
    std::memcpy(key.data(), text.data(), std::min(text.size(), key_length));
    return key;
}

inline std::vector<uint8_t>
number_key(double value)
{
    std::vector<uint8_t> key(NUMERIC_KEY_SIZE + 1, 0);
    EXPECT_EQ(key_from_number(key.data(), value), 0);
    return key;
}

// Date key of day number `day` (the stored form: a little-endian double).
inline std::vector<uint8_t>
date_key(double day)
{
    std::vector<uint8_t> key(DATE_KEY_SIZE + 1, 0);
    uint64_t bits = 0;
    std::memcpy(&bits, &day, sizeof bits);
    for (int i = 0; i < 8; ++i)
        key[static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
    return key;
}

// The stored key of a character entry, blanks at the end removed.
inline std::string
trimmed(const uint8_t* key, size_t length)
{
    std::string text(reinterpret_cast<const char*>(key), length);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    return text;
}

// One page as the tests see it: its key count, entry numbers (count + 1 of
// them) and trimmed character keys (count of them).
struct PageImage {
    uint32_t count = 0;
    std::vector<uint32_t> numbers;
    std::vector<std::string> keys;
};

// Reads page `unit` of the file's bytes for a tag with the given entry and
// key lengths.
inline PageImage
page_image(const std::vector<uint8_t>& file, uint32_t unit, size_t entry_length, size_t key_length)
{
    PageImage image;
    size_t base = static_cast<size_t>(unit) * MDX_UNIT_SIZE;
    if (file.size() < base + 8)
        return image;
    image.count = get_u32le(file.data() + base);
    for (uint32_t i = 0; i <= image.count; ++i) {
        size_t at = base + PAGE_HEADER_SIZE + i * entry_length;
        image.numbers.push_back(get_u32le(file.data() + at));
        if (i < image.count)
            image.keys.push_back(trimmed(file.data() + at + 4, key_length));
    }
    return image;
}

// An engine with one index file at `path` holding one tag TAG, open.
class TagFixture : public EngineFixture {
protected:
    TempDir dir;
    std::string path = dir.file("TREE.MDX");
    int32_t index = -1;
    int32_t tag = -1;
    size_t key_length = 0;

    // options: key type and TAG_OPTION_* bits; blocks: page size in units.
    // Each call closes the file that is open and makes a new one.
    void make(uint32_t options, int32_t length, int32_t blocks = 1, const char* expression = "NAME")
    {
        if (index >= 0)
            close();
        path = dir.file("TREE" + std::to_string(++made) + ".MDX");
        make_index(path, blocks, {{"TAG", options, expression, length}});
        open(open_switches);
    }
    int made = 0;
    uint32_t open_switches = 0;  // for make() and reopening

    void open(uint32_t switches = 0)
    {
        ASSERT_EQ(mdx_open(&index, path.c_str(), switches), 0);
        ASSERT_EQ(mdx_tag_open_by_name(&tag, index, "TAG"), 0);
        key_length = CurrentTag->key_length;
    }

    void close()
    {
        ASSERT_EQ(mdx_close(index), 0);
        index = tag = -1;
    }

    IndexTag* tag_block()
    {
        EXPECT_EQ(mdx_tag_select(tag), 0);
        return CurrentTag;
    }

    Status insert(const std::string& text, uint32_t record)
    {
        return key_insert(tag, text_key(text, key_length).data(), record);
    }

    Status erase(const std::string& text, uint32_t record)
    {
        return key_delete(tag, text_key(text, key_length).data(), record);
    }

    // A search of a character key: status, trimmed key and record number.
    struct Found {
        Status status;
        std::string key;
        uint32_t record;
    };

    Found search(const std::string& text, int32_t mode, uint32_t record = 0)
    {
        std::vector<uint8_t> key = text_key(text, key_length);
        Status status = key_search(tag, key.data(), &record, mode);
        return {status, trimmed(key.data(), key_length), record};
    }

    Found first()
    {
        std::vector<uint8_t> key(key_length + 1, 0);
        uint32_t record = 0;
        Status status = key_go_first(tag, key.data(), &record);
        return {status, trimmed(key.data(), key_length), record};
    }

    Found next()
    {
        std::vector<uint8_t> key(key_length + 1, 0);
        uint32_t record = 0;
        Status status = key_go_next(tag, key.data(), &record);
        return {status, trimmed(key.data(), key_length), record};
    }

    // Runs the strict (or tolerant) checker and fails the test on a fault.
    void expect_sound(int32_t strength = VERIFY_STRICT)
    {
        char text[200] = {};
        EXPECT_EQ(mdx_tag_verify(tag, strength, text, sizeof text), 0) << text;
    }

    // The file's bytes after closing it (the index is opened again after).
    std::vector<uint8_t> bytes_after_close()
    {
        close();
        std::vector<uint8_t> file = read_file(path);
        open(open_switches);
        return file;
    }
};

}  // namespace xdbtest
