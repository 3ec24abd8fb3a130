// The operating-system layer over POSIX, beside the files (posix.cpp):
// memory blocks, and the process services (the file limit, a pause, the
// local date, texts and atoms, the language of the profile, modules).
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/core.h"
#include "os/os_platform.h"

// ---- Memory ---------------------------------------------------------------
//
// Every block carries its size in a header before the address handed out, so
// that sys_realloc can zero-fill what it adds.

namespace {
constexpr size_t BLOCK_HEADER = 16;
constexpr size_t SMALL_BLOCK = 1024;  // header included
}  // namespace

void*
sys_alloc(size_t size)
{
    if (size > SIZE_MAX - BLOCK_HEADER)
        return nullptr;
    // Small blocks (a memo text handed to the host, one per record read)
    // are zeroed here after the size: the C library's calloc passes by its
    // fast cache of freed small blocks, malloc takes from it. Large ones
    // keep calloc, which gets fresh zeroed pages without touching them.
    size_t total = size + BLOCK_HEADER;
    uint8_t* raw = nullptr;
    if (total <= SMALL_BLOCK) {
        raw = static_cast<uint8_t*>(std::malloc(total));
        if (!raw)
            return nullptr;
        std::memcpy(raw, &size, sizeof size);
        std::memset(raw + sizeof size, 0, total - sizeof size);
    } else {
        raw = static_cast<uint8_t*>(std::calloc(1, total));
        if (!raw)
            return nullptr;
        std::memcpy(raw, &size, sizeof size);
    }
    return raw + BLOCK_HEADER;
}

void*
sys_realloc(void* block, size_t size)
{
    if (size > SIZE_MAX - BLOCK_HEADER)
        return nullptr;
    uint8_t* raw = static_cast<uint8_t*>(block) - BLOCK_HEADER;
    size_t old_size = 0;
    std::memcpy(&old_size, raw, sizeof old_size);
    auto* grown = static_cast<uint8_t*>(std::realloc(raw, size + BLOCK_HEADER));
    if (!grown)
        return nullptr;
    if (size > old_size)
        std::memset(grown + BLOCK_HEADER + old_size, 0, size - old_size);
    std::memcpy(grown, &size, sizeof size);
    return grown + BLOCK_HEADER;
}

void
sys_free(void* block)
{
    std::free(static_cast<uint8_t*>(block) - BLOCK_HEADER);
}

// ---- Process, date, resources, modules -----------------------------------

int32_t
os_raise_file_limit(int32_t wanted)
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return wanted;
    if (wanted <= 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= static_cast<rlim_t>(wanted))
        return wanted;
    rlim_t target = static_cast<rlim_t>(wanted);
    if (limit.rlim_max != RLIM_INFINITY && target > limit.rlim_max)
        target = limit.rlim_max;
    rlim_t before = limit.rlim_cur;
    limit.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return static_cast<int32_t>(before);
    return static_cast<int32_t>(target);
}

void
os_pause(int32_t microseconds)
{
    if (microseconds <= 0)
        return;
    struct timespec wait;
    wait.tv_sec = microseconds / 1000000;
    wait.tv_nsec = static_cast<long>(microseconds % 1000000) * 1000;
    // A signal may end the sleep early; the rest is slept.
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

void
os_local_date(int32_t* year, int32_t* month, int32_t* day, int32_t* weekday)
{
    std::time_t now = std::time(nullptr);
    struct tm local;
    std::memset(&local, 0, sizeof local);
    ::localtime_r(&now, &local);
    *year = local.tm_year + 1900;
    *month = local.tm_mon + 1;
    *day = local.tm_mday;
    *weekday = local.tm_wday;
}

bool
os_load_string(int32_t id, char* buffer, size_t capacity)
{
    const char* text = eng_text_by_id(id);
    if (!text || capacity == 0)
        return false;
    size_t n = std::strlen(text);
    if (n > capacity - 1)
        n = capacity - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return true;
}

// The host announces its language by setting an environment variable named
// as the language's atom.
bool
os_find_atom(const char* name)
{
    return std::getenv(name) != nullptr;
}

// The language part of the user's locale: the first of LC_ALL, LC_MESSAGES
// and LANG that is set decides; its letters before "_", "." or "@" are the
// value. "C" and "POSIX" name no language, nor does a value with anything
// but letters and digits there (the value becomes part of a file name).
void
os_profile_language(char* buffer, size_t capacity)
{
    if (capacity == 0)
        return;
    buffer[0] = '\0';
    const char* value = nullptr;
    static constexpr const char* VARIABLES[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* name : VARIABLES) {
        const char* v = std::getenv(name);
        if (v && *v) {
            value = v;
            break;
        }
    }
    if (!value)
        return;
    size_t n = std::strcspn(value, "_.@");
    if (n >= capacity)
        n = capacity - 1;
    std::memcpy(buffer, value, n);
    buffer[n] = '\0';
    for (size_t i = 0; i < n; ++i) {
        char c = buffer[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            buffer[0] = '\0';
    }
    if (std::strcmp(buffer, "C") == 0 || std::strcmp(buffer, "POSIX") == 0)
        buffer[0] = '\0';
}

bool
os_module_file_name(char* buffer, size_t capacity)
{
    Dl_info info;
    std::memset(&info, 0, sizeof info);
    if (capacity == 0 || ::dladdr(reinterpret_cast<void*>(&os_module_file_name), &info) == 0 ||
        !info.dli_fname)
        return false;
    size_t n = std::strlen(info.dli_fname);
    if (n >= capacity)
        return false;
    std::memcpy(buffer, info.dli_fname, n + 1);
    return true;
}

const char*
os_library_extension()
{
    return ".so";
}

ModuleHandle
os_load_library(const char* path)
{
    return ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void*
os_find_symbol(ModuleHandle module, const char* name)
{
    return module ? ::dlsym(module, name) : nullptr;
}

void
os_unload_library(ModuleHandle module)
{
    if (module)
        ::dlclose(module);
}
