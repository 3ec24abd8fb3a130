// Tables past 2 GiB and past 4 GiB. The files are sparse: a table is made
// with the exports, its header then counts many records of zero bytes that
// the file system does not store, and a few real records stand at the end.
// Reads, appends and updates through the exports reach the records there,
// at positions that 32 bits do not hold.
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host.h"
#include "index/btree.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using host::Handles;

// ID N 10, NAME C 20, FILL C 32000 (its length's high byte in the decimal
// byte), NOTES M 10: records of 32,041 bytes, so that 4 GiB is some 134,000
// records.
constexpr uint32_t FILL_LENGTH = 32000;
constexpr uint32_t RECORD_LENGTH = 1 + 10 + 20 + FILL_LENGTH + 10;
constexpr uint32_t HEADER_LENGTH = 32 + 4 * 32 + 1;

// Bytes at `offset` of a file that nobody holds open.
std::vector<uint8_t>
read_at(const std::string& path, uint64_t offset, size_t count)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<uint8_t> bytes(count);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

bool
write_at(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes)
{
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::vector<uint8_t>
stored_record(uint32_t id, const std::string& name, char fill)
{
    std::string text = " ";
    std::string number = std::to_string(id);
    text += std::string(10 - number.size(), ' ') + number;
    text += name + std::string(20 - name.size(), ' ');
    text += std::string(FILL_LENGTH, fill);
    text += std::string(10, ' ');
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t>
le32(uint32_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

uint32_t
u32_of(const std::vector<uint8_t>& bytes, size_t at)
{
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

uint64_t
record_offset(uint32_t number)
{
    return HEADER_LENGTH + static_cast<uint64_t>(number - 1) * RECORD_LENGTH;
}

std::string
trimmed(std::string text)
{
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

class LargeTables : public host::DriverTest {
protected:
    // Makes base.dbf (with its memo and index files) count `count` records,
    // of which the last two are real: ids count-1 and count, names "last
    // but one" and "last". False (with the reason in *why) when the file
    // system cannot hold such a file.
    bool make_sparse_table(uint32_t count, std::string* why)
    {
        base_ = dir_.file("big");
        table_ = base_ + ".dbf";
        EXPECT_EQ(host::create_table(base_, {{"ID", 'N', 10, 0}, {"NAME", 'C', 20, 0}, {"FILL", 'C', 200, 0},
                                             {"NOTES", 'M', 10, 0}},
                                     {{"NAME", 20, {"NAME"}}}, true),
                  0);
        std::vector<uint8_t> header = read_at(table_, 0, HEADER_LENGTH);
        EXPECT_EQ(header.size(), HEADER_LENGTH);
        if (header.size() != HEADER_LENGTH)
            return false;
        header[4] = static_cast<uint8_t>(count);
        header[5] = static_cast<uint8_t>(count >> 8);
        header[6] = static_cast<uint8_t>(count >> 16);
        header[7] = static_cast<uint8_t>(count >> 24);
        header[10] = static_cast<uint8_t>(RECORD_LENGTH);
        header[11] = static_cast<uint8_t>(RECORD_LENGTH >> 8);
        header[32 + 2 * 32 + 16] = static_cast<uint8_t>(FILL_LENGTH);
        header[32 + 2 * 32 + 17] = static_cast<uint8_t>(FILL_LENGTH >> 8);
        EXPECT_TRUE(write_at(table_, 0, header));
        uint64_t end = record_offset(count + 1);
        std::string refused = xdbtest::resize_sparse(table_, end + 1);
        if (!refused.empty()) {
            *why = "the file system holds no sparse file of " + std::to_string(end + 1) + " bytes: " + refused;
            return false;
        }
        EXPECT_TRUE(write_at(table_, record_offset(count - 1), stored_record(count - 1, "last but one", 'x')));
        EXPECT_TRUE(write_at(table_, record_offset(count), stored_record(count, "last", 'y')));
        EXPECT_TRUE(write_at(table_, end, {0x1A}));
        return true;
    }

    xdbtest::TempDir dir_;
    std::string base_;
    std::string table_;
};

TEST_F(LargeTables, RecordsPastTwoAndFourGiBAreReadAndWritten)
{
    struct Case {
        const char* name;
        uint32_t count;  // records the header counts
    };
    const Case cases[] = {
        {"past 2 GiB", static_cast<uint32_t>((uint64_t{1} << 31) / RECORD_LENGTH + 3)},
        {"past 4 GiB", static_cast<uint32_t>((uint64_t{1} << 32) / RECORD_LENGTH + 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        if (!make_sparse_table(c.count, &why))
            GTEST_SKIP() << why;
        const uint32_t n = c.count;
        ASSERT_GT(record_offset(n), c.count > 100000 ? uint64_t{1} << 32 : uint64_t{1} << 31);

        Handles h;
        ASSERT_EQ(host::open_table(base_, h, "NAME"), 0) << "the length matches the count";
        int32_t count = 0;
        ASSERT_EQ(XDBNRecurringRecordsToRead(h.table, &count, 0), 0);
        EXPECT_EQ(count, static_cast<int32_t>(n));

        host::Record r(h.table);
        size_t id = r.index_of("ID"), name = r.index_of("NAME"), fill = r.index_of("FILL");
        struct Expect {
            uint32_t number;
            const char* name;
            char fill;
        };
        for (const Expect& e : {Expect{n - 1, "last but one", 'x'}, Expect{n, "last", 'y'}}) {
            SCOPED_TRACE(e.number);
            int16_t found = 0;
            ASSERT_EQ(r.read(h.table, static_cast<int32_t>(e.number), &found), 0);
            EXPECT_EQ(found, 1);
            EXPECT_EQ(r.f64(id), e.number * 100.0);  // the host's numbers come scaled by 100
            EXPECT_EQ(trimmed(r.text(name)), e.name);
            EXPECT_EQ(r.text(fill), std::string(FILL_LENGTH, e.fill));
        }
        int16_t found = 0;
        int32_t past = static_cast<int32_t>(n) + 1;
        EXPECT_EQ(r.read(h.table, past, &found), 0);
        EXPECT_EQ(found, 0) << "no record after the count";

        // An append lands after the last record, with its memo and key.
        ASSERT_EQ(host::put_number(h.table, "ID", n + 1), 0);
        ASSERT_EQ(host::put_text(h.table, h.memo, "NAME", 'C', "appended"), 0);
        ASSERT_EQ(host::put_text(h.table, h.memo, "NOTES", 'M', "the memo of the appended record"), 0);
        int32_t appended = 0;
        ASSERT_EQ(XDBInsertRecordAndTagsForVRN(h.table, nullptr, &appended, 0, &h.tag, 1), 0);
        EXPECT_EQ(appended, static_cast<int32_t>(n + 1));

        // An update of the last record rewrites it in place.
        ASSERT_EQ(r.read(h.table, static_cast<int32_t>(n), &found), 0);
        ASSERT_EQ(host::put_text(h.table, h.memo, "NAME", 'C', "updated"), 0);
        EXPECT_EQ(XDBUpdateRecord(h.table, h.tag, nullptr, static_cast<int32_t>(n), 0), 0);

        // The tag walks to both records far out in the file.
        host::Walk walk = host::walk_tag(h.table, h.tag);
        EXPECT_EQ(walk.records, (std::vector<int32_t>{static_cast<int32_t>(n + 1), static_cast<int32_t>(n)}));
        ASSERT_EQ(r.read(h.table, static_cast<int32_t>(n + 1), &found), 0);
        int32_t block = r.i32(r.index_of("NOTES"));
        char* text = nullptr;
        char length[16] = {};
        EXPECT_GE(XDBFetchPersistentMemoField(h.memo, block < 0 ? block : -block, &text, length), 0);
        EXPECT_STREQ(text ? text : "", "the memo of the appended record");
        XDBFreePersistentMemoField(&text, 0, 1);
        ASSERT_EQ(host::close_table(h), 0);

        // On disk: the header counts the appended record, which stands at
        // its place with the end-of-file byte after it, and the update went
        // to the last record's own bytes.
        std::vector<uint8_t> header = read_at(table_, 0, 12);
        ASSERT_EQ(header.size(), 12u);
        uint32_t stored_count = header[4] | header[5] << 8 | header[6] << 16 | static_cast<uint32_t>(header[7]) << 24;
        EXPECT_EQ(stored_count, n + 1);
        std::vector<uint8_t> last = read_at(table_, record_offset(n), 31);
        EXPECT_EQ(std::string(last.begin(), last.end()), " " + std::string(10 - std::to_string(n).size(), ' ') +
                                                             std::to_string(n) + "updated" + std::string(13, ' '));
        std::vector<uint8_t> tail = read_at(table_, record_offset(n + 1), RECORD_LENGTH + 8);
        ASSERT_EQ(tail.size(), RECORD_LENGTH + 1u) << "the file ends after the appended record";
        std::string id_text = std::to_string(n + 1);
        EXPECT_EQ(std::string(tail.begin() + 1, tail.begin() + 31),
                  std::string(10 - id_text.size(), ' ') + id_text + "appended" + std::string(12, ' '));
        EXPECT_EQ(tail.back(), 0x1A);
        EXPECT_EQ(fs::file_size(table_), record_offset(n + 2) + 1);

        // A second open sees the same.
        Handles again;
        ASSERT_EQ(host::open_table(base_, again, "NAME"), 0);
        ASSERT_EQ(XDBNRecurringRecordsToRead(again.table, &count, 0), 0);
        EXPECT_EQ(count, static_cast<int32_t>(n + 1));
        host::Record second(again.table);
        ASSERT_EQ(second.read(again.table, static_cast<int32_t>(n - 1), &found), 0);
        EXPECT_EQ(trimmed(second.text(name)), "last but one");
        ASSERT_EQ(host::close_table(again), 0);
        for (const char* extension : {".dbf", ".dbt", ".mdx"})
            fs::remove(base_ + extension);
    }
}

// Index files: the header's file length (in 512-byte units, offset 32) is
// put past 4 GiB, and the file extended to it, so that every page the tree
// takes from then on lies past 4 GiB.
TEST_F(LargeTables, IndexPagesPastFourGiB)
{
    constexpr uint32_t FAR_UNIT = (1u << 23) + 16;
    base_ = dir_.file("keys");
    std::string index = base_ + ".mdx";
    ASSERT_EQ(host::create_table(base_, {{"NAME", 'C', 20, 0}}, {{"NAME", 20, {"NAME"}}}, false), 0);
    std::vector<uint8_t> header = read_at(index, 0, 44);
    ASSERT_EQ(header.size(), 44u);
    ASSERT_EQ(u32_of(header, 36), 0u) << "no free pages: new ones come from the end";
    ASSERT_TRUE(write_at(index, 32, le32(FAR_UNIT)));
    std::string refused = xdbtest::resize_sparse(index, uint64_t{FAR_UNIT} * 512);
    if (!refused.empty())
        GTEST_SKIP() << "the file system holds no sparse file past 4 GiB: " << refused;

    constexpr int KEYS = 300;
    auto name_of = [](int i) {
        std::string digits = std::to_string(i);
        return "key" + std::string(3 - digits.size(), '0') + digits;
    };
    Handles h;
    ASSERT_EQ(host::open_table(base_, h, "NAME", -1, false), 0);
    for (int i = 0; i < KEYS; ++i) {
        ASSERT_EQ(host::put_text(h.table, -1, "NAME", 'C', name_of(i * 37 % KEYS)), 0);
        int32_t record = 0;
        ASSERT_EQ(XDBInsertRecordAndTagsForVRN(h.table, nullptr, &record, 0, &h.tag, 1), 0) << i;
    }
    auto check_tag = [&](const Handles& open) {
        host::Walk walk = host::walk_tag(open.table, open.tag);
        ASSERT_EQ(walk.records.size(), static_cast<size_t>(KEYS));
        for (int k = 0; k < KEYS; ++k)
            EXPECT_EQ(walk.records[k], k * 73 % KEYS + 1) << k;  // 37 * 73 = 1 (mod 300)
        char fault[200] = {};
        EXPECT_EQ(mdx_tag_verify(open.tag, VERIFY_STRICT, fault, sizeof fault), 0) << fault;
    };
    check_tag(h);
    ASSERT_EQ(host::close_table(h), 0);

    header = read_at(index, 0, 44);
    uint32_t units = u32_of(header, 32);
    EXPECT_GT(units, FAR_UNIT) << "the tree grew past 4 GiB";
    EXPECT_EQ(fs::file_size(index), uint64_t{units} * 512);

    Handles again;
    ASSERT_EQ(host::open_table(base_, again, "NAME", -1, false), 0);
    check_tag(again);
    ASSERT_EQ(host::close_table(again), 0);
}

// Unit numbers are 32-bit: an index file whose length in units is at that
// limit takes no new page. A new tag and a page split are refused, and the
// file stays as it was.
TEST_F(LargeTables, IndexUnitsPastTheirLimitAreRefused)
{
    base_ = dir_.file("keys");
    std::string index = base_ + ".mdx";
    ASSERT_EQ(host::create_table(base_, {{"NAME", 'C', 20, 0}}, {{"NAME", 20, {"NAME"}}}, false), 0);
    ASSERT_TRUE(write_at(index, 32, le32(0xFFFFFFFFu)));
    uint64_t size = fs::file_size(index);
    std::vector<uint8_t> before = read_at(index, 0, static_cast<size_t>(size));

    Handles h;
    ASSERT_GE(host::open_table(base_, h, "NAME", -1, false), 0);
    EXPECT_EQ(mdx_tag_create(h.index, "OTHER", 'C', "NAME", 20), XDB_E_REPOSITION);
    ASSERT_EQ(host::close_table(h), 0);
    EXPECT_EQ(read_at(index, 0, static_cast<size_t>(size) + 1), before);

    // Keys go into the root page while it has room; the split that would
    // need a page fails.
    ASSERT_GE(host::open_table(base_, h, "NAME", -1, false), 0);
    Status failed = 0;
    int appended = 0;
    for (; appended < 200 && failed == 0; ++appended) {
        ASSERT_EQ(host::put_text(h.table, -1, "NAME", 'C', "key" + std::to_string(1000 + appended)), 0);
        int32_t record = 0;
        failed = XDBInsertRecordAndTagsForVRN(h.table, nullptr, &record, 0, &h.tag, 1);
    }
    EXPECT_EQ(failed, XDB_E_WRITE);
    EXPECT_GT(appended, 1);
    (void)host::close_table(h);
    EXPECT_EQ(fs::file_size(index), size) << "no page was added";
}

}  // namespace
