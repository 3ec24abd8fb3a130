// The operating-system layer over the Windows services.
//
// Sharing: an exclusive open shares nothing with other openers, a shared open
// (and a create) lets them read and write, so a second open of a file that is
// held exclusively, in this process or another, is refused.
// Byte ranges: LockFile and UnlockFile, which never wait; a range that
// overlaps one locked through any other handle is refused at once, and reads
// and writes of a locked range through other handles are refused too. A
// range that overlaps one this handle holds is refused before the system is
// asked, and an unlock must match a held range exactly or touch none, as on
// every system. Closing a file releases its locks, and its entries leave the
// lock buffer with it.
// A FileHandle is the system's file handle; NO_FILE is INVALID_HANDLE_VALUE.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "core/core.h"

int32_t LastReadCount;
FileFaultPlan FileFaults;

static constexpr const char* UNIT = "C_WIN32/FILEW32";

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

Status
file_open(FileHandle* out, const char* name, uint32_t switches, uint32_t* mode_flags)
{
    if (!out || !name || !mode_flags)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (!*name)
        return XDB_FAIL(XDB_E_INVALID_FILENAME);

    *mode_flags &= ~MODE_SHARED;
    DWORD access = GENERIC_READ | GENERIC_WRITE;
    if (switches & OPEN_READ_ONLY) {
        *mode_flags |= MODE_READ_ONLY;
        access = GENERIC_READ;
    } else {
        *mode_flags &= ~MODE_READ_ONLY;
    }
    DWORD sharing = 0;
    if (switches & OPEN_SHARED) {
        *mode_flags |= MODE_SHARED;
        sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
    }

    // Folders cannot be opened without backup semantics, so only files open.
    HANDLE file =
        disk_file_only(::CreateFileA(name, access, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    *out = reinterpret_cast<FileHandle>(file);
    if (file == INVALID_HANDLE_VALUE) {
        *out = NO_FILE;
        return XDB_FAIL(XDB_E_OPEN);
    }
    return LastStatus;
}

Status
file_create(FileHandle* out, const char* name)
{
    if (!out || !name) {
        LastStatus = XDB_E_NULL_PARAMETER;
        return LastStatus;
    }
    if (!*name)
        return XDB_FAIL(XDB_E_INVALID_FILENAME);
    // Refused while another opener holds the file exclusively.
    HANDLE file = disk_file_only(::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                               nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file == INVALID_HANDLE_VALUE)
        return XDB_FAIL(XDB_E_OPEN);
    *out = reinterpret_cast<FileHandle>(file);
    return LastStatus;
}

Status
file_close(FileHandle file)
{
    if (file == NO_FILE || !::CloseHandle(system_handle(file)))
        return XDB_FAIL(XDB_E_INVALID_HANDLE);
    // The system released the file's locks; a later file may get the same
    // handle value and must not look locked.
    lock_buffer_forget_file(file);
    return LastStatus;
}

// Counts a call of `kind` under an active fault plan; true when this call
// is the one to fail.
static bool
fault_now(FileFaultKind kind)
{
    if (!FileFaults.active)
        return false;
    uint32_t count = ++FileFaults.calls[kind];
    bool failing = FileFaults.persistent ? count >= FileFaults.fail_at : count == FileFaults.fail_at;
    if (FileFaults.kind != kind || FileFaults.fail_at == 0 || !failing)
        return false;
    ++FileFaults.delivered;
    return true;
}

// Reads until count bytes arrived, the end of the file or an error. False
// when the system refused the read before any byte arrived.
static bool
read_fully(FileHandle file, void* buffer, uint32_t count, uint32_t* delivered)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        DWORD n = 0;
        if (!::ReadFile(system_handle(file), bytes + done, count - done, &n, nullptr)) {
            *delivered = done;
            return done > 0;
        }
        if (n == 0)
            break;
        done += n;
    }
    *delivered = done;
    return true;
}

// A read that delivered fewer bytes than asked is -202 with the count set;
// a refused read is -202 with the count 0. Neither is reported: some callers
// expect short reads at the end of a file.
Status
file_read(FileHandle file, void* buffer, uint32_t count)
{
    if (!buffer)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    uint32_t delivered = 0;
    bool accepted = !fault_now(FILE_FAULT_READ) && read_fully(file, buffer, count, &delivered);
    LastReadCount = static_cast<int32_t>(delivered);
    if (!accepted || delivered != count)
        return eng_set_status(XDB_E_READ);
    return LastStatus;
}

Status
file_read_large(FileHandle file, void* buffer, uint32_t count)
{
    if (!buffer)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    uint32_t delivered = 0;
    bool accepted = !fault_now(FILE_FAULT_READ) && read_fully(file, buffer, count, &delivered);
    LastReadCount = -1;
    if (!accepted || delivered != count)
        return eng_set_status(XDB_E_READ);
    return LastStatus;
}

Status
file_write(FileHandle file, const void* buffer, uint32_t count, int16_t flush)
{
    if (!buffer)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t wanted = count;
    if (fault_now(FILE_FAULT_WRITE))
        count = FileFaults.short_write ? count / 2 : 0;
    uint32_t done = 0;
    while (done < count) {
        DWORD n = 0;
        if (!::WriteFile(system_handle(file), bytes + done, count - done, &n, nullptr) || n == 0)
            break;
        done += n;
    }
    if (done != wanted)
        LastStatus = XDB_E_WRITE;
    if (LastStatus >= 0 && flush != 0)
        return file_flush(file);
    return LastStatus;
}

Status
file_seek(FileHandle file, int64_t offset)
{
    if (offset < 0 || fault_now(FILE_FAULT_SEEK) || !move_to(file, offset, FILE_BEGIN, nullptr))
        return XDB_FAIL(XDB_E_FILE_POSITION);
    return LastStatus;
}

Status
file_tell(FileHandle file, int64_t* position)
{
    if (!position)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    int64_t at = 0;
    if (!move_to(file, 0, FILE_CURRENT, &at))
        return XDB_FAIL(XDB_E_REPOSITION);
    *position = at;
    return LastStatus;
}

Status
file_size(FileHandle file, int64_t* size)
{
    if (!size)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    // The position is found first, as a missing position is the failure
    // that a bad handle gives; the length itself leaves it untouched.
    int64_t here = 0;
    if (!move_to(file, 0, FILE_CURRENT, &here))
        return XDB_FAIL(XDB_E_REPOSITION);
    LARGE_INTEGER end;
    end.QuadPart = 0;
    if (!::GetFileSizeEx(system_handle(file), &end))
        return XDB_FAIL(XDB_E_REPOSITION);
    *size = end.QuadPart;
    return LastStatus;
}

Status
file_at_end(FileHandle file, uint8_t* flag)
{
    if (!flag)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    int64_t size = 0;
    if (file_size(file, &size) < 0)
        return XDB_PASS(LastStatus);
    int64_t here = 0;
    if (!move_to(file, 0, FILE_CURRENT, &here))
        return XDB_FAIL(XDB_E_REPOSITION);
    *flag = here >= size ? 1 : 0;
    return LastStatus;
}

Status
file_truncate(FileHandle file, int64_t length)
{
    if (file_seek(file, length) < 0)
        return XDB_PASS(LastStatus);
    if (fault_now(FILE_FAULT_TRUNCATE) || !::SetEndOfFile(system_handle(file)))
        return XDB_FAIL(XDB_E_WRITE);
    return LastStatus;
}

Status
file_flush(FileHandle file)
{
    // The system refuses to flush a handle open for reading only.
    if (fault_now(FILE_FAULT_FLUSH) || file == NO_FILE || !::FlushFileBuffers(system_handle(file)))
        return XDB_FAIL(XDB_E_INVALID_HANDLE);
    return LastStatus;
}

Status
file_lock(FileHandle file, int32_t mode, uint32_t offset, uint32_t length)
{
    if (mode == 0 && Engine.lock_count >= Engine.lock_capacity)
        return XDB_FAIL(XDB_E_LOCK_BUFFER_OVERFLOW);
    if (fault_now(FILE_FAULT_LOCK))
        return XDB_FAIL(XDB_E_LOCK_FAILED);
    // The position moves to the lock offset; offsets of 2^31 and more are
    // valid lock positions, not failures.
    if (!move_to(file, static_cast<int64_t>(offset), FILE_BEGIN, nullptr))
        return XDB_FAIL(XDB_E_FILE_POSITION);

    // Locks never overlap one of this file's held ranges, and an unlock
    // either matches a held range exactly or touches none.
    if (length > 0 && lock_buffer_overlaps(file, offset, length) &&
        (mode == 0 || lock_buffer_find(file, offset, length) < 0))
        return XDB_FAIL(XDB_E_LOCK_FAILED);

    // The system locks 64-bit ranges: one that runs past 2^32 is locked as
    // it stands. A range of no bytes asks the system nothing.
    if (length > 0) {
        BOOL done = mode == 0 ? ::LockFile(system_handle(file), offset, 0, length, 0)
                              : ::UnlockFile(system_handle(file), offset, 0, length, 0);
        if (!done)
            return XDB_FAIL(XDB_E_LOCK_FAILED);
    }

    if (mode == 0)
        lock_buffer_add(file, offset, length);
    else
        lock_buffer_remove(lock_buffer_find(file, offset, length));
    return LastStatus;
}

int32_t
file_is_locked(FileHandle file, uint32_t offset, uint32_t length)
{
    return lock_buffer_find(file, offset, length) >= 0 ? 1 : 0;
}

// ---- Memory ---------------------------------------------------------------
//
// The process heap zero-fills new blocks and, on resize, the bytes it adds.

namespace {
constexpr const char* MEMORY_UNIT = "C_WIN32/MALOCW32";
}  // namespace

#define MEMORY_FAIL(code) eng_fail(MEMORY_UNIT, __LINE__, (code))

Status
mem_alloc(void** address, size_t size)
{
    if (!address)
        return MEMORY_FAIL(XDB_E_NULL_PARAMETER);
    *address = ::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, size ? size : 1);
    if (!*address)
        return MEMORY_FAIL(XDB_E_MEMORY);
    return 0;
}

Status
mem_realloc(void** address, size_t size)
{
    if (!address)
        return MEMORY_FAIL(XDB_E_NULL_PARAMETER);
    if (!*address)
        return mem_alloc(address, size);
    void* grown = ::HeapReAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, *address, size ? size : 1);
    if (!grown)
        return MEMORY_FAIL(XDB_E_MEMORY);
    *address = grown;
    return 0;
}

Status
mem_free(void* address)
{
    if (address)
        (void)::HeapFree(::GetProcessHeap(), 0, address);
    return 0;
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
