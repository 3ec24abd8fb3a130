// Shared by the fuzz targets: a running engine, a scratch folder of the
// process's own, and the checks every input ends with.
//
// The engine opens files by name, so each input is written to a scratch
// file first. Every target ends an input with all its handles closed; a
// slot still in use after that is a leak and stops the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/core.h"

namespace fuzz {

// The scratch folder, made on first use and removed at exit.
const std::string& scratch();
std::string scratch_file(const char* name);
// Writes `size` bytes to `path` (replacing it); false when that fails.
bool write_bytes(const std::string& path, const uint8_t* data, size_t size);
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
