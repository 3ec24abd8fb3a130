// Creating an empty index file: the 512-byte header (layout in open.cpp)
// and an empty tag table of three zero units, 2,048 bytes in all.
#include <cctype>
#include <cstring>
#include <string_view>

#include "core/date.h"
#include "index/index.h"

static constexpr const char* UNIT = "C_ALL/MCREATE";

// Longest table name kept in the header.
static constexpr size_t TABLE_NAME_MAX = 8;

// The table name: the file name after its last ":", "\" or "/", up to the
// last "." that follows.
static std::string_view
table_name_of(const char* file_name)
{
    std::string_view name(file_name);
    size_t start = name.find_last_of(":\\/");
    if (start != std::string_view::npos)
        name.remove_prefix(start + 1);
    size_t dot = name.find_last_of('.');
    if (dot != std::string_view::npos)
        name = name.substr(0, dot);
    return name;
}

Status
mdx_create(const char* name, int32_t blocks, uint32_t switches)
{
    if (!name)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    if (blocks < MDX_MIN_BLOCKS || blocks > MDX_MAX_BLOCKS)
        return XDB_FAIL(XDB_E_PAGE_SIZE);
    // The name is checked before anything is made on disk.
    std::string_view table_name = table_name_of(name);
    if (table_name.size() > TABLE_NAME_MAX)
        return XDB_FAIL(XDB_E_INVALID_FILENAME);

    uint8_t header[MDX_UNIT_SIZE] = {};
    int32_t year = 0, month = 0, day = 0, weekday = 0;
    LastStatus = 0;
    if (date_today(&year, &month, &day, &weekday) < 0)
        return XDB_PASS(LastStatus);
    header[MDX_HDR_VERSION] = MDX_VERSION;
    for (size_t at : {MDX_HDR_DATE, MDX_HDR_DATE_AGAIN}) {
        header[at] = static_cast<uint8_t>(year - 1900);
        header[at + 1] = static_cast<uint8_t>(month);
        header[at + 2] = static_cast<uint8_t>(day);
    }
    for (size_t i = 0; i < table_name.size(); ++i)
        header[MDX_HDR_TABLE_NAME + i] = static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(table_name[i])));
    put_u16le(header + MDX_HDR_BLOCKS, static_cast<uint16_t>(blocks));
    put_u16le(header + MDX_HDR_PAGE_BYTES, static_cast<uint16_t>(blocks * MDX_UNIT_SIZE));
    header[MDX_HDR_PRODUCTION] = (switches & 0x200) ? 1 : 0;
    header[MDX_HDR_TAG_ENTRIES] = MDX_TAG_TABLE_ENTRIES;
    header[MDX_HDR_TAG_ENTRY_LENGTH] = MDX_TAG_ENTRY_SIZE;
    put_u32le(header + MDX_HDR_FILE_UNITS, MDX_NEW_FILE_UNITS);

    FileHandle file = NO_FILE;
    if (file_create(&file, name) < 0)
        return XDB_PASS(LastStatus);
    Status status = file_write(file, header, sizeof header, 0);
    static constexpr uint8_t zeros[MDX_UNIT_SIZE] = {};
    for (int unit = 1; unit < 4 && status >= 0; ++unit)
        status = file_write(file, zeros, sizeof zeros, 0);
    if (status < 0) {
        (void)file_close(file);
        return XDB_FAIL(status);
    }
    LastStatus = 0;
    if (file_close(file) < 0)
        return XDB_PASS(LastStatus);
    return 0;
}
