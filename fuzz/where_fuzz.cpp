// --where target: the input is a --where text. It is parsed on its own, and
// then selects the records of a small table twice: once with the table's
// tags (a comparison of a tag's key may read the records through the tag)
// and once from a copy without its index file (every record tested); both
// tables stay open for the run. Both
// must give the same records; a text that does not parse, or names what the
// table lacks, must be refused with a usage error, never a crash.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tool.h"
#include "where.h"

namespace {

namespace fs = std::filesystem;

// A table of every kind of field that --where compares, empty values
// included, with tags over single fields and over two.
const char* const ROWS =
    "NAME:C:10,CITY:C:8,AMOUNT:N:9:2,COUNT:N:4,BORN:D,OK:L\n"
    "Ann,Rome,12.50,3,1999-12-31,T\n"
    "bob,Oslo,-7.25,0,2000-01-01,F\n"
    ",,,,,\n"
    "Carl,Rome,0.00,12,1970-01-01,\n"
    "ann,Lima,12.5,3,2024-02-29,T\n"
    "Dora,Oslo,99999.99,-5,1899-12-31,F\n"
    "Ann,Rome,12.50,3,1999-12-31,T\n";

struct Tables {
    std::string indexed;  // with its .mdx
    std::string bare;     // the same records, no index file
};

Tables
make_tables()
{
    std::string folder = fuzz::scratch() + "/where";
    fs::create_directories(folder);
    std::string csv = folder + "/rows.csv";
    if (!fuzz::write_bytes(csv, reinterpret_cast<const uint8_t*>(ROWS), std::char_traits<char>::length(ROWS)))
        fuzz::fail("where", "the rows cannot be written");
    xdbtool::ImportOptions import;
    import.table = folder + "/T.dbf";
    import.csv = csv;
    import.create_from_header = true;
    import.progress = false;
    for (const char* tag : {"NAME=NAME", "AMOUNT=AMOUNT", "COUNT=COUNT", "BORN=BORN", "BOTH=CITY+NAME"})
        import.tags.push_back(xdbtool::parse_tag_def(tag));
    std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    if (xdbtool::run_import(import) != 0)
        fuzz::fail("where", "the table cannot be made");
    fs::copy_file(folder + "/T.dbf", folder + "/B.dbf");
    // The copy names no production index.
    std::FILE* bare = std::fopen((folder + "/B.dbf").c_str(), "r+b");
    if (!bare || std::fseek(bare, 28, SEEK_SET) != 0 || std::fputc(0, bare) == EOF || std::fclose(bare) != 0)
        fuzz::fail("where", "the copy cannot be made");
    // The selections read the tables from memory files: every file that
    // the import made, under the same names.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::string file = entry.path().string();
        std::vector<uint8_t> bytes = fuzz::read_bytes(file);
        if (!memory_file_put(file.c_str(), bytes.data(), bytes.size()))
            fuzz::fail("where", "a table file cannot be kept in memory");
    }
    fuzz::use_memory_files();
    return {folder + "/T.dbf", folder + "/B.dbf"};
}

// Takes the numbers of the records visited; their values are not needed.
struct Numbers : xdbtool::RecordVisitor {
    std::vector<int32_t>* into = nullptr;
    void visit(const xdbtool::RecordView& record) override { into->push_back(record.number); }
};

// The record numbers that `selection` selects from `table` (open for the
// whole run: each input makes a record source of its own over it), or false
// when it is refused.
bool
selected(xdbtool::Table& table, const xdbtool::Selection& selection, std::vector<int32_t>& numbers, std::string& plan)
{
    numbers.clear();
    Numbers visitor;
    visitor.into = &numbers;
    try {
        xdbtool::RecordSource source(table, selection);
        plan = source.plan();
        source.each_view(visitor, false);
    } catch (const xdbtool::Failure& failure) {
        if (failure.exit_status != 2)
            fuzz::fail("where", "a failure that is no usage error");
        return false;
    }
    return true;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    static const Tables tables = make_tables();
    // The import above starts and stops the driver itself; the selections
    // run in one session.
    static xdbtool::DriverSession driver;
    static xdbtool::OpenOptions read_only = [] {
        xdbtool::OpenOptions open;
        open.mode = ACCESS_READ_ONLY;
        return open;
    }();
    static xdbtool::Table indexed(tables.indexed, read_only);
    static xdbtool::Table bare_table(tables.bare, read_only);
    if (size == 0)
        return 0;  // no --where: every record
    xdbtool::Selection selection;
    selection.where.assign(reinterpret_cast<const char*>(data), size);
    selection.deleted = true;
    std::vector<int32_t> by_tag, by_scan;
    std::string tag_plan, scan_plan;
    bool through_tags = selected(indexed, selection, by_tag, tag_plan);
    bool scanned = selected(bare_table, selection, by_scan, scan_plan);
    // Only a text that selected records can be one that does not parse: a
    // text refused on both tables needs no parse of its own.
    if ((through_tags || scanned) && xdbtool::where_syntax_problem(selection.where))
        fuzz::fail("where", "a text that does not parse selected records");
    if (through_tags != scanned)
        fuzz::fail("where", "refused on one table and not on its copy");
    if (by_tag != by_scan) {
        std::fprintf(stderr, "plan: %s\n", tag_plan.c_str());
        fuzz::fail("where", "the records found through a tag differ from the scan's");
    }
    return 0;
}
