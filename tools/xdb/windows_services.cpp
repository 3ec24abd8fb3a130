// The Windows sides of the POSIX services that the tool uses.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstring>

#include "windows_services.h"

namespace xdbtool::windows {

namespace {

// Windows runs the console handler on a thread of its own, so what it shares with the rest of the
// tool is atomic. Null means that there is nothing to run.
std::atomic<void (*)()> stop_action{nullptr};
std::atomic<bool> stop_keeps_running{false};

BOOL WINAPI
console_event(DWORD event)
{
    // Other events, such as a logoff or a shutdown, are left to the next handler and the stop
    // action does not run for them.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    // Loaded once into a local, so the pointer tested is the pointer called even when
    // on_console_stop stores another in between.
    if (void (*stop)() = stop_action.load())
        stop();
    // FALSE passes the event on to the default handler, which ends the tool.
    return stop_keeps_running.load() ? TRUE : FALSE;
}

// Errors not listed become EIO. Sharing and lock violations count as EACCES, so a file held by
// another process looks like one without permission.
int
errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    default: return EIO;
    }
}

// The descriptor keeps ownership: the handle must not be closed here or by callers.
HANDLE
handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

}  // namespace

// Strict UTF-8 first; text that is not valid UTF-8 is read in the system's ANSI code page instead.
// One call measures and a second converts. Empty text returns early because the system call fails
// on a length of 0.
std::wstring
wide(const std::string& utf8_text)
{
    if (utf8_text.empty())
        return {};
    UINT code_page = CP_UTF8;
    int length = ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, utf8_text.data(),
                                       static_cast<int>(utf8_text.size()), nullptr, 0);
    if (length <= 0) {
        code_page = CP_ACP;
        length = ::MultiByteToWideChar(code_page, 0, utf8_text.data(), static_cast<int>(utf8_text.size()), nullptr, 0);
    }
    std::wstring text(static_cast<size_t>(length > 0 ? length : 0), L'\0');
    // The same code page and flags as in the measuring call, since `length` holds only for those.
    if (length > 0)
        ::MultiByteToWideChar(code_page, code_page == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0, utf8_text.data(),
                              static_cast<int>(utf8_text.size()), text.data(), length);
    return text;
}

// No flag asks for strictness here, so an unpaired surrogate becomes U+FFFD instead of failing the
// call.
std::string
utf8(const std::wstring& wide_text)
{
    if (wide_text.empty())
        return {};
    int length = ::WideCharToMultiByte(CP_UTF8, 0, wide_text.data(), static_cast<int>(wide_text.size()), nullptr, 0,
                                       nullptr, nullptr);
    std::string text(static_cast<size_t>(length > 0 ? length : 0), '\0');
    if (length > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, wide_text.data(), static_cast<int>(wide_text.size()), text.data(), length,
                              nullptr, nullptr);
    return text;
}

std::vector<std::string>
utf8_arguments()
{
    std::vector<std::string> arguments;
    int count = 0;
    // The words and their array are one block, released by a single LocalFree. On failure the list
    // is empty, without even the program's name.
    LPWSTR* words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!words)
        return arguments;
    for (int i = 0; i < count; ++i)
        arguments.push_back(utf8(words[i]));
    ::LocalFree(words);
    return arguments;
}

void
set_up_console()
{
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
    // No CR before each LF: files and pipes get the bytes that a POSIX
    // build writes.
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

// _O_NOINHERIT keeps the descriptor out of child processes, which could otherwise hold the file
// open.
int
open_file(const std::string& name, int flags, int mode)
{
    return ::_wopen(wide(name).c_str(), flags | _O_BINARY | _O_NOINHERIT, mode);
}

std::FILE*
open_stream(const std::string& name, const char* mode)
{
    std::wstring wide_mode = wide(mode);
    // "r+" becomes "r+b", while "rb" stays as it is.
    if (wide_mode.find(L'b') == std::wstring::npos)
        wide_mode += L'b';
    return ::_wfopen(wide(name).c_str(), wide_mode.c_str());
}

namespace {

// Replaces the trailing XXXXXX of `pattern` with six letters and digits.
bool
fill_pattern(std::string& pattern, unsigned& seed)
{
    constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    if (pattern.size() < 6 || pattern.compare(pattern.size() - 6, 6, "XXXXXX") != 0)
        return false;
    for (size_t i = pattern.size() - 6; i < pattern.size(); ++i) {
        // `seed` belongs to the caller and moves on with each letter, so the next attempt gets
        // another name. The letter comes from the upper half because the low bits of such a
        // generator repeat quickly. From seed 0 the first step gives 12345, whose upper half is 0,
        // so 'a'; the second gives 3554416254, upper half 54236, remainder 20, so 'u'.
        seed = seed * 1103515245u + 12345u;
        pattern[i] = LETTERS[(seed >> 16) % 36];
    }
    return true;
}

// The process id goes into the upper half so that two processes starting at nearly the same count
// still differ.
unsigned
first_seed()
{
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return static_cast<unsigned>(now.QuadPart) ^ (static_cast<unsigned>(::GetCurrentProcessId()) << 16);
}

}  // namespace

// DELETE access is what delete_open needs later. With `create` an existing file is refused as
// EEXIST; without it the file must exist. On success the descriptor owns the handle, and closing
// it closes both.
int
open_deletable(const std::string& name, bool create)
{
    HANDLE file = ::CreateFileW(wide(name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                create ? CREATE_NEW : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        errno = errno_of(::GetLastError());
        return -1;
    }
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(file);
        errno = EMFILE;
    }
    return fd;
}

// Works only on a descriptor opened with DELETE access, as open_deletable does;
// make_temporary_file does not ask for it. The file is marked now and goes once its handles are
// closed.
bool
delete_open(int fd)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(handle_of(fd), FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

int
make_temporary_file(std::string& pattern)
{
    unsigned seed = first_seed();
    std::string base = pattern;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Each attempt starts from the untouched pattern, as fill_pattern needs the X's; the
        // caller's string changes only on success.
        std::string name = base;
        if (!fill_pattern(name, seed)) {
            errno = EINVAL;
            return -1;
        }
        // Delete sharing, so that the console's stop handler can remove the
        // file while it is open.
        HANDLE file = ::CreateFileW(wide(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
            if (fd < 0) {
                ::CloseHandle(file);
                ::DeleteFileW(wide(name).c_str());
                errno = EMFILE;
                return -1;
            }
            pattern = name;
            return fd;
        }
        DWORD error = ::GetLastError();
        // Only a taken name is worth another try. A missing folder, for one, would fail for each
        // name, so it ends the loop at once with ENOENT.
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            errno = errno_of(error);
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

int
make_temporary_folder(std::string& pattern)
{
    unsigned seed = first_seed();
    std::string base = pattern;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = base;
        if (!fill_pattern(name, seed)) {
            errno = EINVAL;
            return -1;
        }
        if (::CreateDirectoryW(wide(name).c_str(), nullptr)) {
            pattern = name;
            return 0;
        }
        DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS) {
            errno = errno_of(error);
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

// Returns the error number itself, 0 for success, and leaves errno alone. Copying is not allowed,
// so a move to another volume fails with EXDEV.
int
replace_file(const std::string& from, const std::string& to)
{
    if (::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    return errno_of(::GetLastError());
}

int
remove_file(const std::string& name)
{
    if (::DeleteFileW(wide(name).c_str()))
        return 0;
    return errno_of(::GetLastError());
}

bool
is_device(const std::string& name)
{
    // No access asked, only the handle's kind; a folder opens with backup
    // semantics and is a disk object.
    HANDLE handle = ::CreateFileW(wide(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // A name that cannot be opened, such as a file not yet made, counts as no device.
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    DWORD kind = ::GetFileType(handle);
    ::CloseHandle(handle);
    return kind != FILE_TYPE_DISK;
}

ssize_t
read_at(int fd, void* buffer, size_t count, int64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
    // Offset 0x100000010 is split into Offset 0x10 and OffsetHigh 1.
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD moved = 0;
    // One call moves at most 1 GiB, as a DWORD cannot hold every size_t. A caller wanting 3 GiB
    // must go on from the offset plus the result.
    DWORD wanted = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
    if (!::ReadFile(handle_of(fd), buffer, wanted, &moved, &at)) {
        DWORD error = ::GetLastError();
        // Reading at or past the end with an explicit offset fails with this error; callers get 0,
        // as from pread.
        if (error == ERROR_HANDLE_EOF)
            return 0;
        errno = errno_of(error);
        return -1;
    }
    return static_cast<ssize_t>(moved);
}

// The result can be less than `count`, under the same 1 GiB limit as read_at. Writing past the end
// extends the file.
ssize_t
write_at(int fd, const void* buffer, size_t count, int64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD moved = 0;
    DWORD wanted = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
    if (!::WriteFile(handle_of(fd), buffer, wanted, &moved, &at)) {
        errno = errno_of(::GetLastError());
        return -1;
    }
    return static_cast<ssize_t>(moved);
}

// The system flushes only handles opened for writing.
int
sync(int fd)
{
    if (::FlushFileBuffers(handle_of(fd)))
        return 0;
    errno = errno_of(::GetLastError());
    return -1;
}

// The range runs from offset 0 to far beyond any real size, so bytes added later are covered too.
// It does not wait: false means that the lock is held elsewhere or the call failed. Windows
// enforces the lock, so reads through other handles fail, which errno_of turns into EACCES.
bool
lock_whole(int fd)
{
    OVERLAPPED at{};
    return ::LockFileEx(handle_of(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                        &at) != 0;
}

void
on_console_stop(void (*stop)(), bool keep_running)
{
    // Both values are stored before the handler is installed, so its first event finds them. A
    // later call replaces them.
    stop_action.store(stop);
    stop_keeps_running.store(keep_running);
    // Windows would add the handler again on each call, and run it as often. After a failed
    // installation this stays false and the next call tries again.
    static bool installed = false;
    if (!installed)
        installed = ::SetConsoleCtrlHandler(console_event, TRUE) != 0;
}

}  // namespace xdbtool::windows
