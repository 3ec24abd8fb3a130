// File names: a table's companions found without regard to case.
#include <strings.h>

#include <filesystem>

#include "tool.h"

namespace xdbtool {

namespace fs = std::filesystem;

std::string
base_name(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path;
    return path.substr(0, dot);
}

// The file `wanted` in its folder, matched without regard to case; an exact
// match wins.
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
    if (fs::is_regular_file(wanted, error))
        return wanted;
    fs::path path(wanted);
    fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string name = path.filename().string();
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string candidate = it->path().filename().string();
        if (strcasecmp(candidate.c_str(), name.c_str()) == 0 && it->is_regular_file(error))
            return path.has_parent_path() ? (folder / candidate).string() : candidate;
    }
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
    if (!acc_memory_files_in_use() && fs::is_regular_file(path, error))
        return path;
    if (auto found = find_ignoring_case(path))
        return found;
    if (auto found = find_ignoring_case(path + ".dbf"))
        return found;
    // A folder or a device of that name: the open says why it is no table.
    if (!acc_memory_files_in_use() && fs::exists(path, error))
        return path;
    return std::nullopt;
}

}  // namespace xdbtool
