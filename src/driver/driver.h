// Driver-wide state shared by the export groups.
#pragma once

#include "core/core.h"
#include "table/table.h"

struct DriverState {
    int16_t start_count;          // XDBInitXbase calls not yet matched by XDBTermXbase
    ModuleHandle language_library;  // held between start and stop, or nullptr
};

extern DriverState Driver;

// Looks for the language resource library of the host's language; returns
// it loaded, or nullptr when there is none.
ModuleHandle drv_find_language_library();

// The version that a language resource library's GetResDllVersion returns.
constexpr int32_t RESOURCE_LIBRARY_VERSION = 0x8000000;

// ---- Shared by the export groups -------------------------------------------

// Handles from 0 to this value name engine slots; the close export skips others.
constexpr int32_t DRV_HANDLE_LIMIT = 2000;

// Open switches the driver passes: lock scheme 2 for tables, the counted
// layout for memo files, nothing for index files.
constexpr uint32_t DRV_TABLE_SWITCHES = DBF_SCHEME_HIGH_BYTES;
constexpr uint32_t DRV_MEMO_SWITCHES = 2;
constexpr uint32_t DRV_INDEX_SWITCHES = 0;
// The memo layout of dBASE III tables with memos: text ended by 0x1A.
constexpr uint32_t DRV_MEMO_TERMINATED = 1;
constexpr uint8_t DRV_DBASE3_MEMO_VERSION = 0x83;

// Length of the part of `name` before its extension: the last "." that
// stands after the last "/" or "\", or the whole name when there is none.
size_t drv_base_length(const char* name);
// A new mem_alloc buffer holding name cut at its extension, followed by
// `extension`. Status 0, -221 or -203.
[[nodiscard]] Status drv_name_with_extension(char** out, const char* name, const char* extension);

// The host's day number of a date: 1 January 2000 is 2,451,544; -1 for a
// date that does not exist.
int32_t drv_day_number(int32_t year, int32_t month, int32_t day);

// Delivers the table's current record into the host's record buffer as
// XDBReadRecordByRecnoOrKey does, reading record `record_number` first.
// With deliver_binary false the slots of B fields are left alone.
[[nodiscard]] Status drv_deliver_record(int32_t table_handle, void* record, HostFieldDesc* const* fields,
                                        int16_t* nulls, int32_t record_number, int16_t* record_found,
                                        bool deliver_binary);

// Frees the memo text that the fetch keeps for reuse (XDBTermXbase).
void drv_release_memo_texts();

// Memo kind for a table's memo file: the terminated layout for dBASE III
// tables with memos, the counted layout otherwise.
uint32_t drv_memo_switches(int32_t table_handle);
