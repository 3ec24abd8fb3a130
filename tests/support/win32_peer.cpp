// A second process for the Windows tests: holds a file open or a byte range
// locked until its standard input closes.
//
//   xdb_peer open FILE                          open FILE exclusively
//   xdb_peer lock FILE OFFSET LENGTH [...]      open FILE shared and lock the ranges
//
// Prints "ready STATUS" once the file is open (and the range locked), where
// STATUS is the engine's result, then waits.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core.h"

int
main(int argc, char** argv)
{
    if (argc < 3 || eng_start(2000, 0x100) < 0)
        return 2;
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
