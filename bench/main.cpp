// xdb-bench: the same workloads on xdb and on SQLite in one run, with one
// table of results.
//
// Every run of a workload is a process of its own (this program started
// again with --child), so that its peak resident memory is its own and no
// cache survives from one workload to the next beyond the system's page
// cache. The parent keeps the table files between runs: the load creates
// them, the reads use them, and the update and delete work on copies, so
// that every repetition starts from the same state.
//
//   xdb-bench [--sizes 10000,200000] [--large] [--repeat 3] [--dir DIR] [--keep]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "generator.h"
#include "workloads.h"

namespace fs = std::filesystem;

namespace bench {

// Takes a steady clock, so a change of the wall clock in mid-run cannot bend a measurement. The
// value counts from an arbitrary point; only the difference of two calls in one process means
// anything.
double
now_seconds()
{
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// A minimal decoder of the same files: the least that a scan delivering
// every field, memos included, can cost. It reads the table file in 64 KiB
// pieces and the memo file through a 64 KiB window (the memos lie in record
// order), takes each field apart as the host receives it (trimmed name,
// cents, day number, flag, memo text) and sums them as the scans do, so its
// checksum is theirs. It knows only the bench's own table: five fields in
// the order created, memos in the counted layout.
namespace {

// Puts a little-endian number together byte by byte, so neither the alignment of p nor the host's
// byte order matters: 10 27 00 00 (hex) gives 10000.
uint32_t
u32_at(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Skips whatever is not a digit, so padding blanks need no trimming and a blank field gives 0. A
// minus sign is skipped too, which is why limit_run looks for it separately.
uint32_t
digits(const uint8_t* p, size_t n)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i)
        if (p[i] >= '0' && p[i] <= '9')
            v = v * 10 + static_cast<uint32_t>(p[i] - '0');
    return v;
}

}  // namespace

// Two buffers move through the two files independently: the table buffer is refilled when less
// than one record is left in it, the memo window when a memo does not lie wholly inside it. A read
// that delivers nothing, or less than the item needs, fails the run.
bool
limit_run(uint32_t /*total*/, const std::string& dir, Outcome* outcome)
{
    constexpr size_t PIECE = 1 << 16;
    // The 4096 spare bytes take the tail of a record carried over from the previous piece, which
    // is always shorter than one record.
    static uint8_t table[PIECE + 4096], memo[PIECE * 2];
    double start = now_seconds();
    int tf = ::open((dir + "/bench.dbf").c_str(), O_RDONLY);
    int mf = ::open((dir + "/bench.dbt").c_str(), O_RDONLY);
    if (tf < 0 || mf < 0) {
        std::fprintf(stderr, "limit: cannot open the files in %s\n", dir.c_str());
        return false;
    }
    uint8_t head[32];
    uint8_t memo_head[32];
    if (::pread(tf, head, 32, 0) != 32 || ::pread(mf, memo_head, 32, 0) != 32)
        return false;
    // The dBASE header holds the record count in bytes 4 to 7, the header length in 8 and 9 and
    // the record length in 10 and 11, low byte first.
    uint32_t count = u32_at(head + 4);
    uint32_t header_length = head[8] | head[9] << 8;
    uint32_t record_length = head[10] | head[11] << 8;
    uint32_t block_size = memo_head[20] | memo_head[21] << 8;
    // 52 bytes: the deletion flag, name (20), amount (12), date (8), active flag (1) and memo
    // block number (10). The fixed offsets 1, 21, 33, 41 and 42 below hold for this layout alone,
    // so any other length is refused.
    if (record_length != 1 + 20 + 12 + 8 + 1 + 10 || block_size == 0)
        return false;
    off_t table_at = header_length;
    size_t held = 0, used = 0;
    off_t window_at = 0;
    size_t window_length = 0;
    for (uint32_t n = 1; n <= count; ++n) {
        // 65536 bytes hold 1260 whole records of 52 and 16 bytes of the next. Those 16 move to the
        // front and the next piece is read in behind them, so a record never straddles two
        // buffers.
        if (held - used < record_length) {
            std::memmove(table, table + used, held - used);
            held -= used;
            used = 0;
            ssize_t got = ::pread(tf, table + held, PIECE, table_at);
            if (got <= 0)
                return false;
            table_at += got;
            held += static_cast<size_t>(got);
            // A short read is accepted as long as it completes one record; the next refill fetches
            // the rest.
            if (held < record_length)
                return false;
        }
        const uint8_t* r = table + used;
        used += record_length;
        const uint8_t* name = r + 1;
        size_t name_length = 20;
        // Only the padding at the end goes; the blank between first name and letters stays, as it
        // is part of the name.
        while (name_length > 0 && name[name_length - 1] == ' ')
            --name_length;
        const uint8_t* amount = r + 21;
        bool negative = std::memchr(amount, '-', 12) != nullptr;
        // Nine characters before the decimal point, two after it: "     1234.56" gives 1234 * 100
        // + 56 = 123456 cents. Working in integers avoids any rounding.
        int64_t cents = static_cast<int64_t>(digits(amount, 9)) * 100 + digits(amount + 10, 2);
        if (negative)
            cents = -cents;
        const uint8_t* born = r + 33;
        Date date{static_cast<int32_t>(digits(born, 4)), static_cast<int32_t>(digits(born + 4, 2)),
                  static_cast<int32_t>(digits(born + 6, 2))};
        int32_t active = r[41] == 'T' || r[41] == 't' || r[41] == 'Y' || r[41] == 'y';
        // The field holds a block number, and the block size turns it into a byte offset. The cast
        // comes before the multiplication so that the product is formed in off_t and not in 32
        // bits.
        off_t block = static_cast<off_t>(digits(r + 42, 10)) * block_size;
        // The record number is the position in the file. The deletion flag in r[0] is not looked
        // at, which fits the freshly loaded table this runs on.
        outcome->checksum += record_sum(n, reinterpret_cast<const char*>(name), name_length, cents,
                                        day_number(date), active);
        // The first pass tries the window as it stands. If the memo is not wholly inside, the
        // window is read again from the memo's own block and the second pass tries once more; a
        // memo that still does not fit ends the run with false.
        for (int pass = 0; pass < 2; ++pass) {
            if (block >= window_at && block + 8 <= window_at + static_cast<off_t>(window_length)) {
                const uint8_t* m = memo + (block - window_at);
                // The length counts the 8 bytes in front of the text, so a value below 8 cannot be
                // valid and the text is total - 8 bytes long.
                uint32_t total = u32_at(m + 4);
                if (total >= 8 && block + total <= window_at + static_cast<off_t>(window_length)) {
                    outcome->checksum += note_sum(reinterpret_cast<const char*>(m + 8), total - 8);
                    break;
                }
            }
            // Near the end of the file this returns less than asked for; window_length keeps what
            // really arrived, and the bounds tests above go by it.
            ssize_t got = ::pread(mf, memo, sizeof memo, block);
            if (pass == 1 || got <= 0)
                return false;
            window_at = block;
            window_length = static_cast<size_t>(got);
        }
        ++outcome->operations;
    }
    ::close(tf);
    ::close(mf);
    outcome->seconds = now_seconds() - start;
    return true;
}

}  // namespace bench

namespace {

using bench::Outcome;
using bench::Workload;

// `name` is what the parent passes to the child on the command line; `label` is shown in the
// output and is also the key into main's results.
struct Spec {
    Workload workload;
    const char* name;
    const char* label;
};

// The order is the order of execution and must stay: load creates the files, update copies the
// loaded ones, delete copies the updated ones, and check reads what delete left. The result rows
// are printed in this order too.
constexpr Spec SPECS[] = {
    {Workload::LOAD, "load", "W1 load"},       {Workload::SCAN, "scan", "W2 scan"},
    {Workload::LIMIT, "limit", "W2 limit"},    {Workload::WALK, "walk", "W3 walk"},
    {Workload::SEARCH, "search", "W4 search"}, {Workload::UPDATE, "update", "W5 update"},
    {Workload::DELETE, "delete", "W6 delete"}, {Workload::CHECK, "check", "check"},
};

// Returns null for an unknown name, which child_main turns into exit code 2.
const Spec*
spec_named(const std::string& name)
{
    for (const Spec& s : SPECS)
        if (name == s.name)
            return &s;
    return nullptr;
}

// The child's side of run_child: runs one workload and prints one line on standard output. Exit
// code 2 means an unknown workload, 1 a failed run or an unknown engine. For the limit workload
// the engine name plays no part.
int
child_main(const std::string& engine, const std::string& workload, uint32_t total, const std::string& dir)
{
    const Spec* spec = spec_named(workload);
    if (!spec)
        return 2;
    Outcome outcome;
    bool ok = false;
    if (spec->workload == Workload::LIMIT)
        ok = bench::limit_run(total, dir, &outcome);
    else if (engine == "xdb")
        ok = bench::xdb_run(spec->workload, total, dir, &outcome);
    else if (engine == "sqlite")
        ok = bench::sqlite_run(spec->workload, total, dir, &outcome, bench::SqliteSetting::DEFAULTS);
    else if (engine == "sqlite-off")
        ok = bench::sqlite_run(spec->workload, total, dir, &outcome, bench::SqliteSetting::JOURNAL_OFF);
    else if (engine == "sqlite-late")
        ok = bench::sqlite_run(spec->workload, total, dir, &outcome, bench::SqliteSetting::INDEXES_AFTER_LOAD);
    if (!ok)
        return 1;
    // run_child reads this line back with sscanf, so the order and kinds of the three values must
    // match there. Messages go to stderr and do not disturb it.
    std::printf("%.9f %" PRIu64 " %" PRIu64 "\n", outcome.seconds, outcome.operations, outcome.checksum);
    return 0;
}

// `ok` turns true only after the child has exited with 0 and all three values were read; until
// then the other members mean nothing.
struct Measure {
    bool ok = false;
    Outcome outcome;
    long peak_kib = 0;
};

// Runs one workload in a new process and collects what it reports.
Measure
run_child(const std::string& engine, const Spec& spec, uint32_t total, const std::string& dir)
{
    Measure m;
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        return m;
    // Made before the fork because the child's argument list points into it.
    std::string count = std::to_string(total);
    pid_t pid = fork();
    if (pid < 0)
        return m;
    if (pid == 0) {
        // From here on the child's standard output is the pipe. Its two original descriptors are
        // then superfluous and are closed before the exec.
        dup2(pipe_ends[1], STDOUT_FILENO);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        const char* argv[] = {"xdb-bench", "--child", engine.c_str(), spec.name, count.c_str(), dir.c_str(), nullptr};
        // /proc/self/exe starts this same binary, whatever path it was called by. The six
        // arguments are exactly what main tests for.
        execv("/proc/self/exe", const_cast<char* const*>(argv));
        // Reached only when execv fails. _exit leaves without flushing the stdio buffers inherited
        // from the parent, which would otherwise be written twice.
        _exit(127);
    }
    // The parent must give up its own writing end, or the read loop below would never see the end
    // of the pipe.
    close(pipe_ends[1]);
    std::string text;
    char chunk[256];
    ssize_t n;
    // Reads to the end before waiting, so a child cannot hang on a full pipe while the parent
    // waits for its exit.
    while ((n = read(pipe_ends[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(pipe_ends[0]);
    int status = 0;
    struct rusage usage {};
    // wait4 rather than getrusage, because it reports the usage of this one child and not a total
    // over all children so far.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s %s %u: failed\n", engine.c_str(), spec.name, total);
        return m;
    }
    if (std::sscanf(text.c_str(), "%lf %" SCNu64 " %" SCNu64, &m.outcome.seconds, &m.outcome.operations,
                    &m.outcome.checksum) != 3)
        return m;
    // Linux gives ru_maxrss in KiB.
    m.peak_kib = usage.ru_maxrss;
    m.ok = true;
    return m;
}

// The best time of several runs, the highest peak memory of any.
struct Best {
    bool ok = false;
    double seconds = 0;
    uint64_t operations = 0;
    uint64_t checksum = 0;
    long peak_kib = 0;
    // paired() matches these by position, so every successful repetition must append exactly one
    // entry.
    std::vector<double> times;  // of every repetition, in order
};

// The median, over the repetitions, of a's time / b's time in the same
// repetition, and the smallest and largest of those ratios.
struct Paired {
    bool ok = false;
    double median = 0, low = 0, high = 0;
};

// With times 2, 3, 4 for a and 1, 2, 2 for b the ratios are 2, 1.5 and 2, so the median is 2, the
// low 1.5 and the high 2. If either side has no valid result, `ok` stays false and the caller
// prints a dash.
Paired
paired(const Best& a, const Best& b)
{
    Paired p;
    std::vector<double> ratios;
    for (size_t r = 0; r < a.times.size() && r < b.times.size(); ++r)
        ratios.push_back(a.times[r] / b.times[r]);
    if (!a.ok || !b.ok || ratios.empty())
        return p;
    std::sort(ratios.begin(), ratios.end());
    size_t n = ratios.size();
    // An even count has no middle element: of four sorted ratios the second and third are
    // averaged.
    p.median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    p.low = ratios.front();
    p.high = ratios.back();
    p.ok = true;
    return p;
}

// Empties the target first, so nothing that an earlier repetition changed survives. It copies
// plain files directly inside `from` and does not descend into directories. Errors are thrown as
// filesystem exceptions.
void
copy_files(const std::string& from, const std::string& to)
{
    fs::remove_all(to);
    fs::create_directories(to);
    for (const fs::directory_entry& e : fs::directory_iterator(from))
        fs::copy_file(e.path(), fs::path(to) / e.path().filename());
}

// Adds one run to the best so far; false when the run failed or delivered
// something other than the runs before it.
bool
add_run(Best* best, const std::string& engine, const Spec& spec, uint32_t total, const std::string& dir,
        const std::string& copy_from)
{
    // The copy is made here in the parent, before the child starts its clock, so it is not part of
    // the measured time.
    if (!copy_from.empty())
        copy_files(copy_from, dir);
    Measure m = run_child(engine, spec, total, dir);
    if (!m.ok)
        return false;
    // Every repetition starts from the same files, so operations and checksum must repeat exactly;
    // only the time may differ.
    if (best->ok && (m.outcome.checksum != best->checksum || m.outcome.operations != best->operations)) {
        std::fprintf(stderr, "%s %s %u: runs disagree\n", engine.c_str(), spec.name, total);
        return false;
    }
    if (!best->ok || m.outcome.seconds < best->seconds)
        best->seconds = m.outcome.seconds;
    best->times.push_back(m.outcome.seconds);
    best->ok = true;
    best->operations = m.outcome.operations;
    best->checksum = m.outcome.checksum;
    best->peak_kib = std::max(best->peak_kib, m.peak_kib);
    return true;
}

struct Options {
    std::vector<uint32_t> sizes = {10000, 200000};
    int repeat = 3;
    std::string dir;
    bool keep = false;
};

// Options take effect from left to right: --large adds to the sizes so far, while --sizes replaces
// them, so --large only counts when it comes after --sizes.
bool
parse(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it; null when the option is the last word.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--large") {
            o->sizes.push_back(1000000);
        } else if (a == "--sizes") {
            const char* v = value();
            if (!v)
                return false;
            o->sizes.clear();
            for (const char* p = v; *p;) {
                char* end = nullptr;
                unsigned long n = std::strtoul(p, &end, 10);
                // At least 10, so that the update and delete workloads, which touch total / 10
                // records, have one to work on. The upper limit stays below 2^31, which the
                // generator needs to keep new names apart from loaded ones.
                if (end == p || n < 10 || n > 100000000)
                    return false;
                o->sizes.push_back(static_cast<uint32_t>(n));
                // Steps over a comma or stays at the end of the text. For "10000,200000" the first
                // round stops at the comma and the second starts at the 2; any other character
                // after a number is refused.
                p = *end == ',' ? end + 1 : end;
                if (*end && *end != ',')
                    return false;
            }
        } else if (a == "--repeat") {
            const char* v = value();
            // atoi gives 0 for text that is not a number, so that is refused together with 0 and
            // negative counts.
            if (!v || (o->repeat = std::atoi(v)) < 1)
                return false;
        } else if (a == "--dir") {
            const char* v = value();
            if (!v)
                return false;
            o->dir = v;
        } else if (a == "--keep") {
            o->keep = true;
        } else {
            return false;
        }
    }
    // The smallest size must come first, as main uses it as the base of the cost columns. A size
    // given twice would otherwise be run twice into the same result.
    std::sort(o->sizes.begin(), o->sizes.end());
    o->sizes.erase(std::unique(o->sizes.begin(), o->sizes.end()), o->sizes.end());
    return !o->sizes.empty();
}

// Rounds to a whole number and builds the text from the right, with a comma after every third
// digit unless none follows: 1234567 becomes 1,234,567 and 123456 gets no leading comma.
std::string
with_commas(double value)
{
    char digits[32];
    std::snprintf(digits, sizeof digits, "%.0f", value);
    std::string s = digits, out;
    int count = 0;
    for (size_t i = s.size(); i-- > 0;) {
        out.insert(out.begin(), s[i]);
        if (++count % 3 == 0 && i > 0)
            out.insert(out.begin(), ',');
    }
    return out;
}

// The pattern must hold exactly one conversion for a double.
std::string
format(const char* pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

}  // namespace

// Runs all workloads size by size, compares what the engines delivered, and prints the table only
// after the last size. The exit code is 0 only if every run succeeded and all comparisons agreed,
// 1 after a failure and 2 for wrong arguments.
int
main(int argc, char** argv)
{
    // This must come before parse, which knows nothing of --child.
    if (argc == 6 && std::strcmp(argv[1], "--child") == 0)
        return child_main(argv[2], argv[3], static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)), argv[5]);

    Options o;
    if (!parse(argc, argv, &o)) {
        std::fprintf(stderr, "usage: xdb-bench [--sizes N,N,...] [--large] [--repeat R] [--dir DIR] [--keep]\n");
        return 2;
    }
    // Only a directory made here is removed at the end; one given with --dir stays, and just its
    // per-size subdirectories are deleted.
    bool own_dir = o.dir.empty();
    if (own_dir) {
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X's.
        char pattern[] = "/tmp/xdb-bench-XXXXXX";
        if (!mkdtemp(pattern)) {
            std::perror("mkdtemp");
            return 1;
        }
        o.dir = pattern;
    }
    double started = bench::now_seconds();

    // results[label][size][engine]
    std::map<std::string, std::map<uint32_t, std::map<std::string, Best>>> results;
    bool all_ok = true;
    for (uint32_t total : o.sizes) {
        std::string base = o.dir + "/" + std::to_string(total);
        // Workload by workload, the engines take turns in every repetition,
        // so that a change in the machine's load falls on both alike.
        bool size_ok = true;
        for (const Spec& spec : SPECS) {
            int repeat = spec.workload == Workload::CHECK ? 1 : o.repeat;
            // After a failure the remaining workloads of this size are skipped, since they build
            // on files that may be incomplete. The next size starts afresh.
            for (int r = 0; r < repeat && size_ok; ++r) {
                for (const char* engine : {"xdb", "sqlite", "sqlite-off", "sqlite-late"}) {
                    // The decoder reads the xdb files, so it runs once per repetition, under xdb's
                    // name.
                    if (spec.workload == Workload::LIMIT && std::strcmp(engine, "xdb") != 0)
                        continue;
                    // Creating the indexes late changes only the load, so this variant has no
                    // other workloads.
                    if (std::strcmp(engine, "sqlite-late") == 0 && spec.workload != Workload::LOAD)
                        continue;
                    std::string loaded = base + "/" + engine;
                    std::string updated = loaded + "-updated";
                    std::string deleted = loaded + "-deleted";
                    std::string dir = loaded, from;
                    // Update works on a copy of the loaded files and delete on a copy of the
                    // updated ones, so check, which reads the deleted state in place, sees the
                    // effect of both.
                    if (spec.workload == Workload::UPDATE) {
                        dir = updated;
                        from = loaded;
                    } else if (spec.workload == Workload::DELETE) {
                        dir = deleted;
                        from = updated;
                    } else if (spec.workload == Workload::CHECK) {
                        dir = deleted;
                    }
                    fs::create_directories(dir);
                    std::fprintf(stderr, "%-9s %-7s N=%u run %d\n", spec.label, engine, total, r + 1);
                    if (!add_run(&results[spec.label][total][engine], engine, spec, total, dir, from)) {
                        // Clears what earlier repetitions collected, so that a partly failed
                        // workload appears neither in the comparison nor in the table.
                        results[spec.label][total][engine] = Best{};
                        size_ok = false;
                        break;
                    }
                }
            }
        }
        if (!size_ok)
            all_ok = false;
        // Both engines must have delivered the same data.
        // The decoder of the limit row delivers what the xdb scan does.
        for (const Spec& spec : SPECS) {
            // Looking up a missing result adds an empty one to the map. That is harmless to x,
            // since std::map keeps references valid on insertion, and an empty result has `ok`
            // false and is not compared.
            const Best& x = results[spec.label][total]["xdb"];
            for (const char* engine : {"sqlite", "sqlite-off", "sqlite-late", "xdb"}) {
                bool limit = spec.workload == Workload::LIMIT;
                // The limit row is compared with the xdb scan only, every other row with the
                // SQLite variants only.
                if (limit != (std::strcmp(engine, "xdb") == 0))
                    continue;
                const Best& s = limit ? results["W2 scan"][total]["xdb"] : results[spec.label][total][engine];
                if (x.ok && s.ok && (x.checksum != s.checksum || x.operations != s.operations)) {
                    std::fprintf(stderr, "%s N=%u: xdb delivered %" PRIu64 " records (checksum %" PRIu64
                                 "), %s %" PRIu64 " (checksum %" PRIu64 ")\n",
                                 spec.label, total, x.operations, x.checksum, limit ? "the xdb scan" : engine,
                                 s.operations, s.checksum);
                    all_ok = false;
                }
            }
        }
        // Deleting each size when it is done keeps the files of only one size on disk at a time.
        if (!o.keep)
            fs::remove_all(base);
    }
    if (own_dir && !o.keep)
        fs::remove_all(o.dir);

    uint32_t smallest = o.sizes.front();
    std::printf("| Workload | N | xdb rec/s | SQLite rec/s | xdb/SQLite | xdb/SQLite journal off "
                "| xdb/SQLite indexes after load | xdb peak RSS | SQLite peak RSS | xdb cost/rec vs N=%s "
                "| SQLite cost/rec vs N=%s |\n",
                with_commas(smallest).c_str(), with_commas(smallest).c_str());
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    auto ratio_text = [](const Paired& p) {
        if (!p.ok)
            return std::string("-");
        char text[64];
        std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", p.median, p.low, p.high);
        return std::string(text);
    };
    for (const Spec& spec : SPECS) {
        if (spec.workload == Workload::CHECK)
            continue;
        for (uint32_t total : o.sizes) {
            auto& row = results[spec.label][total];
            const Best& x = row["xdb"];
            if (!x.ok)
                continue;
            std::string x_rate = with_commas(static_cast<double>(x.operations) / x.seconds);
            std::string x_rss = format("%.1f MiB", x.peak_kib / 1024.0);
            std::string ratio = "-", off = "-", late = "-", s_rate = "-", s_rss = "-", x_cost = "-", s_cost = "-";
            const Best& x0 = results[spec.label][smallest]["xdb"];
            // Time per record relative to the smallest size: 10,000 records in 0.01 s are 1 µs
            // each, 200,000 in 0.3 s are 1.5 µs each, which prints 1.50. A value near 1 means the
            // cost does not grow with the table.
            auto cost = [&](const Best& b, const Best& b0) {
                double per = b.seconds / static_cast<double>(b.operations);
                double per0 = b0.seconds / static_cast<double>(b0.operations);
                return format("%.2f", per / per0);
            };
            if (x0.ok)
                x_cost = cost(x, x0);
            if (spec.workload == Workload::LIMIT) {
                // The scan against the decoder, paired by repetition.
                Paired p = paired(results["W2 scan"][total]["xdb"], x);
                if (p.ok)
                    ratio = "scan/limit " + ratio_text(p);
            } else {
                const Best& s = row["sqlite"];
                const Best& s0 = results[spec.label][smallest]["sqlite"];
                if (s.ok) {
                    s_rate = with_commas(static_cast<double>(s.operations) / s.seconds);
                    // The larger peak of the default and the journal-off runs stands for SQLite.
                    s_rss = format("%.1f MiB", std::max(s.peak_kib, row["sqlite-off"].peak_kib) / 1024.0);
                    // Times are divided, not rates, so a value below 1 means that xdb was faster.
                    ratio = ratio_text(paired(x, s));
                    if (s0.ok)
                        s_cost = cost(s, s0);
                }
                off = ratio_text(paired(x, row["sqlite-off"]));
                // Only the load has results for this variant; for the other workloads paired()
                // finds none and the column shows a dash.
                late = ratio_text(paired(x, row["sqlite-late"]));
            }
            std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", spec.label,
                        with_commas(total).c_str(), x_rate.c_str(), s_rate.c_str(), ratio.c_str(), off.c_str(),
                        late.c_str(), x_rss.c_str(), s_rss.c_str(), x_cost.c_str(), s_cost.c_str());
        }
    }
    std::printf("\nrates: best of %d runs per workload; ratios: median of the runs' paired ratios "
                "(lowest-highest); %.0f s in all; results %s\n", o.repeat,
                bench::now_seconds() - started, all_ok ? "checked equal" : "NOT CHECKED: see the errors above");
    return all_ok ? 0 : 1;
}
