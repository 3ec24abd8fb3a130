/*
 * Gives the fuzz targets their files, their engine start and their closing checks. Reads and
 * writes by path go to memory files once these are switched on, which start_engine does before the
 * engine starts, and to disk until then. Fixtures are copied out of the memory files by
 * take_snapshot and put back by restore. The scratch folder is made on disk at first request and
 * removed by an exit handler. Failures here mostly end in fail, which aborts the process;
 * write_bytes and read_bytes report to their caller instead.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <unistd.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include <cstring>

namespace fuzz {

static std::string scratch_path;

// rmdir takes only an empty folder, so the files go first. An abort runs no exit handlers, so
// after a failed check the folder stays on disk.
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
#ifdef _WIN32
        // A new folder in the temporary folder, named after the process.
        char base[MAX_PATH + 1];
        DWORD n = ::GetTempPathA(sizeof base, base);
        std::string pattern;
        // A name already taken makes CreateDirectoryA fail, and the next number is tried. A failed
        // or oversized GetTempPathA result skips the loop and leads to the failure below.
        for (unsigned attempt = 0; n > 0 && n < sizeof base && attempt < 1000 && scratch_path.empty(); ++attempt) {
            pattern = std::string(base) + "xdb-fuzz-" + std::to_string(::GetCurrentProcessId()) + "-" +
                      std::to_string(attempt);
            if (::CreateDirectoryA(pattern.c_str(), nullptr))
                scratch_path = pattern;
        }
        if (scratch_path.empty())
            fail("scratch", "no scratch folder");
#else
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/xdb-fuzz-XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer.
        if (!mkdtemp(pattern.data()))
            fail("scratch", "no scratch folder");
        scratch_path = pattern;
#endif
        // Exit handlers run in reverse order, so one registered after scratch_path was constructed
        // still finds the string alive.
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
    if (memory_files_in_use())
        return memory_file_put(path.c_str(), data, size);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
    // fclose comes first so that the file is closed even after a short write; its result also
    // counts because buffered bytes may fail only then.
    return std::fclose(f) == 0 && written;
}

std::vector<uint8_t>
read_bytes(const std::string& path)
{
    std::vector<uint8_t> bytes;
    if (memory_files_in_use()) {
        int64_t length = 0;
        if (const uint8_t* at = memory_file_bytes(path.c_str(), &length))
            bytes.assign(at, at + length);
        return bytes;
    }
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t chunk[4096];
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
            bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(f);
    }
    return bytes;
}

void
use_memory_files()
{
    memory_files_use(true);
}

std::string
memory_file(const char* name)
{
    return std::string("mem/") + name;
}

Snapshot
take_snapshot(const std::vector<std::string>& names)
{
    Snapshot snapshot;
    for (const std::string& name : names) {
        int64_t length = 0;
        const uint8_t* at = memory_file_bytes(name.c_str(), &length);
        if (!at)
            fail("snapshot", "a fixture file is missing");
        // Names and contents are added in step, as restore pairs them by position.
        snapshot.names.push_back(name);
        snapshot.bytes.emplace_back(at, at + length);
    }
    return snapshot;
}

void
restore(const Snapshot& snapshot)
{
    for (size_t i = 0; i < snapshot.names.size(); ++i)
        if (!memory_file_put(snapshot.names[i].c_str(), snapshot.bytes[i].data(), snapshot.bytes[i].size()))
            fail("snapshot", "a fixture file cannot be put back");
}

void
start_engine()
{
    static bool started = false;
    if (started)
        return;
    // Must come before eng_start, so that the engine runs on memory files from its start.
    use_memory_files();
    if (eng_start(2000, 0) < 0 || eng_set_date_format(15) < 0)
        fail("start", "engine did not start");
    started = true;
}

void
expect_no_leaks(const char* where)
{
    // Slots are checked first, so a leaked handle is reported as such even when it also holds a
    // lock or an open file.
    if (Engine.slots_in_use != 0)
        fail(where, "a handle slot is still in use");
    if (Engine.lock_count != 0)
        fail(where, "a lock is still held");
    if (memory_files_open_handles() != 0)
        fail(where, "a memory file is still open");
}

}  // namespace fuzz
