// The workloads on xdb, through the exports exactly as a host calls them:
// the host lays out its record buffer from the table's description, puts
// field values one by one and appends, reads by number, walks and searches a
// tag, and rewrites and deletes records with their keys.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "generator.h"
#include "workloads.h"
#include "xdb.h"

namespace bench {
namespace {

// Goes into value_type of each slot that HostRecord::describe sets up; cents() depends on it,
// since it rounds the delivered double without scaling it again.
constexpr int16_t NUMBER_AS_HUNDREDTHS = 7;  // numbers arrive as double x 100
constexpr int16_t PART_TEXT = 11;
constexpr int32_t WALK_ASCENDING = 'A';
// Passed in the same argument of XDBReadOrSearchRecordByKey as WALK_ASCENDING: that argument tells
// a search for one key from a walk along the tag.
constexpr int32_t SEARCH_EQUAL = 0;

// Returns true for a negative status, after printing its code and message text; zero and positive
// statuses pass silently. Callers can therefore chain engine calls with || and stop at the first
// failure.
bool
failed(const char* what, int32_t status)
{
    if (status >= 0)
        return false;
    char text[256] = {};
    XDBGetMsgFromResource(status, text);
    std::fprintf(stderr, "xdb: %s: %d %s\n", what, static_cast<int>(status), text);
    return true;
}

// For calls that succeeded but delivered something unexpected. The result is false so that a
// runner can report and give up in one return statement.
bool
wrong(const char* what, uint32_t record)
{
    std::fprintf(stderr, "xdb: %s (record %u)\n", what, record);
    return false;
}

// The paths and the handles of one opened table. The handles are -1 until open_files has the
// engine fill them in.
struct Files {
    std::string table, memo;
    int32_t table_handle = -1, memo_handle = -1, index_handle = -1, tag_handle = -1;
};

Files
files_in(const std::string& dir)
{
    Files f;
    f.table = dir + "/bench.dbf";
    f.memo = dir + "/bench.dbt";
    return f;
}

// Opens table and memo for reading and writing and stores the handles in f. The index gets no path
// of its own (nullptr). `tag` names the tag whose handle lands in f.tag_handle; scan passes
// nullptr because it reads by record number.
bool
open_files(Files& f, const char* tag)
{
    return !failed("open", XDBOpenForWriteAndRead(f.table.c_str(), f.memo.c_str(), nullptr, tag, &f.table_handle,
                                                  &f.memo_handle, &f.index_handle, &f.tag_handle, -1, 0));
}

bool
close_files(const Files& f)
{
    return !failed("close", XDBCloseDataFile(&f.table_handle, &f.index_handle, &f.memo_handle, &f.tag_handle, 0));
}

// The host's record buffer: slots laid out from the description as a host
// does, C fields taking length + 1 bytes, numbers a double, dates and memo
// blocks 4 bytes, logicals 2.
struct HostRecord {
    // These vectors point into each other: pointers holds addresses of elements of descs, and each
    // desc's name is the c_str() of an element of names. After describe() neither vector may grow,
    // and the struct must not be copied, or the copy would point into the original.
    std::vector<std::string> names;
    std::vector<HostFieldDesc> descs;
    std::vector<HostFieldDesc*> pointers;
    std::vector<uint8_t> buffer;
    std::vector<int16_t> nulls;
    size_t name = 0, amount = 0, born = 0, active = 0, note = 0;  // slot offsets

    // Lays out the slots in the order the engine describes the fields, and notes the offsets of
    // the five fields by name. Call it once per object, with the table open, before the buffer or
    // pointers are used: a second call would append to the vectors while the offsets restart at 0.
    bool describe(int32_t table)
    {
        int32_t count = 0, sum = 0;
        HostFieldInfo** description = nullptr;
        if (failed("describe", XDBFetchDataFileInfo(&table, &count, &sum, &description, 0)))
            return false;
        size_t offset = 0;
        for (int32_t i = 0; i < count; ++i) {
            const HostFieldInfo& info = *description[i];
            // Copied, because the description is released after the loop while the slot
            // descriptions go on needing the name.
            names.push_back(info.name);
            HostFieldDesc d{};
            d.value_type = NUMBER_AS_HUNDREDTHS;
            // Offsets are 16 bits wide here, so all slots must start below 65536.
            d.offset = static_cast<uint16_t>(offset);
            descs.push_back(d);
            std::string n = info.name;
            if (n == "NAME")
                name = offset;
            else if (n == "AMOUNT")
                amount = offset;
            else if (n == "BORN")
                born = offset;
            else if (n == "ACTIVE")
                active = offset;
            else if (n == "NOTE")
                note = offset;
            // Slots follow each other without padding. With the fields in load's order, NAME (C,
            // 20) starts at 0 and takes 21 bytes, AMOUNT starts at 21, BORN at 29, ACTIVE at 33
            // and NOTE at 35, which ends the slots at 39.
            switch (info.type) {
            case 'C': offset += static_cast<size_t>(info.length) + 1; break;
            case 'N': offset += sizeof(double); break;
            case 'L': offset += sizeof(int16_t); break;
            default: offset += sizeof(int32_t); break;
            }
        }
        XDBFreeSavedDataInfo(count, description, 0);
        // Addresses are taken in a second pass because push_back in the first may reallocate names
        // and descs, which would leave earlier pointers dangling.
        for (size_t i = 0; i < descs.size(); ++i) {
            descs[i].name = names[i].c_str();
            pointers.push_back(&descs[i]);
        }
        // Eight zeroed bytes follow the last slot: 39 bytes of slots give a buffer of 47.
        buffer.assign(offset + 8, 0);
        nulls.assign(descs.size(), 0);
        return count == 5;
    }

    // Copies the bytes out instead of casting the pointer, because slots are unaligned: the double
    // of AMOUNT can start at offset 21.
    template <class T>
    T get(size_t offset) const
    {
        T v;
        std::memcpy(&v, buffer.data() + offset, sizeof v);
        return v;
    }
    // Needs the terminating zero, for which a C slot has its extra byte.
    const char* name_text() const { return reinterpret_cast<const char*>(buffer.data() + name); }
    // The double already counts hundredths, so 12.34 arrives as about 1234.0; rounding to nearest
    // keeps a slightly low value from losing a cent.
    int64_t cents() const { return std::llround(get<double>(amount)); }

    // The checksum of the delivered fields other than the memo.
    uint64_t sum(uint32_t record) const
    {
        // load gives record_sum the generator's values and this gives it the delivered ones. For
        // equal checksums the name must therefore come back with the same length, and the date
        // slot must hold the number that day_number gives.
        const char* text = name_text();
        return record_sum(record, text, std::strlen(text), cents(), get<int32_t>(born), get<int16_t>(active));
    }
};

// One text part: the host's name, searched as given.
struct NameKey {
    // parts points to this object's part and desc to its parts, so use a NameKey where it was
    // built; a copy would still refer to the original.
    KeyPartDesc part{};
    KeyPartDesc* parts[1] = {&part};
    KeyDesc desc{1, parts};
    NameKey()
    {
        part.value_type = PART_TEXT;
        // The length of the NAME field. With offset 0, the text starts at the first byte of the
        // values buffer handed to the search.
        part.width = 20;
        part.offset = 0;
    }
};

// Hands the engine one field value for the record that a following append or update writes. What
// `value` points to depends on `type`: a double for N, a single T or F for L, and text for C, D
// and M. The field name also labels a failure message.
bool
put(const Files& f, const char* field, int32_t type, const void* value)
{
    return !failed(field, XDBPutFieldData(f.table_handle, f.memo_handle, value, type, 0, field, nullptr));
}

// Creates the table with its two tags, appends the generator's rows 1 to total and closes. The
// time covers all of that, including making the rows and summing them.
bool
load(uint32_t total, const std::string& dir, Outcome* outcome)
{
    Files f = files_in(dir);
    // The field descriptions below hold pointers into these strings, so the strings must outlive
    // the create call.
    std::string names[5] = {"NAME", "AMOUNT", "BORN", "ACTIVE", "NOTE"};
    HostFieldInfo fields[5] = {{names[0].data(), 'C', 20, 0}, {names[1].data(), 'N', 12, 2},
                               {names[2].data(), 'D', 8, 0},  {names[3].data(), 'L', 1, 0},
                               {names[4].data(), 'M', 10, 0}};
    HostFieldInfo* field_list[5] = {&fields[0], &fields[1], &fields[2], &fields[3], &fields[4]};
    HostFieldInfo* name_key[1] = {&fields[0]};
    HostFieldInfo* amount_key[1] = {&fields[1]};
    HostTagDesc tags[2] = {{"NAME", 20, 1, name_key}, {"AMOUNT", 12, 1, amount_key}};
    HostTagDesc* tag_list[2] = {&tags[0], &tags[1]};

    double start = now_seconds();
    if (failed("create", XDBCreateTableNIndex(f.table.c_str(), 5, field_list, nullptr, 2, tag_list, 1)))
        return false;
    if (!open_files(f, "NAME"))
        return false;
    // Opening the files yields the handle of NAME; AMOUNT is opened separately. Each append gets
    // both handles, so that both tags receive a key for the new record.
    int32_t tag_handles[2] = {f.tag_handle, -1};
    if (failed("open tag", XDBOpenTag("AMOUNT", f.index_handle, &tag_handles[1], -1)))
        return false;
    Row row;
    for (uint32_t i = 1; i <= total; ++i) {
        make_row(i, &row);
        // The engine is given whole units: 1234 cents go in as 12.34, whereas reading delivers
        // hundredths.
        double amount = static_cast<double>(row.cents) / 100.0;
        char born[9];
        date_text(row.born, born);
        char active = row.active ? 'T' : 'F';
        if (!put(f, "NAME", 'C', row.name) || !put(f, "AMOUNT", 'N', &amount) || !put(f, "BORN", 'D', born) ||
            !put(f, "ACTIVE", 'L', &active) || !put(f, "NOTE", 'M', row.note))
            return false;
        int32_t number = 0;
        if (failed("append", XDBInsertRecordAndTagsForVRN(f.table_handle, nullptr, &number, 0, tag_handles, 2)))
            return false;
        // Row i must become record i, because search compares the record it finds with the number
        // of the row whose name it looked up.
        if (number != static_cast<int32_t>(i))
            return wrong("appended under another number", i);
        // Taken from the generated row, not read back. scan adds the same two terms per record
        // from what the engine delivers, so its total can be compared with this one. Unsigned
        // addition wraps on overflow.
        outcome->checksum += record_sum(i, row.name, row.name_length, row.cents, day_number(row.born), row.active) +
                             note_sum(row.note, row.note_length);
    }
    if (failed("close tag", XDBCloseTag(tag_handles[1])) || !close_files(f))
        return false;
    outcome->seconds = now_seconds() - start;
    outcome->operations = total;
    return true;
}

// Reads records 1 to the engine's own count, each with its memo, without using a tag.
bool
scan(const std::string& dir, Outcome* outcome)
{
    Files f = files_in(dir);
    double start = now_seconds();
    if (!open_files(f, nullptr))
        return false;
    HostRecord r;
    if (!r.describe(f.table_handle))
        return false;
    int32_t count = 0;
    if (failed("count", XDBNRecurringRecordsToRead(f.table_handle, &count, 0)))
        return false;
    for (int32_t n = 1; n <= count; ++n) {
        int16_t found = 0;
        if (failed("read", XDBReadRecordByRecnoOrKey(&f.table_handle, 0, 0, 0, 0, 0, r.buffer.data(),
                                                     r.pointers.data(), r.nulls.data(), &n, &found)))
            return false;
        if (found != 1)
            return wrong("record not found", static_cast<uint32_t>(n));
        char* text = nullptr;
        // The record delivers only the memo's block number; the text takes this second call. The
        // engine allocates it, and it has to be handed back below once it is summed.
        if (failed("memo", XDBFetchPersistentMemoField(f.memo_handle, r.get<int32_t>(r.note), &text, nullptr)))
            return false;
        outcome->checksum += r.sum(static_cast<uint32_t>(n)) + note_sum(text, std::strlen(text));
        XDBFreePersistentMemoField(&text, 0, 0);
    }
    if (!close_files(f))
        return false;
    outcome->seconds = now_seconds() - start;
    outcome->operations = static_cast<uint64_t>(count);
    return true;
}

// Walks one tag from its first key to its end; the checksum takes the
// order of the records and their fields.
bool
walk_tag(const Files& f, int32_t tag, HostRecord& r, Outcome* outcome)
{
    // check sends the AMOUNT tag through here too, so this text key accompanies the walks of both
    // tags.
    NameKey key;
    char values[128] = {};
    uint64_t order = 0;
    // `first` is 1 on the opening call and 0 from then on. The loop keeps no position of its own
    // and relies on the engine to continue from the previous key.
    for (int32_t first = 1;; first = 0) {
        int16_t key_found = 0, found = 0;
        int32_t number = 0;
        int32_t status = XDBReadOrSearchRecordByKey(&f.table_handle, &tag, values, 0, WALK_ASCENDING, &key.desc,
                                                    &key_found, r.buffer.data(), r.pointers.data(),
                                                    r.nulls.data(), &number, &found, first);
        if (failed("walk", status))
            return false;
        // A status that is no failure but brings no key marks the end of the tag; a key without
        // its record is an error.
        if (key_found != 1)
            break;
        if (found != 1)
            return wrong("walked key without record", static_cast<uint32_t>(number));
        // The sum of the records is the same in whatever order they come, so the order is folded
        // into a value of its own, which starts at 0 for each walk and is added at the end.
        order = order_step(order, static_cast<uint32_t>(number));
        outcome->checksum += r.sum(static_cast<uint32_t>(number));
        ++outcome->operations;
    }
    outcome->checksum += order;
    return true;
}

bool
walk(const std::string& dir, Outcome* outcome)
{
    Files f = files_in(dir);
    double start = now_seconds();
    if (!open_files(f, "NAME"))
        return false;
    HostRecord r;
    if (!r.describe(f.table_handle) || !walk_tag(f, f.tag_handle, r, outcome) || !close_files(f))
        return false;
    outcome->seconds = now_seconds() - start;
    return true;
}

// Looks up the names of SEARCHES chosen rows through the NAME tag, each by an exact match.
bool
search(uint32_t total, const std::string& dir, Outcome* outcome)
{
    Files f = files_in(dir);
    NameKey key;
    double start = now_seconds();
    if (!open_files(f, "NAME"))
        return false;
    HostRecord r;
    if (!r.describe(f.table_handle))
        return false;
    char values[128];
    for (uint32_t k = 0; k < SEARCHES; ++k) {
        uint32_t target = search_target(k, total);
        name_of(target, values);
        int16_t key_found = 0, found = 0;
        int32_t number = 0;
        if (failed("search", XDBReadOrSearchRecordByKey(&f.table_handle, &f.tag_handle, values, 0, SEARCH_EQUAL,
                                                        &key.desc, &key_found, r.buffer.data(), r.pointers.data(),
                                                        r.nulls.data(), &number, &found, 0)))
            return false;
        // Finding some record with that key is not enough: it must be the very row the name was
        // made from, which rules out an earlier duplicate.
        if (key_found != 1 || found != 1 || number != static_cast<int32_t>(target))
            return wrong("search found another record", target);
        outcome->checksum += r.sum(target);
    }
    if (!close_files(f))
        return false;
    outcome->seconds = now_seconds() - start;
    outcome->operations = SEARCHES;
    return true;
}

// Renames a tenth of the rows, rounded down: 1005 rows give 100 renames, fewer than 10 give none.
bool
update(uint32_t total, const std::string& dir, Outcome* outcome)
{
    Files f = files_in(dir);
    double start = now_seconds();
    if (!open_files(f, "NAME"))
        return false;
    HostRecord r;
    if (!r.describe(f.table_handle))
        return false;
    char name[NAME_CAPACITY];
    for (uint32_t k = 0; k < total / 10; ++k) {
        int32_t n = static_cast<int32_t>(update_target(k, total));
        int16_t found = 0;
        if (failed("read", XDBReadRecordByRecnoOrKey(&f.table_handle, 0, 0, 0, 0, 0, r.buffer.data(),
                                                     r.pointers.data(), r.nulls.data(), &n, &found)))
            return false;
        new_name_of(static_cast<uint32_t>(n), name);
        if (!put(f, "NAME", 'C', name))
            return false;
        // Only NAME has changed, so only its tag is passed.
        if (failed("update", XDBUpdateRecord(f.table_handle, f.tag_handle, nullptr, n, 0)))
            return false;
        // Sums record numbers, not contents: renaming records 3 and 17 adds 20. The contents are
        // compared later by the check workload.
        outcome->checksum += static_cast<uint64_t>(n);
        ++outcome->operations;
    }
    if (!close_files(f))
        return false;
    outcome->seconds = now_seconds() - start;
    return true;
}

// Deletes a tenth of the rows, rounded down, and like update sums the record numbers. A record
// counts as one operation although it takes a call per tag.
bool
erase(uint32_t total, const std::string& dir, Outcome* outcome)
{
    Files f = files_in(dir);
    double start = now_seconds();
    if (!open_files(f, "NAME"))
        return false;
    int32_t amount_tag = -1;
    if (failed("open tag", XDBOpenTag("AMOUNT", f.index_handle, &amount_tag, -1)))
        return false;
    for (uint32_t k = 0; k < total / 10; ++k) {
        int32_t n = static_cast<int32_t>(delete_target(k, total));
        // Each call removes the record's key from one tag; the second finds
        // the record already marked.
        if (failed("delete", XDBDeleteRecord(&f.table_handle, &f.tag_handle, nullptr, &n, 0)) ||
            failed("delete", XDBDeleteRecord(&f.table_handle, &amount_tag, nullptr, &n, 0)))
            return false;
        outcome->checksum += static_cast<uint64_t>(n);
        ++outcome->operations;
    }
    if (failed("close tag", XDBCloseTag(amount_tag)) || !close_files(f))
        return false;
    outcome->seconds = now_seconds() - start;
    return true;
}

// Walks both tags of the changed table: the checksum says whether both
// engines ended with the same records in the same orders.
bool
check(const std::string& dir, Outcome* outcome)
{
    Files f = files_in(dir);
    double start = now_seconds();
    if (!open_files(f, "NAME"))
        return false;
    // One layout serves both walks, since it depends on the table and not on the tag.
    HostRecord r;
    if (!r.describe(f.table_handle) || !walk_tag(f, f.tag_handle, r, outcome))
        return false;
    int32_t amount_tag = -1;
    if (failed("open tag", XDBOpenTag("AMOUNT", f.index_handle, &amount_tag, -1)))
        return false;
    // Adds to the same outcome as the first walk, so a table with n keys in each tag reports 2n
    // operations. The tag is closed before the files.
    if (!walk_tag(f, amount_tag, r, outcome) || failed("close tag", XDBCloseTag(amount_tag)) || !close_files(f))
        return false;
    outcome->seconds = now_seconds() - start;
    return true;
}

}  // namespace

// Starts the engine, runs one workload and shuts the engine down again, even if the workload
// failed. Several workloads add to the checksum and operations they find, so pass a fresh Outcome;
// seconds is set only on success.
bool
xdb_run(Workload workload, uint32_t total, const std::string& dir, Outcome* outcome)
{
    if (failed("start", XDBInitXbase(0)))
        return false;
    bool ok = false;
    switch (workload) {
    case Workload::LOAD: ok = load(total, dir, outcome); break;
    case Workload::SCAN: ok = scan(dir, outcome); break;
    case Workload::WALK: ok = walk(dir, outcome); break;
    case Workload::SEARCH: ok = search(total, dir, outcome); break;
    case Workload::UPDATE: ok = update(total, dir, outcome); break;
    case Workload::DELETE: ok = erase(total, dir, outcome); break;
    case Workload::CHECK: ok = check(dir, outcome); break;
    // Reading the raw bytes involves no engine and belongs to limit_run.
    case Workload::LIMIT: ok = false; break;
    }
    XDBTermXbase(0);
    return ok;
}

}  // namespace bench
