// The xdb tool on tables past 2 GiB and 4 GiB: sparse files whose header
// counts many records of zero bytes, with real records at the end.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tool_runner.h"
#include "support/test_support.h"

namespace {

using xdbtest::Outcome;
using xdbtest::shell_quote;
using xdbtest::slurp;

namespace fs = std::filesystem;

// NAME C 20, FILL C 32000 (its length's high byte in the decimal byte):
// records of 32,021 bytes.
constexpr uint32_t FILL_LENGTH = 32000;
constexpr uint32_t RECORD_LENGTH = 1 + 20 + FILL_LENGTH;
constexpr uint32_t HEADER_LENGTH = 32 + 2 * 32 + 1;

uint64_t
record_offset(uint32_t number)
{
    return HEADER_LENGTH + static_cast<uint64_t>(number - 1) * RECORD_LENGTH;
}

std::string
read_at(const std::string& path, uint64_t offset, size_t count)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

bool
write_at(const std::string& path, uint64_t offset, const std::string& bytes)
{
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string
stored_record(const std::string& name)
{
    return " " + name + std::string(20 - name.size(), ' ') + std::string(FILL_LENGTH, 'f');
}

std::vector<std::string>
lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

class LargeTableCommands : public ::testing::Test {
protected:
    xdbtest::TempDir dir_;

    Outcome xdb(const std::vector<std::string>& args)
    {
        return xdbtest::run_xdb(dir_, args);
    }

    // big.dbf counting `count` records, the last two "last but one" and
    // "last"; false with the reason when the file system cannot hold it.
    bool make_sparse_table(uint32_t count, std::string* why)
    {
        std::string table = dir_.file("big.dbf");
        Outcome made = xdb({"create", table, "--field", "NAME:C:20", "--field", "FILL:C:200", "--tag", "NAME=NAME"});
        EXPECT_EQ(made.status, 0) << made.err;
        std::string header = read_at(table, 0, HEADER_LENGTH);
        EXPECT_EQ(header.size(), HEADER_LENGTH);
        if (header.size() != HEADER_LENGTH)
            return false;
        for (int i = 0; i < 4; ++i)
            header[4 + i] = static_cast<char>(count >> (8 * i));
        header[10] = static_cast<char>(RECORD_LENGTH & 0xFF);
        header[11] = static_cast<char>(RECORD_LENGTH >> 8);
        header[32 + 32 + 16] = static_cast<char>(FILL_LENGTH & 0xFF);
        header[32 + 32 + 17] = static_cast<char>(FILL_LENGTH >> 8);
        EXPECT_TRUE(write_at(table, 0, header));
        uint64_t end = record_offset(count + 1);
        std::string refused = xdbtest::resize_sparse(table, end + 1);
        if (!refused.empty()) {
            *why = "the file system holds no sparse file of " + std::to_string(end + 1) + " bytes: " + refused;
            return false;
        }
        EXPECT_TRUE(write_at(table, record_offset(count - 1), stored_record("last but one")));
        EXPECT_TRUE(write_at(table, record_offset(count), stored_record("last")));
        EXPECT_TRUE(write_at(table, end, "\x1A"));
        return true;
    }
};

// The tool reads to the last record: info counts them all, dump in record
// order reaches the end (it used to stop at 2 GiB with exit 0), an import
// appends after the last record and the tag finds what it added.
TEST_F(LargeTableCommands, ReadAndAppendPastTwoAndFourGiB)
{
    struct Case {
        const char* name;
        uint32_t count;
        bool dump_all;  // dump in record order (which reads all the holes)
    };
    const Case cases[] = {
        {"past 2 GiB", static_cast<uint32_t>((uint64_t{1} << 31) / RECORD_LENGTH + 3), true},
        {"past 4 GiB", static_cast<uint32_t>((uint64_t{1} << 32) / RECORD_LENGTH + 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        if (!make_sparse_table(c.count, &why))
            GTEST_SKIP() << why;
        std::string table = dir_.file("big.dbf");

        Outcome info = xdb({"info", table});
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_NE(info.out.find(std::to_string(c.count)), std::string::npos) << info.out;

        if (c.dump_all) {
            Outcome dump = xdb({"dump", table, "--format", "csv"});
            EXPECT_EQ(dump.status, 0) << dump.err;
            // The records of zero bytes have no blank deletion flag: they
            // count as deleted, and the dump shows the two real ones.
            std::vector<std::string> lines = lines_of(dump.out);
            ASSERT_EQ(lines.size(), 3u) << "a header row and the two records at the end";
            EXPECT_EQ(lines[1].substr(0, 13), "last but one,");
            EXPECT_EQ(lines[2].substr(0, 5), "last,");
        }

        std::ofstream(dir_.file("rows.csv"), std::ios::binary) << "NAME,FILL\r\nappended,tail\r\n";
        Outcome import = xdb({"import", table, dir_.file("rows.csv"), "--no-progress"});
        EXPECT_EQ(import.status, 0) << import.err;
        std::string stored = read_at(table, record_offset(c.count + 1), 30);
        EXPECT_EQ(stored, " appended" + std::string(12, ' ') + "tail     ");
        EXPECT_EQ(fs::file_size(table), record_offset(c.count + 2) + 1);

        Outcome walk = xdb({"dump", table, "--tag", "NAME", "--format", "csv"});
        EXPECT_EQ(walk.status, 0) << walk.err;
        std::vector<std::string> lines = lines_of(walk.out);
        ASSERT_EQ(lines.size(), 2u) << walk.out;
        EXPECT_EQ(lines[1], "appended,tail");
        Outcome find = xdb({"find", table, "--tag", "NAME", "--format", "csv", "appended"});
        EXPECT_EQ(find.status, 0) << find.err;
        EXPECT_EQ(lines_of(find.out).size(), 2u) << find.out;

        for (const char* extension : {".dbf", ".mdx"})
            fs::remove(dir_.file(std::string("big") + extension));
    }
}

}  // namespace
