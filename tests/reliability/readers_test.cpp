// Readers beside a writer. A child process writes a table shared (the
// access layer's shared open, under lock schemes 1, 2 and 5): appends,
// rewrites and deletions of records that check themselves (host_records.h).
// Meanwhile several processes run `xdb dump --lock-scheme S` and
// `xdb check --lock-scheme S`, with the writer's scheme S, on the same
// files over and over until the writer is done, and, where the build has
// the Python package, several Python processes read every record with it,
// opened shared under the writer's lock scheme, pass after pass. No reader
// may end by a signal, no record that a dump or a pass shows may be torn or
// come with another record's memo (each reader reads each record and its
// memos under the record's read lock of the writer's scheme), and the files
// the writer leaves must pass the strict checker.
//
// XDB_READERS_SCHEME=N runs only lock scheme N.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access.h"
#include "host_records.h"
#include "support/test_support.h"

namespace {

constexpr int WRITES = 500;
constexpr int READERS = 3;
constexpr int PYTHON_READERS = 3;
constexpr int RETRIES_AT_MOST = 20000;
// A reader stops on its own after this many runs of the tool, should the
// writer never finish.
constexpr int READER_RUNS_AT_MOST = 2000;
constexpr int32_t FIELDS = 6;

void
create_table(const std::string& table)
{
    const AccessFieldSpec fields[FIELDS] = {{"NAME", 'C', hostrecords::NAME_LENGTH, 0}, {"ID", 'N', 8, 0},
                                            {"GEN", 'N', 6, 0}, {"BORN", 'D', 8, 0}, {"NOTES", 'M', 10, 0},
                                            {"SUM", 'C', 8, 0}};
    const AccessTagSpec tags[] = {{"NAME", "NAME", 'C', hostrecords::NAME_LENGTH, false, false, nullptr},
                                  {"ID", "ID", 'N', 0, false, false, nullptr},
                                  {"NAMEBORN", "NAME+DTOS(BORN)", 'C', hostrecords::NAME_LENGTH + 8, false, false,
                                   nullptr}};
    ASSERT_EQ(acc_start(50), 0);
    ASSERT_EQ(acc_create(table.c_str(), fields, FIELDS, tags, 3, 0), 0);
    acc_stop();
}

// ---- The writer ---------------------------------------------------------------

struct Inputs {
    hostrecords::Expected e;
    std::string id, gen;
    AccessInput values[FIELDS] = {};

    Inputs(uint32_t record_id, uint32_t generation)
        : e(hostrecords::expected(record_id, generation)), id(std::to_string(record_id)),
          gen(std::to_string(generation))
    {
        auto text = [](const std::string& s) {
            return AccessInput{ACCESS_INPUT_TEXT, reinterpret_cast<const uint8_t*>(s.data()),
                               static_cast<uint32_t>(s.size()), nullptr, 0, 0, 0, false};
        };
        values[0] = text(e.name);
        values[1] = {ACCESS_INPUT_NUMBER, nullptr, 0, id.c_str(), 0, 0, 0, false};
        values[2] = {ACCESS_INPUT_NUMBER, nullptr, 0, gen.c_str(), 0, 0, 0, false};
        values[3] = {ACCESS_INPUT_DATE, nullptr, 0, nullptr, std::atoi(e.born.substr(0, 4).c_str()),
                     std::atoi(e.born.substr(4, 2).c_str()), std::atoi(e.born.substr(6, 2).c_str()), false};
        values[4] = {ACCESS_INPUT_MEMO, reinterpret_cast<const uint8_t*>(e.notes.data()),
                     static_cast<uint32_t>(e.notes.size()), nullptr, 0, 0, 0, false};
        values[5] = text(e.sum);
    }
};

template <class Step>
Status
retrying(Step step)
{
    Status status = XDB_E_LOCK_FAILED;
    for (int attempt = 0; attempt < RETRIES_AT_MOST && status == XDB_E_LOCK_FAILED; ++attempt) {
        if (attempt > 0)
            ::usleep(100);
        status = step();
    }
    return status;
}

[[noreturn]] void
run_writer(const std::string& table, int32_t scheme)
{
    if (acc_start(50) < 0)
        ::_exit(2);
    AccessTable t{};
    Status opened = acc_open(&t, table.c_str(), ACCESS_SHARED, scheme);
    if (opened < 0) {
        std::fprintf(stderr, "writer: the shared open fails: %d\n", opened);
        ::_exit(2);
    }
    std::mt19937 random(static_cast<uint32_t>(scheme));
    std::vector<uint32_t> live;
    std::vector<uint32_t> gens;  // by record number - 1
    for (int n = 0; n < WRITES; ++n) {
        uint32_t pick = random() % 100;
        Status status = 0;
        if (pick < 50 || live.size() < 3) {
            uint32_t number = 0;
            Inputs in(static_cast<uint32_t>(gens.size()) + 1, 0);
            status = retrying([&] { return acc_append(&t, in.values, FIELDS, &number, nullptr); });
            if (status >= 0) {
                live.push_back(number);
                gens.resize(number, 0);
            }
        } else if (pick < 85) {
            uint32_t number = live[random() % live.size()];
            Inputs in(number, ++gens[number - 1]);
            status = retrying([&] { return acc_rewrite(&t, number, in.values, FIELDS, nullptr); });
        } else {
            size_t at = random() % live.size();
            uint32_t number = live[at];
            status = retrying([&] { return acc_delete(&t, number); });
            live.erase(live.begin() + static_cast<long>(at));
        }
        if (status < 0) {
            std::fprintf(stderr, "writer: write %d fails: %d\n", n, status);
            ::_exit(3);
        }
    }
    if (acc_close(&t) < 0)
        ::_exit(3);
    acc_stop();
    ::_exit(0);
}

// ---- The readers ----------------------------------------------------------------

struct Tool {
    std::string output;
    int exit_status = -1;  // -1 when ended by a signal
    int signal = 0;
};

Tool
run_tool(const std::string& arguments)
{
    Tool run;
    std::string command = std::string(XDB_TOOL_PATH) + " " + arguments + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        run.output.append(chunk, n);
    int status = ::pclose(pipe);
    // The shell reports a child ended by signal N as exit status 128 + N.
    if (WIFEXITED(status) && WEXITSTATUS(status) > 128)
        run.signal = WEXITSTATUS(status) - 128;
    else if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
    run.exit_status = run.signal ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Rows of a CSV dump that are not whole: `torn` counts rows whose own
// values (NAME, BORN, SUM against ID and GEN) disagree, `other_memo` rows
// whole in themselves whose memo holds another text. The first torn row
// goes to *torn_example, the last row with another memo to *memo_example.
void
judge_rows(const std::string& dump, int* torn, int* other_memo, std::string* torn_example, std::string* memo_example)
{
    auto tear = [&](const std::string& line) {
        if (*torn == 0)
            *torn_example = line;
        ++*torn;
    };
    std::istringstream lines(dump);
    std::string line;
    bool header = true;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (header) {
            header = false;
            continue;
        }
        std::vector<std::string> cells;
        std::stringstream row(line);
        std::string cell;
        while (std::getline(row, cell, ','))
            cells.push_back(cell);
        if (cells.size() != static_cast<size_t>(FIELDS)) {
            tear(line);
            continue;
        }
        uint32_t id = static_cast<uint32_t>(std::strtoul(cells[1].c_str(), nullptr, 10));
        uint32_t gen = static_cast<uint32_t>(std::strtoul(cells[2].c_str(), nullptr, 10));
        hostrecords::Expected e = hostrecords::expected(id, gen);
        std::string born = e.born.substr(0, 4) + "-" + e.born.substr(4, 2) + "-" + e.born.substr(6, 2);
        std::string notes = e.notes;
        while (!notes.empty() && notes.back() == ' ')
            notes.pop_back();
        while (!cells[4].empty() && cells[4].back() == ' ')
            cells[4].pop_back();
        if (cells[0] != e.name || cells[3] != born || cells[5] != e.sum) {
            tear(line);
        } else if (cells[4] != notes) {
            ++*other_memo;
            *memo_example = cells[0] + " with a memo of " + std::to_string(cells[4].size()) + " bytes: " +
                       cells[4].substr(0, 40);
        }
    }
}

#ifdef XDB_PYTHON_PACKAGE_DIR
// A Python reader: opens the table shared, under the writer's lock scheme,
// and prints every record as a row
// of a CSV dump (the columns of `xdb dump --format csv`), pass after pass,
// until the writer is done; then "#passes P failed F". A pass that the
// package refuses with one of its errors counts as failed; anything else
// ends the interpreter with a traceback.
const char* const PYTHON_READER = R"(import os, sys
import xdb
table, done, most, scheme = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
out = sys.stdout
out.write("NAME,ID,GEN,BORN,NOTES,SUM\n")
passes = failed = 0
while passes < most and not os.path.exists(done):
    passes += 1
    try:
        with xdb.open(table, "shared", lock_scheme=scheme) as t:
            for r in t:
                born = r["BORN"]
                cells = [r["NAME"], r["ID"], r["GEN"], born.isoformat() if born else "", r["NOTES"] or "", r["SUM"]]
                out.write(",".join("" if c is None else str(c).rstrip() for c in cells) + "\n")
    except xdb.Error as e:
        failed += 1
out.write("#passes %d failed %d\n" % (passes, failed))
)";

// Why the Python readers cannot run here, or "" when they can.
std::string
python_missing()
{
    std::string command = std::string(XDB_PYTHON_ENVIRONMENT) + " " + XDB_PYTHON_INTERPRETER + " -c 'import xdb' 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return "no shell to start the interpreter";
    std::string said;
    char chunk[512];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        said.append(chunk, n);
    int status = ::pclose(pipe);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    return std::string(XDB_PYTHON_INTERPRETER) + " cannot import the package of the build tree: " + said;
}
#else
const char* const PYTHON_READER = "";
std::string
python_missing()
{
    return "this build has no Python package (no Python development files, or an interpreter whose pointers "
           "differ from the build's, as in the 32-bit builds)";
}
#endif

// What one reader met, written to its pipe as one line at its end.
struct Seen {
    int dumps = 0, dumps_failed = 0, checks = 0, checks_not_clean = 0, signals = 0, torn = 0, other_memo = 0;
};

// Runs the Python reader once: it reads pass after pass until the writer
// is done.
void
read_with_python(const std::string& table, const std::string& done, const std::string& script, int32_t scheme,
                 Seen& seen, std::string& torn, std::string& other)
{
#ifdef XDB_PYTHON_PACKAGE_DIR
    Tool python;
    std::string command = std::string(XDB_PYTHON_ENVIRONMENT) + " " + XDB_PYTHON_INTERPRETER + " " + script + " " +
                          table + " " + done + " " + std::to_string(READER_RUNS_AT_MOST) + " " +
                          std::to_string(scheme) + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        ++seen.dumps_failed;
        return;
    }
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        python.output.append(chunk, n);
    int status = ::pclose(pipe);
    if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) > 128))
        ++seen.signals;
    size_t last = python.output.rfind("#passes ");
    int passes = 0, failed = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || last == std::string::npos ||
        std::sscanf(python.output.c_str() + last, "#passes %d failed %d", &passes, &failed) != 2) {
        // An interpreter that ended otherwise than by its last line: a
        // failure of the reader itself.
        ++seen.dumps_failed;
        torn = "the Python reader ended without its last line";
        ++seen.torn;
        return;
    }
    seen.dumps += passes;
    seen.dumps_failed += failed;
    judge_rows(python.output.substr(0, last), &seen.torn, &seen.other_memo, &torn, &other);
#else
    (void)table, (void)done, (void)script, (void)scheme, (void)seen, (void)torn, (void)other;
#endif
}

[[noreturn]] void
run_reader(const std::string& table, const std::string& done, const std::string& python_script, int32_t scheme, int fd,
           int which)
{
    Seen seen;
    // The first torn row, or else the last row with another record's memo.
    std::string torn, other;
    auto example = [&] { return seen.torn ? torn.c_str() : other.c_str(); };
    if (!python_script.empty()) {
        read_with_python(table, done, python_script, scheme, seen, torn, other);
        char line[512];
        std::snprintf(line, sizeof line, "%d %d %d %d %d %d %d %.300s\n", seen.dumps, seen.dumps_failed, seen.checks,
                      seen.checks_not_clean, seen.signals, seen.torn, seen.other_memo, example());
        if (::write(fd, line, std::strlen(line)) < 0)
            ::_exit(2);
        ::_exit(0);
    }
    for (int run = 0; run < READER_RUNS_AT_MOST && ::access(done.c_str(), F_OK) != 0; ++run) {
        if ((run + which) % 2 == 0) {
            Tool dump = run_tool("dump --format csv --lock-scheme " + std::to_string(scheme) + " " + table);
            ++seen.dumps;
            seen.signals += dump.signal != 0;
            if (dump.exit_status != 0)
                ++seen.dumps_failed;
            judge_rows(dump.output, &seen.torn, &seen.other_memo, &torn, &other);
        } else {
            Tool check = run_tool("check --lock-scheme " + std::to_string(scheme) + " " + table);
            ++seen.checks;
            seen.signals += check.signal != 0;
            seen.checks_not_clean += check.exit_status != 0;
        }
    }
    char line[512];
    std::snprintf(line, sizeof line, "%d %d %d %d %d %d %d %.300s\n", seen.dumps, seen.dumps_failed, seen.checks,
                  seen.checks_not_clean, seen.signals, seen.torn, seen.other_memo, example());
    if (::write(fd, line, std::strlen(line)) < 0)
        ::_exit(2);
    ::_exit(0);
}

// Readers of the tool (`tool_readers`) or of the Python package
// (`python_readers`) beside the writer.
void
read_beside_writer(int32_t scheme, bool memos_paired, int tool_readers, int python_readers)
{
    xdbtest::TempDir dir;
    std::string table = dir.file("shared.dbf");
    std::string done = dir.file("writer.done");
    std::string script;
    if (python_readers > 0) {
        script = dir.file("reader.py");
        std::string text = PYTHON_READER;
        xdbtest::write_file(script, std::vector<uint8_t>(text.begin(), text.end()));
    }
    create_table(table);
    if (::testing::Test::HasFatalFailure())
        return;
    const int readers_in_all = tool_readers + python_readers;

    pid_t writer = ::fork();
    if (writer == 0)
        run_writer(table, scheme);
    std::vector<pid_t> readers;
    std::vector<int> pipes;
    for (int r = 0; r < readers_in_all; ++r) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            run_reader(table, done, r < tool_readers ? std::string() : script, scheme, fds[1], r);
        }
        ::close(fds[1]);
        readers.push_back(pid);
        pipes.push_back(fds[0]);
    }
    int status = 0;
    ::waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed: " << status;
    std::FILE* flag = std::fopen(done.c_str(), "w");
    ASSERT_NE(flag, nullptr);
    std::fclose(flag);

    Seen all;
    for (int r = 0; r < readers_in_all; ++r) {
        std::string report;
        char chunk[512];
        ssize_t n = 0;
        while ((n = ::read(pipes[static_cast<size_t>(r)], chunk, sizeof chunk)) > 0)
            report.append(chunk, static_cast<size_t>(n));
        ::close(pipes[static_cast<size_t>(r)]);
        ::waitpid(readers[static_cast<size_t>(r)], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader " << r << " failed";
        Seen seen;
        char torn[400] = {};
        ASSERT_GE(std::sscanf(report.c_str(), "%d %d %d %d %d %d %d %399[^\n]", &seen.dumps, &seen.dumps_failed,
                              &seen.checks, &seen.checks_not_clean, &seen.signals, &seen.torn, &seen.other_memo,
                              torn),
                  7)
            << report;
        EXPECT_EQ(seen.signals, 0) << "reader " << r << ": a tool ended by a signal";
        if (r < tool_readers)
            EXPECT_EQ(seen.dumps_failed, 0) << "reader " << r << ": a dump failed";
        EXPECT_EQ(seen.torn, 0) << "reader " << r << ": a dump shows a torn record: " << torn;
        if (memos_paired)
            EXPECT_EQ(seen.other_memo, 0) << "reader " << r << ": a dump pairs a record with another memo: " << torn;
        all.other_memo += seen.other_memo;
        all.dumps += seen.dumps;
        all.dumps_failed += seen.dumps_failed;
        all.checks += seen.checks;
        all.checks_not_clean += seen.checks_not_clean;
    }
    std::printf("scheme %d: %d %s (%d failed, %d rows with another record's memo), %d checks (%d not clean) "
                "beside the writer\n",
                scheme, all.dumps, tool_readers > 0 ? "dumps" : "Python passes", all.dumps_failed, all.other_memo,
                all.checks, all.checks_not_clean);
    EXPECT_GT(all.dumps, 0);

    ASSERT_EQ(acc_start(50), 0);
    AccessCheck check{};
    ASSERT_EQ(acc_check(table.c_str(), ACCESS_CHECK_STRICT, &check), 0);
    EXPECT_EQ(check.faults, 0);
    EXPECT_EQ(check.not_checked, 0);
    for (int32_t i = 0; i < check.count; ++i)
        EXPECT_TRUE(check.findings[i].outcome == ACCESS_CHECK_GOOD || check.findings[i].outcome == ACCESS_CHECK_ABSENT)
            << check.findings[i].name << ": " << check.findings[i].text;
    acc_check_free(&check);
    acc_stop();
}

void
each_scheme(bool memos_paired, int tool_readers = READERS, int python_readers = 0)
{
    const char* only = std::getenv("XDB_READERS_SCHEME");
    for (int32_t scheme : {1, 2, 5}) {
        if (only && std::atoi(only) != scheme)
            continue;
        SCOPED_TRACE("lock scheme " + std::to_string(scheme) + " (rerun it alone with XDB_READERS_SCHEME=" +
                     std::to_string(scheme) + ")");
        read_beside_writer(scheme, memos_paired, tool_readers, python_readers);
    }
}

TEST(ReadersBesideAWriter, NoReaderCrashesOrSeesATornRecord)
{
    each_scheme(false);
}

// The package's shared open reads each record and its memos under the
// record's read lock: no record comes torn or with another record's memo.
TEST(ReadersBesideAWriter, NoPythonReaderCrashesOrSeesATornRecordOrAnotherMemo)
{
    std::string missing = python_missing();
    if (!missing.empty())
        GTEST_SKIP() << "Python readers: " << missing;
    each_scheme(true, 0, PYTHON_READERS);
}

// The tool's dump under the writer's scheme reads each record and its memos
// under the record's read lock, with nothing read ahead: the writer cannot
// rewrite the record with its memo elsewhere, nor give the memo's blocks to
// another record's memo, between the read of the record and the read of
// its memo, so no dump shows a record with another record's memo.
TEST(ReadersBesideAWriter, EveryRecordComesWithItsOwnMemo)
{
    each_scheme(true);
}

}  // namespace
