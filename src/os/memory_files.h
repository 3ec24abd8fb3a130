// Memory files: a mode of the file layer in which every file that is opened
// or created lives in process memory, in a process-wide table of named byte
// buffers, instead of on disk. The fuzz targets and the tests switch it on;
// nothing that the library exports reaches memory_files_use, so a host
// always works on real files.
//
// The file layer (file.cpp) keeps its checks, statuses, injected faults and
// lock buffer for memory files as for real ones; only the system primitives
// beneath it change. Memory files behave as real files do in one process:
//  - an exclusive open is refused while the file is open elsewhere, a shared
//    open or a create while it is held exclusively;
//  - a read at or past the end moves no bytes, a write past the end fills
//    the gap with zeros, a truncation cuts or grows with zeros;
//  - a handle open for reading only cannot write or truncate;
//  - byte ranges locked through one handle are refused to every other
//    handle (ranges of two read-only handles may overlap, as read locks do,
//    but not on Windows);
//  - a file grows to `memory_files_set_limit` bytes at most; a write that
//    would pass it writes what fits and is then refused, as a full disk.
// Names match as given (on Windows without regard to case); when none does,
// the one file of the same folder part whose last part matches without
// regard to case is taken (none when two do), as on disk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/os.h"
#include "os/os_platform.h"

// Switches the mode on or off. Files already open keep their kind.
void memory_files_use(bool on);
bool memory_files_in_use();

// Creates or replaces the file `name` with `size` bytes. False when the file
// is open or no memory is had.
bool memory_file_put(const char* name, const void* bytes, size_t size);
// The bytes and length of the file `name` (exact name), or nullptr. The
// address stays valid until the file next changes.
const uint8_t* memory_file_bytes(const char* name, int64_t* length);
// The name of the file that an open of `name` takes (the exact name, else
// the one that matches without regard to case), or nullptr.
const char* memory_file_match(const char* name);
// False when there is no such file or it is open.
bool memory_file_remove(const char* name);
// Gives `from` the name `to`, replacing a file of that name. False when
// `from` does not exist, or either is open.
bool memory_file_rename(const char* from, const char* to);
// Removes every file that is not open; returns how many stay (open ones).
int32_t memory_files_clear();
// Handles of memory files still open.
int32_t memory_files_open_handles();
// The largest length a memory file may reach (default 1 GiB).
void memory_files_set_limit(int64_t bytes);

// ---- The primitives under the file layer ----------------------------------
//
// The counterparts of the sys_* primitives of os_platform.h, with the same
// contracts; file.cpp sends a handle here when memory_handle says it is one.
constexpr FileHandle MEMORY_HANDLE_BASE = 0x40000000;

inline bool
memory_handle(FileHandle file)
{
    return file >= MEMORY_HANDLE_BASE;
}

bool mf_open(FileHandle* out, const char* name, bool read_only, bool shared, OpenFailure* why);
bool mf_create(FileHandle* out, const char* name, OpenFailure* why);
bool mf_close(FileHandle file);
bool mf_read(FileHandle file, void* buffer, uint32_t count, uint32_t* moved);
bool mf_write(FileHandle file, const void* buffer, uint32_t count, uint32_t* moved);
bool mf_seek(FileHandle file, int64_t offset);
bool mf_tell(FileHandle file, int64_t* position);
bool mf_size(FileHandle file, int64_t* size);
bool mf_truncate(FileHandle file, int64_t length);
bool mf_flush(FileHandle file);
bool mf_lock(FileHandle file, RangeLock kind, uint32_t offset, uint32_t length);
