// Engine start and stop, the handle table, close hooks, the date format
// setting and the error report routine.
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Block type for the handles in these tests. Its size is what eng_alloc_handle gets; the bytes are
// there to check the zero filling.
struct BlockOf {
    uint8_t bytes[64];
};

// Five of the requested files are held back from the table: 2000 gives 1995 slots, 100 gives 95,
// and 5 gives a started engine without slots. Fewer than five is an error.
TEST(EngineStart, ShapesTablesFromArguments)
{
    struct Case {
        const char* name;
        int32_t max_files;
        uint32_t switches;
        Status expect;
        int16_t slots;
        int32_t date_format;
    };
    // The low byte of the switches picks the date format and is kept from 2 to 5: 0x105 has low
    // byte 5, while 0x100 has low byte 0 and falls back to 2. The refused rows expect format 2 as
    // well, so it is set even when the start fails.
    const Case cases[] = {
        {"driver arguments", 2000, 0x100, 0, 1995, 2},
        {"smallest table has no slots", 5, 0, 0, 0, 2},
        {"date format from the low byte", 100, 3, 0, 95, 3},
        {"date format 5 is the highest kept", 100, 0x105, 0, 95, 5},
        {"date format above 5 falls back", 100, 6, 0, 95, 2},
        {"date format below 2 falls back", 100, 1, 0, 95, 2},
        {"below five files", 4, 0, XDB_E_INVALID_HANDLE, 0, 2},
        {"negative file count", -1, 0x100, XDB_E_INVALID_HANDLE, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Values that no row expects, so both must have been stored by this very start.
        Engine.date_format = 99;
        LastStatus = 7;
        EXPECT_EQ(eng_start(c.max_files, c.switches), c.expect);
        EXPECT_EQ(LastStatus, c.expect);
        EXPECT_EQ(Engine.slot_count, c.slots);
        EXPECT_EQ(Engine.date_format, c.date_format);
        if (c.expect == 0) {
            // Two locks for each slot, so 1995 slots make room for 3990.
            EXPECT_EQ(Engine.lock_capacity, 2 * c.slots);
            EXPECT_EQ(Engine.lock_count, 0);
            EXPECT_EQ(Engine.slots_in_use, 0);
            EXPECT_NE(Engine.handle_slots, nullptr);
        } else {
            // A refused start leaves neither table nor lock buffer behind.
            EXPECT_EQ(Engine.handle_slots, nullptr);
            EXPECT_EQ(Engine.lock_buffer, nullptr);
        }
        // With no slots (or no table) every allocation finds none free.
        if (c.slots == 0) {
            // Starts as 5 to show that the failed allocation overwrites it with -1.
            int32_t handle = 5;
            void* block = nullptr;
            EXPECT_EQ(eng_alloc_handle(&handle, KIND_TABLE, sizeof(BlockOf), &block), XDB_E_NO_HANDLES);
            EXPECT_EQ(handle, -1);
        }
        // Runs after refused starts too, so stopping must cope with an engine that has no table.
        eng_stop();
    }
}

#ifndef _WIN32
// (Windows has no per-process limit of the engine's file handles.)
TEST(EngineStart, SlotCountIgnoresALowerSystemLimit)
{
    // In a child: a hard limit of 64 files cannot grant 2,000, yet the table
    // still has 1,995 slots, and the soft limit rose to the hard one.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child answers through its exit code, since a failed test assertion there would not count
    // in the parent. 10 to 13 tell which step went wrong. _exit is used because a normal exit
    // would run the exit handlers and flush the output buffers inherited from the parent.
    if (child == 0) {
        // Soft limit 32, hard limit 64. Lowering the hard limit cannot be undone by an ordinary
        // process, one reason to do it in a child.
        struct rlimit limit = {32, 64};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            ::_exit(10);
        if (eng_start(2000, 0x100) != 0)
            ::_exit(11);
        if (Engine.slot_count != 1995 || Engine.lock_capacity != 3990)
            ::_exit(12);
        // Reads the limits back into the same struct: a soft limit of 64 proves that the start
        // raised it from 32 as far as it could go.
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur != 64)
            ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False if a signal ended the child, in which case there would be no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

TEST(EngineStart, SecondStartDiscardsOpenObjectsWithoutClosingThem)
{
    // Static because the hook is a plain function pointer: a lambda that captured a local could
    // not be converted to one. It keeps its value between runs, so it is set back to 0 below.
    static int closes = 0;
    closes = 0;
    ASSERT_EQ(eng_start(2000, 0x100), 0);
    Engine.close_hooks[KIND_TABLE] = [](int32_t) -> Status { ++closes; return 0; };
    int32_t handle = -1;
    void* block = nullptr;
    ASSERT_EQ(eng_alloc_handle(&handle, KIND_TABLE, sizeof(BlockOf), &block), 0);

    // Started again without a stop, with one table still open. The new start takes a fresh table
    // and clears the hooks, so the old handle number is no longer valid and its block has to be
    // freed by the test.
    ASSERT_EQ(eng_start(2000, 0x100), 0);
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(Engine.slots_in_use, 0);
    EXPECT_EQ(Engine.close_hooks[KIND_TABLE], nullptr);
    void* found = nullptr;
    EXPECT_EQ(eng_check_handle(handle, KIND_TABLE, &found), XDB_E_INVALID_HANDLE);
    (void)mem_free(block);  // nobody owns it any more
    eng_stop();
}

// Tests on this fixture allocate without calling eng_start and count on an engine that is running
// with an empty table, where the first handle is 0.
class HandleTable : public xdbtest::EngineFixture {};

TEST_F(HandleTable, AllocationGivesZeroFilledBlockOfTheLowestFreeSlot)
{
    int32_t handles[3];
    void* blocks[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(eng_alloc_handle(&handles[i], KIND_TABLE, sizeof(BlockOf), &blocks[i]), 0);
        EXPECT_EQ(handles[i], i);
        const auto* bytes = static_cast<const uint8_t*>(blocks[i]);
        for (size_t b = 0; b < sizeof(BlockOf); ++b)
            ASSERT_EQ(bytes[b], 0);
        // Makes the block dirty, so that the check for 0 after slot 1 is reused means something.
        static_cast<BlockOf*>(blocks[i])->bytes[0] = 0xAA;
    }
    EXPECT_EQ(Engine.slots_in_use, 3);

    // The freed second slot is the first to be reused, with a fresh block.
    eng_free_handle(handles[1]);
    EXPECT_EQ(Engine.slots_in_use, 2);
    int32_t again = -1;
    void* block = nullptr;
    ASSERT_EQ(eng_alloc_handle(&again, KIND_MEMO, sizeof(BlockOf), &block), 0);
    EXPECT_EQ(again, 1);
    EXPECT_EQ(static_cast<BlockOf*>(block)->bytes[0], 0);
    // The slot takes the kind of its new owner; it held a table before.
    EXPECT_EQ(Engine.handle_slots[1].kind, KIND_MEMO);

    int32_t next = -1;
    ASSERT_EQ(eng_alloc_handle(&next, KIND_INDEX, sizeof(BlockOf), &block), 0);
    // Slots 0 to 2 are taken again, so the next free one is 3.
    EXPECT_EQ(next, 3);
}

// The walks over every open handle (the flush of all index files) stop at
// slots_high: it must stay above the highest slot in use, whatever order
// the handles are freed in.
TEST_F(HandleTable, HighestSlotInUseFollowsAllocationAndFree)
{
    int32_t handles[4];
    void* block = nullptr;
    for (int32_t& handle : handles)
        ASSERT_EQ(eng_alloc_handle(&handle, KIND_INDEX, sizeof(BlockOf), &block), 0);
    // One above the highest slot in use: slots 0 to 3 are open, so 4.
    EXPECT_EQ(Engine.slots_high, 4);
    struct Case {
        const char* name;
        int32_t freed;
        int16_t high_after;
    };
    // The rows build on each other and must stay in this order. Freeing 1 leaves 3 on top, so 4
    // stays. Freeing 3 leaves 2 on top, giving 3. Freeing 2 has to step down past the free slot 1
    // to slot 0, giving 1, and freeing 0 leaves nothing.
    const Case cases[] = {
        {"a slot below the top", 1, 4},
        {"the top, above a slot in use", 3, 3},
        {"the top, above a free slot", 2, 1},
        {"the last", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        eng_free_handle(handles[c.freed]);
        EXPECT_EQ(Engine.slots_high, c.high_after);
    }
    int32_t again = -1;
    ASSERT_EQ(eng_alloc_handle(&again, KIND_TABLE, sizeof(BlockOf), &block), 0);
    EXPECT_EQ(again, 0);
    EXPECT_EQ(Engine.slots_high, 1);
    // One handle is still open here, so the mark must fall to 0 through the stop itself and not
    // through a free.
    eng_stop();
    EXPECT_EQ(Engine.slots_high, 0);
}

TEST_F(HandleTable, RefusedAllocationsTakeNothing)
{
    struct Case {
        const char* name;
        bool pass_handle;
        bool pass_block;
        int32_t kind;
        Status expect;
        int32_t handle_after;
    };
    // The handle shows how far a refused call came: with a missing pointer it keeps its 77, with
    // an unknown kind it is set to 0. That 0 looks like a valid first handle, so callers must go
    // by the status.
    const Case cases[] = {
        {"missing handle", false, true, KIND_TABLE, XDB_E_NULL_PARAMETER, 77},
        {"missing block", true, false, KIND_TABLE, XDB_E_NULL_PARAMETER, 77},
        {"kind 0", true, true, 0, XDB_E_UNKNOWN_SWITCH, 0},
        {"kind 9", true, true, 9, XDB_E_UNKNOWN_SWITCH, 0},
        {"negative kind", true, true, -1, XDB_E_UNKNOWN_SWITCH, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t handle = 77;
        void* block = &handle;
        EXPECT_EQ(eng_alloc_handle(c.pass_handle ? &handle : nullptr, c.kind, sizeof(BlockOf),
                                   c.pass_block ? &block : nullptr),
                  c.expect);
        EXPECT_EQ(LastStatus, c.expect);
        EXPECT_EQ(handle, c.handle_after);
        EXPECT_EQ(Engine.slots_in_use, 0);
        // Kind 0 marks a free slot, so the refused call has claimed nothing.
        EXPECT_EQ(Engine.handle_slots[0].kind, 0);
    }
    // Kinds 1 to 8 are all accepted.
    for (int32_t kind = 1; kind <= 8; ++kind) {
        int32_t handle = -1;
        void* block = nullptr;
        EXPECT_EQ(eng_alloc_handle(&handle, kind, sizeof(BlockOf), &block), 0) << "kind " << kind;
    }
}

TEST(HandleTableFull, LastSlotThenNoHandles)
{
    // 8 - 5 = 3, a table small enough to fill.
    ASSERT_EQ(eng_start(8, 0), 0);  // three slots
    int32_t handle = -1;
    void* block = nullptr;
    for (int32_t i = 0; i < 3; ++i)
        ASSERT_EQ(eng_alloc_handle(&handle, KIND_TABLE, sizeof(BlockOf), &block), 0);
    EXPECT_EQ(handle, 2);
    EXPECT_EQ(eng_alloc_handle(&handle, KIND_TABLE, sizeof(BlockOf), &block), XDB_E_NO_HANDLES);
    // A full table sets the handle to -1 and the block to null, unlike an unknown kind, which sets
    // the handle to 0.
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(LastStatus, XDB_E_NO_HANDLES);
    // One freed slot is enough to allocate again, and the handle is its number.
    eng_free_handle(0);
    EXPECT_EQ(eng_alloc_handle(&handle, KIND_TABLE, sizeof(BlockOf), &block), 0);
    EXPECT_EQ(handle, 0);
    eng_stop();
}

TEST_F(HandleTable, CheckAcceptsOnlyAnOpenSlotOfTheKind)
{
    int32_t table = -1, memo = -1, freed = -1;
    void* table_block = nullptr;
    void* memo_block = nullptr;
    void* freed_block = nullptr;
    ASSERT_EQ(eng_alloc_handle(&table, KIND_TABLE, sizeof(BlockOf), &table_block), 0);
    ASSERT_EQ(eng_alloc_handle(&memo, KIND_MEMO, sizeof(BlockOf), &memo_block), 0);
    ASSERT_EQ(eng_alloc_handle(&freed, KIND_TABLE, sizeof(BlockOf), &freed_block), 0);
    eng_free_handle(freed);

    struct Case {
        const char* name;
        int32_t handle;
        uint8_t kind;
        Status expect;
        void* block;
    };
    // The slot count is the first number past the end. 70000 does not fit the int16_t of the slot
    // count, so it must be compared before any narrowing. A free slot holds kind 0, so asking for
    // kind 0 would match it if the kinds alone were compared; it has to be refused all the same.
    const Case cases[] = {
        {"open table", table, KIND_TABLE, 0, table_block},
        {"open memo", memo, KIND_MEMO, 0, memo_block},
        {"none", -1, KIND_TABLE, XDB_E_INVALID_HANDLE, nullptr},
        {"slot count", Engine.slot_count, KIND_TABLE, XDB_E_INVALID_HANDLE, nullptr},
        {"far beyond", 70000, KIND_TABLE, XDB_E_INVALID_HANDLE, nullptr},
        {"free slot", freed, KIND_TABLE, XDB_E_INVALID_HANDLE, nullptr},
        {"slot of another kind", memo, KIND_TABLE, XDB_E_INVALID_HANDLE, nullptr},
        {"kind 0 on a free slot", freed, 0, XDB_E_INVALID_HANDLE, nullptr},
    };
    // Its address stands in the output before each check; a refused check must leave it there and
    // not write null.
    int sentinel = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LastStatus = 5;
        void* block = &sentinel;
        EXPECT_EQ(eng_check_handle(c.handle, c.kind, &block), c.expect);
        EXPECT_EQ(LastStatus, c.expect);
        EXPECT_EQ(block, c.expect == 0 ? c.block : &sentinel);
    }
}

// Each hook notes the slot it was called with, its kind and the LastStatus
// it found, then fails; the memo hook also leaves its block behind.
struct HookCall {
    int32_t slot;
    uint8_t kind;
    Status status_before;
};
// Global because the hooks get nothing but a handle and have no other way to reach the test.
std::vector<HookCall> hook_calls;

// Kind and behaviour are template arguments because a hook has the fixed form of a handle in and a
// status out. Each set of arguments gives a function of its own for the hook table.
template <uint8_t Kind, bool FreesBlock>
Status
failing_close(int32_t handle)
{
    // Noted first, since the lines below overwrite LastStatus.
    hook_calls.push_back({handle, Kind, LastStatus});
    if (FreesBlock)
        eng_free_handle(handle);
    // Leaves an error behind on purpose: the next hook sees 0 only if eng_stop clears the status
    // in between.
    LastStatus = XDB_E_WRITE;
    return XDB_E_WRITE;
}

TEST(EngineStop, ClosesInSlotOrderWithCleanStatusBeforeEachHook)
{
    hook_calls.clear();
    ASSERT_EQ(eng_start(2000, 0x100), 0);
    Engine.close_hooks[KIND_TABLE] = failing_close<KIND_TABLE, true>;
    Engine.close_hooks[KIND_MEMO] = failing_close<KIND_MEMO, false>;
    Engine.close_hooks[KIND_INDEX] = failing_close<KIND_INDEX, true>;

    // Slots: 0 memo, 1 table, 2 (kind 2, no hook), 3 index, 4 free, 5 table.
    const int32_t kinds[] = {KIND_MEMO, KIND_TABLE, 2, KIND_INDEX, KIND_TABLE, KIND_TABLE};
    for (int32_t kind : kinds) {
        int32_t handle = -1;
        void* block = nullptr;
        ASSERT_EQ(eng_alloc_handle(&handle, kind, sizeof(BlockOf), &block), 0);
    }
    // Leaves a gap below slot 5, so the walk has to go past a free slot and not end there.
    eng_free_handle(4);
    // An error from before the stop, so the first hook's clean status is put to the test as well.
    LastStatus = XDB_E_READ;

    eng_stop();

    // Slot order, not grouped by kind. Slot 2 is missing because its kind has no hook, and slot 4
    // because it was freed.
    const HookCall expected[] = {
        {0, KIND_MEMO, 0}, {1, KIND_TABLE, 0}, {3, KIND_INDEX, 0}, {5, KIND_TABLE, 0}};
    // Must hold before the loop, which reads hook_calls by the index of the expected list.
    ASSERT_EQ(hook_calls.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(hook_calls[i].slot, expected[i].slot);
        EXPECT_EQ(hook_calls[i].kind, expected[i].kind);
        EXPECT_EQ(hook_calls[i].status_before, 0);
    }
    // The hooks all failed, yet the stop ends with status 0, so a caller cannot learn of a failed
    // close from LastStatus.
    EXPECT_EQ(LastStatus, 0);
    EXPECT_EQ(Engine.handle_slots, nullptr);
    EXPECT_EQ(Engine.lock_buffer, nullptr);
    EXPECT_EQ(Engine.slot_count, 0);
    // Slot 0, whose hook did not free it, and slot 2, which had no hook, are counted out as well.
    EXPECT_EQ(Engine.slots_in_use, 0);

    // Stopped: the engine behaves as before its first start.
    int32_t handle = 3;
    void* block = nullptr;
    EXPECT_EQ(eng_alloc_handle(&handle, KIND_TABLE, sizeof(BlockOf), &block), XDB_E_NO_HANDLES);
    EXPECT_EQ(eng_check_handle(0, KIND_TABLE, &block), XDB_E_INVALID_HANDLE);
    // A second stop finds nothing to do.
    eng_stop();
    // No hook ran a second time: the number of calls is the same as after the first stop.
    EXPECT_EQ(hook_calls.size(), std::size(expected));
}

// The setter takes a wider range than the start: 1 to 19 here, 2 to 5 there. It checks the range
// alone, so 1 and 14 are accepted although the date conversions refuse them.
TEST(EngineDateFormat, AcceptsOneToNineteen)
{
    struct Case {
        int32_t format;
        Status expect;
    };
    const Case cases[] = {{0, XDB_E_INVALID_COMMAND}, {1, 0},  {14, 0}, {15, 0},
                          {19, 0}, {20, XDB_E_INVALID_COMMAND}, {-15, XDB_E_INVALID_COMMAND}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // Set anew for each row, so a refused format can be seen to keep the old setting.
        Engine.date_format = 2;
        LastStatus = 204;
        EXPECT_EQ(eng_set_date_format(c.format), c.expect);
        EXPECT_EQ(Engine.date_format, c.expect == 0 ? c.format : 2);
        // Success leaves LastStatus alone; the refusal stores -212.
        EXPECT_EQ(LastStatus, c.expect == 0 ? 204 : c.expect);
    }
}

TEST(EngineReport, WritesOnlyWhenTheLogIsOn)
{
    xdbtest::TempDir dir;
    std::string log = dir.file("errors.log");
    // Engine gets a pointer into this string, not a copy, so log must stay alive and unchanged
    // while the path is set.
    Engine.error_log_path = log.c_str();

    Engine.error_log_on = 0;
    eng_report("C_ALL/DOPEN", 12, XDB_E_INVALID_HANDLE);
    // With the log off not even an empty file may appear.
    EXPECT_FALSE(xdbtest::file_exists(log));

    Engine.error_log_on = 1;
    eng_report("C_ALL/DOPEN", 12, XDB_E_INVALID_HANDLE);
    eng_report("C_WIN32/FILEW32", 345, XDB_E_OPEN);
    std::vector<uint8_t> bytes = xdbtest::read_file(log);
    // One line per report: name, number and status, split by tabs and ended by a newline. The
    // second report is added behind the first and does not replace it.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "C_ALL/DOPEN\t12\t-213\nC_WIN32/FILEW32\t345\t-246\n");

    // Starting the engine switches the log off again.
    ASSERT_EQ(eng_start(2000, 0x100), 0);
    EXPECT_EQ(Engine.error_log_on, 0u);
    eng_stop();
    // Cleared before log goes out of scope; otherwise Engine would keep a pointer to freed text
    // for later tests.
    Engine.error_log_path = nullptr;
}

}  // namespace
