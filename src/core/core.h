// Engine core: process-wide state, handle table, status convention and
// error reports. Every engine unit includes this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xdb.h"
#include "os/os.h"

using Status = int32_t;

// Handle kinds stored in a HandleSlot.
constexpr uint8_t KIND_TABLE = 1;
constexpr uint8_t KIND_MEMO = 3;
constexpr uint8_t KIND_INDEX = 5;
constexpr int KIND_HOOKS = 10;  // close_hooks is indexed by kind 0..9

// Mode flags: the first field of every control block (TableFile, MemoFile,
// IndexFile). The kinds add flags of their own above these.
constexpr uint32_t MODE_READ_ONLY = 0x01;
constexpr uint32_t MODE_DIRECT = 0x02;
constexpr uint32_t MODE_SHARED = 0x04;
constexpr uint32_t MODE_AUTO_LOCK = 0x08;
constexpr uint32_t MODE_COUNTERS_STALE = 0x20;

// Open switches: one 16-bit word for all three file kinds. The low byte
// selects the table's lock scheme or the memo kind.
constexpr uint32_t OPEN_READ_ONLY = 0x100;
constexpr uint32_t OPEN_DIRECT_FLUSH = 0x200;
constexpr uint32_t OPEN_SHARED = 0x400;
constexpr uint32_t OPEN_AUTO_LOCK = 0x800;
constexpr uint32_t OPEN_DIRECT = 0x1000;

// Internal results of key navigation; never reach the host. A step or a
// descent that runs past the last key gives KEY_PAST_LAST, with the
// position kept on the last key; a step back before the first key gives
// KEY_BEFORE_FIRST, with the position on the first key. Both count as
// success (the entry handed back is a real one).
constexpr Status KEY_PAST_LAST = 100;
constexpr Status KEY_BEFORE_FIRST = 101;

using CloseHook = Status (*)(int32_t handle);

struct HandleSlot {
    void* block;   // owned control block, or nullptr
    uint8_t kind;  // 0 free, else KIND_*
};

struct LockEntry {
    uint32_t offset;
    uint32_t length;
    FileHandle file;
};

// Lock buffer bookkeeping for the platform layers' file_lock and file_close.
// The entry of exactly this range of this file, or -1.
int32_t lock_buffer_find(FileHandle file, uint32_t offset, uint32_t length);
// Whether a held range of this file shares a byte with the given one.
bool lock_buffer_overlaps(FileHandle file, uint32_t offset, uint32_t length);
// Appends an entry; the caller has checked that there is room.
void lock_buffer_add(FileHandle file, uint32_t offset, uint32_t length);
// Removes an entry, keeping the order of the others.
void lock_buffer_remove(int32_t index);
// Removes every entry of a file whose handle was closed (the system released
// its locks, and a later file may get the same handle).
void lock_buffer_forget_file(FileHandle file);

struct EngineState {
    HandleSlot* handle_slots;
    int16_t slot_count;
    int16_t slots_in_use;
    // One past the highest slot that holds a handle: walks over every open
    // handle stop here instead of at slot_count.
    int16_t slots_high;
    LockEntry* lock_buffer;
    int16_t lock_count;
    int16_t lock_capacity;
    CloseHook close_hooks[KIND_HOOKS];
    int32_t date_format;
    uint32_t error_log_on;
    const char* error_log_path;
};

extern EngineState Engine;
extern Status LastStatus;

[[nodiscard]] Status eng_start(int32_t max_files, uint32_t switches);
void eng_stop();
[[nodiscard]] Status eng_set_date_format(int32_t format);
// Takes the lowest free slot and gives it a zero-filled control block of
// block_size bytes (the size of the kind's control block).
[[nodiscard]] Status eng_alloc_handle(int32_t* handle, int32_t kind, size_t block_size, void** block);
void eng_free_handle(int32_t handle);
// The handle check: slot `handle` exists and holds `kind`. On success *block
// is the slot's control block and LastStatus is 0; otherwise -213 and *block
// is unchanged. Reports nothing; the select operations report.
[[nodiscard]] Status eng_check_handle(int32_t handle, uint8_t kind, void** block);
Status eng_get_status();
// Stores code in LastStatus and returns it, without a report.
Status eng_set_status(Status code);
void eng_report(const char* source, int32_t line, Status code);

// ---- Statuses ---------------------------------------------------------------
//
// Every engine operation returns a status: 0 success, a positive warning
// (201..213; inside key navigation also KEY_PAST_LAST and KEY_BEFORE_FIRST)
// or a negative error. Every value of 0 or more counts as success.
//
// A failure stores its code in LastStatus and returns it. It is reported
// where it arises (XDB_FAIL) and again by every caller that passes it on
// (XDB_PASS), except the failures that callers report when they treat them
// as errors (eng_fail_unreported): those of file_read, file_read_large,
// file_write and file_create (os.h), of the handle check, of
// eng_set_date_format, and a table open's refusal of its lock scheme or
// version. Callers pass on the status they received; it is the one that
// LastStatus holds as well.
//
// A success returns 0 or the operation's own warning, never a status that
// an earlier call left in LastStatus, and a stale status never makes an
// operation fail. What a success leaves in LastStatus:
//   - the operations on a table, memo file, index file or tag, which start
//     with the handle check (it sets LastStatus to 0), leave their result:
//     0 or their warning (212 of a field get, 201 of a deleted record, 207
//     of a table open whose length is off, ...);
//   - the file and memory operations (os.h), eng_set_date_format, and
//     steps that those operations take on the current file (dbf_write_back,
//     dbt_lock, dbt_unlock, dbt_reread_header, mdx_seek) leave it as it
//     stood; other steps set it to 0 before their work (mdx_lock,
//     mdx_unlock, mdx_page_get, btree_write_at);
//   - the discard routines (dbf_discard, dbt_discard, mdx_discard), which
//     run on the way out of a failure, put back the failure they found.
// What callers rely on beyond that: a failure stays in LastStatus until the
// next operation that sets it, so that an export can see that an earlier
// call failed (the record read after a failed index open); and dbf_open
// returns the warning that its steps left in LastStatus.

// Stores code in LastStatus, reports it and returns it: one line per error site.
[[nodiscard]] Status eng_fail(const char* source, int32_t line, Status code);

// Stores code in LastStatus and returns it without a report: a failure that
// the callers report when they treat it as an error (a short read is the
// normal end of some reads).
[[nodiscard]] inline Status
eng_fail_unreported(Status code)
{
    LastStatus = code;
    return code;
}

// Each engine unit defines `static constexpr const char* UNIT = "C_ALL/...";`.
// XDB_FAIL raises a new error; XDB_PASS reports an error received from a
// callee again at this level and returns it unchanged.
#define XDB_FAIL(code) eng_fail(UNIT, __LINE__, (code))
#define XDB_PASS(code) (eng_report(UNIT, __LINE__, (code)), (code))

// A sequence of steps reports its first failure: a later step (the unlock
// after the work) replaces the status only when everything before it went
// well, so a warning or a success is kept unless that later step fails.
[[nodiscard]] inline Status
eng_first_failure(Status status, Status later)
{
    return status >= 0 && later < 0 ? later : status;
}

// The status texts (string ids 115..200, 298..301, 401..413). Returns
// nullptr for an id without a text.
const char* eng_text_by_id(int32_t id);

// Little-endian integer access for on-disk layouts.
inline uint16_t get_u16le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_u32le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void put_u16le(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_u32le(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
