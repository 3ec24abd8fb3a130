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
#include "support/record_writer.h"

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

using xdbtest::Place;

// Another program: locks record 2's range under `scheme` for writing, says
// so, and then, unless it only holds the lock, writes a new NAME, waits,
// writes a new AMOUNT and lets the lock go.
pid_t
start_writer(const std::string& path, int32_t scheme, bool hold_only)
{
    xdbtest::RecordWrite w;
    w.record = xdbtest::record_place(path, 2);
    w.lock = xdbtest::record_lock_range(path, scheme, 2);
    w.first_at = 1;
    w.first = "NEWNAME   ";
    w.second_at = 11;
    w.second = "  999.25";
    w.pause_us = 150 * 1000;
    w.hold_only = hold_only;
    return xdbtest::start_record_writer(path, w);
}

struct Mode {
    const char* name;
    int32_t mode;
    int32_t scheme;  // of the open and of the writer's lock
};
constexpr Mode MODES[] = {
    {"shared", ACCESS_SHARED, 0},
    {"shared, scheme 5", ACCESS_SHARED, 5},
    {"read-only", ACCESS_READ_ONLY, 0},
    {"read-only, scheme 2", ACCESS_READ_ONLY, 2},
    {"read-only, scheme 5", ACCESS_READ_ONLY, 5},
    {"read-only with read-ahead, in order", ACCESS_READ_ONLY | ACCESS_READ_AHEAD, 0},
    {"read-only with read-ahead, in order, scheme 2", ACCESS_READ_ONLY | ACCESS_READ_AHEAD, 2},
};

}  // namespace

TEST_F(AccessTest, AReadWaitsForTheWriterOfItsRecordAndSeesItWhole)
{
    for (const Mode& m : MODES) {
        SCOPED_TRACE(m.name);
        build_table(base(), three_rows());
        AccessTable open{};
        ASSERT_EQ(acc_open(&open, table().c_str(), m.mode, m.scheme), 0);
        pid_t writer = start_writer(table(), m.scheme, false);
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
    Place at = xdbtest::record_place(table(), 2);
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_SHARED, 0), 0);
    pid_t holder = start_writer(table(), 1, true);
    RecordHolder held;
    for (int read = 0; read < 3; ++read) {
        ASSERT_EQ(acc_read(&open, 2, &held.record), 0) << "read " << read;
        EXPECT_EQ(text_of(held.record.values[COL_NAME]), "BRAVO     ");
    }
    // The reads ended while the other program held the record: none waited
    // for it to let go.
    int probe = ::open(table().c_str(), O_RDWR);
    ASSERT_GE(probe, 0);
    EXPECT_FALSE(xdbtest::set_lock(probe, F_WRLCK, at)) << "the other program let the record go before the reads ended";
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
