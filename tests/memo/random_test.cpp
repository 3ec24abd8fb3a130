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
