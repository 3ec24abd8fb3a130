// The checker: a table's header and length, its memo references and every
// tag of its production index, tree and keys, as a list of findings; and
// every stored value that is not valid for its field's type, as value
// faults of their own.
//
// The files are opened one by one, read-only and shared, so that a memo
// file or an index that cannot be opened is a finding and the other parts
// are still checked. A tag is checked by the engine's tree checker (both
// strengths prove the tree safe to walk), then by the records check, which
// compares the sorted (key, record) pairs of the tree with those of the
// records and so accepts runs of equal keys in any record order. The
// tolerant check lets a deleted record keep its key or not, as other writers
// leave them; the strict one expects none, as this engine's deletion leaves
// them.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "access/access.h"
#include "access/condition.h"
#include "core/core.h"
#include "driver/driver.h"
#include "index/btree.h"
#include "index/index.h"
#include "memo/memo.h"
#include "table/table.h"

static constexpr const char* UNIT = "access/CHECK";

static_assert(ACCESS_CHECK_NAME_SIZE == MDX_TAG_NAME_SIZE, "tag name size");

namespace {

// Table header byte 0 as two hexadecimal digits in the header's text.
constexpr const char HEX[] = "0123456789ABCDEF";

struct Checked {
    AccessCheck* check;
    int32_t capacity;
};

Status
add(Checked& c, int32_t subject, int32_t outcome, AccessFinding** added, const char* format, ...)
{
    AccessCheck* check = c.check;
    if (check->count == c.capacity) {
        int32_t grown = c.capacity ? 2 * c.capacity : 16;
        void* block = check->findings;
        if (mem_realloc(&block, static_cast<size_t>(grown) * sizeof(AccessFinding)) < 0)
            return XDB_PASS(LastStatus);
        check->findings = static_cast<AccessFinding*>(block);
        c.capacity = grown;
    }
    AccessFinding* finding = check->findings + check->count++;
    std::memset(finding, 0, sizeof *finding);
    finding->subject = subject;
    finding->outcome = outcome;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(finding->text, sizeof finding->text, format, arguments);
    va_end(arguments);
    if (outcome == ACCESS_CHECK_FAULT && subject != ACCESS_CHECK_REFERENCE)
        ++check->faults;
    if (outcome == ACCESS_CHECK_NOT_CHECKED)
        ++check->not_checked;
    if (added)
        *added = finding;
    return 0;
}

// Whether a companion file can be opened at all: the file layer finds a
// name in any case, as the engine's opens do.
bool
file_exists(const char* name)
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

bool
is_memo_type(uint8_t type)
{
    return type == 'M' || type == 'B' || type == 'G';
}

// The handles opened for the check; -1 where none.
struct Files {
    int32_t table = -1;
    int32_t memo = -1;
    int32_t index = -1;
    int64_t size = 0;          // the table file's length
    uint32_t in_file = 0;      // records that the file holds whole
};

Status
check_header(Checked& c, Files& files)
{
    if (dbf_select(files.table) < 0)
        return XDB_PASS(LastStatus);
    const TableFile* table = CurrentTable;
    int64_t field_bytes = 1;
    for (int32_t i = 0; i < table->field_count; ++i)
        field_bytes += table->fields[i].length;
    int64_t descriptors = DBF_HEADER_SIZE + DBF_DESCRIPTOR_SIZE * static_cast<int64_t>(table->field_count);
    bool header_good = table->header_length == descriptors + 1 || table->header_length == descriptors + 32;
    bool record_good = table->record_length == field_bytes;
    char text[ACCESS_CHECK_TEXT_SIZE];
    uint8_t version = table->header[DBF_HDR_VERSION];
    int used = std::snprintf(text, sizeof text, "version 0x%c%c, %u records of %d bytes, header %d bytes",
                             HEX[version >> 4], HEX[version & 15], table->record_count, table->record_length,
                             table->header_length);
    if (!header_good && used > 0 && static_cast<size_t>(used) < sizeof text)
        used += std::snprintf(text + used, sizeof text - static_cast<size_t>(used),
                              "; a header of %d fields takes %lld bytes", table->field_count,
                              static_cast<long long>(descriptors + 1));
    if (!record_good && used > 0 && static_cast<size_t>(used) < sizeof text)
        std::snprintf(text + used, sizeof text - static_cast<size_t>(used), "; the fields take %lld bytes a record",
                      static_cast<long long>(field_bytes));
    AccessFinding* finding = nullptr;
    Status status = add(c, ACCESS_CHECK_HEADER, header_good && record_good ? ACCESS_CHECK_GOOD : ACCESS_CHECK_FAULT,
                        &finding, "%s", text);
    if (status < 0)
        return status;
    finding->record = table->record_count;

    int64_t size = 0;
    Status saved = LastStatus;
    if (file_size(table->file, &size) < 0) {
        LastStatus = saved;
        return add(c, ACCESS_CHECK_LENGTH, ACCESS_CHECK_NOT_CHECKED, nullptr, "the file cannot be measured");
    }
    files.size = size;
    int64_t records_end =
        table->header_length + static_cast<int64_t>(table->record_count) * table->record_length;
    int64_t whole = table->record_length > 0 && size > table->header_length
                        ? (size - table->header_length) / table->record_length
                        : 0;
    files.in_file = whole < table->record_count ? static_cast<uint32_t>(whole) : table->record_count;
    if (size < records_end)
        return add(c, ACCESS_CHECK_LENGTH, ACCESS_CHECK_FAULT, nullptr,
                   "%lld bytes, the records end at %lld: records are missing", static_cast<long long>(size),
                   static_cast<long long>(records_end));
    if (size > records_end + 1)
        return add(c, ACCESS_CHECK_LENGTH, ACCESS_CHECK_GOOD, nullptr,
                   "%lld bytes, the records end at %lld (%lld bytes follow them)", static_cast<long long>(size),
                   static_cast<long long>(records_end), static_cast<long long>(size - records_end));
    return add(c, ACCESS_CHECK_LENGTH, ACCESS_CHECK_GOOD, nullptr, "%lld bytes, the records end at %lld",
               static_cast<long long>(size), static_cast<long long>(records_end));
}

// One memo reference (-1 for one that is not a number): a finding when it
// is bad. `used` has a bit for each block of the file: the blocks of every
// readable memo are marked there, and a memo that runs into blocks another
// memo holds is bad (a rewrite of either would overwrite the other).
Status
check_reference(Checked& c, const Files& files, uint32_t record, int64_t block, uint32_t& bad, uint32_t block_count,
                uint32_t next_free, uint8_t* used)
{
    char text[ACCESS_CHECK_TEXT_SIZE] = {};
    Status status = 0;
    if (block < 0) {
        std::snprintf(text, sizeof text, "the block reference is not a number");
    } else if (block >= block_count) {
        std::snprintf(text, sizeof text, "block %lld lies outside the memo file's %u blocks",
                      static_cast<long long>(block), block_count);
    } else if (block >= next_free) {
        std::snprintf(text, sizeof text, "block %lld lies beyond the used part (next free block %u)",
                      static_cast<long long>(block), next_free);
    } else {
        uint8_t* bytes = nullptr;
        int32_t count = 0;
        Status saved = LastStatus;
        status = dbt_read_raw(files.memo, static_cast<int32_t>(block), &bytes, &count, DBT_READ_AS_STORED);
        if (bytes)
            (void)mem_free(bytes);
        LastStatus = saved;
        if (status == XDB_E_MEMORY)
            return XDB_FAIL(XDB_E_MEMORY);
        if (status >= 0) {
            // The bytes the memo takes: the counted layout's prefix and text,
            // or the terminated layout's text and its end mark.
            const MemoFile* memo = CurrentMemo;
            uint64_t bytes_taken = static_cast<uint64_t>(count) +
                                   (memo->kind == DBT_KIND_COUNTED ? DBT_PREFIX_SIZE : 1);
            uint64_t size = memo->block_size > 0 ? memo->block_size : DBT_TERMINATED_BLOCK;
            uint64_t last = static_cast<uint64_t>(block) + (bytes_taken + size - 1) / size - 1;
            uint64_t shared = 0;
            for (uint64_t b = static_cast<uint64_t>(block); b <= last && b < block_count; ++b) {
                uint8_t bit = static_cast<uint8_t>(1u << (b % 8));
                if ((used[b / 8] & bit) && shared == 0)
                    shared = b;
                used[b / 8] |= bit;
            }
            if (shared == 0)
                return 0;
            std::snprintf(text, sizeof text, "the memo at block %lld overlaps another memo at block %llu",
                          static_cast<long long>(block), static_cast<unsigned long long>(shared));
        } else {
            std::snprintf(text, sizeof text, "block %lld cannot be read", static_cast<long long>(block));
        }
    }
    if (bad++ >= static_cast<uint32_t>(ACCESS_CHECK_REFERENCES_KEPT))
        return 0;
    AccessFinding* finding = nullptr;
    Status added = add(c, ACCESS_CHECK_REFERENCE, ACCESS_CHECK_FAULT, &finding, "%s", text);
    if (added < 0)
        return added;
    finding->record = record;
    finding->block = static_cast<uint32_t>(block < 0 ? 0 : block);
    finding->status = status;
    return 0;
}

Status
check_memos(Checked& c, Files& files, const char* name)
{
    if (dbf_select(files.table) < 0)
        return XDB_PASS(LastStatus);
    bool memo_fields = false;
    for (int32_t i = 0; i < CurrentTable->field_count; ++i)
        memo_fields = memo_fields || is_memo_type(CurrentTable->fields[i].type);
    if (!memo_fields)
        return 0;

    char* memo_name = nullptr;
    if (drv_name_with_extension(&memo_name, name, ".dbt") < 0)
        return XDB_PASS(LastStatus);
    Status opened = 0;
    bool present = file_exists(memo_name);
    if (present) {
        opened = dbt_open(&files.memo, memo_name,
                          OPEN_READ_ONLY | OPEN_SHARED | OPEN_DIRECT | drv_memo_switches(files.table));
        if (opened < 0)
            files.memo = -1;
    }
    AccessFinding* memo = nullptr;
    Status status = 0;
    if (opened < 0) {
        status = add(c, ACCESS_CHECK_MEMO, ACCESS_CHECK_FAULT, &memo, "%s cannot be opened", memo_name);
        if (status >= 0)
            memo->status = opened;
        mem_free(memo_name);
        return status;
    }
    mem_free(memo_name);

    uint32_t block_count = 0, next_free = 0, block_size = 0;
    if (files.memo >= 0) {
        if (dbt_select(files.memo) < 0)
            return XDB_PASS(LastStatus);
        block_count = CurrentMemo->block_count;
        next_free = CurrentMemo->next_free;
        block_size = CurrentMemo->block_size;
        // In the counted layout the header's next free block heads the chain
        // of free runs inside the file, and memos in use lie past it as well:
        // the used part ends with the file, where the chain ends.
        if (CurrentMemo->kind == DBT_KIND_COUNTED)
            next_free = block_count;
    }
    // The references come with the records, whether or not the memo file
    // opens; records that the file does not hold are not read.
    uint8_t* used = nullptr;
    if (files.memo >= 0 && mem_alloc_n(&used, static_cast<size_t>(block_count) / 8 + 1) < 0)
        return XDB_PASS(LastStatus);
    struct UsedFree {
        uint8_t*& used;
        ~UsedFree() { (void)mem_free(used); }
    } used_free{used};
    uint32_t references = 0;
    uint32_t bad = 0;
    int32_t first_bad = c.check->count;
    for (uint32_t record = 1; record <= files.in_file; ++record) {
        Status read = dbf_read_record(files.table, nullptr, static_cast<int32_t>(record));
        if (read < 0)
            return add(c, ACCESS_CHECK_MEMO, ACCESS_CHECK_NOT_CHECKED, nullptr, "record %u cannot be read", record);
        if (dbf_select(files.table) < 0)
            return XDB_PASS(LastStatus);
        for (int32_t i = 0; i < CurrentTable->field_count; ++i) {
            if (!is_memo_type(CurrentTable->fields[i].type))
                continue;
            int32_t block = 0;
            Status saved = LastStatus;
            Status got = dbf_get_block(CurrentTable, i, &block);
            LastStatus = saved;
            int64_t reference = got < 0 ? -1 : block;
            if (reference == 0)
                continue;
            ++references;
            if (files.memo < 0) {
                continue;
            }
            status = check_reference(c, files, record, reference, bad, block_count, next_free, used);
            if (status < 0)
                return status;
            if (dbf_select(files.table) < 0)
                return XDB_PASS(LastStatus);
        }
    }
    if (files.memo < 0)
        return add(c, ACCESS_CHECK_MEMO, references == 0 ? ACCESS_CHECK_GOOD : ACCESS_CHECK_FAULT, &memo,
                   references == 0 ? "%u references; no memo file" : "%u references but there is no memo file",
                   references);
    status = add(c, ACCESS_CHECK_MEMO, bad == 0 ? ACCESS_CHECK_GOOD : ACCESS_CHECK_FAULT, &memo,
                 bad == 0 ? "%u references, %u-byte blocks, %u blocks in use, all readable"
                          : "%u references, %u-byte blocks, %u blocks in use, %u bad",
                 references, block_size, next_free > 0 ? next_free - 1 : 0, bad);
    if (status < 0)
        return status;
    memo->count = references;
    memo->bad = bad;
    // The memo finding goes before its bad references.
    AccessCheck* check = c.check;
    if (first_bad < check->count - 1) {
        AccessFinding summary = check->findings[check->count - 1];
        std::memmove(check->findings + first_bad + 1, check->findings + first_bad,
                     static_cast<size_t>(check->count - 1 - first_bad) * sizeof(AccessFinding));
        check->findings[first_bad] = summary;
    }
    return 0;
}

// What the value check keeps of one field: its bad values counted, the
// first of them with their texts.
struct FieldValues {
    uint32_t bad;
    uint32_t first;
    int32_t note;              // the note of the first bad value
    bool mixed;                // bad values of more than one note
    uint32_t records[ACCESS_CHECK_VALUES_KEPT];
    char texts[ACCESS_CHECK_VALUES_KEPT][ACCESS_CHECK_TEXT_SIZE];
};

// The note and the stored bytes of one bad value as a finding's text:
// printable ASCII as it stands, every other byte as \xHH, cut to fit.
void
bad_value_text(char* text, size_t size, int32_t note, const uint8_t* stored, uint32_t length)
{
    int used = std::snprintf(text, size, "%s: \"", acc_note_text(note));
    size_t at = used > 0 ? static_cast<size_t>(used) : 0;
    // Room for the closing quote, a "..." mark and the zero.
    for (uint32_t i = 0; i < length && at + 9 < size; ++i) {
        uint8_t byte = stored[i];
        if (byte >= 0x20 && byte < 0x7F && byte != '\\' && byte != '"') {
            text[at++] = static_cast<char>(byte);
        } else {
            text[at++] = '\\';
            text[at++] = 'x';
            text[at++] = HEX[byte >> 4];
            text[at++] = HEX[byte & 15];
        }
        if (i + 1 < length && at + 9 >= size) {
            std::memcpy(text + at, "...", 3);
            at += 3;
        }
    }
    text[at++] = '"';
    text[at] = '\0';
}

// What the bad values of a field are, by the note they share.
const char*
bad_values_text(const FieldValues& field)
{
    bool one = field.bad == 1;
    switch (field.mixed ? ACCESS_NOTE_NONE : field.note) {
    case ACCESS_NOTE_NOT_A_NUMBER: return one ? "stored value that is not a number" : "stored values that are not numbers";
    case ACCESS_NOTE_NOT_A_DATE: return one ? "stored value that is not a date" : "stored values that are not dates";
    case ACCESS_NOTE_IMPOSSIBLE_DATE:
        return one ? "stored date of a day that does not exist" : "stored dates of days that do not exist";
    case ACCESS_NOTE_NOT_A_LOGICAL:
        return one ? "stored value that is not a logical value" : "stored values that are not logical values";
    default:
        return one ? "stored value that is not a valid value of the field"
                   : "stored values that are not valid values of the field";
    }
}

// Every value of every record the file holds, through the layer's own
// record read: the values it would hand a host with a note are value
// faults. Memo references are the memo check's.
Status
check_values(Checked& c, const Files& files)
{
    if (dbf_select(files.table) < 0)
        return XDB_PASS(LastStatus);
    size_t field_count = static_cast<size_t>(CurrentTable->field_count);
    if (field_count == 0 || files.in_file == 0)
        return 0;
    FieldValues* fields = nullptr;
    if (mem_alloc_n(&fields, field_count) < 0)
        return XDB_PASS(LastStatus);
    AccessTable view{};
    view.mode = ACCESS_READ_ONLY;
    view.table_handle = files.table;
    view.memo_handle = files.memo;
    view.index_handle = -1;
    AccessRecord record{};
    Status saved = LastStatus;
    Status status = 0;
    uint32_t unread = 0;
    for (uint32_t number = 1; number <= files.in_file; ++number) {
        Status read = acc_read(&view, number, &record);
        if (read < 0) {
            if (read == XDB_E_MEMORY) {
                status = XDB_FAIL(XDB_E_MEMORY);
                break;
            }
            unread = number;
            break;
        }
        for (size_t i = 0; i < field_count && i < static_cast<size_t>(record.field_count); ++i) {
            const AccessValue& value = record.values[i];
            if (value.note < ACCESS_NOTE_NOT_A_NUMBER || value.note > ACCESS_NOTE_NOT_A_LOGICAL)
                continue;
            FieldValues& field = fields[i];
            if (field.bad == 0) {
                field.first = number;
                field.note = value.note;
            } else if (field.note != value.note) {
                field.mixed = true;
            }
            if (field.bad < static_cast<uint32_t>(ACCESS_CHECK_VALUES_KEPT)) {
                field.records[field.bad] = number;
                bad_value_text(field.texts[field.bad], ACCESS_CHECK_TEXT_SIZE, value.note, value.stored,
                               value.stored_length);
            }
            if (field.bad < UINT32_MAX)
                ++field.bad;
        }
    }
    acc_record_free(&record);
    LastStatus = saved;
    if (status >= 0 && dbf_select(files.table) < 0)
        status = XDB_PASS(LastStatus);
    for (size_t i = 0; status >= 0 && i < field_count; ++i) {
        const FieldValues& field = fields[i];
        if (field.bad == 0)
            continue;
        if (dbf_select(files.table) < 0) {
            status = XDB_PASS(LastStatus);
            break;
        }
        char name[ACCESS_CHECK_NAME_SIZE] = {};
        std::memcpy(name, CurrentTable->fields[i].name, strnlen(CurrentTable->fields[i].name, ACCESS_CHECK_NAME_SIZE - 1));
        AccessFinding* finding = nullptr;
        status = add(c, ACCESS_CHECK_VALUES, ACCESS_CHECK_VALUE_FAULT, &finding, "%u %s", field.bad,
                     bad_values_text(field));
        if (status < 0)
            break;
        std::memcpy(finding->name, name, sizeof name);
        finding->record = field.first;
        finding->count = field.bad;
        uint32_t kept = field.bad < static_cast<uint32_t>(ACCESS_CHECK_VALUES_KEPT) ? field.bad
                                                                                     : ACCESS_CHECK_VALUES_KEPT;
        for (uint32_t k = 0; k < kept && status >= 0; ++k) {
            status = add(c, ACCESS_CHECK_BAD_VALUE, ACCESS_CHECK_VALUE_FAULT, &finding, "%s", field.texts[k]);
            if (status >= 0) {
                std::memcpy(finding->name, name, sizeof name);
                finding->record = field.records[k];
            }
        }
    }
    (void)mem_free(fields);
    if (status >= 0 && unread > 0)
        status = add(c, ACCESS_CHECK_VALUES, ACCESS_CHECK_NOT_CHECKED, nullptr,
                     "record %u cannot be read: the values from it on are not checked", unread);
    return status;
}

// One tag: the tree, then its keys against the records.
Status
check_tag(Checked& c, const Files& files, int32_t tag, int32_t strength, const char* name)
{
    AccessFinding* finding = nullptr;
    char description[ACCESS_CHECK_TEXT_SIZE] = {};
    Status saved = LastStatus;
    Status tree = mdx_tag_verify(tag, strength == ACCESS_CHECK_STRICT ? VERIFY_STRICT : VERIFY_TOLERANT, description,
                                 sizeof description);
    LastStatus = saved;
    if (tree < 0) {
        Status status = add(c, ACCESS_CHECK_TAG, ACCESS_CHECK_FAULT, &finding, "B-tree: %s",
                            description[0] ? description : "cannot be checked");
        if (status >= 0 && !description[0])
            finding->status = tree;
        if (finding)
            std::memcpy(finding->name, name, ACCESS_CHECK_NAME_SIZE);
        return status;
    }
    // The tree is sound: its depth and key count by the description calls.
    AccessTable view{};
    view.mode = ACCESS_READ_ONLY;
    view.table_handle = files.table;
    view.memo_handle = files.memo;
    view.index_handle = files.index;
    view.tag_count = 1;
    view.tag_handles[0] = tag;
    AccessTag facts{};
    uint32_t keys = 0;
    Status status = acc_tag(&view, 0, &facts);
    if (status >= 0)
        status = acc_tag_key_count(&view, 0, &keys);
    LastStatus = saved;
    if (status < 0) {
        status = add(c, ACCESS_CHECK_TAG, ACCESS_CHECK_FAULT, &finding, "the tree cannot be walked");
        if (finding) {
            finding->status = status;
            std::memcpy(finding->name, name, ACCESS_CHECK_NAME_SIZE);
        }
        return status;
    }

    // A tag with a condition (FOR ...) holds the keys of the records that
    // meet it. The conditions other writers leave most are understood here:
    // always false (the tag stays empty), always true (as no condition), and
    // "not deleted" (live records keyed, deleted ones not). Any other
    // condition is not evaluated, so its keys cannot be compared with the
    // records: said, not guessed.
    uint32_t switches = VERIFY_DELETED_MAY_KEEP;
    if (facts.has_filter) {
        int32_t condition = condition_of_text(facts.filter);
        if (condition == CONDITION_FALSE) {
            if (keys == 0)
                status = add(c, ACCESS_CHECK_TAG, ACCESS_CHECK_GOOD, &finding,
                             "0 keys, depth %d, no record meets its condition (FOR %s)", facts.depth, facts.filter);
            else
                status = add(c, ACCESS_CHECK_TAG, ACCESS_CHECK_FAULT, &finding,
                             "%u keys, yet no record meets its condition (FOR %s)", keys, facts.filter);
        } else if (condition == CONDITION_OTHER) {
            status = add(c, ACCESS_CHECK_TAG, ACCESS_CHECK_NOT_CHECKED, &finding,
                         "%u keys, depth %d; keys not compared with the records: the tag's condition (FOR %s) is "
                         "not evaluated",
                         keys, facts.depth, facts.filter);
        }
        if (condition == CONDITION_FALSE || condition == CONDITION_OTHER) {
            if (status < 0)
                return status;
            std::memcpy(finding->name, name, ACCESS_CHECK_NAME_SIZE);
            finding->count = keys;
            finding->depth = facts.depth;
            finding->tree_good = true;
            return 0;
        }
        if (condition == CONDITION_NOT_DELETED)
            switches = 0;
    }

    // Deleted records with or without their entries, record by record, in
    // both strengths: this engine's deletion takes the keys out, the access
    // layer's and other writers' keep them, and one table may have both.
    description[0] = 0;
    Status records = mdx_tag_verify_records(tag, files.table, switches, description, sizeof description);
    LastStatus = saved;
    if (records >= 0)
        status = add(c, ACCESS_CHECK_TAG, ACCESS_CHECK_GOOD, &finding, "%u keys, depth %d, every record keyed", keys,
                     facts.depth);
    else if (records == XDB_E_CORRUPTED && description[0])
        status = add(c, ACCESS_CHECK_TAG, ACCESS_CHECK_FAULT, &finding, "%s", description);
    else
        status = add(c, ACCESS_CHECK_TAG, ACCESS_CHECK_NOT_CHECKED, &finding, "keys not compared with the records");
    if (status < 0)
        return status;
    std::memcpy(finding->name, name, ACCESS_CHECK_NAME_SIZE);
    finding->count = keys;
    finding->depth = facts.depth;
    finding->tree_good = true;
    if (records < 0 && !(records == XDB_E_CORRUPTED && description[0]))
        finding->status = records;
    return 0;
}

Status
check_index(Checked& c, Files& files, const char* name, int32_t strength)
{
    if (dbf_select(files.table) < 0)
        return XDB_PASS(LastStatus);
    // The index file beside the table is checked whether or not header
    // byte 28 names it (tables made by the driver leave the byte 0).
    bool production = CurrentTable->header[DBF_HDR_PRODUCTION] != 0;
    char* index_name = nullptr;
    if (drv_name_with_extension(&index_name, name, ".mdx") < 0)
        return XDB_PASS(LastStatus);
    AccessFinding* finding = nullptr;
    Status status = 0;
    if (!file_exists(index_name)) {
        mem_free(index_name);
        if (!production)
            return add(c, ACCESS_CHECK_INDEX, ACCESS_CHECK_ABSENT, nullptr, "none");
        return add(c, ACCESS_CHECK_INDEX, ACCESS_CHECK_FAULT, nullptr,
                   "the header names a production index file, but there is none");
    }
    Status saved = LastStatus;
    Status opened = mdx_open(&files.index, index_name, OPEN_READ_ONLY | OPEN_SHARED | OPEN_DIRECT);
    LastStatus = saved;
    if (opened < 0) {
        files.index = -1;
        status = add(c, ACCESS_CHECK_INDEX, ACCESS_CHECK_FAULT, &finding, "%s cannot be opened", index_name);
        if (finding)
            finding->status = opened;
        mem_free(index_name);
        return status;
    }
    mem_free(index_name);

    uint8_t table[MDX_TAG_TABLE_SIZE];
    if (mdx_select(files.index) < 0)
        return XDB_PASS(LastStatus);
    // The file holds at least the units its header names; a writer takes
    // its next page at that length, which a damaged header may put far past
    // the file's end.
    int64_t size = 0;
    if (file_size(CurrentIndex->file, &size) < 0)
        return XDB_PASS(LastStatus);
    LastStatus = saved;
    uint64_t named = static_cast<uint64_t>(CurrentIndex->file_units) * MDX_UNIT_SIZE;
    if (static_cast<uint64_t>(size) < named &&
        (status = add(c, ACCESS_CHECK_INDEX, ACCESS_CHECK_FAULT, nullptr,
                      "the header gives the file %llu bytes, but it holds %lld: a new page would lie past its end "
                      "(xdb reindex writes a new file)",
                      static_cast<unsigned long long>(named), static_cast<long long>(size))) < 0)
        return status;
    uint16_t tags = CurrentIndex->tag_count;
    Status read = mdx_read_tag_table(table);
    LastStatus = saved;
    if (read < 0) {
        status = add(c, ACCESS_CHECK_INDEX, ACCESS_CHECK_FAULT, &finding, "the tag table cannot be read");
        if (finding)
            finding->status = read;
        return status;
    }
    if (tags == 0)
        return add(c, ACCESS_CHECK_INDEX, ACCESS_CHECK_ABSENT, nullptr, "no tags");
    for (uint16_t number = 1; number <= tags && number < MDX_TAG_TABLE_ENTRIES; ++number) {
        char tag_name[ACCESS_CHECK_NAME_SIZE] = {};
        const char* stored =
            reinterpret_cast<const char*>(table + static_cast<size_t>(number) * MDX_TAG_ENTRY_SIZE + MDX_TE_NAME);
        std::memcpy(tag_name, stored, strnlen(stored, ACCESS_CHECK_NAME_SIZE - 1));
        int32_t tag = -1;
        Status open = mdx_tag_open_by_number(&tag, files.index, number);
        LastStatus = saved;
        if (open < 0) {
            status = add(c, ACCESS_CHECK_TAG, ACCESS_CHECK_FAULT, &finding, "cannot be opened");
            if (status < 0)
                return status;
            finding->status = open;
            std::memcpy(finding->name, tag_name, sizeof tag_name);
            continue;
        }
        status = check_tag(c, files, tag, strength, tag_name);
        (void)mdx_tag_close(tag);
        LastStatus = saved;
        if (status < 0)
            return status;
    }
    return 0;
}

void
close_files(Files& files)
{
    Status saved = LastStatus;
    if (files.index >= 0 && mdx_close(files.index) < 0)
        mdx_discard(files.index);
    if (files.memo >= 0 && dbt_close(files.memo) < 0)
        dbt_discard(files.memo);
    if (files.table >= 0 && dbf_close(files.table) < 0)
        dbf_discard(files.table);
    LastStatus = saved;
}

}  // namespace

Status
acc_check(const char* name, int32_t strength, AccessCheck* check)
{
    return acc_check_under(name, strength, ACCESS_DEFAULT_SCHEME, check);
}

Status
acc_check_under(const char* name, int32_t strength, int32_t lock_scheme, AccessCheck* check)
{
    if (!check || !name)
        return XDB_FAIL(XDB_E_NULL_PARAMETER);
    std::memset(check, 0, sizeof *check);
    if (strength != ACCESS_CHECK_TOLERANT && strength != ACCESS_CHECK_STRICT)
        return XDB_FAIL(XDB_E_INVALID_COMMAND);
    if (lock_scheme < 0 || lock_scheme > ACCESS_LAST_SCHEME)
        return XDB_FAIL(XDB_E_INVALID_COMMAND);
    Files files;
    Status status = dbf_open(&files.table, name,
                             OPEN_READ_ONLY | OPEN_SHARED | OPEN_DIRECT | static_cast<uint32_t>(lock_scheme), nullptr);
    if (status < 0)
        return XDB_PASS(status);
    LastStatus = 0;
    Checked c{check, 0};
    status = check_header(c, files);
    if (status >= 0)
        status = check_memos(c, files, name);
    if (status >= 0)
        status = check_values(c, files);
    if (status >= 0)
        status = check_index(c, files, name, strength);
    close_files(files);
    if (status < 0) {
        acc_check_free(check);
        return XDB_PASS(status);
    }
    LastStatus = 0;
    return 0;
}

void
acc_check_free(AccessCheck* check)
{
    if (!check)
        return;
    if (check->findings)
        (void)mem_free(check->findings);
    std::memset(check, 0, sizeof *check);
}
