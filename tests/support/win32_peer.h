// The Windows tests' second process, xdb_peer (support/win32_peer.cpp),
// started and stopped from a test.
#pragma once
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <string>

namespace xdbtest {

// A running xdb_peer: started with its arguments, it reports the engine's
// status of its open (and lock) and holds the file until it is destroyed.
class Peer {
public:
    explicit Peer(const std::string& arguments)
    {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE child_in = nullptr, child_out = nullptr;
        if (!::CreatePipe(&child_in, &to_child_, &inherit, 0) ||
            !::CreatePipe(&from_child_, &child_out, &inherit, 0))
            return;
        ::SetHandleInformation(to_child_, HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(from_child_, HANDLE_FLAG_INHERIT, 0);

        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = child_in;
        startup.hStdOutput = child_out;
        startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
        std::string command = "\"" XDB_PEER_PATH "\" " + arguments;
        PROCESS_INFORMATION info{};
        if (::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
            process_ = info.hProcess;
            ::CloseHandle(info.hThread);
        }
        ::CloseHandle(child_in);
        ::CloseHandle(child_out);
        if (!process_)
            return;

        // "ready STATUS\n"
        std::string line;
        char c;
        DWORD n = 0;
        while (line.size() < 64 && ::ReadFile(from_child_, &c, 1, &n, nullptr) && n == 1 && c != '\n')
            line += c;
        int status = 0;
        if (std::sscanf(line.c_str(), "ready %d", &status) == 1) {
            ready_ = true;
            status_ = status;
        }
    }

    ~Peer() { stop(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool ready() const { return ready_; }
    int32_t status() const { return status_; }

    // One byte to the peer's input, one from its output.
    bool send(char byte)
    {
        DWORD n = 0;
        return to_child_ && ::WriteFile(to_child_, &byte, 1, &n, nullptr) && n == 1;
    }
    bool receive(char* byte)
    {
        DWORD n = 0;
        return from_child_ && ::ReadFile(from_child_, byte, 1, &n, nullptr) && n == 1;
    }
    // Closes the peer's input and waits for it to end; its exit code, or -1.
    int finish()
    {
        if (to_child_) {
            ::CloseHandle(to_child_);
            to_child_ = nullptr;
        }
        DWORD code = static_cast<DWORD>(-1);
        if (process_ && ::WaitForSingleObject(process_, 30000) == WAIT_OBJECT_0)
            ::GetExitCodeProcess(process_, &code);
        stop();
        return static_cast<int>(code);
    }

    // Closes the peer's input and waits for it to end: its handles and
    // locks go with it.
    void stop()
    {
        if (to_child_) {
            ::CloseHandle(to_child_);
            to_child_ = nullptr;
        }
        if (process_) {
            ::WaitForSingleObject(process_, 30000);
            ::CloseHandle(process_);
            process_ = nullptr;
        }
        if (from_child_) {
            ::CloseHandle(from_child_);
            from_child_ = nullptr;
        }
    }

private:
    HANDLE to_child_ = nullptr;
    HANDLE from_child_ = nullptr;
    HANDLE process_ = nullptr;
    bool ready_ = false;
    int32_t status_ = 0;
};

}  // namespace xdbtest

#endif  // _WIN32
