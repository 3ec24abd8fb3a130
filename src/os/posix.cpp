// The operating-system layer over POSIX: the system primitives under the
// file layer (os_platform.h). Memory and the process services are in
// posix_process.cpp.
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
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
    bool cached;  // reads go through the page cache (held exclusively)
    off_t at;
    off_t length;  // the length of an exclusively held file, else -1
    int64_t last_miss;  // page of the last read that missed the cache, else -1
    uint32_t ahead;     // pages that the next miss after last_miss reads
    bool writable;      // open for writing
    bool head_tried;    // the first page was mapped, or could not be
    uint8_t* head;      // the file's first head_length bytes, mapped shared
    uint32_t head_length;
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

void cache_forget_file(int fd);
void head_unmap(FilePosition* kept);

// length: the file's length when it is held exclusively, else -1.
void
keep_position(int fd, off_t length, bool writable)
{
    if (fd >= 0 && fd < POSITION_SLOTS)
        Positions[fd] = FilePosition{true, length >= 0, 0, length, -1, 0, writable, false, nullptr, 0};
}

void
forget_position(FileHandle file)
{
    if (file >= 0 && file < POSITION_SLOTS) {
        if (Positions[file].cached)
            cache_forget_file(static_cast<int>(file));
        head_unmap(&Positions[file]);
        Positions[file] = FilePosition{false, false, 0, -1, -1, 0, false, false, nullptr, 0};
    }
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

// ---- The page cache ----------------------------------------------------------
//
// A file held exclusively keeps the pages read from it: no other opener can
// change its bytes, so a page stays true until this layer writes or
// truncates the file, and both bring the cached pages up to date. Writes go
// to the file first and to the cache after (write-through): what a call
// wrote is in the file when the call returns, and a write the system
// refuses fails that call. Shared files are never cached.
//
// A page is CACHE_PAGE bytes at a multiple of CACHE_PAGE in the file; the
// pool of CACHE_PAGES is shared by every cached file and gives up its least
// recently used page. `valid` counts the bytes of the page that lie in the
// file: fewer than CACHE_PAGE only for the file's last page, whose end is
// the file's end. A miss reads the pages that the read asks for in one
// call; one at the page where the last miss of the same file left off reads
// ahead too, 2, 4, ... up to CACHE_AHEAD pages, so that a scan in file order
// costs one read per CACHE_AHEAD pages. The pages are as small as the
// blocks of the memo and index files (512 bytes), so that a random miss
// reads no more than the engine asked for, rounded to whole blocks. Reads of CACHE_BYPASS bytes or more go to
// the file itself (its bytes and the cache's are the same).
constexpr uint32_t CACHE_PAGE = 512;
constexpr uint32_t CACHE_PAGES = 2048;
constexpr uint32_t CACHE_BUCKETS = 4096;
constexpr uint32_t CACHE_AHEAD = 128;
constexpr uint32_t CACHE_BYPASS = 16384;
constexpr int32_t NO_PAGE = -1;

struct CachePage {
    int fd;          // -1: free
    int64_t page;    // file offset / CACHE_PAGE
    uint32_t valid;  // bytes of the page that the file holds
    int32_t newer, older;  // the use list
    int32_t next;          // the bucket's chain
};

struct PageCache {
    uint8_t* bytes;  // CACHE_PAGES x CACHE_PAGE, while `users` > 0
    int users;       // cached files open
    int32_t newest, oldest;
    int32_t buckets[CACHE_BUCKETS];
    CachePage pages[CACHE_PAGES];
};

PageCache Cache;

uint8_t*
page_bytes(int32_t i)
{
    return Cache.bytes + static_cast<size_t>(i) * CACHE_PAGE;
}

uint32_t
bucket_of(int fd, int64_t page)
{
    uint64_t h = static_cast<uint64_t>(page) * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(fd) * 0xC2B2AE3Dull;
    return static_cast<uint32_t>(h >> 40) % CACHE_BUCKETS;
}

int32_t
cache_find(int fd, int64_t page)
{
    for (int32_t i = Cache.buckets[bucket_of(fd, page)]; i != NO_PAGE; i = Cache.pages[i].next)
        if (Cache.pages[i].fd == fd && Cache.pages[i].page == page)
            return i;
    return NO_PAGE;
}

void
use_unlink(int32_t i)
{
    CachePage& p = Cache.pages[i];
    if (p.newer != NO_PAGE)
        Cache.pages[p.newer].older = p.older;
    else
        Cache.newest = p.older;
    if (p.older != NO_PAGE)
        Cache.pages[p.older].newer = p.newer;
    else
        Cache.oldest = p.newer;
    p.newer = p.older = NO_PAGE;
}

void
use_as_newest(int32_t i)
{
    CachePage& p = Cache.pages[i];
    p.older = Cache.newest;
    p.newer = NO_PAGE;
    if (Cache.newest != NO_PAGE)
        Cache.pages[Cache.newest].newer = i;
    Cache.newest = i;
    if (Cache.oldest == NO_PAGE)
        Cache.oldest = i;
}

void
use_as_oldest(int32_t i)
{
    CachePage& p = Cache.pages[i];
    p.newer = Cache.oldest;
    p.older = NO_PAGE;
    if (Cache.oldest != NO_PAGE)
        Cache.pages[Cache.oldest].older = i;
    Cache.oldest = i;
    if (Cache.newest == NO_PAGE)
        Cache.newest = i;
}

void
bucket_remove(int32_t i)
{
    CachePage& p = Cache.pages[i];
    for (int32_t* link = &Cache.buckets[bucket_of(p.fd, p.page)]; *link != NO_PAGE;
         link = &Cache.pages[*link].next) {
        if (*link == i) {
            *link = p.next;
            break;
        }
    }
    p.next = NO_PAGE;
    p.fd = -1;
}

// Frees page i; it is the first to be used again.
void
cache_drop(int32_t i)
{
    if (Cache.pages[i].fd >= 0)
        bucket_remove(i);
    use_unlink(i);
    use_as_oldest(i);
}

// The least recently used page, taken out of the cache and the use list.
int32_t
cache_take()
{
    int32_t i = Cache.oldest;
    if (Cache.pages[i].fd >= 0)
        bucket_remove(i);
    use_unlink(i);
    return i;
}

void
cache_hold(int32_t i, int fd, int64_t page, uint32_t valid)
{
    CachePage& p = Cache.pages[i];
    p.fd = fd;
    p.page = page;
    p.valid = valid;
    uint32_t b = bucket_of(fd, page);
    p.next = Cache.buckets[b];
    Cache.buckets[b] = i;
    use_as_newest(i);
}

// A file joins the cache; false when the pool cannot be had (the file is
// then read directly).
bool
cache_join()
{
    if (Cache.users == 0) {
        Cache.bytes = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(CACHE_PAGES) * CACHE_PAGE));
        if (!Cache.bytes)
            return false;
        Cache.newest = Cache.oldest = NO_PAGE;
        for (uint32_t b = 0; b < CACHE_BUCKETS; ++b)
            Cache.buckets[b] = NO_PAGE;
        for (uint32_t i = 0; i < CACHE_PAGES; ++i) {
            Cache.pages[i] = CachePage{-1, 0, 0, NO_PAGE, NO_PAGE, NO_PAGE};
            use_as_newest(static_cast<int32_t>(i));
        }
    }
    ++Cache.users;
    return true;
}

// The file's pages leave the cache; so does the file.
void
cache_forget_file(int fd)
{
    for (uint32_t i = 0; i < CACHE_PAGES; ++i)
        if (Cache.pages[i].fd == fd)
            cache_drop(static_cast<int32_t>(i));
    if (--Cache.users == 0) {
        std::free(Cache.bytes);
        Cache.bytes = nullptr;
    }
}

// The file is read directly from now on: what the cache holds of it may no
// longer be what the file holds.
void
cache_stop(int fd, FilePosition* kept)
{
    if (kept->cached)
        cache_forget_file(fd);
    kept->cached = false;
}

// Reads up to `count` pages from `first` on into the cache with one call,
// stopping at the file's end and at a page the cache holds already. Returns
// the first page's slot, or NO_PAGE when the system refused the read or
// there is no byte there; *filled is the number of pages read.
int32_t
cache_fill(int fd, const FilePosition* kept, int64_t first, uint32_t count, uint32_t* filled)
{
    *filled = 0;
    int64_t last = (kept->length - 1) / CACHE_PAGE;
    if (first > last)
        return NO_PAGE;
    if (static_cast<int64_t>(count) > last - first + 1)
        count = static_cast<uint32_t>(last - first + 1);
    uint32_t n = 1;
    while (n < count && cache_find(fd, first + n) == NO_PAGE)
        ++n;
    int32_t slots[CACHE_AHEAD];
    struct iovec parts[CACHE_AHEAD];
    for (uint32_t k = 0; k < n; ++k) {
        slots[k] = cache_take();
        parts[k].iov_base = page_bytes(slots[k]);
        parts[k].iov_len = CACHE_PAGE;
    }
    ssize_t got = -1;
    do {
        got = ::preadv(fd, parts, static_cast<int>(n), static_cast<off_t>(first) * CACHE_PAGE);
    } while (got < 0 && errno == EINTR);
    for (uint32_t k = 0; k < n; ++k) {
        int64_t left = got - static_cast<int64_t>(k) * CACHE_PAGE;
        if (left <= 0) {
            use_as_oldest(slots[k]);
            continue;
        }
        cache_hold(slots[k], fd, first + k, left >= CACHE_PAGE ? CACHE_PAGE : static_cast<uint32_t>(left));
        ++*filled;
    }
    return *filled > 0 ? slots[0] : NO_PAGE;
}

// A read of a cached file at its position; the same results as sys_read.
bool
cache_read(int fd, FilePosition* kept, uint8_t* out, uint32_t count, uint32_t* moved)
{
    *moved = 0;
    if (kept->at >= kept->length)
        return true;
    if (static_cast<int64_t>(count) > kept->length - kept->at)
        count = static_cast<uint32_t>(kept->length - kept->at);
    uint32_t done = 0;
    bool refilled = false;
    while (done < count) {
        off_t at = kept->at + done;
        int64_t page = at / CACHE_PAGE;
        uint32_t in = static_cast<uint32_t>(at % CACHE_PAGE);
        int32_t i = cache_find(fd, page);
        if (i != NO_PAGE && in >= Cache.pages[i].valid) {
            // Shorter than the file: read again (once).
            cache_drop(i);
            i = NO_PAGE;
            if (refilled)
                break;
            refilled = true;
        }
        if (i == NO_PAGE) {
            uint32_t run = 1;
            if (page == kept->last_miss) {
                kept->ahead = kept->ahead >= CACHE_AHEAD / 2 ? CACHE_AHEAD : kept->ahead * 2;
                run = kept->ahead;
            } else {
                kept->ahead = 1;
            }
            uint32_t asked = static_cast<uint32_t>((in + (count - done) + CACHE_PAGE - 1) / CACHE_PAGE);
            if (run < asked)
                run = asked > CACHE_AHEAD ? CACHE_AHEAD : asked;
            uint32_t filled = 0;
            i = cache_fill(fd, kept, page, run, &filled);
            kept->last_miss = page + filled;
            if (i == NO_PAGE) {
                if (done == 0 && filled == 0 && kept->at < kept->length)
                    return false;
                break;
            }
            if (in >= Cache.pages[i].valid)
                continue;
        } else {
            use_unlink(i);
            use_as_newest(i);
        }
        uint32_t n = Cache.pages[i].valid - in;
        if (n > count - done)
            n = count - done;
        std::memcpy(out + done, page_bytes(i) + in, n);
        done += n;
    }
    kept->at += done;
    *moved = done;
    return true;
}

// The bytes of [at, at + count) reached the file: the cached pages over
// them take them too. A page whose bytes would not join up with what it
// holds is dropped.
void
cache_wrote(int fd, off_t at, const uint8_t* bytes, uint32_t count)
{
    if (count == 0)
        return;
    off_t end = at + static_cast<off_t>(count);
    for (int64_t page = at / CACHE_PAGE; page <= (end - 1) / CACHE_PAGE; ++page) {
        int32_t i = cache_find(fd, page);
        if (i == NO_PAGE)
            continue;
        off_t start = static_cast<off_t>(page) * CACHE_PAGE;
        uint32_t from = static_cast<uint32_t>((at > start ? at : start) - start);
        uint32_t to = static_cast<uint32_t>((end < start + CACHE_PAGE ? end : start + CACHE_PAGE) - start);
        CachePage& p = Cache.pages[i];
        if (from > p.valid) {
            cache_drop(i);
            continue;
        }
        std::memcpy(page_bytes(i) + from, bytes + (start + from - at), to - from);
        if (to > p.valid)
            p.valid = to;
    }
}

// Drops the cached pages over [at, at + count).
void
cache_drop_range(int fd, off_t at, uint32_t count)
{
    off_t end = at + static_cast<off_t>(count);
    for (int64_t page = at / CACHE_PAGE; count > 0 && page <= (end - 1) / CACHE_PAGE; ++page) {
        int32_t i = cache_find(fd, page);
        if (i != NO_PAGE)
            cache_drop(i);
    }
}

// The file now ends at `length` (cut off, or grown with zeros from `old`).
void
cache_cut(int fd, off_t old, off_t length)
{
    if (length >= old) {
        // Only the page that held the old end can be cached: it gains zeros.
        int32_t i = old % CACHE_PAGE ? cache_find(fd, old / CACHE_PAGE) : NO_PAGE;
        if (i != NO_PAGE) {
            CachePage& p = Cache.pages[i];
            off_t start = static_cast<off_t>(p.page) * CACHE_PAGE;
            uint32_t now = length - start >= CACHE_PAGE ? CACHE_PAGE : static_cast<uint32_t>(length - start);
            if (start + p.valid == old && now > p.valid) {
                std::memset(page_bytes(i) + p.valid, 0, now - p.valid);
                p.valid = now;
            } else if (start + p.valid != old) {
                cache_drop(i);
            }
        }
        return;
    }
    for (uint32_t k = 0; k < CACHE_PAGES; ++k) {
        CachePage& p = Cache.pages[k];
        if (p.fd != fd)
            continue;
        off_t start = static_cast<off_t>(p.page) * CACHE_PAGE;
        int32_t i = static_cast<int32_t>(k);
        if (start >= length) {
            cache_drop(i);
            continue;
        }
        uint32_t now = length - start >= CACHE_PAGE ? CACHE_PAGE : static_cast<uint32_t>(length - start);
        if (now < p.valid) {
            p.valid = now;
        } else if (now > p.valid) {
            // The zeros that the file gained, where the page ended with it.
            if (start + p.valid == old) {
                std::memset(page_bytes(i) + p.valid, 0, now - p.valid);
                p.valid = now;
            } else {
                cache_drop(i);
            }
        }
    }
}

// ---- The first page ------------------------------------------------------------
//
// The header of a table, memo or index file lies in its first bytes and is
// rewritten by most calls that change the file: a memo file's next free
// block after every new memo, a table's record count, an index file's
// counters. For a file held exclusively and open for writing, a write that
// lies wholly inside the file's first page goes through a shared mapping of
// that page: its bytes are in the system's copy of the file when the write
// returns, as with a write call (other processes read them, a crash of this
// process loses none, a flush writes them to disk), without a system call.
// Before the page is mapped its blocks are allocated (posix_fallocate over
// bytes the file already holds, so its length stays), so that a store into
// it never needs disk space that might be missing, which the system would
// answer with SIGBUS instead of a failed write. A truncation that cuts into
// the page unmaps it; it is mapped again at the next write there.
bool
head_ready(int fd, FilePosition* kept, off_t end)
{
    if (!kept->head && !kept->head_tried && kept->writable && kept->length > 0) {
        kept->head_tried = true;
        long page = ::sysconf(_SC_PAGESIZE);
        off_t span = page > 0 ? static_cast<off_t>(page) : 4096;
        if (span > kept->length)
            span = kept->length;
        if (::posix_fallocate(fd, 0, span) == 0) {
            void* at = ::mmap(nullptr, static_cast<size_t>(span), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (at != MAP_FAILED) {
                kept->head = static_cast<uint8_t*>(at);
                kept->head_length = static_cast<uint32_t>(span);
            }
        }
    }
    return kept->head && end <= static_cast<off_t>(kept->head_length) && end <= kept->length;
}

void
head_unmap(FilePosition* kept)
{
    if (kept->head)
        ::munmap(kept->head, kept->head_length);
    kept->head = nullptr;
    kept->head_length = 0;
    kept->head_tried = false;
}

// Writes all `count` bytes at `at`; *done is what arrived.
bool
write_at(int fd, const uint8_t* bytes, uint32_t count, off_t at, uint32_t* done)
{
    *done = 0;
    while (*done < count) {
        ssize_t n = ::pwrite(fd, bytes + *done, count - *done, at + *done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        *done += static_cast<uint32_t>(n);
    }
    return true;
}

// A write to a file held exclusively, whose length is known. The part that
// extends the file goes first, and when the system refuses any of it (a
// full disk, a file-size limit) the file is cut back to its old length: a
// failed extension leaves nothing of the call in the file. Then the part
// over the file's bytes; the cache takes the bytes once they are there.
bool
held_write(int fd, FilePosition* kept, const uint8_t* bytes, uint32_t count, uint32_t* moved)
{
    *moved = 0;
    off_t at = kept->at;
    off_t old = kept->length;
    uint32_t inside = at >= old ? 0 : (old - at >= static_cast<off_t>(count) ? count : static_cast<uint32_t>(old - at));
    uint32_t done = 0;
    if (inside == count && head_ready(fd, kept, at + static_cast<off_t>(count))) {
        std::memcpy(kept->head + at, bytes, count);
        if (kept->cached)
            cache_wrote(fd, at, bytes, count);
        kept->at = at + static_cast<off_t>(count);
        *moved = count;
        return true;
    }
    if (inside < count) {
        if (!write_at(fd, bytes + inside, count - inside, at + inside, &done)) {
            if (done > 0) {
                if (::ftruncate(fd, old) != 0) {
                    // What the file holds now is unknown.
                    cache_stop(fd, kept);
                    kept->length = -1;
                }
            }
            return false;
        }
        kept->length = at + static_cast<off_t>(count);
    }
    if (inside > 0 && !write_at(fd, bytes, inside, at, &done)) {
        if (kept->cached)
            cache_drop_range(fd, at, count);
        return false;
    }
    if (kept->cached)
        cache_wrote(fd, at, bytes, count);
    kept->at = at + static_cast<off_t>(count);
    *moved = count;
    return true;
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
    keep_position(fd, length, !read_only);
    if (length >= 0 && fd < POSITION_SLOTS && !cache_join())
        Positions[fd].cached = false;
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
    keep_position(fd, -1, true);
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
    if (kept && kept->cached && count < CACHE_BYPASS)
        return cache_read(descriptor(file), kept, static_cast<uint8_t*>(buffer), count, moved);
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
    if (kept && kept->length >= 0)
        return held_write(descriptor(file), kept, static_cast<const uint8_t*>(buffer), count, moved);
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
        if (kept) {
            cache_stop(descriptor(file), kept);
            kept->length = -1;
        }
        return false;
    }
    if (kept && kept->length >= 0) {
        if (kept->cached)
            cache_cut(descriptor(file), kept->length, static_cast<off_t>(length));
        kept->length = length;
    }
    if (kept && kept->head && length < static_cast<int64_t>(kept->head_length))
        head_unmap(kept);
    return true;
}

void
sys_forget_kept(FileHandle file)
{
    FilePosition* kept = kept_position(file);
    if (!kept || kept->length < 0)
        return;
    head_unmap(kept);
    if (kept->cached)
        for (uint32_t i = 0; i < CACHE_PAGES; ++i)
            if (Cache.pages[i].fd == descriptor(file))
                cache_drop(static_cast<int32_t>(i));
    struct stat info;
    if (::fstat(descriptor(file), &info) == 0) {
        kept->length = info.st_size;
    } else {
        cache_stop(descriptor(file), kept);
        kept->length = -1;
    }
}

bool
sys_flush(FileHandle file)
{
    return ::fsync(descriptor(file)) == 0;
}

bool
sys_lock(FileHandle file, RangeLock kind, uint32_t offset, uint32_t length)
{
    int fd = descriptor(file);
    struct flock range;
    std::memset(&range, 0, sizeof range);
    if (kind == RangeLock::LOCK_SHARED) {
        range.l_type = F_RDLCK;
    } else if (kind == RangeLock::LOCK) {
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
