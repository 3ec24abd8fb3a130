// Byte-range locks and the lock buffer.
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Unlocking a range that this handle does not hold: POSIX locks have nothing
// to refuse, Windows refuses it (-279). The lock buffer is unchanged either way.
#ifdef _WIN32
constexpr bool SYSTEM_REFUSES_UNLOCK_OF_FREE_RANGE = true;
#else
constexpr bool SYSTEM_REFUSES_UNLOCK_OF_FREE_RANGE = false;
#endif

// Whether a descriptor of its own (another lock owner) could lock the range
// for writing right now. A length of 0 asks about the whole file.
bool
range_free_for_others(const std::string& path, uint32_t offset, uint32_t length)
{
#ifdef _WIN32
    // Both share modes are given because the handles under test are open on the same file at this
    // moment; without them this open could be refused before a lock is tried.
    HANDLE other = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(other, INVALID_HANDLE_VALUE);
    // The two halves form one 64-bit length. A real length fits in the low half; for the whole
    // file both halves are all ones, which works because that question is asked from offset 0.
    DWORD low = length, high = 0;
    if (length == 0)
        low = high = 0xFFFFFFFF;
    // The question is asked by taking the lock for real. LockFile returns at once when the range
    // is held, and a lock that was granted must be given back or the probe would disturb the test.
    bool free = ::LockFile(other, offset, 0, low, high) != 0;
    if (free)
        ::UnlockFile(other, offset, 0, low, high);
    ::CloseHandle(other);
    return free;
#else
    // Open file description locks belong to the open, not to the process. This fresh open is
    // therefore another owner, and locks held through the test's own handles count against it.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    struct flock probe;
    // Clearing the structure also sets l_pid to 0, which the F_OFD commands require.
    std::memset(&probe, 0, sizeof probe);
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = static_cast<off_t>(offset);
    // To fcntl a length of 0 means from l_start to the end of the file, however far that is, so
    // offset 0 with length 0 covers everything.
    probe.l_len = static_cast<off_t>(length);
    // F_OFD_GETLK takes no lock. It overwrites the probe with a lock that stands in the way, or
    // sets only l_type to F_UNLCK when there is none.
    EXPECT_EQ(::fcntl(fd, F_OFD_GETLK, &probe), 0);
    ::close(fd);
    return probe.l_type == F_UNLCK;
#endif
}

// Fixture with a file of 1000 bytes and one shared handle on it. Many tests lock far past byte
// 999, since a byte range can be locked where the file has no bytes.
class Locks : public xdbtest::EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        path_ = dir_.file("table.dbf");
        xdbtest::write_file(path_, std::vector<uint8_t>(1000, 0x20));
        file_ = open_shared();
    }
    void TearDown() override
    {
        // The handles are closed while the engine still stands, because closing a file also takes
        // its entries out of the engine's lock buffer.
        for (FileHandle file : open_)
            (void)file_close(file);
        EngineFixture::TearDown();
    }
    FileHandle open_shared(uint32_t switches = OPEN_SHARED)
    {
        FileHandle file = NO_FILE;
        uint32_t flags = 0;
        // A call that succeeds leaves LastStatus as it was, so an old value is cleared here and
        // not carried into the test.
        LastStatus = 0;
        EXPECT_EQ(file_open(&file, path_.c_str(), switches, &flags), 0);
        open_.push_back(file);
        return file;
    }
    // Asks for the position without disturbing the test: LastStatus is put back afterwards, so a
    // status that the call under test left can still be checked.
    int64_t position(FileHandle file)
    {
        Status saved = LastStatus;
        LastStatus = 0;
        int64_t at = -1;
        EXPECT_EQ(file_tell(file, &at), 0);
        LastStatus = saved;
        return at;
    }
    xdbtest::TempDir dir_;
    std::string path_;
    FileHandle file_ = NO_FILE;
    // Handles that TearDown closes. A test that closes one itself must take it out of this list.
    std::vector<FileHandle> open_;
};

TEST_F(Locks, BufferHoldsTwiceTheSlotCount)
{
    ASSERT_EQ(Engine.lock_capacity, 3990);
    // One byte at every second offset, 0 to 7978, so that no two ranges meet and entry i of the
    // buffer has offset 2 * i.
    for (uint32_t i = 0; i < 3990; ++i)
        ASSERT_EQ(file_lock(file_, 0, 2 * i, 1), 0) << "lock " << i;
    EXPECT_EQ(Engine.lock_count, 3990);

    // The 3,991st is refused before the file is touched: no seek, no lock.
    ASSERT_EQ(file_seek(file_, 17), 0);
    EXPECT_EQ(file_lock(file_, 0, 100000, 1), XDB_E_LOCK_BUFFER_OVERFLOW);
    EXPECT_EQ(LastStatus, XDB_E_LOCK_BUFFER_OVERFLOW);
    // A lock that succeeds moves the position to its offset, so 17 instead of 100000 shows that
    // the file was not touched.
    EXPECT_EQ(position(file_), 17);
    EXPECT_TRUE(range_free_for_others(path_, 100000, 1));
    EXPECT_EQ(file_is_locked(file_, 100000, 1), 0);
    EXPECT_EQ(Engine.lock_count, 3990);

    // Unlocking works on a full buffer and frees one place; the others keep
    // their order.
    LastStatus = 0;
    // Offset 10 is entry 5. Once it is gone, entry 4 still has offset 8, and the former entry 6
    // with offset 12 has moved down to index 5.
    ASSERT_EQ(file_lock(file_, 1, 10, 1), 0);
    EXPECT_EQ(Engine.lock_count, 3989);
    EXPECT_EQ(Engine.lock_buffer[4].offset, 8u);
    EXPECT_EQ(Engine.lock_buffer[5].offset, 12u);
    EXPECT_TRUE(range_free_for_others(path_, 10, 1));
    EXPECT_EQ(file_lock(file_, 0, 100000, 1), 0);
    // The new lock goes to the end: 3989 entries were left, so it takes index 3989, the last
    // place.
    EXPECT_EQ(Engine.lock_buffer[3989].offset, 100000u);
    EXPECT_FALSE(range_free_for_others(path_, 100000, 1));
}

// Without the fixture its SetUp does not run, and the buffer is expected to have no places at all,
// so even the first lock overflows it.
TEST(LocksWithoutEngine, BufferOfNoEntriesRefusesEveryLock)
{
    xdbtest::TempDir dir;
    std::string path = dir.file("x");
    xdbtest::write_file(path, {1, 2, 3});
    FileHandle file = NO_FILE;
    uint32_t flags = 0;
    ASSERT_EQ(file_open(&file, path.c_str(), 0, &flags), 0);
    EXPECT_EQ(file_lock(file, 0, 0, 1), XDB_E_LOCK_BUFFER_OVERFLOW);
    EXPECT_EQ(file_is_locked(file, 0, 1), 0);
    LastStatus = 0;
    // Unlocking needs no place.
    EXPECT_EQ(file_lock(file, 1, 0, 1), SYSTEM_REFUSES_UNLOCK_OF_FREE_RANGE ? XDB_E_LOCK_FAILED : 0);
    LastStatus = 0;
    EXPECT_EQ(file_close(file), 0);
}

TEST_F(Locks, LockAndUnlockMoveThePositionAndKeepTheBuffer)
{
    // A warning is set beforehand because a call that wrongly reset LastStatus to 0 would
    // otherwise go unnoticed.
    LastStatus = XDB_W_FIELD_EMPTY;  // success returns 0 and keeps it
    EXPECT_EQ(file_lock(file_, 0, 500, 10), 0);
    EXPECT_EQ(LastStatus, XDB_W_FIELD_EMPTY);
    EXPECT_EQ(position(file_), 500);
    EXPECT_EQ(file_is_locked(file_, 500, 10), 1);
    EXPECT_FALSE(range_free_for_others(path_, 505, 1));

    struct Case {
        const char* name;
        uint32_t offset, length;
        Status expect;
        bool still_locked;  // 500..509
    };
    const Status free_range = SYSTEM_REFUSES_UNLOCK_OF_FREE_RANGE ? XDB_E_LOCK_FAILED : 0;
    // The cases build on each other: the fourth releases the range, so the fifth meets a free one.
    // A range that overlaps a held one without matching it exactly is refused on every system,
    // although a plain POSIX unlock would accept it and cut the lock in pieces.
    const Case cases[] = {
        {"never locked, elsewhere", 700, 5, free_range, true},
        {"same offset, other length", 500, 5, XDB_E_LOCK_FAILED, true},
        {"inside the held range", 502, 3, XDB_E_LOCK_FAILED, true},
        {"exactly the held range", 500, 10, 0, false},
        {"again, now never locked", 500, 10, free_range, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LastStatus = XDB_W_FIELD_EMPTY;
        EXPECT_EQ(file_lock(file_, 1, c.offset, c.length), c.expect);
        EXPECT_EQ(LastStatus, c.expect < 0 ? c.expect : XDB_W_FIELD_EMPTY);
        EXPECT_EQ(file_is_locked(file_, 500, 10), c.still_locked ? 1 : 0);
        // Checked against the system as well as the buffer, so a refused unlock that had released
        // even part of 500..509 would show here.
        EXPECT_EQ(range_free_for_others(path_, 500, 10), !c.still_locked);
        EXPECT_EQ(Engine.lock_count, c.still_locked ? 1 : 0);
        // The position is checked for accepted calls only. On POSIX that includes unlocking the
        // free range at 700, which moves it to 700.
        if (c.expect >= 0)
            EXPECT_EQ(position(file_), static_cast<int32_t>(c.offset));
    }
}

TEST_F(Locks, RangesOfOneFileNeverOverlap)
{
    FileHandle other = open_shared();
    ASSERT_EQ(file_lock(file_, 0, 100, 10), 0);
    struct Case {
        const char* name;
        FileHandle file;
        uint32_t offset, length;
        Status expect;
    };
    // Bytes 100..109 are held. The refused ranges reach at least one of them, such as 95..100,
    // which shares only byte 100. The system alone would grant a second lock to the same handle,
    // so the refusals through file_ depend on the layer. Accepted locks stay held for the later
    // cases.
    const Case cases[] = {
        {"the same range again", file_, 100, 10, XDB_E_LOCK_FAILED},
        {"overlapping the end", file_, 105, 10, XDB_E_LOCK_FAILED},
        {"overlapping the start", file_, 95, 6, XDB_E_LOCK_FAILED},
        {"covering it", file_, 0, 1000, XDB_E_LOCK_FAILED},
        {"through another descriptor", other, 109, 1, XDB_E_LOCK_FAILED},
        {"zero length inside", file_, 105, 0, 0},
        {"right behind", file_, 110, 10, 0},
        {"right before", file_, 90, 10, 0},
        {"another descriptor elsewhere", other, 120, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int16_t count = Engine.lock_count;
        LastStatus = 0;
        EXPECT_EQ(file_lock(c.file, 0, c.offset, c.length), c.expect);
        // Only a granted lock adds an entry, and the one of zero length counts too.
        EXPECT_EQ(Engine.lock_count, count + (c.expect == 0 ? 1 : 0));
    }
    // Unlocking the first range leaves its neighbours held.
    ASSERT_EQ(file_lock(file_, 1, 100, 10), 0);
    EXPECT_TRUE(range_free_for_others(path_, 100, 10));
    // Byte 110 belongs to the lock right behind and byte 99 to the one right before; both must
    // survive the release between them.
    EXPECT_FALSE(range_free_for_others(path_, 110, 1));
    EXPECT_FALSE(range_free_for_others(path_, 99, 1));
}

TEST_F(Locks, ZeroLengthIsRecordedButLocksNothing)
{
    // Handed to fcntl as it is, a length of 0 would lock everything from byte 200 on. The probe of
    // the whole file below would find that.
    ASSERT_EQ(file_lock(file_, 0, 200, 0), 0);
    EXPECT_EQ(file_is_locked(file_, 200, 0), 1);
    // An entry is found only by its exact offset and length, so asking for length 1 at the same
    // offset gives 0.
    EXPECT_EQ(file_is_locked(file_, 200, 1), 0);
    EXPECT_TRUE(range_free_for_others(path_, 0, 0));  // the probe's 0 means the whole file
    ASSERT_EQ(file_lock(file_, 1, 200, 0), 0);
    EXPECT_EQ(Engine.lock_count, 0);
}

TEST_F(Locks, HighOffsetsAreLockable)
{
    // The first two offsets lie on either side of the signed 32-bit limit, and the last is the
    // highest that 32 bits can hold. An offset treated as signed would go wrong from the second
    // on.
    const uint32_t offsets[] = {0x7FFFFFFFu, 0x80000000u, 0xEFFFFFFEu, 0xFFFFFFFFu};
    for (uint32_t offset : offsets) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(file_lock(file_, 0, offset, 1), 0);
        EXPECT_FALSE(range_free_for_others(path_, offset, 1));
    }
    // This range ends at 0x9FFFFFFF and so meets none of the four single bytes, which are still
    // locked.
    EXPECT_EQ(file_lock(file_, 0, 0x90000000u, 0x10000000u), 0);
    EXPECT_FALSE(range_free_for_others(path_, 0x9FFFFFFFu, 1));
    // The position stands at the last lock's offset, past 2 GiB.
    EXPECT_EQ(position(file_), 0x90000000);
    for (uint32_t offset : offsets) {
        LastStatus = 0;
        EXPECT_EQ(file_lock(file_, 1, offset, 1), 0);
        EXPECT_TRUE(range_free_for_others(path_, offset, 1));
    }
    // A range may run past 4 GB.
    EXPECT_EQ(file_lock(file_, 0, 0xFFFFFFF0u, 0x100), 0);
    EXPECT_FALSE(range_free_for_others(path_, 0xFFFFFFFFu, 1));
}

TEST_F(Locks, ClosingAFileDropsItsEntries)
{
    FileHandle other = open_shared();
    // The entries of the two handles alternate, so closing file_ has to remove the first and the
    // third and keep the one between them.
    ASSERT_EQ(file_lock(file_, 0, 10, 1), 0);
    ASSERT_EQ(file_lock(other, 0, 20, 1), 0);
    ASSERT_EQ(file_lock(file_, 0, 30, 1), 0);
    ASSERT_EQ(file_close(file_), 0);
    // TearDown would otherwise close this number again, and by then it may belong to the handle
    // reopened below.
    std::erase(open_, file_);
    EXPECT_EQ(Engine.lock_count, 1);
    EXPECT_EQ(file_is_locked(file_, 10, 1), 0);
    EXPECT_EQ(file_is_locked(other, 20, 1), 1);
    EXPECT_TRUE(range_free_for_others(path_, 10, 1));
    // Traditional POSIX record locks of a process are all lost when it closes any descriptor of
    // the file. The lock of the other handle must outlive this close.
    EXPECT_FALSE(range_free_for_others(path_, 20, 1));

    // A file opened now may get the same descriptor number; it holds nothing.
    FileHandle reopened = open_shared();
    EXPECT_EQ(file_is_locked(reopened, 30, 1), 0);
    EXPECT_EQ(file_lock(reopened, 0, 30, 1), 0);
}
// Read locks through handles open for writing: readers share a range, a
// writer gets it only when the last reader has let it go, and a reader
// none while a writer holds it.
TEST_F(Locks, ReadLocksShareARangeAndKeepWritersOut)
{
    FileHandle reader = open_shared();
    FileHandle writer = open_shared();
    // The two read locks cover 100..109 and 105..114, so 105..109 is held twice and stays closed
    // to writers after the first reader leaves.
    ASSERT_EQ(file_lock(file_, FILE_LOCK_SHARED, 100, 10), 0);
    EXPECT_EQ(file_lock(reader, FILE_LOCK_SHARED, 105, 10), 0) << "a second reader";
    EXPECT_EQ(file_is_locked(file_, 100, 10), 1);
    EXPECT_EQ(file_lock(writer, 0, 109, 1), XDB_E_LOCK_FAILED);
    // The probe asks for a write lock, so a range held only by readers counts as not free.
    EXPECT_FALSE(range_free_for_others(path_, 100, 1));
    ASSERT_EQ(file_lock(file_, 1, 100, 10), 0);
    EXPECT_EQ(file_lock(writer, 0, 109, 1), XDB_E_LOCK_FAILED) << "the second reader holds it still";
    EXPECT_EQ(file_lock(writer, 0, 100, 5), 0) << "what no reader holds";
    ASSERT_EQ(file_lock(reader, 1, 105, 10), 0);
    EXPECT_EQ(file_lock(writer, 0, 109, 1), 0);
    // The writer now holds 100..104 and 109, both inside the range the reader asks for; 110..119,
    // asked for next, touches neither.
    EXPECT_EQ(file_lock(reader, FILE_LOCK_SHARED, 100, 10), XDB_E_LOCK_FAILED) << "a reader beside the writer";
    EXPECT_EQ(file_lock(reader, FILE_LOCK_SHARED, 110, 10), 0);
    ASSERT_EQ(file_lock(writer, 1, 100, 5), 0);
    ASSERT_EQ(file_lock(writer, 1, 109, 1), 0);
    ASSERT_EQ(file_lock(reader, 1, 110, 10), 0);
}

#ifndef _WIN32
// (On Windows, os/win32_test.cpp locks from a second process.)

// Runs the lock attempts in a child process with descriptors of its own and
// returns each attempt's status.
struct Attempt {
    const char* name;
    uint32_t switches;
    uint32_t offset, length;
    // Not used by lock_in_child, which only reports what happened; the caller compares.
    Status expect;
};

std::vector<Status>
lock_in_child(const std::string& path, const std::vector<Attempt>& attempts)
{
    int results[2];
    EXPECT_EQ(::pipe(results), 0);
    pid_t child = ::fork();
    EXPECT_GE(child, 0);
    // The child opens the file anew for each attempt. The handles it inherits share the parent's
    // open file descriptions, and with them the ownership of the locks, so they would meet no
    // conflict.
    if (child == 0) {
        ::close(results[0]);
        for (const Attempt& a : attempts) {
            FileHandle file = NO_FILE;
            uint32_t flags = 0;
            LastStatus = 0;
            // When the open fails, its status is reported in place of the lock's; the exclusive
            // open gives XDB_E_OPEN this way.
            Status status = file_open(&file, path.c_str(), a.switches, &flags);
            if (status >= 0) {
                status = file_lock(file, 0, a.offset, a.length);
                (void)file_close(file);
            }
            if (::write(results[1], &status, sizeof status) != sizeof status)
                ::_exit(2);
        }
        ::_exit(0);
    }
    ::close(results[1]);
    std::vector<Status> statuses;
    Status status = 0;
    // The loop ends when no write end of the pipe is open any more, which is why the parent closed
    // its own first. A child that stops early leaves the list short, and the callers check its
    // size before they index it.
    while (::read(results[0], &status, sizeof status) == sizeof status)
        statuses.push_back(status);
    ::close(results[0]);
    int exit_status = 0;
    EXPECT_EQ(::waitpid(child, &exit_status, 0), child);
    EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0);
    return statuses;
}

TEST_F(Locks, AnotherProcessIsRefusedAtOnce)
{
    const uint32_t held[][2] = {{100, 10}, {0x80000000u, 4}, {0xEFFFFFFEu, 2}, {0xFFFFFFFFu, 1}};
    for (const auto& range : held)
        ASSERT_EQ(file_lock(file_, 0, range[0], range[1]), 0);

    // Each held range is tried at an edge or inside, and three also just beside: 109 is refused
    // and 110 granted, 0x80000002 refused and 0x7FFFFFFF granted.
    const std::vector<Attempt> attempts = {
        {"low range", OPEN_SHARED, 100, 10, XDB_E_LOCK_FAILED},
        {"low range, last byte", OPEN_SHARED, 109, 1, XDB_E_LOCK_FAILED},
        {"low range, reading only", OPEN_SHARED | OPEN_READ_ONLY, 105, 1, XDB_E_LOCK_FAILED},
        {"beside the low range", OPEN_SHARED, 110, 5, 0},
        {"at 2^31", OPEN_SHARED, 0x80000002u, 1, XDB_E_LOCK_FAILED},
        {"beside 2^31", OPEN_SHARED, 0x7FFFFFFFu, 1, 0},
        {"header of scheme 2", OPEN_SHARED, 0xEFFFFFFEu, 1, XDB_E_LOCK_FAILED},
        {"a record of scheme 2", OPEN_SHARED, 0xEFFFFFFDu, 1, 0},
        {"the last byte", OPEN_SHARED, 0xFFFFFFFFu, 1, XDB_E_LOCK_FAILED},
        {"an exclusive open", 0, 0, 1, XDB_E_OPEN},
    };
    std::vector<Status> statuses = lock_in_child(path_, attempts);
    ASSERT_EQ(statuses.size(), attempts.size());
    for (size_t i = 0; i < attempts.size(); ++i) {
        SCOPED_TRACE(attempts[i].name);
        EXPECT_EQ(statuses[i], attempts[i].expect);
    }

    // Released here, the same ranges are free there.
    for (const auto& range : held)
        ASSERT_EQ(file_lock(file_, 1, range[0], range[1]), 0);
    std::vector<Attempt> after;
    // Only attempts refused for a lock are repeated. The exclusive open would still fail, because
    // file_ stays open in this process.
    for (const Attempt& a : attempts)
        if (a.expect == XDB_E_LOCK_FAILED)
            after.push_back({a.name, a.switches, a.offset, a.length, 0});
    statuses = lock_in_child(path_, after);
    ASSERT_EQ(statuses.size(), after.size());
    for (size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(after[i].name);
        EXPECT_EQ(statuses[i], 0);
    }
}
#endif

}  // namespace
