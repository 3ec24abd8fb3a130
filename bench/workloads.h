// The workloads that the benchmark runs on both engines, and what one run
// reports back to the parent process.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

enum class Workload { LOAD, SCAN, WALK, SEARCH, UPDATE, DELETE, CHECK, LIMIT };

struct Outcome {
    double seconds = 0;
    uint64_t operations = 0;  // records loaded, read, walked, found, renamed or deleted
    uint64_t checksum = 0;    // of what was delivered; equal for both engines
};

// Each runner works on the table files in `dir` and returns false (after
// a message on stderr) when an engine call fails or delivers something
// other than the generator's data.
bool xdb_run(Workload workload, uint32_t total, const std::string& dir, Outcome* outcome);
// SQLite's settings: its defaults (with synchronous=OFF), journal_mode=OFF
// as well, or its defaults with the indexes created after the load (W1).
enum class SqliteSetting { DEFAULTS, JOURNAL_OFF, INDEXES_AFTER_LOAD };
bool sqlite_run(Workload workload, uint32_t total, const std::string& dir, Outcome* outcome,
                SqliteSetting setting);

// Reads the bytes of the xdb table and memo files: the least that a scan of
// every record and memo can cost.
bool limit_run(uint32_t total, const std::string& dir, Outcome* outcome);

double now_seconds();

}  // namespace bench
