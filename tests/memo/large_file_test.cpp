// Memo files past 4 GiB (sparse: a header whose next free block lies far
// out, and a file of that length whose bytes the file system does not
// store), and the limits of the block numbers.
#include <filesystem>
#include <fstream>

#include "memo_helpers.h"

using namespace memotest;

namespace {

namespace fs = std::filesystem;

Bytes
read_at(const std::string& path, uint64_t offset, size_t count)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    Bytes bytes(count);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

class LargeMemos : public MemoFixture {
protected:
    // Writes `header` as the memo file and extends the file to `length`
    // bytes; false (with the reason) when the file system cannot hold it.
    bool make_sparse(const Bytes& header, uint64_t length, std::string* why)
    {
        xdbtest::write_file(path(), header);
        std::string refused = xdbtest::resize_sparse(path(), length);
        if (!refused.empty())
            *why = "the file system holds no sparse file of " + std::to_string(length) + " bytes: " + refused;
        return refused.empty();
    }
};

// A memo appended at a block whose offset lies past 4 GiB is written there,
// read back, and rewritten in place; the header's next free block follows.
TEST_F(LargeMemos, MemosPastFourGiB)
{
    constexpr uint32_t FAR_BLOCK = (1u << 23) + 5;  // 512-byte blocks: 4 GiB + 2,560 bytes
    struct Case {
        const char* name;
        uint32_t kind;
        Bytes header;
        Bytes rewritten;  // the first memo as the file holds it at the end
        Bytes next;       // the second memo as the file holds it
    };
    auto counted = [](const std::string& text) {
        Bytes stored = {0xFF, 0xFF, 0x08, 0x00, static_cast<uint8_t>(text.size() + 8), 0, 0, 0};
        stored.insert(stored.end(), text.begin(), text.end());
        return stored;
    };
    const std::string text = "a memo past 4 GiB";
    const Case cases[] = {
        {"counted", DBT_KIND_COUNTED, counted_header(512, FAR_BLOCK), counted("rewritten"), counted("the next one")},
        {"terminated", DBT_KIND_DEFAULT, terminated_header(FAR_BLOCK), bytes_of("rewritten\x1A\x1A"),
         bytes_of("the next one\x1A\x1A")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        if (!make_sparse(c.header, uint64_t{FAR_BLOCK} * 512, &why))
            GTEST_SKIP() << why;
        ASSERT_EQ(dbt_open(&handle, path().c_str(), c.kind), 0);
        int32_t block = 0;
        ASSERT_EQ(dbt_write_text(handle, &block, text.c_str(), DBT_WRITE_APPEND), 0);
        EXPECT_EQ(block, static_cast<int32_t>(FAR_BLOCK));
        ReadResult read = read_text(handle, block);
        ASSERT_EQ(read.status, 0);
        EXPECT_EQ(read.bytes, bytes_of(text));

        // A second memo follows the first one; a shorter text rewrites the
        // first in place.
        int32_t second = 0;
        ASSERT_EQ(dbt_write_text(handle, &second, "the next one", DBT_WRITE_APPEND), 0);
        EXPECT_EQ(second, static_cast<int32_t>(FAR_BLOCK + 1));
        int32_t again = block;
        ASSERT_EQ(dbt_write_text(handle, &again, "rewritten", DBT_WRITE_REWRITE), 0);
        EXPECT_EQ(again, block);
        read = read_text(handle, block);
        ASSERT_EQ(read.status, 0);
        EXPECT_EQ(read.bytes, bytes_of("rewritten"));
        read = read_text(handle, second);
        ASSERT_EQ(read.status, 0);
        EXPECT_EQ(read.bytes, bytes_of("the next one"));
        close();

        // On disk, each where its block number puts it.
        EXPECT_EQ(read_at(path(), uint64_t{FAR_BLOCK} * 512, c.rewritten.size()), c.rewritten);
        EXPECT_EQ(read_at(path(), uint64_t{FAR_BLOCK + 1} * 512, c.next.size()), c.next);
        Bytes head = read_at(path(), 0, 4);
        ASSERT_EQ(head.size(), 4u);
        EXPECT_EQ(u32_at(head, 0), FAR_BLOCK + 2);
        fs::remove(path());
    }
}

// A memo whose first block would not fit the signed 32-bit block number
// that a record holds is refused with -204, and nothing is written.
TEST_F(LargeMemos, BlockNumbersPastTheirLimitAreRefused)
{
    struct Case {
        const char* name;
        uint32_t kind;
        Bytes header;
        uint64_t length;  // of the file
    };
    const Case cases[] = {
        {"terminated, next free block 2^31", DBT_KIND_DEFAULT, terminated_header(0x80000000u), 1024},
        {"terminated, next free block 2^32 - 1", DBT_KIND_DEFAULT, terminated_header(0xFFFFFFFFu), 1024},
        // The counted layout appends at the file's end: a file of 2^31
        // blocks (1 TiB, sparse).
        {"counted, file of 2^31 blocks", DBT_KIND_COUNTED, counted_header(512, 0x80000000u), uint64_t{1} << 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        if (!make_sparse(c.header, c.length, &why))
            GTEST_SKIP() << why;  // the last case only needs a sparse file
        ASSERT_EQ(dbt_open(&handle, path().c_str(), c.kind), 0);
        int32_t block = 0;
        EXPECT_EQ(dbt_write_text(handle, &block, "no room for this", DBT_WRITE_APPEND), XDB_E_REPOSITION);
        close();
        EXPECT_EQ(fs::file_size(path()), c.length);
        EXPECT_EQ(read_at(path(), 0, c.header.size()), c.header);
        fs::remove(path());
    }
}

}  // namespace
