// Engine state: start and stop, the handle table, the status convention and
// the error report routine.
#include <cstdio>
#include <cstring>

#include "core/core.h"

// Holds the process-wide state and hands out handles, which are indexes into one slot table shared
// by every kind of file. eng_start must run first, as it sizes the slot table and the lock buffer.
// After that eng_alloc_handle fills a slot, eng_check_handle turns a handle back into its control
// block and eng_free_handle empties the slot, while eng_stop closes what is left through the hook
// of its kind. Results travel in LastStatus as well as in return values, and eng_fail also writes
// errors to the log when it is on.
EngineState Engine;
Status LastStatus;

static constexpr const char* UNIT = "C_WIN32/INITW32";

Status
eng_start(int32_t max_files, uint32_t switches)
{
    // A second start discards the tables without closing what they held.
    if (Engine.handle_slots) {
        (void)mem_free(Engine.handle_slots);
        Engine.handle_slots = nullptr;
    }
    if (Engine.lock_buffer) {
        (void)mem_free(Engine.lock_buffer);
        Engine.lock_buffer = nullptr;
    }
    // With a count of 0 every handle is refused, so a start that fails further down leaves no slot
    // in reach. A table it had already allocated is freed by the next start or by eng_stop.
    Engine.slot_count = 0;
    Engine.lock_count = 0;
    Engine.lock_capacity = 0;
    // The log is off from here on, so errors of the start itself are not written to it.
    Engine.error_log_on = 0;

    int32_t format = static_cast<int32_t>(switches & 0xFF);
    Engine.date_format = (format < 2 || format > 5) ? 2 : format;

    if (max_files < 5)
        return XDB_FAIL(XDB_E_INVALID_HANDLE);

    // A start that gets this far wipes the hooks, so a kind has to register its hook afterwards.
    for (auto& hook : Engine.close_hooks)
        hook = nullptr;
    Engine.slots_in_use = 0;
    Engine.slots_high = 0;

    // The slot count follows max_files whatever limit the system grants: a
    // lower limit shows as failing opens, not as fewer handles.
    if (switches & 0x100)
        (void)os_raise_file_limit(max_files & 0xFFFF);

    // 25 files give 20 slots and 40 lock entries. Exactly 5 give none, and the extra byte in the
    // sizes below keeps those requests above zero.
    int32_t slots = max_files - 5;
    if (slots > 0x3FFF)  // lock_capacity (2 x slots) must fit signed 16 bits
        slots = 0x3FFF;

    void* table = nullptr;
    if (mem_alloc(&table, static_cast<size_t>(slots) * sizeof(HandleSlot) + 1) < 0)
        return XDB_PASS(LastStatus);
    Engine.handle_slots = static_cast<HandleSlot*>(table);

    void* locks = nullptr;
    if (mem_alloc(&locks, static_cast<size_t>(slots) * 2 * sizeof(LockEntry) + 1) < 0)
        return XDB_PASS(LastStatus);
    Engine.lock_buffer = static_cast<LockEntry*>(locks);

    Engine.lock_count = 0;
    Engine.lock_capacity = static_cast<int16_t>(2 * slots);
    Engine.slot_count = static_cast<int16_t>(slots);
    LastStatus = 0;
    return 0;
}

void
eng_stop()
{
    // Close whatever is still open, in slot order, whatever its kind.
    for (int32_t slot = 0; slot < Engine.slot_count; ++slot) {
        uint8_t kind = Engine.handle_slots[slot].kind;
        // Slots without a usable hook are passed over; their blocks are freed by the second loop.
        if (kind == 0 || kind >= KIND_HOOKS || !Engine.close_hooks[kind])
            continue;
        LastStatus = 0;
        (void)Engine.close_hooks[kind](slot);
    }
    if (Engine.handle_slots) {
        // A hook that failed may have left its block behind.
        for (int32_t slot = 0; slot < Engine.slot_count; ++slot)
            if (Engine.handle_slots[slot].block)
                (void)mem_free(Engine.handle_slots[slot].block);
        (void)mem_free(Engine.handle_slots);
    }
    if (Engine.lock_buffer)
        (void)mem_free(Engine.lock_buffer);
    Engine.handle_slots = nullptr;
    Engine.lock_buffer = nullptr;
    Engine.slot_count = 0;
    Engine.slots_in_use = 0;
    Engine.slots_high = 0;
    Engine.lock_count = 0;
    Engine.lock_capacity = 0;
    LastStatus = 0;
}

Status
eng_set_date_format(int32_t format)
{
    if (format < 1 || format > 19)
        return eng_fail_unreported(XDB_E_INVALID_COMMAND);
    Engine.date_format = format;
    return 0;
}

Status
eng_alloc_handle(int32_t* handle, int32_t kind, size_t block_size, void** block)
{
    if (!handle || !block)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    *handle = 0;
    *block = nullptr;

    int32_t slot = 0;
    while (slot < Engine.slot_count && Engine.handle_slots[slot].kind != 0)
        ++slot;
    if (slot >= Engine.slot_count) {
        *handle = -1;
        return XDB_FAIL(XDB_E_NO_HANDLES);
    }
    // Tested after the search, so a full table is reported first. *handle is 0 at this point,
    // which is also a real slot number: callers must go by the status.
    if (kind < 1 || kind > 8)
        return XDB_FAIL(XDB_E_UNKNOWN_SWITCH);

    // The memory is obtained before the slot is marked, so a failed allocation leaves the slot
    // free.
    void* memory = nullptr;
    if (mem_alloc(&memory, block_size ? block_size : 1) < 0) {
        *handle = -1;
        return XDB_PASS(LastStatus);
    }
    Engine.handle_slots[slot].block = memory;
    Engine.handle_slots[slot].kind = static_cast<uint8_t>(kind);
    *handle = slot;
    *block = memory;
    ++Engine.slots_in_use;
    if (slot >= Engine.slots_high)
        Engine.slots_high = static_cast<int16_t>(slot + 1);
    LastStatus = 0;
    return 0;
}

void
eng_free_handle(int32_t handle)
{
    if (handle < 0 || handle >= Engine.slot_count)
        return;
    HandleSlot& slot = Engine.handle_slots[handle];
    if (slot.block)
        (void)mem_free(slot.block);
    // A second free of the same handle finds kind 0 and leaves the count alone.
    if (slot.kind != 0)
        --Engine.slots_in_use;
    slot.block = nullptr;
    slot.kind = 0;
    // Relies on the slot having been cleared just above. With slots 0, 1 and 4 in use the mark is
    // 5; freeing 4 also steps down over the empty 3 and 2, and the mark stops at 2.
    while (Engine.slots_high > 0 && Engine.handle_slots[Engine.slots_high - 1].kind == 0)
        --Engine.slots_high;
}

// Comparing the kind tests two things at once: that the slot is taken and that it holds what the
// caller expects. A memo handle (3) given to a table operation (1) fails just like a closed one.
Status
eng_check_handle(int32_t handle, uint8_t kind, void** block)
{
    // A free slot (kind 0) is never a valid handle.
    if (kind == 0 || handle < 0 || handle >= Engine.slot_count || Engine.handle_slots[handle].kind != kind)
        return eng_fail_unreported(XDB_E_INVALID_HANDLE);
    *block = Engine.handle_slots[handle].block;
    LastStatus = 0;
    return 0;
}

Status
eng_get_status()
{
    return LastStatus;
}

Status
eng_set_status(Status code)
{
    LastStatus = code;
    return code;
}

// Leaves LastStatus alone and ignores a log that cannot be opened, so reporting does not change
// the outcome. An error passed up through two callers with XDB_PASS gives three lines, the deepest
// first.
void
eng_report(const char* source, int32_t line, Status code)
{
    if (!Engine.error_log_on || !Engine.error_log_path)
        return;
    // Binary, so that every line ends in a line feed alone on every system.
    std::FILE* log = std::fopen(Engine.error_log_path, "ab");
    if (!log)
        return;
    std::fprintf(log, "%s\t%ld\t%ld\n", source, static_cast<long>(line), static_cast<long>(code));
    std::fclose(log);
}

Status
eng_fail(const char* source, int32_t line, Status code)
{
    LastStatus = code;
    eng_report(source, line, code);
    return code;
}
