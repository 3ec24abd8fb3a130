// The tool gives the same bytes on every platform: what it shows of each
// high-half byte of the common code pages, and its info, dump, convert
// --format ndjson and check output on the corpus, are compared with the
// checked-in output in tests/tools/expected/ (made by the Linux build). The
// POSIX build's run of these tests keeps the files true to that build; the
// Windows build's run under Wine compares the Windows tool with them.
//
// After a change of the tool's output, XDB_UPDATE_EXPECTED=1 on a run of
// the POSIX build writes the files anew (then review the diff).
//
// Windows alone: names of folders outside the ANSI code page, and a table
// that another Windows process holds open.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tool.h"

#ifdef _WIN32
#include "support/win32_peer.h"
#endif
#include "tool_runner.h"

namespace fs = std::filesystem;

namespace {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// A UTF-8 name as a path of the library, on every platform.
fs::path
u8path(const std::string& name)
{
    return fs::path(std::u8string(name.begin(), name.end()));
}

std::string
read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void
write_all(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Runs the tool in `folder` with `args` (UTF-8), its standard input empty,
// its output caught in files of the folder.
ToolRun
run_tool(const std::string& folder, const std::vector<std::string>& args)
{
#ifdef _WIN32
    xdbtest::Outcome outcome = xdbtest::run_process(folder, xdbtest::xdb_command(args), "", "", folder);
#else
    xdbtest::Outcome outcome =
        xdbtest::run_shell(folder, "cd " + xdbtest::shell_quote(folder) + " && " + xdbtest::xdb_command(args));
#endif
    return ToolRun{outcome.status, outcome.out, outcome.err};
}

std::string
expected_folder()
{
    return std::string(XDB_SOURCE_DIR) + "/tests/tools/expected";
}

bool
updating()
{
    const char* update = std::getenv("XDB_UPDATE_EXPECTED");
#ifdef _WIN32
    (void)update;
    return false;  // the expectation is the POSIX build's output
#else
    return update && *update == '1';
#endif
}

// A run as one text: the exit status, standard output, standard error.
std::string
run_text(const ToolRun& run)
{
    return "status " + std::to_string(run.status) + "\n--- stdout\n" + run.out + "--- stderr\n" + run.err;
}

// Compares `actual` with the checked-in file `name`, or writes it.
void
expect_same_as_file(const std::string& name, const std::string& actual)
{
    std::string path = expected_folder() + "/" + name;
    if (updating()) {
        fs::create_directories(fs::path(path).parent_path());
        write_all(path, actual);
        return;
    }
    ASSERT_TRUE(fs::exists(path)) << path << " is missing (XDB_UPDATE_EXPECTED=1 on the POSIX build writes it)";
    std::string expected = read_all(path);
    EXPECT_EQ(expected, actual) << "differs from " << path;
}

// ---- Code pages -------------------------------------------------------------

struct CodePageCase {
    const char* name;
    int code_page;
    uint8_t language_driver;
};

constexpr CodePageCase CODE_PAGES[] = {
    {"437", 437, 0x01},   {"850", 850, 0x02},   {"852", 852, 0x64},   {"866", 866, 0x65},
    {"1250", 1250, 0xC8}, {"1251", 1251, 0xC9}, {"1252", 1252, 0x03},
};

// A dBASE III table of one record whose one character field TEXT holds the
// bytes 0x80..0xFF, with `language_driver` at header offset 29.
//
//   header: 0 version 0x03, 1..3 date, 4 record count, 8 header length,
//   10 record length, 29 language driver; then one 32-byte field
//   descriptor (0 name, 11 type, 16 length) and 0x0D; then the record
//   (deletion mark, 128 bytes) and 0x1A.
std::string
high_half_table(uint8_t language_driver)
{
    std::string bytes(32, '\0');
    bytes[0] = 0x03;
    bytes[1] = 126;
    bytes[2] = 1;
    bytes[3] = 2;
    bytes[4] = 1;
    bytes[8] = 65;
    bytes[10] = static_cast<char>(129);
    bytes[29] = static_cast<char>(language_driver);
    std::string field(32, '\0');
    std::memcpy(field.data(), "TEXT", 4);
    field[11] = 'C';
    field[16] = static_cast<char>(128);
    bytes += field;
    bytes += '\x0D';
    bytes += ' ';
    for (int byte = 0x80; byte <= 0xFF; ++byte)
        bytes += static_cast<char>(byte);
    bytes += '\x1A';
    return bytes;
}

std::string
hex(const std::string& bytes)
{
    std::string out;
    char text[4];
    for (unsigned char c : bytes) {
        std::snprintf(text, sizeof text, "%02X", c);
        out += text;
    }
    return out;
}

// Every high-half byte of the code page alone, to UTF-8 and back: "80
// E282AC back 80", or "81 EFBFBD refused" where the byte is no character.
std::string
byte_table(int code_page)
{
    std::string out;
    xdbtool::Transcoder transcoder(code_page);
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        std::string in(1, static_cast<char>(byte));
        std::string text = transcoder.to_utf8(in);
        std::optional<std::string> back = transcoder.from_utf8(text);
        char head[8];
        std::snprintf(head, sizeof head, "%02X ", byte);
        out += head + hex(text) + (back ? " back " + hex(*back) : std::string(" refused")) + "\n";
    }
    return out;
}

TEST(PlatformParity, HighHalfOfCommonCodePages)
{
    xdbtest::TempDir dir;
    for (const CodePageCase& page : CODE_PAGES) {
        SCOPED_TRACE(page.name);
        write_all(u8path(dir.file("high.dbf")), high_half_table(page.language_driver));
        ToolRun dump = run_tool(dir.path(), {"dump", "high.dbf", "--format", "csv"});
        EXPECT_EQ(dump.status, 0) << dump.err;
        expect_same_as_file(std::string("code_pages/") + page.name + ".dump", run_text(dump));
        expect_same_as_file(std::string("code_pages/") + page.name + ".bytes", byte_table(page.code_page));
    }
}

// ---- The corpus ---------------------------------------------------------------

// Tables of the corpus with their memo and index files (copied, so that
// the tool runs in a folder of its own with a relative name).
const char* const CORPUS_TABLES[] = {
    "gem-fixtures/dbase_03.dbf",       "gem-fixtures/dbase_83.dbf",         "gem-fixtures/dbase_8b.dbf",
    "gem-fixtures/dbase_8c.dbf",       "java-fixtures/BALSET.DBF",          "java-fixtures/b_daten.DBF",
    "java-fixtures/class.dbf",         "java-fixtures/temp.dbf",            "java-fixtures/test.dbf",
    "java-fixtures/testdbt.dbf",       "java-fixtures/testdbtxmled.dbf",    "memo-blocksizes/BDE_TEST_3_512.dbf",
    "memo-blocksizes/BDE_TEST_4_64.dbf", "memo-blocksizes/BDE_TEST_7_2048.dbf", "memo-blocksizes/TEST4D.DBF",
    "memo-layouts/dBaseIII.dbf",       "memo-layouts/dBaseIV.dbf",          "memo-layouts/dBaseIII_nomemo.dbf",
    // With index files of several tags.
    "plc-project/YDBs/18761/SYMLIST.DBF", "plc-project/ombstx/offline/00000001/BAUSTEIN.DBF",
    "plc-project/hOmSave7/s7hstatx/HADDRES3.DBF", "plc-project/XUTILS/listen/XR000001.DBF",
    "plc-project/XUTILS/listen/CT000001.DBF", "plc-project/s7asrcom/00000001/S7CONTAI.DBF",
};

// Copies the table and every file beside it of the same base name.
std::string
copy_table(const std::string& relative, const std::string& folder)
{
    fs::path source = fs::path(xdbtest::corpus(relative));
    std::string stem = source.stem().string();
    for (const fs::directory_entry& entry : fs::directory_iterator(source.parent_path())) {
        if (entry.path().stem().string() == stem)
            fs::copy_file(entry.path(), u8path(folder) / entry.path().filename(),
                          fs::copy_options::overwrite_existing);
    }
    return source.filename().string();
}

struct CommandCase {
    const char* name;
    std::vector<std::string> args;  // the table's name follows the first
};

TEST(PlatformParity, CorpusOutput)
{
    const CommandCase commands[] = {
        {"info", {"info"}},
        {"text", {"dump"}},
        {"csv", {"dump", "--format", "csv"}},
        {"json", {"dump", "--format", "json"}},
        {"ndjson", {"convert", "--format", "ndjson"}},
        {"check", {"check"}},
    };
    for (const char* relative : CORPUS_TABLES) {
        SCOPED_TRACE(relative);
        xdbtest::TempDir dir;
        std::string table = copy_table(relative, dir.path());
        for (const CommandCase& command : commands) {
            SCOPED_TRACE(command.name);
            std::vector<std::string> args = command.args;
            args.insert(args.begin() + 1, table);
            if (std::string(command.name) == "ndjson")
                args.insert(args.begin() + 2, "-");
            ToolRun run = run_tool(dir.path(), args);
            std::string name = std::string(relative);
            std::replace(name.begin(), name.end(), '/', '_');
            expect_same_as_file("corpus/" + name + "." + command.name, run_text(run));
        }
    }
}

// ---- File names ----------------------------------------------------------------

// Folders whose names the ANSI code page of a Western or a Cyrillic system
// cannot both hold: the tool takes them as UTF-8 arguments and gives them
// back in UTF-8.
TEST(PlatformParity, FoldersOfNonAsciiNames)
{
    const char* const folders[] = {"\xC3\x9C" "berweisungen", "\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB5\xD0\xBA\xD1\x82\xD1\x8B"};
    xdbtest::TempDir dir;
    std::string plain = dir.file("plain");
    fs::create_directory(u8path(plain));
    std::string table = copy_table("plc-project/XUTILS/listen/XR000001.DBF", plain);  // with its memo and index files
    ToolRun plain_info = run_tool(dir.path(), {"info", "plain/" + table});
    ToolRun plain_dump = run_tool(dir.path(), {"dump", "plain/" + table, "--tag", "TAG_BLKTNU"});
    ASSERT_EQ(plain_info.status, 0) << plain_info.err;
    ASSERT_EQ(plain_dump.status, 0) << plain_dump.err;
    ASSERT_NE(plain_info.out.find("TAG_BLKTNU"), std::string::npos) << "the index file's tags are shown";
    auto in_folder = [](std::string text, const std::string& folder) {
        for (size_t at; (at = text.find("plain/")) != std::string::npos;)
            text.replace(at, 6, folder + "/");
        return text;
    };
    for (const char* folder : folders) {
        SCOPED_TRACE(folder);
        fs::create_directory(u8path(dir.file(folder)));
        copy_table("plc-project/XUTILS/listen/XR000001.DBF", dir.file(folder));
        std::string path = std::string(folder) + "/" + table;
        ToolRun info = run_tool(dir.path(), {"info", path});
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_EQ(info.out, in_folder(plain_info.out, folder));
        // Output into the folder: a temporary file there, renamed onto the
        // name given, and --force replaces it.
        std::string out = std::string(folder) + "/out.txt";
        for (bool force : {false, true}) {
            std::vector<std::string> args = {"dump", path, "--tag", "TAG_BLKTNU", "-o", out};
            if (force)
                args.push_back("--force");
            ToolRun dump = run_tool(dir.path(), args);
            EXPECT_EQ(dump.status, 0) << dump.err;
            EXPECT_EQ(read_all(u8path(dir.file(out))), plain_dump.out);
        }
        // A table made there, filled and packed (work files beside it).
        ToolRun create = run_tool(dir.path(), {"create", std::string(folder) + "/new.dbf", "--field", "NAME:C:10"});
        EXPECT_EQ(create.status, 0) << create.err;
        ToolRun pack = run_tool(dir.path(), {"pack", path});
        EXPECT_EQ(pack.status, 0) << pack.err;
        std::vector<std::string> left;
        for (const fs::directory_entry& entry : fs::directory_iterator(u8path(dir.file(folder)))) {
            left.push_back(entry.path().filename().string());
            if (entry.is_directory())
                for (const fs::directory_entry& inner : fs::directory_iterator(entry.path()))
                    left.push_back(" in it: " + inner.path().filename().string());
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"XR000001.DBF", "XR000001.DBT", "XR000001.MDX", "new.dbf", "out.txt"}));
    }
}

// An import keeps an image of the table to undo it (a journal and a copy of
// the index file beside the table); a refused row puts the table back and
// leaves no file of its own behind.
TEST(PlatformParity, ImportIsUndoneInAFolderOfNonAsciiName)
{
    xdbtest::TempDir dir;
    const std::string folder = "\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB5\xD0\xBA\xD1\x82\xD1\x8B";
    fs::create_directory(u8path(dir.file(folder)));
    const std::string table = folder + "/\xD0\x9F\xD1\x80\xD0\xBA.dbf";  // three letters
    ToolRun create = run_tool(dir.path(), {"create", table, "--field", "NAME:C:10", "--field", "N:N:5", "--tag",
                                           "BYN=N", "--encoding", "cp1251"});
    ASSERT_EQ(create.status, 0) << create.err;
    write_all(u8path(dir.file("good.csv")), "NAME,N\r\n\xD0\x9C\xD0\xB8\xD1\x80,2\r\n\xD0\xA0\xD0\xB0\xD0\xB7,1\r\n");
    write_all(u8path(dir.file("bad.csv")), "NAME,N\r\nok,3\r\nx,abc\r\n");
    ToolRun good = run_tool(dir.path(), {"import", table, "good.csv"});
    ASSERT_EQ(good.status, 0) << good.err;
    ToolRun before = run_tool(dir.path(), {"dump", table, "--tag", "BYN"});
    ASSERT_EQ(before.status, 0) << before.err;
    EXPECT_EQ(before.out, "      #  NAME           N\n"
                          "      2  \xD0\xA0\xD0\xB0\xD0\xB7            1\n"
                          "      1  \xD0\x9C\xD0\xB8\xD1\x80            2\n");
    ToolRun bad = run_tool(dir.path(), {"import", table, "bad.csv"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("nothing was imported: the table is as it was before"), std::string::npos) << bad.err;
    ToolRun after = run_tool(dir.path(), {"dump", table, "--tag", "BYN"});
    EXPECT_EQ(after.out, before.out);
    ToolRun check = run_tool(dir.path(), {"check", table});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(u8path(dir.file(folder))))
        left.push_back(entry.path().extension().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".dbf", ".mdx"}));
}

#ifdef _WIN32
// ---- Sharing with other Windows programs --------------------------------------

TEST(PlatformParity, TableHeldByAnotherProcess)
{
    xdbtest::TempDir dir;
    std::string table = copy_table("plc-project/XUTILS/listen/XR000001.DBF", dir.path());
    ToolRun alone = run_tool(dir.path(), {"dump", table});
    ASSERT_EQ(alone.status, 0) << alone.err;
    {
        // Open for reading as other programs open it: read commands share it.
        xdbtest::Peer reader("read " + dir.file(table));
        ASSERT_TRUE(reader.ready());
        ASSERT_EQ(reader.status(), 0);
        for (const char* command : {"dump", "info", "check"}) {
            SCOPED_TRACE(command);
            ToolRun run = run_tool(dir.path(), {command, table});
            EXPECT_EQ(run.status, 0) << run.err;
            if (std::string(command) == "dump")
                EXPECT_EQ(run.out, alone.out);
        }
    }
    {
        xdbtest::Peer holder("open " + dir.file(table));
        ASSERT_TRUE(holder.ready());
        ASSERT_EQ(holder.status(), 0);
        ToolRun run = run_tool(dir.path(), {"dump", table});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(table + ": cannot open: in use by another program (held exclusively)"),
                  std::string::npos)
            << run.err;
    }
}

// The SQLite output needs a library that the Windows build has not: the
// tool says so and writes nothing.
TEST(PlatformParity, SqliteOutputLeftOutOnWindows)
{
    xdbtest::TempDir dir;
    std::string table = copy_table("java-fixtures/test.dbf", dir.path());
    ToolRun run = run_tool(dir.path(), {"convert", table, "out.db", "--format", "sqlite"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "xdb: the Windows build of xdb has no SQLite output (it is built without libsqlite3); "
                       "--format pgsql, ndjson and csv are there\n");
    EXPECT_FALSE(fs::exists(u8path(dir.file("out.db"))));
}
#endif

}  // namespace
