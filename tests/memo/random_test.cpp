// Randomized appends and rewrites in the counted layout, checked against an
// in-memory model of every live memo, with a walk of the file that proves
// that live memos and free runs never overlap.
#include <cstdlib>
#include <map>
#include <random>

#include "memo_helpers.h"

using namespace memotest;

namespace {

// Walks the file image: every live memo has its prefix and length, the free
// chain from the header ends at the block count, and no block belongs to
// two owners (memos or runs). Returns a description of the first fault.
std::string
check_file(const Bytes& image, uint32_t block_size, const std::map<int32_t, Bytes>& live)
{
    if (image.size() % block_size != 0)
        return "file size " + std::to_string(image.size()) + " is no whole number of blocks";
    uint32_t blocks = static_cast<uint32_t>(image.size() / block_size);
    std::vector<int32_t> owner(blocks, 0);  // 0 free, >0 memo block, <0 run
    owner[0] = -1000000;
    auto claim = [&](uint32_t first, uint64_t count, int32_t who) -> std::string {
        if (first == 0 || first + count > blocks)
            return "blocks " + std::to_string(first) + "+" + std::to_string(count) + " outside the file";
        for (uint64_t b = first; b < first + count; ++b) {
            if (owner[b] != 0)
                return "block " + std::to_string(b) + " owned twice";
            owner[b] = who;
        }
        return "";
    };
    for (const auto& [block, text] : live) {
        size_t at = static_cast<size_t>(block) * block_size;
        if (at + 8 > image.size() || std::memcmp(image.data() + at, DBT_PREFIX_MARK, 4) != 0)
            return "memo at " + std::to_string(block) + " has no prefix";
        if (u32_at(image, at + 4) != text.size() + 8)
            return "memo at " + std::to_string(block) + " has a wrong length";
        std::string fault = claim(static_cast<uint32_t>(block), (text.size() + 8 + block_size - 1) / block_size, block);
        if (!fault.empty())
            return fault;
    }
    uint32_t run = u32_at(image, 0);
    for (uint32_t steps = 0; run != blocks; ++steps) {
        if (steps > blocks || run == 0 || run > blocks)
            return "chain leaves the file at " + std::to_string(run);
        size_t at = static_cast<size_t>(run) * block_size;
        std::string fault = claim(run, u32_at(image, at + 4), -static_cast<int32_t>(run));
        if (!fault.empty())
            return "run: " + fault;
        run = u32_at(image, at);
    }
    return "";
}

uint32_t
seed_from_environment()
{
    const char* text = std::getenv("XDB_SEED");
    return text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 20261222u;
}

class MemoRandom : public MemoFixture, public ::testing::WithParamInterface<int32_t> {};

TEST_P(MemoRandom, AppendsAndRewritesAgreeWithModel)
{
    const int32_t blocks = GetParam();
    const uint32_t block_size = static_cast<uint32_t>(blocks) * 512;
    const uint32_t seed = seed_from_environment() + static_cast<uint32_t>(blocks);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (XDB_SEED=" + std::to_string(seed - blocks) + ")");
    std::mt19937 random(seed);
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };

    create_and_open(blocks, 2);
    std::map<int32_t, Bytes> live;
    constexpr int kSteps = 2500;
    constexpr size_t kMaxLive = 60;
    size_t moved = 0;
    size_t reused = 0;
    for (int step = 0; step < kSteps; ++step) {
        // Short memos more often than long ones, up to 20,000 bytes.
        uint32_t length = below(4) == 0 ? 1 + below(20000) : 1 + below(1200);
        Bytes bytes(length);
        for (uint8_t& b : bytes)
            b = static_cast<uint8_t>(random());

        bool rewrite = !live.empty() && (live.size() >= kMaxLive || below(2) == 0);
        int32_t block = 0;
        int32_t old_block = 0;
        if (rewrite) {
            auto it = std::next(live.begin(), below(static_cast<uint32_t>(live.size())));
            old_block = it->first;
            block = old_block;
        }
        ASSERT_EQ(dbt_select(handle), 0);
        uint32_t count_before = CurrentMemo->block_count;
        ASSERT_EQ(write_raw(handle, &block, bytes, rewrite ? DBT_WRITE_REWRITE : 0), 0) << "step " << step;
        if (rewrite) {
            live.erase(old_block);
            if (block != old_block)
                ++moved;
        }
        if (static_cast<uint32_t>(block) < count_before && block != old_block)
            ++reused;
        ASSERT_EQ(live.count(block), 0u) << "step " << step << ": block " << block << " was live";
        live[block] = bytes;

        for (const auto& [at, text] : live) {
            ReadResult raw = read_raw(handle, at);
            ASSERT_EQ(raw.status, 0) << "step " << step << ", memo at " << at;
            ASSERT_EQ(raw.bytes, text) << "step " << step << ", memo at " << at;
        }
        if (step % 250 == 0) {
            std::string fault = check_file(file(), block_size, live);
            ASSERT_EQ(fault, "") << "step " << step;
        }
    }
    std::string fault = check_file(file(), block_size, live);
    EXPECT_EQ(fault, "");
    // The script must have exercised moving rewrites and reuse of freed runs.
    EXPECT_GT(moved, 50u);
    EXPECT_GT(reused, 20u);

    // The same memos read back after the file is opened again.
    close();
    ASSERT_EQ(dbt_open(&handle, path().c_str(), 2), 0);
    for (const auto& [at, text] : live)
        ASSERT_EQ(read_raw(handle, at).bytes, text) << "memo at " << at;
    close();
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, MemoRandom, ::testing::Values(1, 8),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return "Blocks" + std::to_string(info.param * 512);
                         });

}  // namespace

namespace {

class MemoDamage : public MemoFixture {};

// Damaged files: bytes at block starts (prefixes, run headers, the header)
// are overwritten at random, then every memo is read and new memos are
// written. Every call must end with success or one of the statuses of
// damaged input, never with a crash, an endless walk or a stray write.
TEST_F(MemoDamage, DamagedFilesGiveStatuses)
{
    const uint32_t seed = seed_from_environment();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };

    // A file with live memos and a free chain.
    create_and_open(1, 2);
    std::vector<int32_t> blocks;
    for (int i = 0; i < 40; ++i) {
        int32_t block = 0;
        Bytes bytes(1 + below(1500), static_cast<uint8_t>('a' + i % 26));
        bool rewrite = !blocks.empty() && below(2) == 0;
        size_t which = rewrite ? below(static_cast<uint32_t>(blocks.size())) : 0;
        if (rewrite)
            block = blocks[which];
        ASSERT_EQ(write_raw(handle, &block, bytes, rewrite ? DBT_WRITE_REWRITE : 0), 0);
        if (rewrite)
            blocks[which] = block;
        else
            blocks.push_back(block);
    }
    close();
    const Bytes original = file();
    const uint32_t file_blocks = static_cast<uint32_t>(original.size() / 512);

    auto allowed = [](Status s) {
        return s >= 0 || s == XDB_E_READ || s == XDB_E_REPOSITION || s == XDB_E_CORRUPTED ||
               s == XDB_E_NOT_DBT || s == XDB_E_PAGE_SIZE;
    };
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Bytes damaged = original;
        for (uint32_t n = 1 + below(4); n > 0; --n) {
            size_t at = static_cast<size_t>(below(file_blocks)) * 512 + below(24);
            uint32_t value = below(3) == 0 ? random() : below(2 * file_blocks + 2);
            if (below(2) == 0 && at + 4 <= damaged.size())
                put_u32le(damaged.data() + at, value);
            else
                damaged[at] = static_cast<uint8_t>(value);
        }
        xdbtest::write_file(path(), damaged);
        Status opened = dbt_open(&handle, path().c_str(), 2);
        ASSERT_TRUE(allowed(opened)) << opened;
        if (opened < 0)
            continue;
        for (int32_t block : blocks) {
            for (int32_t option : {0, 256}) {
                ReadResult raw = read_raw(handle, block, option);
                ASSERT_TRUE(allowed(raw.status)) << raw.status;
            }
        }
        for (int i = 0; i < 3; ++i) {
            int32_t block = static_cast<int32_t>(blocks[below(static_cast<uint32_t>(blocks.size()))]);
            Bytes bytes(1 + below(3000), 'z');
            uint32_t mode = below(2) ? DBT_WRITE_REWRITE : 0;
            Status written = write_raw(handle, &block, bytes, mode);
            ASSERT_TRUE(allowed(written)) << written;
            if (written >= 0) {
                ReadResult back = read_raw(handle, block);
                ASSERT_EQ(back.status, 0);
                EXPECT_EQ(back.bytes, bytes) << "memo at " << block;
            }
        }
        close();
    }
}

}  // namespace
