// Locking shared tables: the byte ranges of each scheme, the lock and
// unlock rules, the writers' rule, and two processes appending in turn.
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/win32_peer.h"
#include "table_fixture.h"

using namespace tabletest;

namespace {

// Whether another process can take a write lock on the range right now.
// Windows locks belong to a handle: one of this process's own is another
// owner as well.
bool
other_process_can_lock(const std::string& file, uint32_t offset, uint32_t length)
{
#ifdef _WIN32
    HANDLE other = ::CreateFileA(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    // A file that cannot be opened counts as not lockable, as in the other branch.
    if (other == INVALID_HANDLE_VALUE)
        return false;
    // LockFile returns at once when the range is taken instead of waiting, so the probe cannot
    // hang on a lock held by the test itself.
    bool free = ::LockFile(other, offset, 0, length, 0) != 0;
    if (free)
        ::UnlockFile(other, offset, 0, length, 0);
    ::CloseHandle(other);
    return free;
#else
    // The child opens the file anew instead of using an inherited descriptor. These locks belong
    // to the open file description, which fork shares, so an inherited descriptor would not
    // conflict with the parent's locks.
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(file.c_str(), O_RDWR);
        // The braces zero the whole structure. The F_OFD commands require l_pid to be 0 and fail
        // otherwise.
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = static_cast<off_t>(offset);
        range.l_len = static_cast<off_t>(length);
        // F_OFD_SETLK does not wait. Exit status 0 means the lock was taken, and leaving the
        // process drops it again. _exit skips the exit handlers and stream buffers copied from the
        // parent.
        _exit(fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &range) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

#ifndef _WIN32
// A child process joined by two pipes. The parent's ends close and the child
// is waited for when the object goes, so a failing side never leaves the
// other blocked.
struct Peer {
    // -1 marks an end that is not open, so finish() can run on an object whose start() was never
    // called.
    int to_child[2] = {-1, -1};
    int to_parent[2] = {-1, -1};
    pid_t pid = -1;

    // Forks; returns true in the child.
    bool start()
    {
        // When a pipe cannot be made, pid stays -1 and the result is false, as in the parent. The
        // failure shows up later, when finish() returns -1.
        if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0)
            return false;
        pid = ::fork();
        // Each side closes the two ends it does not use. A read reports the end of the stream only
        // once no process holds the write end, so a forgotten copy would keep a waiting side
        // blocked.
        if (pid == 0) {
            ::close(to_child[1]);
            ::close(to_parent[0]);
            return true;
        }
        ::close(to_child[0]);
        ::close(to_parent[1]);
        return false;
    }
    // The child's exit status, or -1.
    int finish()
    {
        // The pipes close before the wait. A child blocked in a read then gets the end of the
        // stream and can exit; waiting first could leave both sides stuck.
        if (to_child[1] >= 0)
            ::close(to_child[1]);
        if (to_parent[0] >= 0)
            ::close(to_parent[0]);
        // The destructor calls finish() again. Without this reset it would close the same numbers
        // twice, and by then they might belong to other files.
        to_child[1] = to_parent[0] = -1;
        int status = 0;
        // The check on pid comes first because waitpid with -1 would wait for some other child of
        // this process.
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid)
            return -1;
        pid = -1;
        // A child ended by a signal has no exit status and gives -1 as well.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Peer() { finish(); }
};
#endif

class LockTest : public TableTest {
protected:
    // Header length 97, record length 20, `count` records.
    std::vector<uint8_t> image(int count, uint8_t production = 0)
    {
        std::vector<std::string> records(static_cast<size_t>(count), std::string(20, ' '));
        // The header is 32 + 2 x 32 + 1 = 97 bytes and a record is 1 + 10 + 9 = 20. Record n
        // therefore starts at 97 + 20 x (n - 1), which puts record 3 at 137, the offset used
        // throughout these tests.
        std::vector<uint8_t> bytes = raw_table({{"A", 'C', 10, 0}, {"B", 'C', 9, 0}}, records);
        // Byte 28 is the production flag. Under schemes 3 and 8 it selects a different set of lock
        // ranges.
        bytes[28] = production;
        return bytes;
    }

    int32_t open_shared(uint32_t switches, int count = 10, uint8_t production = 0)
    {
        return open_image(image(count, production), switches | OPEN_SHARED, 0);
    }

    // Holds the range as this process (in the lock buffer) and against
    // other processes.
    void expect_held(int32_t handle, uint32_t offset, uint32_t length, bool held)
    {
        // The two views must agree: a range noted in the lock buffer has to be refused to another
        // owner, and a released one has to be free for it.
        EXPECT_EQ(file_is_locked(table(handle)->file, offset, length), held ? 1 : 0) << offset;
        EXPECT_EQ(other_process_can_lock(path("t.dbf"), offset, length), !held) << offset;
    }
};

TEST_F(LockTest, RangesByScheme)
{
    struct Case {
        const char* name;
        uint32_t scheme;
        uint8_t production;
        int count;
        int32_t record;
        // Schemes 1, 7 and 9 lock the record's own bytes. Schemes 3 and 4 lock one byte at the
        // record's offset with 0x40000000 set, so record 2 gives 117 | 0x40000000. Schemes 5 and 6
        // add the record number to 1,000,000,000. Scheme 2 counts down from the header byte:
        // 0xEFFFFFFE - 3 = 0xEFFFFFFB. With a production index, schemes 3 and 8 count down from
        // 0x7FFFFFFE in the same way, so record 9 gives 0x7FFFFFF5.
        uint32_t record_offset, record_length;
        // Schemes 1, 7 and 9 lock bytes 4 to 7, which hold the record count. The others lock a
        // single byte far beyond the data.
        uint32_t header_offset, header_length;
        // With a production index the range ends just past the header byte 0x7FFFFFFE and grows
        // downwards by one byte per record: with 100 records it starts 90 bytes lower than with
        // 10. For schemes 3 and 4 without one, the table lock is the same single byte as the
        // header lock.
        uint32_t table_offset, table_length;
    };
    const Case cases[] = {
        {"scheme 1", 1, 0, 10, 3, 137, 20, 4, 4, 0, 2147483647u},
        {"scheme 9", 9, 0, 10, 3, 137, 20, 4, 4, 0, 2147483647u},
        {"scheme 2", 2, 0, 10, 3, 4 ^ 0xEFFFFFFFu, 1, 0xEFFFFFFEu, 1, 0xEFFFFFFEu, 2},
        {"scheme 3", 3, 0, 10, 3, 137 | 0x40000000u, 1, 0x40000000u, 1, 0x40000000u, 1},
        {"scheme 3 production", 3, 1, 100, 3, 0x7FFFFFFBu, 1, 0x7FFFFFFEu, 1, 2133447731u, 14035916u},
        {"scheme 5", 5, 0, 10, 10, 1000000010u, 1, 1000000000u, 1, 1000000000u, 1000000000u},
        {"scheme 6", 6, 0, 10, 1, 1000000001u, 1, 1000000000u, 1, 1000000000u, 1000000000u},
        {"scheme 7", 7, 0, 10, 1, 97, 20, 4, 4, 0, 2147483647u},
        {"scheme 4", 4, 0, 10, 2, 117 | 0x40000000u, 1, 0x40000000u, 1, 0x40000000u, 1},
        {"scheme 8 production", 8, 1, 10, 9, 0x7FFFFFF5u, 1, 0x7FFFFFFEu, 1, 2133447821u, 14035826u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t handle = open_shared(c.scheme, c.count, c.production);
        ASSERT_GE(handle, 0);
        TableFile* t = table(handle);
        uint32_t offset = 0, length = 0;
        // The computed range is compared first, so a wrong formula is told apart from a lock
        // placed wrongly.
        dbf_record_range(t, c.record, &offset, &length);
        EXPECT_EQ(offset, c.record_offset);
        EXPECT_EQ(length, c.record_length);

        ASSERT_EQ(dbf_lock_record(c.record), 0);
        EXPECT_EQ(dbf_is_record_locked(c.record), 1);
        expect_held(handle, c.record_offset, c.record_length, true);
        ASSERT_EQ(dbf_unlock_record(c.record), 0);
        expect_held(handle, c.record_offset, c.record_length, false);

        ASSERT_EQ(dbf_lock_header(), 0);
        EXPECT_EQ(t->lock_state, DBF_LOCKED_HEADER);
        expect_held(handle, c.header_offset, c.header_length, true);
        ASSERT_EQ(dbf_unlock_header(), 0);
        // The count covers the whole engine, so 0 also shows that the record lock taken before
        // left nothing behind.
        EXPECT_EQ(Engine.lock_count, 0);

        ASSERT_EQ(dbf_lock_table(), 0);
        EXPECT_EQ(t->lock_state, DBF_LOCKED_TABLE);
        expect_held(handle, c.table_offset, c.table_length, true);
        ASSERT_EQ(dbf_unlock_all(handle), 0);
        EXPECT_EQ(t->lock_state, 0);
        EXPECT_EQ(Engine.lock_count, 0);
        // Once no lock is held, another process may append. The record count kept in memory is
        // therefore marked as out of date and has to be read again.
        EXPECT_NE(t->mode_flags & TF_COUNT_STALE, 0u);
        EXPECT_EQ(dbf_close(handle), 0);
    }
}

TEST_F(LockTest, RecordLocksReplaceOrKeep)
{
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        // Without the keep switch, locking record 6 gives up record 5, so one lock is held after
        // both calls. With it, both stay.
        int32_t handle = open_shared(1 | (keep ? DBF_KEEP_RECORD_LOCKS : 0));
        TableFile* t = table(handle);
        ASSERT_EQ(dbf_lock_record(5), 0);
        ASSERT_EQ(dbf_lock_record(6), 0);
        EXPECT_EQ(dbf_is_record_locked(5), keep ? 1 : 0);
        EXPECT_EQ(dbf_is_record_locked(6), 1);
        // The table and the engine count separately. They agree here because only one table is
        // open.
        EXPECT_EQ(t->lock_count, keep ? 2 : 1);
        EXPECT_EQ(Engine.lock_count, keep ? 2 : 1);
        // Locking a held record again takes nothing more.
        ASSERT_EQ(dbf_lock_record(6), 0);
        EXPECT_EQ(Engine.lock_count, keep ? 2 : 1);
        // Unlocking a record that is not held changes nothing.
        ASSERT_EQ(dbf_unlock_record(8), 0);
        EXPECT_EQ(Engine.lock_count, keep ? 2 : 1);
        EXPECT_EQ(t->lock_state, DBF_LOCKED_RECORDS);
        ASSERT_EQ(dbf_unlock_record(6), 0);
        // With the keep switch record 5 is still locked, so the table stays in the record state.
        // Without it, record 6 was the last lock and the state returns to 0.
        EXPECT_EQ(t->lock_state, keep ? DBF_LOCKED_RECORDS : 0);
        EXPECT_EQ(dbf_close(handle), 0);
        // In the keep case record 5 was still locked at the close, so this shows that closing
        // releases what is left.
        EXPECT_EQ(Engine.lock_count, 0);
    }
}

TEST_F(LockTest, TableLockAndRecordLocks)
{
    int32_t handle = open_shared(1);
    TableFile* t = table(handle);
    // Two different kinds of lock are held before the table lock is asked for, so the count of 1
    // below shows that both were given up.
    ASSERT_EQ(dbf_lock_record(2), 0);
    ASSERT_EQ(dbf_lock_header(), 0);
    // The whole-table lock replaces every other lock.
    ASSERT_EQ(dbf_lock_table(), 0);
    EXPECT_EQ(t->lock_state, DBF_LOCKED_TABLE);
    EXPECT_EQ(Engine.lock_count, 1);
    // While the whole table is locked no other process can append, so the count in memory stays
    // valid.
    EXPECT_EQ(t->mode_flags & TF_COUNT_STALE, 0u);
    ASSERT_EQ(dbf_lock_table(), 0);
    EXPECT_EQ(Engine.lock_count, 1);
    // A record lock without TF_KEEP_LOCKS replaces the whole-table lock.
    ASSERT_EQ(dbf_lock_record(3), 0);
    EXPECT_EQ(t->lock_state, DBF_LOCKED_RECORDS);
    EXPECT_EQ(Engine.lock_count, 1);
    // Both views are checked again: the large range has left the lock buffer, the header bytes are
    // free to others, and only record 3 at 137 is still refused.
    EXPECT_EQ(file_is_locked(t->file, 0, 2147483647u), 0);
    EXPECT_TRUE(other_process_can_lock(path("t.dbf"), 4, 4));
    EXPECT_FALSE(other_process_can_lock(path("t.dbf"), 137, 20));
    EXPECT_EQ(dbf_close(handle), 0);
}

TEST_F(LockTest, UnsharedTablesNeverLock)
{
    // Opened without OPEN_SHARED. Lock and unlock calls then succeed without taking anything, so
    // callers can lock without asking how the table was opened.
    int32_t handle = open_image(image(10), 1, 0);
    EXPECT_EQ(dbf_lock_table(), 0);
    EXPECT_EQ(dbf_lock_header(), 0);
    EXPECT_EQ(dbf_lock_record(1), 0);
    // The lock call above returned 0, but nothing was taken, so the record is not reported as
    // locked.
    EXPECT_EQ(dbf_is_record_locked(1), 0);
    EXPECT_EQ(dbf_unlock_record(1), 0);
    EXPECT_EQ(dbf_unlock_header(), 0);
    EXPECT_EQ(dbf_unlock_all(handle), 0);
    EXPECT_EQ(Engine.lock_count, 0);
    EXPECT_EQ(table(handle)->lock_state, 0);
    // The handle is checked before anything else, even where there would be nothing to unlock.
    EXPECT_EQ(dbf_unlock_all(handle + 1), XDB_E_INVALID_HANDLE);
    EXPECT_EQ(dbf_close(handle), 0);
}

TEST_F(LockTest, WritersNeedALock)
{
    std::vector<uint8_t> before = image(10);
    int32_t handle = open_image(before, 1 | OPEN_SHARED | DBF_DIRECT, 0);
    int32_t record = 2;
    EXPECT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_APPEND), XDB_E_NOT_LOCKED);
    EXPECT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_REWRITE), XDB_E_NOT_LOCKED);
    EXPECT_EQ(dbf_delete_record(handle, 2), XDB_E_NOT_LOCKED);
    EXPECT_EQ(dbf_zap(handle), XDB_E_NOT_LOCKED);
    // The refusals must come before any write: the file is compared byte for byte, date and record
    // count included.
    EXPECT_EQ(xdbtest::read_file(path("t.dbf")), before);

    // With the lock each writer needs, the writes go through.
    ASSERT_EQ(dbf_lock_record(2), 0);
    EXPECT_EQ(dbf_delete_record(handle, 2), 0);
    EXPECT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_REWRITE), 0);
    // A record lock covers a rewrite or a deletion of that record, but an append changes the
    // record count and needs the header lock.
    EXPECT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_APPEND), XDB_E_NOT_LOCKED);
    ASSERT_EQ(dbf_lock_header(), 0);
    EXPECT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_APPEND), 0);
    // An append ignores the number passed in and returns the new one: 10 records were there, so
    // this is number 11.
    EXPECT_EQ(record, 11);
    // Emptying the table touches all records, so the header lock is not enough and the whole-table
    // lock is required.
    EXPECT_EQ(dbf_zap(handle), XDB_E_NOT_LOCKED);
    ASSERT_EQ(dbf_lock_table(), 0);
    EXPECT_EQ(dbf_zap(handle), 0);
    // The writer's own locks stay held: only auto-locking releases.
    EXPECT_EQ(table(handle)->lock_state, DBF_LOCKED_TABLE);
    EXPECT_EQ(dbf_close(handle), 0);
    EXPECT_EQ(Engine.lock_count, 0);
}

TEST_F(LockTest, BufferedAppendsOnASharedTableReachTheFile)
{
    // Buffered and shared: each append under a header lock must be in the
    // file before the lock goes, since the next lock reads the count again.
    int32_t handle = open_image(image(10), 1 | OPEN_SHARED, 0);
    for (const char* name : {"first", "second"}) {
        ASSERT_EQ(dbf_lock_header(), 0);
        ASSERT_EQ(dbf_put_field(handle, 0, name), 0);
        int32_t record = 0;
        ASSERT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_APPEND), 0);
        ASSERT_EQ(dbf_unlock_header(), 0);
    }
    ASSERT_EQ(dbf_close(handle), 0);
    std::vector<uint8_t> after = xdbtest::read_file(path("t.dbf"));
    // 97 bytes of header, 12 records of 20 and the end mark: 338 bytes.
    ASSERT_EQ(after.size(), 97u + 12 * 20 + 1);
    EXPECT_EQ(get_u32le(&after[4]), 12u);
    // Record 11 starts at 97 + 10 x 20. The 11 characters compared are its blank deletion mark and
    // the ten bytes of field A, padded with blanks.
    EXPECT_EQ(std::string(after.begin() + 97 + 200, after.begin() + 97 + 211), " first     ");
    EXPECT_EQ(std::string(after.begin() + 97 + 220, after.begin() + 97 + 231), " second    ");
}

TEST_F(LockTest, AutoLockReleasesWhatItTook)
{
    int32_t handle = open_image(image(10), 1 | DBF_AUTO_LOCK, 0);
    TableFile* t = table(handle);
    struct Step {
        const char* name;
        Status (*run)(int32_t handle);
    };
    // The order matters: zap comes last because rewrite and delete need records 4 and 5 to exist.
    // The lambdas capture nothing, so they convert to plain function pointers.
    const Step steps[] = {
        {"append", [](int32_t h) { int32_t r = 0; return dbf_write_record(h, nullptr, &r, DBF_WRITE_APPEND); }},
        {"rewrite", [](int32_t h) { int32_t r = 4; return dbf_write_record(h, nullptr, &r, DBF_WRITE_REWRITE); }},
        {"delete", [](int32_t h) { return dbf_delete_record(h, 5); }},
        {"zap", [](int32_t h) { return dbf_zap(h); }},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.run(handle), 0);
        EXPECT_EQ(Engine.lock_count, 0);
        EXPECT_EQ(t->lock_state, 0);
        EXPECT_EQ(t->lock_count, 0);
    }
    EXPECT_EQ(dbf_close(handle), 0);
    // After the zap only the 97 header bytes remain, with no end mark behind them.
    EXPECT_EQ(xdbtest::read_file(path("t.dbf")).size(), 97u);
}

TEST_F(LockTest, RangeHeldElsewhereRefusesTheWrite)
{
    std::vector<uint8_t> before = image(10);
    int32_t handle = open_image(before, 1 | DBF_AUTO_LOCK, 0);
#ifdef _WIN32
    // Another process holds the header range and record 3.
    xdbtest::Peer peer("lock \"" + path("t.dbf") + "\" 4 4 137 20");
    ASSERT_TRUE(peer.ready());
    ASSERT_EQ(peer.status(), 0);
#else
    Peer peer;
    if (peer.start()) {
        // Hold the header range and record 3 until the parent is done.
        int fd = ::open(path("t.dbf").c_str(), O_RDWR);
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        // The two ranges together stop each writer: append needs bytes 4 to 7, rewrite and delete
        // need record 3 at 97 + 2 x 20 = 137, and the table range used by zap overlaps both.
        range.l_start = 4;
        range.l_len = 4;
        bool ok = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &range) == 0;
        range.l_start = 137;
        range.l_len = 20;
        ok = ok && ::fcntl(fd, F_OFD_SETLK, &range) == 0;
        // The answer goes out only after both locks were tried, so the parent cannot start writing
        // too early. The child then blocks in the read until finish() closes the pipe, and its
        // exit drops the locks.
        char byte = ok ? 'y' : 'n';
        (void)!::write(peer.to_parent[1], &byte, 1);
        (void)!::read(peer.to_child[0], &byte, 1);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(peer.to_parent[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
#endif
    // The rewrite uses the same variable as the append, so it meets the held range only if the
    // refused append left it at 3.
    int32_t record = 3;
    EXPECT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_APPEND), XDB_E_LOCK_FAILED);
    EXPECT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_REWRITE), XDB_E_LOCK_FAILED);
    EXPECT_EQ(dbf_delete_record(handle, 3), XDB_E_LOCK_FAILED);
    EXPECT_EQ(dbf_zap(handle), XDB_E_LOCK_FAILED);
    // A refused lock must not leave a partial state: nothing is noted for the table or the engine.
    EXPECT_EQ(table(handle)->lock_state, 0);
    EXPECT_EQ(Engine.lock_count, 0);
#ifdef _WIN32
    peer.stop();
#else
    // This has to come before the deletion below, since the child's exit is what frees the ranges.
    EXPECT_EQ(peer.finish(), 0);
#endif
    EXPECT_EQ(xdbtest::read_file(path("t.dbf")), before);
    // With the child gone the same writes succeed.
    EXPECT_EQ(dbf_delete_record(handle, 3), 0);
    EXPECT_EQ(dbf_close(handle), 0);
}

TEST_F(LockTest, TwoProcessesAppendInTurn)
{
    ASSERT_EQ(dbf_create(path("t.dbf").c_str(), 1, std::vector<FieldInfo>{field("WHO", 'C', 8)}.data(), 1), 0);
    // Both sides must run the same number of rounds, or one would wait for a turn that is not
    // coming.
    constexpr int ROUNDS = 25;

#ifdef _WIN32
    // The other side is xdb_peer; it appends "C" records, this side "P".
    {
        xdbtest::Peer peer("append \"" + path("t.dbf") + "\" " + std::to_string(ROUNDS));
        ASSERT_TRUE(peer.ready());
        ASSERT_EQ(peer.status(), 0);
        int32_t handle = -1;
        ASSERT_GE(dbf_open(&handle, path("t.dbf").c_str(), 1 | DBF_AUTO_LOCK, nullptr), 0);
        bool ok = true;
        for (int round = 0; round < ROUNDS && ok; ++round) {
            uint32_t count = 0;
            // Each finished round adds one record from each side, so at the start of round 3 the
            // count must be 6.
            ok = dbf_record_count(handle, &count) == 0 && count == static_cast<uint32_t>(2 * round);
            char who[16];
            std::snprintf(who, sizeof who, "P%03d", round);
            int32_t record = 0;
            ok = ok && dbf_put_field(handle, 0, who) == 0 && dbf_write_record(handle, nullptr, &record, 0) == 0 &&
                 record == static_cast<int32_t>(count) + 1;
            char answer = 0;
            // Sending passes the turn. The answer arrives after the other side's append, so the
            // next round can rely on its record being there.
            ok = ok && peer.send('t') && peer.receive(&answer) && answer == 't';
        }
        // The close stands first in the expression so that it also runs after a failed round.
        ok = dbf_close(handle) == 0 && ok;
        EXPECT_EQ(peer.finish(), 0);
        ASSERT_TRUE(ok);
    }
#else
    // Each side waits for its turn, checks that it sees the other's appends
    // in the count, appends one record and passes the turn on.
    auto take_turns = [&](bool first, int read_fd, int write_fd) -> bool {
        // The table is opened after the fork, once in each process, so the two sides do not share
        // a file description and their locks really conflict.
        int32_t handle = -1;
        // The other side may be between its record and its header: the
        // length warning is expected then.
        if (dbf_open(&handle, path("t.dbf").c_str(), 1 | DBF_AUTO_LOCK, nullptr) < 0)
            return false;
        bool ok = true;
        for (int round = 0; round < ROUNDS && ok; ++round) {
            char byte = 0;
            // The first side starts without waiting; otherwise both would wait for each other in
            // round 0.
            if (!first || round > 0)
                ok = ::read(read_fd, &byte, 1) == 1;
            // The other's last record, past the count this side last saw,
            // reads before the count is asked for.
            int32_t last = 2 * round + (first ? 0 : 1);
            char seen[16] = {};
            // Since the sides alternate, the last record must carry the other side's letter. Only
            // the first side's opening turn finds an empty table and skips the check.
            ok = ok && (last == 0 || (dbf_read_record(handle, nullptr, last) == 0 && dbf_get_field(handle, 0, seen) == 0 &&
                                      seen[0] == (first ? 'C' : 'P')));
            uint32_t count = 0;
            ok = ok && dbf_record_count(handle, &count) == 0 && count == static_cast<uint32_t>(last);
            char who[16];
            std::snprintf(who, sizeof who, "%c%03d", first ? 'P' : 'C', round);
            int32_t record = 0;
            ok = ok && dbf_put_field(handle, 0, who) == 0 && dbf_write_record(handle, nullptr, &record, 0) == 0 &&
                 record == static_cast<int32_t>(count) + 1;
            // The turn is passed only after the append has returned, so the other side can count
            // on the new record.
            ok = ok && ::write(write_fd, "t", 1) == 1;
        }
        return dbf_close(handle) == 0 && ok;
    };

    Peer peer;
    if (peer.start()) {
        // Exit status 2 tells a failed engine start from a failed round, which gives 1.
        if (eng_start(2000, 0x100) != 0)
            _exit(2);
        bool ok = take_turns(false, peer.to_child[0], peer.to_parent[1]);
        eng_stop();
        // The child must not return from the test body, or it would go on running the test program
        // as a second copy.
        _exit(ok ? 0 : 1);
    }
    bool ok = take_turns(true, peer.to_parent[0], peer.to_child[1]);
    char byte = 0;
    // The loop reads the child's byte at the start of rounds 1 to 24, so the byte of the last
    // round is still to come. It is read before finish() closes the pipe, as the child's last
    // write would fail on a closed one.
    if (ok)
        EXPECT_EQ(::read(peer.to_parent[0], &byte, 1), 1);  // the child's last turn
    EXPECT_EQ(peer.finish(), 0);
    ASSERT_TRUE(ok);
#endif

    int32_t handle = -1;
    ASSERT_EQ(dbf_open(&handle, path("t.dbf").c_str(), 1, nullptr), 0);
    uint32_t count = 0;
    ASSERT_EQ(dbf_record_count(handle, &count), 0);
    ASSERT_EQ(count, 2u * ROUNDS);
    for (int32_t n = 1; n <= 2 * ROUNDS; ++n) {
        char who[16], want[16];
        ASSERT_EQ(dbf_read_record(handle, nullptr, n), 0);
        ASSERT_EQ(dbf_get_field(handle, 0, who), 0);
        // Odd records come from the first side: record 1 is P000, record 2 is C000 and record 50
        // is C024. The field is returned at its full width of 8, hence the four blanks.
        std::snprintf(want, sizeof want, "%c%03d    ", n % 2 ? 'P' : 'C', (n - 1) / 2);
        EXPECT_STREQ(who, want);
    }
    EXPECT_EQ(dbf_close(handle), 0);
    // 32 + 32 + 1 = 65 bytes of header, 50 records of 1 + 8 bytes and one end mark: 516.
    // Overlapping or lost appends would change the size.
    EXPECT_EQ(xdbtest::read_file(path("t.dbf")).size(), 65u + 2 * ROUNDS * 9 + 1);
}
}  // namespace
