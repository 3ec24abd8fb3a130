// Memo values written through field puts and fetched back in text and raw
// mode; the memo file bytes are the reference.
#include <random>
#include <string>
#include <vector>

#include "host.h"
#include "support/test_support.h"

namespace {

using host::Handles;

// Each test puts memo content into a field of a freshly made table, inserts a record, and reads
// that record back to learn the block number under which the memo can be fetched. The sign of the
// block passed to the fetch picks the mode: a positive block gives cleaned text, a negative one
// the stored bytes with their count. SetUp opens the table and memo handles in h_, the helpers and
// tests share them, and TearDown closes them again.
class MemoFetch : public host::DriverTest {
protected:
    void SetUp() override
    {
        host::DriverTest::SetUp();
        base_ = dir_.file("memos");
        // The field order fixes the indexes used with Record::i32: NAME is 0, NOTES is 1 and PIC
        // is 2.
        ASSERT_EQ(host::create_table(base_, {{"NAME", 'C', 8, 0}, {"NOTES", 'M', 10, 0}, {"PIC", 'B', 10, 0}},
                                     {}, true),
                  0);
        ASSERT_EQ(host::open_table(base_, h_), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(host::close_table(h_), 0);
        host::DriverTest::TearDown();
    }
    // Puts a text memo and appends the record; returns the block the record
    // delivers for NOTES.
    int32_t append_text(const std::string& text)
    {
        // The put has to come before the insert, because the insert takes up the field values put
        // so far. The insert reports the new record's number in n, which the read then uses.
        EXPECT_EQ(host::put_text(h_.table, h_.memo, "NOTES", 'M', text), 0);
        int32_t n = 0;
        EXPECT_EQ(XDBInsertRecordAndTagsForVRN(h_.table, nullptr, &n, 0, nullptr, 0), 0);
        host::Record r(h_.table);
        int16_t found = 0;
        EXPECT_EQ(r.read(h_.table, n, &found), 0);
        return r.i32(1);
    }
    std::string fetch_text(int32_t block, int32_t* status)
    {
        char* buffer = nullptr;
        *status = XDBFetchPersistentMemoField(h_.memo, block, &buffer, nullptr);
        std::string out = buffer ? buffer : "<none>";
        XDBFreePersistentMemoField(&buffer, 0, 0);
        EXPECT_EQ(buffer, nullptr);
        return out;
    }
    std::string fetch_raw(int32_t block, std::string* length, int32_t* status)
    {
        // The pointer starts as a non-null dummy, so a fetch that fails to set it cannot pass for
        // one that delivered nothing. The length starts as "unset" for the same reason: std::stoul
        // throws on it.
        char* buffer = reinterpret_cast<char*>(1);
        char length_text[16] = "unset";
        *status = XDBFetchPersistentMemoField(h_.memo, block, &buffer, length_text);
        *length = length_text;
        // The string is built from the reported count, not up to the first zero byte, so zero
        // bytes inside a binary memo survive the copy.
        std::string out = buffer ? std::string(buffer, std::stoul(length_text)) : "<none>";
        XDBFreePersistentMemoField(&buffer, 0, 1);
        return out;
    }

    xdbtest::TempDir dir_;
    std::string base_;
    Handles h_;
};

TEST_F(MemoFetch, TextModeCleansAndRawModeKeepsTheBytes)
{
    struct Case {
        const char* name;
        std::string stored;
        std::string text;
    };
    // Byte 0x8D or 0xEC followed by a line feed vanishes together with that line feed, and a tab
    // becomes a blank; without the line feed either byte stays. The literal "\x8D" "b" is split
    // because b is a hex digit and would otherwise be read as part of the escape.
    const Case cases[] = {
        {"soft break and tab", "one\x8D\ntwo\tthree", "onetwo three"},
        {"other soft break", "a\xEC\nb", "ab"},
        {"soft byte without line feed stays", "a\x8D" "b\xEC", "a\x8D" "b\xEC"},
        {"carriage return and line feed stay", "line1\r\nline2", "line1\r\nline2"},
        {"empty text is one blank", "", " "},
        {"long text", std::string(3000, 'x') + "\tend", std::string(3000, 'x') + " end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t block = append_text(c.stored);
        ASSERT_GT(block, 0);
        int32_t status = 1;
        EXPECT_EQ(fetch_text(block, &status), c.text);
        EXPECT_EQ(status, 0);
        std::string length;
        // An empty text is stored as one blank, so raw mode also delivers " " with length "1". The
        // long case is stored as 3000 + 4 bytes and must report "3004".
        std::string stored = c.stored.empty() ? " " : c.stored;
        EXPECT_EQ(fetch_raw(-block, &length, &status), stored);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(length, std::to_string(stored.size()));
    }
}

TEST_F(MemoFetch, BinaryMemosTravelWithTheirCount)
{
    // The explicit count of 8 keeps the leading and trailing zero bytes: 00 01 1A FF, then a, b, c
    // and 00. Without it the string would end at the first byte.
    const std::string bytes("\0\x01\x1A\xFF" "abc\0", 8);
    ASSERT_EQ(host::put(h_.table, h_.memo, "PIC", 'B', bytes.data(), "8"), 0);
    int32_t n = 0;
    ASSERT_EQ(XDBInsertRecordAndTagsForVRN(h_.table, nullptr, &n, 0, nullptr, 0), 0);
    host::Record r(h_.table);
    int16_t found = 0;
    ASSERT_EQ(r.read(h_.table, n, &found), 0);
    // The block is already negative, so it goes to fetch_raw as it is, whereas the text test
    // negates its block itself.
    int32_t delivered = r.i32(2);
    ASSERT_LT(delivered, 0) << "a B field's block arrives negated";
    std::string length;
    int32_t status = 1;
    EXPECT_EQ(fetch_raw(delivered, &length, &status), bytes) << "a leading zero byte is data, not an empty value";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(length, "8");

    // The count travels as text. Zero and a non-number are bad data, while a missing count is a
    // null parameter.
    EXPECT_EQ(host::put(h_.table, h_.memo, "PIC", 'B', bytes.data(), "0"), XDB_E_BAD_DATA);
    EXPECT_EQ(host::put(h_.table, h_.memo, "PIC", 'B', bytes.data(), "x"), XDB_E_BAD_DATA);
    EXPECT_EQ(host::put(h_.table, h_.memo, "PIC", 'B', bytes.data(), nullptr), XDB_E_NULL_PARAMETER);
}

TEST_F(MemoFetch, FailuresLeaveTheBufferAsDocumented)
{
    int32_t block = append_text("kept");
    // Address 8 is only a marker to compare against and is never dereferenced.
    char* buffer = reinterpret_cast<char*>(8);
    EXPECT_EQ(XDBFetchPersistentMemoField(h_.memo + 25, block, &buffer, nullptr), XDB_E_INVALID_HANDLE);
    EXPECT_EQ(buffer, reinterpret_cast<char*>(8)) << "text mode leaves the pointer alone";

    char length[16] = "unset";
    // The buffer still holds the marker from the text fetch, so finding null afterwards shows that
    // the raw fetch changed it.
    EXPECT_EQ(XDBFetchPersistentMemoField(h_.memo + 25, -block, &buffer, length), XDB_E_INVALID_HANDLE);
    EXPECT_EQ(buffer, nullptr) << "raw mode sets it to none";
    EXPECT_STREQ(length, "0");

    // A block beyond the file's end is no memo.
    buffer = reinterpret_cast<char*>(8);
    EXPECT_LT(XDBFetchPersistentMemoField(h_.memo, 100000, &buffer, nullptr), 0);
    EXPECT_EQ(buffer, reinterpret_cast<char*>(8));

    char* none = nullptr;
    // Giving back a null pointer counts as success.
    EXPECT_EQ(XDBFreePersistentMemoField(&none, 0, 0), 0);
    EXPECT_EQ(none, nullptr);
}

// A host may hold several texts at once and give them back in any order;
// every text it holds keeps its bytes until it gives that one back, however
// the buffers given back are used again.
TEST_F(MemoFetch, TextsHeldAtOnceAndGivenBackInAnyOrder)
{
    const std::vector<std::string> texts = {"short", std::string(300, 'a'), "a text of middle length",
                                            std::string(5000, 'z'), std::string(255, 'b'), "x"};
    std::vector<int32_t> blocks;
    for (const std::string& text : texts)
        blocks.push_back(append_text(text));
    struct Held {
        char* buffer;
        // Index into texts, not a copy, so each check compares with the original.
        size_t text;
    };
    std::vector<Held> held;
    // The fixed seed gives the same sequence of steps on each run, so a failing step number can be
    // reproduced.
    std::mt19937 random(7);
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE(step);
        // With nothing held a fetch is forced, and with four held a release is forced; in between
        // a random bit decides. At most four buffers are therefore out at once.
        if (held.empty() || (held.size() < 4 && random() % 2 == 0)) {
            size_t t = random() % texts.size();
            char* buffer = nullptr;
            ASSERT_EQ(XDBFetchPersistentMemoField(h_.memo, blocks[t], &buffer, nullptr), 0);
            ASSERT_NE(buffer, nullptr);
            held.push_back({buffer, t});
        } else {
            size_t k = random() % held.size();
            ASSERT_EQ(XDBFreePersistentMemoField(&held[k].buffer, 0, 0), 0);
            EXPECT_EQ(held[k].buffer, nullptr);
            // The entry must go once its buffer is given back: its pointer is null now, and the
            // check below would build a string from it.
            held.erase(held.begin() + static_cast<long>(k));
        }
        for (const Held& h : held)
            ASSERT_EQ(std::string(h.buffer), texts[h.text]);
    }
    for (Held& h : held)
        XDBFreePersistentMemoField(&h.buffer, 0, 0);
}

TEST_F(MemoFetch, EachPutWritesANewMemo)
{
    // Both puts go to the same field before a single insert. The record ends up with the block of
    // the second put, and the first memo stays in the file with no record pointing to it.
    ASSERT_EQ(host::put_text(h_.table, h_.memo, "NOTES", 'M', "first"), 0);
    ASSERT_EQ(host::put_text(h_.table, h_.memo, "NOTES", 'M', "second"), 0);
    int32_t n = 0;
    ASSERT_EQ(XDBInsertRecordAndTagsForVRN(h_.table, nullptr, &n, 0, nullptr, 0), 0);
    host::Record r(h_.table);
    int16_t found = 0;
    ASSERT_EQ(r.read(h_.table, n, &found), 0);
    int32_t status = 1;
    EXPECT_EQ(fetch_text(r.i32(1), &status), "second");
    EXPECT_GT(r.i32(1), 1) << "the first memo keeps block 1";
    EXPECT_EQ(fetch_text(1, &status), "first");
}

}  // namespace
