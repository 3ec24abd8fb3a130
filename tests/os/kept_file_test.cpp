// What the file layer keeps of a file held exclusively (its pages and its
// length) must never differ from the file: reads through the layer, the
// file's bytes on disk and what another process sees agree after every
// write, growth and truncation, and a failed extension leaves nothing.
#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

std::vector<uint8_t>
pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + seed);
    return bytes;
}

class KeptFiles : public xdbtest::EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        path_ = dir_.file("kept.bin");
    }
    void TearDown() override
    {
        FileFaults = FileFaultPlan{};
        if (file_ != NO_FILE)
            (void)file_close(file_);
        EngineFixture::TearDown();
    }
    FileHandle open(uint32_t switches)
    {
        uint32_t flags = 0;
        LastStatus = 0;
        EXPECT_EQ(file_open(&file_, path_.c_str(), switches, &flags), 0);
        return file_;
    }
    // The whole file through the layer: first in pieces of `piece` bytes from
    // the start (a scan, which reads ahead), then once more from the end
    // backwards in pieces of 700 bytes (misses that read ahead nothing).
    void expect_reads(const std::vector<uint8_t>& want, uint32_t piece)
    {
        int64_t size = -1;
        LastStatus = 0;
        ASSERT_EQ(file_size(file_, &size), 0);
        ASSERT_EQ(size, static_cast<int64_t>(want.size()));
        std::vector<uint8_t> got(want.size() + piece);
        ASSERT_EQ(file_seek(file_, 0), 0);
        size_t at = 0;
        for (;;) {
            LastStatus = 0;
            Status status = file_read(file_, got.data() + at, piece);
            ASSERT_GE(LastReadCount, 0);
            at += static_cast<size_t>(LastReadCount);
            if (status < 0) {
                EXPECT_EQ(status, XDB_E_READ);
                break;
            }
        }
        ASSERT_EQ(at, want.size());
        got.resize(want.size());
        EXPECT_TRUE(got == want) << "scan";
        for (int64_t end = static_cast<int64_t>(want.size()); end > 0; end -= 700) {
            int64_t from = end >= 700 ? end - 700 : 0;
            std::vector<uint8_t> part(static_cast<size_t>(end - from));
            ASSERT_EQ(file_seek(file_, from), 0);
            LastStatus = 0;
            ASSERT_EQ(file_read(file_, part.data(), static_cast<uint32_t>(part.size())), 0) << from;
            EXPECT_TRUE(std::equal(part.begin(), part.end(), want.begin() + from)) << "backwards at " << from;
        }
    }
    xdbtest::TempDir dir_;
    std::string path_;
    FileHandle file_ = NO_FILE;
};

// Every step changes the file through the layer and the model alike; after
// each, the layer's reads, its size and the bytes on disk are the model.
TEST_F(KeptFiles, ReadsFollowWritesGrowthAndTruncation)
{
    struct Step {
        const char* name;
        int64_t at;       // a write of `count` bytes there, or with count 0 a truncation to `at`
        uint32_t count;
    };
    const Step steps[] = {
        {"a header rewrite in the first page", 4, 4},
        {"inside one page", 1030, 40},
        {"across page boundaries", 1500, 1100},
        {"over the end", 9990, 30},
        {"beyond the end, leaving a gap", 12000, 100},
        {"a cut in the middle of a page", 7777, 0},
        {"a growth with zeros", 11000, 0},
        {"into the zeros that the growth left", 8000, 10},
        {"a cut into the first page", 300, 0},
        {"a header rewrite after the cut", 10, 8},
        {"appends of single blocks", 300, 512},
        {"a cut to nothing", 0, 0},
        {"a first write of an empty file", 0, 600},
    };
    for (uint32_t switches : {0u, static_cast<uint32_t>(OPEN_SHARED)}) {
        SCOPED_TRACE(switches ? "shared" : "exclusive");
        std::vector<uint8_t> model = pattern(10000, 1);
        xdbtest::write_file(path_, model);
        open(switches);
        expect_reads(model, 512);
        uint8_t seed = 50;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            LastStatus = 0;
            if (step.count == 0) {
                ASSERT_EQ(file_truncate(file_, step.at), 0);
                model.resize(static_cast<size_t>(step.at), 0);
            } else {
                std::vector<uint8_t> bytes = pattern(step.count, seed++);
                ASSERT_EQ(file_seek(file_, step.at), 0);
                ASSERT_EQ(file_write(file_, bytes.data(), step.count, 0), 0);
                if (model.size() < step.at + step.count)
                    model.resize(static_cast<size_t>(step.at + step.count), 0);
                std::memcpy(model.data() + step.at, bytes.data(), step.count);
            }
            EXPECT_TRUE(xdbtest::read_file(path_) == model) << "the file on disk";
            expect_reads(model, step.count == 512 ? 512 : 333);
        }
        ASSERT_EQ(file_close(file_), 0);
        file_ = NO_FILE;
        EXPECT_TRUE(xdbtest::read_file(path_) == model);
    }
}

// The fault plan sees every call, also those that the kept pages serve
// without asking the system, and a failure it delivers changes nothing
// that the layer keeps.
TEST_F(KeptFiles, TheFaultPlanStillReachesEveryCall)
{
    std::vector<uint8_t> model = pattern(4000, 3);
    xdbtest::write_file(path_, model);
    open(0);
    expect_reads(model, 512);  // every page is kept now
    uint8_t bytes[100];
    FileFaults = FileFaultPlan{};
    FileFaults.active = true;
    FileFaults.kind = FILE_FAULT_READ;
    FileFaults.fail_at = 2;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(file_seek(file_, 1000), 0);
        LastStatus = 0;
        EXPECT_EQ(file_read(file_, bytes, sizeof bytes), i == 2 ? XDB_E_READ : 0) << i;
    }
    EXPECT_EQ(FileFaults.calls[FILE_FAULT_READ], 3u);
    EXPECT_EQ(FileFaults.delivered, 1u);

    struct Case {
        const char* name;
        int64_t at;
        bool short_write;
    };
    const Case cases[] = {
        {"a refused rewrite in the first page", 8, false},
        {"a refused rewrite inside", 2000, false},
        {"a refused extension", 3990, false},
        {"a torn extension: its first half arrives", 3990, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileFaults = FileFaultPlan{};
        FileFaults.active = true;
        FileFaults.kind = FILE_FAULT_WRITE;
        FileFaults.fail_at = 1;
        FileFaults.short_write = c.short_write;
        std::vector<uint8_t> write = pattern(40, 77);
        ASSERT_EQ(file_seek(file_, c.at), 0);
        LastStatus = 0;
        EXPECT_EQ(file_write(file_, write.data(), 40, 0), XDB_E_WRITE);
        EXPECT_EQ(FileFaults.calls[FILE_FAULT_WRITE], 1u);
        FileFaults = FileFaultPlan{};
        if (c.short_write) {
            if (model.size() < c.at + 20)
                model.resize(static_cast<size_t>(c.at + 20), 0);
            std::memcpy(model.data() + c.at, write.data(), 20);
        }
        EXPECT_TRUE(xdbtest::read_file(path_) == model);
        expect_reads(model, 512);
    }
}

#ifndef _WIN32

// Runs `body` in a child process; true when it exited with 0.
template <class Body>
bool
in_child(Body body)
{
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(body());
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A write that would grow the file past the process's file-size limit
// fails, with the file as it was: the part over the file's old bytes is not
// written either, and the kept pages still say what the file holds.
TEST_F(KeptFiles, AFailedExtensionLeavesTheFileAsItWas)
{
    struct Case {
        const char* name;
        int64_t at;
        uint32_t count;
    };
    const Case cases[] = {
        {"an append", 6000, 4000},
        {"a write over the end", 5000, 5000},
        {"a write beyond the end", 7000, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> model = pattern(6000, 9);
        xdbtest::write_file(path_, model);
        bool clean = in_child([&]() -> int {
            struct rlimit limit = {8192, 8192};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 || ::signal(SIGXFSZ, SIG_IGN) == SIG_ERR)
                return 10;
            FileHandle file = NO_FILE;
            uint32_t flags = 0;
            if (file_open(&file, path_.c_str(), 0, &flags) < 0)
                return 11;
            std::vector<uint8_t> before(6000);
            if (file_read(file, before.data(), 6000) < 0 || before != model)
                return 12;
            std::vector<uint8_t> bytes = pattern(c.count, 200);
            LastStatus = 0;
            if (file_seek(file, c.at) < 0 || file_write(file, bytes.data(), c.count, 0) != XDB_E_WRITE)
                return 13;
            int64_t size = 0;
            LastStatus = 0;
            if (file_size(file, &size) < 0 || size != 6000)
                return 14;
            std::vector<uint8_t> after(6000);
            if (file_seek(file, 0) < 0 || file_read(file, after.data(), 6000) < 0 || after != model)
                return 15;
            // Within the limit, the file still takes writes.
            if (file_seek(file, 6000) < 0 || file_write(file, bytes.data(), 100, 0) < 0)
                return 16;
            return file_close(file) < 0 ? 17 : 0;
        });
        EXPECT_TRUE(clean);
        std::vector<uint8_t> want = model;
        std::vector<uint8_t> appended = pattern(c.count, 200);
        want.insert(want.end(), appended.begin(), appended.begin() + 100);
        EXPECT_TRUE(xdbtest::read_file(path_) == want);
    }
}

// Two processes open the same file. What one writes through the layer is
// in the file when the call returns, whether it holds the file alone or
// shares it, and a crash right after loses none of it; a shared opener
// reads what the other wrote and meets its locks.
TEST_F(KeptFiles, TwoProcessesSeeEachOthersWrites)
{
    const std::vector<uint8_t> model = pattern(5000, 4);
    struct Case {
        const char* name;
        uint32_t writer;  // switches of the writing child
        uint32_t reader;  // switches of this process's open, made first
    };
    const Case cases[] = {
        {"held alone: another open is refused, a crash loses nothing", 0, 0xFFFFFFFFu},
        {"both shared: the reader sees the writes and the lock", OPEN_SHARED, OPEN_SHARED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xdbtest::write_file(path_, model);
        bool reader_open = c.reader != 0xFFFFFFFFu;
        if (reader_open) {
            open(c.reader);
            std::vector<uint8_t> first(5000);
            ASSERT_EQ(file_read(file_, first.data(), 5000), 0);
            ASSERT_TRUE(first == model);
        }
        int ready[2], done[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(done), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            FileHandle file = NO_FILE;
            uint32_t flags = 0;
            std::vector<uint8_t> scan(5000);
            if (file_open(&file, path_.c_str(), c.writer, &flags) < 0 || file_read(file, scan.data(), 5000) < 0)
                ::_exit(20);
            // A header rewrite, one inside and an extension.
            if (file_seek(file, 0) < 0 || file_write(file, "HEAD", 4, 0) < 0 || file_seek(file, 2600) < 0 ||
                file_write(file, "MIDDLE", 6, 0) < 0 || file_seek(file, 5000) < 0 ||
                file_write(file, "TAIL", 4, 0) < 0 || file_lock(file, 0, 100, 10) < 0)
                ::_exit(21);
            char go = 1;
            if (::write(ready[1], &go, 1) != 1)
                ::_exit(22);
            if (c.writer == 0)
                ::kill(::getpid(), SIGKILL);  // no close, no exit
            (void)::read(done[0], &go, 1);
            ::_exit(0);
        }
        char go = 0;
        ASSERT_EQ(::read(ready[0], &go, 1), 1);
        std::vector<uint8_t> want = model;
        std::memcpy(want.data(), "HEAD", 4);
        std::memcpy(want.data() + 2600, "MIDDLE", 6);
        want.insert(want.end(), {'T', 'A', 'I', 'L'});
        if (reader_open) {
            std::vector<uint8_t> seen(want.size());
            ASSERT_EQ(file_seek(file_, 0), 0);
            LastStatus = 0;
            EXPECT_EQ(file_read(file_, seen.data(), static_cast<uint32_t>(seen.size())), 0);
            EXPECT_TRUE(seen == want);
            EXPECT_EQ(file_lock(file_, 0, 105, 1), XDB_E_LOCK_FAILED);
            EXPECT_EQ(file_lock(file_, 0, 110, 1), 0);
        } else {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            EXPECT_TRUE(xdbtest::read_file(path_) == want);
        }
        (void)::write(done[1], &go, 1);
        for (int end : {ready[0], ready[1], done[0], done[1]})
            ::close(end);
        if (reader_open) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            ASSERT_EQ(file_close(file_), 0);
            file_ = NO_FILE;
        }
        EXPECT_TRUE(xdbtest::read_file(path_) == want);
    }
}

// While this process holds the file alone, another process cannot open it,
// shared or not; once it is closed, a shared opener in another process
// reads every byte written before.
TEST_F(KeptFiles, AFileHeldAloneIsRefusedToOthersUntilClosed)
{
    xdbtest::write_file(path_, pattern(3000, 6));
    open(0);
    ASSERT_EQ(file_seek(file_, 2990), 0);
    ASSERT_EQ(file_write(file_, "0123456789abcdef", 16, 0), 0);
    for (uint32_t switches : {0u, static_cast<uint32_t>(OPEN_SHARED), static_cast<uint32_t>(OPEN_SHARED | OPEN_READ_ONLY)}) {
        SCOPED_TRACE(switches);
        EXPECT_TRUE(in_child([&]() -> int {
            FileHandle other = NO_FILE;
            uint32_t flags = 0;
            return file_open(&other, path_.c_str(), switches, &flags) == XDB_E_OPEN ? 0 : 1;
        }));
    }
    ASSERT_EQ(file_close(file_), 0);
    file_ = NO_FILE;
    EXPECT_TRUE(in_child([&]() -> int {
        FileHandle other = NO_FILE;
        uint32_t flags = 0;
        char tail[16];
        if (file_open(&other, path_.c_str(), OPEN_SHARED, &flags) < 0 || file_seek(other, 2990) < 0 ||
            file_read(other, tail, 16) < 0)
            return 1;
        return std::memcmp(tail, "0123456789abcdef", 16) == 0 ? 0 : 2;
    }));
}

#endif

}  // namespace
