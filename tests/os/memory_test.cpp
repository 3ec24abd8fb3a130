// Zero-filled allocation, resizing and release.
#include <cstdint>
#include <cstring>

#include "support/test_support.h"

// Huge requests must come back as failures, also under AddressSanitizer.
extern "C" __attribute__((visibility("default"), used)) const char*
__asan_default_options()
{
    // AddressSanitizer looks this function up by name at start-up. Without the option it would end
    // the process on a huge request instead of returning null.
    return "allocator_may_return_null=1";
}

namespace {

// An empty range counts as zero, so for size 0 the allocation test really checks just the pointer
// and the release.
bool
all_zero(const void* block, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(block);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

TEST(Memory, AllocationIsZeroFilled)
{
    // Size 0 must still give a block that is not null and can be freed.
    for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{70000}}) {
        SCOPED_TRACE(size);
        void* block = nullptr;
        ASSERT_EQ(mem_alloc(&block, size), 0);
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(all_zero(block, size));
        EXPECT_EQ(mem_free(block), 0);
    }
    EXPECT_EQ(mem_free(nullptr), 0);
    EXPECT_EQ(mem_alloc(nullptr, 10), XDB_E_NULL_PARAMETER);
}

TEST(Memory, ResizeKeepsContentsAndZeroFillsGrowth)
{
    void* block = nullptr;
    ASSERT_EQ(mem_alloc(&block, 100), 0);
    // Filled with something other than zero, so that kept bytes and zeroed ones can be told apart.
    std::memset(block, 0xAB, 100);

    ASSERT_EQ(mem_realloc(&block, 5000), 0);
    // Taken after the resize, because the block may have moved.
    auto* bytes = static_cast<uint8_t*>(block);
    for (size_t i = 0; i < 100; ++i)
        ASSERT_EQ(bytes[i], 0xAB) << i;
    EXPECT_TRUE(all_zero(bytes + 100, 4900));

    // Shrinking and growing again does not bring back the cut bytes.
    std::memset(block, 0xCD, 5000);
    ASSERT_EQ(mem_realloc(&block, 10), 0);
    ASSERT_EQ(mem_realloc(&block, 3000), 0);
    bytes = static_cast<uint8_t*>(block);
    for (size_t i = 0; i < 10; ++i)
        ASSERT_EQ(bytes[i], 0xCD) << i;
    // These 2990 bytes held 0xCD before the cut to 10, so zeros here must have been written anew.
    EXPECT_TRUE(all_zero(bytes + 10, 2990));
    EXPECT_EQ(mem_free(block), 0);

    // No block yet: a fresh zero-filled one.
    void* fresh = nullptr;
    ASSERT_EQ(mem_realloc(&fresh, 64), 0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(all_zero(fresh, 64));
    EXPECT_EQ(mem_free(fresh), 0);
    EXPECT_EQ(mem_realloc(nullptr, 10), XDB_E_NULL_PARAMETER);
}

TEST(Memory, FailedRequestsLeaveTheOldBlock)
{
    // Near SIZE_MAX, adding even a few bytes of overhead or rounding would wrap to a small size.
    // The last value is the first one beyond what a pointer difference can hold.
    const size_t huge_sizes[] = {SIZE_MAX, SIZE_MAX - 8, static_cast<size_t>(PTRDIFF_MAX) + 1};
    for (size_t size : huge_sizes) {
        SCOPED_TRACE(size);
        void* block = nullptr;
        ASSERT_EQ(mem_alloc(&block, 16), 0);
        std::memset(block, 0x5A, 16);
        void* before = block;
        // Cleared so that the error checked below comes from this call and not from the pass
        // before.
        LastStatus = 0;
        EXPECT_EQ(mem_realloc(&block, size), XDB_E_MEMORY);
        EXPECT_EQ(LastStatus, XDB_E_MEMORY);
        EXPECT_EQ(block, before);
        const auto* bytes = static_cast<const uint8_t*>(block);
        for (size_t i = 0; i < 16; ++i)
            ASSERT_EQ(bytes[i], 0x5A) << i;
        EXPECT_EQ(mem_free(block), 0);

        // Starts as a real address, so the null checked below must have been stored by the failed
        // call.
        void* none = &block;
        EXPECT_EQ(mem_alloc(&none, size), XDB_E_MEMORY);
        EXPECT_EQ(none, nullptr);
    }
}

TEST(Memory, ArrayWhoseByteSizeOverflowsIsRefused)
{
    // Not null to begin with, so the refusal has to clear it. With 64-bit sizes the count below is
    // 2^62, and times 8 bytes that is 2^65, which wraps to 0.
    uint64_t* array = reinterpret_cast<uint64_t*>(&array);
    // SIZE_MAX / 4 elements of 8 bytes would wrap to a small size.
    EXPECT_EQ(mem_alloc_n(&array, SIZE_MAX / 4 + 1), XDB_E_MEMORY);
    EXPECT_EQ(array, nullptr);
    ASSERT_EQ(mem_alloc_n(&array, 3), 0);
    EXPECT_TRUE(all_zero(array, 3 * sizeof(uint64_t)));
    EXPECT_EQ(mem_free(array), 0);
}

}  // namespace
