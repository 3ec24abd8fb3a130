// -o FILE through build/xdb: every command that writes output writes into a
// temporary file beside FILE and renames it onto FILE only when everything is
// written. What FILE gets is what standard output would have got; a run that
// fails, runs into a file-size limit or is stopped by SIGINT or SIGTERM
// leaves no file and no temporary file, and an existing FILE as it was.
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tool_runner.h"
#include "support/test_support.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace {

using xdbtest::shell_quote;
using xdbtest::slurp;

namespace fs = std::filesystem;

using Ran = xdbtest::Outcome;

void
put(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void
put_u16(std::string& bytes, size_t at, uint32_t value)
{
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

// A table without memo or index file: NAME C(60) and N N(10), `records`
// records, written byte by byte.
//
//   offset  size  header
//   0       1     version 0x03
//   1       3     last change: year - 1900, month, day
//   4       4     record count
//   8       2     header length: 32 + 32 per field + 1
//   10      2     record length: 1 (deletion flag) + the field lengths
//   32      32    per field: name (11 bytes, zero padded), type, 4 reserved,
//                 length, decimals, 14 reserved; then 0x0D
//   ...           the records, then 0x1A
void
write_big_table(const std::string& path, uint32_t records)
{
    constexpr size_t HEADER = 32 + 2 * 32 + 1;
    constexpr size_t RECORD = 1 + 60 + 10;
    std::string bytes(HEADER, '\0');
    bytes[0] = 0x03;
    bytes[1] = 124;
    bytes[2] = 5;
    bytes[3] = 17;
    for (int i = 0; i < 4; ++i)
        bytes[4 + i] = static_cast<char>((records >> (8 * i)) & 0xFF);
    put_u16(bytes, 8, HEADER);
    put_u16(bytes, 10, RECORD);
    const struct {
        const char* name;
        char type;
        uint8_t length;
    } fields[] = {{"NAME", 'C', 60}, {"N", 'N', 10}};
    for (size_t f = 0; f < 2; ++f) {
        size_t at = 32 + 32 * f;
        std::memcpy(&bytes[at], fields[f].name, std::strlen(fields[f].name));
        bytes[at + 11] = fields[f].type;
        bytes[at + 16] = static_cast<char>(fields[f].length);
    }
    bytes[HEADER - 1] = 0x0D;
    bytes.reserve(HEADER + records * RECORD + 1);
    char record[RECORD + 1];
    for (uint32_t n = 1; n <= records; ++n) {
        std::snprintf(record, sizeof record, " %-60s%10u", ("name of record " + std::to_string(n)).c_str(), n);
        bytes.append(record, RECORD);
    }
    bytes += '\x1A';
    put(path, bytes);
}

class OutputFile : public ::testing::Test {
protected:
    xdbtest::TempDir dir;
    std::string table;  // the demo's people.dbf: memos and four tags
    std::string outs;   // the folder of the outputs

    void SetUp() override
    {
        outs = dir.file("out");
        fs::create_directory(outs);
        Ran made = run({"demo", dir.file("t")});
        ASSERT_EQ(made.status, 0) << made.err;
        table = dir.file("t/people.dbf");
    }

    std::string out(const std::string& name) const { return outs + "/" + name; }

    // Runs the tool through the shell; `before` runs in that shell first
    // ("ulimit -f 16", "umask 027"). Windows runs the tool with no shell,
    // so there is nothing to run before it.
    Ran run(const std::vector<std::string>& args, const std::string& before = "")
    {
#ifdef _WIN32
        EXPECT_EQ(before, "") << "a shell's command on Windows";
        return xdbtest::run_shell(dir, xdbtest::xdb_command(args));
#else
        return xdbtest::run_shell(dir, (before.empty() ? "" : before + "; ") + "exec " + xdbtest::xdb_command(args));
#endif
    }

    // The files in the output folder, sorted.
    std::vector<std::string> listing() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(outs))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// "@OUT" in a command's arguments: "-" for standard output, or the FILE.
std::vector<std::string>
with_out(std::vector<std::string> args, const std::string& target)
{
    for (std::string& arg : args)
        if (arg == "@OUT")
            arg = target;
    return args;
}

struct Command {
    const char* name;
    std::vector<std::string> args;  // "@TABLE" for the table, "@OUT" for the output
    int status;                     // the exit status of the run
    bool takes_o;                   // -o FILE (else OUT is an argument)
};

std::vector<Command>
commands()
{
    return {
        {"info", {"info", "@TABLE", "-o", "@OUT"}, 0, true},
        {"dump text", {"dump", "@TABLE", "--output", "@OUT"}, 0, true},
        {"dump csv by tag", {"dump", "@TABLE", "--tag", "NAME", "--format", "csv", "-o", "@OUT"}, 0, true},
        {"dump json", {"dump", "@TABLE", "--format", "json", "--limit", "40", "-o", "@OUT"}, 0, true},
        {"find", {"find", "@TABLE", "--tag", "SALARY", "--mode", "ge", "90000", "-o", "@OUT"}, 0, true},
        {"find, nothing found", {"find", "@TABLE", "--tag", "NAME", "Zzzz", "--format", "json", "-o", "@OUT"}, 1,
         true},
        {"check", {"check", "@TABLE", "--no-progress", "-o", "@OUT"}, 0, true},
        {"convert ndjson", {"convert", "@TABLE", "@OUT", "--format", "ndjson", "--no-progress"}, 0, false},
        {"convert csv", {"convert", "@TABLE", "@OUT", "--format", "csv", "--no-progress"}, 0, false},
        {"convert pgsql", {"convert", "@TABLE", "@OUT", "--format", "pgsql", "--no-progress"}, 0, false},
    };
}

std::vector<std::string>
args_of(const Command& command, const std::string& table, const std::string& target)
{
    std::vector<std::string> args = with_out(command.args, target);
    for (std::string& arg : args)
        if (arg == "@TABLE")
            arg = table;
    return args;
}

// FILE gets exactly what standard output gets, with the same exit status
// and messages; "-" is standard output, as no -o is.
TEST_F(OutputFile, FileHoldsWhatStandardOutputWouldHave)
{
    for (const Command& command : commands()) {
        SCOPED_TRACE(command.name);
        Ran to_stdout = run(args_of(command, table, "-"));
        ASSERT_EQ(to_stdout.status, command.status) << to_stdout.err;
        ASSERT_FALSE(to_stdout.out.empty());
        if (command.takes_o) {
            std::vector<std::string> plain = args_of(command, table, "-");
            plain.erase(plain.end() - 2, plain.end());
            Ran without = run(plain);
            EXPECT_EQ(without.status, command.status);
            EXPECT_EQ(without.out, to_stdout.out);
        }
        std::string target = out("result");
        Ran to_file = run(args_of(command, table, target));
        EXPECT_EQ(to_file.status, command.status) << to_file.err;
        EXPECT_EQ(to_file.out, "");
        EXPECT_EQ(to_file.err, to_stdout.err);
        EXPECT_EQ(slurp(target), to_stdout.out);
        EXPECT_EQ(listing(), std::vector<std::string>{"result"});
        fs::remove(target);
    }
}

// An existing FILE is refused, naming it and --force, and kept as it was;
// --force replaces it with the output.
TEST_F(OutputFile, ExistingFileIsRefusedUnlessForced)
{
    for (const Command& command : commands()) {
        SCOPED_TRACE(command.name);
        std::string target = out("result");
        put(target, "mine\n");
        Ran refused = run(args_of(command, table, target));
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "xdb: " + target + ": exists already (--force replaces it)\n");
        EXPECT_EQ(slurp(target), "mine\n");
        EXPECT_EQ(listing(), std::vector<std::string>{"result"});

        std::vector<std::string> forced = args_of(command, table, target);
        forced.push_back("--force");
        Ran replaced = run(forced);
        EXPECT_EQ(replaced.status, command.status) << replaced.err;
        EXPECT_EQ(slurp(target), run(args_of(command, table, "-")).out);
        EXPECT_EQ(listing(), std::vector<std::string>{"result"});
        fs::remove(target);
    }
}

#ifndef _WIN32
// A new FILE has the mode of any new file (0666 less the umask); a FILE
// replaced keeps its permissions, and a FILE that is a symbolic link has
// the file it leads to replaced, the link kept.
TEST_F(OutputFile, ModesAndLinks)
{
    std::string fresh = out("fresh.txt");
    ASSERT_EQ(run({"dump", table, "-o", fresh}, "umask 027").status, 0);
    EXPECT_EQ(fs::status(fresh).permissions(), static_cast<fs::perms>(0640));

    std::string kept = out("kept.txt");
    put(kept, "old\n");
    ::chmod(kept.c_str(), 0604);
    ASSERT_EQ(run({"dump", table, "-o", kept, "--force"}, "umask 077").status, 0);
    EXPECT_EQ(fs::status(kept).permissions(), static_cast<fs::perms>(0604));
    EXPECT_NE(slurp(kept), "old\n");

    std::string link = out("link.txt");
    fs::create_symlink("kept.txt", link);
    ASSERT_EQ(run({"info", table, "-o", link, "--force"}).status, 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(kept), run({"info", table}).out);
    EXPECT_EQ(listing(), (std::vector<std::string>{"fresh.txt", "kept.txt", "link.txt"}));
}
#endif

// A run that fails after FILE is opened, or whose writes run into a
// file-size limit, leaves no file and no temporary file, and an existing
// FILE (--force) as it was.
TEST_F(OutputFile, FailedRunLeavesNoFile)
{
    std::string missing = dir.file("missing.dbf");
    struct Case {
        const char* name;
        std::vector<std::string> args;  // "@OUT" for FILE
        const char* before;             // shell commands before the run
        const char* message;            // in the one line on standard error
        int status;
    };
    std::vector<Case> cases = {
        {"dump of no table", {"dump", missing, "-o", "@OUT"}, "", "missing.dbf", 1},
        {"info of no table", {"info", missing, "-o", "@OUT"}, "", "missing.dbf", 1},
        {"check of no table", {"check", missing, "-o", "@OUT"}, "", "no such table file", 2},
        {"find in no tag", {"find", table, "--tag", "NOSUCH", "x", "-o", "@OUT"}, "", "NOSUCH", 1},
#ifndef _WIN32  // the limit is set by the shell's ulimit
        {"dump past the size limit", {"dump", table, "-o", "@OUT"}, "ulimit -f 16", "File too large", 1},
        {"info past the size limit", {"info", table, "-o", "@OUT"}, "ulimit -f 1", "File too large", 1},
        {"ndjson past the size limit", {"convert", table, "@OUT", "--format", "ndjson"}, "ulimit -f 16",
         "File too large", 1},
        {"pgsql past the size limit", {"convert", table, "@OUT", "--format", "pgsql"}, "ulimit -f 16",
         "File too large", 1},
#endif
        {"pgsql, second table missing", {"convert", table, missing, "@OUT", "--format", "pgsql"}, "",
         "missing.dbf", 1},
    };
#if XDB_TOOL_SQLITE && !defined(_WIN32)
    cases.push_back({"sqlite past the size limit", {"convert", table, "@OUT", "--format", "sqlite"}, "ulimit -f 16",
                     "", 1});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = out("result");
        Ran fresh = run(with_out(c.args, target), c.before);
        EXPECT_EQ(fresh.status, c.status) << fresh.err;
        EXPECT_NE(fresh.err.find(c.message), std::string::npos) << fresh.err;
        EXPECT_EQ(fresh.out, "");
        EXPECT_EQ(listing(), std::vector<std::string>{});

        put(target, "mine\n");
        std::vector<std::string> forced = with_out(c.args, target);
        forced.push_back("--force");
        Ran over = run(forced, c.before);
        EXPECT_EQ(over.status, c.status) << over.err;
        EXPECT_EQ(slurp(target), "mine\n");
        EXPECT_EQ(listing(), std::vector<std::string>{"result"});
        fs::remove(target);
    }
}

// FILE is never one of the files that the command reads: the table, its
// memo file or its index file, under any name (a hard link too), not even
// with --force; nor a folder or a device; nor standard output for a
// database file.
TEST_F(OutputFile, FilesReadAndOtherKindsAreRefused)
{
#ifdef _WIN32
    const std::string device = "NUL";
#else
    const std::string device = "/dev/null";
#endif
    std::string memo = dir.file("t/people.dbt"), index = dir.file("t/people.mdx");
    std::string linked = out("alias.dbf");
    fs::create_hard_link(table, linked);
    std::string before_table = slurp(table), before_memo = slurp(memo), before_index = slurp(index);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"dump onto its table", {"dump", table, "-o", table, "--force"}, 2, "is a file of the table"},
        {"dump onto its memo file", {"dump", table, "-o", memo, "--force"}, 2, "is a file of the table"},
        {"info onto its index file", {"info", table, "-o", index, "--force"}, 2, "is a file of the table"},
        {"find onto a link to its table",
         {"find", table, "--tag", "NAME", "A", "-o", linked, "--force"}, 2, "is a file of the table"},
        {"check onto its table, no --force", {"check", table, "-o", table}, 2, "is a file of the table"},
        {"csv onto its index file", {"convert", table, index, "--format", "csv", "--force"}, 2,
         "is a file of the table"},
        {"dump into a folder", {"dump", table, "-o", outs, "--force"}, 1, "is a folder"},
        {"dump onto a device", {"dump", table, "-o", device, "--force"}, 1, "is no regular file"},
        {"sqlite to standard output", {"convert", table, "-", "--format", "sqlite"}, 2,
         "is no OUT for --format sqlite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ran refused = run(c.args);
        EXPECT_EQ(refused.status, c.status) << refused.err;
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    }
    EXPECT_EQ(slurp(table), before_table);
    EXPECT_EQ(slurp(memo), before_memo);
    EXPECT_EQ(slurp(index), before_index);
    EXPECT_EQ(listing(), std::vector<std::string>{"alias.dbf"});
}

#ifndef _WIN32
// SIGINT or SIGTERM while a long dump is being written removes the
// temporary file, and the tool ends by the signal; an existing FILE stays
// as it was.
TEST_F(OutputFile, SignalDuringOutputLeavesNoTemporaryFile)
{
    std::string big = dir.file("big.dbf");
    write_big_table(big, 600000);
    struct Case {
        const char* name;
        int signal;
        bool existing;
    };
    const Case cases[] = {
        {"SIGINT", SIGINT, false},
        {"SIGTERM", SIGTERM, false},
        {"SIGINT over an existing FILE", SIGINT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = out("big.txt");
        std::vector<std::string> args = {"dump", big, "--no-progress", "-o", target};
        if (c.existing) {
            put(target, "mine\n");
            args.push_back("--force");
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(XDB_TOOL_PATH));
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // The child takes the two signals' default dispositions, whatever
        // the test runner ignores.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        std::string err_file = dir.file("stderr.txt");
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t child = -1;
        int spawned = posix_spawn(&child, XDB_TOOL_PATH, &files, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attributes);
        ASSERT_EQ(spawned, 0) << std::strerror(spawned);

        // Waits until the temporary file beside FILE holds output (bounded:
        // the child may end first), then sends the signal.
        bool started = false;
        int raw = 0;
        bool ended = false;
        for (int round = 0; round < 120000 && !started && !ended; ++round) {
            for (const auto& entry : fs::directory_iterator(outs)) {
                std::error_code error;
                if (entry.path() != target && entry.file_size(error) > 0 && !error)
                    started = true;
            }
            if (!started) {
                ended = ::waitpid(child, &raw, WNOHANG) == child;
                if (!ended)
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        if (started)
            ::kill(child, c.signal);
        if (!ended)
            ASSERT_EQ(::waitpid(child, &raw, 0), child);
        ASSERT_TRUE(started) << "the dump ended before its output was seen: " << slurp(err_file);
        EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == c.signal)
            << "exit " << (WIFEXITED(raw) ? WEXITSTATUS(raw) : -1) << ": " << slurp(err_file);
        if (c.existing) {
            EXPECT_EQ(slurp(target), "mine\n");
            EXPECT_EQ(listing(), std::vector<std::string>{"big.txt"});
            fs::remove(target);
        } else {
            EXPECT_EQ(listing(), std::vector<std::string>{});
        }
    }
}
#endif

}  // namespace
