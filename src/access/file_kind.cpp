// Why an open failed, what a file is from its first bytes, and the header's
// year.
//
// Table header, as far as the kind of file is judged from it:
//
//   OFFSET  SIZE  DESCRIPTION
//   0       1     version byte; the engine reads those whose low two bits
//                 are not both 0; 0x04 and 0x8C are the later level
//   8       2     header length, little-endian
//   32      32*n  field descriptors (name zero-terminated in bytes 0-10),
//                 ended by 0x0D
//
// The later level's header is 68 bytes, its descriptors 48 bytes each (name
// zero-terminated in bytes 0-31), ended by 0x0D at 68 + 48*n; field
// properties may follow the terminator inside the header length.
#include <cstring>

#include "access/access.h"
#include "core/core.h"
#include "os/os.h"
#include "table/table.h"

static constexpr const char* UNIT = "access/FILEKIND";

static_assert(ACCESS_OPEN_NAME_SIZE == OPEN_FAILURE_NAME_SIZE, "the open failure's file name fits");
static_assert(ACCESS_OPEN_TEXT_SIZE == OPEN_FAILURE_TEXT_SIZE, "the open failure's text fits");
static_assert(static_cast<int32_t>(ACCESS_OPEN_MISSING) == OPEN_REFUSAL_MISSING &&
                  static_cast<int32_t>(ACCESS_OPEN_PERMISSION) == OPEN_REFUSAL_PERMISSION &&
                  static_cast<int32_t>(ACCESS_OPEN_READ_ONLY_MEDIUM) == OPEN_REFUSAL_READ_ONLY_MEDIUM &&
                  static_cast<int32_t>(ACCESS_OPEN_HELD_EXCLUSIVELY) == OPEN_REFUSAL_HELD_EXCLUSIVELY &&
                  static_cast<int32_t>(ACCESS_OPEN_OPEN_ELSEWHERE) == OPEN_REFUSAL_OPEN_ELSEWHERE &&
                  static_cast<int32_t>(ACCESS_OPEN_LOCKED) == OPEN_REFUSAL_LOCKED &&
                  static_cast<int32_t>(ACCESS_OPEN_DIRECTORY) == OPEN_REFUSAL_DIRECTORY &&
                  static_cast<int32_t>(ACCESS_OPEN_NOT_A_FILE) == OPEN_REFUSAL_NOT_A_FILE &&
                  static_cast<int32_t>(ACCESS_OPEN_OTHER) == OPEN_REFUSAL_OTHER,
              "the access reasons are the file layer's refusals");

static constexpr size_t HDR_VERSION = 0;
static constexpr size_t HDR_HEADER_LENGTH = 8;
static constexpr size_t HEADER_SIZE = 32;
static constexpr size_t DESCRIPTOR_SIZE = 32;
static constexpr size_t DESCRIPTOR_NAME_WIDTH = 11;
static constexpr size_t LEVEL7_HEADER_SIZE = 68;
static constexpr size_t LEVEL7_DESCRIPTOR_SIZE = 48;
static constexpr size_t LEVEL7_NAME_WIDTH = 32;
static constexpr uint8_t TERMINATOR = 0x0D;
static constexpr uint8_t LEVEL7_VERSION = 0x04;
static constexpr uint8_t LEVEL7_MEMO_VERSION = 0x8C;
// The longest header a 16-bit header length describes.
static constexpr size_t HEADER_LIMIT = 65535;

Status
acc_open_failure(AccessOpenFailure* failure)
{
    if (!failure)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    failure->reason = LastOpenFailure.refusal;
    failure->system_error = LastOpenFailure.system_error;
    std::memcpy(failure->file, LastOpenFailure.name, sizeof failure->file);
    std::memcpy(failure->system_text, LastOpenFailure.system_text, sizeof failure->system_text);
    failure->file[sizeof failure->file - 1] = '\0';
    failure->system_text[sizeof failure->system_text - 1] = '\0';
    return 0;
}

const char*
acc_open_reason_text(int32_t reason)
{
    switch (reason) {
    case ACCESS_OPEN_MISSING: return "no such file";
    case ACCESS_OPEN_PERMISSION: return "permission denied";
    case ACCESS_OPEN_READ_ONLY_MEDIUM: return "permission denied (read-only file system)";
    case ACCESS_OPEN_HELD_EXCLUSIVELY: return "in use by another program (held exclusively)";
    case ACCESS_OPEN_OPEN_ELSEWHERE: return "in use by another program (open there, so it cannot be opened exclusively)";
    case ACCESS_OPEN_LOCKED: return "in use by another program (locked)";
    case ACCESS_OPEN_DIRECTORY: return "a directory, not a file";
    case ACCESS_OPEN_NOT_A_FILE: return "not a regular file";
    case ACCESS_OPEN_OTHER: return "refused by the system";
    default: return "";
    }
}

// True when a run of descriptors of `size` bytes from `first` ends with the
// terminator inside the header (and the bytes read), after at least one
// descriptor whose name is not empty and ends within `name_width` bytes.
static bool
descriptors_end(const uint8_t* bytes, size_t available, size_t first, size_t size, size_t name_width)
{
    size_t fields = 0;
    for (size_t at = first; at < available; at += size) {
        if (bytes[at] == TERMINATOR)
            return fields > 0;
        if (at + name_width > available || bytes[at] == 0 || !std::memchr(bytes + at, 0, name_width))
            return false;
        ++fields;
    }
    return false;
}

Status
acc_classify_bytes(const uint8_t* bytes, size_t length, uint64_t file_size, AccessFileClass* result)
{
    if (!result || (!bytes && length > 0))
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    result->version = length > 0 ? bytes[HDR_VERSION] : 0;
    result->kind = ACCESS_FILE_NOT_A_TABLE;
    if (length > file_size)
        length = static_cast<size_t>(file_size);
    if (length < HEADER_SIZE)
        return 0;
    size_t header_length = static_cast<size_t>(bytes[HDR_HEADER_LENGTH]) |
                           (static_cast<size_t>(bytes[HDR_HEADER_LENGTH + 1]) << 8);
    size_t available = header_length < length ? header_length : length;
    uint8_t version = bytes[HDR_VERSION];
    bool level7_version = version == LEVEL7_VERSION || version == LEVEL7_MEMO_VERSION;
    bool level7_layout =
        descriptors_end(bytes, available, LEVEL7_HEADER_SIZE, LEVEL7_DESCRIPTOR_SIZE, LEVEL7_NAME_WIDTH);
    bool table_layout = descriptors_end(bytes, available, HEADER_SIZE, DESCRIPTOR_SIZE, DESCRIPTOR_NAME_WIDTH);
    // Either sign of the later level is enough in a file laid out as a table.
    if ((level7_layout || table_layout) && (level7_version || !table_layout))
        result->kind = ACCESS_FILE_LEVEL_7;
    else if (!table_layout)
        result->kind = ACCESS_FILE_NOT_A_TABLE;
    else if ((version & 3) == 0)
        result->kind = ACCESS_FILE_OTHER_VERSION;
    else
        result->kind = ACCESS_FILE_TABLE;
    return 0;
}

Status
acc_classify(const char* name, AccessFileClass* result)
{
    if (!name || !result)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    FileHandle file = NO_FILE;
    uint32_t mode_flags = 0;
    if (file_open(&file, name, OPEN_READ_ONLY | OPEN_SHARED, &mode_flags) < 0)
        return XDB_PASS(LastStatus);
    int64_t size = 0;
    Status status = file_size(file, &size);
    uint8_t* bytes = nullptr;
    size_t wanted = size < 0 ? 0 : (static_cast<uint64_t>(size) < HEADER_LIMIT ? static_cast<size_t>(size) : HEADER_LIMIT);
    if (status >= 0)
        status = mem_alloc_n(&bytes, wanted > 0 ? wanted : 1);
    if (status >= 0 && wanted > 0)
        status = file_read(file, bytes, static_cast<uint32_t>(wanted));
    if (status >= 0)
        status = acc_classify_bytes(bytes, wanted, static_cast<uint64_t>(size), result);
    (void)mem_free(bytes);
    Status closed = file_close(file);
    if (status < 0)
        return XDB_PASS(status);
    if (closed < 0)
        return XDB_PASS(closed);
    LastStatus = 0;
    return 0;
}

int32_t
acc_header_year(uint8_t stored)
{
    return stored < ACCESS_TWO_DIGIT_YEAR_BELOW ? 2000 + stored : 1900 + stored;
}
