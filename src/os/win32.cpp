// The operating-system layer over the Windows services: the system
// primitives under the file layer (os_platform.h), memory, and the process
// services.
//
// Sharing: an exclusive open shares nothing with other openers, a shared open
// (and a create) lets them read and write, so a second open of a file that is
// held exclusively, in this process or another, is refused.
// Byte ranges: LockFile and UnlockFile, which never wait; a range that
// overlaps one locked through any other handle is refused at once, and reads
// and writes of a locked range through other handles are refused too. Read
// locks (LockFileEx, shared) may overlap each other and refuse writes only.
// The file layer keeps this handle's own ranges apart (see file.cpp).
// A FileHandle is the system's file handle; NO_FILE is INVALID_HANDLE_VALUE.
// File names are opened by their wide form: a name that is valid UTF-8 is
// taken as UTF-8, any other as the ANSI code page (the names of hosts that
// pass their own code page's bytes).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "os/os_platform.h"

static_assert(sizeof(FileHandle) == sizeof(HANDLE), "a FileHandle holds a system handle");

static HANDLE
system_handle(FileHandle file)
{
    return reinterpret_cast<HANDLE>(file);
}

// Only files on disk are tables, memo files and index files: a name such as
// "NUL", "CON" or a pipe's opens a device, which is closed again and refused.
static HANDLE
disk_file_only(HANDLE file)
{
    if (file != INVALID_HANDLE_VALUE && ::GetFileType(file) != FILE_TYPE_DISK) {
        ::CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// Moves the position of `file` to `offset` bytes from `origin`; false when
// the system refuses.
static bool
move_to(FileHandle file, int64_t offset, DWORD origin, int64_t* reached)
{
    if (file == NO_FILE)
        return false;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER at;
    at.QuadPart = 0;
    if (!::SetFilePointerEx(system_handle(file), distance, &at, origin))
        return false;
    if (reached)
        *reached = at.QuadPart;
    return true;
}

// The longest name taken, in UTF-16 units; a longer one is refused as
// invalid.
constexpr int WIDE_NAME_MAX = 32767;

// `name` in the system's wide form in `wide` (WIDE_NAME_MAX + 1 units), or
// false when it cannot be converted.
static bool
wide_name(const char* name, wchar_t* wide)
{
    int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide, WIDE_NAME_MAX + 1);
    if (length <= 0 && ::GetLastError() == ERROR_NO_UNICODE_TRANSLATION)
        length = ::MultiByteToWideChar(CP_ACP, 0, name, -1, wide, WIDE_NAME_MAX + 1);
    return length > 0;
}

// A wide name's room, from the heap: the longest name is 64 KiB.
struct WideName {
    wchar_t* text = nullptr;
    bool good = false;
    explicit WideName(const char* name)
    {
        void* memory = nullptr;
        if (mem_alloc(&memory, sizeof(wchar_t) * (WIDE_NAME_MAX + 1)) < 0)
            return;
        text = static_cast<wchar_t*>(memory);
        good = wide_name(name, text);
    }
    ~WideName()
    {
        if (text)
            (void)mem_free(text);
    }
    WideName(const WideName&) = delete;
    WideName& operator=(const WideName&) = delete;
};

// Fills *why for a refusal of the system with error `error`.
static void
refuse(OpenFailure* why, int32_t refusal, DWORD error)
{
    why->refusal = refusal;
    why->system_error = static_cast<int32_t>(error);
    why->system_text[0] = '\0';
    DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                    why->system_text, static_cast<DWORD>(OPEN_FAILURE_TEXT_SIZE), nullptr);
    // The system's texts end with a line break and often a full stop.
    while (length > 0 && (why->system_text[length - 1] == '\n' || why->system_text[length - 1] == '\r' ||
                          why->system_text[length - 1] == '.'))
        why->system_text[--length] = '\0';
}

// The refusal that the error of a refused CreateFileW of `name` stands for.
// A sharing violation is told apart by a second look: a file that cannot be
// opened for reading with every kind of sharing allowed is held exclusively;
// one that can is open elsewhere in a way that keeps out the open asked for.
static int32_t
refusal_of(const wchar_t* name, DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return OPEN_REFUSAL_MISSING;
    case ERROR_ACCESS_DENIED: {
        DWORD attributes = ::GetFileAttributesW(name);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return OPEN_REFUSAL_DIRECTORY;
        return OPEN_REFUSAL_PERMISSION;
    }
    case ERROR_WRITE_PROTECT: return OPEN_REFUSAL_READ_ONLY_MEDIUM;
    case ERROR_LOCK_VIOLATION: return OPEN_REFUSAL_LOCKED;
    case ERROR_SHARING_VIOLATION: {
        HANDLE probe = ::CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe == INVALID_HANDLE_VALUE)
            return OPEN_REFUSAL_HELD_EXCLUSIVELY;
        ::CloseHandle(probe);
        return OPEN_REFUSAL_OPEN_ELSEWHERE;
    }
    default: return OPEN_REFUSAL_OTHER;
    }
}

// Opens or creates through CreateFileW; a refusal or a handle that is no
// file on disk fills *why.
static bool
open_disk_file(FileHandle* out, const char* name, DWORD access, DWORD sharing, DWORD disposition, OpenFailure* why)
{
    WideName wide(name);
    if (!wide.text) {
        refuse(why, OPEN_REFUSAL_OTHER, ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (!wide.good) {
        refuse(why, OPEN_REFUSAL_MISSING, ERROR_INVALID_NAME);
        return false;
    }
    HANDLE file = ::CreateFileW(wide.text, access, sharing, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        refuse(why, refusal_of(wide.text, error), error);
        return false;
    }
    if (disk_file_only(file) == INVALID_HANDLE_VALUE) {
        refuse(why, OPEN_REFUSAL_NOT_A_FILE, ERROR_BAD_FILE_TYPE);
        return false;
    }
    *out = reinterpret_cast<FileHandle>(file);
    return true;
}

bool
sys_open(FileHandle* out, const char* name, bool read_only, bool shared, OpenFailure* why)
{
    DWORD access = read_only ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    DWORD sharing = shared ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
    // Folders cannot be opened without backup semantics, so only files open.
    return open_disk_file(out, name, access, sharing, OPEN_EXISTING, why);
}

bool
sys_create(FileHandle* out, const char* name, OpenFailure* why)
{
    // Refused while another opener holds the file exclusively.
    return open_disk_file(out, name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS,
                          why);
}

bool
sys_close(FileHandle file)
{
    return ::CloseHandle(system_handle(file)) != 0;
}

bool
sys_read(FileHandle file, void* buffer, uint32_t count, uint32_t* moved)
{
    DWORD n = 0;
    if (!::ReadFile(system_handle(file), buffer, count, &n, nullptr)) {
        *moved = 0;
        return false;
    }
    *moved = n;
    return true;
}

bool
sys_write(FileHandle file, const void* buffer, uint32_t count, uint32_t* moved)
{
    DWORD n = 0;
    if (!::WriteFile(system_handle(file), buffer, count, &n, nullptr)) {
        *moved = 0;
        return false;
    }
    *moved = n;
    return true;
}

bool
sys_seek(FileHandle file, int64_t offset)
{
    return move_to(file, offset, FILE_BEGIN, nullptr);
}

bool
sys_tell(FileHandle file, int64_t* position)
{
    return move_to(file, 0, FILE_CURRENT, position);
}

bool
sys_size(FileHandle file, int64_t* size)
{
    // The position is found first, as a missing position is the failure
    // that a bad handle gives; the length itself leaves it untouched.
    int64_t here = 0;
    if (!move_to(file, 0, FILE_CURRENT, &here))
        return false;
    LARGE_INTEGER end;
    end.QuadPart = 0;
    if (!::GetFileSizeEx(system_handle(file), &end))
        return false;
    *size = end.QuadPart;
    return true;
}

// The file ends at the position, which the file layer has moved to length.
bool
sys_truncate(FileHandle file, int64_t /*length*/)
{
    return ::SetEndOfFile(system_handle(file)) != 0;
}

// Windows files are read and written directly: nothing is kept.
void
sys_forget_kept(FileHandle)
{
}

bool
sys_flush(FileHandle file)
{
    return ::FlushFileBuffers(system_handle(file)) != 0;
}

// The system locks 64-bit ranges: one that runs past 2^32 is locked as it
// stands.
bool
sys_lock(FileHandle file, RangeLock kind, uint32_t offset, uint32_t length)
{
    BOOL done = FALSE;
    if (kind == RangeLock::LOCK_SHARED) {
        // A read lock: LockFileEx without the exclusive flag, failing at once.
        OVERLAPPED at{};
        at.Offset = offset;
        done = ::LockFileEx(system_handle(file), LOCKFILE_FAIL_IMMEDIATELY, 0, length, 0, &at);
    } else {
        done = kind == RangeLock::LOCK ? ::LockFile(system_handle(file), offset, 0, length, 0)
                                       : ::UnlockFile(system_handle(file), offset, 0, length, 0);
    }
    return done != 0;
}

// ---- Memory ---------------------------------------------------------------
//
// The process heap zero-fills new blocks and, on resize, the bytes it adds.

// A block of no bytes is still a block of its own.
void*
sys_alloc(size_t size)
{
    return ::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, size ? size : 1);
}

void*
sys_realloc(void* block, size_t size)
{
    return ::HeapReAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, block, size ? size : 1);
}

void
sys_free(void* block)
{
    (void)::HeapFree(::GetProcessHeap(), 0, block);
}

// ---- Process, date, resources, modules -----------------------------------

// The module that holds this code: the DLL in a host, the program itself
// when the engine is linked into it. The loader hands it to DllMain; a
// program asks the system by address.
static HMODULE OwnModule;

extern "C" BOOL WINAPI
DllMain(HINSTANCE instance, DWORD /*reason*/, LPVOID /*reserved*/)
{
    OwnModule = instance;
    return TRUE;
}

static HMODULE
own_module()
{
    if (!OwnModule) {
        HMODULE module = nullptr;
        if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCSTR>(&own_module), &module))
            OwnModule = module;
    }
    return OwnModule;
}

// The engine's files are system handles, which have no per-process limit;
// the limit raised here is that of the C runtime's streams. The engine's
// slot count does not depend on it.
int32_t
os_raise_file_limit(int32_t wanted)
{
    (void)::_setmaxstdio(wanted);
    return wanted;
}

void
os_pause(int32_t microseconds)
{
    if (microseconds > 0)
        ::Sleep(static_cast<DWORD>((microseconds + 999) / 1000));
}

void
os_local_date(int32_t* year, int32_t* month, int32_t* day, int32_t* weekday)
{
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    *year = now.wYear;
    *month = now.wMonth;
    *day = now.wDay;
    *weekday = now.wDayOfWeek;
}

bool
os_load_string(int32_t id, char* buffer, size_t capacity)
{
    if (capacity == 0 || id < 0 || id > 0xFFFF)
        return false;
    int cap = capacity > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(capacity);
    int n = ::LoadStringA(own_module(), static_cast<UINT>(id), buffer, cap);
    if (n <= 0) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

// The host announces its language by adding the language's global atom.
bool
os_find_atom(const char* name)
{
    return ::GlobalFindAtomA(name) != 0;
}

// The value sLanguage of section intl of the user's profile. A value with
// anything but letters and digits names no language: it becomes part of a
// file name.
void
os_profile_language(char* buffer, size_t capacity)
{
    if (capacity == 0)
        return;
    DWORD cap = capacity > 0xFFFF ? 0xFFFF : static_cast<DWORD>(capacity);
    DWORD n = ::GetProfileStringA("intl", "sLanguage", "", buffer, cap);
    if (n >= cap)
        n = cap - 1;
    buffer[n] = '\0';
    for (DWORD i = 0; i < n; ++i) {
        char c = buffer[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            buffer[0] = '\0';
    }
}

// The name comes in the character set of the file services, the one that
// LoadLibraryA reads, so it is used as it stands.
bool
os_module_file_name(char* buffer, size_t capacity)
{
    if (capacity == 0)
        return false;
    DWORD cap = capacity > 0xFFFF ? 0xFFFF : static_cast<DWORD>(capacity);
    DWORD n = ::GetModuleFileNameA(own_module(), buffer, cap);
    // A name that filled the buffer may have been cut.
    if (n == 0 || n >= cap) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

const char*
os_library_extension()
{
    return ".dll";
}

// No message box for a missing file or a drive that is not ready while the
// candidate loads.
ModuleHandle
os_load_library(const char* path)
{
    UINT previous = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = ::LoadLibraryA(path);
    ::SetErrorMode(previous);
    return reinterpret_cast<ModuleHandle>(module);
}

void*
os_find_symbol(ModuleHandle module, const char* name)
{
    if (!module)
        return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

void
os_unload_library(ModuleHandle module)
{
    if (module)
        ::FreeLibrary(static_cast<HMODULE>(module));
}
