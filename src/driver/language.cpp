// Finding the language resource library: a library beside the driver named
// "VELKO" + language code, kept only when its GetResDllVersion returns the
// resource-library version.
#include <cstring>

#include "driver/driver.h"

namespace {

struct Language {
    int32_t primary_id;
    const char* atom;
    const char* code;
};

// Searched in this order; the first atom that exists decides.
constexpr Language LANGUAGES[] = {
    {7, "ZORLCID7", "de"}, {9, "ZORLCID9", "en"}, {12, "ZORLCID12", "fr"},
    {16, "ZORLCID16", "it"}, {17, "ZORLCID17", "jp"},
};

constexpr size_t PROFILE_CAPACITY = 257;
constexpr size_t MODULE_NAME_CAPACITY = 771;

using VersionEntry = int32_t (*)();

ModuleHandle
try_candidate(const char* directory, const char* code)
{
    char path[MODULE_NAME_CAPACITY + PROFILE_CAPACITY + 16];
    std::strcpy(path, directory);
    std::strcat(path, "VELKO");
    std::strcat(path, code);
    std::strcat(path, os_library_extension());

    ModuleHandle module = os_load_library(path);
    if (!module)
        return nullptr;
    auto entry = reinterpret_cast<VersionEntry>(os_find_symbol(module, "GetResDllVersion"));
    if (entry && entry() == RESOURCE_LIBRARY_VERSION)
        return module;
    os_unload_library(module);
    return nullptr;
}

}  // namespace

ModuleHandle
drv_find_language_library()
{
    char code[PROFILE_CAPACITY] = {0};
    for (const Language& language : LANGUAGES) {
        if (os_find_atom(language.atom)) {
            // The first table row with the atom's primary language id.
            for (const Language& row : LANGUAGES)
                if (row.primary_id == language.primary_id) {
                    std::strcpy(code, row.code);
                    break;
                }
            break;
        }
    }
    if (!code[0])
        os_profile_language(code, sizeof code);
    if (!code[0])
        return nullptr;

    // Same drive and directory as the driver's own file.
    char directory[MODULE_NAME_CAPACITY] = {0};
    if (!os_module_file_name(directory, sizeof directory))
        return nullptr;
    char* last_separator = nullptr;
    for (char* p = directory; *p; ++p)
        if (*p == '/' || *p == '\\' || *p == ':')
            last_separator = p;
    if (last_separator)
        last_separator[1] = '\0';
    else
        directory[0] = '\0';

    if (ModuleHandle module = try_candidate(directory, code))
        return module;
    code[2] = '\0';
    return try_candidate(directory, code);
}
