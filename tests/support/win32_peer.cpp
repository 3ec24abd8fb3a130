// A second process for the Windows tests: holds a file open or a byte range
// locked until its standard input closes.
//
//   xdb_peer open FILE                          open FILE exclusively
//   xdb_peer read FILE                          open FILE for reading as other
//                                               programs do: others may read
//                                               it, none may write
//   xdb_peer lock FILE OFFSET LENGTH [...]      open FILE shared and lock the ranges
//   xdb_peer append TABLE ROUNDS                take turns appending to TABLE
//
// Prints "ready STATUS" once the file is open (and the ranges locked), where
// STATUS is the engine's result, then waits until its input closes. In
// append mode it opens the table shared with automatic locks and, for each
// round, waits for a byte on its input, checks that the record count is
// 2 x round + 1 (the other side appended first), appends "C" and the round
// number in the first field and answers "t", or "f" when a step failed.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "table/table.h"

static int
append_in_turn(const char* name, int rounds)
{
    int32_t table = -1;
    Status status = dbf_open(&table, name, 1 | DBF_AUTO_LOCK, nullptr);
    std::printf("ready %d\n", static_cast<int>(status < 0 ? status : 0));
    std::fflush(stdout);
    if (status < 0)
        return 1;
    bool ok = true;
    for (int round = 0; round < rounds && ok; ++round) {
        char byte = 0;
        if (std::fread(&byte, 1, 1, stdin) != 1)
            return 1;
        uint32_t count = 0;
        ok = dbf_record_count(table, &count) == 0 && count == static_cast<uint32_t>(2 * round + 1);
        char who[16];
        std::snprintf(who, sizeof who, "C%03d", round);
        int32_t record = 0;
        ok = ok && dbf_put_field(table, 0, who) == 0 && dbf_write_record(table, nullptr, &record, 0) == 0 &&
             record == static_cast<int32_t>(count) + 1;
        std::fputc(ok ? 't' : 'f', stdout);
        std::fflush(stdout);
    }
    return dbf_close(table) == 0 && ok ? 0 : 1;
}

int
main(int argc, char** argv)
{
    if (argc < 3 || eng_start(2000, 0x100) < 0)
        return 2;
    if (std::strcmp(argv[1], "append") == 0) {
        int result = argc == 4 ? append_in_turn(argv[2], std::atoi(argv[3])) : 2;
        eng_stop();
        return result;
    }
    if (std::strcmp(argv[1], "read") == 0) {
        HANDLE file = ::CreateFileA(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        std::printf("ready %d\n", file == INVALID_HANDLE_VALUE ? -1 : 0);
        std::fflush(stdout);
        char byte;
        while (std::fread(&byte, 1, 1, stdin) == 1) {
        }
        if (file != INVALID_HANDLE_VALUE)
            ::CloseHandle(file);
        eng_stop();
        return 0;
    }
    const bool lock = std::strcmp(argv[1], "lock") == 0;
    if (lock && argc < 5)
        return 2;

    FileHandle file = NO_FILE;
    uint32_t flags = 0;
    LastStatus = 0;
    Status status = file_open(&file, argv[2], lock ? OPEN_SHARED : 0, &flags);
    for (int at = 3; status >= 0 && lock && at + 1 < argc; at += 2) {
        auto offset = static_cast<uint32_t>(std::strtoul(argv[at], nullptr, 0));
        auto length = static_cast<uint32_t>(std::strtoul(argv[at + 1], nullptr, 0));
        status = file_lock(file, 0, offset, length);
    }
    std::printf("ready %d\n", static_cast<int>(status));
    std::fflush(stdout);

    char byte;
    while (std::fread(&byte, 1, 1, stdin) == 1) {
    }
    if (file != NO_FILE)
        (void)file_close(file);
    eng_stop();
    return 0;
}
