// Other dBASE programs, run as black boxes, read what import writes: a CSV
// with every field type (text in code page 1252 with characters beyond
// ASCII, integers and decimals with signs, dates, logicals, memos of several
// lines) imported into a new table, then read by python3-dbfread,
// python3-dbf and Perl's XBase, each value as the CSV gave it.
#include <cstdio>
#include <fstream>
#include <string>

#include "support/peer_commands.h"
#include "support/test_support.h"

namespace {

using xdbtest::have_command;
using xdbtest::run_command;

std::string
quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void
write_text(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Each record as NAME|QTY|AMOUNT|BORN|OK[|NOTE]: numbers with their field's
// decimals, dates YYYY-MM-DD, logicals T/F, texts without trailing blanks
// and with line breaks as \r and \n. The code page is the one the table's
// language-driver byte names. python3-dbfread takes a counted memo's length
// without its 8-byte prefix and so reads 8 bytes past the text, the zeros of
// the block's rest here; they are dropped.
constexpr const char* PYTHON_READER = R"(
import sys
which, path = sys.argv[1], sys.argv[2]
decimals = {'QTY': 0, 'AMOUNT': 2}
def show(name, v):
    if v is None: return ''
    if isinstance(v, bool): return 'T' if v else 'F'
    if hasattr(v, 'isoformat'): return v.isoformat()
    if isinstance(v, (int, float)) or type(v).__name__ == 'Decimal': return '%.*f' % (decimals[name], v)
    return str(v).rstrip('\0').rstrip().replace('\r', '\\r').replace('\n', '\\n')
if which == 'dbfread':
    import dbfread
    for r in dbfread.DBF(path, char_decode_errors='strict'):
        print('|'.join(show(k, v) for k, v in r.items()))
else:
    import dbf
    t = dbf.Table(path)
    t.open(dbf.READ_ONLY)
    for r in t:
        print('|'.join(show(k.upper(), r[k]) for k in t.field_names))
    t.close()
)";

constexpr const char* PERL_READER = R"(
use strict; use XBase; use Encode;
binmode STDOUT, ':utf8';
my $t = new XBase $ARGV[0] or die XBase->errstr;
my @types = $t->field_types; my @decimals = $t->field_decimals;
for my $i (0 .. $t->last_record) {
    my ($deleted, @v) = $t->get_record($i);
    next if $deleted;
    for my $k (0 .. $#v) {
        my $x = $v[$k];
        if (!defined $x) { $x = ''; }
        elsif ($types[$k] eq 'N') { $x = sprintf('%.*f', $decimals[$k], $x); }
        elsif ($types[$k] eq 'D') { $x =~ s/^(\d{4})(\d\d)(\d\d)$/$1-$2-$3/; }
        elsif ($types[$k] eq 'L') { $x = $x ? 'T' : 'F'; }
        else { $x = decode('cp1252', $x); $x =~ s/\s+$//; $x =~ s/\r/\\r/g; $x =~ s/\n/\\n/g; }
        $v[$k] = $x;
    }
    print join('|', @v), "\n";
}
)";

TEST(ImportPeers, OtherProgramsReadWhatImportWrites)
{
    const bool python = have_command("/usr/bin/python3 -c 'import dbf, dbfread'");
    const bool perl = have_command("perl -MXBase -MEncode -e 1");
    if (!python && !perl)
        GTEST_SKIP() << "neither python3-dbf with python3-dbfread nor libdbd-xbase-perl is installed";
    xdbtest::TempDir dir;
    write_text(dir.file("read.py"), PYTHON_READER);
    write_text(dir.file("read.pl"), PERL_READER);

    struct Row {
        std::string csv;       // the CSV line without its memo
        std::string memo_csv;  // the memo cell as the CSV holds it
        std::string read;      // what a reader prints without the memo
        std::string memo;      // the memo as printed
    };
    const Row rows[] = {
        {"Müller Straße,12,-1234.56,1969-07-20,T", "\"Zeile eins\r\nZeile zwei: Grüße, €5\"",
         "Müller Straße|12|-1234.56|1969-07-20|T", "Zeile eins\\r\\nZeile zwei: Grüße, €5"},
        {"Peña,-7,0.05,2000-02-29,F", "short", "Peña|-7|0.05|2000-02-29|F", "short"},
        {"\"Café \"\"Zürich\"\"\",0,99999.99,2024-12-31,T", "ÆØÅ æøå",
         "Café \"Zürich\"|0|99999.99|2024-12-31|T", "ÆØÅ æøå"},
    };
    // With memos the table is of version 0x8B, which python3-dbf does not
    // read ("dBase IV w/memos not supported"); it reads the same rows in a
    // table without the memo column (version 0x03).
    std::string with_memo = "NAME:C:20,QTY:N:5:0,AMOUNT:N:10:2,BORN:D,OK:L,NOTE:M\n";
    std::string without_memo = "NAME:C:20,QTY:N:5:0,AMOUNT:N:10:2,BORN:D,OK:L\n";
    std::string expected_with, expected_without;
    for (const Row& row : rows) {
        with_memo += row.csv + "," + row.memo_csv + "\n";
        without_memo += row.csv + "\n";
        expected_with += row.read + "|" + row.memo + "\n";
        expected_without += row.read + "\n";
    }
    write_text(dir.file("memo.csv"), with_memo);
    write_text(dir.file("plain.csv"), without_memo);
    const std::string tool = quote(XDB_TOOL_PATH);
    for (const char* name : {"memo", "plain"}) {
        int code = 0;
        std::string out = run_command(tool + " import " + quote(dir.file(std::string(name) + ".dbf")) + " " +
                                  quote(dir.file(std::string(name) + ".csv")) +
                                  " --create-from-header --encoding cp1252 --no-progress 2>&1",
                              &code);
        ASSERT_EQ(code, 0) << out;
    }

    struct Reader {
        const char* name;
        bool present;
        std::string command;  // the table's path follows
        const char* table;
        const std::string* expected;
    };
    const Reader readers[] = {
        {"python3-dbfread", python, "/usr/bin/python3 " + quote(dir.file("read.py")) + " dbfread ", "memo",
         &expected_with},
        {"python3-dbfread without memos", python, "/usr/bin/python3 " + quote(dir.file("read.py")) + " dbfread ",
         "plain", &expected_without},
        {"python3-dbf", python, "/usr/bin/python3 " + quote(dir.file("read.py")) + " dbf ", "plain",
         &expected_without},
        {"XBase", perl, "perl " + quote(dir.file("read.pl")) + " ", "memo", &expected_with},
        {"XBase without memos", perl, "perl " + quote(dir.file("read.pl")) + " ", "plain", &expected_without},
    };
    for (const Reader& reader : readers) {
        SCOPED_TRACE(reader.name);
        if (!reader.present)
            continue;
        int code = 0;
        std::string out =
            run_command(reader.command + quote(dir.file(std::string(reader.table) + ".dbf")) + " 2>&1", &code);
        EXPECT_EQ(code, 0) << out;
        EXPECT_EQ(out, *reader.expected);
    }
}

}  // namespace
