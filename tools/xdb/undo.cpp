// The undo image of `xdb import`: the parts of a table's files that an
// import can change, taken before it writes and put back when it fails.
#include "undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/core.h"

namespace xdbtool {

namespace {

namespace fs = std::filesystem;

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
        ssize_t n = ::pread(fd, out.data() + done, count - done, static_cast<off_t>(offset + done));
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
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The free runs of a counted memo file, in chain order: each run's first
// block starts with the next run's block and the run's length. The walk
// ends at a block past the file and takes no more steps than the file has
// blocks.
void
take_memo_runs(int fd, const MemoFacts& facts, int64_t length, UndoImage& image)
{
    if (!facts.counted || facts.block_size == 0 || image.memo_header.size() < 4)
        return;
    int64_t blocks = (length + facts.block_size - 1) / facts.block_size;
    uint32_t run = get_u32le(reinterpret_cast<const uint8_t*>(image.memo_header.data()));
    for (int64_t steps = 0; run > 0 && run < blocks && steps < blocks; ++steps) {
        int64_t at = static_cast<int64_t>(run) * facts.block_size;
        std::string head;
        if (!read_at(fd, at, 8, head) || head.size() < 8)
            return;
        image.memo_runs.emplace_back(at, head);
        run = get_u32le(reinterpret_cast<const uint8_t*>(head.data()));
    }
}

std::string
system_error(const std::string& path)
{
    return path + ": " + std::strerror(errno);
}

}  // namespace

UndoImage
undo_take(const Table& table)
{
    UndoImage image;
    image.table_path = table.path();
    {
        Descriptor file(::open(image.table_path.c_str(), O_RDONLY));
        if (file.fd < 0 || (image.table_length = length_of(file.fd)) < 0 ||
            !read_at(file.fd, 0, 32, image.table_header))
            fail(image.table_path, std::string("cannot be read to keep it for undoing: ") + std::strerror(errno));
        TableHeader header = table_header(table.table_handle());
        image.records_end = header.header_length + static_cast<int64_t>(header.record_count) * header.record_length;
        if (image.records_end < image.table_length &&
            !read_at(file.fd, image.records_end, static_cast<size_t>(image.table_length - image.records_end),
                     image.table_tail))
            fail(image.table_path, std::string("cannot be read to keep it for undoing: ") + std::strerror(errno));
    }
    if (table.has_memo()) {
        image.memo_path = table.memo_path();
        Descriptor file(::open(image.memo_path.c_str(), O_RDONLY));
        if (file.fd < 0 || (image.memo_length = length_of(file.fd)) < 0 ||
            !read_at(file.fd, 0, 512, image.memo_header))
            fail(image.memo_path, std::string("cannot be read to keep it for undoing: ") + std::strerror(errno));
        take_memo_runs(file.fd, memo_facts(table.memo_handle()), image.memo_length, image);
    }
    if (table.has_index()) {
        // The copy stands beside the file itself (a link is followed), so
        // that putting it back is one rename on the same file system.
        std::error_code error;
        fs::path real = fs::weakly_canonical(table.index_path(), error);
        image.index_path = error ? table.index_path() : real.string();
        image.index_copy = image.index_path + ".undo";
        // A copy left by an import that was killed may be the only record
        // of the index file before it: it is never overwritten.
        if (fs::exists(image.index_copy, error))
            fail(image.index_copy, "left by an import that did not end; it holds the index file as it was before "
                                   "that import: put it in the index file's place or remove it; nothing was "
                                   "imported");
        fs::copy_file(image.index_path, image.index_copy, fs::copy_options::none, error);
        if (error) {
            fs::remove(image.index_copy, error);
            fail(image.index_path, "no copy could be kept for undoing the import (" + error.message() +
                                       "); nothing was imported");
        }
    }
    return image;
}

std::string
undo_restore(const UndoImage& image)
{
    std::string problems;
    auto problem = [&](const std::string& text) {
        problems += (problems.empty() ? "" : "; ") + text;
    };
    {
        Descriptor file(::open(image.table_path.c_str(), O_WRONLY));
        if (file.fd < 0 || ::ftruncate(file.fd, static_cast<off_t>(image.table_length)) != 0 ||
            !write_at(file.fd, 0, image.table_header) ||
            (!image.table_tail.empty() && !write_at(file.fd, image.records_end, image.table_tail)))
            problem(system_error(image.table_path));
    }
    if (!image.memo_path.empty()) {
        Descriptor file(::open(image.memo_path.c_str(), O_WRONLY));
        bool good = file.fd >= 0 && ::ftruncate(file.fd, static_cast<off_t>(image.memo_length)) == 0 &&
                    write_at(file.fd, 0, image.memo_header);
        for (const auto& [at, head] : image.memo_runs)
            good = good && write_at(file.fd, at, head);
        if (!good)
            problem(system_error(image.memo_path));
    }
    if (!image.index_path.empty()) {
        std::error_code error;
        fs::rename(image.index_copy, image.index_path, error);
        if (error)
            problem(image.index_path + ": " + error.message() + " (its state before the import is in " +
                    image.index_copy + ")");
    }
    return problems;
}

void
undo_drop(const UndoImage& image)
{
    if (image.index_copy.empty())
        return;
    std::error_code error;
    fs::remove(image.index_copy, error);
}

}  // namespace xdbtool
