// The work folder beside a table: new files are made there under the old
// files' names, then each old file moves into the folder and its new one
// takes its place; a failed move puts back every move before it. The engine's
// file layer has no folders and no renames, so this unit uses the standard
// library's, through its error-code forms only.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "access/maintenance.h"
#include "core/core.h"
#include "index/index.h"
#include "table/table.h"

static constexpr const char* UNIT = "access/WORK";

namespace fs = std::filesystem;

namespace {

// Tries for a folder name that no other folder has.
constexpr int32_t NAME_TRIES = 64;

Status
copy_text(const char* text, char** out)
{
    size_t length = std::strlen(text);
    void* memory = nullptr;
    if (mem_alloc(&memory, length + 1) < 0)
        return XDB_PASS(LastStatus);
    std::memcpy(memory, text, length + 1);
    *out = static_cast<char*>(memory);
    return 0;
}

// File names are UTF-8: a path made from one and one made from a path (the
// same bytes on POSIX systems; on Windows, where a path's narrow form is
// the ANSI code page, through the wide form).
fs::path
path_of(std::string_view name)
{
    return fs::path(std::u8string(name.begin(), name.end()));
}

std::string
text_of(const fs::path& path)
{
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The folder part of a file name, "." when it has none.
fs::path
folder_of(const char* name)
{
    fs::path path = path_of(name);
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

}  // namespace

Status
work_make(WorkFolder* work, const char* beside, const char* what)
{
    std::memset(work, 0, sizeof *work);
    fs::path folder = folder_of(beside);
    static uint32_t made = 0;
    uint32_t seed = static_cast<uint32_t>(std::time(nullptr)) ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(work));
    for (int32_t attempt = 0; attempt < NAME_TRIES; ++attempt) {
        char leaf[64];
        uint32_t number = (seed + 7919u * ++made) % 1000000u;
        std::snprintf(leaf, sizeof leaf, ".xdb-%s-%06u", what, number);
        fs::path path = folder / leaf;
        std::error_code error;
        if (!fs::create_directory(path, error) || error)
            continue;
        return copy_text(text_of(path).c_str(), &work->path);
    }
    return XDB_FAIL(XDB_E_OPEN);
}

Status
work_name(const WorkFolder* work, const char* file_name, size_t length, const char* extension, char** out)
{
    fs::path leaf = path_of(file_name).filename();
    std::string stem = text_of(leaf.stem());
    if (length > 0 && stem.size() > length)
        stem.resize(length);
    std::string name = stem + (extension ? std::string(extension) : text_of(leaf.extension()));
    return copy_text(text_of(path_of(work->path) / path_of(name)).c_str(), out);
}

Status
work_move(WorkFolder* work, const char* fresh, const char* old)
{
    if (work->moves >= WORK_MAX_MOVES)
        return XDB_FAIL(XDB_E_INVALID_COMMAND);
    char backup_leaf[32];
    std::snprintf(backup_leaf, sizeof backup_leaf, "old-%d", work->moves);
    std::string backup = text_of(path_of(work->path) / backup_leaf);
    std::error_code error;
    bool existed = fs::exists(path_of(old), error);
    if (existed) {
        fs::rename(path_of(old), path_of(backup), error);
        if (error)
            return XDB_FAIL(XDB_E_OPEN);
    }
    fs::rename(path_of(fresh), path_of(old), error);
    if (error) {
        std::error_code ignored;
        if (existed)
            fs::rename(path_of(backup), path_of(old), ignored);
        return XDB_FAIL(XDB_E_OPEN);
    }
    int32_t k = work->moves;
    work->placed[k] = nullptr;
    work->backups[k] = nullptr;
    if (copy_text(old, &work->placed[k]) < 0 || (existed && copy_text(backup.c_str(), &work->backups[k]) < 0)) {
        // Without memory to remember the move, it is undone at once.
        std::error_code ignored;
        fs::rename(path_of(old), path_of(fresh), ignored);
        if (existed)
            fs::rename(path_of(backup), path_of(old), ignored);
        if (work->placed[k])
            (void)mem_free(work->placed[k]);
        work->placed[k] = nullptr;
        return XDB_FAIL(XDB_E_MEMORY);
    }
    ++work->moves;
    return 0;
}

void
work_undo(WorkFolder* work)
{
    for (int32_t k = work->moves - 1; k >= 0; --k) {
        std::error_code ignored;
        char leaf[32];
        std::snprintf(leaf, sizeof leaf, "new-%d", k);
        fs::rename(path_of(work->placed[k]), path_of(work->path) / leaf, ignored);
        if (work->backups[k])
            fs::rename(path_of(work->backups[k]), path_of(work->placed[k]), ignored);
    }
    for (int32_t k = 0; k < work->moves; ++k) {
        (void)mem_free(work->placed[k]);
        if (work->backups[k])
            (void)mem_free(work->backups[k]);
        work->placed[k] = work->backups[k] = nullptr;
    }
    work->moves = 0;
}

void
work_remove(WorkFolder* work)
{
    if (work->path) {
        std::error_code ignored;
#ifdef _WIN32
        // A file that was read-only keeps the attribute in the work folder,
        // where Windows would refuse to remove it.
        for (fs::directory_iterator it(path_of(work->path), ignored), end; !ignored && it != end;
             it.increment(ignored)) {
            std::error_code unchanged;
            fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, unchanged);
        }
        ignored.clear();
#endif
        fs::remove_all(path_of(work->path), ignored);
        (void)mem_free(work->path);
    }
    for (int32_t k = 0; k < work->moves; ++k) {
        (void)mem_free(work->placed[k]);
        if (work->backups[k])
            (void)mem_free(work->backups[k]);
    }
    std::memset(work, 0, sizeof *work);
}

bool
work_file_exists(const char* name)
{
    Status saved = LastStatus;
    FileHandle file = NO_FILE;
    uint32_t flags = 0;
    bool present = file_open(&file, name, OPEN_READ_ONLY | OPEN_SHARED, &flags) >= 0;
    if (present)
        (void)file_close(file);
    LastStatus = saved;
    return present;
}

Status
work_found_name(const char* name, char** out)
{
    *out = nullptr;
    std::error_code error;
    // Windows matches names without regard to case: there the name is
    // taken from the folder, so that a rename onto it keeps its case.
#ifndef _WIN32
    if (fs::exists(path_of(name), error))
        return copy_text(name, out);
#endif
    fs::path path = path_of(name);
    fs::path folder = folder_of(name);
    std::string wanted = text_of(path.filename());
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string candidate = text_of(it->path().filename());
        bool same = candidate.size() == wanted.size();
        for (size_t i = 0; same && i < wanted.size(); ++i) {
            char a = candidate[i], b = wanted[i];
            if (a >= 'a' && a <= 'z')
                a = static_cast<char>(a - 'a' + 'A');
            if (b >= 'a' && b <= 'z')
                b = static_cast<char>(b - 'a' + 'A');
            same = a == b;
        }
        if (same)
            return copy_text((std::string(name, std::strlen(name) - wanted.size()) + candidate).c_str(), out);
    }
    return copy_text(name, out);
}

Status
work_copy(FileHandle from, const char* to)
{
    // Through the file layer and the open handle: a file opened exclusively
    // cannot be opened a second time on every system.
    constexpr uint32_t CHUNK = 32768;
    int64_t size = 0;
    if (file_size(from, &size) < 0)
        return XDB_PASS(LastStatus);
    uint8_t* buffer = nullptr;
    if (mem_alloc_n(&buffer, CHUNK) < 0)
        return XDB_PASS(LastStatus);
    FileHandle copy = NO_FILE;
    Status status = file_create(&copy, to);
    for (int64_t at = 0; status >= 0 && at < size; at += CHUNK) {
        uint32_t count = size - at < CHUNK ? static_cast<uint32_t>(size - at) : CHUNK;
        if ((status = file_seek(from, at)) < 0 || (status = file_read(from, buffer, count)) < 0)
            break;
        if (LastReadCount != static_cast<int32_t>(count)) {
            status = XDB_FAIL(XDB_E_READ);
            break;
        }
        status = file_write(copy, buffer, count, 0);
    }
    if (status >= 0 && copy != NO_FILE)
        status = file_flush(copy);
    if (copy != NO_FILE) {
        Status closed = file_close(copy);
        if (status >= 0 && closed < 0)
            status = closed;
    }
    (void)mem_free(buffer);
    return status < 0 ? XDB_PASS(status) : 0;
}
