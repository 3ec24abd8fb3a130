// The Windows file layer: sharing modes and byte-range locks against other
// openers, in this process and in a second one.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/win32_peer.h"

namespace {

using xdbtest::EngineFixture;
using xdbtest::Peer;
using xdbtest::TempDir;

// The files start with contents, so a create that empties one can be seen by its size.
void
make_file(const std::string& path, size_t size)
{
    xdbtest::write_file(path, std::vector<uint8_t>(size, 0x41));
}

class Win32Files : public EngineFixture {};

// The second opener meets the sharing mode of the first.
TEST_F(Win32Files, SharingModesDecideWhetherASecondOpenSucceeds)
{
    // How the second opener asks for the file; the switch below turns it into a call of the file
    // layer.
    enum Second { OPEN_EXCLUSIVE, OPEN_SHARED_RW, OPEN_READ_ONLY_SHARED, CREATE };
    struct Case {
        const char* name;
        uint32_t first;
        Second second;
        int32_t expect;
        int32_t refusal;  // why the second was refused
    };
    // The refusal names the side that stands in the way: an exclusive first open gives
    // OPEN_REFUSAL_HELD_EXCLUSIVELY, while an exclusive second open that meets a shared one gives
    // OPEN_REFUSAL_OPEN_ELSEWHERE.
    const Case cases[] = {
        {"exclusive then exclusive", 0, OPEN_EXCLUSIVE, XDB_E_OPEN, OPEN_REFUSAL_HELD_EXCLUSIVELY},
        {"exclusive then shared", 0, OPEN_SHARED_RW, XDB_E_OPEN, OPEN_REFUSAL_HELD_EXCLUSIVELY},
        {"exclusive then create", 0, CREATE, XDB_E_OPEN, OPEN_REFUSAL_HELD_EXCLUSIVELY},
        {"read-only exclusive then shared", OPEN_READ_ONLY, OPEN_SHARED_RW, XDB_E_OPEN, OPEN_REFUSAL_HELD_EXCLUSIVELY},
        {"shared then exclusive", OPEN_SHARED, OPEN_EXCLUSIVE, XDB_E_OPEN, OPEN_REFUSAL_OPEN_ELSEWHERE},
        {"shared then shared", OPEN_SHARED, OPEN_SHARED_RW, 0, OPEN_REFUSAL_NONE},
        {"shared then read-only shared", OPEN_SHARED, OPEN_READ_ONLY_SHARED, 0, OPEN_REFUSAL_NONE},
        {"shared then create", OPEN_SHARED, CREATE, 0, OPEN_REFUSAL_NONE},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("share.dbf");
        // Written anew for each case, so the size check at the end starts from 64 bytes.
        make_file(path, 64);
        // The second handle starts with an arbitrary number, so a refused open must itself store
        // NO_FILE.
        FileHandle first = NO_FILE, second = 12345;
        uint32_t flags = 0;
        LastStatus = 0;
        ASSERT_EQ(file_open(&first, path.c_str(), c.first, &flags), 0);
        // The flags that come back must mirror the switches asked for, in both directions.
        EXPECT_EQ((flags & MODE_SHARED) != 0, (c.first & OPEN_SHARED) != 0);
        EXPECT_EQ((flags & MODE_READ_ONLY) != 0, (c.first & OPEN_READ_ONLY) != 0);

        Status status = 0;
        uint32_t second_flags = 0;
        switch (c.second) {
        case OPEN_EXCLUSIVE: status = file_open(&second, path.c_str(), 0, &second_flags); break;
        case OPEN_SHARED_RW: status = file_open(&second, path.c_str(), OPEN_SHARED, &second_flags); break;
        case OPEN_READ_ONLY_SHARED:
            status = file_open(&second, path.c_str(), OPEN_SHARED | OPEN_READ_ONLY, &second_flags);
            break;
        case CREATE: status = file_create(&second, path.c_str()); break;
        }
        EXPECT_EQ(status, c.expect);
        // Checked after a success too: it must then say OPEN_REFUSAL_NONE, although an earlier
        // case left a refusal behind.
        EXPECT_EQ(LastOpenFailure.refusal, c.refusal);
        if (status < 0)
            EXPECT_EQ(std::string(LastOpenFailure.name), path);
        // A granted second handle is closed before the first. For a refused create the handle is
        // not checked here, only for refused opens.
        if (status >= 0)
            EXPECT_EQ(file_close(second), 0);
        else if (c.second != CREATE)
            EXPECT_EQ(second, NO_FILE);
        LastStatus = 0;
        EXPECT_EQ(file_close(first), 0);
        // A granted create leaves 0 bytes. A refused one must not have emptied the file on its way
        // to failing, so the 64 bytes remain.
        if (c.second == CREATE)
            EXPECT_EQ(xdbtest::read_file(path).size(), status < 0 ? 64u : 0u);
        LastStatus = 0;
    }
}

// A file held exclusively by another process cannot be opened at all.
TEST_F(Win32Files, ExclusiveOpenInAnotherProcessRefusesOpens)
{
    TempDir dir;
    std::string path = dir.file("held.dbf");
    make_file(path, 64);
    {
        // The block bounds the life of the peer: its handle has to be gone before the open after
        // the block.
        Peer peer("open \"" + path + "\"");
        // Waits for the peer to have done its open; trying earlier could find the file still free.
        ASSERT_TRUE(peer.ready());
        ASSERT_EQ(peer.status(), 0);
        FileHandle file = NO_FILE;
        uint32_t flags = 0;
        // Asks for as little as possible, reading and sharing, and is still refused because the
        // peer shares nothing.
        EXPECT_EQ(file_open(&file, path.c_str(), OPEN_SHARED | OPEN_READ_ONLY, &flags), XDB_E_OPEN);
        EXPECT_EQ(file, NO_FILE);
        EXPECT_EQ(LastOpenFailure.refusal, OPEN_REFUSAL_HELD_EXCLUSIVELY);
    }
    FileHandle file = NO_FILE;
    uint32_t flags = 0;
    LastStatus = 0;
    // An exclusive open is the strictest check here: it would fail if the peer's handle were still
    // there.
    ASSERT_EQ(file_open(&file, path.c_str(), 0, &flags), 0) << "the peer's handle ends with it";
    EXPECT_EQ(file_close(file), 0);
}

// A range locked by another process: every overlapping lock is refused at
// once and neighbouring ranges are free. The peer's locks end with the peer.
TEST_F(Win32Files, RangeLockedByAnotherProcessIsRefusedAtOnce)
{
    struct Held {
        const char* name;
        uint32_t offset;
        uint32_t length;
    };
    // The second offset is negative if taken as a signed 32-bit number. The third range ends at
    // 0xFFFFFFF0 + 16 = 2^32, which wraps to 0 in 32 bits.
    const Held held[] = {
        {"record range", 100, 10},
        {"offset above 2^31", 0x80000000u, 1},
        {"range ending at 2^32", 0xFFFFFFF0u, 16},
    };
    TempDir dir;
    std::string path = dir.file("locks.dbf");
    make_file(path, 512);
    for (const Held& h : held) {
        SCOPED_TRACE(h.name);
        char arguments[64];
        // The casts match %lu to its argument. Two 32-bit numbers have at most 10 digits each, so
        // they fit the buffer with room to spare.
        std::snprintf(arguments, sizeof arguments, " %lu %lu", static_cast<unsigned long>(h.offset),
                      static_cast<unsigned long>(h.length));
        Peer peer("lock \"" + path + "\"" + arguments);
        ASSERT_TRUE(peer.ready());
        ASSERT_EQ(peer.status(), 0);

        FileHandle file = NO_FILE;
        uint32_t flags = 0;
        LastStatus = 0;
        // Opened shared, as the peer has the same file open; the locks alone should decide what
        // follows.
        ASSERT_EQ(file_open(&file, path.c_str(), OPEN_SHARED, &flags), 0);
        struct Attempt {
            uint32_t offset;
            uint32_t length;
            int32_t expect;
        };
        // For the range 100+10 these are the range itself, its last byte 109, and 95 to 99 just
        // before it. For the range ending at 2^32 the sum wraps to 0 and the subtraction brings it
        // back to 0xFFFFFFFF, the right last byte.
        const Attempt attempts[] = {
            {h.offset, h.length, XDB_E_LOCK_FAILED},
            {h.offset + h.length - 1, 1, XDB_E_LOCK_FAILED},
            {h.offset - 5, 5, 0},
        };
        for (const Attempt& a : attempts) {
            SCOPED_TRACE(a.offset);
            LastStatus = 0;
            EXPECT_EQ(file_lock(file, 0, a.offset, a.length), a.expect);
            // Reports locks held through this handle, so a range that the peer holds gives 0 here,
            // not 1.
            EXPECT_EQ(file_is_locked(file, a.offset, a.length), a.expect == 0 ? 1 : 0);
            if (a.expect == 0)
                EXPECT_EQ(file_lock(file, 1, a.offset, a.length), 0);
        }
        // Refused locks must not have been counted, and the granted one was released above.
        EXPECT_EQ(Engine.lock_count, 0);

        // The peer ends while this handle stays open, so the same handle that was refused the
        // range can now take it.
        peer.stop();
        LastStatus = 0;
        EXPECT_EQ(file_lock(file, 0, h.offset, h.length), 0) << "the peer's locks end with it";
        EXPECT_EQ(file_lock(file, 1, h.offset, h.length), 0);
        EXPECT_EQ(file_close(file), 0);
    }
}

// Device names open devices, not files: refused by open and by create.
TEST_F(Win32Files, DevicesAreRefused)
{
    // Besides the bare names the list has one with a file extension and one spelled as a device
    // path, so comparing the name with "NUL" would not be enough.
    const char* names[] = {"NUL", "CON", "nul.dbf", "\\\\.\\NUL"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        FileHandle file = NO_FILE;
        uint32_t flags = 0;
        LastStatus = 0;
        EXPECT_EQ(file_open(&file, name, OPEN_SHARED, &flags), XDB_E_OPEN);
        EXPECT_EQ(file, NO_FILE);
        LastStatus = 0;
        // Create is tried apart from open, since it could reach a device by a path of its own.
        EXPECT_EQ(file_create(&file, name), XDB_E_OPEN);
        EXPECT_EQ(file, NO_FILE);
    }
}

// A name that is no file to open says why.
TEST_F(Win32Files, RefusedOpensSayWhy)
{
    TempDir dir;
    // The folder has a name like a table's, so the refusal must come from what is found there and
    // not from how the name looks.
    ASSERT_TRUE(::CreateDirectoryA(dir.file("folder.dbf").c_str(), nullptr));
    struct Case {
        const char* name;
        std::string path;
        int32_t refusal;
    } cases[] = {
        {"missing", dir.file("none.dbf"), OPEN_REFUSAL_MISSING},
        {"missing folder", dir.file("none\\t.dbf"), OPEN_REFUSAL_MISSING},
        {"a directory", dir.file("folder.dbf"), OPEN_REFUSAL_DIRECTORY},
        {"a device", "NUL", OPEN_REFUSAL_NOT_A_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileHandle file = NO_FILE;
        uint32_t flags = 0;
        LastStatus = 0;
        // Asks for shared reading, so neither a sharing conflict of its own making nor a need to
        // write can be the reason for the refusal.
        EXPECT_EQ(file_open(&file, c.path.c_str(), OPEN_SHARED | OPEN_READ_ONLY, &flags), XDB_E_OPEN);
        EXPECT_EQ(LastOpenFailure.refusal, c.refusal);
        // The failure must keep the name as it was passed in.
        EXPECT_EQ(std::string(LastOpenFailure.name), c.path);
    }
    LastStatus = 0;
}

// Unlocking asks the system, which refuses a range that this handle does
// not hold; the lock buffer is left as it was.
TEST_F(Win32Files, UnlockOfARangeNotHeldIsRefused)
{
    TempDir dir;
    std::string path = dir.file("unlock.dbf");
    make_file(path, 64);
    FileHandle file = NO_FILE;
    uint32_t flags = 0;
    LastStatus = 0;
    ASSERT_EQ(file_open(&file, path.c_str(), 0, &flags), 0);
    // Holds bytes 10 to 13. The unlock that follows asks for 20 to 23, which this handle does not
    // have.
    ASSERT_EQ(file_lock(file, 0, 10, 4), 0);
    EXPECT_EQ(file_lock(file, 1, 20, 4), XDB_E_LOCK_FAILED);
    // Still 1: the refused unlock must not have dropped the entry of the lock that is held, or the
    // proper unlock below would not find it.
    EXPECT_EQ(Engine.lock_count, 1);
    LastStatus = 0;
    EXPECT_EQ(file_lock(file, 1, 10, 4), 0);
    EXPECT_EQ(Engine.lock_count, 0);
    EXPECT_EQ(file_close(file), 0);
}

// Names are opened by their wide form: a name in UTF-8 reaches a file whose
// name the ANSI code page cannot hold, and a name in the ANSI code page's
// bytes (as older hosts pass them) still reaches its file.
TEST_F(Win32Files, NamesInUtf8AndInTheAnsiCodePageOpen)
{
    TempDir dir;
    struct Case {
        const char* name;
        const wchar_t* wide;  // the file as made
        std::string given;    // the name passed to the file layer
    };
    // The strings with "berweisung" are split in two because a hex escape takes in all hex digits
    // that follow, and b and e are such digits.
    std::vector<Case> cases = {
        {"UTF-8, Cyrillic", L"\x041F\x0440\x043E\x0435\x043A\x0442.dbf",
         "\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB5\xD0\xBA\xD1\x82.dbf"},
        {"UTF-8, Latin", L"\x00DC" L"berweisung.dbf", "\xC3\x9C" "berweisung.dbf"},
    };
    // Byte 0xC4 stands for this letter in code page 1252, so the case makes sense only there. In
    // UTF-8 it would need a continuation byte after it, and "n" is none, so the name cannot be
    // taken for UTF-8.
    if (::GetACP() == 1252)
        cases.push_back({"ANSI code page 1252", L"\x00C4nderung.dbf", "\xC4nderung.dbf"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Widens byte by byte, which gives the right path as long as the scratch folder's name is
        // plain ASCII.
        std::wstring wide_dir(dir.path().begin(), dir.path().end());
        std::wstring made = wide_dir + L"/" + c.wide;
        // Made through the system's wide call, so the name on disk does not depend on the file
        // layer being tested. The handle shares nothing and must be closed before the open below.
        HANDLE handle = ::CreateFileW(made.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                      nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(handle, "xyz", 3, &written, nullptr));
        ::CloseHandle(handle);

        FileHandle file = NO_FILE;
        uint32_t flags = 0;
        LastStatus = 0;
        ASSERT_EQ(file_open(&file, (dir.path() + "/" + c.given).c_str(), OPEN_SHARED, &flags), 0);
        int64_t size = 0;
        EXPECT_EQ(file_size(file, &size), 0);
        // The 3 bytes written above show that the open reached this file and not another.
        EXPECT_EQ(size, 3);
        EXPECT_EQ(file_close(file), 0);
        // A new file by a UTF-8 name gets the wide name.
        if (c.given[0] != '\xC4') {
            // The prefix is ASCII, so the name as a whole is still valid UTF-8.
            std::string second = dir.path() + "/new-" + c.given;
            ASSERT_EQ(file_create(&file, second.c_str()), 0);
            EXPECT_EQ(file_close(file), 0);
            std::wstring expected = wide_dir + L"/new-" + c.wide;
            // Looks for the new file by its wide name. Had the UTF-8 bytes been read in the ANSI
            // code page, the file would exist under other letters and this would fail.
            EXPECT_NE(::GetFileAttributesW(expected.c_str()), INVALID_FILE_ATTRIBUTES);
        }
    }
}

}  // namespace

#endif  // _WIN32
