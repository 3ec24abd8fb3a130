// The system primitives under the file and memory layers: the one part of
// them that differs between platforms. src/os/file.cpp and src/os/memory.cpp
// hold the policy (argument checks, statuses, injected faults, LastReadCount,
// the lock-buffer rules) and reach the system only through these; each
// platform file (posix.cpp, win32.cpp) implements them over its own services.
//
// Every file primitive returns true when the system did what was asked and
// false when it refused. No primitive sets LastStatus or reports: the layer
// above turns a refusal into the status of the operation that asked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/os.h"

// Opens an existing regular file on disk (never creates one): for reading
// only or for reading and writing, shared (other openers may read and write)
// or exclusive (a second open, here or in another process, is refused).
// A refusal fills the refusal, system_error and system_text of *why (never
// its name).
bool sys_open(FileHandle* out, const char* name, bool read_only, bool shared, OpenFailure* why);
// Creates the file, or empties the one that exists, for reading and writing,
// shared; refused while another opener holds the file exclusively.
bool sys_create(FileHandle* out, const char* name, OpenFailure* why);
// Closes the handle; the system releases every range it held locked.
bool sys_close(FileHandle file);

// Transfers at most count bytes at the file's position and moves the
// position past them; *moved is what was transferred. A read at the end of
// the file is a success that moves 0 bytes. A transfer the system refuses is
// false with *moved 0.
bool sys_read(FileHandle file, void* buffer, uint32_t count, uint32_t* moved);
bool sys_write(FileHandle file, const void* buffer, uint32_t count, uint32_t* moved);

// Moves the position to offset bytes from the start (0 or more; it may lie
// past the end of the file).
bool sys_seek(FileHandle file, int64_t offset);
bool sys_tell(FileHandle file, int64_t* position);
// The file's length; the position stays where it is.
bool sys_size(FileHandle file, int64_t* size);
// Makes the file end at length bytes (cut off or grown with zeros); the
// position already stands at length.
bool sys_truncate(FileHandle file, int64_t length);
// Writes the file's buffers through to the disk.
bool sys_flush(FileHandle file);

// What sys_lock does to a range: unlocks it, locks it for writing (for
// reading through a handle open for reading only) or locks it for reading.
enum class RangeLock { UNLOCK, LOCK, LOCK_SHARED };

// Locks or unlocks a range of length bytes (at least 1) at offset, which
// may lie past the end of the file. Never waits: a range that overlaps one
// held through another handle, in this process or another, is refused at
// once, unless both are read locks.
bool sys_lock(FileHandle file, RangeLock kind, uint32_t offset, uint32_t length);

// Forgets the pages and the length kept of a file held exclusively.
void sys_forget_kept(FileHandle file);

// Memory. A zero-filled block of size bytes, or nullptr when the system has
// none to give.
void* sys_alloc(size_t size);
// The block resized, its bytes kept up to the smaller size and the bytes it
// gains zero-filled; nullptr when refused, and the old block stays as it was.
void* sys_realloc(void* block, size_t size);
void sys_free(void* block);

// True when two names are equal without regard to ASCII letter case (the
// letters of DOS names; other bytes must match exactly).
inline bool
same_letters(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a);
        unsigned char y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return *a == *b;
}
