// Memory files: each case runs the same calls of the file layer once on real
// files in a scratch folder and once on memory files, and both runs must
// give the same statuses, counts, positions, lengths, bytes and open
// refusals, and count the same calls under the fault plan.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "os/memory_files.h"
#include "support/test_support.h"

namespace {

// What the calls of one case gave, in order, as text.
struct Trace {
    // One entry for each recorded value: label, space, number. The two runs are compared entry by
    // entry at equal index, so a case has to record in the same order whichever way it runs.
    std::vector<std::string> lines;
    void add(const std::string& what, int64_t value) { lines.push_back(what + " " + std::to_string(value)); }
};

// Where a case runs: names are made from the folder, and the bytes of a file
// are read back from disk or from memory.
struct World {
    // Ends with its own slash, because name() only joins the two strings: "mem/" and "a.dbf" give
    // "mem/a.dbf".
    std::string folder;
    // Decides only how bytes() and put() reach a file. The file layer is switched apart from this
    // by memory_files_use(), so the caller must keep the two in step.
    bool memory;
    std::string name(const char* leaf) const { return folder + leaf; }
    // Copies the contents out, so the result does not depend on the pointer from memory staying
    // good. A memory file that is not there gives an empty vector, the same as an empty file.
    std::vector<uint8_t> bytes(const char* leaf) const
    {
        if (!memory)
            return xdbtest::read_file(name(leaf));
        int64_t length = 0;
        const uint8_t* at = memory_file_bytes(name(leaf).c_str(), &length);
        return at ? std::vector<uint8_t>(at, at + length) : std::vector<uint8_t>{};
    }
    // ASSERT_TRUE returns from the function it stands in, which is why this returns nothing. A
    // failed put leaves put() but not the case that called it.
    void put(const char* leaf, const std::vector<uint8_t>& bytes) const
    {
        if (memory)
            ASSERT_TRUE(memory_file_put(name(leaf).c_str(), bytes.data(), bytes.size()));
        else
            xdbtest::write_file(name(leaf), bytes);
    }
};

// Byte i is i * 13 + seed, cut to 8 bits: with seed 1 the bytes run 1, 14, 27, and byte 20 is 261
// - 256 = 5. As 13 is odd the run repeats only after 256 bytes, so data that lands a few bytes
// off, or comes from a write with another seed, changes the sums.
std::vector<uint8_t>
pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + seed);
    return bytes;
}

// Records the status and the refusal whether or not the open succeeds, then hands the file back
// for the case to close. The label holds the leaf and not the full name, since the folder differs
// between the two runs and would make the lines unequal.
FileHandle
open_file(const World& w, Trace& t, const char* leaf, uint32_t switches)
{
    FileHandle file = NO_FILE;
    uint32_t flags = 0;
    Status status = file_open(&file, w.name(leaf).c_str(), switches, &flags);
    t.add(std::string("open ") + leaf + " " + std::to_string(switches), status);
    t.add("refusal", LastOpenFailure.refusal);
    return file;
}

FileHandle
create_file(const World& w, Trace& t, const char* leaf)
{
    FileHandle file = NO_FILE;
    Status status = file_create(&file, w.name(leaf).c_str());
    t.add(std::string("create ") + leaf, status);
    t.add("refusal", LastOpenFailure.refusal);
    return file;
}

void
read_at(Trace& t, FileHandle file, int64_t at, uint32_t count)
{
    // The filler stays wherever the read stores nothing, and the sum below runs over the whole
    // buffer. Both runs must therefore also agree on what happens to the bytes after a short read,
    // not just on the ones delivered.
    std::vector<uint8_t> buffer(count, 0xEE);
    t.add("seek", file_seek(file, at));
    t.add("read", file_read(file, buffer.data(), count));
    t.add("count", LastReadCount);
    uint32_t sum = 0;
    // The sum depends on order: bytes 1, 2 give 33 and bytes 2, 1 give 63. It is unsigned, so
    // overflow wraps the same way in both runs.
    for (uint32_t i = 0; i < count; ++i)
        sum = sum * 31 + buffer[i];
    t.add("sum", sum);
    // Starts at -1, which is no file position, so a tell that stores nothing shows in the trace.
    int64_t here = -1;
    t.add("tell", file_tell(file, &here));
    t.add("at", here);
}

// The write is made even when the seek fails. Both statuses are recorded, so the runs must agree
// on the pair.
void
write_at(Trace& t, FileHandle file, int64_t at, const std::vector<uint8_t>& bytes)
{
    t.add("seek", file_seek(file, at));
    t.add("write", file_write(file, bytes.data(), static_cast<uint32_t>(bytes.size()), 0));
}

void
size_of(Trace& t, FileHandle file)
{
    int64_t size = -1;
    t.add("size", file_size(file, &size));
    t.add("length", size);
    // Neither 0 nor 1, so an answer that was not stored can be told from a real one.
    uint8_t end = 9;
    t.add("at end", file_at_end(file, &end));
    t.add("end", end);
}

// Records -1 without calling the file layer when there is no file. A case can thus close what it
// failed to open and still add one line, which keeps the later lines of both runs at the same
// index.
void
close_file(Trace& t, FileHandle file)
{
    t.add("close", file != NO_FILE ? file_close(file) : -1);
}

// Goes around the file layer and reads what is stored, so it shows what the calls left behind and
// not what a handle reports. The cases call it after closing the file.
void
contents(const World& w, Trace& t, const char* leaf)
{
    std::vector<uint8_t> bytes = w.bytes(leaf);
    uint32_t sum = 0;
    for (uint8_t b : bytes)
        sum = sum * 31 + b;
    t.add(std::string("file ") + leaf + " length", static_cast<int64_t>(bytes.size()));
    t.add("file sum", sum);
}

// One script of calls. It has to take its file names from the World and put its results in the
// Trace, as it is run twice with different ones.
struct Case {
    const char* name;
    std::function<void(const World&, Trace&)> run;
};

// The cases state no expected values: the run on real files is the expectation. A status that
// differs between platforms is fine here as long as the memory run gives the same one.
const Case CASES[] = {
    {"create, write, read, read past the end, write past the end, truncate",
     [](const World& w, Trace& t) {
         FileHandle f = create_file(w, t, "a.dbf");
         write_at(t, f, 0, pattern(1000, 1));
         read_at(t, f, 10, 100);
         read_at(t, f, 990, 100);   // short: 10 bytes
         read_at(t, f, 5000, 10);   // past the end: none
         size_of(t, f);
         write_at(t, f, 1500, pattern(20, 2));  // the gap reads as zeros
         // Asks for 990 to 1589 while the file ends at 1520, so 530 bytes are there: 10 from the
         // first write, 500 from the gap and 20 from the second write.
         read_at(t, f, 990, 600);
         size_of(t, f);
         t.add("truncate", file_truncate(f, 100));
         size_of(t, f);
         t.add("truncate", file_truncate(f, 300));  // grows with zeros
         // Reads across the old cut at 100: 10 kept bytes, then 40 from the growth. Pattern bytes
         // from before the cut must not come back there.
         read_at(t, f, 90, 50);
         size_of(t, f);
         t.add("seek negative", file_seek(f, -1));
         close_file(t, f);
         contents(w, t, "a.dbf");
     }},
    {"an existing file opened for reading only refuses writes and truncation",
     [](const World& w, Trace& t) {
         w.put("b.dbf", pattern(700, 3));
         FileHandle f = open_file(w, t, "b.dbf", OPEN_READ_ONLY);
         read_at(t, f, 0, 700);
         // The write and the truncation below go to a read-only handle. The size and the contents
         // taken afterwards show whether either of them changed the 700 bytes.
         write_at(t, f, 0, pattern(5, 4));
         t.add("truncate", file_truncate(f, 10));
         size_of(t, f);
         close_file(t, f);
         contents(w, t, "b.dbf");
     }},
    {"a missing file, a name in another case, two names alike but for case",
     [](const World& w, Trace& t) {
         (void)open_file(w, t, "none.dbf", 0);
         // Whether the lower-case name finds this file can depend on the system. If the open gives
         // no file, the read and the close are still recorded, with their failures.
         w.put("Mixed.DBF", pattern(50, 5));
         FileHandle f = open_file(w, t, "mixed.dbf", OPEN_READ_ONLY);
         read_at(t, f, 0, 50);
         close_file(t, f);
         // The seeds 6 and 7 differ, so the two files hold different bytes where the system keeps
         // them apart.
         w.put("twin.mdx", pattern(10, 6));
         w.put("TWIN.mdx", pattern(10, 7));
         // On Windows names match without regard to case: one file.
         FileHandle other = open_file(w, t, "Twin.MDX", OPEN_READ_ONLY);
         // Here a refused open adds no line for the close, so a difference between the runs shows
         // in the number of lines as well as in the status.
         if (other != NO_FILE)
             close_file(t, other);
         FileHandle exact = open_file(w, t, "TWIN.mdx", OPEN_READ_ONLY);
         close_file(t, exact);
     }},
    {"exclusive and shared opens and creates of one file",
     [](const World& w, Trace& t) {
         w.put("c.dbf", pattern(64, 8));
         // Switches of 0 ask for the file exclusively. The next two opens and the create meet that
         // hold, and their handles are dropped because a refusal is expected. In the memory run a
         // handle granted by mistake would show up in the count of open handles.
         FileHandle x = open_file(w, t, "c.dbf", 0);
         (void)open_file(w, t, "c.dbf", 0);
         (void)open_file(w, t, "c.dbf", OPEN_SHARED);
         (void)create_file(w, t, "c.dbf");
         // The exclusive hold has to go first, or the shared opens below would meet it too.
         close_file(t, x);
         FileHandle s1 = open_file(w, t, "c.dbf", OPEN_SHARED);
         FileHandle s2 = open_file(w, t, "c.dbf", OPEN_SHARED | OPEN_READ_ONLY);
         (void)open_file(w, t, "c.dbf", 0);
         // Starts at the end of the 64 bytes and makes the file 80 long. The read of 60 to 79
         // through the other handle then covers 4 old bytes and 16 new ones.
         write_at(t, s1, 64, pattern(16, 9));
         size_of(t, s2);   // a shared opener sees the other's write
         read_at(t, s2, 60, 20);
         FileHandle c = create_file(w, t, "c.dbf");  // empties it
         // Asks through a handle that was open before the create, so the emptied file has to show
         // there as well.
         size_of(t, s1);
         close_file(t, c);
         close_file(t, s1);
         close_file(t, s2);
         // An exclusive open after the last of the three handles is closed shows whether any of
         // them left a hold behind.
         FileHandle again = open_file(w, t, "c.dbf", 0);
         close_file(t, again);
     }},
    {"byte ranges locked through one handle, refused to another",
     [](const World& w, Trace& t) {
         w.put("d.dbf", pattern(512, 10));
         FileHandle a = open_file(w, t, "d.dbf", OPEN_SHARED);
         FileHandle b = open_file(w, t, "d.dbf", OPEN_SHARED);
         // Takes bytes 100 to 109. The next request, 105 to 114, overlaps it; the one after, 110
         // to 119, only touches it.
         t.add("a locks 100+10", file_lock(a, 0, 100, 10));
         t.add("b locks 105+10", file_lock(b, 0, 105, 10));
         t.add("b locks 110+10", file_lock(b, 0, 110, 10));
         // The range ends exactly at 2^32, where offset plus length wraps to 0 in 32 bits. An
         // overlap test done in 32 bits would miss the request below for the last byte,
         // 0xFFFFFFFF.
         t.add("a locks 0xFFFFFFF0+16", file_lock(a, 0, 0xFFFFFFF0u, 16));
         t.add("b locks 0xFFFFFFFF+1", file_lock(b, 0, 0xFFFFFFFFu, 1));
         // Bytes 95 to 104 overlap a range that the same handle holds. The real run settles
         // whether that is granted.
         t.add("a locks 95+10 (its own)", file_lock(a, 0, 95, 10));
         // Asks to release 100 to 104, half of a range locked as 100 to 109. The full unlock and
         // the other handle's request that follow show what this left in place.
         t.add("a unlocks 100+5 (cut)", file_lock(a, 1, 100, 5));
         t.add("a unlocks 100+10", file_lock(a, 1, 100, 10));
         t.add("b locks 100+10", file_lock(b, 0, 100, 10));
         // The question concerns locks held through the handle that asks, so asking both handles
         // tells which of them has the range.
         t.add("a is locked 100+10", file_is_locked(a, 100, 10));
         t.add("b is locked 100+10", file_is_locked(b, 100, 10));
         // An empty range covers no byte; locking and unlocking it must still give the same
         // statuses in both runs.
         t.add("a locks nothing", file_lock(a, 0, 100, 0));
         t.add("a unlocks nothing", file_lock(a, 1, 100, 0));
         close_file(t, b);  // its ranges go with it
         // Bytes 100 to 119 cover both ranges that the other handle asked for at 100 and at 110,
         // so the result shows whether its close released them.
         t.add("a locks 100+20", file_lock(a, 0, 100, 20));
         t.add("a unlocks 100+20", file_lock(a, 1, 100, 20));
         t.add("a unlocks 0xFFFFFFF0+16", file_lock(a, 1, 0xFFFFFFF0u, 16));
         close_file(t, a);
         // Read after both handles are closed, so a lock still counted here would have outlived
         // its file.
         t.add("locks left", Engine.lock_count);
     }},
    {"read locks of two handles open for reading only overlap",
     [](const World& w, Trace& t) {
         w.put("e.dbf", pattern(128, 11));
         FileHandle r1 = open_file(w, t, "e.dbf", OPEN_SHARED | OPEN_READ_ONLY);
         FileHandle r2 = open_file(w, t, "e.dbf", OPEN_SHARED | OPEN_READ_ONLY);
         FileHandle rw = open_file(w, t, "e.dbf", OPEN_SHARED);
         // The mode is the same 0 for the three handles; what differs is how they were opened. The
         // first takes 0 to 49 and the second 10 to 59, so they share 10 to 49.
         t.add("r1 locks", file_lock(r1, 0, 0, 50));
         t.add("r2 locks", file_lock(r2, 0, 10, 50));
         // Bytes 40 to 44 lie in both read ranges. The request after it starts at 60, the first
         // byte past them.
         t.add("rw locks", file_lock(rw, 0, 40, 5));
         t.add("rw locks past", file_lock(rw, 0, 60, 5));
         // Byte 62 lies inside the 60 to 64 asked for through the writing handle, so this tries a
         // read lock against a write lock.
         t.add("r1 locks rw's", file_lock(r1, 0, 62, 1));
         close_file(t, r1);
         close_file(t, r2);
         close_file(t, rw);
     }},
    {"read locks asked for overlap each other and keep a write lock out",
     [](const World& w, Trace& t) {
         w.put("r.dbf", pattern(128, 15));
         FileHandle a = open_file(w, t, "r.dbf", OPEN_SHARED);
         FileHandle b = open_file(w, t, "r.dbf", OPEN_SHARED);
         FileHandle c = open_file(w, t, "r.dbf", OPEN_SHARED);
         // These handles may write, so the read lock has to be asked for by its mode and does not
         // follow from how the file was opened.
         t.add("a read-locks 100+10", file_lock(a, FILE_LOCK_SHARED, 100, 10));
         t.add("b read-locks 105+10", file_lock(b, FILE_LOCK_SHARED, 105, 10));
         // Byte 109 is the last of the first range and also lies in 105 to 114. It is asked for
         // three times: with two readers, with one left, and with none.
         t.add("c locks 109+1", file_lock(c, 0, 109, 1));
         t.add("a unlocks 100+10", file_lock(a, 1, 100, 10));
         t.add("c locks 109+1, b reading", file_lock(c, 0, 109, 1));
         t.add("b unlocks 105+10", file_lock(b, 1, 105, 10));
         t.add("c locks 109+1", file_lock(c, 0, 109, 1));
         // The other way round: the range takes in byte 109, now asked for as a write lock through
         // the third handle.
         t.add("a read-locks 100+10, c writing", file_lock(a, FILE_LOCK_SHARED, 100, 10));
         close_file(t, a);
         close_file(t, b);
         close_file(t, c);
     }},
    {"the fault plan cuts a write short and fails a read, a seek, a truncation, a flush and a lock",
     [](const World& w, Trace& t) {
         FileHandle f = create_file(w, t, "g.dbf");
         write_at(t, f, 0, pattern(300, 12));
         // A fresh plan starts its counts anew, so the create and the write above do not count
         // towards fail_at.
         FileFaults = FileFaultPlan{};
         FileFaults.active = true;
         FileFaults.kind = FILE_FAULT_WRITE;
         // The first write under the plan, at 300, goes through and the second, at 400, is the one
         // hit. With half of its 100 bytes landing, the file is 300 + 100 + 50 = 450 long.
         FileFaults.fail_at = 2;
         FileFaults.short_write = true;
         write_at(t, f, 300, pattern(100, 13));
         write_at(t, f, 400, pattern(100, 14));  // half of it lands
         size_of(t, f);
         // Pairs a kind of fault with one call of that kind. The calls below capture the file and
         // the buffer by reference, so they can be used only inside this case.
         struct Fault {
             FileFaultKind kind;
             std::function<Status()> call;
         };
         uint8_t buffer[8];
         const Fault faults[] = {
             {FILE_FAULT_READ, [&] { return file_read(f, buffer, 8); }},
             {FILE_FAULT_SEEK, [&] { return file_seek(f, 8); }},
             {FILE_FAULT_TRUNCATE, [&] { return file_truncate(f, 100); }},
             {FILE_FAULT_FLUSH, [&] { return file_flush(f); }},
             {FILE_FAULT_LOCK, [&] { return file_lock(f, 0, 0, 8); }},
         };
         for (const Fault& fault : faults) {
             // Resetting in each pass makes the call below the first one counted, which is what
             // fail_at = 1 needs.
             FileFaults = FileFaultPlan{};
             FileFaults.active = true;
             FileFaults.kind = fault.kind;
             FileFaults.fail_at = 1;
             t.add("faulted call", fault.call());
             t.add("delivered", FileFaults.delivered);
         }
         uint32_t calls[FILE_FAULT_KINDS];
         // Copied out before the plan is cleared, which would wipe the counts. They stem from the
         // last pass alone, as each pass began with a new plan.
         std::memcpy(calls, FileFaults.calls, sizeof calls);
         FileFaults = FileFaultPlan{};
         for (uint32_t count : calls)
             t.add("calls", count);
         size_of(t, f);
         close_file(t, f);
         contents(w, t, "g.dbf");
     }},
};

// The switch to memory, the size limit, the stored files and the fault plan are shared by the
// whole process, so a test that changes them must not hand them on to the next.
class MemoryFiles : public xdbtest::EngineFixture {
protected:
    // Runs also when an ASSERT ends a test early, with memory files still in use or a fault still
    // planned. The fixture's own clean-up comes last, after the plan is gone.
    void TearDown() override
    {
        FileFaults = FileFaultPlan{};
        memory_files_use(false);
        // 1 << 30 is 1,073,741,824 bytes. One test lowers the limit to 4096, which would make
        // later large writes fail.
        memory_files_set_limit(int64_t{1} << 30);
        (void)memory_files_clear();
        EngineFixture::TearDown();
    }
};

TEST_F(MemoryFiles, BehaveAsRealFilesForEveryCallOfTheLayer)
{
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        xdbtest::TempDir dir;
        Trace real;
        // The real run comes first, while memory files are switched off; the switch is turned on
        // only for the second run.
        c.run(World{dir.path() + "/", false}, real);
        memory_files_use(true);
        Trace memory;
        c.run(World{"mem/", true}, memory);
        memory_files_use(false);
        EXPECT_EQ(memory_files_open_handles(), 0);
        // Gives the number of files it had to keep because they are open. With 0 the next case
        // starts without leftovers.
        EXPECT_EQ(memory_files_clear(), 0);
        // Must stop here on a difference, because the loop uses one index for both lists. A
        // mismatch ends the test, so the cases after it do not run.
        ASSERT_EQ(memory.lines.size(), real.lines.size());
        for (size_t i = 0; i < real.lines.size(); ++i)
            EXPECT_EQ(memory.lines[i], real.lines[i]) << "call " << i;
    }
}

TEST_F(MemoryFiles, AWritePastTheLimitWritesWhatFitsAndFails)
{
    memory_files_use(true);
    memory_files_set_limit(4096);
    FileHandle f = NO_FILE;
    ASSERT_EQ(file_create(&f, "limit.dbf"), 0);
    std::vector<uint8_t> bytes = pattern(3000, 1);
    EXPECT_EQ(file_write(f, bytes.data(), 3000, 0), 0);
    // Would end at 6000. The 1096 bytes up to the limit are stored before the call reports
    // failure, hence the size of 4096 below.
    EXPECT_EQ(file_write(f, bytes.data(), 3000, 0), XDB_E_WRITE);
    int64_t size = 0;
    EXPECT_EQ(file_size(f, &size), 0);
    EXPECT_EQ(size, 4096);
    // Seeking beyond the limit is allowed; it is the write there that fails, even for one byte.
    EXPECT_EQ(file_seek(f, 5000), 0);
    EXPECT_EQ(file_write(f, bytes.data(), 1, 0), XDB_E_WRITE);
    // One byte over the limit is refused as growth, while the cut to 10 that follows still works
    // on a full file.
    EXPECT_EQ(file_truncate(f, 4097), XDB_E_WRITE);
    EXPECT_EQ(file_truncate(f, 10), 0);
    EXPECT_EQ(file_close(f), 0);
    int64_t length = 0;
    ASSERT_NE(memory_file_bytes("limit.dbf", &length), nullptr);
    EXPECT_EQ(length, 10);
}

TEST_F(MemoryFiles, RemoveAndRenameLeaveOpenFilesAlone)
{
    // Length and seed both differ, so the comparisons below can tell which contents ended up under
    // a name.
    std::vector<uint8_t> one = pattern(10, 1), two = pattern(20, 2);
    // Files can be put in memory before the file layer is switched over to it.
    ASSERT_TRUE(memory_file_put("x.dbf", one.data(), one.size()));
    ASSERT_TRUE(memory_file_put("y.dbf", two.data(), two.size()));
    memory_files_use(true);
    FileHandle f = NO_FILE;
    uint32_t flags = 0;
    ASSERT_EQ(file_open(&f, "y.dbf", 0, &flags), 0);
    // While y.dbf is open it can be neither removed, replaced by a rename, renamed itself, nor
    // overwritten by a put. The four refusals must leave its 20 bytes alone, which the check after
    // the close confirms.
    EXPECT_FALSE(memory_file_remove("y.dbf"));
    EXPECT_FALSE(memory_file_rename("x.dbf", "y.dbf"));
    EXPECT_FALSE(memory_file_rename("y.dbf", "z.dbf"));
    EXPECT_FALSE(memory_file_put("y.dbf", one.data(), one.size()));
    EXPECT_EQ(memory_files_clear(), 1);  // y stays, x goes
    // The length may be left out when only the presence of the file matters.
    EXPECT_EQ(memory_file_bytes("x.dbf", nullptr), nullptr);
    EXPECT_EQ(file_close(f), 0);
    EXPECT_TRUE(memory_file_rename("y.dbf", "z.dbf"));
    EXPECT_EQ(memory_file_bytes("y.dbf", nullptr), nullptr);
    int64_t length = 0;
    const uint8_t* z = memory_file_bytes("z.dbf", &length);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(z, z + length), two);
    ASSERT_TRUE(memory_file_put("w.dbf", one.data(), one.size()));
    // Renaming onto an existing name works when that file is closed; the same kind of rename was
    // refused above while the target was open.
    EXPECT_TRUE(memory_file_rename("w.dbf", "z.dbf"));  // replaces z
    // Fetched again, since another file now stands behind the name and the earlier pointer
    // belonged to the replaced one.
    z = memory_file_bytes("z.dbf", &length);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(z, z + length), one);
    EXPECT_TRUE(memory_file_remove("z.dbf"));
    EXPECT_FALSE(memory_file_remove("z.dbf"));
    EXPECT_EQ(file_open(&f, "z.dbf", 0, &flags), XDB_E_OPEN);
    EXPECT_EQ(LastOpenFailure.refusal, OPEN_REFUSAL_MISSING);
}

}  // namespace
