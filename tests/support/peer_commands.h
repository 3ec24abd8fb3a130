// Running other programs as black boxes from a test: a shell command's
// standard output and exit code, whether a probe command succeeds, and the
// lines of an output.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace xdbtest {

// Standard output of a shell command; its exit code goes to *exit_code (-1
// when it could not be run or did not exit by itself).
inline std::string
run_command(const std::string& command, int* exit_code)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        *exit_code = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int raw = pclose(pipe);
    *exit_code = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

// True when `probe` (a command that loads a peer) exits 0.
inline bool
have_command(const std::string& probe)
{
    int code = 0;
    run_command(probe + " >/dev/null 2>&1", &code);
    return code == 0;
}

// The lines of a text, without their line ends.
inline std::vector<std::string>
text_lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace xdbtest
