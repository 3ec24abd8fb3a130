// Reads beside another program that writes: a record is read under a read
// lock of its range, so that a read waits for the writer that holds the
// record and then sees the record whole, in every mode that reads a table
// another program may write; a record held locked past the wait is read as
// it stands.
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "access_fixture.h"

using namespace accesstest;

namespace {

std::vector<Row>
three_rows()
{
    std::vector<Row> rows;
    for (const char* name : {"ALPHA", "BRAVO", "CHARLIE"}) {
        Row r;
        r.fields[COL_NAME] = name;
        r.fields[COL_AMOUNT] = "12.50";
        r.fields[COL_RATE] = "1.5";
        r.fields[COL_BORN] = "20000101";
        r.fields[COL_OK] = "T";
        rows.push_back(r);
    }
    return rows;
}

// Where record 2 lies (scheme 1 locks a record's own bytes).
struct Place {
    off_t offset = 0;
    off_t length = 0;
};

Place
record_two(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    uint8_t h[12] = {};
    in.read(reinterpret_cast<char*>(h), sizeof h);
    uint32_t header = h[8] | h[9] << 8, length = h[10] | h[11] << 8;
    return Place{static_cast<off_t>(header + length), static_cast<off_t>(length)};
}

bool
set_lock(int fd, short type, const Place& at)
{
    struct flock range;
    std::memset(&range, 0, sizeof range);
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = at.offset;
    range.l_len = at.length;
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

// Another program: locks record 2 for writing, says so through `ready`,
// and then, unless it only holds the lock, writes a new NAME, waits, writes
// a new AMOUNT and lets the lock go.
[[noreturn]] void
other_writer(const std::string& path, const Place& at, int ready, bool hold_only)
{
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0 || !set_lock(fd, F_WRLCK, at))
        ::_exit(2);
    char one = 'L';
    if (::write(ready, &one, 1) != 1)
        ::_exit(2);
    if (hold_only) {
        ::pause();
        ::_exit(0);
    }
    const char name[] = "NEWNAME   ";
    const char amount[] = "  999.25";
    if (::pwrite(fd, name, 10, at.offset + 1) != 10)
        ::_exit(3);
    ::usleep(150 * 1000);
    if (::pwrite(fd, amount, 8, at.offset + 11) != 8)
        ::_exit(3);
    (void)set_lock(fd, F_UNLCK, at);
    ::_exit(0);
}

pid_t
start_writer(const std::string& path, const Place& at, bool hold_only)
{
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        other_writer(path, at, ready[1], hold_only);
    }
    ::close(ready[1]);
    char one = 0;
    EXPECT_EQ(::read(ready[0], &one, 1), 1) << "the other writer did not lock the record";
    ::close(ready[0]);
    return child;
}

struct Mode {
    const char* name;
    int32_t mode;
};
constexpr Mode MODES[] = {
    {"shared", ACCESS_SHARED},
    {"read-only", ACCESS_READ_ONLY},
    {"read-only with read-ahead, in order", ACCESS_READ_ONLY | ACCESS_READ_AHEAD},
};

}  // namespace

TEST_F(AccessTest, AReadWaitsForTheWriterOfItsRecordAndSeesItWhole)
{
    for (const Mode& m : MODES) {
        SCOPED_TRACE(m.name);
        build_table(base(), three_rows());
        Place at = record_two(table());
        AccessTable open{};
        ASSERT_EQ(acc_open(&open, table().c_str(), m.mode, 0), 0);
        pid_t writer = start_writer(table(), at, false);
        RecordHolder held;
        // In order, the read-ahead reads record 2 with record 1.
        if (m.mode & ACCESS_READ_AHEAD)
            ASSERT_EQ(acc_read(&open, 1, &held.record), 0);
        ASSERT_EQ(acc_read(&open, 2, &held.record), 0);
        EXPECT_EQ(text_of(held.record.values[COL_NAME]), "NEWNAME   ");
        EXPECT_STREQ(held.record.values[COL_AMOUNT].decimal, "999.25") << "a record read half written";
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(acc_close(&open), 0);
        for (const char* ext : {".dbf", ".dbt", ".mdx"})
            std::remove((base() + ext).c_str());
    }
}

TEST_F(AccessTest, ARecordHeldLockedPastTheWaitIsReadAsItStands)
{
    build_table(base(), three_rows());
    Place at = record_two(table());
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_SHARED, 0), 0);
    pid_t holder = start_writer(table(), at, true);
    RecordHolder held;
    for (int read = 0; read < 3; ++read) {
        ASSERT_EQ(acc_read(&open, 2, &held.record), 0) << "read " << read;
        EXPECT_EQ(text_of(held.record.values[COL_NAME]), "BRAVO     ");
    }
    // The reads ended while the other program held the record: none waited
    // for it to let go.
    int probe = ::open(table().c_str(), O_RDWR);
    ASSERT_GE(probe, 0);
    EXPECT_FALSE(set_lock(probe, F_WRLCK, at)) << "the other program let the record go before the reads ended";
    ::close(probe);
    ::kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    // Once it has, a read locks again, and the table's lock state is
    // untouched by the reads.
    ASSERT_EQ(acc_read(&open, 2, &held.record), 0);
    EXPECT_EQ(acc_close(&open), 0);
}
#endif
