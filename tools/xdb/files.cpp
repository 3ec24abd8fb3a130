// File names: a table's companions found without regard to case.
#include <strings.h>

#include <filesystem>

#include "tool.h"
#ifdef _WIN32
#include "windows_services.h"
#endif

namespace xdbtool {

namespace fs = std::filesystem;

fs::path
utf8_path(const std::string& name)
{
    return fs::path(std::u8string(name.begin(), name.end()));
}

std::string
path_utf8(const fs::path& path)
{
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string
base_name(const std::string& path)
{
#ifdef _WIN32
    size_t slash = path.find_last_of("/\\");
#else
    size_t slash = path.find_last_of('/');
#endif
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path;
    return path.substr(0, dot);
}

// The file `wanted` in its folder, matched without regard to case; an exact
// match wins. On Windows, whose names match without regard to case, the
// name is the one in the folder, as it is shown on POSIX systems.
static std::optional<std::string>
find_ignoring_case(const std::string& wanted)
{
    // Files in memory (the fuzz targets) are found as the file layer opens
    // them.
    if (acc_memory_files_in_use()) {
        const char* found = acc_memory_file_match(wanted.c_str());
        return found ? std::optional<std::string>(found) : std::nullopt;
    }
    std::error_code error;
#ifndef _WIN32
    if (fs::is_regular_file(utf8_path(wanted), error))
        return wanted;
#endif
    fs::path path = utf8_path(wanted);
    fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string name = path_utf8(path.filename());
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string candidate = path_utf8(it->path().filename());
        if (strcasecmp(candidate.c_str(), name.c_str()) == 0 && it->is_regular_file(error))
            return wanted.substr(0, wanted.size() - name.size()) + candidate;  // the folder as given
    }
#ifdef _WIN32
    error.clear();
    if (fs::is_regular_file(utf8_path(wanted), error))
        return wanted;
#endif
    return std::nullopt;
}

std::optional<std::string>
find_companion(const std::string& table_path, std::string_view extension)
{
    return find_ignoring_case(base_name(table_path) + std::string(extension));
}

std::optional<std::string>
find_table(const std::string& path)
{
    std::error_code error;
    if (!acc_memory_files_in_use() && fs::is_regular_file(utf8_path(path), error))
        return path;
    if (auto found = find_ignoring_case(path))
        return found;
    if (auto found = find_ignoring_case(path + ".dbf"))
        return found;
    // A folder or a device of that name: the open says why it is no table.
    if (!acc_memory_files_in_use() && fs::exists(utf8_path(path), error))
        return path;
#ifdef _WIN32
    if (!acc_memory_files_in_use() && windows::is_device(path))
        return path;
#endif
    return std::nullopt;
}

}  // namespace xdbtool
