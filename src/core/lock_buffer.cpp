// The lock buffer: the byte ranges this process holds locked, in the order
// they were locked. The platform layers keep it in step with the system's
// locks through these operations.
#include "core/core.h"

int32_t
lock_buffer_find(FileHandle file, uint32_t offset, uint32_t length)
{
    for (int32_t i = 0; i < Engine.lock_count; ++i) {
        const LockEntry& entry = Engine.lock_buffer[i];
        if (entry.offset == offset && entry.file == file && entry.length == length)
            return i;
    }
    return -1;
}

bool
lock_buffer_overlaps(FileHandle file, uint32_t offset, uint32_t length)
{
    uint64_t end = static_cast<uint64_t>(offset) + length;
    for (int32_t i = 0; i < Engine.lock_count; ++i) {
        const LockEntry& entry = Engine.lock_buffer[i];
        uint64_t entry_end = static_cast<uint64_t>(entry.offset) + entry.length;
        if (entry.file == file && entry.length > 0 && entry.offset < end && offset < entry_end)
            return true;
    }
    return false;
}

void
lock_buffer_add(FileHandle file, uint32_t offset, uint32_t length)
{
    if (Engine.lock_count >= Engine.lock_capacity)
        return;
    Engine.lock_buffer[Engine.lock_count] = LockEntry{offset, length, file};
    ++Engine.lock_count;
}

void
lock_buffer_remove(int32_t index)
{
    if (index < 0 || index >= Engine.lock_count)
        return;
    for (int32_t j = index + 1; j < Engine.lock_count; ++j)
        Engine.lock_buffer[j - 1] = Engine.lock_buffer[j];
    --Engine.lock_count;
}

void
lock_buffer_forget_file(FileHandle file)
{
    for (int32_t i = Engine.lock_count - 1; i >= 0; --i)
        if (Engine.lock_buffer[i].file == file)
            lock_buffer_remove(i);
}
