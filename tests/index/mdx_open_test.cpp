// Opening index files and tags: every header check in its order, the file
// length warning, tag slots and tag handles.
#include <algorithm>

#include <gtest/gtest.h>

#include "index/btree.h"
#include "mdx_support.h"

using namespace xdbtest;

namespace {

// Drives the index-open calls against small files that are built on disk, altered byte by byte and
// opened again. A test usually creates the file with mdx_create or make_index, patches chosen
// offsets, calls mdx_open and, where that succeeds, opens tags by name or number before mdx_close.
// The expected statuses pin down both what is refused and which check speaks first when several
// would fail. Engine.slots_in_use, LastStatus, CurrentIndex and CurrentTag are engine globals that
// the tests read straight after a call, so another engine call in between could change what they
// show. Tags are opened only through an open index, and closing the index ends its tags too.
class MdxOpen : public EngineFixture {
protected:
    TempDir dir;
    // Must stay declared after dir: members are initialised in declaration order, and this
    // initialiser calls dir.file.
    std::string path = dir.file("T.MDX");
};

TEST_F(MdxOpen, FileHeaderChecksInOrder)
{
    // One overwrite at an absolute file offset. A case may list several, and they are applied in
    // order.
    struct Patch {
        size_t offset;
        std::vector<uint8_t> bytes;
    };
    struct Case {
        const char* name;
        std::vector<Patch> patches;
        uint32_t switches;
        Status expect;
    };
    // Offsets used here: 0 version, 1 to 3 year, month and day, 20 block count, 22 bytes per
    // block, 25 tag-table entries, 26 entry length, 28 tag count, 32 file length in units of 512.
    // A row meant to reach one check must satisfy the earlier ones: 33 blocks also sets 33 x 512 =
    // 16,896 bytes, so only the block limit can refuse it, while 2 blocks with the 512 bytes of
    // the one-block file fails on the product. The last rows break two checks at once, and the
    // status of the earlier one is expected.
    const Case cases[] = {
        {"valid", {}, 0, 0},
        {"low byte 2 of the switches", {}, 2, 0},
        {"low byte 1 of the switches", {}, 1, XDB_E_DBF_VERSION},
        {"version 3", {{0, {3}}}, 0, XDB_E_DBF_VERSION},
        {"two-digit year 18", {{1, {18}}}, 0, 0},
        {"year byte 126", {{1, {126}}}, 0, 0},
        {"year byte 255", {{1, {255}}}, 0, 0},
        {"month 0", {{2, {0}}}, 0, XDB_E_CHANGE_DATE},
        {"month 13", {{2, {13}}}, 0, XDB_E_CHANGE_DATE},
        {"day 0", {{3, {0}}}, 0, XDB_E_CHANGE_DATE},
        {"day 32", {{3, {32}}}, 0, XDB_E_CHANGE_DATE},
        {"0 blocks", {{20, le16(0)}}, 0, XDB_E_PAGE_SIZE},
        {"33 blocks", {{20, le16(33)}, {22, le16(33 * 512)}}, 0, XDB_E_PAGE_SIZE},
        {"2 blocks of 1,024 bytes", {{20, le16(2)}, {22, le16(1024)}}, 0, 0},
        {"2 blocks of 512 bytes", {{20, le16(2)}}, 0, XDB_E_PAGE_OFFSET_ADDER},
        {"47 tag-table entries", {{25, {47}}}, 0, XDB_E_TAG_TABLE_ELEMENTS},
        {"entry length 31", {{26, {31}}}, 0, XDB_E_TAG_ELEMENT_LENGTH},
        {"file length 3", {{32, le32(3)}}, 0, XDB_E_HEADER_LENGTH},
        {"tag count 47", {{28, le16(47)}}, 0, 0},
        {"tag count 48", {{28, le16(48)}}, 0, XDB_E_TAG_COUNT},
        // The first failing check decides.
        {"version before date", {{0, {3}}, {2, {0}}}, 0, XDB_E_DBF_VERSION},
        {"date before blocks", {{2, {0}}, {20, le16(0)}}, 0, XDB_E_CHANGE_DATE},
        {"blocks before bytes", {{20, le16(40)}}, 0, XDB_E_PAGE_SIZE},
        {"bytes before entries", {{22, le16(100)}, {25, {1}}}, 0, XDB_E_PAGE_OFFSET_ADDER},
        {"entries before entry length", {{25, {1}}, {26, {1}}}, 0, XDB_E_TAG_TABLE_ELEMENTS},
        {"entry length before file length", {{26, {1}}, {32, le32(0)}}, 0, XDB_E_TAG_ELEMENT_LENGTH},
        {"file length before tag count", {{32, le32(0)}, {28, le16(99)}}, 0, XDB_E_HEADER_LENGTH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is made anew for each case, so no patch of an earlier case carries over.
        ASSERT_EQ(mdx_create(path.c_str(), 1, 0), 0);
        for (const Patch& p : c.patches)
            patch(path, p.offset, p.bytes);
        int16_t slots_before = Engine.slots_in_use;
        // Neither a valid result nor the -1 expected on failure, so a failed open that left the
        // output untouched would show.
        int32_t index = 99;
        EXPECT_EQ(mdx_open(&index, path.c_str(), c.switches), c.expect);
        EXPECT_EQ(LastStatus, c.expect);
        // Negative statuses are errors; warnings are positive and still hand out an index. A
        // refused open must give back the engine slot it took, hence the comparison with the count
        // from before the call.
        if (c.expect < 0) {
            EXPECT_EQ(index, -1);
            EXPECT_EQ(Engine.slots_in_use, slots_before);
        } else {
            ASSERT_GE(index, 0);
            EXPECT_EQ(mdx_close(index), 0);
        }
    }
}

TEST_F(MdxOpen, MissingArgumentsAndMissingFile)
{
    int32_t index = 0;
    EXPECT_EQ(mdx_open(nullptr, path.c_str(), 0), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(mdx_open(&index, nullptr, 0), XDB_E_NULL_PARAMETER);
    // The arguments are valid here, so the failure comes from the file itself. The output, still 0
    // from above, must become -1.
    EXPECT_EQ(mdx_open(&index, dir.file("NONE.MDX").c_str(), 0), XDB_E_OPEN);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(Engine.slots_in_use, 0);
}

TEST_F(MdxOpen, FileLengthWarning)
{
    // With one block per page the file has 6 units: the header in unit 0, the tag table in 1 to 3,
    // the tag header in 4 and the root page in 5. That makes 6 x 512 = 3,072 bytes.
    make_index(path, 1, {{"NAME", 'C', "NAME", 10}});
    struct Case {
        const char* name;
        int delta;  // bytes beyond file length x 512
        Status expect;
    };
    // For the 3,072-byte file, 3,073 bytes pass silently, while 3,071 and 3,074 give the warning.
    // Only one surplus byte is tolerated.
    const Case cases[] = {
        {"exact", 0, 0},
        {"one byte more", 1, 0},
        {"one byte short", -1, XDB_W_FILE_LENGTH},
        {"two bytes more", 2, XDB_W_FILE_LENGTH},
    };
    const std::vector<uint8_t> original = read_file(path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = original;
        // The sum is made in int because delta can be negative. Growth adds zero bytes, a shrink
        // cuts the tail.
        bytes.resize(static_cast<size_t>(static_cast<int>(bytes.size()) + c.delta));
        write_file(path, bytes);
        int32_t index = -1;
        ASSERT_EQ(mdx_open(&index, path.c_str(), 0), c.expect);
        // The warning leaves the file usable.
        int32_t tag = -1;
        EXPECT_EQ(mdx_tag_open_by_name(&tag, index, "NAME"), 0);
        EXPECT_EQ(mdx_close(index), 0);
    }
}

TEST_F(MdxOpen, TagHeaderChecksInOrder)
{
    // Unit 4 is the tag header of a C tag of length 10 over NAME.
    const size_t header = 4 * 512;
    struct Patch {
        size_t offset;
        std::vector<uint8_t> bytes;
    };
    struct Case {
        const char* name;
        std::vector<Patch> patches;
        Status expect;
    };
    // The expression starts at byte 24 of the tag header. The text of 220 characters ends at 244,
    // where its case writes the terminating zero; 221 is one past the limit.
    const std::vector<uint8_t> long_text(221, 'A');
    const std::vector<uint8_t> longest_text(220, 'A');
    // Entries hold a 4-byte number and the key. C key 10 needs 14 bytes, so 16 and 20 pass and 12
    // fails; the other types must match exactly, as N key 12 with 4 + 12 = 16. Where entries grow
    // to 20, keys per page drops to 20 as well, because 8 + 31 x 20 = 628 would overrun the
    // 512-byte page and the earlier keys-per-page check would answer instead. Valid roots run from
    // unit 4 to below the file length of 6, so 3 and 6 are both refused.
    const Case cases[] = {
        {"valid", {}, 0},
        {"key length 0", {{12, le16(0)}}, XDB_E_KEY_LENGTH},
        {"key length 101", {{12, le16(101)}}, XDB_E_KEY_LENGTH},
        {"expression of 221 characters", {{24, long_text}}, XDB_E_BAD_KEY_EXPRESSION},
        {"expression of 220 characters", {{24, longest_text}, {244, {0}}}, 0},
        {"root page 3", {{0, le32(3)}}, XDB_E_ROOT_PAGE},
        {"root page at the file length", {{0, le32(6)}}, XDB_E_ROOT_PAGE},
        {"keys per page too many", {{14, le16(32)}}, XDB_E_MAX_KEYS},
        {"keys per page 1", {{14, le16(1)}}, XDB_E_MAX_KEYS},
        {"key format 0x01", {{8, {0x01}}}, XDB_E_KEY_FORMAT},
        {"key format 0x80", {{8, {0x80}}}, XDB_E_KEY_FORMAT},
        {"key format 0x58", {{8, {0x58}}}, 0},
        {"key type X", {{9, {'X'}}}, XDB_E_KEY_TYPE},
        {"key type 7", {{9, {7}}}, XDB_E_KEY_TYPE},
        {"C key 10 in entries of 16", {}, 0},
        {"C key 10 in entries of 20", {{18, le16(20)}, {14, le16(20)}}, 0},
        {"C key 10 in entries of 12", {{18, le16(12)}}, XDB_E_ITEM_LENGTH},
        {"N key 12 in entries of 16", {{9, {'N'}}, {12, le16(12)}}, 0},
        {"N key 12 in entries of 20", {{9, {'N'}}, {12, le16(12)}, {18, le16(20)}, {14, le16(20)}}, XDB_E_ITEM_LENGTH},
        {"D key 8 in entries of 12", {{9, {'D'}}, {12, le16(8)}, {18, le16(12)}}, 0},
        {"L key 1 in entries of 5", {{9, {'L'}}, {12, le16(1)}, {18, le16(5)}}, 0},
        {"binary 5 key 2 in entries of 6", {{9, {5}}, {12, le16(2)}, {18, le16(6)}}, 0},
        // The first failing check decides.
        {"key length before expression", {{12, le16(0)}, {24, long_text}}, XDB_E_KEY_LENGTH},
        {"expression before root", {{24, long_text}, {0, le32(0)}}, XDB_E_BAD_KEY_EXPRESSION},
        {"root before keys per page", {{0, le32(0)}, {14, le16(999)}}, XDB_E_ROOT_PAGE},
        {"keys per page before key format", {{14, le16(999)}, {8, {1}}}, XDB_E_MAX_KEYS},
        {"key format before key type", {{8, {1}}, {9, {'X'}}}, XDB_E_KEY_FORMAT},
        {"key type before entry length", {{9, {'X'}}, {18, le16(1)}}, XDB_E_KEY_TYPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_index(path, 1, {{"NAME", 'C', "NAME", 10}});
        for (const Patch& p : c.patches)
            patch(path, header + p.offset, p.bytes);
        int32_t index = -1;
        // A root outside the tree pages makes the open warn.
        Status opened = mdx_open(&index, path.c_str(), 0);
        ASSERT_TRUE(opened == 0 || opened == XDB_W_INDEX_BEHIND) << opened;
        int32_t tag = 99;
        EXPECT_EQ(mdx_tag_open_by_name(&tag, index, "NAME"), c.expect);
        EXPECT_EQ(LastStatus, c.expect);
        if (c.expect < 0) {
            EXPECT_EQ(tag, -1);
            // A refused tag must not leave its block behind: no slot was filled before, so all of
            // them must still be empty.
            for (IndexTag* slot : CurrentIndex->tags)
                EXPECT_EQ(slot, nullptr);
        } else {
            // Slots count from 1, and this is the first tag opened in the index.
            EXPECT_EQ(tag, tag_handle_make(index, 1));
        }
        EXPECT_EQ(mdx_close(index), 0);
    }
}

TEST_F(MdxOpen, TagTableEntryOutsideTheFile)
{
    // Units 0 and 3 belong to the header and tag table, 6 is the first unit past the end, and the
    // last value would overflow 32 bits if multiplied by 512.
    for (uint32_t page : {0u, 3u, 6u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(page);
        make_index(path, 1, {{"NAME", 'C', "NAME", 10}});
        patch(path, tag_entry(1) + MDX_TE_HEADER_PAGE, le32(page));
        int32_t index = -1;
        // The open does not look at where a table entry points; the bad page is reported only when
        // that tag is opened.
        ASSERT_EQ(mdx_open(&index, path.c_str(), 0), 0);
        int32_t tag = 0;
        EXPECT_EQ(mdx_tag_open_by_number(&tag, index, 1), XDB_E_CORRUPTED);
        EXPECT_EQ(mdx_close(index), 0);
    }
}

TEST_F(MdxOpen, TagFromItsHeader)
{
    // Key length 0 leaves the length to the key type, 12 here. The expression has lower case and
    // spare blanks on purpose, to show that the stored text is normalised.
    make_index(path, 2, {{"PRICE", 'N' | TAG_OPTION_UNIQUE | TAG_OPTION_DESCENDING, "str (price, 8) ", 0}});
    int32_t index = -1;
    ASSERT_EQ(mdx_open(&index, path.c_str(), 0), 0);
    int32_t tag = -1;
    ASSERT_EQ(mdx_tag_open_by_name(&tag, index, "price"), 0);
    const IndexTag* t = CurrentTag;
    EXPECT_STREQ(t->name, "PRICE");
    EXPECT_STREQ(t->expression, "STR(PRICE,8)");
    // With two blocks the page is 1,024 bytes and the tag header takes units 4 and 5, which puts
    // the root at 6.
    EXPECT_EQ(t->header_page, 4u);
    EXPECT_EQ(t->root_page, 6u);
    EXPECT_EQ(t->key_type, 'F');
    EXPECT_EQ(t->key_length, 12);
    EXPECT_EQ(t->entry_length, 16);
    // Entries take 4 + 12 = 16 bytes after an 8-byte page header: 8 + 63 x 16 = 1,016, and a 64th
    // entry would not fit in 1,024. half is 63 / 2 = 31 and rest is the remaining 32.
    EXPECT_EQ(t->keys_per_page, 63);
    EXPECT_EQ(t->half, 31);
    EXPECT_EQ(t->rest, 32);
    EXPECT_EQ(t->flags, TAG_UNIQUE | TAG_DESCENDING);
    EXPECT_EQ(t->path_top, -1);
    EXPECT_EQ(t->key_offset, 4);
    // The bound is inclusive: the table holds one offset more than there are keys, the last being
    // 8 + 63 x 16 = 1,016.
    for (int i = 0; i <= 63; ++i)
        ASSERT_EQ(t->entry_offsets[i], 8 + i * 16);
    EXPECT_EQ(mdx_close(index), 0);
}

TEST_F(MdxOpen, PathDepth)
{
    struct Case {
        uint16_t keys_per_page;
        uint16_t depth;
    };
    // Each level multiplies the reach by half + 1 until it passes 2^31 / (half + 1).
    const Case cases[] = {{83, 6}, {31, 8}, {4, 20}, {2, 31}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys_per_page);
        EXPECT_EQ(mdx_tag_depth(c.keys_per_page / 2), c.depth);
    }
}

TEST_F(MdxOpen, TagSlotsAndNumbers)
{
    make_index(path, 1, {{"A", 'C', "A", 5}, {"B", 'C', "B", 5}, {"C", 'C', "C", 5}});
    int32_t index = -1;
    ASSERT_EQ(mdx_open(&index, path.c_str(), 0), 0);
    int32_t tag = 0;
    // Tag numbers run from 1 to the tag count, so 0 and 4 lie just outside for three tags.
    EXPECT_EQ(mdx_tag_open_by_number(&tag, index, 0), XDB_E_TAG_NAME);
    EXPECT_EQ(mdx_tag_open_by_number(&tag, index, 4), XDB_E_TAG_NAME);
    EXPECT_EQ(mdx_tag_open_by_name(&tag, index, ""), XDB_E_TAG_NAME);
    EXPECT_EQ(mdx_tag_open_by_name(&tag, index, "ABCDEFGHIJK"), XDB_E_TAG_NAME);
    EXPECT_EQ(mdx_tag_open_by_name(&tag, index, "D"), XDB_E_TAG_NAME);
    EXPECT_EQ(mdx_tag_open_by_name(nullptr, index, "A"), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(mdx_tag_open_by_name(&tag, index + 1, "A"), XDB_E_INVALID_HANDLE);

    // The tag count itself is a valid number; slots fill from 1.
    int32_t c = 0, a = 0, b = 0;
    // The tags are opened in the order 3, 1, 2 so that slot and tag number differ; a handle built
    // from the tag number would fail below.
    ASSERT_EQ(mdx_tag_open_by_number(&c, index, 3), 0);
    EXPECT_STREQ(CurrentTag->name, "C");
    ASSERT_EQ(mdx_tag_open_by_name(&a, index, "a"), 0);
    ASSERT_EQ(mdx_tag_open_by_number(&b, index, 2), 0);
    EXPECT_EQ(c, tag_handle_make(index, 1));
    EXPECT_EQ(a, tag_handle_make(index, 2));
    EXPECT_EQ(b, tag_handle_make(index, 3));

    // A second open of an open tag, also the one in the highest slot.
    EXPECT_EQ(mdx_tag_open_by_name(&tag, index, "B"), XDB_E_TAG_IN_USE);
    EXPECT_EQ(mdx_tag_open_by_number(&tag, index, 2), XDB_E_TAG_IN_USE);
    EXPECT_EQ(mdx_tag_open_by_name(&tag, index, "c"), XDB_E_TAG_IN_USE);

    // Closing frees the slot for the next open.
    ASSERT_EQ(mdx_tag_close(a), 0);
    EXPECT_EQ(mdx_tag_select(a), XDB_E_TAG_HANDLE);
    ASSERT_EQ(mdx_tag_open_by_name(&tag, index, "A"), 0);
    // The freed slot 2 is reused and the handle has the same value as before, so an old copy of a
    // closed handle becomes valid again once its slot is refilled.
    EXPECT_EQ(tag, a);

    // An index handle alone names no tag slot. The next two name an empty slot and one far beyond
    // those in use.
    EXPECT_EQ(mdx_tag_select(index), XDB_E_TAG_HANDLE);
    EXPECT_EQ(mdx_tag_select(tag_handle_make(index, 4)), XDB_E_TAG_HANDLE);
    EXPECT_EQ(mdx_tag_select(tag_handle_make(index, 200)), XDB_E_TAG_HANDLE);
    ASSERT_EQ(mdx_tag_select(b), 0);
    EXPECT_EQ(CurrentTagSlot, 3);
    EXPECT_STREQ(CurrentTag->name, "B");
    // Closes the index with three tags still open; they need no separate close.
    EXPECT_EQ(mdx_close(index), 0);
    EXPECT_EQ(mdx_select(index), XDB_E_INVALID_HANDLE);
}

TEST_F(MdxOpen, EngineStopClosesOpenFiles)
{
    make_index(path, 1, {{"NAME", 'C', "NAME", 10}});
    int32_t index = -1, tag = -1;
    ASSERT_EQ(mdx_open(&index, path.c_str(), 0), 0);
    ASSERT_EQ(mdx_tag_open_by_name(&tag, index, "NAME"), 0);
    // Called with the index and its tag still open on purpose; the old handles are not used
    // afterwards.
    eng_stop();
    EXPECT_EQ(Engine.slots_in_use, 0);
    // The file was closed: an exclusive open succeeds again.
    ASSERT_EQ(eng_start(2000, 0x100), 0);
    ASSERT_EQ(mdx_open(&index, path.c_str(), 0), 0);
    EXPECT_EQ(mdx_close(index), 0);
}

}  // namespace

namespace {

// Every byte of the header, the first tag-table entries and a tag header set
// to edge values: each open ends in its own status, never outside a buffer,
// and releases what it took.
TEST_F(MdxOpen, DamagedBytesAreRefusedCleanly)
{
    make_index(path, 1, {{"NAME", 'C', "NAME", 10}, {"PRICE", 'N', "PRICE", 0}, {"HIRED", 'D', "HIRED", 0}});
    const std::vector<uint8_t> original = read_file(path);
    // 48 header bytes, 4 table entries of 32 and 40 bytes of the first tag header make 216
    // offsets. With 5 values each, that is 1,080 damaged files.
    std::vector<size_t> offsets;
    for (size_t i = 0; i < 48; ++i)
        offsets.push_back(i);
    for (size_t i = 512; i < 512 + 4 * 32; ++i)
        offsets.push_back(i);
    // 40 bytes cover the fixed fields and the first 16 characters of the expression, which begins
    // at 24.
    for (size_t i = 4 * 512; i < 4 * 512 + 40; ++i)
        offsets.push_back(i);
    // Which status a byte leads to is not pinned here, only that it belongs to this list. A new
    // check in mdx_open with its own status must be added, or this test fails.
    const std::vector<Status> open_results = {0,
                                              XDB_W_FILE_LENGTH,
                                              XDB_W_INDEX_BEHIND,
                                              XDB_E_DBF_VERSION,
                                              XDB_E_CHANGE_DATE,
                                              XDB_E_PAGE_SIZE,
                                              XDB_E_PAGE_OFFSET_ADDER,
                                              XDB_E_TAG_TABLE_ELEMENTS,
                                              XDB_E_TAG_ELEMENT_LENGTH,
                                              XDB_E_HEADER_LENGTH,
                                              XDB_E_TAG_COUNT};
    const std::vector<Status> tag_results = {0,
                                             XDB_E_TAG_NAME,
                                             XDB_E_TAG_IN_USE,
                                             XDB_E_KEY_LENGTH,
                                             XDB_E_BAD_KEY_EXPRESSION,
                                             XDB_E_ROOT_PAGE,
                                             XDB_E_MAX_KEYS,
                                             XDB_E_KEY_FORMAT,
                                             XDB_E_KEY_TYPE,
                                             XDB_E_ITEM_LENGTH,
                                             XDB_E_CORRUPTED,
                                             XDB_E_READ};
    auto allowed = [](const std::vector<Status>& set, Status s) {
        return std::find(set.begin(), set.end(), s) != set.end();
    };
    for (size_t offset : offsets) {
        for (uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
            SCOPED_TRACE(std::to_string(offset) + " = " + std::to_string(value));
            // Starts from the undamaged bytes each time, so exactly one offset is altered per
            // file.
            std::vector<uint8_t> bytes = original;
            bytes[offset] = value;
            write_file(path, bytes);
            int32_t index = -1;
            Status status = mdx_open(&index, path.c_str(), 0);
            ASSERT_TRUE(allowed(open_results, status)) << status;
            if (status >= 0) {
                // The count comes from the damaged header, so the loop may cover fewer tags than
                // were made: a 0 in byte 28 leaves none.
                const uint16_t count = CurrentIndex->tag_count;
                for (int32_t t = 1; t <= count; ++t) {
                    int32_t tag = -1;
                    Status opened = mdx_tag_open_by_number(&tag, index, t);
                    ASSERT_TRUE(allowed(tag_results, opened)) << opened;
                }
                // Tags opened in the loop stay open until here, and this close has to release them
                // together with the file.
                ASSERT_EQ(mdx_close(index), 0);
            }
            // Asserted after refused opens as well. It stops at the first slot left behind, since
            // that slot would make the following rounds fail too.
            ASSERT_EQ(Engine.slots_in_use, 0);
        }
    }
}

}  // namespace

namespace {

// What a writer that stopped in the middle of writing leaves is told at the
// open (214), on a read-only open too, which changes no byte; the tag's
// checker then names it. A clean file opens as before.
TEST_F(MdxOpen, AWriterStoppedInTheMiddleIsToldAtOpen)
{
    struct Case {
        const char* name;
        size_t offset;  // 0: none
        std::vector<uint8_t> bytes;
        size_t grow;    // bytes added at the end
        Status open;
        // Whether mdx_tag_verify must report the tag itself. Where the open warns and this is
        // false, the verify result is left unchecked.
        bool tag_named;
    };
    // Byte 4 of the tag header in unit 4 holds the mark, and only the one value counts: 7 in the
    // same place opens silently. The root is unit 5, whose first word is its key count; 40 exceeds
    // the 31 a page can hold. A surplus of 512 bytes makes 7 units against the 6 in the header and
    // gives the index-behind warning, not the file length one.
    const Case cases[] = {
        {"clean", 0, {}, 0, 0, false},
        {"one byte more", 0, {}, 1, 0, false},
        {"the tag's mark", 4 * 512 + 4, le32(0x4B52574Du), 0, XDB_W_INDEX_BEHIND, true},
        {"another word there", 4 * 512 + 4, le32(7), 0, 0, false},
        {"a root of more keys than a page holds", 5 * 512, le32(40), 0, XDB_W_INDEX_BEHIND, false},
        {"a unit past the header's file length", 0, {}, 512, XDB_W_INDEX_BEHIND, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_index(path, 1, {{"NAME", 'C', "NAME", 10}});
        if (c.offset > 0)
            patch(path, c.offset, c.bytes);
        // Read after the patch and grown here, so bytes is exactly what both opens must leave on
        // disk.
        std::vector<uint8_t> bytes = read_file(path);
        bytes.resize(bytes.size() + c.grow);
        write_file(path, bytes);
        // Both opens use the same file without rebuilding it, so the read-only one also shows that
        // the first left the warning in place.
        for (uint32_t switches : {0u, static_cast<uint32_t>(OPEN_READ_ONLY)}) {
            int32_t index = -1, tag = -1;
            ASSERT_EQ(mdx_open(&index, path.c_str(), switches), c.open);
            // The tag opens with status 0 in spite of a warning, which is what lets the checker
            // run on it.
            ASSERT_EQ(mdx_tag_open_by_name(&tag, index, "NAME"), 0);
            char text[200] = {};
            Status verified = mdx_tag_verify(tag, VERIFY_STRICT, text, sizeof text);
            if (c.tag_named) {
                EXPECT_EQ(verified, XDB_E_CORRUPTED);
                // The message must name the command that rebuilds the index, so rewording it can
                // break this test.
                EXPECT_NE(std::string(text).find("xdb reindex"), std::string::npos) << text;
            } else if (c.open == 0) {
                EXPECT_EQ(verified, 0) << text;
            }
            EXPECT_EQ(mdx_close(index), 0);
            EXPECT_EQ(read_file(path), bytes) << "an open and close changed the file";
        }
    }
}

}  // namespace
