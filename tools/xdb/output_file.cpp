// Output files: a temporary file beside FILE, renamed onto it when the
// command has written everything, removed on a failure and by the signals
// that end the tool (on Windows, by the console's stop events).
#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tool.h"
#include "windows_services.h"

namespace xdbtool {

namespace {

namespace fs = std::filesystem;

// The temporary files not yet renamed or removed, for the signal handler:
// each slot holds a name of its own allocation or null. The handler only
// reads the slots and unlinks, which is safe in a signal handler.
constexpr int PENDING_SLOTS = 8;
std::atomic<char*> pending_names[PENDING_SLOTS];

#ifdef _WIN32
// The console's stop event arrives on a thread of its own while the tool
// goes on writing: the pending files are deleted there (they are open with
// delete sharing, so they go when the tool ends), and the default handler
// then ends the tool.
void
remove_pending_files()
{
    for (std::atomic<char*>& slot : pending_names) {
        char* name = slot.load();
        if (name)
            (void)windows::remove_file(name);
    }
}

void
catch_stop_signals()
{
    windows::on_console_stop(remove_pending_files, false);
}
#else
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void
remove_pending_files(int signal_number)
{
    for (std::atomic<char*>& slot : pending_names) {
        char* name = slot.load();
        if (name)
            ::unlink(name);
    }
    // Then the signal's own action: it is raised again, blocked until the
    // handler returns, and ends the tool as it would have.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
    ::raise(signal_number);
}

void
stop_signal_set(sigset_t& set)
{
    sigemptyset(&set);
    for (int signal_number : STOP_SIGNALS)
        sigaddset(&set, signal_number);
}

// Once per process: the stop signals remove the pending files (a signal
// that is ignored, as under nohup or in a background job, stays ignored),
// and SIGXFSZ is ignored so that a file-size limit fails the write.
void
catch_stop_signals()
{
    static bool caught = false;
    if (caught)
        return;
    caught = true;
    for (int signal_number : STOP_SIGNALS) {
        struct sigaction before {};
        if (::sigaction(signal_number, nullptr, &before) != 0)
            continue;
        if (!(before.sa_flags & SA_SIGINFO) && before.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = remove_pending_files;
        stop_signal_set(action.sa_mask);
        ::sigaction(signal_number, &action, nullptr);
    }
    ::signal(SIGXFSZ, SIG_IGN);
}
#endif

// A slot for `name`, or -1 when every slot is taken.
int
hold_pending(const std::string& name)
{
    char* copy = static_cast<char*>(std::malloc(name.size() + 1));
    if (!copy)
        return -1;
    std::memcpy(copy, name.c_str(), name.size() + 1);
    for (int i = 0; i < PENDING_SLOTS; ++i) {
        char* empty = nullptr;
        if (pending_names[i].compare_exchange_strong(empty, copy))
            return i;
    }
    std::free(copy);
    return -1;
}

void
release_pending(int slot)
{
    if (slot >= 0)
        std::free(pending_names[slot].exchange(nullptr));
}

// The files of a table that a command reads.
std::vector<std::string>
table_files(const std::string& table)
{
    std::vector<std::string> files;
    std::optional<std::string> found = find_table(table);
    if (!found)
        return files;
    files.push_back(*found);
    for (const char* extension : {".dbt", ".mdx", ".cpg"})
        if (std::optional<std::string> companion = find_companion(*found, extension))
            files.push_back(*companion);
    return files;
}

#ifndef _WIN32
// The mode of a new file: 0666 less the umask.
mode_t
new_file_mode()
{
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}
#endif

// Copies the file `from` into the open file `to`; 0 or the errno.
int
copy_into(const std::string& from, int to)
{
#ifdef _WIN32
    int in = windows::open_file(from, O_RDONLY);
#else
    int in = ::open(from.c_str(), O_RDONLY);
#endif
    if (in < 0)
        return errno;
    char buffer[1 << 16];
    int error = 0;
    while (error == 0) {
        ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got && error == 0;) {
            ssize_t put = ::write(to, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno != EINTR)
                error = errno;
            else if (put > 0)
                done += put;
        }
    }
    ::close(in);
    return error;
}

// Why a write of the stream failed earlier: the C library drops what it
// could not write and keeps no errno, so a byte is written at the end of
// the file (which is removed then) to meet the condition again: a
// file-size limit or a full disk fails it the same way.
int
earlier_write_error(int fd)
{
#ifdef _WIN32
    struct _stati64 facts {};
    if (::_fstati64(fd, &facts) != 0)
        return errno;
    if (windows::write_at(fd, "\n", 1, facts.st_size) < 0)
        return errno;
#else
    struct stat facts {};
    if (::fstat(fd, &facts) != 0)
        return errno;
    if (::pwrite(fd, "\n", 1, facts.st_size) < 0)
        return errno;
#endif
    return EIO;
}

}  // namespace

OutputFile::OutputFile(const std::string& path, const OutputOptions& options) : path_(path)
{
    if (path == STANDARD_OUTPUT) {
        standard_output_ = true;
        file_ = stdout;
        return;
    }
    if (path.empty())
        fail(COMMAND_LINE, "the output file has an empty name (- is standard output)", 2);
    for (const std::string& table : options.tables) {
        for (const std::string& input : table_files(table)) {
            std::error_code error;
            if (fs::equivalent(utf8_path(input), utf8_path(path), error))
                fail(path, "is a file of the table " + table + ", which " + options.command + " reads", 2);
        }
    }

#ifdef _WIN32
    // Windows keeps no mode bits that a copy would need to carry over.
    std::error_code status_error;
    fs::file_status facts = fs::status(utf8_path(path), status_error);
    bool existed = !status_error && fs::exists(facts);
    target_ = path;
    if (!existed && windows::is_device(path))
        fail(path, "is no regular file (- writes to standard output)");
    if (existed) {
        if (fs::is_directory(facts))
            fail(path, "is a folder");
        if (!fs::is_regular_file(facts))
            fail(path, "is no regular file (- writes to standard output)");
        if (!options.force)
            fail(path, "exists already (--force " + options.force_does + ")");
        std::error_code error;
        fs::path real = fs::canonical(utf8_path(path), error);
        if (!error)
            target_ = path_utf8(real);
    }

    catch_stop_signals();
    // The console's stop event cannot be held off as signals are: it may
    // come between the file's making and its entry in the table.
    std::string pattern = target_ + ".xdb-XXXXXX";
    int fd = windows::make_temporary_file(pattern);
    int error = errno;
    if (fd >= 0) {
        temporary_ = pattern;
        pending_ = true;
        slot_ = hold_pending(temporary_);
    }
    if (fd < 0)
        fail(path, std::string("cannot make a temporary file beside it: ") + std::strerror(error));
    fd_ = fd;
    if (slot_ < 0) {
        discard();
        fail(path, "too many output files at once");
    }
#else
    struct stat facts {};
    bool existed = ::stat(path.c_str(), &facts) == 0;
    mode_t mode = new_file_mode();
    target_ = path;
    if (existed) {
        if (S_ISDIR(facts.st_mode))
            fail(path, "is a folder");
        if (!S_ISREG(facts.st_mode))
            fail(path, "is no regular file (- writes to standard output)");
        if (!options.force)
            fail(path, "exists already (--force " + options.force_does + ")");
        mode = facts.st_mode & 0777;
        // Through a symbolic link: the file it leads to is replaced.
        std::error_code error;
        fs::path real = fs::canonical(path, error);
        if (!error)
            target_ = real.string();
    }

    catch_stop_signals();
    // The stop signals wait while the temporary file is made and entered
    // in the table, so that none can leave it behind.
    sigset_t stops, before;
    stop_signal_set(stops);
    ::pthread_sigmask(SIG_BLOCK, &stops, &before);
    std::string pattern = target_ + ".xdb-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    int error = errno;
    if (fd >= 0) {
        temporary_ = pattern;
        pending_ = true;
        slot_ = hold_pending(temporary_);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (fd < 0)
        fail(path, std::string("cannot make a temporary file beside it: ") + std::strerror(error));
    fd_ = fd;
    if (slot_ < 0) {
        discard();
        fail(path, "too many output files at once");
    }
    // mkstemp makes the file for its owner alone.
    if (::fchmod(fd_, mode) != 0) {
        error = errno;
        discard();
        fail(path, std::string("cannot set the mode of a temporary file: ") + std::strerror(error));
    }
#endif
    if (options.copy_existing && existed && (error = copy_into(target_, fd_)) != 0) {
        discard();
        fail(path, std::string("cannot copy: ") + std::strerror(error));
    }
    if (options.stream) {
        file_ = ::fdopen(fd_, "wb");
        if (!file_) {
            error = errno;
            discard();
            fail(path, std::string("cannot write: ") + std::strerror(error));
        }
        fd_ = -1;
    }
}

OutputFile::~OutputFile()
{
    if (!standard_output())
        discard();
}

bool
OutputFile::terminal() const
{
    return file_ && ::isatty(fileno(file_));
}

void
OutputFile::discard()
{
    if (file_ && file_ != stdout)
        std::fclose(file_);
    file_ = nullptr;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
#ifdef _WIN32
    if (pending_)
        (void)windows::remove_file(temporary_);
#else
    if (pending_)
        ::unlink(temporary_.c_str());
#endif
    pending_ = false;
    release_pending(slot_);
    slot_ = -1;
}

void
OutputFile::commit()
{
    if (standard_output() || !pending_)
        return;
    int error = 0;
    if (file_) {
        errno = 0;
        if (std::fflush(file_) != 0)
            error = errno != 0 ? errno : EIO;
        else if (std::ferror(file_))
            error = earlier_write_error(fileno(file_));
#ifdef _WIN32
        if (error == 0 && windows::sync(fileno(file_)) != 0)
            error = errno;
#else
        if (error == 0 && ::fsync(fileno(file_)) != 0)
            error = errno;
#endif
        if (std::fclose(file_) != 0 && error == 0)
            error = errno;
        file_ = nullptr;
    } else {
#ifdef _WIN32
        if (windows::sync(fd_) != 0)
            error = errno;
#else
        if (::fsync(fd_) != 0)
            error = errno;
#endif
        if (::close(fd_) != 0 && error == 0)
            error = errno;
        fd_ = -1;
    }
    if (error != 0) {
        discard();
        fail(path_, std::string("cannot write: ") + std::strerror(error));
    }
#ifdef _WIN32
    // MoveFileExW replaces a file that is there, as rename does on POSIX.
    if ((error = windows::replace_file(temporary_, target_)) != 0) {
#else
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        error = errno;
#endif
        discard();
        fail(path_, std::string("cannot replace it: ") + std::strerror(error));
    }
    pending_ = false;
    release_pending(slot_);
    slot_ = -1;
#ifndef _WIN32
    // The rename itself to the disk: the folder synced. The output is in
    // place whatever this gives. (On Windows the move is written through.)
    std::string folder = fs::path(target_).has_parent_path() ? fs::path(target_).parent_path().string() : ".";
    int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (folder_fd >= 0) {
        (void)::fsync(folder_fd);
        ::close(folder_fd);
    }
#endif
}

OutputOptions
output_options(const std::string& command, const std::string& table, const OutputTarget& target)
{
    OutputOptions options;
    options.command = command;
    options.tables = {table};
    options.force = target.force;
    return options;
}

}  // namespace xdbtool
