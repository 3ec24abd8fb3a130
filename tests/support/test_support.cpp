/*
 * Gives each test its scratch folder, whole-file reads and writes, sparse resizing and a running
 * engine. On Windows, read_file and write_file first ask held_exclusively whether an ordinary open
 * would be refused. If so, with_engine_handle finds the handle that this process already has on
 * the file, runs the transfer from offset 0 and puts the position back. In other cases, and on
 * other systems, plain file streams do the work.
 */
#include "support/test_support.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winioctl.h>
#include <process.h>
#include <cwchar>
#include <cwctype>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace xdbtest {

#ifdef _WIN32
// A new folder named after the process and a counter; a name that is taken
// is skipped.
TempDir::TempDir()
{
    // Shared by all TempDir objects of the process, so process 1234 makes xdb-test-1234-0, then
    // xdb-test-1234-1. The process number keeps programs running side by side apart.
    static std::atomic<unsigned> counter{0};
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "xdb-test-%d-%u", ::_getpid(), counter++);
        std::error_code error;
        if (std::filesystem::create_directory(base / name, error)) {
            path_ = (base / name).generic_string();
            return;
        }
    }
    // Going on with an empty path_ would make file("a") name "/a", outside any temporary folder.
    std::abort();
}
#else
TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "xdb-test-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs a writable copy, and the iterator range
    // does not bring the terminating zero along.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        std::abort();
    path_ = buffer.data();
}
#endif

TempDir::~TempDir()
{
    // With an error code, a folder that cannot be removed stays behind instead of throwing out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

#ifdef _WIN32
namespace {

// Windows refuses every other opener of a file that the engine holds
// exclusively, so tests reach such a file through the engine's own handle:
// the open file handle of this process whose full name is `path`.
HANDLE
engine_handle_of(const std::string& path)
{
    wchar_t wide[MAX_PATH * 2];
    wchar_t full[MAX_PATH * 2];
    // The full name is absolute and has backslashes, as the names compared below do; TempDir paths
    // come with forward slashes.
    if (!::MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide, MAX_PATH * 2) ||
        !::GetFullPathNameW(wide, MAX_PATH * 2, full, nullptr))
        return nullptr;
    // Ignores case, as Windows file names do. The last comparison requires both names to end
    // together, so "a.db" does not match "a.dbf".
    auto same = [](const wchar_t* a, const wchar_t* b) {
        for (; *a && *b; ++a, ++b)
            if (std::towlower(*a) != std::towlower(*b))
                return false;
        return *a == *b;
    };
    // Handle values are multiples of 4 and dense from the bottom; stop after
    // a long run of values that are no handles.
    int misses = 0;
    for (uintptr_t value = 4; misses < 1024; value += 4) {
        HANDLE handle = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (!::GetHandleInformation(handle, &flags)) {
            ++misses;
            continue;
        }
        // Only an unbroken run of 1024 misses ends the search, so gaps left by closed handles do
        // not hide later ones.
        misses = 0;
        if (::GetFileType(handle) != FILE_TYPE_DISK)
            continue;
        wchar_t name[MAX_PATH * 2];
        // A result at or above the buffer size is the room needed, not a length, and the name was
        // then not stored.
        DWORD n = ::GetFinalPathNameByHandleW(handle, name, MAX_PATH * 2, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0 || n >= MAX_PATH * 2)
            continue;
        const wchar_t* plain = std::wcsncmp(name, L"\\\\?\\", 4) == 0 ? name + 4 : name;
        if (same(plain, full))
            return handle;
    }
    return nullptr;
}

// Runs `work` on the engine's handle of `path` and puts the handle's
// position back afterwards.
template <class Work>
bool
with_engine_handle(const std::string& path, Work work)
{
    HANDLE handle = engine_handle_of(path);
    LARGE_INTEGER zero{}, here{};
    // Moving by zero from the current position changes nothing and reports where the engine
    // stands.
    if (!handle || !::SetFilePointerEx(handle, zero, &here, FILE_CURRENT))
        return false;
    bool done = ::SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN) && work(handle);
    ::SetFilePointerEx(handle, here, nullptr, FILE_BEGIN);
    return done;
}

bool
held_exclusively(const std::string& path)
{
    // The probe shares reading, writing and deleting, so it is refused for sharing only when
    // another opener does not allow reads. A missing file gives a different error and counts as
    // not held.
    HANDLE probe = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        ::CloseHandle(probe);
        return false;
    }
    return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace
#endif

std::vector<uint8_t>
read_file(const std::string& path)
{
#ifdef _WIN32
    if (held_exclusively(path)) {
        std::vector<uint8_t> bytes;
        with_engine_handle(path, [&](HANDLE handle) {
            LARGE_INTEGER size{};
            // The limit keeps the size within the DWORD count that ReadFile takes.
            if (!::GetFileSizeEx(handle, &size) || size.QuadPart > 0x7FFFFFFF)
                return false;
            bytes.resize(static_cast<size_t>(size.QuadPart));
            DWORD done = 0;
            // A read may deliver less than asked, so each round continues where the last one
            // ended. An error or an early end of file cuts the result to the bytes that arrived.
            for (size_t at = 0; at < bytes.size(); at += done)
                if (!::ReadFile(handle, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &done, nullptr) ||
                    done == 0) {
                    bytes.resize(at);
                    break;
                }
            return true;
        });
        return bytes;
    }
#endif
    // A file that cannot be opened reads as an empty vector, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void
write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
#ifdef _WIN32
    if (held_exclusively(path)) {
        with_engine_handle(path, [&](HANDLE handle) {
            DWORD done = 0;
            for (size_t at = 0; at < bytes.size(); at += done)
                if (!::WriteFile(handle, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &done, nullptr) ||
                    done == 0)
                    return false;
            // The position now stands after the last byte written, so writing 100 bytes over a
            // 300-byte file leaves 100. Empty input skips the loop and cuts the file to nothing.
            return ::SetEndOfFile(handle) != 0;
        });
        return;
    }
#endif
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void
copy_file(const std::string& from, const std::string& to)
{
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    // Corpus files are read-only; copies are for writing.
    std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
}

bool
file_exists(const std::string& path)
{
#ifdef _WIN32
    std::error_code error;
    return std::filesystem::exists(path, error);
#else
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
#endif
}

std::string
resize_sparse(const std::string& path, uint64_t length)
{
#ifdef _WIN32
    // Share mode 0 makes the open fail while anybody else holds the file.
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "the file cannot be opened";
    // Where the file system has no sparse files, the length is set all the same.
    DWORD returned = 0;
    (void)::DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(length);
    bool done = ::SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
    // Taken before CloseHandle, which may replace the last error.
    DWORD error = ::GetLastError();
    ::CloseHandle(file);
    return done ? "" : "the end of file cannot be set (error " + std::to_string(error) + ")";
#else
    // truncate also lengthens: the added part reads as zeros.
    if (::truncate(path.c_str(), static_cast<off_t>(length)) != 0)
        return std::strerror(errno);
    return "";
#endif
}

std::string
corpus(const std::string& relative)
{
    // An empty argument gives the corpus folder itself with a trailing slash, which is how the
    // corpus test walks it.
    return std::string(XDB_CORPUS_DIR) + "/" + relative;
}

void
EngineFixture::SetUp()
{
    // If a step here fails, the test body is skipped, but TearDown still runs and calls eng_stop.
    ASSERT_EQ(eng_start(2000, 0x100), 0);
    ASSERT_EQ(eng_set_date_format(15), 0);
}

void
EngineFixture::TearDown()
{
    eng_stop();
}

}  // namespace xdbtest
