// Shared by the fuzz targets: a running engine, a scratch folder of the
// process's own, and the checks every input ends with.
//
// The engine opens files by name, so each input is written to a file
// first: a memory file (memory_files.h) for the targets over the engine,
// which start the engine and the memory files once and keep fixtures as
// bytes that each input copies in place of building them again; a scratch
// file on disk for the targets over the tool's readers that reach files
// outside the file layer. Every target ends an input with all its handles
// closed; a slot still in use after that is a leak and stops the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/core.h"
#include "os/memory_files.h"

namespace fuzz {

// The bytes of an input, taken one at a time; 0 once they are used up.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// The scratch folder, made on first use and removed at exit.
const std::string& scratch();
std::string scratch_file(const char* name);
// Writes `size` bytes to `path` (replacing it): a memory file while the
// memory files are in use, else a file on disk; false when that fails.
bool write_bytes(const std::string& path, const uint8_t* data, size_t size);
// The bytes of `path` (a memory file while they are in use); empty when
// there is no such file.
std::vector<uint8_t> read_bytes(const std::string& path);
// Switches the file layer to memory files for the rest of the process.
void use_memory_files();
// A name for a memory file of the target's own.
std::string memory_file(const char* name);
// The bytes of some memory files as they stood when taken: a fixture built
// once, put back before each input in place of building it again.
struct Snapshot {
    std::vector<std::string> names;
    std::vector<std::vector<uint8_t>> bytes;
};
Snapshot take_snapshot(const std::vector<std::string>& names);
// Puts every file of the snapshot back as it was taken; stops the run when
// one cannot be (a file still open).
void restore(const Snapshot& snapshot);
// Starts the engine as the driver does (2,000 files, date format 15) once
// per process.
void start_engine();
// Stops the run when a handle slot is still taken or a lock is still held.
void expect_no_leaks(const char* where);

[[noreturn]] inline void
fail(const char* where, const char* what)
{
    std::fprintf(stderr, "fuzz: %s: %s\n", where, what);
    std::abort();
}

}  // namespace fuzz
