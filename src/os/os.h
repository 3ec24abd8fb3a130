// The operating-system layer: files, byte-range locks, memory, local date,
// string resources and module services. The portable engine reaches the
// system only through these operations; each platform has one source file.
#pragma once

#include <cstddef>
#include <cstdint>

using FileHandle = intptr_t;
constexpr FileHandle NO_FILE = -1;

// Bytes delivered by the last file_read, a short one included (0 when the
// system refused it); -1 after any file_read_large.
extern int32_t LastReadCount;

// Reads above this many bytes go through file_read_large.
constexpr uint32_t FILE_READ_LIMIT = 65520;

// ---- Files and locks -----------------------------------------------------
//
// Statuses. Every file operation returns XDB_OK (0) when it succeeds and
// leaves LastStatus as it stood: a success never returns a status that an
// earlier call left there, and never clears it either (a caller that wants
// LastStatus clean sets it to 0 first). A failure stores its code in
// LastStatus and returns it. Reported (eng_report) are every failure but
// these, which callers report when they treat them as errors:
//   file_read, file_read_large  -202 refused or short (a short read is the
//                               normal end of some memo reads);
//   file_write                  -201 refused or short (no flush then);
//   file_create                 -221 missing argument.
// Failures by operation:
//   file_open       -221 missing argument, -214 empty name, -246 refused
//                   (*out = NO_FILE);
//   file_create     -221, -214, -246 (*out unchanged on every failure);
//   file_close      -213 no file or refused by the system;
//   file_read[_large] -221 missing buffer, -202;
//   file_write      -221 missing buffer, -201; with flush, what file_flush
//                   returns after a whole write;
//   file_seek       -280 negative offset or refused;
//   file_tell, file_size  -221 missing out, -204 position or length unknown;
//   file_at_end     -221 missing out, what file_size returns, -204;
//   file_truncate   what file_seek returns, -201 end not set;
//   file_flush      -213 no file or refused (a file open for reading only);
//   file_lock       -260 lock buffer full (locking), -280 position refused,
//                   -279 overlap with a range this file holds, an unlock
//                   that cuts into one, or refused by the system.
// file_is_locked returns 1 or 0 and never fails.

// file_open: with OPEN_READ_ONLY the file is opened for reading only and bit
// 0x01 of *mode_flags is set; with OPEN_SHARED other openers may read and
// write and bit 0x04 is set; otherwise the open is exclusive.
[[nodiscard]] int32_t file_open(FileHandle* out, const char* name, uint32_t switches, uint32_t* mode_flags);
[[nodiscard]] int32_t file_create(FileHandle* out, const char* name);
[[nodiscard]] int32_t file_close(FileHandle file);
[[nodiscard]] int32_t file_read(FileHandle file, void* buffer, uint32_t count);
[[nodiscard]] int32_t file_read_large(FileHandle file, void* buffer, uint32_t count);
[[nodiscard]] int32_t file_write(FileHandle file, const void* buffer, uint32_t count, int16_t flush);
// Positions, sizes and lengths are 64-bit on every platform and in the
// 32-bit builds: a table, memo file or index file may grow past 2 GiB (and
// past 4 GiB) to the limits of its own format.
[[nodiscard]] int32_t file_seek(FileHandle file, int64_t offset);
[[nodiscard]] int32_t file_tell(FileHandle file, int64_t* position);
[[nodiscard]] int32_t file_size(FileHandle file, int64_t* size);
[[nodiscard]] int32_t file_at_end(FileHandle file, uint8_t* flag);
[[nodiscard]] int32_t file_truncate(FileHandle file, int64_t length);
[[nodiscard]] int32_t file_flush(FileHandle file);
// mode 0 locks (for writing, or for reading through a handle open for
// reading only), FILE_LOCK_SHARED locks for reading (others may lock the
// range for reading too, none for writing), any other mode unlocks.
// Offsets and lengths are unsigned 32-bit: every offset up to 0xFFFFFFFF
// can be locked.
constexpr int32_t FILE_LOCK_SHARED = 2;
[[nodiscard]] int32_t file_lock(FileHandle file, int32_t mode, uint32_t offset, uint32_t length);
int32_t file_is_locked(FileHandle file, uint32_t offset, uint32_t length);

// Files held exclusively (opened without OPEN_SHARED) keep the pages read
// from them below the engine, and their length, since no other opener can
// change them; every write still reaches the file before file_write
// returns. Something that changes such a file behind the layer's back (a
// test that damages a held file in place) calls this afterwards: the
// layer then forgets what it kept of the file and asks the system again.
void file_forget_kept(FileHandle file);

// ---- Why an open failed ----------------------------------------------------
//
// The statuses say only that a file could not be opened (-246); this record
// says why. file_open and file_create empty it when they start and fill it
// when the system refuses the file, so it always describes the last open or
// create: a success leaves `refusal` OPEN_REFUSAL_NONE.
enum OpenRefusal : int32_t {
    OPEN_REFUSAL_NONE = 0,
    OPEN_REFUSAL_MISSING = 1,           // no such file (or folder)
    OPEN_REFUSAL_PERMISSION = 2,        // the user may not open it so
    OPEN_REFUSAL_READ_ONLY_MEDIUM = 3,  // read-only file system or medium
    OPEN_REFUSAL_HELD_EXCLUSIVELY = 4,  // another opener holds it alone
    OPEN_REFUSAL_OPEN_ELSEWHERE = 5,    // another opener has it open, so no exclusive open
    OPEN_REFUSAL_LOCKED = 6,            // a byte-range lock of another opener
    OPEN_REFUSAL_DIRECTORY = 7,
    OPEN_REFUSAL_NOT_A_FILE = 8,        // a device, a pipe, a socket
    OPEN_REFUSAL_OTHER = 9,             // see system_error and system_text
};

constexpr size_t OPEN_FAILURE_NAME_SIZE = 1024;
constexpr size_t OPEN_FAILURE_TEXT_SIZE = 256;

struct OpenFailure {
    int32_t refusal;                      // OpenRefusal
    int32_t system_error;                 // errno or GetLastError(); 0 when none
    char name[OPEN_FAILURE_NAME_SIZE];    // the name as asked for (cut to fit)
    char system_text[OPEN_FAILURE_TEXT_SIZE];  // the system's text for the error
};

extern OpenFailure LastOpenFailure;

// ---- Injected faults (tests only) ----------------------------------------
//
// A process-wide plan that makes one call of the file layer fail as the
// system would refuse it. While `active`, every read, write, seek, truncate,
// flush and lock is counted by kind from 1; the call of kind `kind` whose
// count reaches `fail_at` fails (reads -202, writes -201, seeks -280,
// truncations -201, flushes -213, locks -279). With `short_write`, a failing
// write first writes the first half of its bytes. With `persistent`, every
// call of that kind from the `fail_at`th on fails, as on a full disk. Off,
// each call costs one test of `active`.
enum FileFaultKind : uint8_t {
    FILE_FAULT_NONE,
    FILE_FAULT_READ,
    FILE_FAULT_WRITE,
    FILE_FAULT_SEEK,
    FILE_FAULT_TRUNCATE,
    FILE_FAULT_FLUSH,
    FILE_FAULT_LOCK,
    FILE_FAULT_KINDS
};

struct FileFaultPlan {
    bool active;
    uint8_t kind;            // FileFaultKind of the call to fail
    bool short_write;
    uint32_t fail_at;        // 0: count only
    uint32_t calls[FILE_FAULT_KINDS];
    uint32_t delivered;      // faults delivered so far
    bool persistent;         // fail every call of the kind from fail_at on
};

extern FileFaultPlan FileFaults;

// ---- Memory ----------------------------------------------------------------
//
// Every block is zero-filled. mem_alloc and mem_realloc return 0 on success
// and leave LastStatus as it stood; -221 for a missing address, -203 when no
// memory is had (mem_alloc then stores nullptr, mem_realloc keeps the old
// block), both reported. mem_free returns 0.
[[nodiscard]] int32_t mem_alloc(void** address, size_t size);
[[nodiscard]] int32_t mem_realloc(void** address, size_t size);
int32_t mem_free(void* address);

// A zero-filled array of count elements; a count whose byte size does not
// fit size_t fails as any impossible allocation does (-203).
template <class T>
[[nodiscard]] inline int32_t mem_alloc_n(T** address, size_t count) {
    void* p = nullptr;
    size_t size = count > SIZE_MAX / sizeof(T) ? SIZE_MAX : count * sizeof(T);
    int32_t status = mem_alloc(&p, size);
    *address = static_cast<T*>(p);
    return status;
}

// Raises the process's open-file limit towards `wanted`; returns what the
// system grants (never more than wanted).
int32_t os_raise_file_limit(int32_t wanted);

// Lets the process sleep for about `microseconds` (at least that long, as
// the system's timer allows).
void os_pause(int32_t microseconds);

// Today's local date; weekday 0 = Sunday.
void os_local_date(int32_t* year, int32_t* month, int32_t* day, int32_t* weekday);

// Loads string resource `id` of the library's own module into buffer (at
// most capacity bytes with the terminating zero). Returns false when the
// string does not exist.
bool os_load_string(int32_t id, char* buffer, size_t capacity);

// Module services for the language resource library.
using ModuleHandle = void*;
// The host's language announcement: true when the named marker exists.
bool os_find_atom(const char* name);
// The user's profile language value (empty when none).
void os_profile_language(char* buffer, size_t capacity);
// The full file name of the library's own module; false when unknown.
bool os_module_file_name(char* buffer, size_t capacity);
// File-name extension of loadable libraries on this system (".so", ".dll").
const char* os_library_extension();
// Loads a library by path with the system's error reports suppressed.
ModuleHandle os_load_library(const char* path);
void* os_find_symbol(ModuleHandle module, const char* name);
void os_unload_library(ModuleHandle module);
