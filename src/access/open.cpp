// Opening and closing a table with its memo file, production index and
// every tag, in one of the three access modes.
#include <cstring>
#include <filesystem>
#include <system_error>

#include "access/access.h"
#include "access/maintenance.h"
#include "access/tag_select.h"
#include "core/core.h"
#include "driver/driver.h"
#include "index/index.h"
#include "memo/memo.h"
#include "os/memory_files.h"
#include "os/os.h"
#include "table/table.h"

// An open table keeps a handle for every tag its index file can hold.
static_assert(ACCESS_MAX_TAGS == MDX_MAX_TAGS);
static_assert(ACCESS_LAST_SCHEME == DBF_LAST_SCHEME);

static constexpr const char* UNIT = "access/OPEN";

// Table header byte 28: the table has a production index.
static constexpr size_t HDR_PRODUCTION = 28;

Status
acc_start(int32_t max_files)
{
    Status status = eng_start(max_files, 0);
    return status < 0 ? XDB_PASS(status) : status;
}

void
acc_stop()
{
    eng_stop();
}

// The engine's open switches of a mode: the low byte carries the table's
// lock scheme or the memo kind.
static uint32_t
mode_switches(int32_t mode)
{
    switch (mode) {
    // Direct: no record and no page is kept from one call to the next, since
    // another opener may change them.
    case ACCESS_READ_ONLY: return OPEN_READ_ONLY | OPEN_SHARED | OPEN_DIRECT;
    case ACCESS_SHARED: return OPEN_SHARED | OPEN_AUTO_LOCK;
    default: return 0;
    }
}

static bool
has_memo_fields(const TableFile* file)
{
    for (int32_t i = 0; i < file->field_count; ++i) {
        uint8_t type = file->fields[i].type;
        if (type == 'M' || type == 'B' || type == 'G')
            return true;
    }
    return false;
}

static void
clear_handles(AccessTable* table)
{
    table->table_handle = -1;
    table->memo_handle = -1;
    table->index_handle = -1;
    table->tag_count = 0;
    table->keys_later = 0;
    table->records_missing = 0;
    for (int32_t& tag : table->tag_handles)
        tag = -1;
    table->memo_status = 0;
    table->index_status = 0;
    for (Status& status : table->tag_statuses)
        status = 0;
}

// Opens the memo file and the index of a table that is open. With
// `tolerate`, a memo file, an index file or a tag that cannot be opened is
// recorded in *table and the open goes on.
static Status
open_companions(AccessTable* table, const char* name, uint32_t switches, bool index_beside, bool tolerate,
                OpenFailure* first_failure, bool* failed)
{
    // Why the first file that failed was refused, kept for acc_open_failure
    // past the opens that follow it.
    auto note_failure = [&](Status status) {
        if (status != XDB_E_OPEN || *failed)
            return;
        *first_failure = LastOpenFailure;
        *failed = true;
    };
    if (dbf_select(table->table_handle) < 0)
        return XDB_PASS(LastStatus);
    const TableFile* file = CurrentTable;
    bool memo = has_memo_fields(file);
    bool production = file->header[HDR_PRODUCTION] != 0;
    Status result = 0;
    if (memo) {
        char* memo_name = nullptr;
        if (drv_name_with_extension(&memo_name, name, ".dbt") < 0)
            return XDB_PASS(LastStatus);
        Status status = dbt_open(&table->memo_handle, memo_name, switches | drv_memo_switches(table->table_handle));
        mem_free(memo_name);
        if (status < 0) {
            table->memo_handle = -1;
            if (!tolerate)
                return XDB_PASS(status);
            table->memo_status = status;
            note_failure(status);
        }
    }
    char* index_name = nullptr;
    if ((production || index_beside) && drv_name_with_extension(&index_name, name, ".mdx") < 0)
        return XDB_PASS(LastStatus);
    if (!production && index_name) {
        // The file beside the table in any case of its name, as the engine
        // opens it.
        char* found = nullptr;
        std::error_code unknown;
        // The name is UTF-8 (on Windows a path's narrow form is not).
        production = work_found_name(index_name, &found) >= 0 &&
                     (memory_files_in_use()
                          ? memory_file_match(found) != nullptr
                          : std::filesystem::exists(
                                std::filesystem::path(std::u8string(found, found + std::strlen(found))), unknown));
        mem_free(found);
        if (!production)
            mem_free(index_name);
    }
    if (!production)
        return result;
    Status status = mdx_open(&table->index_handle, index_name, switches);
    mem_free(index_name);
    if (status < 0) {
        table->index_handle = -1;
        if (!tolerate)
            return XDB_PASS(status);
        table->index_status = status;
        note_failure(status);
        return result;
    }
    result = status;
    if (mdx_select(table->index_handle) < 0)
        return XDB_PASS(LastStatus);
    int32_t count = CurrentIndex->tag_count;
    if (count > ACCESS_MAX_TAGS) {
        if (!tolerate)
            return XDB_FAIL(XDB_E_TAG_COUNT);
        // No tag table of more tags than the file can hold is believed.
        if (mdx_close(table->index_handle) < 0)
            mdx_discard(table->index_handle);
        table->index_handle = -1;
        table->index_status = XDB_E_TAG_COUNT;
        return result;
    }
    for (int32_t number = 1; number <= count; ++number) {
        int32_t tag = -1;
        status = mdx_tag_open_by_number(&tag, table->index_handle, number);
        if (status < 0 && !tolerate)
            return XDB_PASS(status);
        note_failure(status);
        table->tag_handles[table->tag_count] = status < 0 ? -1 : tag;
        table->tag_statuses[table->tag_count] = status < 0 ? status : 0;
        ++table->tag_count;
    }
    return result;
}

// Marks a table whose file ends before the last record its header counts
// (the engine opened it with 207). Returns 207, or a failure to measure it.
static Status
note_missing_records(AccessTable* table)
{
    const TableFile* file = CurrentTable;
    int64_t size = 0;
    if (file_size(file->file, &size) < 0)
        return XDB_PASS(LastStatus);
    int64_t records_end = file->header_length + static_cast<int64_t>(file->record_count) * file->record_length;
    table->records_missing = size < records_end ? 1 : 0;
    return XDB_W_FILE_LENGTH;
}

Status
acc_open(AccessTable* table, const char* name, int32_t mode, int32_t lock_scheme)
{
    if (!table || !name)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    clear_handles(table);
    bool index_beside = (mode & ACCESS_INDEX_BESIDE) != 0;
    bool tolerate = (mode & ACCESS_TOLERATE_DAMAGE) != 0;
    bool read_ahead = (mode & ACCESS_READ_AHEAD) != 0;
    mode &= ~(ACCESS_INDEX_BESIDE | ACCESS_TOLERATE_DAMAGE | ACCESS_READ_AHEAD);
    table->mode = mode;
    if (mode != ACCESS_READ_ONLY && mode != ACCESS_SHARED && mode != ACCESS_EXCLUSIVE)
        return XDB_FAIL(XDB_E_INVALID_COMMAND);
    if ((tolerate || read_ahead) && mode != ACCESS_READ_ONLY)
        return XDB_FAIL(XDB_E_INVALID_COMMAND);
    // A read-only open takes no write lock: its scheme names the ranges of
    // its read locks alone.
    if (lock_scheme < 0 || lock_scheme > DBF_LAST_SCHEME || (mode == ACCESS_EXCLUSIVE && lock_scheme != 0))
        return XDB_FAIL(XDB_E_INVALID_COMMAND);
    uint32_t switches = mode_switches(mode);

    Status status = dbf_open(&table->table_handle, name, switches | static_cast<uint32_t>(lock_scheme), nullptr);
    if (status < 0) {
        table->table_handle = -1;
        return XDB_PASS(status);
    }
    if (status == XDB_W_FILE_LENGTH && (status = note_missing_records(table)) < 0) {
        (void)acc_close(table);
        LastStatus = status;
        return status;
    }
    if (read_ahead) {
        Status ahead = dbf_read_ahead(table->table_handle);
        if (ahead < 0) {
            (void)acc_close(table);
            LastStatus = ahead;
            return ahead;
        }
    }
    OpenFailure first_failure{};
    bool failed = false;
    Status companions = open_companions(table, name, switches, index_beside, tolerate, &first_failure, &failed);
    if (companions < 0) {
        (void)acc_close(table);
        LastStatus = companions;
        return companions;
    }
    if (failed)
        LastOpenFailure = first_failure;
    if (read_ahead && table->memo_handle >= 0) {
        Status ahead = dbt_read_ahead(table->memo_handle);
        if (ahead < 0) {
            (void)acc_close(table);
            LastStatus = ahead;
            return ahead;
        }
    }
    Status result = status != 0 ? status : companions;
    LastStatus = result;
    return result;
}

Status
access_select_tag(const AccessTable* table, int32_t number)
{
    if (number < 0 || number >= table->tag_count)
        return XDB_FAIL(XDB_E_TAG_HANDLE);
    if (table->tag_handles[number] < 0 && table->tag_statuses[number] < 0) {
        LastStatus = table->tag_statuses[number];
        return LastStatus;
    }
    if (mdx_tag_select(table->tag_handles[number]) < 0)
        return XDB_PASS(LastStatus);
    return 0;
}

Status
acc_close(AccessTable* table)
{
    if (!table)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    Status failure = table->table_handle < 0 ? XDB_E_INVALID_HANDLE : 0;
    auto note = [&failure](Status closed) {
        if (closed < 0 && failure == 0)
            failure = closed;
        return closed < 0 && closed != XDB_E_INVALID_HANDLE;
    };
    for (int32_t i = 0; i < table->tag_count; ++i)
        if (table->tag_handles[i] >= 0)
            (void)note(mdx_tag_close(table->tag_handles[i]));
    if (table->index_handle >= 0 && note(mdx_close(table->index_handle)))
        mdx_discard(table->index_handle);
    if (table->memo_handle >= 0 && note(dbt_close(table->memo_handle)))
        dbt_discard(table->memo_handle);
    if (table->table_handle >= 0 && note(dbf_close(table->table_handle)))
        dbf_discard(table->table_handle);
    clear_handles(table);
    LastStatus = failure;
    return failure < 0 ? XDB_PASS(failure) : 0;
}
