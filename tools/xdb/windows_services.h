// The Windows sides of the POSIX services that the tool uses: file names
// taken and given in UTF-8 and turned into the system's wide names, the
// console, positioned reads and writes, a replacing rename, file locks and
// the console's stop events. Declared on Windows only; each caller keeps
// its POSIX code beside the call of these.
#pragma once

#ifdef _WIN32

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace xdbtool::windows {

// `utf8` in the system's wide form; bytes that are no UTF-8 are taken as
// the ANSI code page's.
std::wstring wide(const std::string& utf8);
std::string utf8(const std::wstring& wide_text);

// The command line's arguments in UTF-8, the program's name first.
std::vector<std::string> utf8_arguments();

// Standard output and standard error in UTF-8 with LF line ends, as on
// POSIX systems; a console shows them through its UTF-8 code page.
void set_up_console();

// _wopen and _wfopen of a UTF-8 name, binary.
int open_file(const std::string& name, int flags, int mode = 0666);
std::FILE* open_stream(const std::string& name, const char* mode);

// Opens (or with `create`, makes: refused when it exists) a file that
// delete_open can remove while it is open; the descriptor or -1.
int open_deletable(const std::string& name, bool create);
// Marks the open file for removal: it goes when its last handle closes,
// and meanwhile no one can open it. False when the system refuses.
bool delete_open(int fd);

// A new file or folder named `pattern` with its trailing XXXXXX replaced;
// the descriptor (or 0 for a folder), or -1 with errno set.
int make_temporary_file(std::string& pattern);
int make_temporary_folder(std::string& pattern);

// Renames `from` onto `to`, replacing a file there; 0 or an errno.
int replace_file(const std::string& from, const std::string& to);
int remove_file(const std::string& name);
// A name that opens a device (NUL, CON, COM1, ...), which the file queries
// of the C++ library take for no file at all.
bool is_device(const std::string& name);

ssize_t read_at(int fd, void* buffer, size_t count, int64_t offset);
ssize_t write_at(int fd, const void* buffer, size_t count, int64_t offset);
int sync(int fd);
// The whole file locked for writing, refused at once while another handle
// holds it.
bool lock_whole(int fd);

// `stop` runs when the console asks the tool to stop (Ctrl+C, Ctrl+Break,
// the window closed); the tool ends then unless `keep_running`.
void on_console_stop(void (*stop)(), bool keep_running);

}  // namespace xdbtool::windows

#endif
