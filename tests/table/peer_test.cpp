// Interoperability with other dBASE readers and writers installed from the
// system's packages, run as separate programs: tables this engine writes are
// read by them field for field, and tables they write are read here.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "memo/memo.h"
#include "table_fixture.h"

using namespace tabletest;

namespace {

// Every peer prints one line per record: the deletion flag (0 or 1) and
// then each field, separated by "|": text without trailing blanks, numbers
// with four decimals, dates as yyyymmdd (empty when blank), logicals as T, F
// or ? when unknown.
constexpr const char* PYTHON_DBFREAD = R"(
import sys
from dbfread import DBF
def show(v):
    if v is None: return ''
    if isinstance(v, bool): return 'T' if v else 'F'
    if isinstance(v, (int, float)): return '%.4f' % v
    if hasattr(v, 'strftime'): return v.strftime('%Y%m%d')
    return str(v).rstrip(' ')
t = DBF(sys.argv[1], load=True)
for deleted, records in ((0, t.records), (1, t.deleted)):
    for r in records:
        values = [show(v) if not (f.type == 'L' and v is None) else '?' for f, v in zip(t.fields, r.values())]
        print('|'.join([str(deleted)] + values))
)";

// This script walks the table in record order and asks for the deletion flag of each record. Field
// kinds may arrive as numbers or as characters, so they are turned into one-letter strings before
// they are compared. The logical kind is tested before None, because an unknown logical must print
// "?" while other empty values print nothing.
constexpr const char* PYTHON_DBF = R"(
import sys
import dbf
def show(v, kind):
    if kind == 'L': return '?' if v is None else ('T' if v else 'F')
    if v is None: return ''
    if kind == 'N' or kind == 'F': return '%.4f' % float(v)
    if kind == 'D': return v.strftime('%Y%m%d')
    return str(v).rstrip(' ')
t = dbf.Table(sys.argv[1])
t.open(dbf.READ_ONLY)
kinds = [t.field_info(n)[0] for n in t.field_names]
kinds = [chr(k) if isinstance(k, int) else str(k) for k in kinds]
for r in t:
    values = [show(r[n], k) for n, k in zip(t.field_names, kinds)]
    print('|'.join(['1' if dbf.is_deleted(r) else '0'] + values))
t.close()
)";

// Records are numbered from 0 to last_record inclusive, and get_record returns the deletion flag
// ahead of the values. Logicals are handled before the test for undefined values, so that an
// unknown one prints "?" and not an empty field. Dates need no conversion and pass through as
// text.
constexpr const char* PERL_XBASE = R"(
use XBase;
my $t = XBase->new($ARGV[0]) or die XBase->errstr;
my @types = map { $t->field_type($_) } $t->field_names;
for my $i (0 .. $t->last_record) {
    my ($deleted, @values) = $t->get_record($i);
    my @shown;
    for my $k (0 .. $#values) {
        my ($v, $type) = ($values[$k], $types[$k]);
        if ($type eq 'L') { push @shown, !defined $v ? '?' : ($v ? 'T' : 'F'); next; }
        if (!defined $v) { push @shown, ''; next; }
        if ($type eq 'N' || $type eq 'F') { push @shown, sprintf('%.4f', $v); next; }
        $v =~ s/ +$//;
        push @shown, $v;
    }
    print join('|', ($deleted ? 1 : 0), @shown), "\n";
}
)";

// The two capability flags keep a test from blaming this engine for a limit of the peer: a table
// that the peer cannot read is not shown to it.
struct Peer {
    const char* package;
    const char* check;       // a command that succeeds when the peer is there
    const char* interpreter;
    const char* script;
    bool reads_dbase4;     // 0x8B tables
    bool reads_long_text;  // character fields above 255 bytes
};

// Only the Perl reader is given 0x8B tables, so without it that version goes unchecked by a peer.
const Peer PEERS[] = {
    {"python3-dbfread", "/usr/bin/python3 -c 'import dbfread' 2>/dev/null", "/usr/bin/python3", PYTHON_DBFREAD, false, true},
    {"python3-dbf", "/usr/bin/python3 -c 'import dbf' 2>/dev/null", "/usr/bin/python3", PYTHON_DBF, false, false},
    {"libdbd-xbase-perl", "perl -MXBase -e 1 2>/dev/null", "perl", PERL_XBASE, true, true},
};

// The check runs through the shell, which returns a nonzero status both when the interpreter is
// missing and when the module does not load. Either way the peer counts as not installed.
bool
available(const Peer& peer)
{
    return std::system(peer.check) == 0;
}

// Runs a shell command and returns what it wrote to standard output; a caller that wants error
// messages too adds 2>&1. The exit code is -1 when the command could not be started or did not end
// by a normal exit, for example when a signal stopped it.
std::string
run(const std::string& command, int* exit_code)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        *exit_code = -1;
        return output;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    // pclose waits for the command to end. Its result is a wait status and has to be decoded
    // before it can be compared with 0.
    int status = ::pclose(pipe);
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

// Splits text into lines and sorts them. The order has to be evened out because one peer prints
// the live records first and the deleted ones after them, while the others keep the order of the
// table. "b\na\n" gives "a" and "b", and a last line without a newline is kept.
std::vector<std::string>
sorted_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

class PeerTest : public TableTest {
protected:
    // The records as the peer sees them, sorted.
    std::vector<std::string> peer_read(const Peer& peer, const std::string& table)
    {
        // The script goes into a file of its own in the test's directory, so its quotes and dollar
        // signs never pass through the shell.
        std::string script = path(std::string("peer-") + peer.package);
        std::vector<uint8_t> bytes(peer.script, peer.script + std::strlen(peer.script));
        xdbtest::write_file(script, bytes);
        int exit_code = 0;
        // With error output merged in, a failing peer shows its reason in the message below. A
        // warning printed by a successful peer would also end up among the compared lines.
        std::string output = run(std::string(peer.interpreter) + " " + script + " " + table + " 2>&1", &exit_code);
        EXPECT_EQ(exit_code, 0) << output;
        return sorted_lines(output);
    }

    // Takes one value for each field, in field order: C strings for text, dates and logicals, and
    // pointers to double for numbers. A failed ASSERT in here records the failure but only leaves
    // this helper, so the calling test goes on.
    void append(int32_t handle, const std::vector<const void*>& values, bool deleted = false)
    {
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_GE(dbf_put_field(handle, static_cast<int32_t>(i), values[i]), 0) << i;
        int32_t record = 0;
        ASSERT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_APPEND), 0);
        // The deletion needs the record number that the append has just returned.
        if (deleted)
            ASSERT_EQ(dbf_delete_record(handle, record), 0);
    }
};

TEST_F(PeerTest, PeersReadTablesWrittenHere)
{
    // Scheme 2 without memo fields writes a version 0x03 table with an F field.
    int32_t handle = create_open({field("NAME", 'C', 12), field("QTY", 'N', 8, 2), field("RATE", 'F', 12, 4),
                                  field("BORN", 'D'), field("OK", 'L')},
                                 2, 2, "engine.dbf");
    // These numbers fit the decimals of their fields, so they come back unchanged in the peers'
    // four-decimal output: -0.0625 fills all four decimals of RATE.
    double q1 = 3.25, q2 = -12.5, q3 = 0, r1 = 1.5, r2 = -0.0625, r3 = 1234.5678;
    append(handle, {"alpha", &q1, &r1, "19991231", "T"});
    append(handle, {"beta", &q2, &r2, "", "F"}, true);
    append(handle, {"gamma delta", &q3, &r3, "20240229", "?"});
    ASSERT_EQ(dbf_close(handle), 0);
    ASSERT_EQ(xdbtest::read_file(path("engine.dbf"))[0], 0x03);
    // Sorted in the same way as the peers' output, so the two lists compare equal whatever order a
    // peer prints in.
    const std::vector<std::string> expected = sorted_lines(
        "0|alpha|3.2500|1.5000|19991231|T\n"
        "1|beta|-12.5000|-0.0625||F\n"
        "0|gamma delta|0.0000|1234.5678|20240229|?\n");

    // Scheme 6 allows a character field of 300 bytes.
    handle = create_open({field("LONGTEXT", 'C', 300), field("N", 'N', 3)}, 6, 6, "long.dbf");
    std::string long_text;
    for (int i = 0; i < 30; ++i)
        long_text += "0123456789"[i % 10] + std::string("abcdefgh") + "|"[0];
    // The loop builds 30 groups of 10 characters. The last one is replaced by "Z", so a reader
    // that drops or shifts the end of the 300 characters is noticed.
    long_text = long_text.substr(0, 299) + "Z";
    // The bar separates fields in the peers' output, so it must not occur inside the text.
    std::replace(long_text.begin(), long_text.end(), '|', '-');
    double n = 7;
    append(handle, {long_text.c_str(), &n});
    ASSERT_EQ(dbf_close(handle), 0);
    const std::vector<std::string> expected_long = {"0|" + long_text + "|7.0000"};

    int found = 0;
    for (const Peer& peer : PEERS) {
        SCOPED_TRACE(peer.package);
        if (!available(peer)) {
            std::printf("peer %s is not installed; install the package to run this check\n", peer.package);
            continue;
        }
        ++found;
        EXPECT_EQ(peer_read(peer, path("engine.dbf")), expected);
        // The packaged python3-dbf refuses character fields above 255 bytes.
        if (peer.reads_long_text)
            EXPECT_EQ(peer_read(peer, path("long.dbf")), expected_long);
    }
    // With no peer installed nothing was compared, so the test reports itself as skipped and not
    // as passed. The checks on the engine's own calls above have run all the same.
    if (found == 0)
        GTEST_SKIP() << "no peer installed (python3-dbfread, python3-dbf, libdbd-xbase-perl)";
}

TEST_F(PeerTest, PeersReadMemoTableVersions)
{
    struct Case {
        uint32_t scheme;
        uint8_t version;
    };
    // The memo field holds no memo (a blank block number); an empty memo file
    // stands beside the table, as the peers expect one.
    for (const Case& c : {Case{1, 0x83}, Case{2, 0x8B}}) {
        SCOPED_TRACE(c.scheme);
        int32_t handle = create_open({field("NAME", 'C', 8), field("NOTE", 'M'), field("QTY", 'N', 4)}, c.scheme,
                                     c.scheme, "memo.dbf");
        double q = 12;
        // Field 1, the memo, is left unset, which gives the blank block number.
        ASSERT_EQ(dbf_put_field(handle, 0, "first"), 0);
        ASSERT_EQ(dbf_put_field(handle, 2, &q), 0);
        int32_t record = 0;
        ASSERT_EQ(dbf_write_record(handle, nullptr, &record, DBF_WRITE_APPEND), 0);
        ASSERT_EQ(dbf_close(handle), 0);
        ASSERT_EQ(xdbtest::read_file(path("memo.dbf"))[0], c.version);
        // The memo file has the table's base name with another extension, and it has to exist
        // before the first peer opens the table.
        ASSERT_EQ(dbt_create(path("memo.dbt").c_str(), 1, c.scheme == 2 ? 2 : 1), 0);
        for (const Peer& peer : PEERS) {
            SCOPED_TRACE(peer.package);
            if ((c.version == 0x8B && !peer.reads_dbase4) || !available(peer))
                continue;
            // The two bars side by side are the empty memo.
            EXPECT_EQ(peer_read(peer, path("memo.dbf")), std::vector<std::string>{"0|first||12.0000"});
        }
    }
}

TEST_F(PeerTest, TablesWrittenByPeersReadHere)
{
    struct Writer {
        const char* package;
        const char* check;
        const char* command;  // %s: the table's path
    };
    // Both commands write the same three rows and delete the second, which each library counts as
    // number 1. They differ in the third date: Python leaves it empty, Perl stores 20240229. The
    // shell quoting differs too: the Perl code stands in single quotes so that the shell does not
    // expand its $ names, and the Python code in double quotes because it uses single quotes
    // itself.
    const Writer writers[] = {
        {"python3-dbf", "/usr/bin/python3 -c 'import dbf' 2>/dev/null",
         "/usr/bin/python3 -c \"\n"
         "import sys, datetime, dbf\n"
         "t = dbf.Table(sys.argv[1], 'name C(10); qty N(6,2); born D; ok L', dbf_type='db3')\n"
         "t.open(dbf.READ_WRITE)\n"
         "t.append(('alpha', 3.25, datetime.date(1999, 12, 31), True))\n"
         "t.append(('beta', -12.5, datetime.date(2000, 1, 5), False))\n"
         "t.append(('gamma', 0, None, None))\n"
         "dbf.delete(t[1])\n"
         "t.close()\n"
         "\" %s"},
        {"libdbd-xbase-perl", "perl -MXBase -e 1 2>/dev/null",
         "perl -MXBase -e '\n"
         "my $t = XBase->create(name => $ARGV[0], version => 3, field_names => [qw(NAME QTY BORN OK)],\n"
         "    field_types => [qw(C N D L)], field_lengths => [10, 6, 8, 1], field_decimals => [0, 2, 0, 0])\n"
         "    or die XBase->errstr;\n"
         "$t->set_record(0, \"alpha\", 3.25, \"19991231\", 1);\n"
         "$t->set_record(1, \"beta\", -12.5, \"20000105\", 0);\n"
         "$t->delete_record(1);\n"
         "$t->set_record(2, \"gamma\", 0, \"20240229\", undef);\n"
         "$t->close;' %s"},
    };
    int found = 0;
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.package);
        if (std::system(w.check) != 0) {
            std::printf("peer %s is not installed; install the package to run this check\n", w.package);
            continue;
        }
        ++found;
        std::string table_path = path(std::string(w.package) + ".dbf");
        char command[2048];
        // The command text is itself the format string, so it may contain no percent sign other
        // than the %s for the path. The path comes last, so a command too long for the buffer
        // would lose part of it.
        std::snprintf(command, sizeof command, w.command, table_path.c_str());
        int exit_code = 0;
        std::string output = run(std::string(command) + " 2>&1", &exit_code);
        ASSERT_EQ(exit_code, 0) << output;

        int32_t handle = -1;
        // A warning is accepted, as a peer may end its file differently. Opening read-only keeps
        // the check from changing the peer's file.
        ASSERT_GE(dbf_open(&handle, table_path.c_str(), 2 | OPEN_READ_ONLY, nullptr), 0);
        uint32_t count = 0;
        ASSERT_EQ(dbf_record_count(handle, &count), 0);
        ASSERT_EQ(count, 3u);
        struct Row {
            Status read;
            const char* name;
            double qty;
            const char* born;
            uint8_t ok;  // 0xEE: not recognised (left as it was)
        };
        // Tells the writers apart by the first letter of the package name; another writer starting
        // with "l" would be taken for the Perl one.
        const bool from_perl = w.package[0] == 'l';
        // Text comes back padded to the field's 10 characters, and an empty date as 8 blanks.
        const Row rows[] = {{0, "alpha     ", 3.25, "19991231", 1},
                            {XDB_W_RECORD_DELETED, "beta      ", -12.5, "20000105", 0},
                            {0, "gamma     ", 0, from_perl ? "20240229" : "        ", 0xEE}};
        for (int32_t n = 1; n <= 3; ++n) {
            SCOPED_TRACE(n);
            const Row& row = rows[n - 1];
            EXPECT_EQ(dbf_read_record(handle, nullptr, n), row.read);
            char name[16] = {};
            // Neither 99 nor the 0xEE below is a value that the peers stored, so a field that was
            // not written shows up. For the third record this is the expected result for the
            // logical: 0xEE has to survive.
            double qty = 99;
            char born[16] = {};
            uint8_t ok = 0xEE;
            EXPECT_EQ(dbf_get_field(handle, 0, name), 0);
            EXPECT_EQ(dbf_get_field(handle, 1, &qty), 0);
            // An empty date and an unknown logical may give a warning, so these two calls only
            // have to avoid an error.
            EXPECT_GE(dbf_get_field(handle, 2, born), 0);
            EXPECT_GE(dbf_get_field(handle, 3, &ok), 0);
            EXPECT_STREQ(name, row.name);
            // Exact comparison works because 3.25, -12.5 and 0 have exact binary representations.
            EXPECT_EQ(qty, row.qty);
            EXPECT_STREQ(born, row.born);
            EXPECT_EQ(ok, row.ok);
        }
        EXPECT_EQ(dbf_close(handle), 0);
    }
    if (found == 0)
        GTEST_SKIP() << "no peer installed (python3-dbf, libdbd-xbase-perl)";
}

TEST_F(PeerTest, PerlVersion4TablesAreRefused)
{
    if (std::system("perl -MXBase -e 1 2>/dev/null") != 0)
        GTEST_SKIP() << "libdbd-xbase-perl is not installed";
    std::string table_path = path("perl4.dbf");
    std::string command = "perl -MXBase -e '"
                          "my $t = XBase->create(name => $ARGV[0], version => 4, field_names => [qw(NAME NOTE)],"
                          " field_types => [qw(C M)], field_lengths => [10, 10], field_decimals => [0, 0])"
                          " or die XBase->errstr; $t->set_record(0, \"alpha\", \"text\"); $t->close;' " +
                          table_path + " 2>&1";
    int exit_code = 0;
    std::string output = run(command, &exit_code);
    ASSERT_EQ(exit_code, 0) << output;
    std::vector<uint8_t> image = xdbtest::read_file(table_path);
    // Stops here when the file could not be read, since the next check looks at its first byte.
    ASSERT_FALSE(image.empty());
    // Shows why the open must fail: with bits 0 and 1 both clear, the version byte is not one this
    // engine accepts. Should the Perl library ever write another byte, this check fails first and
    // explains the change.
    EXPECT_EQ(image[0] & 3, 0) << static_cast<int>(image[0]);
    // Starts at 5, so the -1 checked below must come from the refused open.
    int32_t handle = 5;
    EXPECT_EQ(dbf_open(&handle, table_path.c_str(), 2, nullptr), XDB_E_DBF_VERSION);
    EXPECT_EQ(handle, -1);
}

}  // namespace
