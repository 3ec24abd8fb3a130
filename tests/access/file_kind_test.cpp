// Why an open failed, what a file is from its first bytes, and the year of
// the header's last-change date.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "access_fixture.h"
#include "support/held_elsewhere.h"
#include "os/os.h"

using namespace accesstest;

namespace {

AccessOpenFailure
last_failure()
{
    AccessOpenFailure failure{};
    EXPECT_EQ(acc_open_failure(&failure), 0);
    return failure;
}

// The reason acc_open gives for `path` in `mode`, after checking that the
// status stays the one the engine has always given.
int32_t
reason_of_open(const std::string& path, int32_t mode, Status expected = XDB_E_OPEN)
{
    AccessTable open{};
    Status status = acc_open(&open, path.c_str(), mode, mode == ACCESS_SHARED ? 2 : 0);
    EXPECT_EQ(status, expected);
    if (status >= 0)
        (void)acc_close(&open);
    return last_failure().reason;
}

std::vector<uint8_t>
bytes_of(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

TEST_F(AccessTest, AnOpenThatFailsSaysWhyAndWhichFile)
{
    build_table(base(), plain_rows());
    ASSERT_EQ(::mkdir(dir_.file("folder.dbf").c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string path;
        int32_t reason;
    } cases[] = {
        {"missing", dir_.file("none.dbf"), ACCESS_OPEN_MISSING},
        {"missing folder", dir_.file("none/t.dbf"), ACCESS_OPEN_MISSING},
        {"a directory", dir_.file("folder.dbf"), ACCESS_OPEN_DIRECTORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int32_t mode : {ACCESS_READ_ONLY, ACCESS_EXCLUSIVE}) {
            EXPECT_EQ(reason_of_open(c.path, mode), c.reason);
            EXPECT_EQ(std::string(last_failure().file), c.path);
            EXPECT_STRNE(acc_open_reason_text(c.reason), "");
        }
    }
    // A companion that is missing is the file named, not the table.
    ASSERT_EQ(::unlink(dir_.file("t.mdx").c_str()), 0);
    EXPECT_EQ(reason_of_open(table(), ACCESS_READ_ONLY), ACCESS_OPEN_MISSING);
    EXPECT_EQ(std::string(last_failure().file), dir_.file("t.mdx"));

    // The record describes the last open only: a success empties it.
    build_table(base(), plain_rows());
    EXPECT_EQ(reason_of_open(table(), ACCESS_READ_ONLY, 0), ACCESS_OPEN_NO_FAILURE);
    EXPECT_STREQ(last_failure().file, "");
}

TEST_F(AccessTest, ATableHeldByAnotherProgramIsInUse)
{
    build_table(base(), plain_rows());
    struct Case {
        const char* name;
        int32_t held;
        int32_t mode;
        int32_t reason;
    } cases[] = {
        {"held exclusively, read", ACCESS_EXCLUSIVE, ACCESS_READ_ONLY, ACCESS_OPEN_HELD_EXCLUSIVELY},
        {"held exclusively, exclusive", ACCESS_EXCLUSIVE, ACCESS_EXCLUSIVE, ACCESS_OPEN_HELD_EXCLUSIVELY},
        {"held for reading, exclusive", ACCESS_READ_ONLY, ACCESS_EXCLUSIVE, ACCESS_OPEN_OPEN_ELSEWHERE},
        {"held shared, exclusive", ACCESS_SHARED, ACCESS_EXCLUSIVE, ACCESS_OPEN_OPEN_ELSEWHERE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xdbtest::while_held(table(), c.held, c.held == ACCESS_SHARED ? 2 : 0, [&] {
            EXPECT_EQ(reason_of_open(table(), c.mode), c.reason);
            EXPECT_EQ(std::string(last_failure().file), table());
        });
    }
    EXPECT_NE(std::string(acc_open_reason_text(ACCESS_OPEN_HELD_EXCLUSIVELY)).find("in use by another program"),
              std::string::npos);
}

// Mode 0444 for a user who may not write the file: reading opens it, a
// writing open is refused for want of permission. As root the check runs in
// a child that gives up its privileges.
TEST_F(AccessTest, AFileTheUserMayNotWriteIsRefusedForPermission)
{
    build_table(base(), plain_rows());
    for (const char* name : {"t.dbf", "t.dbt", "t.mdx"})
        ASSERT_EQ(::chmod(dir_.file(name).c_str(), 0444), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    auto check = [&]() -> int {
        AccessTable open{};
        if (acc_open(&open, table().c_str(), ACCESS_READ_ONLY, 0) != 0 || acc_close(&open) != 0)
            return 1;
        if (acc_open(&open, table().c_str(), ACCESS_EXCLUSIVE, 0) != XDB_E_OPEN)
            return 2;
        AccessOpenFailure why{};
        if (acc_open_failure(&why) != 0 || why.reason != ACCESS_OPEN_PERMISSION || table() != why.file)
            return 3;
        return 0;
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(check(), 0);
        return;
    }
    int to_parent[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(to_parent[0]);
        char dropped = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? 1 : 0;
        (void)!::write(to_parent[1], &dropped, 1);
        ::_exit(dropped ? check() : 0);
    }
    ::close(to_parent[1]);
    char dropped = 0;
    ASSERT_EQ(::read(to_parent[0], &dropped, 1), 1);
    ::close(to_parent[0]);
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    if (!dropped)
        GTEST_SKIP() << "running as root and cannot change to user 65534";
    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), 0) << "1 read-only open failed, 2 exclusive open not refused, 3 reason";
}

TEST_F(AccessTest, AFileIsClassifiedFromItsFirstBytes)
{
    build_table(base(), plain_rows());
    std::vector<uint8_t> table_bytes = xdbtest::read_file(table());
    std::vector<uint8_t> foxpro = table_bytes;
    foxpro[0] = 0x30;
    std::vector<uint8_t> level7_byte = table_bytes;
    level7_byte[0] = 0x8C;
    std::vector<uint8_t> no_terminator = table_bytes;
    const size_t header_length = table_bytes[8] | (table_bytes[9] << 8);
    no_terminator[header_length - 1] = 0;  // the 0x0D after the last descriptor
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "line of text, with CRLF\r\n";
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t kind;
        uint8_t version;
    } cases[] = {
        {"a table the engine writes", table_bytes, ACCESS_FILE_TABLE, table_bytes[0]},
        {"dBASE III", xdbtest::read_file(xdbtest::corpus("memo-layouts/dBaseIII_nomemo.dbf")), ACCESS_FILE_TABLE, 0x03},
        {"KNIL", xdbtest::read_file(xdbtest::corpus("plc-project/CONN/LINKVL.dbf")), ACCESS_FILE_NOT_A_TABLE, 'K'},
        {"empty", {}, ACCESS_FILE_NOT_A_TABLE, 0},
        {"shorter than a header", bytes_of("\x03\x7a\x01\x01"), ACCESS_FILE_NOT_A_TABLE, 0x03},
        {"text", bytes_of(text), ACCESS_FILE_NOT_A_TABLE, 'l'},
        {"descriptors not ended", no_terminator, ACCESS_FILE_NOT_A_TABLE, table_bytes[0]},
        {"dBASE 7, 1024-byte memo blocks",
         xdbtest::read_file(xdbtest::corpus("memo-blocksizes/BDE_TEST_7_1024.dbf")), ACCESS_FILE_LEVEL_7, 0x8C},
        {"dBASE 7, 2048-byte memo blocks",
         xdbtest::read_file(xdbtest::corpus("memo-blocksizes/BDE_TEST_7_2048.dbf")), ACCESS_FILE_LEVEL_7, 0x8C},
        {"dBASE 7 fixture", xdbtest::read_file(xdbtest::corpus("gem-fixtures/dbase_8c.dbf")), ACCESS_FILE_LEVEL_7, 0x8C},
        {"version byte 0x8C", level7_byte, ACCESS_FILE_LEVEL_7, 0x8C},
        {"FoxPro version byte", foxpro, ACCESS_FILE_OTHER_VERSION, 0x30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccessFileClass kind{};
        ASSERT_EQ(acc_classify_bytes(c.bytes.data(), c.bytes.size(), c.bytes.size(), &kind), 0);
        EXPECT_EQ(kind.kind, c.kind);
        EXPECT_EQ(kind.version, c.version);
        // The same from the file, and from only the header's first bytes of a
        // longer file.
        std::string path = dir_.file("case.dbf");
        xdbtest::write_file(path, c.bytes);
        AccessFileClass from_file{};
        ASSERT_EQ(acc_classify(path.c_str(), &from_file), 0);
        EXPECT_EQ(from_file.kind, c.kind);
        // Fewer bytes than the header needs are never read past.
        for (size_t cut = 0; cut < c.bytes.size() && cut < 600; cut += 7) {
            std::vector<uint8_t> start(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            AccessFileClass partial{};
            ASSERT_EQ(acc_classify_bytes(start.data(), start.size(), c.bytes.size(), &partial), 0);
        }
    }
    AccessFileClass kind{};
    EXPECT_EQ(acc_classify(dir_.file("none.dbf").c_str(), &kind), XDB_E_OPEN);
    EXPECT_EQ(last_failure().reason, ACCESS_OPEN_MISSING);
    EXPECT_EQ(acc_classify(nullptr, &kind), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(acc_classify_bytes(nullptr, 0, 0, nullptr), XDB_E_NULL_PARAMETER);
}

// Byte 1 holds the year less 1900 as the engine writes it, or the year's two
// digits as other writers do: both read back as the year written.
TEST_F(AccessTest, TheHeaderYearReadsBothForms)
{
    struct Case {
        const char* name;
        uint8_t stored;
        int32_t year;
    } cases[] = {
        {"two digits, 2000", 0, 2000},   {"two digits, 2018", 18, 2018}, {"two digits, 2079", 79, 2079},
        {"1980", 80, 1980},              {"1999", 99, 1999},             {"engine form, 2000", 100, 2000},
        {"engine form, 2026", 126, 2026}, {"engine form, 2155", 255, 2155},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(acc_header_year(c.stored), c.year);
    }

    // A real table with a two-digit year byte (20, from 2020).
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, xdbtest::corpus("memo-layouts/dBaseIII_nomemo.dbf").c_str(), ACCESS_READ_ONLY, 0), 0);
    AccessHeader header{};
    ASSERT_EQ(acc_header(&open, &header), 0);
    EXPECT_EQ(header.year, 2020);
    EXPECT_EQ(acc_close(&open), 0);

    // A table the engine writes now reads back with this year (taken before
    // and after, should the year turn in between).
    int32_t before = 0, month = 0, day = 0, weekday = 0, after = 0;
    os_local_date(&before, &month, &day, &weekday);
    build_table(base(), plain_rows());
    os_local_date(&after, &month, &day, &weekday);
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_READ_ONLY, 0), 0);
    ASSERT_EQ(acc_header(&open, &header), 0);
    EXPECT_TRUE(header.year == before || header.year == after) << header.year;
    EXPECT_EQ(xdbtest::read_file(table())[1], static_cast<uint8_t>(header.year - 1900));
    EXPECT_EQ(acc_close(&open), 0);
}
