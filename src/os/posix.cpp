// The operating-system layer over POSIX: the system primitives under the
// file layer (os_platform.h), memory, and the process services.
//
// Sharing: an exclusive open holds flock(LOCK_EX) on its descriptor and a
// shared open (or a create) flock(LOCK_SH), both without waiting, so a second
// exclusive open of a file, in this process or another, is refused.
// Byte ranges: open-file-description locks (F_OFD_SETLK), never waiting, so
// an overlapping range held through another descriptor is refused at once.
// The system would merge a range with one this descriptor already holds (and
// a later unlock of either would free bytes the other still covers), so such
// a range is refused by the file layer before it asks (see file.cpp).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/core.h"
#include "os/os_platform.h"

// 64-bit positions in the 32-bit builds too (the build defines
// _FILE_OFFSET_BITS=64 for every source).
static_assert(sizeof(off_t) == 8, "file positions past 2 GiB need a 64-bit off_t");

static int
descriptor(FileHandle file)
{
    return static_cast<int>(file);
}

// File positions. Every file that this layer opens or creates keeps its
// position here instead of in the system: reads and writes go to the file at
// that position with pread and pwrite, so that a seek, a tell or a size
// costs no system call of its own. Each open has its own descriptor and
// nothing else reads the system's position of it, so what reaches the file
// and what file_tell reports are the same as with the system's position.
// Descriptors beyond the table, and those not opened here, use the system's
// own position.
//
// A file opened exclusively also keeps its length here: no other opener can
// hold it, so its length changes only through this layer's writes and
// truncations, and file_size needs no system call. Shared files ask the
// system every time, since other processes may extend them.
namespace {

struct FilePosition {
    bool kept;
    off_t at;
    off_t length;  // the length of an exclusively held file, else -1
};

constexpr int POSITION_SLOTS = 4096;
FilePosition Positions[POSITION_SLOTS];

FilePosition*
kept_position(FileHandle file)
{
    if (file < 0 || file >= POSITION_SLOTS || !Positions[file].kept)
        return nullptr;
    return &Positions[file];
}

// length: the file's length when it is held exclusively, else -1.
void
keep_position(int fd, off_t length)
{
    if (fd >= 0 && fd < POSITION_SLOTS)
        Positions[fd] = FilePosition{true, 0, length};
}

void
forget_position(FileHandle file)
{
    if (file >= 0 && file < POSITION_SLOTS)
        Positions[file] = FilePosition{false, 0, -1};
}

// A write of `count` bytes at `at` reached the file.
void
note_written(FilePosition* kept, off_t at, uint32_t count)
{
    if (kept && kept->length >= 0 && at + static_cast<off_t>(count) > kept->length)
        kept->length = at + static_cast<off_t>(count);
}

// Moves the position of `file` to `offset`; false when the system refuses.
bool
move_to(FileHandle file, off_t offset)
{
    if (FilePosition* kept = kept_position(file)) {
        kept->at = offset;
        return true;
    }
    return ::lseek(descriptor(file), offset, SEEK_SET) >= 0;
}

// The position of `file`, or -1 when the system refuses to tell it.
off_t
position_of(FileHandle file)
{
    if (const FilePosition* kept = kept_position(file))
        return kept->at;
    return ::lseek(descriptor(file), 0, SEEK_CUR);
}

// Companion files in another letter case. Tables from DOS and Windows carry
// their names in upper case, while a host (or the name derived for an index
// file) may spell them otherwise; on a file system that tells cases apart the
// exact name then does not exist. The last part of the name is looked up in
// its folder without regard to ASCII letter case (the letters of DOS names;
// other bytes must match exactly). Only one regular file may match: with two
// or more (TEST.MDX and test.mdx), none is chosen. The folder part is used as
// given.
constexpr size_t NAME_CAPACITY = 4096;

bool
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

// The name of the one regular file in the folder of `name` whose last part
// matches it without regard to case, into `found`; false when there is none,
// or more than one.
bool
find_in_any_case(const char* name, char* found, size_t capacity)
{
    const char* slash = std::strrchr(name, '/');
    const char* base = slash ? slash + 1 : name;
    size_t folder_length = slash ? static_cast<size_t>(slash - name) + 1 : 0;
    size_t base_length = std::strlen(base);
    if (base_length == 0 || folder_length + base_length >= capacity)
        return false;
    char folder[NAME_CAPACITY];
    if (folder_length == 0) {
        std::strcpy(folder, ".");
    } else {
        std::memcpy(folder, name, folder_length);
        folder[folder_length] = '\0';
    }
    DIR* dir = ::opendir(folder);
    if (!dir)
        return false;
    int matches = 0;
    while (const struct dirent* entry = ::readdir(dir)) {
        if (std::strlen(entry->d_name) != base_length || !same_letters(entry->d_name, base))
            continue;
        struct stat info;
        if (::fstatat(::dirfd(dir), entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (++matches > 1)
            break;
        std::memcpy(found, name, folder_length);
        std::memcpy(found + folder_length, entry->d_name, base_length + 1);
    }
    ::closedir(dir);
    return matches == 1;
}

}  // namespace

// Fills *why for a refusal of the system with error `error`.
static void
refuse(OpenFailure* why, int32_t refusal, int error)
{
    why->refusal = refusal;
    why->system_error = error;
    const char* text = std::strerror(error);
    std::strncpy(why->system_text, text, OPEN_FAILURE_TEXT_SIZE - 1);
    why->system_text[OPEN_FAILURE_TEXT_SIZE - 1] = '\0';
}

// The refusal that an error of open(2) stands for.
static int32_t
refusal_of(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR: return OPEN_REFUSAL_MISSING;
    case EACCES:
    case EPERM: return OPEN_REFUSAL_PERMISSION;
    case EROFS: return OPEN_REFUSAL_READ_ONLY_MEDIUM;
    case EISDIR: return OPEN_REFUSAL_DIRECTORY;
    case ETXTBSY: return OPEN_REFUSAL_OPEN_ELSEWHERE;
    default: return OPEN_REFUSAL_OTHER;
    }
}

// flock refused `sharing` on fd: another opener holds the file. Asking for a
// shared hold tells which kind: refused too, the other holds it exclusively;
// granted, the other has it open shared (and only an exclusive open was
// refused). The probe's hold goes with the descriptor.
static void
refuse_held(OpenFailure* why, int fd, int sharing, int error)
{
    if (error != EWOULDBLOCK) {
        refuse(why, OPEN_REFUSAL_OTHER, error);
        return;
    }
    bool held_exclusively = sharing == LOCK_SH || ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    refuse(why, held_exclusively ? OPEN_REFUSAL_HELD_EXCLUSIVELY : OPEN_REFUSAL_OPEN_ELSEWHERE, error);
}

bool
sys_open(FileHandle* out, const char* name, bool read_only, bool shared, OpenFailure* why)
{
    int access = read_only ? O_RDONLY : O_RDWR;
    int sharing = shared ? LOCK_SH : LOCK_EX;
    int fd = ::open(name, access | O_CLOEXEC);
    int error = errno;
    if (fd < 0 && error == ENOENT) {
        char other[NAME_CAPACITY];
        if (find_in_any_case(name, other, sizeof other)) {
            fd = ::open(other, access | O_CLOEXEC);
            error = errno;
        }
    }
    if (fd < 0) {
        refuse(why, refusal_of(error), error);
        return false;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        refuse(why, OPEN_REFUSAL_OTHER, errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        refuse(why, S_ISDIR(info.st_mode) ? OPEN_REFUSAL_DIRECTORY : OPEN_REFUSAL_NOT_A_FILE,
               S_ISDIR(info.st_mode) ? EISDIR : ENODEV);
        ::close(fd);
        return false;
    }
    if (::flock(fd, sharing | LOCK_NB) != 0) {
        refuse_held(why, fd, sharing, errno);
        ::close(fd);
        return false;
    }
    // The length is taken once the lock is held: nobody changes it after.
    off_t length = -1;
    if (sharing == LOCK_EX && ::fstat(fd, &info) == 0)
        length = info.st_size;
    keep_position(fd, length);
    *out = fd;
    return true;
}

bool
sys_create(FileHandle* out, const char* name, OpenFailure* why)
{
    int fd = ::open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        int error = errno;
        refuse(why, refusal_of(error), error);
        return false;
    }
    // Refused while another opener holds the file exclusively.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        refuse_held(why, fd, LOCK_SH, errno);
        ::close(fd);
        return false;
    }
    if (::ftruncate(fd, 0) != 0) {
        refuse(why, OPEN_REFUSAL_OTHER, errno);
        ::close(fd);
        return false;
    }
    keep_position(fd, -1);
    *out = fd;
    return true;
}

bool
sys_close(FileHandle file)
{
    forget_position(file);
    return ::close(descriptor(file)) == 0;
}

bool
sys_read(FileHandle file, void* buffer, uint32_t count, uint32_t* moved)
{
    FilePosition* kept = kept_position(file);
    ssize_t n = -1;
    do {
        n = kept ? ::pread(descriptor(file), buffer, count, kept->at) : ::read(descriptor(file), buffer, count);
    } while (n < 0 && errno == EINTR);
    *moved = n > 0 ? static_cast<uint32_t>(n) : 0;
    if (kept)
        kept->at += *moved;
    return n >= 0;
}

bool
sys_write(FileHandle file, const void* buffer, uint32_t count, uint32_t* moved)
{
    FilePosition* kept = kept_position(file);
    ssize_t n = -1;
    do {
        n = kept ? ::pwrite(descriptor(file), buffer, count, kept->at) : ::write(descriptor(file), buffer, count);
    } while (n < 0 && errno == EINTR);
    *moved = n > 0 ? static_cast<uint32_t>(n) : 0;
    if (kept) {
        note_written(kept, kept->at, *moved);
        kept->at += *moved;
    }
    return n >= 0;
}

bool
sys_seek(FileHandle file, int64_t offset)
{
    return move_to(file, static_cast<off_t>(offset));
}

bool
sys_tell(FileHandle file, int64_t* position)
{
    off_t at = position_of(file);
    if (at < 0)
        return false;
    *position = static_cast<int64_t>(at);
    return true;
}

bool
sys_size(FileHandle file, int64_t* size)
{
    int fd = descriptor(file);
    off_t end = -1;
    if (const FilePosition* kept = kept_position(file)) {
        struct stat info;
        if (kept->length >= 0)
            end = kept->length;
        else if (::fstat(fd, &info) == 0)
            end = info.st_size;
    } else {
        off_t here = ::lseek(fd, 0, SEEK_CUR);
        if (here < 0)
            return false;
        end = ::lseek(fd, 0, SEEK_END);
        (void)::lseek(fd, here, SEEK_SET);
    }
    if (end < 0)
        return false;
    *size = static_cast<int64_t>(end);
    return true;
}

bool
sys_truncate(FileHandle file, int64_t length)
{
    FilePosition* kept = kept_position(file);
    if (::ftruncate(descriptor(file), static_cast<off_t>(length)) != 0) {
        // What the system made of the file is unknown now: ask it next time.
        if (kept)
            kept->length = -1;
        return false;
    }
    if (kept && kept->length >= 0)
        kept->length = length;
    return true;
}

bool
sys_flush(FileHandle file)
{
    return ::fsync(descriptor(file)) == 0;
}

bool
sys_lock(FileHandle file, bool lock, uint32_t offset, uint32_t length)
{
    int fd = descriptor(file);
    struct flock range;
    std::memset(&range, 0, sizeof range);
    if (lock) {
        // A descriptor open for reading only cannot hold a write lock.
        int access = ::fcntl(fd, F_GETFL);
        range.l_type = (access >= 0 && (access & O_ACCMODE) == O_RDONLY) ? F_RDLCK : F_WRLCK;
    } else {
        range.l_type = F_UNLCK;
    }
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(offset);
    range.l_len = static_cast<off_t>(length);
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

// ---- Memory ---------------------------------------------------------------
//
// Every block carries its size in a header before the address handed out, so
// that sys_realloc can zero-fill what it adds.

namespace {
constexpr size_t BLOCK_HEADER = 16;
constexpr size_t SMALL_BLOCK = 1024;  // header included
}  // namespace

void*
sys_alloc(size_t size)
{
    if (size > SIZE_MAX - BLOCK_HEADER)
        return nullptr;
    // Small blocks (a memo text handed to the host, one per record read)
    // are zeroed here after the size: the C library's calloc passes by its
    // fast cache of freed small blocks, malloc takes from it. Large ones
    // keep calloc, which gets fresh zeroed pages without touching them.
    size_t total = size + BLOCK_HEADER;
    uint8_t* raw = nullptr;
    if (total <= SMALL_BLOCK) {
        raw = static_cast<uint8_t*>(std::malloc(total));
        if (!raw)
            return nullptr;
        std::memcpy(raw, &size, sizeof size);
        std::memset(raw + sizeof size, 0, total - sizeof size);
    } else {
        raw = static_cast<uint8_t*>(std::calloc(1, total));
        if (!raw)
            return nullptr;
        std::memcpy(raw, &size, sizeof size);
    }
    return raw + BLOCK_HEADER;
}

void*
sys_realloc(void* block, size_t size)
{
    if (size > SIZE_MAX - BLOCK_HEADER)
        return nullptr;
    uint8_t* raw = static_cast<uint8_t*>(block) - BLOCK_HEADER;
    size_t old_size = 0;
    std::memcpy(&old_size, raw, sizeof old_size);
    auto* grown = static_cast<uint8_t*>(std::realloc(raw, size + BLOCK_HEADER));
    if (!grown)
        return nullptr;
    if (size > old_size)
        std::memset(grown + BLOCK_HEADER + old_size, 0, size - old_size);
    std::memcpy(grown, &size, sizeof size);
    return grown + BLOCK_HEADER;
}

void
sys_free(void* block)
{
    std::free(static_cast<uint8_t*>(block) - BLOCK_HEADER);
}

// ---- Process, date, resources, modules -----------------------------------

int32_t
os_raise_file_limit(int32_t wanted)
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return wanted;
    if (wanted <= 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= static_cast<rlim_t>(wanted))
        return wanted;
    rlim_t target = static_cast<rlim_t>(wanted);
    if (limit.rlim_max != RLIM_INFINITY && target > limit.rlim_max)
        target = limit.rlim_max;
    rlim_t before = limit.rlim_cur;
    limit.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return static_cast<int32_t>(before);
    return static_cast<int32_t>(target);
}

void
os_local_date(int32_t* year, int32_t* month, int32_t* day, int32_t* weekday)
{
    std::time_t now = std::time(nullptr);
    struct tm local;
    std::memset(&local, 0, sizeof local);
    ::localtime_r(&now, &local);
    *year = local.tm_year + 1900;
    *month = local.tm_mon + 1;
    *day = local.tm_mday;
    *weekday = local.tm_wday;
}

bool
os_load_string(int32_t id, char* buffer, size_t capacity)
{
    const char* text = eng_text_by_id(id);
    if (!text || capacity == 0)
        return false;
    size_t n = std::strlen(text);
    if (n > capacity - 1)
        n = capacity - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return true;
}

// The host announces its language by setting an environment variable named
// as the language's atom.
bool
os_find_atom(const char* name)
{
    return std::getenv(name) != nullptr;
}

// The language part of the user's locale: the first of LC_ALL, LC_MESSAGES
// and LANG that is set decides; its letters before "_", "." or "@" are the
// value. "C" and "POSIX" name no language, nor does a value with anything
// but letters and digits there (the value becomes part of a file name).
void
os_profile_language(char* buffer, size_t capacity)
{
    if (capacity == 0)
        return;
    buffer[0] = '\0';
    const char* value = nullptr;
    static constexpr const char* VARIABLES[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* name : VARIABLES) {
        const char* v = std::getenv(name);
        if (v && *v) {
            value = v;
            break;
        }
    }
    if (!value)
        return;
    size_t n = std::strcspn(value, "_.@");
    if (n >= capacity)
        n = capacity - 1;
    std::memcpy(buffer, value, n);
    buffer[n] = '\0';
    for (size_t i = 0; i < n; ++i) {
        char c = buffer[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            buffer[0] = '\0';
    }
    if (std::strcmp(buffer, "C") == 0 || std::strcmp(buffer, "POSIX") == 0)
        buffer[0] = '\0';
}

bool
os_module_file_name(char* buffer, size_t capacity)
{
    Dl_info info;
    std::memset(&info, 0, sizeof info);
    if (capacity == 0 || ::dladdr(reinterpret_cast<void*>(&os_module_file_name), &info) == 0 ||
        !info.dli_fname)
        return false;
    size_t n = std::strlen(info.dli_fname);
    if (n >= capacity)
        return false;
    std::memcpy(buffer, info.dli_fname, n + 1);
    return true;
}

const char*
os_library_extension()
{
    return ".so";
}

ModuleHandle
os_load_library(const char* path)
{
    return ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void*
os_find_symbol(ModuleHandle module, const char* name)
{
    return module ? ::dlsym(module, name) : nullptr;
}

void
os_unload_library(ModuleHandle module)
{
    if (module)
        ::dlclose(module);
}
