// Creating, opening, closing and locking memo files.
#include <filesystem>

#include "memo_helpers.h"

using namespace memotest;

namespace {

// Exercises the life cycle of memo files: creating them in the counted and terminated layouts,
// opening them with various switches, and locking them between two openers. The create tests
// compare the bytes on disk with an expected image, while the open and lock tests look at the
// engine's state through CurrentMemo. CurrentMemo follows dbt_select, so a test selects a handle
// before it reads those fields or calls dbt_lock and dbt_unlock, which take no handle. The case
// tables reuse one path in most tests, so each round has to close its files before the next one
// writes or creates the file again.
class MemoCreate : public MemoFixture {};

// Compares the complete file, so a stray byte anywhere fails the test, not just a wrong header
// field.
TEST_F(MemoCreate, FileImages)
{
    struct Case {
        const char* name;
        const char* file;
        int32_t blocks;
        int32_t kind;
        size_t size;
        uint16_t block_size;  // at offset 20; 0 for the terminated layout
        const char* table;    // at offset 8, zero-filled to 8 bytes
    };
    // A counted file is blocks * 512 bytes plus one end byte: 8 blocks give 4096 + 1 = 4097, with
    // 4096 stored as the block size. The terminated kinds stay at 513 bytes whatever block count
    // is passed.
    const Case cases[] = {
        {"counted, one block", "orders.dbt", 1, 2, 513, 512, "ORDERS"},
        {"counted, eight blocks", "Ledger.dbt", 8, 2, 4097, 4096, "LEDGER"},
        {"counted, thirty-two blocks", "big.dbt", 32, 2, 16385, 16384, "BIG"},
        {"long name cut to eight", "customers2024.dbt", 1, 2, 513, 512, "CUSTOMER"},
        {"no extension", "plain", 1, 2, 513, 512, "PLAIN"},
        {"last dot counts", "a.b.dbt", 1, 2, 513, 512, "A.B"},
        {"terminated, kind 1", "t1.dbt", 1, 1, 513, 0, nullptr},
        {"terminated ignores blocks", "t3.dbt", 8, 3, 513, 0, nullptr},
        {"kind 7", "t7.dbt", 2, 7, 513, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(dbt_create(path(c.file).c_str(), c.blocks, c.kind), 0);
        Bytes image = file(c.file);
        ASSERT_EQ(image.size(), c.size);
        EXPECT_EQ(u32_at(image, 0), 1u);
        EXPECT_EQ(image.back(), 0x1A);
        // Covers all but the end byte, which was checked above; whatever is not filled in below
        // must be zero in the file.
        Bytes expected(c.size - 1, 0);
        put_u32le(expected.data(), 1);
        // Table name, bytes 18 and 19 and block size belong to the counted layout alone. The
        // terminated cases carry a null table, so strlen must not be reached for them.
        if (c.block_size) {
            std::memcpy(expected.data() + 8, c.table, std::strlen(c.table));
            expected[18] = 2;
            expected[19] = 1;
            put_u16le(expected.data() + 20, c.block_size);
        }
        EXPECT_EQ(Bytes(image.begin(), image.end() - 1), expected);
    }
}

TEST_F(MemoCreate, DosPathGivesTableName)
{
#ifdef _WIN32
    // Folders end at "\" as well as "/".
    std::filesystem::create_directory(dir.file("data"));
    std::string name = dir.path() + "\\data\\orders.dbt";
#else
    // Folders end at ":" and "\" as well as "/"; the file lands in the
    // temporary folder under the whole text as its name.
    std::string name = dir.path() + "/D:\\data\\orders.dbt";
#endif
    ASSERT_EQ(dbt_create(name.c_str(), 1, 2), 0);
    Bytes image = xdbtest::read_file(name);
    // The name starts at offset 8, so the size has to be known before the pointer into the image
    // is used. ORDERS fills six of the eight name bytes, and the zero after it ends the string.
    ASSERT_GE(image.size(), 24u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + 8)), "ORDERS");
}

// The two kinds of refusal differ in what they leave behind: a bad block count is turned down with
// no file on disk, a bad kind leaves an empty one.
TEST_F(MemoCreate, Refusals)
{
    struct Case {
        const char* name;
        int32_t blocks;
        int32_t kind;
        Status expect;
        bool empty_file_remains;
    };
    // The limits sit just outside the accepted 1 to 32 blocks. Kind 0 is refused here although
    // dbt_open accepts it and treats it as kind 1.
    const Case cases[] = {
        {"no blocks", 0, 2, XDB_E_PAGE_SIZE, false},
        {"too many blocks", 33, 2, XDB_E_PAGE_SIZE, false},
        {"kind 4", 1, 4, XDB_E_DBF_VERSION, true},
        {"kind 8", 1, 8, XDB_E_DBF_VERSION, true},
        {"kind 0", 1, 0, XDB_E_DBF_VERSION, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a name of its own, refused0.dbt onwards, because an empty file left by
        // one case would spoil the existence check of the next.
        std::string name = path(("refused" + std::to_string(n++) + ".dbt").c_str());
        EXPECT_EQ(dbt_create(name.c_str(), c.blocks, c.kind), c.expect);
        EXPECT_EQ(LastStatus, c.expect);
        EXPECT_EQ(xdbtest::file_exists(name), c.empty_file_remains);
        if (c.empty_file_remains)
            EXPECT_TRUE(xdbtest::read_file(name).empty());
    }
    EXPECT_EQ(dbt_create(nullptr, 1, 2), XDB_E_NULL_PARAMETER);
}

class MemoOpen : public MemoFixture {};

TEST_F(MemoOpen, ReadsHeaderByKind)
{
    Bytes counted = counted_header(1024, 7);
    // Seven whole blocks of 1024 bytes, so the block count and the next free block agree at 7.
    counted.resize(7 * 1024, 0);
    Bytes terminated = terminated_header(5);
    put_u16le(terminated.data() + 20, 2048);  // ignored by the terminated layout
    // Five whole blocks and 40 bytes: the part block counts, giving a block count of 6, while the
    // next free block stays at the header's 5.
    terminated.resize(5 * 512 + 40, 0);
    struct Case {
        const char* name;
        // Refers to the vectors above rather than copying them, so they must be complete before
        // the table is built and outlive it.
        const Bytes& image;
        uint32_t switches;
        uint8_t kind;
        uint32_t block_size;
        uint32_t next_free;
        uint32_t block_count;
    };
    const Case cases[] = {
        {"counted", counted, 2, 2, 1024, 7, 7},
        {"terminated, kind 0 is 1", terminated, 0, 1, 512, 5, 6},
        {"terminated, kind 5", terminated, 5, 5, 512, 5, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_image(c.image, c.switches);
        ASSERT_EQ(dbt_select(handle), 0);
        EXPECT_EQ(CurrentMemo->kind, c.kind);
        EXPECT_EQ(CurrentMemo->block_size, c.block_size);
        EXPECT_EQ(CurrentMemo->next_free, c.next_free);
        EXPECT_EQ(CurrentMemo->block_count, c.block_count);
        EXPECT_EQ(CurrentMemo->mode_flags, MODE_DIRECT);
        EXPECT_STREQ(CurrentMemo->file_name, path().c_str());
        close();
    }
}

TEST_F(MemoOpen, BlockCount)
{
    // The blocks of the file, at least 1; a part block counts unless it is
    // the single end byte of a new file.
    struct Case {
        int32_t size;
        uint32_t block_size;
        uint32_t expect;
    };
    // The last two sizes show the rounding: 1344 / 64 is exactly 21, while 40387 is 78 blocks of
    // 512 and 451 bytes over, hence 79. 513 and 4097 are the single end byte case.
    const Case cases[] = {
        {24, 512, 1}, {512, 512, 1}, {513, 512, 1}, {514, 512, 2}, {1024, 512, 2},
        {4097, 4096, 1}, {1344, 64, 21}, {40387, 512, 79},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(dbt_blocks_in_file(c.size, c.block_size), c.expect);
    }
}

// The low part of the switches carries the kind, here 2, and the OPEN_ bits are combined with it.
TEST_F(MemoOpen, ModeFlagsFromSwitches)
{
    ASSERT_EQ(dbt_create(path().c_str(), 1, 2), 0);
    struct Case {
        const char* name;
        uint32_t switches;
        uint32_t flags;
        int16_t flush;
    };
    // Auto-lock brings shared mode and flushing with it. Adding read-only drops MODE_AUTO_LOCK but
    // keeps the shared flags and the flush. Shared opens start with stale counters, which a lock
    // then refreshes.
    const Case cases[] = {
        {"exclusive", 2, MODE_DIRECT, 0},
        {"read-only", 2 | OPEN_READ_ONLY, MODE_DIRECT | MODE_READ_ONLY, 0},
        {"direct flush", 2 | OPEN_DIRECT_FLUSH, MODE_DIRECT, 1},
        {"shared", 2 | OPEN_SHARED, MODE_DIRECT | MODE_SHARED | MODE_COUNTERS_STALE, 0},
        {"auto-lock", 2 | OPEN_AUTO_LOCK, MODE_DIRECT | MODE_SHARED | MODE_COUNTERS_STALE | MODE_AUTO_LOCK, 1},
        {"auto-lock read-only", 2 | OPEN_AUTO_LOCK | OPEN_READ_ONLY,
         MODE_DIRECT | MODE_SHARED | MODE_COUNTERS_STALE | MODE_READ_ONLY, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(dbt_open(&handle, path().c_str(), c.switches), 0);
        ASSERT_EQ(dbt_select(handle), 0);
        EXPECT_EQ(CurrentMemo->mode_flags, c.flags);
        EXPECT_EQ(CurrentMemo->flush, c.flush);
        close();
    }
}

TEST_F(MemoOpen, Refusals)
{
    // All zeros, so as kind 2 it is long enough for the header but yields block size 0, hence the
    // page size status. As kind 1 it is too short.
    Bytes hundred(100, 0);
    Bytes twenty(20, 0);
    Bytes huge_blocks = counted_header(512, 1);
    // Only the stored field changes; the image itself remains 512 bytes long.
    put_u16le(huge_blocks.data() + 20, 32768);
    Bytes zero_blocks = counted_header(512, 1);
    put_u16le(zero_blocks.data() + 20, 0);
    Bytes good = counted_header(512, 1);
    struct Case {
        const char* name;
        const Bytes& image;
        uint32_t switches;
        Status expect;
    };
    const Case cases[] = {
        {"100 bytes as kind 1", hundred, 1, XDB_E_NOT_DBT},
        {"100 bytes as kind 2 is no header error", hundred, 2, XDB_E_PAGE_SIZE},
        {"20 bytes as kind 2", twenty, 2, XDB_E_NOT_DBT},
        {"block size 32768", huge_blocks, 2, XDB_E_PAGE_SIZE},
        {"block size 0", zero_blocks, 2, XDB_E_PAGE_SIZE},
        {"kind 4", good, 4, XDB_E_DBF_VERSION},
        {"kind 8", good, 8, XDB_E_DBF_VERSION},
        {"kind 255", good, 255, XDB_E_DBF_VERSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xdbtest::write_file(path(), c.image);
        int16_t in_use = Engine.slots_in_use;
        // A value that is neither -1 nor a result of this call, so the check below proves that a
        // failed open overwrites the caller's handle.
        handle = 7;
        EXPECT_EQ(dbt_open(&handle, path().c_str(), c.switches), c.expect);
        EXPECT_EQ(LastStatus, c.expect);
        EXPECT_EQ(handle, -1);
        // A refused open must give back the slot it took, or repeated failures would use up the
        // engine's slots.
        EXPECT_EQ(Engine.slots_in_use, in_use);
        // The file was closed: an exclusive open succeeds again.
        int32_t again = -1;
        // Kind 1 ignores the block size at offset 20, so the images with a bad one open here. Only
        // the 100 and 20 byte images, shorter than 512, are still refused.
        EXPECT_EQ(dbt_open(&again, path().c_str(), 1 | OPEN_READ_ONLY), c.image.size() >= 512 ? 0 : XDB_E_NOT_DBT);
        if (again >= 0)
            EXPECT_EQ(dbt_close(again), 0);
    }
    handle = -1;
    EXPECT_EQ(dbt_open(&handle, path("missing.dbt").c_str(), 2), XDB_E_OPEN);
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(dbt_open(nullptr, path().c_str(), 2), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(dbt_open(&handle, nullptr, 2), XDB_E_NULL_PARAMETER);
}

TEST_F(MemoOpen, HandleChecks)
{
    create_and_open(1, 2);
    // Below the range, the slot beside the open one, and two far higher numbers; each entry point
    // must check the handle itself.
    for (int32_t bad : {-1, handle + 1, 1999, 5000}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(dbt_select(bad), XDB_E_INVALID_HANDLE);
        EXPECT_EQ(dbt_close(bad), XDB_E_INVALID_HANDLE);
        // The helper also expects the buffer pointer, preset to a non-null value, to be null after
        // the failure.
        EXPECT_EQ(read_text(bad, 1).status, XDB_E_INVALID_HANDLE);
        int32_t block = 0;
        EXPECT_EQ(dbt_write_text(bad, &block, "x", 0), XDB_E_INVALID_HANDLE);
    }
    close();
    EXPECT_EQ(dbt_close(0), XDB_E_INVALID_HANDLE);
}

TEST_F(MemoOpen, EngineStopClosesOpenFiles)
{
    create_and_open(1, 2);
    EXPECT_NE(Engine.close_hooks[KIND_MEMO], nullptr);
    // The memo is deliberately still open. The fixture's handle keeps its old number until the
    // dbt_open below replaces it.
    eng_stop();
    // The exclusive open is gone with the engine.
    ASSERT_EQ(eng_start(2000, 0x100), 0);
    ASSERT_EQ(dbt_open(&handle, path().c_str(), 2), 0);
    close();
}

class MemoLock : public MemoFixture {};

TEST_F(MemoLock, RangesAndHeaderRefresh)
{
    struct Case {
        const char* name;
        int32_t kind;
        uint32_t offset;
        uint32_t length;
    };
    // The counted layout locks two bytes far beyond this small file's data, the terminated layout
    // the first 24 bytes of the file.
    const Case cases[] = {
        {"counted", 2, 0xEFFFFFFEu, 2},
        {"terminated", 1, 0, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(dbt_create(path().c_str(), 1, c.kind), 0);
        int32_t first = -1;
        int32_t second = -1;
        uint32_t shared = static_cast<uint32_t>(c.kind) | OPEN_SHARED;
        ASSERT_EQ(dbt_open(&first, path().c_str(), shared), 0);
        ASSERT_EQ(dbt_open(&second, path().c_str(), shared), 0);

        ASSERT_EQ(dbt_select(first), 0);
        ASSERT_EQ(dbt_lock(), 0);
        EXPECT_EQ(CurrentMemo->lock_state, DBT_LOCK_HELD);
        // Taking the lock reads the header counters again, so they can be relied on until the
        // unlock marks them stale.
        EXPECT_EQ(CurrentMemo->mode_flags & MODE_COUNTERS_STALE, 0u);
        EXPECT_EQ(file_is_locked(CurrentMemo->file, c.offset, c.length), 1);
        // Recorded after the first lock, to show that a repeated dbt_lock succeeds without being
        // counted again; one dbt_unlock is therefore enough.
        int16_t locks = Engine.lock_count;
        EXPECT_EQ(dbt_lock(), 0);  // held already: nothing more
        EXPECT_EQ(Engine.lock_count, locks);

        // The other opener is refused while the lock is held.
        ASSERT_EQ(dbt_select(second), 0);
        EXPECT_EQ(dbt_lock(), XDB_E_LOCK_FAILED);
        EXPECT_EQ(CurrentMemo->lock_state, 0);

        // A change made under the lock reaches the other opener's next lock.
        int32_t block = 0;
        ASSERT_EQ(dbt_write_text(first, &block, "written by the first opener", 0), 0);
        // dbt_unlock acts on the selected memo, so the opener that holds the lock is selected
        // first.
        ASSERT_EQ(dbt_select(first), 0);
        ASSERT_EQ(dbt_unlock(), 0);
        EXPECT_EQ(CurrentMemo->lock_state, 0);
        EXPECT_NE(CurrentMemo->mode_flags & MODE_COUNTERS_STALE, 0u);
        uint32_t next_free = CurrentMemo->next_free;
        // The header block and one block for the short text make 2 in both layouts.
        uint32_t count = dbt_blocks_in_file(static_cast<int32_t>(file().size()), 512);
        EXPECT_EQ(count, 2u);

        ASSERT_EQ(dbt_select(second), 0);
        // Selecting alone refreshes nothing: the second opener still has the value from its open,
        // and only the lock below brings in the new one.
        EXPECT_EQ(CurrentMemo->next_free, 1u);
        ASSERT_EQ(dbt_lock(), 0);
        EXPECT_EQ(CurrentMemo->next_free, next_free);
        EXPECT_EQ(CurrentMemo->block_count, count);
        ASSERT_EQ(dbt_unlock(), 0);

        // Closing a locked file releases its lock.
        ASSERT_EQ(dbt_select(first), 0);
        ASSERT_EQ(dbt_lock(), 0);
        EXPECT_EQ(dbt_close(first), 0);
        ASSERT_EQ(dbt_select(second), 0);
        // Succeeds only if closing the first opener released its range. This lock is then left for
        // the close of the second opener to release.
        EXPECT_EQ(dbt_lock(), 0);
        EXPECT_EQ(dbt_close(second), 0);
        // Both locks dropped by closing must also leave the engine's count, so the next layout
        // starts from zero.
        EXPECT_EQ(Engine.lock_count, 0);
    }
}

}  // namespace
