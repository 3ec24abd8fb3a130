// Helpers shared by the memo tests: images of memo files, and calls that
// hand back std::vector results.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "memo/memo.h"
#include "support/test_support.h"

namespace memotest {

using Bytes = std::vector<uint8_t>;

inline Bytes
bytes_of(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

inline uint32_t
u32_at(const Bytes& file, size_t offset)
{
    return get_u32le(file.data() + offset);
}

// Block 0 of a counted file with the given block size and next free block.
inline Bytes
counted_header(uint32_t block_size, uint32_t next_free)
{
    Bytes file(block_size, 0);
    put_u32le(file.data(), next_free);
    file[18] = 2;
    file[19] = 1;
    put_u16le(file.data() + 20, static_cast<uint16_t>(block_size));
    return file;
}

// Appends a counted memo at the file's end (padded to whole blocks).
inline void
append_counted(Bytes& file, uint32_t block_size, const Bytes& text, uint32_t total_override = 0)
{
    size_t start = file.size();
    file.resize(start + 8);
    std::memcpy(file.data() + start, DBT_PREFIX_MARK, 4);
    put_u32le(file.data() + start + 4, total_override ? total_override : static_cast<uint32_t>(text.size() + 8));
    file.insert(file.end(), text.begin(), text.end());
    file.resize((file.size() + block_size - 1) / block_size * block_size, 0);
}

// Block 0 of a terminated file.
inline Bytes
terminated_header(uint32_t next_free)
{
    Bytes file(512, 0);
    put_u32le(file.data(), next_free);
    return file;
}

// Reads a memo; on failure the status and an empty vector.
struct ReadResult {
    Status status;
    Bytes bytes;
    int32_t count;
};

inline ReadResult
read_raw(int32_t handle, int32_t block, int32_t option = 0)
{
    uint8_t* buffer = reinterpret_cast<uint8_t*>(1);
    int32_t count = -1;
    ReadResult result{dbt_read_raw(handle, block, &buffer, &count, option), {}, count};
    if (result.status >= 0) {
        result.bytes.assign(buffer, buffer + count);
        EXPECT_EQ(buffer[count], 0) << "no terminating zero";
        (void)mem_free(buffer);
    } else {
        EXPECT_EQ(buffer, nullptr);
    }
    return result;
}

inline ReadResult
read_text(int32_t handle, int32_t block, int32_t option = 0)
{
    char* buffer = reinterpret_cast<char*>(1);
    ReadResult result{dbt_read_text(handle, block, &buffer, option), {}, 0};
    if (result.status >= 0) {
        size_t length = std::strlen(buffer);
        result.bytes.assign(buffer, buffer + length);
        result.count = static_cast<int32_t>(length);
        (void)mem_free(buffer);
    } else {
        EXPECT_EQ(buffer, nullptr);
    }
    return result;
}

inline Status
write_raw(int32_t handle, int32_t* block, const Bytes& bytes, uint32_t mode = 0)
{
    return dbt_write_raw(handle, block, bytes.data(), static_cast<int32_t>(bytes.size()), mode);
}

// An engine with one memo file open for the life of a test.
class MemoFixture : public xdbtest::EngineFixture {
protected:
    xdbtest::TempDir dir;
    int32_t handle = -1;

    std::string path(const char* name = "memo.dbt") const { return dir.file(name); }

    void open_image(const Bytes& image, uint32_t switches, const char* name = "memo.dbt")
    {
        xdbtest::write_file(path(name), image);
        ASSERT_EQ(dbt_open(&handle, path(name).c_str(), switches), 0);
    }
    void create_and_open(int32_t blocks, int32_t kind, const char* name = "memo.dbt")
    {
        ASSERT_EQ(dbt_create(path(name).c_str(), blocks, kind), 0);
        ASSERT_EQ(dbt_open(&handle, path(name).c_str(), static_cast<uint32_t>(kind)), 0);
    }
    void close()
    {
        if (handle >= 0)
            EXPECT_EQ(dbt_close(handle), 0);
        handle = -1;
    }
    Bytes file(const char* name = "memo.dbt") const { return xdbtest::read_file(path(name)); }
};

}  // namespace memotest
