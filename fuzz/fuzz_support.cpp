#include "fuzz_support.h"

#include <dirent.h>
#include <unistd.h>

#include <cstring>

namespace fuzz {

static std::string scratch_path;

static void
remove_scratch()
{
    if (scratch_path.empty())
        return;
    if (DIR* dir = opendir(scratch_path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                unlink((scratch_path + "/" + entry->d_name).c_str());
        }
        closedir(dir);
    }
    rmdir(scratch_path.c_str());
}

const std::string&
scratch()
{
    if (scratch_path.empty()) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/xdb-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data()))
            fail("scratch", "no scratch folder");
        scratch_path = pattern;
        std::atexit(remove_scratch);
    }
    return scratch_path;
}

std::string
scratch_file(const char* name)
{
    return scratch() + "/" + name;
}

bool
write_bytes(const std::string& path, const uint8_t* data, size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && written;
}

void
start_engine()
{
    static bool started = false;
    if (started)
        return;
    if (eng_start(2000, 0) < 0 || eng_set_date_format(15) < 0)
        fail("start", "engine did not start");
    started = true;
}

void
expect_no_leaks(const char* where)
{
    if (Engine.slots_in_use != 0)
        fail(where, "a handle slot is still in use");
    if (Engine.lock_count != 0)
        fail(where, "a lock is still held");
}

}  // namespace fuzz
