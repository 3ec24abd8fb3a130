// Helpers for the index tests: building index files and patching their
// bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "index/index.h"
#include "support/test_support.h"

namespace xdbtest {

// Every index file of the shared corpus, sorted.
inline std::vector<std::string>
corpus_indexes()
{
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus("")))
        if (entry.is_regular_file()) {
            std::string ext = entry.path().extension().string();
            if (ext == ".MDX" || ext == ".mdx")
                paths.push_back(entry.path().generic_string());
        }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The table beside an index file, or "" when there is none.
inline std::string
table_of(const std::string& index_path)
{
    for (const char* ext : {".DBF", ".dbf"}) {
        std::filesystem::path p(index_path);
        p.replace_extension(ext);
        if (std::filesystem::exists(p))
            return p.string();
    }
    return "";
}

inline void
patch(const std::string& path, size_t offset, const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> file = read_file(path);
    if (file.size() < offset + bytes.size())
        file.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
    write_file(path, file);
}

inline std::vector<uint8_t>
le16(uint16_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

inline std::vector<uint8_t>
le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

inline uint32_t
u32_at(const std::vector<uint8_t>& bytes, size_t offset)
{
    return get_u32le(bytes.data() + offset);
}

inline uint16_t
u16_at(const std::vector<uint8_t>& bytes, size_t offset)
{
    return get_u16le(bytes.data() + offset);
}

// An index file at `path` with the given tags (name, options, expression,
// key length), made and closed again.
struct TagSpec {
    const char* name;
    uint32_t options;
    const char* expression;
    int32_t key_length;
};

inline void
make_index(const std::string& path, int32_t blocks, const std::vector<TagSpec>& tags)
{
    ASSERT_EQ(mdx_create(path.c_str(), blocks, 0x200), 0);
    int32_t index = -1;
    ASSERT_EQ(mdx_open(&index, path.c_str(), 0), 0);
    for (const TagSpec& t : tags)
        ASSERT_EQ(mdx_tag_create(index, t.name, t.options, t.expression, t.key_length), 0) << t.name;
    ASSERT_EQ(mdx_close(index), 0);
}

// Byte offset of tag-table entry j.
constexpr size_t
tag_entry(int32_t j)
{
    return MDX_TAG_TABLE_OFFSET + static_cast<size_t>(j) * MDX_TAG_ENTRY_SIZE;
}

inline std::string
entry_name(const std::vector<uint8_t>& file, int32_t j)
{
    return std::string(reinterpret_cast<const char*>(file.data() + tag_entry(j) + MDX_TE_NAME));
}

}  // namespace xdbtest
