// The Windows side of running the built tool from the tool's tests: the
// command line through CreateProcessW, the streams in files.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "tool_runner.h"

namespace xdbtest {

namespace {

// UTF-8 `text` as the wide text of the Windows API.
std::wstring
wide_text(const std::string& text)
{
    // MultiByteToWideChar fails on a length of zero, so empty text is answered here.
    if (text.empty())
        return std::wstring();
    // With no buffer the call only counts the UTF-16 units needed. The length is given, so no
    // terminator is counted: "NUL" gives 3.
    int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    // Text that can't be converted gives a length of 0 and comes back as an empty string, not as
    // an error.
    std::wstring out(static_cast<size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

}  // namespace

Outcome
run_process(const std::string& folder, const std::string& command, const std::string& input,
            const std::string& out_path, const std::string& directory)
{
    std::string in_file = "NUL";
    if (!input.empty()) {
        in_file = folder + "/stdin.txt";
        spit(in_file, input);
    }
    std::string out_file = out_path.empty() ? folder + "/stdout.txt" : out_path;
    std::string err_file = folder + "/stderr.txt";
    // TRUE makes the handles opened with it inheritable; without it the child could not use them
    // as its streams.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Sharing all three ways lets the stream files be opened, renamed or deleted elsewhere while
    // these handles are open.
    constexpr DWORD SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE in = ::CreateFileW(wide_text(in_file).c_str(), GENERIC_READ, SHARE, &inherit, OPEN_EXISTING, 0, nullptr);
    HANDLE out =
        ::CreateFileW(wide_text(out_file).c_str(), GENERIC_WRITE, SHARE, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE err =
        ::CreateFileW(wide_text(err_file).c_str(), GENERIC_WRITE, SHARE, &inherit, CREATE_ALWAYS, 0, nullptr);
    // The status stays -1 unless an exit code is read below, so a stream file that can't be opened
    // also ends as -1.
    Outcome run;
    if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE) {
        // CreateProcessW may write into the command line it is given, so it gets a buffer of its
        // own that can be changed.
        std::wstring line = wide_text(command);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in;
        startup.hStdOutput = out;
        startup.hStdError = err;
        std::wstring working = wide_text(directory);
        PROCESS_INFORMATION process{};
        if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             working.empty() ? nullptr : working.c_str(), &startup, &process)) {
            DWORD code = 0;
            // The cast keeps the bits of the code: 0xC0000005, an access violation, becomes a
            // negative status. A program still running after 300000 ms is ended, and its status
            // stays -1.
            if (::WaitForSingleObject(process.hProcess, 300000) == WAIT_OBJECT_0 &&
                ::GetExitCodeProcess(process.hProcess, &code))
                run.status = static_cast<int>(code);
            else
                ::TerminateProcess(process.hProcess, 1);
            ::CloseHandle(process.hProcess);
            ::CloseHandle(process.hThread);
        }
    }
    for (HANDLE handle : {in, out, err})
        if (handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle);
    // With an `out_path` of the caller's, Outcome::out stays empty and the caller reads the file.
    if (out_path.empty())
        run.out = slurp(out_file);
    run.err = slurp(err_file);
    return run;
}

Started
start_process(const std::string& command)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    constexpr DWORD SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, SHARE, &inherit, OPEN_EXISTING, 0, nullptr);
    // One handle on NUL serves both standard output and standard error.
    HANDLE out = ::CreateFileW(L"NUL", GENERIC_WRITE, SHARE, &inherit, OPEN_EXISTING, 0, nullptr);
    Started started;
    if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE) {
        std::wstring line = wide_text(command);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in;
        startup.hStdOutput = out;
        startup.hStdError = out;
        PROCESS_INFORMATION process{};
        if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                             &process)) {
            ::CloseHandle(process.hThread);
            // The process handle stays open for has_ended and terminate_process, and
            // terminate_process closes it. If the start failed it stays null.
            started.process = process.hProcess;
            started.id = static_cast<long>(process.dwProcessId);
        }
    }
    for (HANDLE handle : {in, out})
        if (handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle);
    return started;
}

bool
has_ended(const Started& started)
{
    // A timeout of 0 asks without waiting. A program that never started counts as ended.
    return !started.process || ::WaitForSingleObject(started.process, 0) == WAIT_OBJECT_0;
}

bool
terminate_process(Started& started)
{
    if (!started.process)
        return false;
    // has_ended is asked first, so a program that ended by itself gives false.
    bool was_running = !has_ended(started) && ::TerminateProcess(started.process, 137);
    ::WaitForSingleObject(started.process, 60000);
    ::CloseHandle(started.process);
    // With the handle cleared, a second call returns false and does not close it again.
    started.process = nullptr;
    return was_running;
}

}  // namespace xdbtest
