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

// The memo block numbers of a table file: one entry per record and memo
// field (0 where the field is blank). Version 0x8C tables have 48-byte field
// descriptors after a 68-byte header.
struct TableMemos {
    uint8_t version = 0;
    std::vector<std::vector<int32_t>> records;  // per record, per memo field
};

inline TableMemos
table_memo_blocks(const std::string& path)
{
    TableMemos table;
    Bytes b = xdbtest::read_file(path);
    EXPECT_GE(b.size(), 32u) << path;
    if (b.size() < 32)
        return table;
    table.version = b[0];
    uint32_t records = u32_at(b, 4);
    uint16_t header_length = get_u16le(b.data() + 8);
    uint16_t record_length = get_u16le(b.data() + 10);
    bool level7 = table.version == 0x8C;
    size_t step = level7 ? 48 : 32;
    size_t type_at = level7 ? 32 : 11;
    size_t length_at = level7 ? 33 : 16;
    struct Field {
        size_t offset;
        size_t length;
    };
    std::vector<Field> memo_fields;
    size_t position = 1;
    for (size_t at = level7 ? 68 : 32; at + step <= header_length && b[at] != 0x0D; at += step) {
        uint8_t type = b[at + type_at];
        size_t length = b[at + length_at];
        if (type == 'M' || type == 'B' || type == 'G')
            memo_fields.push_back({position, length});
        position += length;
    }
    EXPECT_EQ(position, record_length) << path;
    for (uint32_t r = 0; r < records; ++r) {
        size_t start = header_length + static_cast<size_t>(r) * record_length;
        if (start + record_length > b.size())
            break;
        std::vector<int32_t> blocks;
        for (const Field& f : memo_fields) {
            std::string text(b.begin() + start + f.offset, b.begin() + start + f.offset + f.length);
            size_t digit = text.find_first_not_of(' ');
            blocks.push_back(digit == std::string::npos ? 0 : std::stoi(text.substr(digit)));
        }
        table.records.push_back(blocks);
    }
    return table;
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
