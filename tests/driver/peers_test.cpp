// Interoperability with other dBASE programs, run as black boxes through
// their command-line interfaces: the Perl XBase modules read what the
// typical export writes, tags included; a dBASE III table with memos made by
// python3-dbf takes appends and updates through the exports and then reads
// the same in python3-dbf and python3-dbfread.
#include <cstdio>
#include <string>
#include <vector>

#include "host.h"
#include "support/peer_commands.h"
#include "support/test_support.h"

namespace {

using host::Handles;
using host::Person;
using xdbtest::have_command;
using xdbtest::run_command;
using xdbtest::text_lines;

// These tests compare what the driver writes with what Perl and Python programs read from the same
// files. Small scripts, kept here as string constants, are written to a temporary folder, run
// through the command line, and their printed lines are compared with lines built in C++. In the
// Perl test the driver makes everything and its own tag walks serve as the reference for the
// index; in the Python test the table starts out foreign and the driver adds to it. The driver
// closes its handles before a script reads the files, and a test is skipped when its modules are
// not installed.
std::string
from_hex(const std::string& hex)
{
    std::string out;
    // Each pair of digits gives one byte, so "4E61" becomes "Na". An odd digit at the end is
    // dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

void
write_text(const std::string& path, const std::string& text)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    // A failed assertion returns from this function only; the calling test goes on and would then
    // fail when it runs the script.
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

// The record is a pure function of i, so the test can rebuild the expected values later instead of
// storing them. For i = 1 it gives Name037, 19510202, 13.5 and 'T'; each multiple of 3 gives 'F'.
Person
person(int i)
{
    char name[32], born[16], notes[64];
    // 37 and 50 share no factor, so the names run through all 50 values and then repeat: 400
    // records give each name eight times, which puts duplicates among the names.
    std::snprintf(name, sizeof name, "Name%03d", (i * 37) % 50);
    // The day stays within 1 to 28, so the date is valid in every month.
    std::snprintf(born, sizeof born, "%04d%02d%02d", 1950 + i % 50, 1 + i % 12, 1 + i % 28);
    std::snprintf(notes, sizeof notes, "notes of %d\r\nwith a second line", i);
    return {name, born, static_cast<double>(i * 13 % 1000) + 0.5, (i % 3) ? 'T' : 'F', notes};
}

// Prints every record as NAME|BORN|SALARY|ACTIVE|NOTES, memo line breaks
// escaped, and for a tag every entry as record number and key in hex.
constexpr const char* PERL_TABLE = R"(
use strict; use XBase;
my $t = new XBase $ARGV[0] or die XBase->errstr;
for my $i (0 .. $t->last_record) {
    my ($deleted, @v) = $t->get_record($i);
    for (@v) { $_ = '' unless defined; s/\r/\\r/g; s/\n/\\n/g; s/\s+$//; }
    print join('|', @v), "\n";
}
)";
// Keys are printed in hex so that blanks and unprintable bytes in them cannot upset the splitting
// into lines.
constexpr const char* PERL_TAG = R"(
use strict; use XBase::Index;
my $x = new XBase::Index $ARGV[0], 'tag' => $ARGV[1] or die XBase::Index->errstr;
$x->prepare_select;
while (my ($key, $number) = $x->fetch) { print "$number|", unpack('H*', $key), "\n"; }
)";

class Peers : public host::DriverTest {};

TEST_F(Peers, PerlReadsTheTypicalExport)
{
    // The check loads both modules, so a Perl without them leads to a skip rather than a failure.
    if (!have_command("perl -MXBase -MXBase::Index -e 1"))
        GTEST_SKIP() << "libdbd-xbase-perl is not installed";
    xdbtest::TempDir dir;
    std::string base = dir.file("export");
    constexpr int TOTAL = 400;
    ASSERT_EQ(host::create_table(base, host::people_fields(), host::people_tags(), true), 0);
    Handles h;
    ASSERT_EQ(host::open_table(base, h), 0);
    std::vector<int32_t> tags = host::open_people_tags(h);
    for (int i = 1; i <= TOTAL; ++i) {
        int32_t n = 0;
        ASSERT_EQ(host::append_person(h, person(i), tags, &n), 0);
    }
    // The driver's own walks, taken before closing.
    std::vector<host::Walk> walks;
    // walks[t] is later compared with entry t of people_tags(), so the walks must stay in the
    // order of the opened tags.
    for (int32_t t : tags)
        walks.push_back(host::walk_tag(h.table, t));
    ASSERT_EQ(host::close_table(h), 0);

    write_text(dir.file("table.pl"), PERL_TABLE);
    write_text(dir.file("tag.pl"), PERL_TAG);
    int code = 0;
    std::vector<std::string> rows =
        text_lines(run_command("perl " + dir.file("table.pl") + " " + base + ".dbf", &code));
    ASSERT_EQ(code, 0);
    ASSERT_EQ(rows.size(), static_cast<size_t>(TOTAL));
    // Record numbers start at 1 and the rows at 0. Row 0 has to read Name037|19510202|13.5|1|notes
    // of 1\r\nwith a second line, with the line break as visible backslash escapes.
    for (int i = 1; i <= TOTAL; ++i) {
        Person p = person(i);
        char salary[32];
        std::snprintf(salary, sizeof salary, "%g", p.salary);  // as Perl prints a number
        std::string expect = p.name + "|" + p.born + "|" + salary + "|" + (p.active == 'T' ? "1" : "0") + "|" +
                             "notes of " + std::to_string(i) + "\\r\\nwith a second line";
        EXPECT_EQ(rows[static_cast<size_t>(i - 1)], expect);
    }

    const auto& tag_defs = host::people_tags();
    for (size_t t = 0; t < tag_defs.size(); ++t) {
        SCOPED_TRACE(tag_defs[t].name);
        std::vector<std::string> entries =
            text_lines(run_command("perl " + dir.file("tag.pl") + " " + base + ".mdx " + tag_defs[t].name, &code));
        ASSERT_EQ(code, 0);
        ASSERT_EQ(entries.size(), walks[t].records.size());
        // Only the keys of BORN are left out of the byte comparison; its entries are still checked
        // by record number and order.
        bool character = tag_defs[t].name != "BORN";
        for (size_t k = 0; k < entries.size(); ++k) {
            size_t bar = entries[k].find('|');
            ASSERT_NE(bar, std::string::npos);
            // The record numbers must agree at each position, so records with equal keys must also
            // come in the same order in both programs.
            EXPECT_EQ(std::stoi(entries[k].substr(0, bar)), walks[t].records[k]) << "entry " << k;
            // The walk decodes every key after the first.
            if (character && k > 0) {
                std::string perl_key = from_hex(entries[k].substr(bar + 1));
                // Since the walk has no key for the first entry, its list is one behind: entry 1
                // is matched with keys[0].
                std::string driver_key = walks[t].keys[k - 1];
                // Trailing blanks are cut from both keys, so a difference in padding alone does
                // not count.
                while (!driver_key.empty() && driver_key.back() == ' ')
                    driver_key.pop_back();
                while (!perl_key.empty() && perl_key.back() == ' ')
                    perl_key.pop_back();
                EXPECT_EQ(perl_key, driver_key) << "entry " << k;
            }
        }
    }
}

// Prints each record of a table as name|qty|notes|deleted, with memo line
// breaks escaped, through one of the two Python readers.
constexpr const char* PY_DBF_READ = R"(
import sys, dbf
t = dbf.Table(sys.argv[1]); t.open(dbf.READ_ONLY)
for r in t:
    notes = (r.notes or '').replace('\r', '\\r').replace('\n', '\\n')
    print('%s|%d|%s|%d' % (r.name.rstrip(), r.qty, notes, 1 if dbf.is_deleted(r) else 0))
t.close()
)";
// Iterating a dbfread table yields only records that are not deleted, hence the constant 0 in the
// last column. A missing memo file raises an error instead of giving empty notes.
constexpr const char* PY_DBFREAD_READ = R"(
import sys, dbfread
for r in dbfread.DBF(sys.argv[1], load=True, ignore_missing_memofile=False):
    notes = (r['NOTES'] or '').replace('\r', '\\r').replace('\n', '\\n')
    print('%s|%d|%s|%d' % (r['NAME'].rstrip(), r['QTY'], notes, 0))
)";
// Records 1 to 5 get the names made1 to made5, the quantities 1 to 5 and the memos "python memo 1"
// to "python memo 5"; the test builds its first expected lines from the same pattern.
constexpr const char* PY_DBF_CREATE = R"(
import sys, dbf
t = dbf.Table(sys.argv[1], 'name C(20); qty N(5,0); notes M', dbf_type='db3')
t.open(dbf.READ_WRITE)
for i in range(1, 6):
    t.append(('made%d' % i, i, 'python memo %d' % i))
t.close()
)";

TEST_F(Peers, DBaseThreeTableWithMemosTakesWritesThatPythonReads)
{
    if (!have_command("/usr/bin/python3 -c 'import dbf, dbfread'"))
        GTEST_SKIP() << "python3-dbf and python3-dbfread are not installed";
    xdbtest::TempDir dir;
    std::string base = dir.file("legacy");
    write_text(dir.file("create.py"), PY_DBF_CREATE);
    write_text(dir.file("read_dbf.py"), PY_DBF_READ);
    write_text(dir.file("read_dbfread.py"), PY_DBFREAD_READ);
    int code = 0;
    run_command("/usr/bin/python3 " + dir.file("create.py") + " " + base + ".dbf", &code);
    ASSERT_EQ(code, 0);
    // The first byte of a table file tells its kind; 0x83 is dBASE III with memos. It is checked
    // again after the writes to show that the driver kept the format.
    ASSERT_EQ(xdbtest::read_file(base + ".dbf").at(0), 0x83);

    // An index for the table, made beside it by creating a scratch table
    // that names it.
    ASSERT_EQ(host::create_table(dir.file("scratch"), {{"NAME", 'C', 20, 0}}, {{"NAME", 20, {"NAME"}}}, false,
                                 (base + ".mdx").c_str()),
              0);
    Handles h;
    ASSERT_EQ(host::open_table(base, h, "NAME"), 0);
    host::Record r(h.table, 4);

    // The python-made memos read in the terminated layout.
    int16_t found = 0;
    // Record 2 was written by Python, and field 2 is NOTES, after NAME at 0 and QTY at 1.
    ASSERT_EQ(r.read(h.table, 2, &found), 0);
    char* text = nullptr;
    ASSERT_EQ(XDBFetchPersistentMemoField(h.memo, r.i32(2), &text, nullptr), 0);
    EXPECT_STREQ(text, "python memo 2");
    XDBFreePersistentMemoField(&text, 0, 0);

    // expect[n - 1] is the line for record n. Appends and updates below change this list in step
    // with the table.
    std::vector<std::string> expect;
    for (int i = 1; i <= 5; ++i)
        expect.push_back("made" + std::to_string(i) + "|" + std::to_string(i) + "|python memo " + std::to_string(i) +
                         "|0");
    // Appends with memos, short and spanning several blocks.
    for (int i = 6; i <= 9; ++i) {
        std::string name = "driver" + std::to_string(i);
        // The memo for i = 8 has 1500 + 2 + 3 = 1505 characters, so it needs three of the 512-byte
        // blocks of a dBASE III memo file.
        std::string notes = i == 8 ? std::string(1500, 'x') + "\r\nend" : "driver memo " + std::to_string(i);
        double qty = i * 10;
        ASSERT_EQ(host::put_text(h.table, h.memo, "NAME", 'C', name), 0);
        ASSERT_EQ(host::put_number(h.table, "QTY", qty), 0);
        ASSERT_EQ(host::put_text(h.table, h.memo, "NOTES", 'M', notes), 0);
        int32_t n = 0;
        ASSERT_EQ(XDBInsertRecordAndTag(h.table, nullptr, &n, 0, h.tag, 0), 0);
        // The new records must carry on the numbering after the five that Python made, so the
        // first append is record 6.
        ASSERT_EQ(n, i);
        // The scripts print carriage return and line feed as backslash escapes, so the expected
        // line needs them in that form too.
        std::string escaped = i == 8 ? std::string(1500, 'x') + "\\r\\nend" : notes;
        expect.push_back(name + "|" + std::to_string(i * 10) + "|" + escaped + "|0");
    }
    // Updates of a python record and of a driver record, memo included.
    for (int n : {3, 7}) {
        // QTY is not put again, and the expected line keeps its old value: 3 for record 3 and 70
        // for record 7.
        ASSERT_EQ(r.read(h.table, n, &found), 0);
        ASSERT_EQ(host::put_text(h.table, h.memo, "NAME", 'C', "updated" + std::to_string(n)), 0);
        ASSERT_EQ(host::put_text(h.table, h.memo, "NOTES", 'M', "new memo " + std::to_string(n)), 0);
        int32_t status = XDBUpdateRecord(h.table, h.tag, nullptr, n, 0);
        // Any status that is not negative passes here, whereas the inserts above must return 0.
        EXPECT_GE(status, 0);
        std::string& e = expect[static_cast<size_t>(n - 1)];
        // The first step replaces the text before the first bar: "made3|3|python memo 3|0" becomes
        // "updated3|3|python memo 3|0". The second keeps everything through the second bar,
        // "updated3|3|", and adds "new memo 3|0".
        e = "updated" + std::to_string(n) + e.substr(e.find('|'));
        e = e.substr(0, e.find('|', e.find('|') + 1) + 1) + "new memo " + std::to_string(n) + "|0";
    }
    ASSERT_EQ(host::close_table(h), 0);
    EXPECT_EQ(xdbtest::read_file(base + ".dbf").at(0), 0x83) << "still a dBASE III table";

    std::string by_dbf = run_command("/usr/bin/python3 " + dir.file("read_dbf.py") + " " + base + ".dbf", &code);
    ASSERT_EQ(code, 0) << by_dbf;
    std::string by_dbfread =
        run_command("/usr/bin/python3 " + dir.file("read_dbfread.py") + " " + base + ".dbf", &code);
    ASSERT_EQ(code, 0) << by_dbfread;
    // Both readers must print the same text, so comparing one of them with the expected lines
    // covers the other as well.
    EXPECT_EQ(by_dbf, by_dbfread);
    EXPECT_EQ(text_lines(by_dbf), expect);
}

}  // namespace
