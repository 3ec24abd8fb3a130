// Reading memos in both layouts, with and without soft returns.
#include "memo_helpers.h"

using namespace memotest;

namespace {

class MemoRead : public MemoFixture {};

Bytes
pattern(size_t length, uint8_t seed)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>('a' + (i * 7 + seed) % 26);
    return bytes;
}

TEST_F(MemoRead, CountedMemos)
{
    const Bytes long_text = pattern(10000, 1);
    const Bytes very_long = pattern(70000, 2);  // beyond a single read
    const Bytes binary = {0x00, 0x1A, 0x8D, 0x0A, 0xFF, 0x00};
    const Bytes first_read = pattern(DBT_HEAD_READ - 8, 6);  // prefix and text in one direct read
    const Bytes one_more = pattern(DBT_HEAD_READ - 7, 7);
    struct Case {
        const char* name;
        uint32_t block_size;
        Bytes text;
        uint32_t total_override;  // prefix length when not text + 8
        bool unpadded;            // the file ends with the text
        Bytes expect;
    };
    const Case cases[] = {
        {"short", 512, bytes_of("hello"), 0, false, bytes_of("hello")},
        {"length 8 is empty", 512, {}, 8, false, {}},
        {"length below 8 is empty", 512, bytes_of("ignored"), 3, false, {}},
        {"20 blocks", 512, long_text, 0, false, long_text},
        {"large read", 4096, very_long, 0, false, very_long},
        {"binary with zeros and 0x1A", 64, binary, 0, false, binary},
        {"shorter than its blocks", 1024, bytes_of("prefix says five"), 13, false, bytes_of("prefi")},
        {"the end of the file", 512, bytes_of("unpadded"), 0, true, bytes_of("unpadded")},
        {"filling the first read", 512, first_read, 0, true, first_read},
        {"one byte past it", 512, one_more, 0, true, one_more},
        {"small blocks, many read at once", 64, long_text, 0, true, long_text},
    };
    // Held alone (read through the read window) and shared (read directly).
    for (uint32_t switches : {2u, 2u | OPEN_SHARED | OPEN_READ_ONLY}) {
        SCOPED_TRACE(switches);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Bytes image = counted_header(c.block_size, 0);
            append_counted(image, c.block_size, bytes_of("a first memo"));
            size_t start = image.size();
            append_counted(image, c.block_size, c.text, c.total_override);
            if (c.unpadded)
                image.resize(start + 8 + c.text.size());
            put_u32le(image.data(), static_cast<uint32_t>((image.size() + c.block_size - 1) / c.block_size));
            open_image(image, switches);
            int32_t block = static_cast<int32_t>((8 + 12 + c.block_size - 1) / c.block_size) + 1;
            ReadResult raw = read_raw(handle, block);
            ASSERT_EQ(raw.status, 0);
            EXPECT_EQ(raw.count, static_cast<int32_t>(c.expect.size()));
            EXPECT_EQ(raw.bytes, c.expect);
            close();
        }
        // A prefix that counts more than the file holds.
        Bytes image = counted_header(512, 0);
        append_counted(image, 512, bytes_of("a first memo"));
        append_counted(image, 512, bytes_of("cut"), 2000);
        put_u32le(image.data(), static_cast<uint32_t>(image.size() / 512));
        open_image(image, switches);
        EXPECT_EQ(read_raw(handle, 2).status, XDB_E_CORRUPTED);
        close();
    }
}

TEST_F(MemoRead, TerminatedMemos)
{
    const Bytes five_eleven = pattern(511, 3);
    const Bytes six_hundred = pattern(600, 4);
    struct Case {
        const char* name;
        Bytes memo;  // stored from block 1 on
        Bytes expect;
    };
    auto ended = [](Bytes text, std::initializer_list<uint8_t> tail) {
        text.insert(text.end(), tail);
        return text;
    };
    const Case cases[] = {
        {"511 bytes fill one block", ended(five_eleven, {0x1A}), five_eleven},
        {"600 bytes in two blocks", ended(six_hundred, {0x1A, 0x1A}), six_hundred},
        {"first 0x1A ends it", ended(bytes_of("ab"), {0x1A, 'c', 0x1A, 0x1A}), bytes_of("ab")},
        {"end byte is the last byte of the file", ended(bytes_of("tail"), {0x1A}), bytes_of("tail")},
        {"empty memo", Bytes{0x1A, 0x1A}, {}},
        // The buffer doubles its blocks as the text grows: ends in the
        // blocks where it grows and just before.
        {"ends in block 3", ended(pattern(2 * 512 + 5, 8), {0x1A}), pattern(2 * 512 + 5, 8)},
        {"ends in block 5", ended(pattern(4 * 512, 9), {0x1A}), pattern(4 * 512, 9)},
        {"ends in block 64", ended(pattern(64 * 512 - 1, 10), {0x1A}), pattern(64 * 512 - 1, 10)},
        {"ends in block 65", ended(pattern(64 * 512 + 100, 11), {0x1A}), pattern(64 * 512 + 100, 11)},
        {"ends in block 128", ended(pattern(128 * 512 - 1, 12), {0x1A}), pattern(128 * 512 - 1, 12)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = terminated_header(9);
        image.insert(image.end(), c.memo.begin(), c.memo.end());
        open_image(image, 1);
        ReadResult raw = read_raw(handle, 1);
        ASSERT_EQ(raw.status, 0);
        EXPECT_EQ(raw.bytes, c.expect);
        EXPECT_EQ(raw.count, static_cast<int32_t>(c.expect.size()));
        ReadResult text = read_text(handle, 1);
        ASSERT_EQ(text.status, 0);
        EXPECT_EQ(text.bytes, c.expect);
        close();
    }
}

TEST_F(MemoRead, TerminatedMemoCutAfter128Blocks)
{
    Bytes image = terminated_header(200);
    Bytes text = pattern(70000, 5);
    text[100] = 0x8D;  // stays: the option is not applied to a cut text
    image.insert(image.end(), text.begin(), text.end());
    image.push_back(0x1A);
    open_image(image, 1);
    for (int32_t option : {0, 256}) {
        SCOPED_TRACE(option);
        ReadResult raw = read_raw(handle, 1, option);
        ASSERT_EQ(raw.status, 0);
        ASSERT_EQ(raw.bytes.size(), 65536u);
        EXPECT_TRUE(std::equal(raw.bytes.begin(), raw.bytes.end(), text.begin()));
    }
}

TEST_F(MemoRead, SoftReturnOption)
{
    struct Case {
        const char* name;
        Bytes text;
        Bytes expect;
    };
    const Case cases[] = {
        {"soft return removed", {'A', 0x8D, 0x0A, 'B'}, bytes_of("AB")},
        {"second 0x8D goes with the first", {'A', 0x8D, 0x8D, 0x0A, 'B'}, {'A', 0x0A, 'B'}},
        {"0x8D at the end goes alone", {'A', 'B', 0x8D}, bytes_of("AB")},
        {"several", {0x8D, 'x', 'o', 'n', 0x8D, 0x0A, 'e', 0x8D, 0x0A}, bytes_of("one")},
        {"hard returns stay", {'a', 0x0D, 0x0A, 'b'}, {'a', 0x0D, 0x0A, 'b'}},
        {"0x8D after a dropped byte", {0x8D, 'x', 0x8D, 'y', 'z'}, bytes_of("z")},
        {"0x8D second to last", {'a', 'b', 0x8D, 'c'}, bytes_of("ab")},
        {"only soft returns", {0x8D, 0x0A, 0x8D, 0x0A}, {}},
        {"runs between them kept in order", {'a', 'b', 0x8D, 0x0A, 'c', 'd', 0x8D, 0x0A, 'e', 'f'}, bytes_of("abcdef")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int32_t kind : {1, 2}) {
            SCOPED_TRACE(kind);
            Bytes image;
            if (kind == 2) {
                image = counted_header(512, 2);
                append_counted(image, 512, c.text);
            } else {
                image = terminated_header(2);
                image.insert(image.end(), c.text.begin(), c.text.end());
                image.insert(image.end(), {0x1A, 0x1A});
            }
            open_image(image, static_cast<uint32_t>(kind));
            ReadResult as_stored = read_raw(handle, 1, 0);
            ASSERT_EQ(as_stored.status, 0);
            EXPECT_EQ(as_stored.bytes, c.text);
            ReadResult raw = read_raw(handle, 1, 256);
            ASSERT_EQ(raw.status, 0);
            EXPECT_EQ(raw.bytes, c.expect);
            EXPECT_EQ(raw.count, static_cast<int32_t>(c.expect.size()));
            ReadResult text = read_text(handle, 1, 256);
            ASSERT_EQ(text.status, 0);
            EXPECT_EQ(text.bytes, c.expect);
            close();
        }
    }
}

TEST_F(MemoRead, Failures)
{
    // Counted: memos at 1 and 2; block 3 starts a prefix that claims more
    // than the file holds. Terminated: a memo at 1 and an unended one at 2.
    Bytes counted = counted_header(512, 4);
    append_counted(counted, 512, bytes_of("one"));
    append_counted(counted, 512, bytes_of("two"));
    append_counted(counted, 512, bytes_of("claims too much"), 600);
    Bytes beyond = counted_header(512, 4);
    append_counted(beyond, 512, bytes_of("x"), 0xFFFFFFF0u);
    Bytes terminated = terminated_header(3);
    terminated.insert(terminated.end(), {'o', 'k', 0x1A, 0x1A});
    terminated.resize(1024, ' ');
    terminated.insert(terminated.end(), {'n', 'o', ' ', 'e', 'n', 'd'});
    Bytes exact_blocks = terminated_header(3);
    exact_blocks.resize(3 * 512, 'z');  // no 0x1A, ends at a block boundary
    struct Case {
        const char* name;
        const Bytes& image;
        uint32_t kind;
        int32_t block;
        int32_t option;
        Status expect;
    };
    const Case cases[] = {
        {"block 0", counted, 2, 0, 0, XDB_E_REPOSITION},
        {"negative block", counted, 2, -1, 0, XDB_E_REPOSITION},
        {"past the block count", counted, 2, 5, 0, XDB_E_REPOSITION},
        {"length past the end", counted, 2, 3, 0, XDB_E_CORRUPTED},
        {"huge length", beyond, 2, 1, 0, XDB_E_CORRUPTED},
        {"prefix cut by the end", counted, 2, 4, 0, XDB_E_READ},
        {"counted, bad option", counted, 2, 1, 1, XDB_E_INVALID_COMMAND},
        {"terminated, bad option", terminated, 1, 1, 255, XDB_E_INVALID_COMMAND},
        {"no 0x1A before the end", terminated, 1, 2, 0, XDB_E_CORRUPTED},
        {"no 0x1A, end at a block boundary", exact_blocks, 1, 1, 0, XDB_E_CORRUPTED},
        {"terminated block 0", terminated, 1, 0, 0, XDB_E_REPOSITION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_image(c.image, c.kind);
        ReadResult raw = read_raw(handle, c.block, c.option);
        EXPECT_EQ(raw.status, c.expect);
        EXPECT_EQ(LastStatus, c.expect);
        EXPECT_EQ(raw.count, 0);
        EXPECT_EQ(read_text(handle, c.block, c.option).status, c.expect);
        close();
    }
    open_image(counted, 2);
    EXPECT_EQ(dbt_read_text(handle, 1, nullptr, 0), XDB_E_NULL_PARAMETER);
    uint8_t* bytes = nullptr;
    int32_t count = 0;
    EXPECT_EQ(dbt_read_raw(handle, 1, nullptr, &count, 0), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(dbt_read_raw(handle, 1, &bytes, nullptr, 0), XDB_E_NULL_PARAMETER);
    close();
}

// The read window holds the prefix of a memo that runs past the end of the
// file: on a file held alone that is refused from the window's bytes, with
// no second read of the file (a read that would fail does not change the
// answer); a shared file reads the prefix again, as another opener may have
// rewritten it.
TEST_F(MemoRead, MemoPastTheEndRefusedFromTheWindow)
{
    Bytes image = counted_header(512, 3);
    append_counted(image, 512, bytes_of("one"));
    append_counted(image, 512, bytes_of("claims too much"), 600);
    Bytes exact = counted_header(512, 3);
    append_counted(exact, 512, bytes_of("one"));
    append_counted(exact, 512, bytes_of("ends with the file"));
    exact.resize(exact.size() - 512 + 8 + 18);  // the text ends the file
    Bytes one_past = exact;
    put_u32le(one_past.data() + 512 * 2 + 4, 8 + 19);
    struct Case {
        const char* name;
        const Bytes& image;
        uint32_t switches;
        Status expect;           // every read
        Status with_read_fault;  // a read again, its file read failing
    };
    const Case cases[] = {
        {"held alone", image, 2, XDB_E_CORRUPTED, XDB_E_CORRUPTED},
        {"held alone, one byte past the end", one_past, 2, XDB_E_CORRUPTED, XDB_E_CORRUPTED},
        {"shared", image, 2 | OPEN_SHARED | OPEN_READ_ONLY, XDB_E_CORRUPTED, XDB_E_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_image(c.image, c.switches);
        EXPECT_EQ(read_raw(handle, 1).bytes, bytes_of("one"));
        EXPECT_EQ(read_raw(handle, 2).status, c.expect);
        EXPECT_EQ(read_text(handle, 2).status, c.expect);
        FileFaults = FileFaultPlan{};
        FileFaults.active = true;
        FileFaults.kind = FILE_FAULT_READ;
        FileFaults.fail_at = 1;
        EXPECT_EQ(read_raw(handle, 2).status, c.with_read_fault);
        FileFaults = FileFaultPlan{};
        close();
    }
    // A text that ends exactly at the end of the file is whole.
    open_image(exact, 2);
    EXPECT_EQ(read_raw(handle, 1).bytes, bytes_of("one"));
    for (int read = 0; read < 2; ++read) {
        ReadResult raw = read_raw(handle, 2);
        ASSERT_EQ(raw.status, 0);
        EXPECT_EQ(raw.bytes, bytes_of("ends with the file"));
    }
    close();
}

TEST_F(MemoRead, SharedFileSeesOtherWriters)
{
    ASSERT_EQ(dbt_create(path().c_str(), 1, 2), 0);
    int32_t writer = -1;
    ASSERT_EQ(dbt_open(&writer, path().c_str(), 2 | OPEN_AUTO_LOCK), 0);
    ASSERT_EQ(dbt_open(&handle, path().c_str(), 2 | OPEN_SHARED | OPEN_READ_ONLY), 0);
    int32_t first = 0;
    int32_t second = 0;
    ASSERT_EQ(dbt_write_text(writer, &first, "first", 0), 0);
    ASSERT_EQ(dbt_write_text(writer, &second, "second", 0), 0);
    // Both blocks are past the reader's block count of its open: the file
    // is measured again for the first, and the second is inside that.
    ReadResult two = read_text(handle, 2);
    ASSERT_EQ(two.status, 0);
    EXPECT_EQ(two.bytes, bytes_of("second"));
    ReadResult one = read_text(handle, 1);
    ASSERT_EQ(one.status, 0);
    EXPECT_EQ(one.bytes, bytes_of("first"));
    // A block past every block of the file is still refused.
    EXPECT_EQ(read_text(handle, 9).status, XDB_E_REPOSITION);
    EXPECT_EQ(dbt_close(writer), 0);
    close();
}

}  // namespace

namespace {

// Reads in record order are served from bytes read ahead; the texts must be
// those of the file whatever the order, across every write and up to the
// file's end.
TEST_F(MemoRead, ReadsInAnyOrderSeeEveryWrite)
{
    create_and_open(1, 2);
    std::vector<std::pair<int32_t, Bytes>> memos;
    for (uint32_t i = 0; i < 300; ++i) {
        // Mostly one block; some of several blocks, and some longer than
        // what is read ahead at once.
        size_t length = i % 37 == 0 ? 40000 + i : i % 5 == 0 ? 1500 + i : 20 + i % 400;
        Bytes text = pattern(length, static_cast<uint8_t>(i));
        int32_t block = 0;
        ASSERT_EQ(write_raw(handle, &block, text), 0);
        memos.emplace_back(block, text);
    }
    auto read_all = [&](bool backwards, const char* when) {
        SCOPED_TRACE(when);
        for (size_t k = 0; k < memos.size(); ++k) {
            const auto& [block, text] = memos[backwards ? memos.size() - 1 - k : k];
            ReadResult r = read_raw(handle, block);
            ASSERT_EQ(r.status, 0) << "block " << block;
            ASSERT_EQ(r.bytes, text) << "block " << block;
        }
    };
    read_all(false, "in order");
    read_all(true, "backwards");

    // Reads in order with writes between them: the memo after the two just
    // read is rewritten in place, one is appended, and both are read.
    const size_t loaded = memos.size();
    for (size_t k = 0; k + 2 < loaded; k += 3) {
        ASSERT_EQ(read_raw(handle, memos[k].first).bytes, memos[k].second);
        ASSERT_EQ(read_raw(handle, memos[k + 1].first).bytes, memos[k + 1].second);
        auto& [block, text] = memos[k + 2];
        Bytes shorter = pattern(text.size() / 2 + 1, static_cast<uint8_t>(k + 100));
        int32_t same = block;
        ASSERT_EQ(write_raw(handle, &same, shorter, DBT_WRITE_REWRITE), 0);
        ASSERT_EQ(same, block);
        text = shorter;
        ASSERT_EQ(read_raw(handle, block).bytes, text) << "block " << block;
        int32_t added = 0;
        Bytes more = pattern(30, static_cast<uint8_t>(k));
        ASSERT_EQ(write_raw(handle, &added, more), 0);
        memos.emplace_back(added, more);
        ASSERT_EQ(read_raw(handle, added).bytes, more) << "block " << added;
    }
    read_all(false, "after rewrites, in order");
    close();
}

TEST_F(MemoRead, ReadsInOrderStopAtADamagedEnd)
{
    // Memos at 1 to 3; the last claims more than the file holds, or its
    // prefix is cut by the end of the file. Read after the others, in order.
    Bytes claims = counted_header(512, 4);
    Bytes cut = counted_header(512, 4);
    for (Bytes* image : {&claims, &cut}) {
        append_counted(*image, 512, bytes_of("one"));
        append_counted(*image, 512, bytes_of("two"));
    }
    append_counted(claims, 512, bytes_of("claims too much"), 600);
    cut.insert(cut.end(), {0xFF, 0xFF, 0x08, 0x00, 0x20});
    struct Case {
        const char* name;
        const Bytes& image;
        int32_t last;
        Status expect;
    };
    const Case cases[] = {
        {"length past the end", claims, 3, XDB_E_CORRUPTED},
        {"prefix cut by the end", cut, 3, XDB_E_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_image(c.image, 2);
        EXPECT_EQ(read_raw(handle, 1).bytes, bytes_of("one"));
        EXPECT_EQ(read_raw(handle, 2).bytes, bytes_of("two"));
        ReadResult last = read_raw(handle, c.last);
        EXPECT_EQ(last.status, c.expect);
        EXPECT_EQ(LastStatus, c.expect);
        EXPECT_EQ(read_raw(handle, 1).bytes, bytes_of("one"));
        close();
    }
}

}  // namespace
