// The output of a command: standard output, or a file that appears whole or
// not at all.
//
// A FILE is written under a temporary name beside it (the same folder, so
// that the rename is atomic), flushed and synced to the disk, and renamed
// onto FILE only by commit(), when the command has written everything. A
// command that fails before (a Failure, a write error, a full disk, a
// file-size limit) removes the temporary file as the OutputFile goes, and an
// existing FILE stays as it was. SIGINT, SIGTERM and SIGHUP remove every
// pending temporary file of the process before they end it as they would
// have; SIGXFSZ is ignored, so that a file-size limit fails the write
// (EFBIG) instead of ending the tool with a half file.
//
// FILE keeps the permissions of the file it replaces; a new FILE gets those
// of any new file (0666 less the umask). A FILE that is a symbolic link has
// the file it leads to replaced; the link stays.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace xdbtool {

// The name of standard output as an output file.
constexpr const char* STANDARD_OUTPUT = "-";

// Where a command's output goes, as -o FILE and --force give it.
struct OutputTarget {
    std::string path = STANDARD_OUTPUT;
    bool force = false;  // an existing FILE is replaced
};

struct OutputOptions {
    // The command, for the refusal of a FILE that it reads ("dump").
    std::string command;
    // The tables that the command reads: none of their files (the table,
    // its memo file, its index file, its .cpg file) is ever FILE, under any
    // name, not even with force (exit status 2).
    std::vector<std::string> tables;
    bool force = false;
    // What force does with an existing FILE, for the refusal without it.
    std::string force_does = "replaces it";
    // Opens a stream on the temporary file (file()); without it the caller
    // writes the temporary file by its name (temporary()).
    bool stream = true;
    // The temporary file begins as a copy of an existing FILE.
    bool copy_existing = false;
};

class OutputFile {
public:
    // "-" is standard output. Fails (a Failure naming `path`) when FILE is
    // a file read, a folder or no regular file, or exists without force,
    // or when the temporary file cannot be made.
    OutputFile(const std::string& path, const OutputOptions& options);
    // Removes the temporary file unless commit() has renamed it.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool standard_output() const { return standard_output_; }
    // The stream to write: standard output or the temporary file.
    std::FILE* file() const { return file_; }
    // The temporary file's name (empty for standard output).
    const std::string& temporary() const { return temporary_; }
    // The output goes to a terminal.
    bool terminal() const;

    // Everything is written: the temporary file is flushed, synced, closed
    // and renamed onto FILE; a failure of any of these removes it and fails
    // naming FILE. Standard output is left to the tool's end, which reports
    // a failed write of it.
    void commit();

private:
    void discard();

    std::string path_;       // as given, for messages
    std::string target_;     // what the rename replaces
    std::string temporary_;
    std::FILE* file_ = nullptr;
    int fd_ = -1;            // the temporary file without a stream
    int slot_ = -1;          // in the table of pending names
    bool standard_output_ = false;
    bool pending_ = false;   // the temporary file is there, not yet renamed
};

// The output target of a command that takes -o FILE: the output file for
// `target`, a refusal naming `command` when FILE is a file of `table`.
OutputOptions output_options(const std::string& command, const std::string& table, const OutputTarget& target);

}  // namespace xdbtool
