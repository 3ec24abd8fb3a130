// Running the built xdb tool from the tool's tests: a command line through
// the shell, its standard input from a file or /dev/null, its standard
// output and standard error caught in files of the test's folder.
//
// On Windows there is no shell between: a command line is the program and
// its arguments, quoted as CommandLineToArgvW splits them, and runs through
// CreateProcessW with the streams in the same files (standard input from
// NUL when there is none). Command lines that use a shell's services
// (redirections, pipes, ulimit, variables) are for the POSIX build alone.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace xdbtest {

struct Outcome {
    int status = -1;  // the exit status; -1 when the tool did not exit
    std::string out;
    std::string err;
};

#ifdef _WIN32
// `text` as one argument of a Windows command line: in double quotes, a
// quote inside as \", and backslashes doubled where a quote follows them.
inline std::string
shell_quote(const std::string& text)
{
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}
#else
// `text` as one word of a POSIX shell command line.
inline std::string
shell_quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

#endif

inline std::string
slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void
spit(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// `text` as a stream to read from: the text itself where the C library
// reads from memory, else a temporary file that holds it. The caller keeps
// `text` and closes the stream.
inline std::FILE*
text_stream(const std::string& text)
{
#ifdef _WIN32
    std::FILE* stream = std::tmpfile();
    if (stream && (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0 ||
                   std::fseek(stream, 0, SEEK_SET) != 0)) {
        std::fclose(stream);
        return nullptr;
    }
    return stream;
#else
    return fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
#endif
}

#ifdef _WIN32
// Runs the command line `command` (UTF-8) with `input` (none: NUL) as its
// standard input; stdin.txt of `folder` holds the input, stdout.txt (or
// `out_path`) and stderr.txt the streams; the program runs in `directory`
// (empty: this process's folder). Outcome::status is the exit code; -1 when
// the program could not be started or did not end in five minutes. It
// lives in tool_runner_win32.cpp.
Outcome run_process(const std::string& folder, const std::string& command, const std::string& input = "",
                    const std::string& out_path = "", const std::string& directory = "");

// A program started by start_process, running beside the test with its
// streams in NUL; the process id is what the program's getpid gives.
struct Started {
    void* process = nullptr;  // its handle
    long id = 0;
};
Started start_process(const std::string& command);
// True once the program has ended.
bool has_ended(const Started& started);
// Ends the program outright (TerminateProcess, as a crash or the task
// manager would) and waits for it; true when it was running until then.
bool terminate_process(Started& started);

// On Windows `command` is a command line of a program, with no shell.
inline Outcome
run_shell(const std::string& folder, const std::string& command, const std::string& input = "")
{
    return run_process(folder, command, input);
}
#else
// Runs `command` through the shell with `input` (none: /dev/null) as its
// standard input; stdin.txt, stdout.txt and stderr.txt of `dir` hold the
// streams.
inline Outcome
run_shell(const std::string& folder, const std::string& command, const std::string& input = "")
{
    std::string in = "/dev/null";
    if (!input.empty()) {
        in = folder + "/stdin.txt";
        spit(in, input);
    }
    std::string out = folder + "/stdout.txt", err = folder + "/stderr.txt";
    int raw = std::system(
        (command + " <" + shell_quote(in) + " >" + shell_quote(out) + " 2>" + shell_quote(err)).c_str());
    Outcome run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

#endif

inline Outcome
run_shell(const TempDir& dir, const std::string& command, const std::string& input = "")
{
    return run_shell(dir.path(), command, input);
}

// The built tool's command line with `args`.
inline std::string
xdb_command(const std::vector<std::string>& args)
{
    std::string command = shell_quote(XDB_TOOL_PATH);
    for (const std::string& arg : args)
        command += " " + shell_quote(arg);
    return command;
}

inline Outcome
run_xdb(const TempDir& dir, const std::vector<std::string>& args, const std::string& input = "")
{
    return run_shell(dir, xdb_command(args), input);
}

#ifdef _WIN32
// The status of run_xdb_forked when the tool could not be run as an
// unprivileged user: Windows has no user to change to.
constexpr int NOT_AS_NOBODY = -2;

// Runs the tool with its standard output into `out_path` (stdout.txt of
// `dir` when empty; Outcome::out is then read from it).
inline Outcome
run_xdb_forked(const TempDir& dir, const std::vector<std::string>& args, bool unprivileged = false,
               const std::string& out_path = "")
{
    if (unprivileged) {
        Outcome run;
        run.status = NOT_AS_NOBODY;
        return run;
    }
    return run_process(dir.path(), xdb_command(args), "", out_path);
}
#else
// The user that the tests run the tool as when it must not be root.
constexpr uid_t NOBODY = 65534;
// The status of run_xdb_forked when the tool could not be run as NOBODY.
constexpr int NOT_AS_NOBODY = -2;

// Runs the tool in a child process with no shell between, as NOBODY when
// `unprivileged` and the test runs as root, and its standard output into
// `out_path` (stdout.txt of `dir` when empty; Outcome::out is then read
// from it). The streams are opened before the user changes.
inline Outcome
run_xdb_forked(const TempDir& dir, const std::vector<std::string>& args, bool unprivileged = false,
               const std::string& out_path = "")
{
    std::string out_file = out_path.empty() ? dir.file("stdout.txt") : out_path;
    std::string err_file = dir.file("stderr.txt");
    pid_t child = ::fork();
    if (child == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(120);
        if (unprivileged && ::geteuid() == 0 && (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0))
            ::_exit(121);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(XDB_TOOL_PATH));
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(XDB_TOOL_PATH, argv.data());
        ::_exit(122);
    }
    Outcome run;
    int raw = 0;
    if (child < 0 || ::waitpid(child, &raw, 0) != child)
        return run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (run.status == 121)
        run.status = NOT_AS_NOBODY;
    if (out_path.empty())
        run.out = slurp(out_file);
    run.err = slurp(err_file);
    return run;
}

#endif

// Puts `bytes` at `offset` of record `number` (1 on) of a table, in the file
// itself: a stored value that the tool's own writes would never make.
inline void
patch_record(const std::string& table, int number, size_t offset, const std::string& bytes)
{
    std::vector<uint8_t> file = read_file(table);
    ASSERT_GT(file.size(), 12u);
    size_t header = file[8] | (file[9] << 8);
    size_t length = file[10] | (file[11] << 8);
    size_t at = header + static_cast<size_t>(number - 1) * length + offset;
    ASSERT_LE(at + bytes.size(), file.size());
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
    write_file(table, file);
}

}  // namespace xdbtest
