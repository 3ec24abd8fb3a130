// Memo files shared with other dBASE programs, run as black boxes through
// their command-line interfaces: the Perl XBase module (libdbd-xbase-perl)
// for both layouts, python3-dbf and python3-dbfread for the terminated one.
// Memos the engine writes must read back identically through the peers,
// and memos the peers write must read back identically through the engine.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "memo_helpers.h"

using namespace memotest;

namespace {

std::string
hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Runs a script with its interpreter and hands back what it printed, one
// entry per line; *status is the exit status.
std::vector<std::string>
run_script(const std::string& interpreter, const std::string& script_path, const std::string& script,
           const std::string& argument, int* status)
{
    {
        std::ofstream out(script_path);
        out << script;
    }
    std::string command = interpreter + " '" + script_path + "' '" + argument + "' 2>&1";
    std::vector<std::string> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        *status = -1;
        return lines;
    }
    std::string text;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    *status = ::pclose(pipe);
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

bool
peer_present(const std::string& probe)
{
    return std::system((probe + " >/dev/null 2>&1").c_str()) == 0;
}

const char* const PERL = "perl";
const char* const PYTHON = "/usr/bin/python3";
const char* const PERL_PROBE = "perl -MXBase -e 1";
const char* const DBF_PROBE = "/usr/bin/python3 -c 'import dbf'";
const char* const DBFREAD_PROBE = "/usr/bin/python3 -c 'import dbfread'";

// A table NAME C(10), NOTE M(10): version byte, today's date, one record
// per memo block (0 leaves the memo field blank).
Bytes
table_image(uint8_t version, const std::vector<int32_t>& blocks)
{
    constexpr uint16_t header_length = 32 + 2 * 32 + 1;
    constexpr uint16_t record_length = 1 + 10 + 10;
    Bytes b(header_length, 0);
    b[0] = version;
    b[1] = 126;
    b[2] = 12;
    b[3] = 22;
    put_u32le(b.data() + 4, static_cast<uint32_t>(blocks.size()));
    put_u16le(b.data() + 8, header_length);
    put_u16le(b.data() + 10, record_length);
    auto field = [&](size_t at, const char* name, char type) {
        std::memcpy(b.data() + at, name, std::strlen(name));
        b[at + 11] = static_cast<uint8_t>(type);
        b[at + 16] = 10;
    };
    field(32, "NAME", 'C');
    field(64, "NOTE", 'M');
    b[96] = 0x0D;
    for (size_t r = 0; r < blocks.size(); ++r) {
        char record[record_length + 1];
        std::snprintf(record, sizeof record, " %-10s%10s", ("row" + std::to_string(r)).c_str(),
                      blocks[r] ? std::to_string(blocks[r]).c_str() : "");
        b.insert(b.end(), record, record + record_length);
    }
    b.push_back(0x1A);
    return b;
}

// Memo texts for both layouts: printable, several lines, lengths around
// the block boundaries of both layouts.
std::vector<Bytes>
sample_texts()
{
    std::vector<Bytes> texts;
    auto prose = [](size_t length, int seed) {
        static const char* words[] = {"memo", "block", "table", "field", "record", "index", "text", "line"};
        std::string s;
        for (int i = 0; s.size() < length; ++i) {
            s += words[(i * 5 + seed) % 8];
            s += (i % 9 == 8) ? "\r\n" : " ";
        }
        s.resize(length);
        if (s.back() == ' ' || s.back() == '\r' || s.back() == '\n')
            s.back() = '.';
        return bytes_of(s);
    };
    texts.push_back(bytes_of("short text"));
    texts.push_back(prose(504, 1));    // counted: fills one 512-byte block
    texts.push_back(prose(510, 2));    // terminated: fills one block with its end
    texts.push_back(prose(3000, 3));
    texts.push_back(prose(4088, 4));   // counted: fills one 4,096-byte block
    texts.push_back(prose(20000, 5));
    return texts;
}

class MemoInterop : public MemoFixture {
protected:
    // Writes the texts as memos, then rewrites some of them (in place and
    // moved) so that the blocks the table refers to are scattered; returns
    // the final block of every memo.
    std::vector<int32_t> write_memos(int32_t blocks, int32_t kind, const char* name,
                                     const std::vector<Bytes>& texts)
    {
        std::vector<int32_t> placed;
        EXPECT_EQ(dbt_create(path(name).c_str(), blocks, kind), 0);
        EXPECT_EQ(dbt_open(&handle, path(name).c_str(), static_cast<uint32_t>(kind)), 0);
        for (size_t i = 0; i < texts.size(); ++i) {
            int32_t block = 0;
            Bytes first = i % 2 ? bytes_of("placeholder") : Bytes(700 + i, 'p');
            EXPECT_EQ(write_raw(handle, &block, first), 0);
            placed.push_back(block);
        }
        for (size_t i = 0; i < texts.size(); ++i)
            EXPECT_EQ(write_raw(handle, &placed[i], texts[i], DBT_WRITE_REWRITE), 0);
        close();
        return placed;
    }

    void expect_peer_reads(const char* interpreter, const char* script, const std::string& table,
                           const std::vector<Bytes>& texts)
    {
        int status = 0;
        std::vector<std::string> lines = run_script(interpreter, dir.file("reader"), script, table, &status);
        ASSERT_EQ(status, 0) << (lines.empty() ? "" : lines.back());
        ASSERT_EQ(lines.size(), texts.size());
        for (size_t i = 0; i < texts.size(); ++i)
            EXPECT_EQ(lines[i], hex(texts[i])) << "record " << i;
    }

    // Reads every memo the peer's table refers to through the engine.
    void expect_engine_reads(const std::string& table, const std::string& memo, uint32_t kind,
                             const std::vector<Bytes>& texts)
    {
        TableMemos memos = table_memo_blocks(table);
        ASSERT_EQ(memos.records.size(), texts.size());
        ASSERT_EQ(dbt_open(&handle, memo.c_str(), kind), 0);
        for (size_t i = 0; i < texts.size(); ++i) {
            SCOPED_TRACE("record " + std::to_string(i));
            ReadResult raw = read_raw(handle, memos.records[i][0]);
            ASSERT_EQ(raw.status, 0);
            EXPECT_EQ(raw.bytes, texts[i]);
            // The texts carry no soft returns and no zero bytes: the text
            // read without soft returns gives them whole too.
            bool plain = std::find(texts[i].begin(), texts[i].end(), 0) == texts[i].end() &&
                         std::find(texts[i].begin(), texts[i].end(), 0x8D) == texts[i].end();
            if (!plain)
                continue;
            ReadResult text = read_text(handle, memos.records[i][0], DBT_READ_NO_SOFT_RETURNS);
            ASSERT_EQ(text.status, 0);
            EXPECT_EQ(text.bytes, texts[i]);
        }
        close();
    }
};

// Each reader prints the hex bytes of every record's NOTE, one per line.
const char* const PERL_READER = R"(
use strict; use XBase;
my $t = XBase->new(name => $ARGV[0]) or die XBase->errstr;
for my $i (0 .. $t->last_record) {
    my (undef, undef, $note) = $t->get_record($i);
    print unpack("H*", defined $note ? $note : ""), "\n";
}
)";
const char* const DBF_READER = R"(
import sys, dbf
t = dbf.Table(sys.argv[1])
t.open(dbf.READ_ONLY)
for r in t:
    print(r.note.encode('latin-1').hex())
t.close()
)";
const char* const DBFREAD_READER = R"(
import sys, dbfread
for r in dbfread.DBF(sys.argv[1], encoding='latin-1', char_decode_errors='strict'):
    print(r['NOTE'].encode('latin-1').hex())
)";

TEST_F(MemoInterop, CountedMemosReadByPerl)
{
    if (!peer_present(PERL_PROBE))
        GTEST_SKIP() << "needs libdbd-xbase-perl";
    std::vector<Bytes> texts = sample_texts();
    texts.push_back({0x00, 0x1A, 0x1A, 0xFF, 0x8D, 0x0A, 0x00});  // binary bytes survive the counted layout
    for (int32_t blocks : {1, 8}) {
        SCOPED_TRACE(blocks * 512);
        std::string name = "iv" + std::to_string(blocks);
        std::vector<int32_t> placed = write_memos(blocks, 2, (name + ".dbt").c_str(), texts);
        xdbtest::write_file(dir.file(name + ".dbf"), table_image(0x8B, placed));
        expect_peer_reads(PERL, PERL_READER, dir.file(name + ".dbf"), texts);
    }
}

TEST_F(MemoInterop, TerminatedMemosReadByAllPeers)
{
    std::vector<Bytes> texts = sample_texts();
    std::vector<int32_t> placed = write_memos(1, 1, "iii.dbt", texts);
    xdbtest::write_file(dir.file("iii.dbf"), table_image(0x83, placed));
    struct Peer {
        const char* package;
        const char* probe;
        const char* interpreter;
        const char* script;
    };
    const Peer peers[] = {
        {"libdbd-xbase-perl", PERL_PROBE, PERL, PERL_READER},
        {"python3-dbf", DBF_PROBE, PYTHON, DBF_READER},
        {"python3-dbfread", DBFREAD_PROBE, PYTHON, DBFREAD_READER},
    };
    for (const Peer& peer : peers) {
        SCOPED_TRACE(peer.package);
        if (!peer_present(peer.probe))
            GTEST_SKIP() << "needs " << peer.package;
        expect_peer_reads(peer.interpreter, peer.script, dir.file("iii.dbf"), texts);
    }
}

// Writers: each creates NAME C(10), NOTE M with one record per text; the
// texts arrive as hex, one per line of the file named by the argument.
const char* const PERL_WRITER = R"(
use strict; use XBase;
my ($list, $version, $table) = split /,/, $ARGV[0];
open my $in, '<', $list or die;
my @texts = map { chomp; pack("H*", $_) } <$in>;
my $t = XBase->create(name => $table, version => $version,
    field_names => ["NAME", "NOTE"], field_types => ["C", "M"],
    field_lengths => [10, 10], field_decimals => [0, 0]) or die XBase->errstr;
for my $i (0 .. $#texts) { $t->set_record($i, "row$i", $texts[$i]) or die $t->errstr; }
# A rewrite of the first memo, as an editing program would make.
$t->set_record(0, "row0", $texts[0]) or die $t->errstr;
$t->close;
)";
const char* const DBF_WRITER = R"(
import sys, dbf
texts, table = sys.argv[1].split(',')
t = dbf.Table(table, 'NAME C(10); NOTE M', dbf_type='db3')
t.open(dbf.READ_WRITE)
for i, line in enumerate(open(texts).read().split()):
    t.append(('row%d' % i, bytes.fromhex(line).decode('latin-1')))
t.close()
)";

TEST_F(MemoInterop, PeerMemosReadByEngine)
{
    std::vector<Bytes> texts = sample_texts();
    {
        std::ofstream list(dir.file("texts"));
        for (const Bytes& text : texts)
            list << hex(text) << "\n";
    }
    std::vector<Bytes> perl_texts = texts;
    perl_texts.push_back({0x00, 0x1A, 0xFF, 0x8D, 0x0A, 'x'});
    {
        std::ofstream list(dir.file("perl-texts"));
        for (const Bytes& text : perl_texts)
            list << hex(text) << "\n";
    }
    struct Case {
        const char* name;
        const char* package;
        const char* probe;
        const char* interpreter;
        const char* script;
        const char* argument;  // comma-separated: file names and a version
        const char* table;
        const char* memo;
        uint32_t kind;
        bool binary;
    };
    const Case cases[] = {
        {"python3-dbf, terminated", "python3-dbf", DBF_PROBE, PYTHON, DBF_WRITER, "texts,py3.dbf", "py3.dbf",
         "py3.dbt", 1, false},
        {"Perl, terminated", "libdbd-xbase-perl", PERL_PROBE, PERL, PERL_WRITER, "texts,3,pl3.dbf", "pl3.dbf",
         "pl3.dbt", 1, false},
        {"Perl, counted", "libdbd-xbase-perl", PERL_PROBE, PERL, PERL_WRITER, "perl-texts,4,pl4.dbf", "pl4.dbf",
         "pl4.dbt", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!peer_present(c.probe))
            GTEST_SKIP() << "needs " << c.package;
        std::string fixed;
        std::istringstream parts(c.argument);
        for (std::string part; std::getline(parts, part, ',');)
            fixed += (fixed.empty() ? "" : ",") + (part.size() == 1 ? part : dir.file(part));
        int status = 0;
        std::vector<std::string> lines = run_script(c.interpreter, dir.file("writer"), c.script, fixed, &status);
        ASSERT_EQ(status, 0) << (lines.empty() ? "" : lines.back());
        expect_engine_reads(dir.file(c.table), dir.file(c.memo), c.kind, c.binary ? perl_texts : texts);
    }
}

}  // namespace
