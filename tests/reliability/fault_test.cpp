// Injected I/O faults under a workload through the exports: create a table
// with a memo file and three tags, append records with memos and keys,
// rewrite and delete some, close. The workload runs once for each call of
// each kind that it makes (read, write, seek, truncate, flush, lock), with
// that one call failing (writes also cut short), and must then show:
//
// - the export that met the fault returns a negative status;
// - after a fresh open, every record and memo whose write was acknowledged
//   reads back as written;
// - `xdb check` passes, or names only damaged tags, and `xdb reindex`
//   repairs them.
//
// Nothing may crash or leak (the sanitizer build runs this too).
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/host.h"
#include "support/test_support.h"

namespace {

struct Row {
    std::string name;
    int32_t number;
    std::string notes;
    bool deleted;
};

// Values of record i (from 1), and of its rewrite.
Row
row_of(int32_t i, bool rewritten)
{
    char name[24];
    std::snprintf(name, sizeof name, "N%05d", (i * 7919) % 997);
    int32_t number = rewritten ? 100000 + i : i % 500;
    std::string notes = "memo " + std::to_string(i) + (rewritten ? " rewritten" : "") +
                        std::string(static_cast<size_t>(i % 5) * 230, 'm');
    return {name, number, notes, false};
}

const std::vector<host::Field> FIELDS = {
    {"NAME", 'C', 10, 0}, {"NUM", 'N', 8, 0}, {"BORN", 'D', 8, 0}, {"NOTES", 'M', 10, 0}};
const std::vector<host::Tag> TAGS = {
    {"NAME", 10, {"NAME"}}, {"NUM", 8, {"NUM"}}, {"NAMEBORN", 18, {"NAME", "BORN"}}};

// What a run of the workload acknowledged, and where it stopped. The
// rewrite or deletion that failed may have reached the file or not: its
// record may read either way.
struct Outcome {
    std::map<int32_t, Row> acknowledged;  // record number -> contents
    int32_t in_flight = 0;                // record of the failed rewrite or deletion
    Row in_flight_row{};
    bool created = false;
    const char* failed_export = nullptr;  // null: every export succeeded
    int32_t failed_status = 0;
    int32_t close_status = 1;             // XDBCloseDataFile after the failure; 1: not called
};

Status
put_row(const host::Handles& h, const Row& row, int32_t i)
{
    char born[9];
    std::snprintf(born, sizeof born, "19%02d%02d%02d", i % 100, 1 + i % 12, 1 + i % 28);
    double number = row.number;
    Status status = host::put_text(h.table, h.memo, "NAME", 'C', row.name);
    if (status >= 0)
        status = host::put_number(h.table, "NUM", number);
    if (status >= 0)
        status = host::put_text(h.table, h.memo, "BORN", 'D', born);
    if (status >= 0)
        status = host::put_text(h.table, h.memo, "NOTES", 'M', row.notes);
    return status;
}

// The steps of the workload; false at the first export that fails.
bool
run_steps(const std::string& base, int32_t records, Outcome& out, host::Handles& h)
{
    auto failed = [&](const char* what, Status status) {
        if (status >= 0)
            return false;
        out.failed_export = what;
        out.failed_status = status;
        return true;
    };
    if (failed("XDBCreateTableNIndex", host::create_table(base, FIELDS, TAGS, true)))
        return false;
    out.created = true;
    if (failed("XDBOpenForWriteAndRead", host::open_table(base, h)))
        return false;
    std::vector<int32_t> tags;
    for (const host::Tag& t : TAGS) {
        int32_t handle = -1;
        if (failed("XDBOpenTag", XDBOpenTag(t.name.c_str(), h.index, &handle, -1)))
            return false;
        tags.push_back(handle);
    }
    for (int32_t i = 1; i <= records; ++i) {
        Row row = row_of(i, false);
        if (failed("XDBPutFieldData", put_row(h, row, i)))
            return false;
        int32_t number = 0;
        if (failed("XDBInsertRecordAndTagsForVRN",
                   XDBInsertRecordAndTagsForVRN(h.table, nullptr, &number, 0, tags.data(), 3)))
            return false;
        out.acknowledged[number] = row;
    }
    // Rewrites change the number and the memo; only the NUM tag's key moves.
    for (int32_t i = 10; i <= records; i += 10) {
        Row row = row_of(i, true);
        out.in_flight = i;
        out.in_flight_row = row;
        if (failed("XDBPutFieldData", put_row(h, row, i)))
            return false;
        if (failed("XDBUpdateRecord", XDBUpdateRecord(h.table, tags[1], nullptr, i, 0)))
            return false;
        out.acknowledged[i] = row;
    }
    for (int32_t i = 7; i <= records; i += 7) {
        int32_t number = i;
        out.in_flight = i;
        out.in_flight_row = out.acknowledged[i];
        out.in_flight_row.deleted = true;
        if (failed("XDBDeleteRecord", XDBDeleteRecord(&h.table, &tags[0], nullptr, &number, 0)))
            return false;
        out.acknowledged[i].deleted = true;
    }
    out.in_flight = 0;
    for (int32_t tag : tags)
        if (failed("XDBCloseTag", XDBCloseTag(tag)))
            return false;
    bool closed = !failed("XDBCloseDataFile", host::close_table(h));
    h = host::Handles{};
    return closed;
}

// The workload; it stops at the first export that fails, and then, with
// `close_after_failure`, closes the table as a host would.
Outcome
run_workload(const std::string& base, int32_t records, bool close_after_failure = false)
{
    Outcome out;
    host::Handles h;
    if (!run_steps(base, records, out, h) && close_after_failure && h.table >= 0)
        out.close_status = host::close_table(h);
    return out;
}

std::string
run_tool(const std::string& arguments, int* exit_code)
{
    std::string command = std::string(XDB_TOOL_PATH) + " " + arguments + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    if (!pipe) {
        *exit_code = -1;
        return output;
    }
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    int status = pclose(pipe);
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

// Names of the tags that `xdb check` reports as faulty; any other fault is
// a test failure.
std::set<std::string>
faulty_tags(const std::string& output)
{
    std::set<std::string> tags;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        if (line.find("FAULT") == std::string::npos)
            continue;
        char part[16] = {}, name[32] = {};
        if (std::sscanf(line.c_str(), " %15s %31s", part, name) == 2 && std::string(part) == "tag")
            tags.insert(name);
        else
            ADD_FAILURE() << "a fault outside the tags: " << line;
    }
    return tags;
}

bool
same_row(const Row& a, const Row& b)
{
    return a.name == b.name && a.number == b.number && a.notes == b.notes && a.deleted == b.deleted;
}

// A fresh open reads back every acknowledged record and memo, and the
// checker passes, or names tags that a rebuild repairs.
void
verify_after(const std::string& base, const Outcome& out)
{
    if (!out.created)
        return;
    ASSERT_EQ(XDBInitXbase(0), 0);
    host::Handles h;
    Status opened = host::open_table(base, h);
    if (out.acknowledged.empty() && opened < 0) {
        XDBTermXbase(0);
        return;
    }
    ASSERT_GE(opened, 0) << "the table does not open again";
    host::Record record(h.table);
    ASSERT_GE(record.status(), 0);
    // The exports do not tell deleted records apart: the flags come from the
    // file.
    const std::vector<uint8_t> file = xdbtest::read_file(base + ".dbf");
    ASSERT_GE(file.size(), 32u);
    const size_t header_length = get_u16le(&file[8]), record_length = get_u16le(&file[10]);
    const size_t name_at = record.index_of("NAME"), number_at = record.index_of("NUM"),
                 notes_at = record.index_of("NOTES");
    // A close that fails releases the files with what it could not write:
    // the changes since the record buffer last reached the file may be lost
    // (the host learns it from the close), but nothing else.
    const bool close_failed = out.failed_export && std::string(out.failed_export) == "XDBCloseDataFile";
    int32_t count = 0;
    ASSERT_GE(XDBNRecurringRecordsToRead(h.table, &count, 0), 0);
    for (const auto& [number, row] : out.acknowledged) {
        SCOPED_TRACE("record " + std::to_string(number));
        if (close_failed && number > count)
            continue;
        int16_t found = 0;
        Status status = record.read(h.table, number, &found);
        ASSERT_GE(status, 0);
        char* text = nullptr;
        char length_text[12] = {};
        ASSERT_GE(XDBFetchPersistentMemoField(h.memo, record.i32(notes_at), &text, length_text), 0);
        size_t flag_at = header_length + static_cast<size_t>(number - 1) * record_length;
        ASSERT_LT(flag_at, file.size());
        Row read{record.text(name_at), static_cast<int32_t>(record.f64(number_at) / 100.0),
                 std::string(text ? text : ""), file[flag_at] == '*'};
        XDBFreePersistentMemoField(&text, 0, 0);
        if (number == out.in_flight && same_row(read, out.in_flight_row))
            continue;
        if (close_failed && (same_row(read, row_of(number, false)) || same_row(read, row_of(number, true))))
            continue;
        EXPECT_TRUE(same_row(read, row)) << "read " << read.name << " " << read.number << " " << read.deleted
                                         << " \"" << read.notes << "\", written " << row.name << " " << row.number
                                         << " " << row.deleted << " \"" << row.notes << "\"";
        if (::testing::Test::HasFailure())
            break;
    }
    EXPECT_GE(host::close_table(h), 0);
    XDBTermXbase(0);

    std::string table = base + ".dbf";
    int code = 0;
    std::string report = run_tool("check " + table, &code);
    if (code == 0)
        return;
    ASSERT_EQ(code, 1) << report;
    std::set<std::string> tags = faulty_tags(report);
    ASSERT_FALSE(tags.empty()) << report;
    for (const std::string& tag : tags) {
        std::string rebuilt = run_tool("reindex " + table + " --tag " + tag, &code);
        ASSERT_EQ(code, 0) << rebuilt;
    }
    report = run_tool("check " + table, &code);
    EXPECT_EQ(code, 0) << report;
}

// After writes failed for good (a full disk) and the table was closed: every
// file opens, every tag opens, the record count counts only records that
// were written whole, each of them reads as one of its acknowledged forms
// with its memo, and `xdb check` finds nothing wrong outside the tags, whose
// rebuild mends them.
void
verify_after_full_disk(const std::string& base, const Outcome& out, bool short_writes)
{
    if (!out.created)
        return;
    ASSERT_EQ(XDBInitXbase(0), 0);
    host::Handles h;
    Status opened = host::open_table(base, h);
    if (out.acknowledged.empty() && opened < 0) {
        XDBTermXbase(0);
        return;
    }
    ASSERT_GE(opened, 0) << "the table does not open again";
    for (const host::Tag& t : TAGS) {
        int32_t tag = -1;
        EXPECT_GE(XDBOpenTag(t.name.c_str(), h.index, &tag, -1), 0) << "tag " << t.name << " does not open";
    }
    int32_t count = -1;
    ASSERT_GE(XDBNRecurringRecordsToRead(h.table, &count, 0), 0);
    const std::vector<uint8_t> file = xdbtest::read_file(base + ".dbf");
    ASSERT_GE(file.size(), 32u);
    const size_t header_length = get_u16le(&file[8]), record_length = get_u16le(&file[10]);
    EXPECT_LE(header_length + static_cast<size_t>(count) * record_length, file.size())
        << "the count names records that are not in the file";
    // An append whose key insertion failed keeps its record.
    bool appended_unacknowledged = out.failed_export && std::string(out.failed_export) == "XDBInsertRecordAndTagsForVRN";
    EXPECT_LE(static_cast<size_t>(count), out.acknowledged.size() + (appended_unacknowledged ? 1 : 0));
    host::Record record(h.table);
    ASSERT_GE(record.status(), 0);
    const size_t name_at = record.index_of("NAME"), number_at = record.index_of("NUM"),
                 notes_at = record.index_of("NOTES");
    for (int32_t number = 1; number <= count && !::testing::Test::HasFailure(); ++number) {
        SCOPED_TRACE("record " + std::to_string(number));
        int16_t found = 0;
        ASSERT_GE(record.read(h.table, number, &found), 0);
        char* text = nullptr;
        char length_text[12] = {};
        ASSERT_GE(XDBFetchPersistentMemoField(h.memo, record.i32(notes_at), &text, length_text), 0);
        std::string notes = text ? text : "";
        XDBFreePersistentMemoField(&text, 0, 0);
        const Row first = row_of(number, false), second = row_of(number, true);
        int32_t value = static_cast<int32_t>(record.f64(number_at) / 100.0);
        EXPECT_EQ(record.text(name_at), first.name);
        // A write-back of the record buffer that the disk cut short leaves
        // a rewritten record torn between its two forms: the number of one
        // with the memo reference of the other.
        bool torn = short_writes && ((value == second.number && notes == first.notes) ||
                                     (value == first.number && notes == second.notes));
        EXPECT_TRUE((value == first.number && notes == first.notes) ||
                    (value == second.number && notes == second.notes) || torn)
            << value << " \"" << notes << "\"";
    }
    EXPECT_GE(host::close_table(h), 0);
    XDBTermXbase(0);

    // A tag whose pages reached the file only in part may be damaged; it is
    // named as such, nothing else is, and a rebuild mends it.
    int code = 0;
    std::string report = run_tool("check " + base + ".dbf", &code);
    if (code != 0) {
        ASSERT_EQ(code, 1) << report;
        EXPECT_FALSE(faulty_tags(report).empty()) << report;
        std::string rebuilt = run_tool("reindex " + base + ".dbf", &code);
        ASSERT_EQ(code, 0) << rebuilt;
        report = run_tool("check " + base + ".dbf", &code);
        EXPECT_EQ(code, 0) << report;
    }
}

struct Counts {
    uint32_t calls[FILE_FAULT_KINDS];
};

Counts
count_calls(const xdbtest::TempDir& dir, int32_t records)
{
    EXPECT_EQ(XDBInitXbase(0), 0);
    FileFaults = FileFaultPlan{};
    FileFaults.active = true;
    Outcome out = run_workload(dir.file("count"), records);
    FileFaults.active = false;
    XDBTermXbase(0);
    EXPECT_EQ(out.failed_export, nullptr) << out.failed_status;
    Counts counts{};
    for (int k = 0; k < FILE_FAULT_KINDS; ++k)
        counts.calls[k] = FileFaults.calls[k];
    return counts;
}

struct KindCase {
    const char* name;
    FileFaultKind kind;
    bool short_write;
};

constexpr KindCase KINDS[] = {
    {"read", FILE_FAULT_READ, false},         {"write", FILE_FAULT_WRITE, false},
    {"short write", FILE_FAULT_WRITE, true},  {"seek", FILE_FAULT_SEEK, false},
    {"truncate", FILE_FAULT_TRUNCATE, false}, {"flush", FILE_FAULT_FLUSH, false},
    {"lock", FILE_FAULT_LOCK, false},
};

// Runs the workload of `records` records once for each call k that `pick`
// chooses among the `total` calls of each kind.
void
fail_each_call(int32_t records, const std::function<bool(uint32_t k, uint32_t total)>& pick)
{
    xdbtest::TempDir dir;
    Counts counts = count_calls(dir, records);
    // The workload makes calls of the kinds that matter most. The driver
    // opens every file exclusively and without forced flushing, so it
    // neither locks nor flushes.
    EXPECT_GT(counts.calls[FILE_FAULT_WRITE], static_cast<uint32_t>(records));
    EXPECT_GT(counts.calls[FILE_FAULT_SEEK], static_cast<uint32_t>(records));
    EXPECT_GT(counts.calls[FILE_FAULT_READ], 0u);
    EXPECT_GT(counts.calls[FILE_FAULT_TRUNCATE], 0u);
    for (const KindCase& c : KINDS) {
        uint32_t total = counts.calls[c.kind];
        uint32_t runs = 0;
        for (uint32_t k = 1; k <= total; ++k) {
            if (!pick(k, total))
                continue;
            ++runs;
            SCOPED_TRACE(std::string(c.name) + " call " + std::to_string(k) + " of " + std::to_string(total));
            std::string base = dir.file("w");
            for (const char* ext : {".dbf", ".dbt", ".mdx"})
                std::remove((base + ext).c_str());
            ASSERT_EQ(XDBInitXbase(0), 0);
            FileFaults = FileFaultPlan{};
            FileFaults.kind = c.kind;
            FileFaults.short_write = c.short_write;
            FileFaults.fail_at = k;
            FileFaults.active = true;
            Outcome out = run_workload(base, records);
            FileFaults.active = false;
            XDBTermXbase(0);
            ASSERT_EQ(FileFaults.delivered, 1u) << "the workload no longer makes this call";
            EXPECT_NE(out.failed_export, nullptr) << "a failed call was reported as success";
            verify_after(base, out);
            if (::testing::Test::HasFailure())
                return;
        }
        std::printf("[ faults   ] %d records, %s: %u of %u calls failed in turn\n", records, c.name, runs, total);
    }
}

// A disk that fills up: from one write (or page-extending truncation) on,
// every such call fails. The host closes the table; the close releases
// every file, whatever it could not write, so that the same session can
// open the table again.
TEST(InjectedFaults, FullDiskFromEachCallOn)
{
    constexpr int32_t records = 150;
    xdbtest::TempDir dir;
    Counts counts = count_calls(dir, records);
    const KindCase kinds[] = {
        {"write", FILE_FAULT_WRITE, false},
        {"short write", FILE_FAULT_WRITE, true},
        {"truncate", FILE_FAULT_TRUNCATE, false},
    };
    for (const KindCase& c : kinds) {
        uint32_t total = counts.calls[c.kind];
        uint32_t stride = c.kind == FILE_FAULT_WRITE ? 3 : 1;
        for (uint32_t k = 1; k <= total; k += (k < 40 ? 1 : stride)) {
            SCOPED_TRACE(std::string(c.name) + " calls from " + std::to_string(k) + " of " + std::to_string(total));
            std::string base = dir.file("full");
            for (const char* ext : {".dbf", ".dbt", ".mdx"})
                std::remove((base + ext).c_str());
            ASSERT_EQ(XDBInitXbase(0), 0);
            FileFaults = FileFaultPlan{};
            FileFaults.kind = c.kind;
            FileFaults.short_write = c.short_write;
            FileFaults.persistent = true;
            FileFaults.fail_at = k;
            FileFaults.active = true;
            Outcome out = run_workload(base, records, true);
            EXPECT_NE(out.failed_export, nullptr) << "a failed call was reported as success";
            if (out.close_status != 1) {
                // Whatever the close could not write, it released every
                // file: they open again at once.
                host::Handles again;
                if (!out.acknowledged.empty()) {
                    EXPECT_GE(host::open_table(base, again), 0) << "the close left files open";
                    EXPECT_GE(host::close_table(again), 0);
                }
            }
            // The disk stays full until the session ends.
            XDBTermXbase(0);
            FileFaults.active = false;
            verify_after_full_disk(base, out, c.short_write);
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

// Every call of every kind, on a table of 200 records; 120 in sanitizer
// builds, where the runs take four times as long.
#if defined(__SANITIZE_ADDRESS__)
constexpr int32_t SMALL_TABLE = 120;
#else
constexpr int32_t SMALL_TABLE = 200;
#endif

TEST(InjectedFaults, EveryCallOnASmallTable)
{
    fail_each_call(SMALL_TABLE, [](uint32_t, uint32_t) { return true; });
}

// On 2,000 records the workload makes some 35,000 calls: the first and last
// 40 of each kind and 60 spread evenly between them fail in turn.
// XDB_FAULT_EVERY_CALL=1 fails every one of them (hours).
TEST(InjectedFaults, CallsSpreadOverALargeTable)
{
    bool every = std::getenv("XDB_FAULT_EVERY_CALL") != nullptr;
    fail_each_call(2000, [every](uint32_t k, uint32_t total) {
        uint32_t stride = total / 60 + 1;
        return every || k <= 40 || k + 40 > total || k % stride == 0;
    });
}

}  // namespace
