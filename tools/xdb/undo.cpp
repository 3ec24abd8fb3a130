// The undo image of `xdb import`: the parts of a table's files that an
// import can change, taken before it writes and put back when it fails.
//
// The journal, NAME.dbf.undo, is text lines and counted byte strings:
//
//   xdb import undo 1
//   pid N
//   table PATH-LENGTH PATH, then TABLE-LENGTH RECORDS-END
//   bytes N, then N bytes: the table header; again: the table's tail
//   memo PATH-LENGTH PATH (length 0: none), then MEMO-LENGTH RUN-COUNT
//   bytes N: the memo header; then per run OFFSET and bytes N: its head
//   index PATH-LENGTH PATH, then copy PATH-LENGTH PATH (length 0: none)
//   end
//
// A journal without its last line was left before the import wrote
// anything.
#include "undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "windows_services.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace xdbtool {

namespace {

namespace fs = std::filesystem;

// The system's file services by UTF-8 names.
int
open_named(const std::string& name, int flags, int mode = 0)
{
#ifdef _WIN32
    return windows::open_file(name, flags, mode != 0 ? mode : 0666);
#else
    return ::open(name.c_str(), flags, mode);
#endif
}

ssize_t
positioned_read(int fd, void* buffer, size_t count, off_t offset)
{
#ifdef _WIN32
    return windows::read_at(fd, buffer, count, offset);
#else
    return ::pread(fd, buffer, count, offset);
#endif
}

ssize_t
positioned_write(int fd, const void* buffer, size_t count, off_t offset)
{
#ifdef _WIN32
    return windows::write_at(fd, buffer, count, offset);
#else
    return ::pwrite(fd, buffer, count, offset);
#endif
}

int
sync_file(int fd)
{
#ifdef _WIN32
    return windows::sync(fd);
#else
    return ::fsync(fd);
#endif
}

// A file descriptor closed with its scope.
struct Descriptor {
    int fd;
    explicit Descriptor(int d) : fd(d) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

int64_t
length_of(int fd)
{
    struct stat info;
    return ::fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

// Up to `count` bytes at `offset`; fewer at the end of the file.
bool
read_at(int fd, int64_t offset, size_t count, std::string& out)
{
    out.assign(count, '\0');
    size_t done = 0;
    while (done < count) {
        ssize_t n = positioned_read(fd, out.data() + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return true;
}

bool
write_at(int fd, int64_t offset, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = positioned_write(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

constexpr const char* JOURNAL_MAGIC = "xdb import undo 1";
constexpr const char* JOURNAL_END = "end";
constexpr size_t MEMO_HEADER_SIZE = 512;
constexpr size_t TABLE_HEADER_SIZE = 32;
constexpr size_t RUN_HEAD_SIZE = 8;
// A journal is small: headers, run heads and the bytes after the records.
constexpr int64_t JOURNAL_MAX = 64 * 1024 * 1024;

uint32_t
u32le(const std::string& bytes, size_t at)
{
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

// The free runs of a counted memo file, in chain order: each run's first
// block starts with the next run's block and the run's length. The walk
// ends at a block past the file and takes no more steps than the file has
// blocks.
void
take_memo_runs(int fd, uint32_t block_size, int64_t length, UndoImage& image)
{
    if (block_size == 0 || image.memo_header.size() < 4)
        return;
    int64_t blocks = (length + block_size - 1) / block_size;
    uint32_t run = u32le(image.memo_header, 0);
    for (int64_t steps = 0; run > 0 && run < blocks && steps < blocks; ++steps) {
        int64_t at = static_cast<int64_t>(run) * block_size;
        std::string head;
        if (!read_at(fd, at, RUN_HEAD_SIZE, head) || head.size() < RUN_HEAD_SIZE)
            return;
        image.memo_runs.emplace_back(at, head);
        run = u32le(head, 0);
    }
}

std::string
system_error(const std::string& path)
{
    return path + ": " + std::strerror(errno);
}

// A write lock on the whole journal, refused at once while another process
// holds it.
bool
lock_journal(int fd)
{
#ifdef _WIN32
    return windows::lock_whole(fd);
#else
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLK, &lock) == 0;
#endif
}

// Removes the journal: on POSIX systems by its name (the lock stays with
// the open descriptor until it closes); on Windows, where an open file
// cannot be removed by its name, through the open descriptor, which marks
// it for removal: no other import can open it until it is gone.
void
remove_journal(const std::string& path, int fd)
{
#ifdef _WIN32
    if (fd >= 0 && windows::delete_open(fd))
        return;
#endif
    std::error_code error;
    fs::remove(utf8_path(path), error);
}

// The process that holds the lock, or 0.
long
lock_holder(int fd)
{
#ifdef _WIN32
    // Windows does not tell which process holds a lock.
    (void)fd;
    return 0;
#else
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK)
        return 0;
    return static_cast<long>(lock.l_pid);
#endif
}

void
put_string(std::string& out, const char* label, const std::string& bytes)
{
    out += std::string(label) + " " + std::to_string(bytes.size()) + "\n" + bytes + "\n";
}

std::string
journal_text(const UndoImage& image, bool complete)
{
    std::string out = std::string(JOURNAL_MAGIC) + "\npid " + std::to_string(static_cast<long>(::getpid())) + "\n";
    put_string(out, "table", image.table_path);
    out += std::to_string(image.table_length) + " " + std::to_string(image.records_end) + "\n";
    put_string(out, "bytes", image.table_header);
    put_string(out, "bytes", image.table_tail);
    put_string(out, "memo", image.memo_path);
    out += std::to_string(image.memo_length) + " " + std::to_string(image.memo_runs.size()) + "\n";
    put_string(out, "bytes", image.memo_header);
    for (const auto& [at, head] : image.memo_runs) {
        out += std::to_string(at) + "\n";
        put_string(out, "bytes", head);
    }
    put_string(out, "index", image.index_path);
    put_string(out, "copy", image.index_copy);
    if (complete)
        out += std::string(JOURNAL_END) + "\n";
    return out;
}

// Reads a journal's text back; false when it is not one, or not complete.
class JournalReader {
public:
    explicit JournalReader(std::string text) : text_(std::move(text)) {}
    bool line(std::string& out)
    {
        size_t end = text_.find('\n', at_);
        if (end == std::string::npos)
            return false;
        out = text_.substr(at_, end - at_);
        at_ = end + 1;
        return true;
    }
    bool number(int64_t& out)
    {
        std::string text;
        if (!line(text) || text.empty() || text.size() > 19 ||
            text.find_first_not_of("0123456789") != std::string::npos)
            return false;
        out = std::stoll(text);
        return true;
    }
    bool numbers(int64_t& a, int64_t& b)
    {
        std::string text;
        if (!line(text))
            return false;
        size_t space = text.find(' ');
        if (space == std::string::npos)
            return false;
        JournalReader first(text.substr(0, space) + "\n"), second(text.substr(space + 1) + "\n");
        return first.number(a) && second.number(b);
    }
    bool bytes(const char* label, std::string& out)
    {
        std::string text;
        std::string prefix = std::string(label) + " ";
        if (!line(text) || text.rfind(prefix, 0) != 0)
            return false;
        JournalReader count_text(text.substr(prefix.size()) + "\n");
        int64_t count = 0;
        if (!count_text.number(count) || count > static_cast<int64_t>(text_.size() - at_))
            return false;
        out = text_.substr(at_, static_cast<size_t>(count));
        at_ += static_cast<size_t>(count);
        return at_ < text_.size() && text_[at_++] == '\n';
    }

private:
    std::string text_;
    size_t at_ = 0;
};

bool
parse_journal(const std::string& text, UndoImage& image, long& pid, bool& complete)
{
    JournalReader in(text);
    std::string line;
    complete = false;
    if (!in.line(line) || line != JOURNAL_MAGIC || !in.line(line) || line.rfind("pid ", 0) != 0)
        return false;
    pid = std::strtol(line.c_str() + 4, nullptr, 10);
    int64_t run_count = 0;
    if (!in.bytes("table", image.table_path) || !in.numbers(image.table_length, image.records_end) ||
        !in.bytes("bytes", image.table_header) || !in.bytes("bytes", image.table_tail) ||
        !in.bytes("memo", image.memo_path) || !in.numbers(image.memo_length, run_count) ||
        !in.bytes("bytes", image.memo_header))
        return true;  // not complete
    for (int64_t r = 0; r < run_count; ++r) {
        int64_t at = 0;
        std::string head;
        if (!in.number(at) || !in.bytes("bytes", head))
            return true;
        image.memo_runs.emplace_back(at, head);
    }
    if (!in.bytes("index", image.index_path) || !in.bytes("copy", image.index_copy))
        return true;
    complete = in.line(line) && line == JOURNAL_END;
    return true;
}

// Writes the whole journal at its start and flushes it to the disk.
bool
write_journal(int fd, const std::string& text)
{
    return ::ftruncate(fd, 0) == 0 && write_at(fd, 0, text) && sync_file(fd) == 0;
}

std::string
read_whole(int fd)
{
    int64_t length = length_of(fd);
    std::string text;
    if (length < 0 || length > JOURNAL_MAX || !read_at(fd, 0, static_cast<size_t>(length), text))
        return {};
    return text;
}

}  // namespace

std::string
undo_journal_path(const std::string& table_path)
{
    return table_path + ".undo";
}

std::string
undo_recover(const std::string& table_path)
{
    std::string journal = undo_journal_path(table_path);
    std::error_code error;
    if (!fs::exists(utf8_path(journal), error))
        return {};
#ifdef _WIN32
    Descriptor file(windows::open_deletable(journal, false));
#else
    Descriptor file(open_named(journal, O_RDWR));
#endif
    if (file.fd < 0)
        fail(journal, std::string("cannot be opened: ") + std::strerror(errno));
    if (!lock_journal(file.fd)) {
        long holder = lock_holder(file.fd);
        fail(table_path, "another import into this table is running" +
                             (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
                             "; nothing was imported");
    }
    UndoImage image;
    long pid = 0;
    bool complete = false;
    if (!parse_journal(read_whole(file.fd), image, pid, complete))
        fail(journal, "is not an undo journal of xdb import; nothing was imported");
    std::string owner = pid > 0 ? " (process " + std::to_string(pid) + ")" : "";
    if (!complete) {
        // That import stopped before its first write: the files are as they
        // were, and a copy of the index may be half made.
        if (!image.index_copy.empty())
            fs::remove(utf8_path(image.index_copy), error);
        remove_journal(journal, file.fd);
        return "removed the undo files of an import that did not end" + owner + "; it had written nothing";
    }
    image.journal_path = journal;
    image.journal_fd = file.fd;  // closed by undo_restore
    file.fd = -1;
    std::string problems = undo_restore(image);
    if (!problems.empty())
        fail(table_path, "an import that did not end" + owner + " left its undo files, and they could not be put "
                         "back: " + problems + "; nothing was imported");
    return "put the table back as it was before an import that did not end" + owner;
}

UndoImage
undo_take(const UndoSource& source)
{
    UndoImage image;
    image.table_path = source.table_path;
    {
        Descriptor file(open_named(image.table_path, O_RDONLY));
        if (file.fd < 0 || (image.table_length = length_of(file.fd)) < 0 ||
            !read_at(file.fd, 0, TABLE_HEADER_SIZE, image.table_header))
            fail(image.table_path, std::string("cannot be read to keep it for undoing: ") + std::strerror(errno));
        image.records_end = source.header_length + source.record_count * source.record_length;
        if (image.records_end < image.table_length &&
            !read_at(file.fd, image.records_end, static_cast<size_t>(image.table_length - image.records_end),
                     image.table_tail))
            fail(image.table_path, std::string("cannot be read to keep it for undoing: ") + std::strerror(errno));
    }
    if (!source.memo_path.empty()) {
        image.memo_path = source.memo_path;
        Descriptor file(open_named(image.memo_path, O_RDONLY));
        if (file.fd < 0 || (image.memo_length = length_of(file.fd)) < 0 ||
            !read_at(file.fd, 0, MEMO_HEADER_SIZE, image.memo_header))
            fail(image.memo_path, std::string("cannot be read to keep it for undoing: ") + std::strerror(errno));
        if (source.memo_counted)
            take_memo_runs(file.fd, source.memo_block_size, image.memo_length, image);
    }
    std::error_code error;
    if (!source.index_path.empty()) {
        // The copy stands beside the file itself (a link is followed), so
        // that putting it back is one rename on the same file system.
        fs::path real = fs::weakly_canonical(utf8_path(source.index_path), error);
        image.index_path = error ? source.index_path : path_utf8(real);
        image.index_copy = image.index_path + ".undo";
        // A copy left by an import that was killed, without its journal, may
        // be the only record of the index file before it: it is never
        // overwritten.
        if (fs::exists(utf8_path(image.index_copy), error))
            fail(image.index_copy, "left by an import that did not end; it holds the index file as it was before "
                                   "that import: put it in the index file's place or remove it; nothing was "
                                   "imported");
    }

    // The journal first, locked and marked not complete: a kill from here
    // on leaves files that the next import recognises.
    image.journal_path = undo_journal_path(source.table_path);
#ifdef _WIN32
    image.journal_fd = windows::open_deletable(image.journal_path, true);
#else
    image.journal_fd = open_named(image.journal_path, O_RDWR | O_CREAT | O_EXCL, 0644);
#endif
    if (image.journal_fd < 0)
        fail(image.journal_path, std::string("cannot be made to keep the table for undoing: ") +
                                     std::strerror(errno) + "; nothing was imported");
    auto give_up = [&](const std::string& file, const std::string& why) {
        ::close(image.journal_fd);
        image.journal_fd = -1;
        if (!image.index_copy.empty())
            fs::remove(utf8_path(image.index_copy), error);
        fs::remove(utf8_path(image.journal_path), error);
        fail(file, why + "; nothing was imported");
    };
    if (!lock_journal(image.journal_fd) || !write_journal(image.journal_fd, journal_text(image, false)))
        give_up(image.journal_path, std::string("cannot be written: ") + std::strerror(errno));
    if (!image.index_path.empty()) {
        fs::copy_file(utf8_path(image.index_path), utf8_path(image.index_copy), fs::copy_options::none, error);
        if (error)
            give_up(image.index_path, "no copy could be kept for undoing the import (" + error.message() + ")");
#ifdef _WIN32
        // Windows flushes a file only through a handle that may write.
        Descriptor copy(open_named(image.index_copy, O_RDWR));
#else
        Descriptor copy(open_named(image.index_copy, O_RDONLY));
#endif
        if (copy.fd < 0 || sync_file(copy.fd) != 0)
            give_up(image.index_copy, std::string("cannot be flushed: ") + std::strerror(errno));
    }
    if (!write_journal(image.journal_fd, journal_text(image, true)))
        give_up(image.journal_path, std::string("cannot be written: ") + std::strerror(errno));
    return image;
}

std::string
undo_restore(UndoImage& image)
{
    std::string problems;
    auto problem = [&](const std::string& text) {
        problems += (problems.empty() ? "" : "; ") + text;
    };
    {
        Descriptor file(open_named(image.table_path, O_WRONLY));
        if (file.fd < 0 || ::ftruncate(file.fd, static_cast<off_t>(image.table_length)) != 0 ||
            !write_at(file.fd, 0, image.table_header) ||
            (!image.table_tail.empty() && !write_at(file.fd, image.records_end, image.table_tail)))
            problem(system_error(image.table_path));
    }
    if (!image.memo_path.empty()) {
        Descriptor file(open_named(image.memo_path, O_WRONLY));
        bool good = file.fd >= 0 && ::ftruncate(file.fd, static_cast<off_t>(image.memo_length)) == 0 &&
                    write_at(file.fd, 0, image.memo_header);
        for (const auto& [at, head] : image.memo_runs)
            good = good && write_at(file.fd, at, head);
        if (!good)
            problem(system_error(image.memo_path));
    }
    if (!image.index_path.empty()) {
        std::error_code error;
        fs::rename(utf8_path(image.index_copy), utf8_path(image.index_path), error);
        if (error)
            problem(image.index_path + ": " + error.message() + " (its state before the import is in " +
                    image.index_copy + ")");
    }
    // The journal goes only when everything is back, so that a later import
    // can try again.
    if (problems.empty() && !image.journal_path.empty())
        remove_journal(image.journal_path, image.journal_fd);
    if (image.journal_fd >= 0) {
        ::close(image.journal_fd);
        image.journal_fd = -1;
    }
    return problems;
}

void
undo_drop(UndoImage& image)
{
    // The journal goes first: once it is gone the import stands. A kill
    // before the copy goes leaves the copy alone, which the next import
    // does not use.
    std::error_code error;
    if (!image.journal_path.empty())
        remove_journal(image.journal_path, image.journal_fd);
    if (!image.index_copy.empty())
        fs::remove(utf8_path(image.index_copy), error);
    if (image.journal_fd >= 0) {
        ::close(image.journal_fd);
        image.journal_fd = -1;
    }
}

}  // namespace xdbtool
