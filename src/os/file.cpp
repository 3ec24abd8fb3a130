// The file and lock layer: what every platform does alike. Arguments are
// checked here, the system's refusals become statuses, injected faults are
// counted and delivered, LastReadCount is kept and the lock buffer follows
// every lock. The system itself is reached through the primitives of
// os_platform.h.
//
// Byte ranges: a lock never overlaps a range that this file already holds,
// and an unlock either matches a held range exactly or touches none. Some
// systems would merge or split such ranges behind the lock buffer's back
// (and a later unlock of one would free bytes the other still covers);
// mandatory range locks refuse them. So the rule is kept here, before the
// system is asked, and the lock buffer always says what is held. Closing a
// file releases its locks, and its entries leave the lock buffer with it.
#include <cstring>

#include "core/core.h"
#include "os/memory_files.h"
#include "os/os_platform.h"

int32_t LastReadCount;
FileFaultPlan FileFaults;
OpenFailure LastOpenFailure;

static constexpr const char* UNIT = "C_WIN32/FILEW32";

// A memory handle goes to the memory files (memory_files.h), every other
// handle to the system; opens and creates go to the memory files while that
// mode is on.
static bool
any_open(FileHandle* out, const char* name, bool read_only, bool shared, OpenFailure* why)
{
    return memory_files_in_use() ? mf_open(out, name, read_only, shared, why)
                                 : sys_open(out, name, read_only, shared, why);
}

static bool
any_create(FileHandle* out, const char* name, OpenFailure* why)
{
    return memory_files_in_use() ? mf_create(out, name, why) : sys_create(out, name, why);
}

static bool
any_close(FileHandle file)
{
    return memory_handle(file) ? mf_close(file) : sys_close(file);
}

static bool
any_read(FileHandle file, void* buffer, uint32_t count, uint32_t* moved)
{
    return memory_handle(file) ? mf_read(file, buffer, count, moved) : sys_read(file, buffer, count, moved);
}

static bool
any_write(FileHandle file, const void* buffer, uint32_t count, uint32_t* moved)
{
    return memory_handle(file) ? mf_write(file, buffer, count, moved) : sys_write(file, buffer, count, moved);
}

static bool
any_seek(FileHandle file, int64_t offset)
{
    return memory_handle(file) ? mf_seek(file, offset) : sys_seek(file, offset);
}

static bool
any_tell(FileHandle file, int64_t* position)
{
    return memory_handle(file) ? mf_tell(file, position) : sys_tell(file, position);
}

static bool
any_size(FileHandle file, int64_t* size)
{
    return memory_handle(file) ? mf_size(file, size) : sys_size(file, size);
}

static bool
any_truncate(FileHandle file, int64_t length)
{
    return memory_handle(file) ? mf_truncate(file, length) : sys_truncate(file, length);
}

static bool
any_flush(FileHandle file)
{
    return memory_handle(file) ? mf_flush(file) : sys_flush(file);
}

static bool
any_lock(FileHandle file, RangeLock kind, uint32_t offset, uint32_t length)
{
    return memory_handle(file) ? mf_lock(file, kind, offset, length) : sys_lock(file, kind, offset, length);
}

static void
any_forget_kept(FileHandle file)
{
    if (!memory_handle(file))
        sys_forget_kept(file);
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

// Empties the open-failure record before an open or create.
static void
forget_open_failure()
{
    LastOpenFailure.refusal = OPEN_REFUSAL_NONE;
    LastOpenFailure.system_error = 0;
    LastOpenFailure.name[0] = '\0';
    LastOpenFailure.system_text[0] = '\0';
}

// Keeps the name of the file the system refused (cut to the record's size).
static void
note_refused(const char* name)
{
    size_t length = std::strlen(name);
    if (length >= OPEN_FAILURE_NAME_SIZE)
        length = OPEN_FAILURE_NAME_SIZE - 1;
    std::memcpy(LastOpenFailure.name, name, length);
    LastOpenFailure.name[length] = '\0';
    if (LastOpenFailure.refusal == OPEN_REFUSAL_NONE)
        LastOpenFailure.refusal = OPEN_REFUSAL_OTHER;
}

Status
file_open(FileHandle* out, const char* name, uint32_t switches, uint32_t* mode_flags)
{
    forget_open_failure();
    if (!out || !name || !mode_flags)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (!*name)
        return XDB_FAIL(XDB_E_INVALID_FILENAME);

    *mode_flags &= ~MODE_SHARED;
    bool read_only = (switches & OPEN_READ_ONLY) != 0;
    if (read_only)
        *mode_flags |= MODE_READ_ONLY;
    else
        *mode_flags &= ~MODE_READ_ONLY;
    bool shared = (switches & OPEN_SHARED) != 0;
    if (shared)
        *mode_flags |= MODE_SHARED;

    FileHandle file = NO_FILE;
    if (!any_open(&file, name, read_only, shared, &LastOpenFailure)) {
        note_refused(name);
        *out = NO_FILE;
        return XDB_FAIL(XDB_E_OPEN);
    }
    *out = file;
    return XDB_OK;
}

Status
file_create(FileHandle* out, const char* name)
{
    forget_open_failure();
    // Refused without a report.
    if (!out || !name)
        return eng_fail_unreported(XDB_E_NULL_PARAMETER);
    if (!*name)
        return XDB_FAIL(XDB_E_INVALID_FILENAME);
    FileHandle file = NO_FILE;
    if (!any_create(&file, name, &LastOpenFailure)) {
        note_refused(name);
        return XDB_FAIL(XDB_E_OPEN);
    }
    *out = file;
    return XDB_OK;
}

Status
file_close(FileHandle file)
{
    if (file == NO_FILE || !any_close(file))
        return XDB_FAIL(XDB_E_INVALID_HANDLE);
    // The system released the file's locks; a later file may get the same
    // handle value and must not look locked.
    lock_buffer_forget_file(file);
    return XDB_OK;
}

// Reads until count bytes arrived, the end of the file or an error. False
// when the system refused the read before any byte arrived.
static bool
read_fully(FileHandle file, void* buffer, uint32_t count, uint32_t* delivered)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        uint32_t moved = 0;
        if (!any_read(file, bytes + done, count - done, &moved)) {
            *delivered = done;
            return done > 0;
        }
        if (moved == 0)
            break;
        done += moved;
    }
    *delivered = done;
    return true;
}

// A read that delivered fewer bytes than asked is -202 with the count set;
// a refused read is -202 with the count 0, so that a caller who looks at the
// count after an error never works with one left from an earlier read.
// Neither is reported: some callers expect short reads at the end of a file.
// A large read leaves the count at -1 whatever arrived.
static Status
read_counted(FileHandle file, void* buffer, uint32_t count, bool large)
{
    if (!buffer)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    uint32_t delivered = 0;
    bool accepted = !fault_now(FILE_FAULT_READ) && read_fully(file, buffer, count, &delivered);
    LastReadCount = large ? -1 : static_cast<int32_t>(delivered);
    if (!accepted || delivered != count)
        return eng_fail_unreported(XDB_E_READ);
    return XDB_OK;
}

Status
file_read(FileHandle file, void* buffer, uint32_t count)
{
    return read_counted(file, buffer, count, false);
}

Status
file_read_large(FileHandle file, void* buffer, uint32_t count)
{
    return read_counted(file, buffer, count, true);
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
        uint32_t moved = 0;
        if (!any_write(file, bytes + done, count - done, &moved) || moved == 0)
            break;
        done += moved;
    }
    // A write that did not land whole is not flushed, nor reported.
    if (done != wanted)
        return eng_fail_unreported(XDB_E_WRITE);
    if (flush != 0)
        return file_flush(file);
    return XDB_OK;
}

Status
file_seek(FileHandle file, int64_t offset)
{
    if (offset < 0 || fault_now(FILE_FAULT_SEEK) || !any_seek(file, offset))
        return XDB_FAIL(XDB_E_FILE_POSITION);
    return XDB_OK;
}

Status
file_tell(FileHandle file, int64_t* position)
{
    if (!position)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    int64_t at = 0;
    if (!any_tell(file, &at))
        return XDB_FAIL(XDB_E_REPOSITION);
    *position = at;
    return XDB_OK;
}

Status
file_size(FileHandle file, int64_t* size)
{
    if (!size)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    int64_t end = 0;
    if (!any_size(file, &end))
        return XDB_FAIL(XDB_E_REPOSITION);
    *size = end;
    return XDB_OK;
}

Status
file_at_end(FileHandle file, uint8_t* flag)
{
    if (!flag)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    int64_t size = 0;
    Status status = file_size(file, &size);
    if (status < 0)
        return XDB_PASS(status);
    int64_t here = 0;
    if (!any_tell(file, &here))
        return XDB_FAIL(XDB_E_REPOSITION);
    *flag = here >= size ? 1 : 0;
    return XDB_OK;
}

Status
file_truncate(FileHandle file, int64_t length)
{
    Status status = file_seek(file, length);
    if (status < 0)
        return XDB_PASS(status);
    if (fault_now(FILE_FAULT_TRUNCATE) || !any_truncate(file, length))
        return XDB_FAIL(XDB_E_WRITE);
    return XDB_OK;
}

Status
file_flush(FileHandle file)
{
    // The system refuses to flush a handle open for reading only.
    if (fault_now(FILE_FAULT_FLUSH) || file == NO_FILE || !any_flush(file))
        return XDB_FAIL(XDB_E_INVALID_HANDLE);
    return XDB_OK;
}

Status
file_lock(FileHandle file, int32_t mode, uint32_t offset, uint32_t length)
{
    bool lock = mode == 0 || mode == FILE_LOCK_SHARED;
    RangeLock kind = mode == 0 ? RangeLock::LOCK : lock ? RangeLock::LOCK_SHARED : RangeLock::UNLOCK;
    if (lock && Engine.lock_count >= Engine.lock_capacity)
        return XDB_FAIL(XDB_E_LOCK_BUFFER_OVERFLOW);
    if (fault_now(FILE_FAULT_LOCK))
        return XDB_FAIL(XDB_E_LOCK_FAILED);
    // The position moves to the lock offset; offsets of 2^31 and more are
    // valid lock positions (64-bit positions), not failures.
    if (!any_seek(file, static_cast<int64_t>(offset)))
        return XDB_FAIL(XDB_E_FILE_POSITION);

    if (length > 0 && lock_buffer_overlaps(file, offset, length) &&
        (lock || lock_buffer_find(file, offset, length) < 0))
        return XDB_FAIL(XDB_E_LOCK_FAILED);

    // A range of no bytes asks the system nothing.
    if (length > 0 && !any_lock(file, kind, offset, length))
        return XDB_FAIL(XDB_E_LOCK_FAILED);

    if (lock)
        lock_buffer_add(file, offset, length);
    else
        lock_buffer_remove(lock_buffer_find(file, offset, length));
    return XDB_OK;
}

int32_t
file_is_locked(FileHandle file, uint32_t offset, uint32_t length)
{
    return lock_buffer_find(file, offset, length) >= 0 ? 1 : 0;
}

void
file_forget_kept(FileHandle file)
{
    any_forget_kept(file);
}
