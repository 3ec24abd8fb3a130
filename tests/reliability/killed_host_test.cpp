// A host killed while it writes. A child process appends, rewrites and
// deletes records (with memos, on a table with three tags, one of them over
// two fields) through the exports, and reports on a pipe each write that a
// call has acknowledged. The parent kills it with SIGKILL at a moment that
// a seed decides, then checks what the files hold: they open; every record
// whose last acknowledged write came before the last buffer write that
// completed reads back as written, memo and all; every record the file
// holds is whole (but one that spans two of the system's pages, touched
// after that buffer write, which the write the kill cut may leave half
// new); `xdb check` names every tag that is not true (or passes);
// `xdb reindex` then makes every tag hold exactly the keys of the records.
//
// XDB_KILL_SEED=N runs only seed N.
//
// When the table engine writes its records. The exports open a table
// buffered, for this process alone. Every record read or written goes
// through a buffer of P records: P = 8 for records of 64 to 2,048 bytes
// (512 / length below 64 bytes, 16,384 / length above 2,048). The buffer
// holds a run of records [first, first + n). A write changes the record in
// the buffer only. The buffer, the header (with the record count) and the
// end-of-file byte reach the file, in one write-back, when:
//   - an append does not extend the run (the run is full, n = P, or the new
//     record does not follow it): the buffer is written back first, then
//     holds the new record alone;
//   - a read, rewrite or deletion reaches a record outside the run: the
//     buffer is written back first, then loaded with the P records from
//     that record on (fewer at the end of the table);
//   - the table is closed.
// So once a call that caused a write-back is acknowledged, every write
// before it is in the file; the writes after it may be in the buffer only,
// and a kill loses them. Memos are written to the memo file at once. The
// index keeps pages in its own cache, so that a kill leaves tags short of
// keys or with pages never written: those tags need rebuilding.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access.h"
#include "host_records.h"
#include "os/os.h"
#include "support/test_support.h"
#include "xdb.h"

namespace {

using hostrecords::Expected;

constexpr uint32_t FIRST_SEED = 1;
constexpr uint32_t SEEDS = 50;
constexpr int OPERATIONS = 400;
constexpr int32_t TAGS = 3;
const char* const TAG_NAMES[TAGS] = {"NAME", "ID", "NAMEBORN"};

// ---- The child: the writing host ------------------------------------------

struct Host {
    int32_t table = -1, memo = -1, index = -1, tag = -1;
    int32_t tags[TAGS] = {-1, -1, -1};
};

void
say(int fd, const std::string& line)
{
    std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        ::_exit(4);
}

bool
put_values(const Host& h, uint32_t id, uint32_t gen)
{
    Expected e = hostrecords::expected(id, gen);
    double id_value = id, gen_value = gen;
    return XDBPutFieldData(h.table, h.memo, e.name.c_str(), 'C', 0, "NAME", nullptr) >= 0 &&
           XDBPutFieldData(h.table, h.memo, &id_value, 'N', 0, "ID", nullptr) >= 0 &&
           XDBPutFieldData(h.table, h.memo, &gen_value, 'N', 0, "GEN", nullptr) >= 0 &&
           XDBPutFieldData(h.table, h.memo, e.born.c_str(), 'D', 0, "BORN", nullptr) >= 0 &&
           XDBPutFieldData(h.table, h.memo, e.notes.c_str(), 'M', 0, "NOTES", nullptr) >= 0 &&
           XDBPutFieldData(h.table, h.memo, e.sum.c_str(), 'C', 0, "SUM", nullptr) >= 0;
}

// Reads record `number` into the work record, as a host does before it
// changes a record.
bool
read_record(const Host& h, int32_t number)
{
    char buffer[64];
    char first[] = "NAME";
    HostFieldDesc descs[6] = {{first, XDB_VALUE_INT32, 0, 0},  {nullptr, XDB_VALUE_INT32, 0, 32},
                              {nullptr, XDB_VALUE_INT32, 0, 36}, {nullptr, XDB_VALUE_INT32, 0, 40},
                              {nullptr, XDB_VALUE_INT32, 0, 44}, {nullptr, XDB_VALUE_INT32, 0, 48}};
    HostFieldDesc* list[6] = {&descs[0], &descs[1], &descs[2], &descs[3], &descs[4], &descs[5]};
    int16_t found = 0;
    return XDBReadRecordByRecnoOrKey(&h.table, 0, 0, 0, 0, 0, buffer, list, nullptr, &number, &found) >= 0 &&
           found == 1;
}

// Starts the engine, creates the host's table with its tags and opens it
// with every tag; false when any step fails.
bool
open_host(const std::string& base, Host& h)
{
    if (XDBInitXbase(0) < 0)
        return false;
    char name[] = "NAME", id[] = "ID", gen[] = "GEN", born[] = "BORN", notes[] = "NOTES", sum[] = "SUM";
    HostFieldInfo fields[6] = {{name, 'C', hostrecords::NAME_LENGTH, 0}, {id, 'N', 8, 0}, {gen, 'N', 6, 0},
                               {born, 'D', 8, 0},  {notes, 'M', 10, 0}, {sum, 'C', 8, 0}};
    HostFieldInfo* list[6] = {&fields[0], &fields[1], &fields[2], &fields[3], &fields[4], &fields[5]};
    HostFieldInfo* name_key[] = {&fields[0]};
    HostFieldInfo* id_key[] = {&fields[1]};
    HostFieldInfo* name_born_key[] = {&fields[0], &fields[3]};
    HostTagDesc tags[TAGS] = {{TAG_NAMES[0], hostrecords::NAME_LENGTH, 1, name_key},
                              {TAG_NAMES[1], 8, 1, id_key},
                              {TAG_NAMES[2], hostrecords::NAME_LENGTH + 8, 2, name_born_key}};
    HostTagDesc* tag_list[TAGS] = {&tags[0], &tags[1], &tags[2]};
    std::string table = base + ".dbf", memo = base + ".dbt";
    if (XDBCreateTableNIndex(table.c_str(), 6, list, nullptr, TAGS, tag_list, 1) < 0 ||
        XDBOpenForWriteAndRead(table.c_str(), memo.c_str(), nullptr, nullptr, &h.table, &h.memo, &h.index, &h.tag,
                               -1, 0) < 0)
        return false;
    for (int32_t t = 0; t < TAGS; ++t)
        if (XDBOpenTag(TAG_NAMES[t], h.index, &h.tags[t], -1) < 0)
            return false;
    return true;
}

// With `cut_write` above 0, the file layer cuts that write of the run
// short (counted from the first record on; 0 counts the writes and says
// "W count" at the end), and the host stops at the export that fails, as
// a host killed there would: without a close.
[[noreturn]] void
run_host(const std::string& base, uint32_t seed, int fd, uint32_t cut_write = 0)
{
    Host h;
    if (!open_host(base, h))
        ::_exit(2);
    say(fd, "R");
    FileFaults = FileFaultPlan{};
    FileFaults.kind = FILE_FAULT_WRITE;
    FileFaults.short_write = true;
    FileFaults.fail_at = cut_write;
    FileFaults.active = true;
    auto failed = [&]() {
        if (FileFaults.delivered > 0) {
            say(fd, "F");
            ::_exit(0);
        }
        ::_exit(3);
    };

    std::mt19937 random(seed);
    std::vector<int32_t> live;  // record numbers not deleted
    std::map<int32_t, std::pair<uint32_t, uint32_t>> records;  // number: id, gen
    uint32_t next_id = 1;
    for (int n = 0; n < OPERATIONS; ++n) {
        uint32_t pick = random() % 100;
        std::ostringstream line;
        if (pick < 55 || live.size() < 3) {
            uint32_t record_id = next_id++;
            int32_t number = 0;
            if (!put_values(h, record_id, 0) ||
                XDBInsertRecordAndTagsForVRN(h.table, nullptr, &number, 0, h.tags, TAGS) < 0)
                failed();
            live.push_back(number);
            records[number] = {record_id, 0};
            line << "A " << number << " " << record_id << " 0";
        } else if (pick < 85) {
            int32_t number = live[random() % live.size()];
            say(fd, "B " + std::to_string(number));
            std::pair<uint32_t, uint32_t>& r = records[number];
            ++r.second;
            if (!read_record(h, number) || !put_values(h, r.first, r.second) ||
                XDBUpdateRecord(h.table, h.tags[0], nullptr, number, 0) < 0)
                failed();
            line << "U " << number << " " << r.first << " " << r.second;
        } else {
            size_t at = random() % live.size();
            int32_t number = live[at];
            int32_t tag = h.tags[random() % TAGS];
            say(fd, "B " + std::to_string(number));
            if (XDBDeleteRecord(&h.table, &tag, nullptr, &number, 0) < 0)
                failed();
            live.erase(live.begin() + static_cast<long>(at));
            line << "D " << number;
        }
        say(fd, line.str());
    }
    for (int32_t& tag : h.tags)
        (void)XDBCloseTag(tag);
    if (XDBCloseDataFile(&h.table, &h.index, &h.memo, &h.tag, 0) < 0)
        failed();
    if (cut_write == 0)
        say(fd, "W " + std::to_string(FileFaults.calls[FILE_FAULT_WRITE]));
    say(fd, "E");
    XDBTermXbase(0);
    ::_exit(0);
}

// ---- The parent -------------------------------------------------------------

struct Write {
    char kind;  // A, U, D
    int32_t number;
    uint32_t id, gen;
};

struct Run {
    bool ready = false;
    bool ended = false;
    std::vector<Write> writes;  // acknowledged, in order
    int32_t in_flight = 0;      // the record of the last update or delete begun
    bool killed = false;
    bool cut = false;           // a write was cut short and the host stopped there
    uint32_t writes_counted = 0;
};

// Runs the host of `seed` and kills it once it has acknowledged `kill_after`
// writes and `delay` microseconds more have passed.
Run
run_and_kill(const std::string& base, uint32_t seed, int kill_after, useconds_t delay, uint32_t cut_write = 0)
{
    Run run;
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "no pipe";
        return run;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        run_host(base, seed, fds[1], cut_write);
    }
    ::close(fds[1]);
    std::FILE* in = ::fdopen(fds[0], "r");
    char line[128];
    while (in && std::fgets(line, sizeof line, in)) {
        Write w{};
        if (line[0] == 'R') {
            run.ready = true;
        } else if (line[0] == 'F') {
            run.cut = true;
        } else if (line[0] == 'W') {
            run.writes_counted = static_cast<uint32_t>(std::strtoul(line + 1, nullptr, 10));
        } else if (line[0] == 'B') {
            run.in_flight = std::atoi(line + 1);
        } else if (line[0] == 'E') {
            run.ended = true;
        } else if (std::sscanf(line, "%c %d %u %u", &w.kind, &w.number, &w.id, &w.gen) >= 2) {
            run.writes.push_back(w);
            if (static_cast<int>(run.writes.size()) == kill_after && !run.killed) {
                if (delay > 0)
                    ::usleep(delay);
                ::kill(pid, SIGKILL);
                run.killed = true;
            }
        }
    }
    if (in)
        std::fclose(in);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        ADD_FAILURE() << "the host failed with exit status " << WEXITSTATUS(status);
    return run;
}

// The record buffer of the table as the host's writes fill it (the rule
// above): the index of the last acknowledged write that wrote it back, -1
// when none did.
int
last_write_back(const std::vector<Write>& writes, int32_t per_buffer)
{
    int32_t first = 0, held = 0, count = 0;
    bool changed = false;
    int last = -1;
    for (size_t i = 0; i < writes.size(); ++i) {
        const Write& w = writes[i];
        if (w.kind == 'A') {
            int32_t number = count + 1;
            bool follows = first > 0 && held < per_buffer && number == first + held;
            if (follows) {
                ++held;
            } else {
                if (changed)
                    last = static_cast<int>(i);
                first = number;
                held = 1;
            }
            count = number;
        } else if (!(first > 0 && w.number >= first && w.number < first + held)) {
            if (changed)
                last = static_cast<int>(i);
            first = w.number;
            held = std::min(per_buffer, count + 1 - w.number);
        }
        changed = true;
    }
    return last;
}

int32_t
records_per_buffer(int32_t length)
{
    if (8 * length > 16384)
        return std::max(16384 / length, 1);
    return length < 64 ? 512 / length : 8;
}

std::string
text_of(const AccessValue& value)
{
    std::string text(reinterpret_cast<const char*>(value.bytes), value.length);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// Whether the record read is whole: its values are those that its ID and
// GEN make. The ID and GEN go to *id and *gen.
bool
whole(const AccessRecord& r, uint32_t* id, uint32_t* gen)
{
    if (r.field_count != 6 || r.values[1].kind != ACCESS_VALUE_NUMBER || r.values[2].kind != ACCESS_VALUE_NUMBER)
        return false;
    *id = static_cast<uint32_t>(r.values[1].number);
    *gen = static_cast<uint32_t>(r.values[2].number);
    Expected e = hostrecords::expected(*id, *gen);
    char born[9] = {};
    if (r.values[3].kind == ACCESS_VALUE_DATE)
        std::snprintf(born, sizeof born, "%04d%02d%02d", r.values[3].year, r.values[3].month, r.values[3].day);
    return text_of(r.values[0]) == e.name && born == e.born && r.values[4].kind == ACCESS_VALUE_MEMO &&
           std::string(reinterpret_cast<const char*>(r.values[4].bytes), r.values[4].length) == e.notes &&
           text_of(r.values[5]) == e.sum;
}

std::string
run_tool(const std::string& arguments, int* exit_code)
{
    std::string command = std::string(XDB_TOOL_PATH) + " " + arguments + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    if (!pipe) {
        *exit_code = -1;
        return output;
    }
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    int status = ::pclose(pipe);
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

// The tags that a report of `xdb check` names with a fault; a fault of any
// other part fails the test.
std::set<std::string>
faulty_tags(const std::string& report)
{
    std::set<std::string> tags;
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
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

// The key by which tag `t` orders a record.
std::string
key_of(int32_t t, const AccessRecord& r)
{
    char born[9] = {};
    if (r.values[3].kind == ACCESS_VALUE_DATE)
        std::snprintf(born, sizeof born, "%04d%02d%02d", r.values[3].year, r.values[3].month, r.values[3].day);
    std::string name(reinterpret_cast<const char*>(r.values[0].bytes), r.values[0].length);
    if (t == 0)
        return name;
    if (t == 1) {
        char number[24];
        std::snprintf(number, sizeof number, "%020.0f", r.values[1].number);
        return number;
    }
    return name + born;
}

// The host's tag (its place in TAG_NAMES) that stands at position `number`
// of the open table's tags, which are in tag-table order; TAGS for none.
int32_t
host_tag(const AccessTable& table, int32_t number)
{
    AccessTagEntry entry{};
    int32_t tag = 0;
    if (acc_tag_entry(&table, number, &entry) != 0)
        return TAGS;
    while (tag < TAGS && std::string(entry.name) != TAG_NAMES[tag])
        ++tag;
    return tag;
}

// Walks the tag at position `t` of the open table: the record numbers in
// tag order, false when the walk fails or its keys are out of order.
bool
walk(const AccessTable& table, int32_t t, std::vector<uint32_t>& numbers)
{
    numbers.clear();
    int32_t host = host_tag(table, t);
    AccessRecord r{};
    std::string previous;
    Status status = acc_walk(&table, t, ACCESS_FIRST, &r);
    bool ordered = true;
    while (status == 0 && numbers.size() < 100000) {
        numbers.push_back(r.number);
        std::string key = key_of(host, r);
        ordered = ordered && (numbers.size() == 1 || previous <= key);
        previous = key;
        status = acc_walk(&table, t, ACCESS_NEXT, &r);
    }
    acc_record_free(&r);
    return (status == XDB_W_NO_MORE_KEYS || status == XDB_W_FILE_EMPTY) && ordered;
}

struct Measure {
    int killed = 0;
    int lost_writes = 0;      // acknowledged appends not found in the file
    int sure_records = 0;     // records checked against their last write
    int torn_across_pages = 0;  // records the cut write-back left half new
    int tags_rebuilt = 0;
    int runs_with_bad_tags = 0;
};

void
check_seed(uint32_t seed, Measure& measure)
{
    xdbtest::TempDir dir;
    std::string base = dir.file("killed");
    std::string table = base + ".dbf";
    std::mt19937 random(seed * 7919u);
    int kill_after = 1 + static_cast<int>(random() % (OPERATIONS / 2));
    useconds_t delay = static_cast<useconds_t>(random() % 2000);
    Run run = run_and_kill(base, seed, kill_after, delay);
    ASSERT_TRUE(run.ready) << "the host did not start";
    if (run.killed && !run.ended)
        ++measure.killed;

    // What must be in the file: the writes before the last write-back (all
    // of them when the host closed the table).
    int durable = run.ended ? static_cast<int>(run.writes.size())
                            : last_write_back(run.writes, records_per_buffer(hostrecords::RECORD_LENGTH));
    std::map<int32_t, Write> sure;      // record: its last write, all before the write-back
    std::map<int32_t, std::set<uint32_t>> gens;  // record: every generation acknowledged
    uint32_t sure_count = 0;
    for (int i = 0; i < static_cast<int>(run.writes.size()); ++i) {
        const Write& w = run.writes[static_cast<size_t>(i)];
        if (w.kind != 'D')
            gens[w.number].insert(w.gen);
        if (i < durable) {
            if (w.kind == 'D')
                sure[w.number].kind = 'D';
            else
                sure[w.number] = w;
            if (w.kind == 'A')
                sure_count = static_cast<uint32_t>(w.number);
        } else {
            sure.erase(w.number);
        }
    }

    ASSERT_EQ(acc_start(50), 0);
    AccessTable t{};
    ASSERT_GE(acc_open(&t, table.c_str(), ACCESS_READ_ONLY, 0), 0) << "the files do not open";
    AccessHeader header{};
    ASSERT_EQ(acc_header(&t, &header), 0);
    EXPECT_GE(header.record_count, sure_count) << "records written back are missing";
    uint32_t acknowledged = 0;
    for (const Write& w : run.writes)
        acknowledged += w.kind == 'A';
    measure.lost_writes += static_cast<int>(acknowledged - std::min(acknowledged, header.record_count));
    // The system copies a write into its cache a page at a time and stops
    // between pages for a kill: the write-back that the kill cut may leave
    // a record that spans two pages half new. Only such a record may be
    // torn, and only one that a write after the last complete write-back
    // touched.
    const int64_t page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
    auto spans_pages = [&](uint32_t number) {
        int64_t first = header.header_length + static_cast<int64_t>(number - 1) * header.record_length;
        return first / page != (first + header.record_length - 1) / page;
    };
    AccessRecord r{};
    for (uint32_t number = 1; number <= header.record_count; ++number) {
        ASSERT_EQ(acc_read(&t, number, &r), 0) << "record " << number;
        uint32_t id = 0, gen = 0;
        if (!whole(r, &id, &gen) && sure.count(static_cast<int32_t>(number)) == 0 && spans_pages(number)) {
            ++measure.torn_across_pages;
            continue;
        }
        EXPECT_TRUE(whole(r, &id, &gen)) << "record " << number << " is torn";
        auto known = gens.find(static_cast<int32_t>(number));
        EXPECT_TRUE(known != gens.end() && known->second.count(gen) > 0)
            << "record " << number << " holds generation " << gen << ", never acknowledged";
        auto expected = sure.find(static_cast<int32_t>(number));
        if (expected == sure.end())
            continue;
        ++measure.sure_records;
        if (expected->second.kind == 'D') {
            EXPECT_TRUE(r.deleted) << "record " << number << " was deleted before the write-back";
        } else {
            EXPECT_EQ(gen, expected->second.gen) << "record " << number;
            EXPECT_EQ(id, expected->second.id) << "record " << number;
        }
    }
    acc_record_free(&r);
    // The tags as the kill left them: the records each walk reaches.
    std::set<std::string> untrue;
    for (int32_t tag = 0; tag < t.tag_count; ++tag) {
        std::vector<uint32_t> numbers;
        char text[200];
        bool good = acc_tag_verify(&t, tag, ACCESS_CHECK_STRICT, text, sizeof text) == 0 && walk(t, tag, numbers);
        std::set<uint32_t> reached(numbers.begin(), numbers.end());
        good = good && reached.size() == numbers.size();
        for (uint32_t number = 1; good && number <= header.record_count; ++number) {
            AccessRecord one{};
            good = acc_read(&t, number, &one) == 0 && (one.deleted || reached.count(number) == 1);
            acc_record_free(&one);
        }
        for (uint32_t number : reached)
            good = good && number <= header.record_count;
        if (!good)
            untrue.insert(TAG_NAMES[host_tag(t, tag)]);
    }
    ASSERT_EQ(acc_close(&t), 0);
    acc_stop();

    int code = 0;
    std::string report = run_tool("check " + table, &code);
    std::set<std::string> named;
    if (code != 0) {
        ASSERT_EQ(code, 1) << report;
        named = faulty_tags(report);
        EXPECT_FALSE(named.empty()) << report;
        ++measure.runs_with_bad_tags;
        measure.tags_rebuilt += static_cast<int>(named.size());
    }
    for (const std::string& tag : untrue)
        EXPECT_EQ(named.count(tag), 1u) << "check does not name tag " << tag << ", which is not true:\n" << report;

    std::string rebuilt = run_tool("reindex " + table, &code);
    ASSERT_EQ(code, 0) << rebuilt;
    report = run_tool("check " + table, &code);
    EXPECT_EQ(code, 0) << report;

    // Every tag holds each record not deleted once, in key order, and no other.
    ASSERT_EQ(acc_start(50), 0);
    ASSERT_GE(acc_open(&t, table.c_str(), ACCESS_READ_ONLY, 0), 0);
    std::set<uint32_t> live;
    for (uint32_t number = 1; number <= header.record_count; ++number) {
        ASSERT_EQ(acc_read(&t, number, &r), 0);
        if (!r.deleted)
            live.insert(number);
    }
    acc_record_free(&r);
    for (int32_t tag = 0; tag < t.tag_count; ++tag) {
        std::vector<uint32_t> numbers;
        const char* name = TAG_NAMES[host_tag(t, tag)];
        EXPECT_TRUE(walk(t, tag, numbers)) << name;
        EXPECT_EQ(std::set<uint32_t>(numbers.begin(), numbers.end()), live) << name;
        EXPECT_EQ(numbers.size(), live.size()) << name;
    }
    ASSERT_EQ(acc_close(&t), 0);
    acc_stop();
}

// ---- Tags after a kill, before any repair ----------------------------------

// Whether the table's tag `number`, the host's tag `t`, finds `record` by
// the key its values make now.
bool
found_by_key(const AccessTable& table, int32_t number, int32_t t, uint32_t record, const AccessRecord& r)
{
    // The driver's tags over these fields hold text keys: the fields' stored
    // bytes, the ID's too; trailing blanks are padding.
    std::string text = t == 1 ? std::string(reinterpret_cast<const char*>(r.values[1].stored), r.values[1].stored_length)
                              : key_of(t, r);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    AccessKey key{};
    key.kind = ACCESS_VALUE_TEXT;
    key.bytes = reinterpret_cast<const uint8_t*>(text.data());
    key.length = static_cast<uint32_t>(text.size());
    AccessRecord found{};
    Status status = acc_search(&table, number, &key, ACCESS_SEARCH_EXACT, &found);
    bool hit = status == 0 && found.number == record;
    acc_record_free(&found);
    return hit;
}

struct TagMeasure {
    int killed = 0;
    int warned = 0;      // opens that said the index is behind
    int tags_true = 0;   // tags that passed every check
};

// After a kill, every tag is true without repair: it passes the strict
// checker, and it holds each record the table holds once, under the key of
// the record's values, and no other; only the records that writes after
// the last write-back touched (the one buffer the kill lost) may be held or
// not, under either value. Or the index's open says that it is behind.
// With `cut_write` above 0 the host is not killed: that write of its run
// is cut short and the host stops at the export that fails.
void
check_tags_after_kill(uint32_t seed, TagMeasure& measure, uint32_t cut_write = 0)
{
    xdbtest::TempDir dir;
    std::string base = dir.file("tags");
    std::string table = base + ".dbf";
    std::mt19937 random(seed * 104729u);
    int kill_after = 1 + static_cast<int>(random() % (OPERATIONS - 20));
    useconds_t delay = static_cast<useconds_t>(random() % 1500);
    if (cut_write > 0)
        kill_after = OPERATIONS + 1;
    Run run = run_and_kill(base, seed, kill_after, delay, cut_write);
    ASSERT_TRUE(run.ready) << "the host did not start";
    if (cut_write > 0)
        ASSERT_TRUE(run.cut || run.ended) << "the host failed otherwise";
    if ((run.killed || run.cut) && !run.ended)
        ++measure.killed;
    int durable = run.ended ? static_cast<int>(run.writes.size())
                            : last_write_back(run.writes, records_per_buffer(hostrecords::RECORD_LENGTH));
    // The records touched from the write-back on; a write in flight when
    // the kill came may touch the record after the last one acknowledged.
    std::set<uint32_t> unsure;
    uint32_t appended = 0;
    for (int i = 0; i < static_cast<int>(run.writes.size()); ++i) {
        const Write& w = run.writes[static_cast<size_t>(i)];
        if (w.kind == 'A')
            appended = std::max(appended, static_cast<uint32_t>(w.number));
        if (i >= durable)
            unsure.insert(static_cast<uint32_t>(w.number));
    }
    if (!run.ended) {
        unsure.insert(appended + 1);
        if (run.in_flight > 0)
            unsure.insert(static_cast<uint32_t>(run.in_flight));
    }

    ASSERT_EQ(acc_start(50), 0);
    AccessTable t{};
    Status opened = acc_open(&t, table.c_str(), ACCESS_READ_ONLY | ACCESS_INDEX_BESIDE, 0);
    ASSERT_GE(opened, 0) << "the files do not open";
    if (opened == XDB_W_INDEX_BEHIND) {
        ++measure.warned;
        ASSERT_EQ(acc_close(&t), 0);
        acc_stop();
        return;
    }
    AccessHeader header{};
    ASSERT_EQ(acc_header(&t, &header), 0);
    ASSERT_EQ(t.tag_count, TAGS);
    std::vector<AccessRecord> records(header.record_count + 1);
    for (uint32_t number = 1; number <= header.record_count; ++number)
        ASSERT_EQ(acc_read(&t, number, &records[number]), 0) << "record " << number;
    for (int32_t number = 0; number < TAGS; ++number) {
        // The tags stand in tag-table order, by name; `tag` is the host's.
        int32_t tag = host_tag(t, number);
        ASSERT_LT(tag, TAGS);
        SCOPED_TRACE(std::string("tag ") + TAG_NAMES[tag]);
        char text[200] = {};
        EXPECT_EQ(acc_tag_verify(&t, number, ACCESS_CHECK_STRICT, text, sizeof text), 0) << text;
        std::vector<uint32_t> numbers;
        walk(t, number, numbers);
        std::set<uint32_t> reached;
        bool good = true;
        for (uint32_t record : numbers) {
            EXPECT_TRUE(reached.insert(record).second) << "record " << record << " is reached twice";
            bool live = record <= header.record_count && !records[record].deleted;
            if (!live && unsure.count(record) == 0) {
                ADD_FAILURE() << "the tag holds record " << record << ", which the table does not hold";
                good = false;
            }
        }
        for (uint32_t record = 1; good && record <= header.record_count; ++record) {
            if (records[record].deleted || unsure.count(record) > 0)
                continue;
            if (!reached.count(record) || !found_by_key(t, number, tag, record, records[record])) {
                ADD_FAILURE() << "the tag does not find record " << record << " by its key (" << reached.size()
                              << " records reached of " << header.record_count << ")";
                good = false;
            }
        }
        if (good && !::testing::Test::HasFailure())
            ++measure.tags_true;
    }
    for (AccessRecord& r : records)
        acc_record_free(&r);
    ASSERT_EQ(acc_close(&t), 0);
    acc_stop();
}

// Runs `check` for every seed (or the one of XDB_KILL_SEED), each under a
// trace that tells how to rerun it alone, and stops at the first failure.
void
each_seed(const char* test, const std::function<void(uint32_t)>& check)
{
    const char* only = std::getenv("XDB_KILL_SEED");
    uint32_t first = only ? static_cast<uint32_t>(std::strtoul(only, nullptr, 10)) : FIRST_SEED;
    uint32_t count = only ? 1 : SEEDS;
    for (uint32_t seed = first; seed < first + count; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun it alone with XDB_KILL_SEED=" + std::to_string(seed) +
                     " --gtest_filter=KilledHost." + test + ")");
        check(seed);
        if (::testing::Test::HasFailure())
            break;
    }
}

TEST(KilledHost, EveryTagIsTrueOrTheOpenSaysItIsBehind)
{
    TagMeasure measure;
    each_seed("EveryTagIsTrueOrTheOpenSaysItIsBehind", [&](uint32_t seed) { check_tags_after_kill(seed, measure); });
    std::printf("killed %d hosts: %d opens said the index is behind, %d tags true without repair\n", measure.killed,
                measure.warned, measure.tags_true);
}

// The same, where the file layer cuts one write short and the host stops
// there: the writes of a run are counted once, and each seed cuts one of
// them, most of them writes of the index's flushes.
TEST(KilledHost, AWriteCutShortLeavesEveryTagTrueOrTheOpenSaysItIsBehind)
{
    TagMeasure measure;
    each_seed("AWriteCutShortLeavesEveryTagTrueOrTheOpenSaysItIsBehind", [&](uint32_t seed) {
        uint32_t writes = 0;
        {
            xdbtest::TempDir dir;
            ::Run counted = run_and_kill(dir.file("count"), seed, OPERATIONS + 1, 0);
            ASSERT_TRUE(counted.ended);
            writes = counted.writes_counted;
        }
        ASSERT_GT(writes, 0u);
        std::mt19937 random(seed * 15485863u);
        check_tags_after_kill(seed, measure, 1 + static_cast<uint32_t>(random() % writes));
    });
    std::printf("cut %d hosts short: %d opens said the index is behind, %d tags true without repair\n",
                measure.killed, measure.warned, measure.tags_true);
}

// A host that closes its tags before its table and stops there, as one
// killed before XDBCloseDataFile: the appends still in the table's buffer
// reach the file before the tags' changes, so no key names a record that
// the table lacks (a walk would stop at it).
TEST(KilledHost, TagsClosedBeforeTheTableNameOnlyRecordsItHolds)
{
    xdbtest::TempDir dir;
    std::string base = dir.file("early");
    pid_t pid = ::fork();
    if (pid == 0) {
        Host h;
        if (!open_host(base, h))
            ::_exit(2);
        for (uint32_t id = 1; id <= 3; ++id) {
            int32_t number = 0;
            if (!put_values(h, id, 0) || XDBInsertRecordAndTagsForVRN(h.table, nullptr, &number, 0, h.tags, TAGS) < 0)
                ::_exit(3);
        }
        for (int32_t tag : h.tags)
            if (XDBCloseTag(tag) < 0)
                ::_exit(4);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the host failed: " << status;

    ASSERT_EQ(acc_start(50), 0);
    AccessTable t{};
    ASSERT_EQ(acc_open(&t, (base + ".dbf").c_str(), ACCESS_READ_ONLY | ACCESS_INDEX_BESIDE, 0), 0);
    AccessHeader header{};
    ASSERT_EQ(acc_header(&t, &header), 0);
    EXPECT_EQ(header.record_count, 3u);
    ASSERT_EQ(t.tag_count, TAGS);
    for (int32_t number = 0; number < TAGS; ++number) {
        int32_t tag = host_tag(t, number);
        ASSERT_LT(tag, TAGS);
        std::vector<uint32_t> numbers;
        EXPECT_TRUE(walk(t, number, numbers)) << TAG_NAMES[tag];
        EXPECT_EQ(std::set<uint32_t>(numbers.begin(), numbers.end()), (std::set<uint32_t>{1, 2, 3})) << TAG_NAMES[tag];
    }
    ASSERT_EQ(acc_close(&t), 0);
    acc_stop();
}

TEST(KilledHost, EveryWriteBackSurvivesAndReindexMendsTheTags)
{
    Measure measure;
    each_seed("EveryWriteBackSurvivesAndReindexMendsTheTags", [&](uint32_t seed) { check_seed(seed, measure); });
    std::printf("killed %d hosts: %d acknowledged appends not in the file, %d records read as last written before "
                "the last write-back, %d records torn across a page by a cut write-back, %d runs with tags to "
                "rebuild (%d tags)\n",
                measure.killed, measure.lost_writes, measure.sure_records, measure.torn_across_pages,
                measure.runs_with_bad_tags, measure.tags_rebuilt);
}

}  // namespace
