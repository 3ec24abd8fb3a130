// Memos of real tables written by other programs, read in place. The layout
// follows the table's version byte: 0x83 terminated, 0x8B (and 0x8C)
// counted.
#include <algorithm>
#include <map>
#include <optional>

#include "memo_helpers.h"

using namespace memotest;

namespace {

uint32_t
kind_of(uint8_t version)
{
    return version == 0x83 ? 1 : 2;
}

// What the file holds at `block`, found straight from the bytes: a counted
// memo's prefix length, or a terminated memo's bytes up to its first 0x1A.
std::optional<Bytes>
stored_memo(const Bytes& file, uint32_t kind, uint32_t block_size, int32_t block)
{
    size_t start = static_cast<size_t>(block) * block_size;
    if (start + 8 > file.size())
        return std::nullopt;
    if (kind == 2) {
        uint32_t total = u32_at(file, start + 4);
        size_t length = total > 8 ? total - 8 : 0;
        if (start + 8 + length > file.size())
            return std::nullopt;
        return Bytes(file.begin() + start + 8, file.begin() + start + 8 + length);
    }
    auto end = std::find(file.begin() + start, file.end(), 0x1A);
    if (end == file.end())
        return std::nullopt;
    return Bytes(file.begin() + start, end);
}

Bytes
without_soft_returns(const Bytes& text)
{
    Bytes out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == 0x8D)
            ++i;
        else
            out.push_back(text[i]);
    }
    return out;
}

// Corpus files are opened shared: other tests may read them at the same time.
class MemoCorpus : public xdbtest::EngineFixture {
protected:
    // Reads every memo the table references in every way; returns the raw
    // bytes by record and field.
    std::vector<std::vector<Bytes>> read_all(const std::string& dbf, const std::string& dbt,
                                             uint32_t block_size, size_t* memos_read)
    {
        TableMemos table = table_memo_blocks(xdbtest::corpus(dbf));
        uint32_t kind = kind_of(table.version);
        Bytes file = xdbtest::read_file(xdbtest::corpus(dbt));
        int32_t handle = -1;
        std::vector<std::vector<Bytes>> result;
        EXPECT_EQ(dbt_open(&handle, xdbtest::corpus(dbt).c_str(), kind | OPEN_READ_ONLY | OPEN_SHARED), 0);
        if (handle < 0)
            return result;
        EXPECT_EQ(dbt_select(handle), 0);
        EXPECT_EQ(CurrentMemo->block_size, block_size);
        *memos_read = 0;
        for (const auto& record : table.records) {
            std::vector<Bytes> fields;
            for (int32_t block : record) {
                fields.emplace_back();
                if (block == 0)
                    continue;
                SCOPED_TRACE("block " + std::to_string(block));
                std::optional<Bytes> stored = stored_memo(file, kind, block_size, block);
                EXPECT_TRUE(stored.has_value());
                if (!stored)
                    continue;
                ReadResult raw = read_raw(handle, block, 0);
                EXPECT_EQ(raw.status, 0);
                EXPECT_EQ(raw.bytes, *stored);
                ReadResult text = read_text(handle, block, 0);
                EXPECT_EQ(text.status, 0);
                Bytes up_to_zero(stored->begin(), std::find(stored->begin(), stored->end(), 0));
                EXPECT_EQ(text.bytes, up_to_zero);
                Bytes folded_out = without_soft_returns(*stored);
                EXPECT_EQ(read_raw(handle, block, 256).bytes, folded_out);
                EXPECT_EQ(read_text(handle, block, 256).bytes,
                          Bytes(folded_out.begin(), std::find(folded_out.begin(), folded_out.end(), 0)));
                fields.back() = raw.bytes;
                ++*memos_read;
            }
            result.push_back(fields);
        }
        EXPECT_EQ(dbt_close(handle), 0);
        return result;
    }
};

TEST_F(MemoCorpus, EveryReferencedMemoReadsBack)
{
    struct Case {
        const char* dbf;
        const char* dbt;
        uint32_t block_size;
        size_t memos;
    };
    const Case cases[] = {
        {"gem-fixtures/dbase_83.dbf", "gem-fixtures/dbase_83.dbt", 512, 67},
        {"gem-fixtures/dbase_8b.dbf", "gem-fixtures/dbase_8b.dbt", 512, 9},
        {"java-fixtures/b_daten.DBF", "java-fixtures/b_daten.DBt", 512, 400},
        {"java-fixtures/class.dbf", "java-fixtures/class.dbt", 512, 4},
        {"java-fixtures/testdbt.dbf", "java-fixtures/testdbt.dbt", 512, 2},
        {"java-fixtures/testdbtxmled.dbf", "java-fixtures/testdbtxmled.dbt", 512, 2},
        {"memo-blocksizes/BDE_TEST_3_512.dbf", "memo-blocksizes/BDE_TEST_3_512.DBT", 512, 2},
        {"memo-blocksizes/BDE_TEST_4_512.dbf", "memo-blocksizes/BDE_TEST_4_512.DBT", 512, 2},
        {"memo-blocksizes/BDE_TEST_4_64.dbf", "memo-blocksizes/BDE_TEST_4_64.DBT", 64, 2},
        {"memo-blocksizes/BDE_TEST_7_1024.dbf", "memo-blocksizes/BDE_TEST_7_1024.DBT", 1024, 2},
        {"memo-blocksizes/BDE_TEST_7_2048.dbf", "memo-blocksizes/BDE_TEST_7_2048.DBT", 2048, 2},
        {"memo-blocksizes/TEST4D.DBF", "memo-blocksizes/TEST4D.dbt", 512, 1},
        {"memo-layouts/dBaseIII.dbf", "memo-layouts/dBaseIII.dbt", 512, 6},
        {"memo-layouts/dBaseIV.dbf", "memo-layouts/dBaseIV.dbt", 512, 6},
        {"plc-project/hOmSave7/s7hstatx/HADDRES3.DBF", "plc-project/hOmSave7/s7hstatx/HADDRES3.DBT", 512, 2},
        {"plc-project/hOmSave7/s7hstatx/HATTRME1.DBF", "plc-project/hOmSave7/s7hstatx/HATTRME1.DBT", 512, 7},
        {"plc-project/ombstx/offline/00000001/BAUSTEIN.DBF", "plc-project/ombstx/offline/00000001/BAUSTEIN.DBT",
         512, 4},
        {"plc-project/ombstx/offline/00000001/SUBBLK.DBF", "plc-project/ombstx/offline/00000001/SUBBLK.DBT",
         512, 18},
        {"plc-project/XUTILS/listen/XR000001.DBF", "plc-project/XUTILS/listen/XR000001.DBT", 512, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dbf);
        size_t memos = 0;
        read_all(c.dbf, c.dbt, c.block_size, &memos);
        EXPECT_EQ(memos, c.memos);
    }
}

TEST_F(MemoCorpus, SameRowsInEveryLayout)
{
    // The same four records stored in five memo variants.
    const char* variants[][2] = {
        {"memo-blocksizes/BDE_TEST_3_512.dbf", "memo-blocksizes/BDE_TEST_3_512.DBT"},
        {"memo-blocksizes/BDE_TEST_4_512.dbf", "memo-blocksizes/BDE_TEST_4_512.DBT"},
        {"memo-blocksizes/BDE_TEST_4_64.dbf", "memo-blocksizes/BDE_TEST_4_64.DBT"},
        {"memo-blocksizes/BDE_TEST_7_1024.dbf", "memo-blocksizes/BDE_TEST_7_1024.DBT"},
        {"memo-blocksizes/BDE_TEST_7_2048.dbf", "memo-blocksizes/BDE_TEST_7_2048.DBT"},
    };
    const uint32_t sizes[] = {512, 512, 64, 1024, 2048};
    size_t memos = 0;
    auto first = read_all(variants[0][0], variants[0][1], sizes[0], &memos);
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0][0].size(), 41u);
    EXPECT_EQ(std::string(first[0][0].begin(), first[0][0].begin() + 6), ">aAaA ");
    for (size_t v = 1; v < 5; ++v) {
        SCOPED_TRACE(variants[v][0]);
        EXPECT_EQ(read_all(variants[v][0], variants[v][1], sizes[v], &memos), first);
    }

    // Both layouts of the same rows: the texts agree but for the line end
    // or zero byte that each writer put after them; an image ends, in the
    // terminated layout, at its first 0x1A.
    auto terminated = read_all("memo-layouts/dBaseIII.dbf", "memo-layouts/dBaseIII.dbt", 512, &memos);
    auto counted = read_all("memo-layouts/dBaseIV.dbf", "memo-layouts/dBaseIV.dbt", 512, &memos);
    ASSERT_EQ(terminated.size(), 3u);
    ASSERT_EQ(counted.size(), 3u);
    auto trimmed = [](Bytes text) {
        while (!text.empty() && (text.back() == 0 || text.back() == '\r' || text.back() == '\n'))
            text.pop_back();
        return text;
    };
    for (size_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        EXPECT_GT(terminated[r][0].size(), 900u);
        EXPECT_EQ(trimmed(terminated[r][0]), trimmed(counted[r][0]));  // BIO
        const Bytes& image = counted[r][1];
        auto end = std::find(image.begin(), image.end(), 0x1A);
        ASSERT_NE(end, image.end());
        EXPECT_EQ(Bytes(image.begin(), end), terminated[r][1]);
    }
    const Bytes& jpeg = counted[0][1];
    EXPECT_EQ(jpeg.size(), 27305u - 8);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[53], 0x1A);
}

TEST_F(MemoCorpus, BinaryMemosReadWhole)
{
    // Machine code with zero bytes: the raw read counts past them, the text
    // read stops at the first.
    size_t memos = 0;
    auto subblk = read_all("plc-project/ombstx/offline/00000001/SUBBLK.DBF",
                           "plc-project/ombstx/offline/00000001/SUBBLK.DBT", 512, &memos);
    size_t zero_inside = 0;
    size_t longest = 0;
    for (const auto& record : subblk)
        for (const Bytes& memo : record) {
            auto zero = std::find(memo.begin(), memo.end(), 0);
            if (zero != memo.end() && zero + 1 != memo.end())
                ++zero_inside;
            longest = std::max(longest, memo.size());
        }
    EXPECT_GT(zero_inside, 5u);
    EXPECT_EQ(longest, 666u);

    // Images in the counted layout keep every 0x1A they hold.
    auto counted = read_all("memo-layouts/dBaseIV.dbf", "memo-layouts/dBaseIV.dbt", 512, &memos);
    for (const auto& record : counted)
        EXPECT_GT(std::count(record[1].begin(), record[1].end(), 0x1A), 1);
}

TEST_F(MemoCorpus, HeaderOnlyAndMisleadingHeaders)
{
    // A 24-byte counted file: one block count, and block 1 is a clean read
    // failure, not a crash.
    int32_t handle = -1;
    ASSERT_EQ(dbt_open(&handle, xdbtest::corpus("plc-project/XUTILS/listen/XR000001.DBT").c_str(),
                       2 | OPEN_READ_ONLY | OPEN_SHARED),
              0);
    ASSERT_EQ(dbt_select(handle), 0);
    EXPECT_EQ(CurrentMemo->block_count, 1u);
    EXPECT_EQ(CurrentMemo->next_free, 1u);
    EXPECT_EQ(read_raw(handle, 1).status, XDB_E_READ);
    EXPECT_EQ(dbt_close(handle), 0);
    // As a terminated file it is too short.
    EXPECT_EQ(dbt_open(&handle, xdbtest::corpus("plc-project/XUTILS/listen/XR000001.DBT").c_str(),
                       1 | OPEN_READ_ONLY | OPEN_SHARED),
              XDB_E_NOT_DBT);

    // TEST4D's header says 512 at offset 20, but the table is 0x83: read as
    // terminated whatever the header holds.
    ASSERT_EQ(dbt_open(&handle, xdbtest::corpus("memo-blocksizes/TEST4D.dbt").c_str(),
                       1 | OPEN_READ_ONLY | OPEN_SHARED),
              0);
    ReadResult memo = read_text(handle, 1);
    ASSERT_EQ(memo.status, 0);
    EXPECT_EQ(std::string(memo.bytes.begin(), memo.bytes.end()),
              "aaaaaaaaa bbbbbbbbbbbbbb cccccccccccccc");
    EXPECT_EQ(dbt_close(handle), 0);
}

}  // namespace
