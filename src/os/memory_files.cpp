// Memory files (see memory_files.h): the table of named byte buffers, the
// handles open on them and the byte ranges those handles hold, with the
// primitives that the file layer calls for a memory handle.
//
// Files, handles and ranges live in fixed tables; a full table refuses the
// open or the lock as a system out of descriptors or locks would. The bytes
// of a file are one block from sys_alloc, grown by doubling (sys_realloc
// zero-fills what it adds, so a gap left by a write past the end or a
// truncation that grows reads as zeros).
#include "os/memory_files.h"

#include <cerrno>
#include <cstring>

#include "os/os_platform.h"

namespace {

constexpr int32_t FILES_MAX = 1024;
constexpr int32_t HANDLES_MAX = 4096;
constexpr int32_t RANGES_MAX = 8192;

struct MemoryFile {
    bool used;
    char* name;          // from sys_alloc, zero-terminated
    uint8_t* bytes;      // capacity bytes, the first `length` of them the file
    int64_t length;
    int64_t capacity;
    int32_t opens;       // handles open on the file
    bool exclusive;      // its one handle holds it alone
};

struct MemoryHandle {
    bool used;
    bool read_only;
    int32_t file;
    int64_t at;
};

struct MemoryRange {
    int32_t handle;      // -1: free
    uint32_t offset;
    uint32_t length;
    bool read;           // a read lock
};

struct MemoryFiles {
    bool active;
    int64_t limit;
    MemoryFile files[FILES_MAX];
    MemoryHandle handles[HANDLES_MAX];
    MemoryRange ranges[RANGES_MAX];
    int32_t range_count;  // ranges[0..range_count) are the held ones
    int32_t files_end;    // no file at files_end or above
    int32_t open_handles;
};

MemoryFiles Memory = {false, int64_t{1} << 30, {}, {}, {}, 0, 0, 0};

// Length of the folder part of name (up to and with its last slash).
size_t
folder_length(const char* name)
{
    const char* slash = std::strrchr(name, '/');
#ifdef _WIN32
    if (const char* back = std::strrchr(name, '\\'); back && (!slash || back > slash))
        slash = back;
#endif
    return slash ? static_cast<size_t>(slash - name) + 1 : 0;
}

// Names as the platform's file system compares them: without regard to
// case on Windows.
bool
same_name(const char* a, const char* b)
{
#ifdef _WIN32
    return same_letters(a, b);
#else
    return std::strcmp(a, b) == 0;
#endif
}

int32_t
find_exact(const char* name)
{
    for (int32_t i = 0; i < Memory.files_end; ++i)
        if (Memory.files[i].used && same_name(Memory.files[i].name, name))
            return i;
    return -1;
}

// The exact name, else the one file of the same folder part whose last part
// matches without regard to case; -1 when none or several.
int32_t
find_file(const char* name)
{
    int32_t exact = find_exact(name);
    if (exact >= 0)
        return exact;
    size_t folder = folder_length(name);
    int32_t found = -1;
    for (int32_t i = 0; i < Memory.files_end; ++i) {
        const MemoryFile& f = Memory.files[i];
        if (!f.used || folder_length(f.name) != folder || std::strncmp(f.name, name, folder) != 0 ||
            !same_letters(f.name + folder, name + folder))
            continue;
        if (found >= 0)
            return -1;
        found = i;
    }
    return found;
}

void
refuse(OpenFailure* why, int32_t refusal, int error)
{
    why->refusal = refusal;
    why->system_error = error;
    const char* text = std::strerror(error);
    std::strncpy(why->system_text, text, OPEN_FAILURE_TEXT_SIZE - 1);
    why->system_text[OPEN_FAILURE_TEXT_SIZE - 1] = '\0';
}

// Makes room for `wanted` bytes in file f; false past the limit or when no
// memory is had.
bool
reserve(MemoryFile& f, int64_t wanted)
{
    if (wanted > Memory.limit)
        return false;
    if (wanted <= f.capacity)
        return true;
    int64_t capacity = f.capacity < 256 ? 256 : f.capacity;
    while (capacity < wanted)
        capacity = capacity > Memory.limit / 2 ? Memory.limit : capacity * 2;
    if (static_cast<uint64_t>(capacity) > SIZE_MAX)
        return false;
    void* grown = f.bytes ? sys_realloc(f.bytes, static_cast<size_t>(capacity))
                          : sys_alloc(static_cast<size_t>(capacity));
    if (!grown)
        return false;
    f.bytes = static_cast<uint8_t*>(grown);
    f.capacity = capacity;
    return true;
}

// Sets the length, zero-filling what a shorter length left of the old bytes
// (they may be read again after the file grows).
bool
set_length(MemoryFile& f, int64_t length)
{
    if (!reserve(f, length))
        return false;
    if (length < f.length)
        std::memset(f.bytes + length, 0, static_cast<size_t>(f.length - length));
    f.length = length;
    return true;
}

void
drop_file(int32_t i)
{
    MemoryFile& f = Memory.files[i];
    sys_free(f.name);
    if (f.bytes)
        sys_free(f.bytes);
    f = MemoryFile{};
    while (Memory.files_end > 0 && !Memory.files[Memory.files_end - 1].used)
        --Memory.files_end;
}

int32_t
add_file(const char* name)
{
    for (int32_t i = 0; i < FILES_MAX; ++i) {
        MemoryFile& f = Memory.files[i];
        if (f.used)
            continue;
        size_t length = std::strlen(name);
        auto* copy = static_cast<char*>(sys_alloc(length + 1));
        if (!copy)
            return -1;
        std::memcpy(copy, name, length + 1);
        f = MemoryFile{};
        f.used = true;
        f.name = copy;
        if (i >= Memory.files_end)
            Memory.files_end = i + 1;
        return i;
    }
    return -1;
}

MemoryHandle*
handle_of(FileHandle file)
{
    if (file < MEMORY_HANDLE_BASE || file - MEMORY_HANDLE_BASE >= HANDLES_MAX)
        return nullptr;
    MemoryHandle* h = &Memory.handles[file - MEMORY_HANDLE_BASE];
    return h->used ? h : nullptr;
}

bool
new_handle(FileHandle* out, int32_t file, bool read_only)
{
    for (int32_t i = 0; i < HANDLES_MAX; ++i) {
        MemoryHandle& h = Memory.handles[i];
        if (h.used)
            continue;
        h = MemoryHandle{true, read_only, file, 0};
        ++Memory.files[file].opens;
        ++Memory.open_handles;
        *out = MEMORY_HANDLE_BASE + i;
        return true;
    }
    return false;
}

bool
overlap(uint32_t a, uint32_t a_length, uint32_t b, uint32_t b_length)
{
    uint64_t a_end = uint64_t{a} + a_length;
    uint64_t b_end = uint64_t{b} + b_length;
    return a < b_end && b < a_end;
}

}  // namespace

void
memory_files_use(bool on)
{
    Memory.active = on;
}

bool
memory_files_in_use()
{
    return Memory.active;
}

bool
memory_file_put(const char* name, const void* bytes, size_t size)
{
    if (!name || !*name || (size > 0 && !bytes))
        return false;
    int32_t i = find_exact(name);
    if (i >= 0 && Memory.files[i].opens > 0)
        return false;
    bool added = i < 0;
    if (added && (i = add_file(name)) < 0)
        return false;
    MemoryFile& f = Memory.files[i];
    if (static_cast<uint64_t>(size) > static_cast<uint64_t>(Memory.limit) || !set_length(f, 0) ||
        !set_length(f, static_cast<int64_t>(size))) {
        if (added)
            drop_file(i);
        return false;
    }
    if (size > 0)
        std::memcpy(f.bytes, bytes, size);
    return true;
}

const uint8_t*
memory_file_bytes(const char* name, int64_t* length)
{
    int32_t i = name ? find_exact(name) : -1;
    if (i < 0)
        return nullptr;
    if (length)
        *length = Memory.files[i].length;
    static const uint8_t none = 0;
    return Memory.files[i].bytes ? Memory.files[i].bytes : &none;
}

const char*
memory_file_match(const char* name)
{
    int32_t i = name ? find_file(name) : -1;
    return i >= 0 ? Memory.files[i].name : nullptr;
}

bool
memory_file_remove(const char* name)
{
    int32_t i = name ? find_exact(name) : -1;
    if (i < 0 || Memory.files[i].opens > 0)
        return false;
    drop_file(i);
    return true;
}

bool
memory_file_rename(const char* from, const char* to)
{
    if (!from || !to || !*to)
        return false;
    int32_t i = find_exact(from);
    int32_t j = find_exact(to);
    if (i < 0 || Memory.files[i].opens > 0 || (j >= 0 && Memory.files[j].opens > 0))
        return false;
    if (i == j)
        return true;
    size_t length = std::strlen(to);
    auto* copy = static_cast<char*>(sys_alloc(length + 1));
    if (!copy)
        return false;
    std::memcpy(copy, to, length + 1);
    if (j >= 0)
        drop_file(j);
    sys_free(Memory.files[i].name);
    Memory.files[i].name = copy;
    return true;
}

int32_t
memory_files_clear()
{
    int32_t staying = 0;
    for (int32_t i = 0; i < Memory.files_end; ++i) {
        if (!Memory.files[i].used)
            continue;
        if (Memory.files[i].opens > 0)
            ++staying;
        else
            drop_file(i);
    }
    return staying;
}

int32_t
memory_files_open_handles()
{
    return Memory.open_handles;
}

void
memory_files_set_limit(int64_t bytes)
{
    Memory.limit = bytes < 0 ? 0 : bytes;
}

bool
mf_open(FileHandle* out, const char* name, bool read_only, bool shared, OpenFailure* why)
{
    int32_t i = find_file(name);
    if (i < 0) {
        refuse(why, OPEN_REFUSAL_MISSING, ENOENT);
        return false;
    }
    MemoryFile& f = Memory.files[i];
    if (f.exclusive || (!shared && f.opens > 0)) {
        refuse(why, f.exclusive ? OPEN_REFUSAL_HELD_EXCLUSIVELY : OPEN_REFUSAL_OPEN_ELSEWHERE, EWOULDBLOCK);
        return false;
    }
    if (!new_handle(out, i, read_only)) {
        refuse(why, OPEN_REFUSAL_OTHER, EMFILE);
        return false;
    }
    f.exclusive = !shared;
    return true;
}

bool
mf_create(FileHandle* out, const char* name, OpenFailure* why)
{
    int32_t i = find_exact(name);
    if (i >= 0 && Memory.files[i].exclusive) {
        refuse(why, OPEN_REFUSAL_HELD_EXCLUSIVELY, EWOULDBLOCK);
        return false;
    }
    bool added = i < 0;
    if (added && (i = add_file(name)) < 0) {
        refuse(why, OPEN_REFUSAL_OTHER, ENOSPC);
        return false;
    }
    if (!new_handle(out, i, false)) {
        if (added)
            drop_file(i);
        refuse(why, OPEN_REFUSAL_OTHER, EMFILE);
        return false;
    }
    (void)set_length(Memory.files[i], 0);
    return true;
}

bool
mf_close(FileHandle file)
{
    MemoryHandle* h = handle_of(file);
    if (!h)
        return false;
    int32_t index = static_cast<int32_t>(file - MEMORY_HANDLE_BASE);
    // Closing releases every range the handle held.
    int32_t kept = 0;
    for (int32_t r = 0; r < Memory.range_count; ++r)
        if (Memory.ranges[r].handle != index)
            Memory.ranges[kept++] = Memory.ranges[r];
    Memory.range_count = kept;
    MemoryFile& f = Memory.files[h->file];
    --f.opens;
    f.exclusive = false;
    --Memory.open_handles;
    *h = MemoryHandle{};
    return true;
}

bool
mf_read(FileHandle file, void* buffer, uint32_t count, uint32_t* moved)
{
    *moved = 0;
    MemoryHandle* h = handle_of(file);
    if (!h)
        return false;
    const MemoryFile& f = Memory.files[h->file];
    if (h->at < f.length) {
        int64_t left = f.length - h->at;
        uint32_t n = left < count ? static_cast<uint32_t>(left) : count;
        std::memcpy(buffer, f.bytes + h->at, n);
        *moved = n;
        h->at += n;
    }
    return true;
}

bool
mf_write(FileHandle file, const void* buffer, uint32_t count, uint32_t* moved)
{
    *moved = 0;
    MemoryHandle* h = handle_of(file);
    if (!h || h->read_only)
        return false;
    MemoryFile& f = Memory.files[h->file];
    // What fits below the limit is written; nothing fitting is a refusal.
    int64_t room = Memory.limit - h->at;
    if (room <= 0)
        return count == 0;
    uint32_t n = room < count ? static_cast<uint32_t>(room) : count;
    int64_t end = h->at + n;
    if (end > f.length && !set_length(f, end))
        return false;
    std::memcpy(f.bytes + h->at, buffer, n);
    *moved = n;
    h->at = end;
    return true;
}

bool
mf_seek(FileHandle file, int64_t offset)
{
    MemoryHandle* h = handle_of(file);
    if (!h || offset < 0)
        return false;
    h->at = offset;
    return true;
}

bool
mf_tell(FileHandle file, int64_t* position)
{
    MemoryHandle* h = handle_of(file);
    if (!h)
        return false;
    *position = h->at;
    return true;
}

bool
mf_size(FileHandle file, int64_t* size)
{
    MemoryHandle* h = handle_of(file);
    if (!h)
        return false;
    *size = Memory.files[h->file].length;
    return true;
}

bool
mf_truncate(FileHandle file, int64_t length)
{
    MemoryHandle* h = handle_of(file);
    if (!h || h->read_only || length < 0)
        return false;
    return set_length(Memory.files[h->file], length);
}

bool
mf_flush(FileHandle file)
{
    return handle_of(file) != nullptr;
}

bool
mf_lock(FileHandle file, RangeLock kind, uint32_t offset, uint32_t length)
{
    MemoryHandle* h = handle_of(file);
    if (!h || length == 0)
        return false;
    int32_t index = static_cast<int32_t>(file - MEMORY_HANDLE_BASE);
    if (kind == RangeLock::UNLOCK) {
        // The file layer unlocks only ranges held exactly as locked.
        for (int32_t r = 0; r < Memory.range_count; ++r) {
            const MemoryRange& range = Memory.ranges[r];
            if (range.handle == index && range.offset == offset && range.length == length) {
                Memory.ranges[r] = Memory.ranges[--Memory.range_count];
                return true;
            }
        }
        return true;
    }
    // Read locks may overlap each other: those asked for as such, and, but
    // not on Windows, whose plain range locks are all exclusive, the locks
    // taken through handles open for reading only.
#ifdef _WIN32
    bool reading = kind == RangeLock::LOCK_SHARED;
#else
    bool reading = kind == RangeLock::LOCK_SHARED || h->read_only;
#endif
    for (int32_t r = 0; r < Memory.range_count; ++r) {
        const MemoryRange& range = Memory.ranges[r];
        if (range.handle == index || !overlap(range.offset, range.length, offset, length))
            continue;
        const MemoryHandle& other = Memory.handles[range.handle];
        if (other.file != h->file)
            continue;
        if (!(range.read && reading))
            return false;
    }
    if (Memory.range_count >= RANGES_MAX)
        return false;
    Memory.ranges[Memory.range_count++] = MemoryRange{index, offset, length, reading};
    return true;
}
