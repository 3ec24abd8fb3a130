// Failures, status texts and the driver session.
//
// What a failure says: for a file that could not be opened, why (missing,
// permission denied, in use by another program, a directory); for a file
// whose header the table engine refused, what the file is when it is no
// table the engine reads (not a dBASE table at all, a dBASE 7 table, another
// version byte), judged from its first bytes; otherwise the library's text
// of the status. The status number follows in parentheses wherever a status
// is the cause.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "access.h"
#include "tool.h"

namespace xdbtool {

namespace {

// Statuses of the table engine's header checks at open.
bool
header_refused(int32_t status)
{
    switch (status) {
    case XDB_E_DBF_VERSION:
    case XDB_E_HEADER_LENGTH:
    case XDB_E_CHANGE_DATE:
    case XDB_E_FIELD_COUNT:
    case XDB_E_FIELD_NAME:
    case XDB_E_FIELD_TYPE:
    case XDB_E_RECORD_LENGTH: return true;
    default: return false;
    }
}

// Memo and index files have headers of their own; only a table's is judged.
bool
companion_name(const std::string& file)
{
    size_t dot = file.find_last_of("./\\");
    if (dot == std::string::npos || file[dot] != '.')
        return false;
    std::string extension;
    for (char c : file.substr(dot))
        extension += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".dbt" || extension == ".mdx";
}

// What the file is, when that explains the engine's refusal; else nothing.
std::optional<std::string>
file_kind_text(const std::string& file)
{
    AccessFileClass kind{};
    if (acc_classify(file.c_str(), &kind) < 0)
        return std::nullopt;
    char version[64];
    switch (kind.kind) {
    case ACCESS_FILE_NOT_A_TABLE: return std::string("not a dBASE table");
    case ACCESS_FILE_LEVEL_7: return std::string("a dBASE 7 table (48-byte field descriptors), which xdb does not read");
    case ACCESS_FILE_OTHER_VERSION:
        std::snprintf(version, sizeof version, "0x%02X%s", kind.version,
                      kind.version == 0x30 ? " (Visual FoxPro)" : "");
        return "a table with version byte " + std::string(version) + ", which xdb does not read";
    default: return std::nullopt;
    }
}

}  // namespace

std::string
status_text(int32_t status)
{
    char text[256] = {};
    // The library keeps warnings 201..213 under their number less 200.
    int32_t code = (status >= 201 && status <= 213) ? status - 200 : status;
    XDBGetMsgFromResource(code, text);
    return std::string(text) + " (" + std::to_string(status) + ")";
}

void
fail(const std::string& file, const std::string& message, int exit_status)
{
    // A failure named after the tool blames the command line itself.
    if (file == COMMAND_LINE)
        throw Failure{"", message, exit_status == 1 ? 2 : exit_status};
    throw Failure{file, message, exit_status};
}

void
fail_status(const std::string& file, int32_t status, int exit_status)
{
    std::string name = file == COMMAND_LINE ? std::string() : file;
    if (status == XDB_E_OPEN) {
        AccessOpenFailure why{};
        if (acc_open_failure(&why) == 0 && why.reason != ACCESS_OPEN_NO_FAILURE) {
            std::string reason = acc_open_reason_text(why.reason);
            if (why.reason == ACCESS_OPEN_OTHER && why.system_text[0])
                reason += ": " + std::string(why.system_text);
            // The file the system refused: the memo or index file of a table too.
            if (why.file[0])
                name = why.file;
            throw Failure{name, "cannot open: " + reason + " (" + std::to_string(status) + ")", exit_status};
        }
    }
    if (header_refused(status) && !name.empty() && !companion_name(name)) {
        if (std::optional<std::string> kind = file_kind_text(name))
            throw Failure{name, *kind, exit_status};
    }
    throw Failure{name, status_text(status), exit_status};
}

int32_t
check(const std::string& file, int32_t status)
{
    if (status < 0)
        fail_status(file, status);
    return status;
}

void
refuse_missing_records(const std::string& file, const AccessTable& table)
{
    if (!table.records_missing)
        return;
    AccessHeader header{};
    std::error_code error;
    uintmax_t size = std::filesystem::file_size(file, error);
    if (acc_header(&table, &header) < 0 || error || header.record_length <= 0)
        fail_status(file, XDB_E_CORRUPTED);
    uintmax_t held = size > static_cast<uintmax_t>(header.header_length)
                         ? (size - static_cast<uintmax_t>(header.header_length)) / static_cast<uintmax_t>(header.record_length)
                         : 0;
    fail(file, "its header counts " + std::to_string(header.record_count) + " records, but the file holds " +
                   std::to_string(held) + ": the table is damaged, and a write would extend the file to the count" +
                   " (xdb check shows the fault)");
}

DriverSession::DriverSession()
{
    int32_t status = XDBInitXbase(0);
    if (status < 0)
        fail_status(COMMAND_LINE, status);
}

DriverSession::~DriverSession()
{
    XDBTermXbase(0);
}

}  // namespace xdbtool
