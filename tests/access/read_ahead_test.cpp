// The read-ahead of a read-only open: every order of reads gives the bytes
// and statuses that reads without it give, records appended by another
// opener are seen, and a file cut short fails where it fails without it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>

#include "access_fixture.h"

using namespace accesstest;

namespace {

// Records of 48 bytes: 2,730 fill a read-ahead, so that 6,000 make two
// whole ones and a part.
constexpr int32_t ROWS = 6000;
constexpr uint32_t LENGTH = 48;

std::vector<Row>
many_rows(int32_t count)
{
    std::vector<Row> rows;
    for (int32_t i = 0; i < count; ++i) {
        Row r;
        r.fields[COL_NAME] = "N" + std::to_string(i);
        r.fields[COL_AMOUNT] = std::to_string(i % 1000) + ".25";
        r.fields[COL_RATE] = "1.5";
        r.fields[COL_BORN] = "20000101";
        r.fields[COL_OK] = i % 2 ? "T" : "F";
        r.deleted = i % 7 == 3;
        rows.push_back(r);
    }
    return rows;
}

// What a read gave: its status and the record's stored bytes.
using Outcome = std::pair<Status, std::string>;

std::vector<Outcome>
read_in_order(const std::string& path, int32_t mode, const std::vector<uint32_t>& order)
{
    std::vector<Outcome> outcomes;
    AccessTable open{};
    Status status = acc_open(&open, path.c_str(), mode, 0);
    EXPECT_GE(status, 0);
    if (status < 0)
        return outcomes;
    for (uint32_t number : order) {
        RecordHolder held;
        Status read = acc_read(&open, number, &held.record);
        std::string bytes;
        if (read == 0)
            bytes.assign(reinterpret_cast<const char*>(held.record.bytes), LENGTH);
        outcomes.emplace_back(read, bytes);
    }
    EXPECT_EQ(acc_close(&open), 0);
    return outcomes;
}

std::vector<uint32_t>
range(uint32_t first, uint32_t last)
{
    std::vector<uint32_t> order;
    if (first <= last)
        for (uint32_t n = first; n <= last; ++n)
            order.push_back(n);
    else
        for (uint32_t n = first; n >= last; --n)
            order.push_back(n);
    return order;
}

// The file's header length, record length and count, from its header.
struct Layout {
    uint32_t header = 0, record = 0, count = 0;
};

Layout
layout_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    uint8_t h[12] = {};
    in.read(reinterpret_cast<char*>(h), sizeof h);
    Layout l;
    l.count = h[4] | h[5] << 8 | h[6] << 16 | static_cast<uint32_t>(h[7]) << 24;
    l.header = h[8] | h[9] << 8;
    l.record = h[10] | h[11] << 8;
    return l;
}

}  // namespace

TEST_F(AccessTest, ReadAheadGivesWhatReadsWithoutItGiveInEveryOrder)
{
    build_table(base(), many_rows(ROWS), false);
    ASSERT_EQ(layout_of(table()).record, LENGTH);
    std::vector<uint32_t> shuffled = range(1, ROWS);
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    std::vector<uint32_t> strided;
    for (uint32_t n = 1; n <= ROWS; n += 97)
        strided.push_back(n);
    std::vector<uint32_t> jumps = range(2700, 2800);
    for (uint32_t n : range(10, 20))
        jumps.push_back(n);  // back into a part read before
    for (uint32_t n : range(5990, ROWS + 2))
        jumps.push_back(n);  // the last, partial fill and past the count
    jumps.push_back(0);
    jumps.push_back(1);
    struct Case {
        const char* name;
        std::vector<uint32_t> order;
    } cases[] = {
        {"sequential", range(1, ROWS)},
        {"backwards", range(ROWS, 1)},
        {"random", shuffled},
        {"every 97th", strided},
        {"runs, jumps back, the end and past it", jumps},
        {"twice over", [] {
             std::vector<uint32_t> twice = range(1, ROWS);
             std::vector<uint32_t> again = range(1, ROWS);
             twice.insert(twice.end(), again.begin(), again.end());
             return twice;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Outcome> plain = read_in_order(table(), ACCESS_READ_ONLY, c.order);
        std::vector<Outcome> ahead = read_in_order(table(), ACCESS_READ_ONLY | ACCESS_READ_AHEAD, c.order);
        ASSERT_EQ(plain.size(), c.order.size());
        ASSERT_EQ(ahead.size(), c.order.size());
        for (size_t i = 0; i < c.order.size(); ++i) {
            SCOPED_TRACE("record " + std::to_string(c.order[i]));
            ASSERT_EQ(ahead[i], plain[i]);
        }
    }
}

TEST_F(AccessTest, ReadAheadSeesRecordsAppendedAfterItWasFilled)
{
    build_table(base(), many_rows(100), false);
    Layout l = layout_of(table());
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_READ_ONLY | ACCESS_READ_AHEAD, 0), 0);
    RecordHolder held;
    for (uint32_t n = 1; n <= 100; ++n)
        ASSERT_EQ(acc_read(&open, n, &held.record), 0);
    // Another writer appends two records: their bytes, then the count.
    std::string added;
    for (const char* name : {"LATE1", "LATE2"}) {
        std::string record(reinterpret_cast<const char*>(held.record.bytes), l.record);
        std::memcpy(&record[1], pad(name, 10).data(), 10);
        added += record;
    }
    {
        std::fstream file(table(), std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(l.header + 100 * l.record);
        file.write(added.data(), static_cast<std::streamsize>(added.size()));
        file.put('\x1A');
        uint8_t count[4] = {102, 0, 0, 0};
        file.seekp(4);
        file.write(reinterpret_cast<const char*>(count), 4);
    }
    for (uint32_t n : {101u, 102u}) {
        ASSERT_EQ(acc_read(&open, n, &held.record), 0);
        EXPECT_EQ(text_of(held.record.values[COL_NAME]), pad(n == 101 ? "LATE1" : "LATE2", 10));
    }
    EXPECT_EQ(acc_read(&open, 103, &held.record), XDB_E_REPOSITION);
    EXPECT_EQ(acc_close(&open), 0);
}

TEST_F(AccessTest, ReadAheadServesWhatItReadAndReadsTheFileOutOfOrder)
{
    // A change made by another opener after the records were read ahead is
    // seen only by a read that goes to the file: that is what tells that
    // the records come from memory in a scan.
    build_table(base(), many_rows(ROWS), false);
    Layout l = layout_of(table());
    auto rename = [&](uint32_t number, const char* name) {
        std::fstream file(table(), std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(l.header + (number - 1) * l.record + 1);
        file.write(pad(name, 10).data(), 10);
    };
    struct Case {
        const char* name;
        int32_t mode;
        bool changed_seen;
    } cases[] = {{"without read-ahead", ACCESS_READ_ONLY, true},
                 {"with read-ahead", ACCESS_READ_ONLY | ACCESS_READ_AHEAD, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rename(2, "N1");
        rename(5000, "N4999");
        AccessTable open{};
        ASSERT_EQ(acc_open(&open, table().c_str(), c.mode, 0), 0);
        RecordHolder held;
        ASSERT_EQ(acc_read(&open, 1, &held.record), 0);
        rename(2, "CHANGED");
        rename(5000, "CHANGED");
        ASSERT_EQ(acc_read(&open, 2, &held.record), 0);
        EXPECT_EQ(text_of(held.record.values[COL_NAME]), pad(c.changed_seen ? "CHANGED" : "N1", 10));
        // Out of order and past what was read ahead: from the file.
        ASSERT_EQ(acc_read(&open, 5000, &held.record), 0);
        EXPECT_EQ(text_of(held.record.values[COL_NAME]), pad("CHANGED", 10));
        EXPECT_EQ(acc_close(&open), 0);
    }
}

TEST_F(AccessTest, ReadAheadOfAFileShorterThanItsCountFailsWhereReadsWithoutItFail)
{
    build_table(base(), many_rows(ROWS), false);
    Layout l = layout_of(table());
    struct Case {
        const char* name;
        uint64_t cut;  // bytes of records left
    } cases[] = {
        {"inside the first fill, mid-record", 1000 * LENGTH + 20},
        {"at a record's end in the second fill", 4000 * LENGTH},
        {"no record at all", 0},
        {"one byte short of the last record", ROWS * LENGTH - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build_table(base(), many_rows(ROWS), false);
        std::filesystem::resize_file(table(), l.header + c.cut);
        for (const std::vector<uint32_t>& order : {range(1, ROWS), range(ROWS, 1)}) {
            std::vector<Outcome> plain = read_in_order(table(), ACCESS_READ_ONLY, order);
            std::vector<Outcome> ahead = read_in_order(table(), ACCESS_READ_ONLY | ACCESS_READ_AHEAD, order);
            ASSERT_EQ(ahead.size(), order.size());
            EXPECT_EQ(ahead, plain);
            size_t whole = static_cast<size_t>(c.cut / LENGTH);
            size_t good = static_cast<size_t>(std::count_if(ahead.begin(), ahead.end(),
                                                            [](const Outcome& o) { return o.first >= 0; }));
            EXPECT_EQ(good, whole);
        }
    }
}

TEST_F(AccessTest, ReadAheadIsRefusedByTheModesThatWrite)
{
    build_table(base(), many_rows(3), false);
    for (int32_t mode : {ACCESS_SHARED, ACCESS_EXCLUSIVE}) {
        SCOPED_TRACE(mode);
        AccessTable open{};
        EXPECT_EQ(acc_open(&open, table().c_str(), mode | ACCESS_READ_AHEAD, 0), XDB_E_INVALID_COMMAND);
        EXPECT_EQ(open.table_handle, -1);
    }
}

// Memos of a counted memo file come from the read-ahead window in a scan:
// every memo equals a read without it, a memo another opener rewrites in
// place after the window took it is seen as it was, and a memo another
// opener adds is read from the file.
TEST_F(AccessTest, ReadAheadReadsMemosAsReadsWithoutItAndSeesMemosAdded)
{
    std::vector<Row> rows = many_rows(300);
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].fields[COL_NOTE] = "#";
        rows[i].memo = "memo " + std::to_string(i) + std::string(i % 700, 'x');
    }
    build_table(base(), rows, false);
    AccessTable plain{}, ahead{};
    ASSERT_EQ(acc_open(&plain, table().c_str(), ACCESS_READ_ONLY, 0), 0);
    ASSERT_EQ(acc_open(&ahead, table().c_str(), ACCESS_READ_ONLY | ACCESS_READ_AHEAD, 0), 0);
    RecordHolder a, b;
    for (uint32_t n = 1; n <= rows.size(); ++n) {
        ASSERT_EQ(acc_read(&plain, n, &a.record), 0);
        ASSERT_EQ(acc_read(&ahead, n, &b.record), 0);
        ASSERT_EQ(text_of(b.record.values[COL_NOTE]), text_of(a.record.values[COL_NOTE])) << "record " << n;
        EXPECT_EQ(text_of(b.record.values[COL_NOTE]), rows[n - 1].memo);
    }
    // The third memo's text, rewritten in place in the file after the
    // scan's window took it (the second memo's read, which followed the
    // first, filled it): the scan sees the old text, a read without the
    // read-ahead the new one.
    ASSERT_EQ(acc_read(&ahead, 1, &b.record), 0);
    ASSERT_EQ(acc_read(&ahead, 2, &b.record), 0);
    ASSERT_EQ(acc_read(&plain, 3, &a.record), 0);
    uint64_t offset = static_cast<uint64_t>(a.record.values[COL_NOTE].memo_block) * 512 + 8;
    {
        std::fstream file(base() + ".dbt", std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(offset));
        file.write("MEMO", 4);
    }
    ASSERT_EQ(acc_read(&ahead, 3, &b.record), 0);
    EXPECT_EQ(text_of(b.record.values[COL_NOTE]), rows[2].memo);
    ASSERT_EQ(acc_read(&plain, 3, &a.record), 0);
    EXPECT_EQ(text_of(a.record.values[COL_NOTE]).substr(0, 4), "MEMO");
    // Another opener appends a record with a memo of its own.
    {
        AccessTable writer{};
        ASSERT_EQ(acc_open(&writer, table().c_str(), ACCESS_SHARED, 0), 0);
        std::string name = pad("LATE", 10), memo = "a memo added later";
        AccessInput inputs[COL_COUNT] = {};
        inputs[COL_NAME] = {ACCESS_INPUT_TEXT, reinterpret_cast<const uint8_t*>(name.data()),
                            static_cast<uint32_t>(name.size()), nullptr, 0, 0, 0, false};
        inputs[COL_NOTE] = {ACCESS_INPUT_MEMO, reinterpret_cast<const uint8_t*>(memo.data()),
                            static_cast<uint32_t>(memo.size()), nullptr, 0, 0, 0, false};
        uint32_t number = 0;
        ASSERT_EQ(acc_append(&writer, inputs, COL_COUNT, &number, nullptr), 0);
        ASSERT_EQ(number, rows.size() + 1);
        ASSERT_EQ(acc_close(&writer), 0);
    }
    for (uint32_t n = 4; n <= rows.size(); ++n)
        ASSERT_EQ(acc_read(&ahead, n, &b.record), 0);
    ASSERT_EQ(acc_read(&ahead, static_cast<uint32_t>(rows.size() + 1), &b.record), 0);
    EXPECT_EQ(text_of(b.record.values[COL_NOTE]), "a memo added later");
    EXPECT_EQ(acc_close(&ahead), 0);
    EXPECT_EQ(acc_close(&plain), 0);
}
