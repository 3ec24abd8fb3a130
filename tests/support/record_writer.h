// Another program that writes a record beside the test: it write-locks the
// record's range of a lock scheme with the system's own byte-range locks
// (open-file-description locks, as the engine takes them), writes the
// record in two steps and lets the range go.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace xdbtest {

// A range of bytes of a file.
struct Place {
    off_t offset = 0;
    off_t length = 0;
};

// Where record `number` lies in the table file at `path`.
inline Place
record_place(const std::string& path, uint32_t number)
{
    std::ifstream in(path, std::ios::binary);
    uint8_t h[12] = {};
    in.read(reinterpret_cast<char*>(h), sizeof h);
    uint32_t header = h[8] | h[9] << 8, length = h[10] | h[11] << 8;
    return Place{static_cast<off_t>(header + static_cast<off_t>(number - 1) * length), static_cast<off_t>(length)};
}

// The range that lock scheme 1, 2 or 5 locks for record `number` of the
// table at `path` (scheme 1: the record's own bytes).
inline Place
record_lock_range(const std::string& path, int32_t scheme, uint32_t number)
{
    switch (scheme) {
    case 2: return Place{static_cast<off_t>((number + 1) ^ 0xEFFFFFFFu), 1};
    case 5: return Place{static_cast<off_t>(number) + 1000000000, 1};
    default: return record_place(path, number);
    }
}

inline bool
set_lock(int fd, short type, const Place& at)
{
    struct flock range;
    std::memset(&range, 0, sizeof range);
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = at.offset;
    range.l_len = at.length;
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

// What the other program writes into the record, and when.
struct RecordWrite {
    Place record;           // the record's bytes
    Place lock;             // the range it locks to write them
    off_t first_at = 0;     // from the record's start
    std::string first;      // written first
    off_t second_at = 0;
    std::string second;     // written after `pause_us`
    int pause_us = 0;
    // The first part is written before the program says it holds the
    // lock, so that the record stands half written from then on.
    bool first_before_ready = false;
    // Only holds the lock (until killed).
    bool hold_only = false;
    // Before the second part: waits for a byte on this pipe (-1: none).
    int go = -1;
};

[[noreturn]] inline void
record_writer(const std::string& path, const RecordWrite& w, int ready)
{
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0 || !set_lock(fd, F_WRLCK, w.lock))
        ::_exit(2);
    auto write_part = [&](off_t at, const std::string& bytes) {
        if (::pwrite(fd, bytes.data(), bytes.size(), w.record.offset + at) != static_cast<ssize_t>(bytes.size()))
            ::_exit(3);
    };
    if (w.first_before_ready)
        write_part(w.first_at, w.first);
    char one = 'L';
    if (::write(ready, &one, 1) != 1)
        ::_exit(2);
    if (w.hold_only) {
        ::pause();
        ::_exit(0);
    }
    if (!w.first_before_ready)
        write_part(w.first_at, w.first);
    if (w.go >= 0 && ::read(w.go, &one, 1) != 1)
        ::_exit(4);
    if (w.pause_us > 0)
        ::usleep(static_cast<useconds_t>(w.pause_us));
    write_part(w.second_at, w.second);
    (void)set_lock(fd, F_UNLCK, w.lock);
    ::_exit(0);
}

// Starts the other program and returns once it holds the lock.
inline pid_t
start_record_writer(const std::string& path, const RecordWrite& w)
{
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        record_writer(path, w, ready[1]);
    }
    ::close(ready[1]);
    char one = 0;
    EXPECT_EQ(::read(ready[0], &one, 1), 1) << "the other writer did not lock the record";
    ::close(ready[0]);
    return child;
}

}  // namespace xdbtest
#endif
