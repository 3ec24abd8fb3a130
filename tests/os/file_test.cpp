// Opening, creating, reading, writing and positioning files.
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Handles of the system's own, for what the engine never opens.
#ifdef _WIN32
// A file open for writing only (a new one: the test file may be held).
FileHandle
write_only_handle(const std::string& path)
{
    return reinterpret_cast<FileHandle>(::CreateFileA((path + ".w").c_str(), GENERIC_WRITE, 0, nullptr,
                                                      CREATE_ALWAYS, 0, nullptr));
}
// The null device takes writes but cannot be flushed; a file open for
// reading only refuses writes.
void
unflushable_and_unwritable(const std::string& path, FileHandle* unflushable, FileHandle* unwritable)
{
    *unflushable = reinterpret_cast<FileHandle>(
        ::CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    *unwritable = reinterpret_cast<FileHandle>(::CreateFileA(
        (path + ".r").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr));
}
// Closes handles that came straight from the system through the two helpers above. They are not
// listed in the fixture's open_, so the test that asked for them has to close them itself.
void
close_handle(FileHandle file)
{
    ::CloseHandle(reinterpret_cast<HANDLE>(file));
}
#else
FileHandle
write_only_handle(const std::string& path)
{
    // There is no O_CREAT, so the file must already exist. ReadsSetLastReadCount calls this while
    // the engine still holds the same file, and expects a plain system open to succeed here all
    // the same.
    return ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
}
// A pipe takes writes at one end but cannot be flushed, and refuses writes
// at the other.
void
unflushable_and_unwritable(const std::string& path, FileHandle* unflushable, FileHandle* unwritable)
{
    // Both ends start at -1 so that a failed pipe call, which is recorded below without stopping
    // the function, hands out -1 and not indeterminate values.
    int pipe_ends[2] = {-1, -1};
    EXPECT_EQ(::pipe(pipe_ends), 0);
    *unwritable = pipe_ends[0];
    *unflushable = pipe_ends[1];
}
void
close_handle(FileHandle file)
{
    ::close(static_cast<int>(file));
}
#endif

// Byte i is (i * 7 + 3) mod 256: 3, 10, 17, and at i = 37 the sum 262 wraps to 6. As 7 is odd, the
// sequence repeats only after 256 bytes, so data taken from a slightly wrong offset does not
// match. A short pattern is also a prefix of a longer one, which ReadsSetLastReadCount relies on.
std::vector<uint8_t>
pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

// Gives each test a fresh 1000-byte file at path_ and keeps track of the handles opened on it. A
// test that stops early at a failed ASSERT still has its listed handles closed by TearDown.
// Handles that a test gets by calling file_open or file_create directly are not listed unless the
// test adds them to open_.
class Files : public xdbtest::EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        path_ = dir_.file("data.bin");
        xdbtest::write_file(path_, pattern(1000));
    }
    void TearDown() override
    {
        // Leftover handles are closed before the base class tears down, and so also before dir_, a
        // member, is destroyed. The result is ignored because closing is not what is being tested
        // at this point.
        for (FileHandle file : open_)
            (void)file_close(file);
        EngineFixture::TearDown();
    }
    // Opens the test file; the handle is closed at the end of the test.
    FileHandle open(uint32_t switches = 0)
    {
        // Starting from NO_FILE makes a failed open recognisable below: such a handle is returned
        // to the test but not listed for closing. The failure is recorded with EXPECT, so the test
        // goes on with NO_FILE.
        FileHandle file = NO_FILE;
        uint32_t flags = 0;
        LastStatus = 0;
        EXPECT_EQ(file_open(&file, path_.c_str(), switches, &flags), 0);
        if (file != NO_FILE)
            open_.push_back(file);
        return file;
    }
    void close(FileHandle file)
    {
        LastStatus = 0;
        EXPECT_EQ(file_close(file), 0);
        // The handle must leave the list once closed. Otherwise TearDown would close it a second
        // time, and by then the system may have given the same value to another file.
        std::erase(open_, file);
    }
    xdbtest::TempDir dir_;
    std::string path_;
    std::vector<FileHandle> open_;
};

// Runs file_open over a table of switches and incoming flags. On success the shared and read-only
// flags are rewritten from the switches while MODE_DIRECT stays as it was; on failure the status
// must appear both as the result and in LastStatus.
TEST_F(Files, OpenSetsModeFlagsAndRefusesBadArguments)
{
    std::string directory = dir_.path();
    struct Case {
        const char* name;
        const char* path;
        uint32_t switches;
        uint32_t flags_before;
        Status expect;
        // Compared only when the open is expected to succeed; the zeros in the failing rows are
        // not checked.
        uint32_t flags_after;
    };
    // The first row starts with three flags set and ends with MODE_DIRECT alone, so stale mode
    // flags are cleared and the unrelated one survives. The fourth row shows the reverse: passing
    // OPEN_DIRECT as a switch does not set MODE_DIRECT.
    const Case cases[] = {
        {"read-write exclusive", path_.c_str(), 0, MODE_READ_ONLY | MODE_SHARED | MODE_DIRECT, 0, MODE_DIRECT},
        {"read-only", path_.c_str(), OPEN_READ_ONLY, 0, 0, MODE_READ_ONLY},
        {"shared", path_.c_str(), OPEN_SHARED, MODE_READ_ONLY, 0, MODE_SHARED},
        {"other switch bits ignored", path_.c_str(), 0x02 | OPEN_DIRECT | OPEN_AUTO_LOCK, 0, 0, 0},
        {"empty name", "", 0, 0, XDB_E_INVALID_FILENAME, 0},
        {"missing file", "/nonexistent/xdb/none.dbf", 0, 0, XDB_E_OPEN, 0},
        {"a folder", directory.c_str(), OPEN_READ_ONLY, 0, XDB_E_OPEN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A value that is not NO_FILE, so the check for XDB_E_OPEN below proves that file_open
        // itself reset the handle. For the empty name the handle is not checked.
        FileHandle file = 1234;
        uint32_t flags = c.flags_before;
        LastStatus = XDB_W_FILE_LENGTH;  // success returns 0 and keeps it
        Status status = file_open(&file, c.path, c.switches, &flags);
        EXPECT_EQ(status, c.expect);
        if (c.expect == 0) {
            EXPECT_EQ(LastStatus, XDB_W_FILE_LENGTH);
            EXPECT_EQ(flags, c.flags_after);
            EXPECT_GE(file, 0);
            EXPECT_EQ(file_close(file), 0);
            EXPECT_EQ(LastStatus, XDB_W_FILE_LENGTH);
        } else {
            EXPECT_EQ(LastStatus, c.expect);
            if (c.expect == XDB_E_OPEN)
                EXPECT_EQ(file, NO_FILE);
        }
    }
    FileHandle file = NO_FILE;
    uint32_t flags = 0;
    EXPECT_EQ(file_open(nullptr, path_.c_str(), 0, &flags), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(file_open(&file, nullptr, 0, &flags), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(file_open(&file, path_.c_str(), 0, nullptr), XDB_E_NULL_PARAMETER);
}

// A name that does not exist as given opens the one file of its folder
// whose name differs only in the case of ASCII letters; with two such files
// none is chosen. Windows file systems ignore case themselves, so there the
// cases of several matches and of other letters do not arise.
TEST_F(Files, OpenFindsTheOneNameInAnotherLetterCase)
{
    std::string folder = dir_.file("case");
    ASSERT_EQ(std::filesystem::create_directory(folder), true);
    // Writes the characters without a terminating zero. The contents used here are each five
    // characters long, which the five-byte read further down depends on.
    auto place = [&](const std::string& name, const std::string& content) {
        xdbtest::write_file(folder + "/" + name, std::vector<uint8_t>(content.begin(), content.end()));
    };
    place("TEST.MDX", "index");
    place("Orders.Dbt", "memo1");
    // A folder whose name matches "sub.dbf" apart from case: the search must pass over it and not
    // report it as the one match.
    std::filesystem::create_directory(folder + "/SUB.DBF");
#ifndef _WIN32
    place("TWO.DBT", "upper");
    place("two.dbt", "lower");
    place("TWO.MDX", "upper");
    place("\xC3\x89TAT.DBF", "etat1");  // "ÉTAT.DBF" in UTF-8
#endif
    struct Case {
        const char* name;
        const char* asked;     // in the folder
        Status expect;
        const char* content;   // what the file that opened holds
    };
    // An exact name wins before other letter cases count: "two.dbt" opens although "TWO.DBT" is
    // there too, while "Two.dbt" equals neither and matches both, so it is refused. The extension
    // belongs to the comparison, so "two.mdx" has a single match. In the last row the bytes A9 and
    // 89 differ just in bit 0x20, as ASCII cases do, so folding that bit without checking for a
    // letter would wrongly open the file.
    const Case cases[] = {
        {"exact name", "TEST.MDX", 0, "index"},
        {"derived lower-case extension", "TEST.mdx", 0, "index"},
        {"all lower case", "test.mdx", 0, "index"},
        {"mixed case both ways", "oRDERS.dBT", 0, "memo1"},
        {"no such file in any case", "TEST.NDX", XDB_E_OPEN, nullptr},
        {"a folder is no file", "sub.dbf", XDB_E_OPEN, nullptr},
        {"a longer name is no match", "TEST.MDXX", XDB_E_OPEN, nullptr},
#ifndef _WIN32
        {"two files match", "Two.dbt", XDB_E_OPEN, nullptr},
        {"one of two exactly", "two.dbt", 0, "lower"},
        {"ambiguity is by name only", "two.mdx", 0, "upper"},
        {"other letters as they stand", "\xC3\x89tat.dbf", 0, "etat1"},
        {"no case folding beyond ASCII", "\xC3\xA9TAT.DBF", XDB_E_OPEN, nullptr},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lookup must give the same answer whether the file is opened for writing or for
        // reading only.
        for (uint32_t switches : {0u, static_cast<uint32_t>(OPEN_READ_ONLY)}) {
            std::string name = folder + "/" + c.asked;
            FileHandle file = NO_FILE;
            uint32_t flags = 0;
            LastStatus = 0;
            EXPECT_EQ(file_open(&file, name.c_str(), switches, &flags), c.expect);
            if (c.expect < 0) {
                EXPECT_EQ(file, NO_FILE);
                continue;
            }
            // One byte more than is read, and zeroed, so the five bytes form a terminated string
            // for the comparison. Asking for exactly five also avoids the error a short read would
            // give.
            char bytes[6] = {};
            EXPECT_EQ(file_read(file, bytes, 5), 0);
            EXPECT_STREQ(bytes, c.content);
            EXPECT_EQ(file_close(file), 0);
        }
    }
    // A name without a folder is looked up in the working folder.
    std::filesystem::path before = std::filesystem::current_path();
    // The working folder belongs to the whole process, so it is put back straight after the open.
    // The open is checked with EXPECT and not ASSERT, because leaving the test here would skip
    // that step for the tests that follow.
    std::filesystem::current_path(folder);
    FileHandle file = NO_FILE;
    uint32_t flags = 0;
    LastStatus = 0;
    EXPECT_EQ(file_open(&file, "test.MDX", 0, &flags), 0);
    std::filesystem::current_path(before);
    if (file != NO_FILE)
        EXPECT_EQ(file_close(file), 0);
}

#ifndef _WIN32
// Creating keeps the name as given, beside a file of another letter case.
TEST_F(Files, CreateKeepsTheNameAsGiven)
{
    xdbtest::write_file(dir_.file("NEW.DBF"), {'o', 'l', 'd'});
    FileHandle file = NO_FILE;
    ASSERT_EQ(file_create(&file, dir_.file("new.dbf").c_str()), 0);
    EXPECT_EQ(file_write(file, "x", 1, 0), 0);
    EXPECT_EQ(file_close(file), 0);
    // Both files are read back: the old one must be untouched and the new one must hold the
    // written byte. If creation searched other letter cases as file_open does, the "x" would have
    // ended up in NEW.DBF.
    EXPECT_EQ(xdbtest::read_file(dir_.file("NEW.DBF")), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(xdbtest::read_file(dir_.file("new.dbf")), (std::vector<uint8_t>{'x'}));
}
#endif

TEST_F(Files, ExclusiveOpenKeepsOtherOpenersOut)
{
    struct Case {
        const char* name;
        uint32_t first, second;
        Status expect;
    };
    // Both openers have to ask for sharing, whichever comes first. Reading only does not soften
    // this: a read-only opener without OPEN_SHARED still keeps out a shared reader.
    const Case cases[] = {
        {"exclusive then exclusive", 0, 0, XDB_E_OPEN},
        {"exclusive then shared", 0, OPEN_SHARED, XDB_E_OPEN},
        {"shared then exclusive", OPEN_SHARED, 0, XDB_E_OPEN},
        {"read-only exclusive then shared", OPEN_READ_ONLY, OPEN_SHARED | OPEN_READ_ONLY, XDB_E_OPEN},
        {"shared then shared", OPEN_SHARED, OPEN_SHARED, 0},
        {"shared read-only then shared", OPEN_SHARED | OPEN_READ_ONLY, OPEN_SHARED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LastStatus = 0;
        FileHandle first = open(c.first);
        FileHandle second = NO_FILE;
        uint32_t flags = 0;
        EXPECT_EQ(file_open(&second, path_.c_str(), c.second, &flags), c.expect);
        if (second != NO_FILE)
            EXPECT_EQ(file_close(second), LastStatus);
        close(first);
        // Once the first is closed, anyone may open.
        EXPECT_EQ(file_open(&second, path_.c_str(), c.second, &flags), 0);
        // This handle came from file_open directly and is not in open_, so it is closed here; left
        // open, it would block the exclusive opens of later rows.
        EXPECT_EQ(file_close(second), 0);
    }
}

// Follows one file through creation over existing contents, a small write and a refused creation,
// then checks bad names and null arguments.
TEST_F(Files, CreateTruncatesButNotAFileHeldExclusively)
{
    FileHandle file = 77;
    ASSERT_EQ(file_create(&file, path_.c_str()), 0);
    EXPECT_EQ(xdbtest::read_file(path_).size(), 0u);
    // These three bytes are what the refused creation below must leave in place.
    ASSERT_EQ(file_write(file, "abc", 3, 0), 0);
    EXPECT_EQ(file_close(file), 0);

    std::string fresh = dir_.file("fresh.bin");
    ASSERT_EQ(file_create(&file, fresh.c_str()), 0);
    EXPECT_TRUE(xdbtest::file_exists(fresh));
    EXPECT_EQ(file_close(file), 0);

    // Held exclusively by another opener: refused, contents kept.
    FileHandle holder = open(0);
    // A refused file_create leaves the caller's handle as it was, unlike file_open, which sets it
    // to NO_FILE on XDB_E_OPEN. The value 77 makes that visible here and after the two bad names.
    FileHandle refused = 77;
    EXPECT_EQ(file_create(&refused, path_.c_str()), XDB_E_OPEN);
    EXPECT_EQ(refused, 77);
    // Still three bytes, so the hold has to be noticed before the file is emptied. Truncating as
    // part of opening would destroy the holder's data even though the call then reports failure.
    EXPECT_EQ(xdbtest::read_file(path_).size(), 3u);
    close(holder);

    EXPECT_EQ(file_create(&refused, ""), XDB_E_INVALID_FILENAME);
    EXPECT_EQ(file_create(&refused, "/nonexistent/xdb/new.dbf"), XDB_E_OPEN);
    EXPECT_EQ(refused, 77);
    LastStatus = 0;
    EXPECT_EQ(file_create(nullptr, fresh.c_str()), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(LastStatus, XDB_E_NULL_PARAMETER);
    EXPECT_EQ(file_create(&refused, nullptr), XDB_E_NULL_PARAMETER);
}

TEST_F(Files, ReadsSetLastReadCount)
{
    std::string large = dir_.file("large.bin");
    xdbtest::write_file(large, pattern(70000));
    FileHandle small_file = open(OPEN_READ_ONLY);
    FileHandle large_file = NO_FILE;
    uint32_t flags = 0;
    ASSERT_EQ(file_open(&large_file, large.c_str(), OPEN_READ_ONLY, &flags), 0);
    // The fixture's open() works on path_ alone, so this handle is added by hand for TearDown to
    // close.
    open_.push_back(large_file);

    struct Case {
        const char* name;
        bool large;
        int32_t position;
        uint32_t count;
        Status expect;
        // What LastReadCount must hold afterwards. file_read stores the number of bytes delivered,
        // also when the read falls short; file_read_large stores -1 in either case, so its callers
        // learn of a short read from the status.
        int32_t read_count;
        size_t delivered;
    };
    // A short read is an error but still delivers what there was: from 900, a request for 512
    // bytes in a file of 1000 gives 100 bytes and XDB_E_READ. Asking for nothing succeeds with a
    // count of 0.
    const Case cases[] = {
        {"whole file", false, 0, 1000, 0, 1000, 1000},
        {"short read at the end", false, 900, 512, XDB_E_READ, 100, 100},
        {"at the end", false, 1000, 10, XDB_E_READ, 0, 0},
        {"past the end", false, 5000, 10, XDB_E_READ, 0, 0},
        {"nothing asked", false, 10, 0, 0, 0, 0},
        {"large whole", true, 0, 70000, 0, -1, 70000},
        {"large short", true, 1, 70000, XDB_E_READ, -1, 69999},
    };
    std::vector<uint8_t> expected_large = pattern(70000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileHandle file = c.large ? large_file : small_file;
        LastStatus = 0;
        ASSERT_EQ(file_seek(file, c.position), 0);
        // The extra byte gives the check after the loop something to look at even when the full
        // count arrives, and keeps the buffer from being empty when the count is 0.
        std::vector<uint8_t> buffer(c.count + 1, 0xEE);
        LastStatus = XDB_W_FIELD_EMPTY;
        // An arbitrary old value, so a call that forgets to set the count is caught, also in the
        // rows where 0 is expected.
        LastReadCount = 12345;
        Status status = c.large ? file_read_large(file, buffer.data(), c.count)
                                : file_read(file, buffer.data(), c.count);
        EXPECT_EQ(status, c.expect);
        EXPECT_EQ(LastStatus, c.expect == 0 ? XDB_W_FIELD_EMPTY : c.expect);
        EXPECT_EQ(LastReadCount, c.read_count);
        for (size_t i = 0; i < c.delivered; ++i)
            ASSERT_EQ(buffer[i], expected_large[c.position + i]) << "byte " << i;
        // The byte just behind the delivered data must keep its filler, which catches a read that
        // writes one byte too many.
        EXPECT_EQ(buffer[c.delivered], 0xEE);
    }

    // A read the system refuses delivers nothing: no count from an earlier
    // read survives it.
    FileHandle write_only = write_only_handle(path_);
    ASSERT_NE(write_only, NO_FILE);
    uint8_t byte = 0;
    for (bool large_read : {false, true}) {
        SCOPED_TRACE(large_read ? "large refused" : "refused");
        LastReadCount = 12345;
        LastStatus = 0;
        EXPECT_EQ(large_read ? file_read_large(write_only, &byte, 1) : file_read(write_only, &byte, 1),
                  XDB_E_READ);
        EXPECT_EQ(LastReadCount, large_read ? -1 : 0);
    }
    close_handle(write_only);
    EXPECT_EQ(file_read(small_file, nullptr, 1), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(file_read_large(small_file, nullptr, 1), XDB_E_NULL_PARAMETER);
}

// A flush cannot be observed directly, so this test uses a handle on which flushing fails: getting
// XDB_E_INVALID_HANDLE back means that a flush was tried, and 0 means that it was not.
TEST_F(Files, WriteFlushesOnlyAfterACleanWrite)
{
    // A handle that takes writes but cannot be flushed shows a flush as -213.
    FileHandle read_end = NO_FILE, write_end = NO_FILE;
    unflushable_and_unwritable(path_, &write_end, &read_end);
    ASSERT_NE(read_end, NO_FILE);
    ASSERT_NE(write_end, NO_FILE);
    struct Case {
        const char* name;
        FileHandle file;
        int16_t flush;
        Status before;
        Status expect;
        Status last_status;  // LastStatus afterwards
    };
    // The outcome of this very write decides whether to flush, not what LastStatus held before: a
    // row that starts with XDB_E_READ still reaches the flush. For the refused writes, XDB_E_WRITE
    // with flush set to 1 shows that no flush followed, as it would have replaced the status.
    const Case cases[] = {
        {"no flush asked", write_end, 0, 0, 0, 0},
        {"flush after a clean write", write_end, 1, 0, XDB_E_INVALID_HANDLE, XDB_E_INVALID_HANDLE},
        {"flush after a warning", write_end, 1, XDB_W_FIELD_EMPTY, XDB_E_INVALID_HANDLE, XDB_E_INVALID_HANDLE},
        {"warning kept without flush", write_end, 0, XDB_W_FIELD_EMPTY, 0, XDB_W_FIELD_EMPTY},
        {"an earlier error does not stop the flush", write_end, 1, XDB_E_READ, XDB_E_INVALID_HANDLE,
         XDB_E_INVALID_HANDLE},
        {"an earlier error kept without flush", write_end, 0, XDB_E_READ, 0, XDB_E_READ},
        {"refused write is not flushed", read_end, 1, 0, XDB_E_WRITE, XDB_E_WRITE},
        {"refused write without flush", read_end, 0, 0, XDB_E_WRITE, XDB_E_WRITE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LastStatus = c.before;
        EXPECT_EQ(file_write(c.file, "x", 1, c.flush), c.expect);
        EXPECT_EQ(LastStatus, c.last_status);
    }
    // The reading end has to stay open until the loop is done. Writing to a pipe that has no
    // reader raises SIGPIPE, which by default ends the process.
    close_handle(read_end);
    close_handle(write_end);

    // Into a real file: the bytes land at the position, flushed or not.
    FileHandle file = open(0);
    // Two bytes before the end: the four bytes fill 998 to 1001, and the next write continues at
    // 1002 without a seek, so the file ends up 1003 bytes long.
    ASSERT_EQ(file_seek(file, 998), 0);
    LastStatus = 0;
    EXPECT_EQ(file_write(file, "wxyz", 4, 1), 0);
    EXPECT_EQ(file_write(file, "!", 1, 0), 0);
    std::vector<uint8_t> bytes = xdbtest::read_file(path_);
    ASSERT_EQ(bytes.size(), 1003u);
    EXPECT_EQ(std::string(bytes.begin() + 998, bytes.end()), "wxyz!");
    EXPECT_EQ(file_write(file, nullptr, 1, 0), XDB_E_NULL_PARAMETER);

    // A file opened for reading only refuses writes.
    close(file);
    // The exclusive handle had to be closed first, or this open would be refused.
    FileHandle read_only = open(OPEN_READ_ONLY);
    LastStatus = 0;
    EXPECT_EQ(file_write(read_only, "x", 1, 0), XDB_E_WRITE);
    EXPECT_EQ(xdbtest::read_file(path_).size(), 1003u);
}

TEST_F(Files, PositionSizeAndEnd)
{
    FileHandle file = open(0);
    LastStatus = XDB_W_FIELD_EMPTY;  // kept by every successful step, which returns 0

    EXPECT_EQ(file_seek(file, 10), 0);
    int64_t size = 0, position = 0;
    EXPECT_EQ(file_size(file, &size), 0);
    EXPECT_EQ(size, 1000);
    EXPECT_EQ(file_tell(file, &position), 0);
    EXPECT_EQ(position, 10);  // file_size moved back

    struct AtEnd {
        int32_t position;
        uint8_t flag;
    };
    // The end is reached when the position equals or exceeds the size: 999 of 1000 still has a
    // byte to read, 1000 and 1500 do not. Seeking past the end is allowed, and asking about the
    // end must leave the position where it was.
    for (const AtEnd& c : {AtEnd{0, 0}, AtEnd{999, 0}, AtEnd{1000, 1}, AtEnd{1500, 1}}) {
        SCOPED_TRACE(c.position);
        ASSERT_EQ(file_seek(file, c.position), 0);
        uint8_t flag = 7;
        EXPECT_EQ(file_at_end(file, &flag), 0);
        EXPECT_EQ(flag, c.flag);
        EXPECT_EQ(file_tell(file, &position), 0);
        EXPECT_EQ(position, c.position);
    }

    EXPECT_EQ(file_truncate(file, 10), 0);
    EXPECT_EQ(file_size(file, &size), 0);
    EXPECT_EQ(size, 10);
    EXPECT_EQ(file_tell(file, &position), 0);
    // The position was 1500 before the truncation and is 10 now, so file_truncate leaves it at the
    // new end and not at an offset beyond it.
    EXPECT_EQ(position, 10);
    EXPECT_EQ(file_truncate(file, 2000), 0);  // grows with zeros
    EXPECT_EQ(xdbtest::read_file(path_).size(), 2000u);
    EXPECT_EQ(xdbtest::read_file(path_)[1999], 0);
    EXPECT_EQ(file_flush(file), 0);
    EXPECT_EQ(LastStatus, XDB_W_FIELD_EMPTY);
}

// The length of a file follows every write and truncation made through the
// layer, whether the file is held alone or shared; a shared file also shows
// what another opener added.
TEST_F(Files, SizeFollowsWritesAndTruncations)
{
    for (uint32_t switches : {0u, static_cast<uint32_t>(OPEN_SHARED)}) {
        SCOPED_TRACE(switches);
        // The previous round changed the length, so the file is rewritten to 1000 bytes before it
        // is opened again; the sizes in the table count from there.
        xdbtest::write_file(path_, pattern(1000));
        FileHandle file = open(switches);
        struct Step {
            const char* name;
            int32_t position;  // a write of 4 bytes there, or a truncation to -position
            int32_t size;
        };
        // The steps build on one another, so their order matters. Writing 4 bytes at 998 gives
        // 1002, at 1500 gives 1504 with a gap before it; the truncations set 600 and then 800, and
        // the last write ends at 804.
        const Step steps[] = {
            {"write inside", 100, 1000},     {"write over the end", 998, 1002},
            {"write beyond the end", 1500, 1504}, {"truncate", -600, 600},
            {"truncate to grow", -800, 800}, {"write at the end", 800, 804},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            LastStatus = 0;
            if (step.position >= 0) {
                ASSERT_EQ(file_seek(file, step.position), 0);
                ASSERT_EQ(file_write(file, "abcd", 4, 0), 0);
            } else {
                ASSERT_EQ(file_truncate(file, -step.position), 0);
            }
            int64_t size = 0;
            EXPECT_EQ(file_size(file, &size), 0);
            EXPECT_EQ(size, step.size);
            // The size is also compared with what reading the file independently finds, so a
            // length that the layer merely believes in would not pass.
            EXPECT_EQ(static_cast<int64_t>(xdbtest::read_file(path_).size()), step.size);
        }

        // A write cut short by the system counts only the bytes that arrived.
        FileFaults = FileFaultPlan{};
        FileFaults.active = true;
        FileFaults.kind = FILE_FAULT_WRITE;
        FileFaults.short_write = true;
        // The plan hits the first write made after this point, which is the one of 8 bytes below.
        FileFaults.fail_at = 1;
        ASSERT_EQ(file_seek(file, 804), 0);
        EXPECT_EQ(file_write(file, "abcdefgh", 8, 0), XDB_E_WRITE);
        // The plan is global, so it is cleared before anything else runs; the later writes in this
        // test and in others must not meet it.
        FileFaults = FileFaultPlan{};
        int64_t size = 0;
        LastStatus = 0;
        EXPECT_EQ(file_size(file, &size), 0);
        // Writing started at 804 and 4 of the 8 bytes arrived, hence 808. A length advanced by the
        // requested count would show 812.
        EXPECT_EQ(size, 808);

        // A second opener is possible only in the shared round. It writes one byte at 2000, and
        // the first handle must report 2001 although nothing was written through it.
        if (switches & OPEN_SHARED) {
            FileHandle other = open(switches);
            ASSERT_EQ(file_seek(other, 2000), 0);
            ASSERT_EQ(file_write(other, "z", 1, 0), 0);
            EXPECT_EQ(file_size(file, &size), 0);
            EXPECT_EQ(size, 2001);
            close(other);
        }
        close(file);
    }
}

// A successful step returns 0 whatever an earlier failure left in
// LastStatus: a caller that tests the result never takes a failure that is
// not its own, and the earlier status stays for whoever reads it.
TEST_F(Files, SuccessAfterAFailureReturnsZero)
{
    FileHandle file = open(0);
    std::string created = dir_.file("created.bin");
    FileHandle other = NO_FILE;
    int64_t out = 0;
    uint8_t flag = 0;
    uint8_t buffer[16] = {};
    struct Case {
        const char* name;
        std::function<Status()> step;
    };
    // The rows run in order and share state: the lambdas capture by reference, so the close steps
    // see the handle that create or open stored in `other`. The reads and writes start at 10 and
    // move on to 26, 42, 45 and 48, well inside the 1000 bytes, so none falls short. The
    // truncation comes after them, and the unlock releases the range locked just before.
    const Case cases[] = {
        {"create", [&] { return file_create(&other, created.c_str()); }},
        {"close the created file", [&] { return file_close(other); }},
        {"open", [&] {
             uint32_t flags = 0;
             return file_open(&other, created.c_str(), OPEN_READ_ONLY, &flags);
         }},
        {"close", [&] { return file_close(other); }},
        {"seek", [&] { return file_seek(file, 10); }},
        {"tell", [&] { return file_tell(file, &out); }},
        {"size", [&] { return file_size(file, &out); }},
        {"at end", [&] { return file_at_end(file, &flag); }},
        {"read", [&] { return file_read(file, buffer, sizeof buffer); }},
        {"large read", [&] { return file_read_large(file, buffer, sizeof buffer); }},
        {"write", [&] { return file_write(file, "abc", 3, 0); }},
        {"write and flush", [&] { return file_write(file, "abc", 3, 1); }},
        {"flush", [&] { return file_flush(file); }},
        {"truncate", [&] { return file_truncate(file, 900); }},
        {"lock", [&] { return file_lock(file, 0, 100, 10); }},
        {"unlock", [&] { return file_lock(file, 1, 100, 10); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused call leaves its status behind and moves nothing.
        ASSERT_EQ(file_tell(file, nullptr), XDB_E_NULL_PARAMETER);
        // The step must return its own 0, not the status planted by the refused call, and must not
        // clear that status either.
        EXPECT_EQ(c.step(), 0);
        EXPECT_EQ(LastStatus, XDB_E_NULL_PARAMETER);
    }
    EXPECT_EQ(xdbtest::read_file(path_).size(), 900u);
    // The lock and the unlock must cancel out in the engine's count.
    EXPECT_EQ(Engine.lock_count, 0);
}

TEST_F(Files, PositioningFailures)
{
    FileHandle file = open(0);
    struct Case {
        const char* name;
        Status status;
        Status expect;
    };
    int64_t out = 0;
    uint8_t flag = 0;
    // The calls run while this table is being built, in the order written; the loop below just
    // compares the stored results. INT32_MIN is included because its negation does not fit in 32
    // bits. Without a file, the status depends on the operation: seeking gives
    // XDB_E_FILE_POSITION, the queries give XDB_E_REPOSITION, and closing or flushing gives
    // XDB_E_INVALID_HANDLE.
    const Case cases[] = {
        {"negative seek", file_seek(file, -1), XDB_E_FILE_POSITION},
        {"most negative seek", file_seek(file, INT32_MIN), XDB_E_FILE_POSITION},
        {"negative truncate", file_truncate(file, -5), XDB_E_FILE_POSITION},
        {"seek on no file", file_seek(NO_FILE, 0), XDB_E_FILE_POSITION},
        {"tell without out", file_tell(file, nullptr), XDB_E_NULL_PARAMETER},
        {"tell on no file", file_tell(NO_FILE, &out), XDB_E_REPOSITION},
        {"size without out", file_size(file, nullptr), XDB_E_NULL_PARAMETER},
        {"size on no file", file_size(NO_FILE, &out), XDB_E_REPOSITION},
        {"at end without out", file_at_end(file, nullptr), XDB_E_NULL_PARAMETER},
        {"at end on no file", file_at_end(NO_FILE, &flag), XDB_E_REPOSITION},
        {"close no file", file_close(NO_FILE), XDB_E_INVALID_HANDLE},
        {"flush no file", file_flush(NO_FILE), XDB_E_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, c.expect);
    }
    // The refused truncation to -5 must not have changed the length.
    EXPECT_EQ(xdbtest::read_file(path_).size(), 1000u);
}

}  // namespace
