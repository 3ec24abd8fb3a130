// Creating index files and tags, and erasing tags, checked on the bytes of
// the files they write.
#include <ctime>

#include <gtest/gtest.h>

#include "index/btree.h"
#include "mdx_support.h"

using namespace xdbtest;

namespace {

// Drives the calls that create index files and tags and erase or empty tags, then compares the
// bytes left on disk with offsets and images written out by hand. Tests usually build a file with
// make_index, read it whole, and reopen it through open_index to show that the library accepts its
// own output. Damage tests patch single fields, save the bytes as they stand after the patch, and
// expect a refused call to leave them equal. Page numbers count 512-byte units whatever the page
// size, so page p begins at byte p * 512. GoogleTest builds a fresh fixture for each test, but
// cases looping inside one test share the folder and the path.
class MdxCreate : public EngineFixture {
protected:
    TempDir dir;
    // Initialized from dir, so dir must stay declared above it: members are constructed in
    // declaration order.
    std::string path = dir.file("ORDERS.MDX");
    int32_t index = -1;

    // A damaged root makes the open warn that a tag cannot be trusted.
    void open_index()
    {
        // The last argument 0 asks for neither read-only nor shared access, because the callers go
        // on to change the file. The function returns void since ASSERT_TRUE needs that, and a
        // failed assertion leaves only this helper, not the test that called it.
        Status opened = mdx_open(&index, path.c_str(), 0);
        ASSERT_TRUE(opened == 0 || opened == XDB_W_INDEX_BEHIND) << opened;
    }
};

// Builds the complete 2048-byte image in memory and compares it whole, so a stray nonzero byte
// anywhere in a new file fails the test as surely as a wrong field.
TEST_F(MdxCreate, EmptyFileImage)
{
    struct Case {
        int32_t blocks;
        uint32_t switches;
        uint8_t production;
    };
    // The smallest and largest accepted page sizes, 1 and 32 blocks, are both covered. Switch
    // 0x200 is what turns the production byte at offset 24 to 1.
    const Case cases[] = {{1, 0x200, 1}, {2, 0, 0}, {32, 0x200, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocks);
        std::time_t now = std::time(nullptr);
        std::tm today = *std::localtime(&now);
        ASSERT_EQ(mdx_create(path.c_str(), c.blocks, c.switches), 0);
        std::vector<uint8_t> file = read_file(path);
        // The size stays 4 units of 512 bytes even with 32 blocks per page; the block count only
        // affects the tree pages added later.
        ASSERT_EQ(file.size(), 2048u);
        std::vector<uint8_t> expect(2048, 0);
        expect[0] = 2;
        // The same three-byte date is expected at offsets 1 and 44. tm_year counts from 1900, so
        // 2024 is stored as 124, and tm_mon counts from 0, hence the + 1.
        for (size_t at : {1u, 44u}) {
            expect[at] = static_cast<uint8_t>(today.tm_year);
            expect[at + 1] = static_cast<uint8_t>(today.tm_mon + 1);
            expect[at + 2] = static_cast<uint8_t>(today.tm_mday);
        }
        std::copy_n("ORDERS", 6, expect.begin() + 4);
        expect[20] = static_cast<uint8_t>(c.blocks);
        // The page size in bytes, low byte first: 32 blocks give 16384 = 0x4000, so byte 22 is 0
        // and byte 23 is 0x40.
        expect[22] = static_cast<uint8_t>(c.blocks * 512);
        expect[23] = static_cast<uint8_t>((c.blocks * 512) >> 8);
        expect[24] = c.production;
        expect[25] = 48;
        expect[26] = 32;
        expect[32] = 4;
        EXPECT_EQ(file, expect);

        // What mdx_create writes, mdx_open accepts.
        open_index();
        EXPECT_EQ(CurrentIndex->page_size, c.blocks * 512);
        EXPECT_EQ(CurrentIndex->file_units, 4u);
        EXPECT_EQ(mdx_close(index), 0);
    }
}

// The table name in the header comes from the file name: folders and drive are cut off, only the
// last extension is dropped (a.b.mdx gives A.B), and letters become upper case. Eight characters
// is the limit.
TEST_F(MdxCreate, TableNameAndArguments)
{
    struct Case {
        const char* file;  // inside the temporary folder
        Status expect;
        const char* table_name;
    };
    const Case cases[] = {
#ifndef _WIN32
        // Name characters here; on Windows they separate folders and drives.
        {"C:\\DATA\\ORDERS.MDX", 0, "ORDERS"},
        {"sub.dir:lower.mdx", 0, "LOWER"},
#endif
        {"a.b.mdx", 0, "A.B"},
        {"NOEXT", 0, "NOEXT"},
        {"EIGHTCHR.MDX", 0, "EIGHTCHR"},
        {"NINECHARS.MDX", XDB_E_INVALID_FILENAME, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string name = dir.file(c.file);
        EXPECT_EQ(mdx_create(name.c_str(), 1, 0), c.expect);
        // Errors are negative status codes. A refused name must be caught before the file is
        // created, so nothing may be left behind on disk.
        if (c.expect < 0) {
            EXPECT_FALSE(file_exists(name));
            continue;
        }
        std::vector<uint8_t> file = read_file(name);
        ASSERT_EQ(file.size(), 2048u);
        // Reads from offset 4 up to the first zero byte, so this also proves that an
        // eight-character name is still terminated.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data() + 4)), c.table_name);
    }
    EXPECT_EQ(mdx_create(nullptr, 1, 0), XDB_E_NULL_PARAMETER);
    // 0 and 33 sit just outside the accepted range of 1 to 32 blocks. None of these refused calls
    // may create the file, which the last check confirms.
    EXPECT_EQ(mdx_create(path.c_str(), 0, 0), XDB_E_PAGE_SIZE);
    EXPECT_EQ(mdx_create(path.c_str(), 33, 0), XDB_E_PAGE_SIZE);
    EXPECT_FALSE(file_exists(path));
}

// The first tag adds one header page and one root page behind the 4 fixed units. With 4 blocks per
// page the header is at 4, the root at 4 + 4 = 8, and the file ends at 12 units.
TEST_F(MdxCreate, FirstTagPages)
{
    struct Case {
        int32_t blocks;
        uint32_t header_page, root_page, file_units;
    };
    const Case cases[] = {{1, 4, 5, 6}, {2, 4, 6, 8}, {4, 4, 8, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocks);
        make_index(path, c.blocks, {{"LASTNAME", 'C', "last + first", 30}});
        std::vector<uint8_t> file = read_file(path);
        ASSERT_EQ(file.size(), c.file_units * 512);
        EXPECT_EQ(u16_at(file, 28), 1);
        EXPECT_EQ(u32_at(file, 32), c.file_units);
        // Both pages were appended at the end of the file, so the free list head (36) and the
        // count of free units (40) stay 0.
        EXPECT_EQ(u32_at(file, 36), 0u);
        EXPECT_EQ(u32_at(file, 40), 0u);

        // Tag-table entry 1.
        const size_t e = tag_entry(1);
        EXPECT_EQ(u32_at(file, e), c.header_page);
        EXPECT_EQ(entry_name(file, 1), "LASTNAME");
        EXPECT_EQ(file[e + 15], 0x10);
        EXPECT_EQ(file[e + 20], 'C');

        // Tag header: every byte of the page.
        const uint32_t page_size = static_cast<uint32_t>(c.blocks) * 512;
        const uint32_t entry_length = 36;  // 30 rounded up to 32, + 4
        std::vector<uint8_t> expect(page_size, 0);
        std::copy_n(le32(c.root_page).begin(), 4, expect.begin());
        expect[8] = 0x10;
        expect[9] = 'C';
        expect[12] = 30;
        // 12 bytes of each page are not available for entries, so 1 block gives (512 - 12) / 36 =
        // 13 keys, 2 blocks give 28 and 4 blocks give 56.
        const uint16_t keys_per_page = static_cast<uint16_t>((page_size - 12) / entry_length);
        std::copy_n(le16(keys_per_page).begin(), 2, expect.begin() + 14);
        expect[18] = static_cast<uint8_t>(entry_length);
        // The expression was passed as "last + first"; it is stored in upper case with its blanks
        // removed.
        std::copy_n("LAST+FIRST", 10, expect.begin() + 24);
        const auto header_at = file.begin() + c.header_page * 512;
        EXPECT_EQ(std::vector<uint8_t>(header_at, header_at + page_size), expect);
        // The root: an empty leaf.
        const auto root_at = file.begin() + c.root_page * 512;
        EXPECT_EQ(std::vector<uint8_t>(root_at, root_at + page_size), std::vector<uint8_t>(page_size, 0));
    }
}

// Checks how the key options and the expression turn into the sizes and flags of the tag header.
// An entry is the key rounded up to a multiple of 4, plus 4 bytes: 10 becomes 12 + 4 = 16, and
// (512 - 12) / 16 = 31 keys fit. The 2-byte keys are the exception: they are not rounded and take
// 6 bytes, so 83 fit.
TEST_F(MdxCreate, KeyGeometryAndFormat)
{
    struct Case {
        const char* name;
        uint32_t options;
        const char* expression;
        // Counts only for character keys. The other types have fixed lengths, so the F case passes
        // 55 and still stores 12.
        int32_t key_length;  // given
        int32_t blocks;
        uint16_t stored_length, entry_length, keys_per_page, type_code;
        // Bit 0x10 is set unless the expression contains LEFT(, RIGHT( or DTOC( in either letter
        // case. Option 0x80 (unique) adds 0x40 and option 0x100 (descending) adds 0x08, so a
        // unique descending N key gives 0x10 + 0x40 + 0x08 = 0x58, or 0x48 with DTOC(.
        uint8_t key_format;
    };
    const Case cases[] = {
        {"C 10", 'C', "LAST+FIRST", 10, 1, 10, 16, 31, 0, 0x10},
        {"C 10 on 2 blocks", 'C', "NAME", 10, 2, 10, 16, 63, 0, 0x10},
        {"C 100", 'C', "NAME", 100, 1, 100, 104, 4, 0, 0x10},
        {"C 1", 'C', "NAME", 1, 1, 1, 8, 62, 0, 0x10},
        {"N", 'N', "PRICE", 0, 1, 12, 16, 31, 0, 0x10},
        {"F", 'F', "PRICE", 55, 1, 12, 16, 31, 0, 0x10},
        {"D", 'D', "HIRED", 0, 1, 8, 12, 41, 1, 0x10},
        {"binary 1", 1, "X", 0, 1, 8, 12, 41, 1, 0x10},
        {"binary 2", 2, "X", 0, 1, 4, 8, 62, 2, 0x10},
        {"binary 3", 3, "X", 0, 1, 4, 8, 62, 3, 0x10},
        {"binary 4", 4, "X", 0, 1, 4, 8, 62, 4, 0x10},
        {"binary 5", 5, "X", 0, 1, 2, 6, 83, 5, 0x10},
        {"binary 6", 6, "X", 0, 1, 2, 6, 83, 6, 0x10},
        {"LEFT(", 'C', "LEFT(NAME,5)", 5, 1, 5, 12, 41, 0, 0x00},
        {"left( in lower case", 'C', "left(name,5)", 5, 1, 5, 12, 41, 0, 0x00},
        {"RIGHT(", 'C', "RIGHT(NAME,5)", 5, 1, 5, 12, 41, 0, 0x00},
        {"DTOC(", 'C', "NAME+DTOC(HIRED)", 18, 1, 18, 24, 20, 0, 0x00},
        {"LEFT without (", 'C', "LEFTOVER", 8, 1, 8, 12, 41, 0, 0x10},
        {"unique descending N", 'N' | 0x80 | 0x100, "SALARY", 0, 1, 12, 16, 31, 0, 0x58},
        {"unique descending N with DTOC(", 'N' | 0x80 | 0x100, "VAL(DTOC(HIRED))", 0, 1, 12, 16, 31, 0, 0x48},
        {"unique", 'C' | 0x80, "NAME", 4, 1, 4, 8, 62, 0, 0x50},
        {"ignored option bits", 'C' | 0x20 | 0x200, "NAME", 4, 1, 4, 8, 62, 0, 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_index(path, c.blocks, {{"T", c.options, c.expression, c.key_length}});
        std::vector<uint8_t> file = read_file(path);
        // The first tag's header is at page 4 for every page size, because the fixed part of the
        // file always takes 4 units.
        const size_t h = 4 * 512;
        EXPECT_EQ(file[h + 8], c.key_format);
        // The type byte is the low option byte without bits 0x80 and 0x20: 'C' | 0x20 is 0x63 and
        // is stored as 0x43, 'C'. An N key keeps its 'N' in the file.
        EXPECT_EQ(file[h + 9], c.options & 0xFF & ~0xA0u);
        EXPECT_EQ(u16_at(file, h + 12), c.stored_length);
        EXPECT_EQ(u16_at(file, h + 14), c.keys_per_page);
        EXPECT_EQ(u16_at(file, h + 16), c.type_code);
        EXPECT_EQ(u16_at(file, h + 18), c.entry_length);
        // The tag table repeats only bit 0x10 of the key format; the unique and descending bits
        // are in the tag header alone.
        EXPECT_EQ(file[tag_entry(1) + 15], c.key_format & 0x10);
        EXPECT_EQ(file[tag_entry(1) + 20], file[h + 9]);
        // Every tag made opens.
        open_index();
        int32_t tag = -1;
        EXPECT_EQ(mdx_tag_open_by_name(&tag, index, "T"), 0);
        EXPECT_EQ(mdx_close(index), 0);
    }
}

// One open index takes all the definitions in turn, and the tag count must grow by exactly one for
// each accepted case and stay put for each refused one.
TEST_F(MdxCreate, RefusedDefinitions)
{
    make_index(path, 1, {});
    open_index();
    // The named strings must outlive the table of cases, which keeps only their c_str() pointers.
    // The spaced one has 223 characters but is accepted, since the limit of 220 applies after
    // blanks are dropped.
    const std::string longest(220, 'A');
    const std::string too_long(221, 'A');
    const std::string spaced = longest + "   ";
    struct Case {
        const char* name;
        const char* tag;
        uint32_t options;
        const char* expression;
        int32_t key_length;
        Status expect;
    };
    // Limits are tried from both sides: 10 characters pass for a name and 11 fail, 220 pass for an
    // expression and 221 fail. Option 0x400 is refused, unlike 0x20 and 0x200, which
    // KeyGeometryAndFormat shows being ignored.
    const Case cases[] = {
        {"missing name", nullptr, 'C', "A", 5, XDB_E_NULL_PARAMETER},
        {"missing expression", "T", 'C', nullptr, 5, XDB_E_NULL_PARAMETER},
        {"empty name", "", 'C', "A", 5, XDB_E_TAG_NAME},
        {"name of 11", "ABCDEFGHIJK", 'C', "A", 5, XDB_E_TAG_NAME},
        {"key type X", "T", 'X', "A", 5, XDB_E_KEY_TYPE},
        {"key type L", "T", 'L', "A", 5, XDB_E_KEY_TYPE},
        {"unknown option bit", "T", 'C' | 0x400, "A", 5, XDB_E_KEY_TYPE},
        {"C key length 0", "T", 'C', "A", 0, XDB_E_KEY_LENGTH},
        {"C key length 101", "T", 'C', "A", 101, XDB_E_KEY_LENGTH},
        {"expression of 221", "T", 'C', too_long.c_str(), 5, XDB_E_BAD_KEY_EXPRESSION},
        {"expression of blanks only", "T", 'C', "   ", 5, XDB_E_BAD_KEY_EXPRESSION},
        {"expression of 220 and blanks", "T", 'C', spaced.c_str(), 5, 0},
        {"name of 10", "ABCDEFGHIJ", 'C', "A", 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t count = CurrentIndex->tag_count;
        EXPECT_EQ(mdx_tag_create(index, c.tag, c.options, c.expression, c.key_length), c.expect);
        EXPECT_EQ(CurrentIndex->tag_count, count + (c.expect == 0 ? 1 : 0));
    }
    EXPECT_EQ(mdx_tag_create(index + 1, "T", 'C', "A", 5), XDB_E_INVALID_HANDLE);
    EXPECT_EQ(mdx_close(index), 0);

    ASSERT_EQ(mdx_open(&index, path.c_str(), OPEN_READ_ONLY), 0);
    EXPECT_EQ(mdx_tag_create(index, "T", 'C', "A", 5), XDB_E_READ_ONLY);
    EXPECT_EQ(mdx_close(index), 0);
}

// Tags are created as B, A, C, yet the table lists them by name. The header pages still tell the
// creation order: B has 4, A has 6 and C has 8, as each tag takes a header and a root page.
TEST_F(MdxCreate, TagTableOrderAndLinks)
{
    make_index(path, 1, {{"B", 'C', "B", 5}, {"A", 'C', "A", 5}, {"C", 'C', "C", 5}});
    std::vector<uint8_t> file = read_file(path);
    EXPECT_EQ(u16_at(file, 28), 3);
    struct Row {
        const char* name;
        uint32_t header_page;
        uint8_t next, previous;
    };
    // Entry 0 belongs to no tag and anchors the chain: its next is 1. Links are entry numbers with
    // 0 as the end, so B in entry 2 points on to 3 and back to 1. Inserting a tag in the middle
    // therefore has to renumber the links of its neighbours.
    const Row rows[] = {{"", 0, 1, 0}, {"A", 6, 2, 0}, {"B", 4, 3, 1}, {"C", 8, 0, 2}};
    for (int j = 0; j < 4; ++j) {
        SCOPED_TRACE(j);
        const size_t e = tag_entry(j);
        EXPECT_EQ(entry_name(file, j), rows[j].name);
        EXPECT_EQ(u32_at(file, e), rows[j].header_page);
        EXPECT_EQ(file[e + 16], 0);
        EXPECT_EQ(file[e + 17], rows[j].next);
        EXPECT_EQ(file[e + 18], rows[j].previous);
        EXPECT_EQ(file[e + 19], 2);
    }
    // Opening by number follows the table's order.
    open_index();
    int32_t tag = -1;
    ASSERT_EQ(mdx_tag_open_by_number(&tag, index, 1), 0);
    EXPECT_STREQ(CurrentTag->name, "A");
    EXPECT_EQ(mdx_close(index), 0);
}

// A file holds 47 tags, in entries 1 to 47 beside entry 0. The 48th is refused without changing
// the count.
TEST_F(MdxCreate, FortySevenTags)
{
    make_index(path, 1, {});
    open_index();
    for (int i = 0; i < 47; ++i) {
        // Starting at 100 keeps every name at three digits, T100 to T146, so order by name equals
        // order by number.
        std::string name = "T" + std::to_string(100 + i);
        ASSERT_EQ(mdx_tag_create(index, name.c_str(), 'C', "NAME", 10), 0) << name;
    }
    EXPECT_EQ(mdx_tag_create(index, "EXTRA", 'C', "NAME", 10), XDB_E_NO_HANDLES);
    EXPECT_EQ(CurrentIndex->tag_count, 47);
    // Replacing a tag still works in a full file.
    EXPECT_EQ(mdx_tag_create(index, "T120", 'N', "PRICE", 0), 0);
    EXPECT_EQ(mdx_close(index), 0);

    std::vector<uint8_t> file = read_file(path);
    for (int j = 1; j < 47; ++j)
        EXPECT_LT(entry_name(file, j), entry_name(file, j + 1));
    open_index();
    int32_t tag = -1;
    ASSERT_EQ(mdx_tag_open_by_name(&tag, index, "T120"), 0);
    // The type was given as 'N', but the opened tag reports 'F'. Code that tests
    // CurrentTag->key_type for numeric keys must look for 'F'.
    EXPECT_EQ(CurrentTag->key_type, 'F');
    EXPECT_EQ(mdx_close(index), 0);
}

// Creating a tag under an existing name erases the old one first, and the new one draws its two
// pages from the free list instead of growing the file.
TEST_F(MdxCreate, ReplacingATagReusesItsPages)
{
    make_index(path, 1, {{"NAME", 'C', "NAME", 10}, {"NAME", 'C', "NAME+CITY", 20}});
    std::vector<uint8_t> file = read_file(path);
    EXPECT_EQ(u16_at(file, 28), 1);
    EXPECT_EQ(u32_at(file, 32), 6u);  // no new pages
    EXPECT_EQ(u32_at(file, 36), 0u);  // free list empty again
    EXPECT_EQ(u32_at(file, 40), 0u);
    // The old root (5) was freed last and taken first: it holds the header.
    EXPECT_EQ(u32_at(file, tag_entry(1)), 5u);
    // Header and root have swapped places: the header now in page 5 names page 4 as its root.
    EXPECT_EQ(u32_at(file, 5 * 512), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data() + 5 * 512 + 24)), "NAME+CITY");
    // Page 4 held the old tag header and then a free-list link. It must be cleared completely, or
    // the leftovers would be read as keys of the new root.
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 4 * 512, file.begin() + 5 * 512), std::vector<uint8_t>(512, 0));
}

// A replacement has to be validated before the old tag is erased. The whole file is compared, so
// not even a header byte may change when the new definition is refused.
TEST_F(MdxCreate, RefusedReplacementKeepsTheOldTag)
{
    make_index(path, 1, {{"NAME", 'C', "NAME", 10}});
    const std::vector<uint8_t> before = read_file(path);
    open_index();
    EXPECT_EQ(mdx_tag_create(index, "NAME", 'X', "NAME", 10), XDB_E_KEY_TYPE);
    EXPECT_EQ(mdx_tag_create(index, "NAME", 'C', "NAME", 0), XDB_E_KEY_LENGTH);
    EXPECT_EQ(mdx_close(index), 0);
    EXPECT_EQ(read_file(path), before);
}

// Tag NAME (header page 6) with a tree written page by page: root 7 is a
// branch over 8, 9 and 10; 9 is a branch over 11 and 12. Key counts: 7: 2,
// 8: 3, 9: 1, 10: 2, 11: 4, 12: 5.
class MdxErase : public MdxCreate {
protected:
    // NAME is the second tag made, so its header is page 6 and its root page 7, and the file ends
    // at 8 units. Pages 8 to 12 are added by hand, which means the unit count in the header must
    // be raised to 13 as well. The damage tests call this again for each case to start from an
    // intact tree.
    void SetUp() override
    {
        MdxCreate::SetUp();
        make_index(path, 1, {{"OTHER", 'C', "X", 10}, {"NAME", 'C', "NAME", 10}});
        std::vector<uint8_t> file = read_file(path);
        file.resize(13 * 512);
        write_file(path, file);
        patch(path, MDX_HDR_FILE_UNITS, le32(13));
        write_page(7, 2, {8, 9, 10});
        write_page(8, 3, {0, 0, 0, 0});
        write_page(9, 1, {11, 12});
        write_page(10, 2, {0, 0, 0});
        write_page(11, 4, {0, 0, 0, 0, 0});
        write_page(12, 5, {0, 0, 0, 0, 0, 0});
    }

    // numbers: entries 0..n (children of a branch, record numbers of a leaf;
    // the leaf's last is 0).
    void write_page(uint32_t page, uint32_t count, const std::vector<uint32_t>& numbers)
    {
        patch(path, page * 512, le32(count));
        // A marker in the word that holds the link once a page is on the free list. Freeing must
        // overwrite it, or free_list() would follow it out of the chain.
        patch(path, page * 512 + 4, le32(0xDEAD));
        // A zero number becomes record 77, except in the last entry, where it stays 0. That last
        // number tells a leaf from a branch, whose last entry names a child.
        for (size_t i = 0; i < numbers.size(); ++i)
            patch(path, page * 512 + 8 + i * 16, le32(numbers[i] ? numbers[i] : (i + 1 < numbers.size() ? 77 : 0)));
    }

    // The free list from its head: (page, key count) pairs.
    std::vector<std::pair<uint32_t, uint32_t>> free_list()
    {
        std::vector<uint8_t> file = read_file(path);
        std::vector<std::pair<uint32_t, uint32_t>> pages;
        // Each free page links to the next through the word at offset 4. The limit of 20 ends the
        // walk if a faulty list loops; a sound one cannot exceed the file's 13 pages.
        for (uint32_t p = u32_at(file, 36); p != 0 && pages.size() < 20; p = u32_at(file, p * 512 + 4))
            pages.push_back({p, u32_at(file, p * 512)});
        return pages;
    }
};

TEST_F(MdxErase, DeepTreeJoinsTheFreeListRootLast)
{
    open_index();
    // The tag is called NAME in the file; names are matched without regard to case.
    ASSERT_EQ(mdx_tag_erase(index, "name"), 0);
    EXPECT_EQ(CurrentIndex->tag_count, 1);
    EXPECT_EQ(CurrentIndex->free_list_head, 7u);
    // The header page 6 and the six tree pages 7 to 12, one unit each.
    EXPECT_EQ(CurrentIndex->units_available, 7u);
    EXPECT_EQ(mdx_close(index), 0);

    std::vector<uint8_t> file = read_file(path);
    EXPECT_EQ(u16_at(file, 28), 1);
    EXPECT_EQ(u32_at(file, 40), 7u);
    EXPECT_EQ(entry_name(file, 1), "OTHER");
    // OTHER moves up from entry 2 to entry 1 and is now the last in the chain, and entry 0 must
    // still lead to it.
    EXPECT_EQ(file[tag_entry(1) + 17], 0);
    EXPECT_EQ(file[tag_entry(0) + 17], 1);
    // Header first, then depth first with children in order; each page keeps
    // its key count, the header page starts with 0.
    const std::vector<std::pair<uint32_t, uint32_t>> expect = {{7, 2}, {10, 2}, {9, 1}, {12, 5},
                                                               {11, 4}, {8, 3}, {6, 0}};
    EXPECT_EQ(free_list(), expect);
    EXPECT_EQ(u32_at(file, 6 * 512 + 4), 0u);

    // A new tag takes the freed pages, the root first.
    open_index();
    ASSERT_EQ(mdx_tag_create(index, "NEW", 'C', "NEW", 10), 0);
    EXPECT_EQ(mdx_close(index), 0);
    file = read_file(path);
    // The header takes page 7 and the root page 10, the first two of the list. Page 9 becomes the
    // head and 7 - 2 = 5 units remain. NEW sorts before OTHER, so it is entry 1.
    EXPECT_EQ(u32_at(file, tag_entry(1)), 7u);
    EXPECT_EQ(u32_at(file, 7 * 512), 10u);
    EXPECT_EQ(u32_at(file, 36), 9u);
    EXPECT_EQ(u32_at(file, 40), 5u);
}

// An open tag can be neither erased nor replaced, since its handle would be left pointing at freed
// pages. An unknown name and an empty one get the same error, while a null one gets its own.
TEST_F(MdxErase, Refusals)
{
    open_index();
    int32_t tag = -1;
    ASSERT_EQ(mdx_tag_open_by_name(&tag, index, "NAME"), 0);
    EXPECT_EQ(mdx_tag_erase(index, "NAME"), XDB_E_TAG_IN_USE);
    EXPECT_EQ(mdx_tag_create(index, "NAME", 'C', "NAME", 10), XDB_E_TAG_IN_USE);
    EXPECT_EQ(mdx_tag_erase(index, "NONE"), XDB_E_TAG_NAME);
    EXPECT_EQ(mdx_tag_erase(index, ""), XDB_E_TAG_NAME);
    EXPECT_EQ(mdx_tag_erase(index, nullptr), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(CurrentIndex->tag_count, 2);
    EXPECT_EQ(mdx_close(index), 0);
}

// The tree has to be checked in full before the first page is freed. Most of the damage lies in
// pages 9 and 10, behind the sound page 8, so freeing while walking would already have changed the
// file when the fault turned up.
TEST_F(MdxErase, DamagedTreeIsRefusedUnchanged)
{
    struct Case {
        const char* name;
        uint32_t page;
        size_t offset;
        std::vector<uint8_t> bytes;
    };
    // Page 13 is the first one past a file of pages 0 to 12, and tree pages start at 4. Page 8 is
    // already a child of the root, so naming it in page 9 as well would free it twice. A page
    // holds 31 of these keys, so 40 is too many. The low half of 0x10002 is the correct count 2,
    // which catches code that reads only 16 bits.
    const Case cases[] = {
        {"child beyond the file", 9, 8 + 16, le32(13)},
        {"child below the tree pages", 7, 8, le32(2)},
        {"child is the root", 9, 8, le32(7)},
        {"child is the tag header", 9, 8, le32(6)},
        {"child reached twice", 9, 8, le32(8)},
        {"key count beyond the page", 10, 0, le32(40)},
        {"huge key count", 10, 0, le32(0x10002)},
        {"root beyond the file", 6, 0, le32(99)},
        {"entry length 0", 6, 18, le16(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        patch(path, c.page * 512 + c.offset, c.bytes);
        // Taken after the patch, so the comparison below is with the damaged file, not the intact
        // one.
        const std::vector<uint8_t> before = read_file(path);
        open_index();
        EXPECT_EQ(mdx_tag_erase(index, "NAME"), XDB_E_CORRUPTED);
        EXPECT_EQ(mdx_close(index), 0);
        EXPECT_EQ(read_file(path), before);
    }
}

// Emptying in place frees the same pages but the root, which becomes an
// empty leaf; the header page and the tag table keep every byte.
TEST_F(MdxErase, EmptyKeepsTheHeaderAndTheRoot)
{
    // Bytes of another writer in the tag header and the tag-table entry.
    patch(path, 6 * 512 + 20, {0x0D});
    patch(path, 6 * 512 + 300, {'F', 'O', 'R'});
    patch(path, tag_entry(2) + 16, {7, 8, 9});
    const std::vector<uint8_t> before = read_file(path);
    open_index();
    ASSERT_EQ(mdx_tag_empty(index, "name"), 0);
    EXPECT_EQ(CurrentIndex->tag_count, 2);
    // The five pages 8 to 12; the header page 6 and the root 7 stay with the tag.
    EXPECT_EQ(CurrentIndex->units_available, 5u);
    EXPECT_EQ(mdx_close(index), 0);

    std::vector<uint8_t> file = read_file(path);
    ASSERT_EQ(file.size(), before.size());
    // The comparison starts at 512 because the file header in front of it does change: it holds
    // the free list head and the count of free units.
    EXPECT_TRUE(std::equal(file.begin() + 512, file.begin() + 2048, before.begin() + 512)) << "tag table";
    EXPECT_TRUE(std::equal(file.begin() + 6 * 512, file.begin() + 7 * 512, before.begin() + 6 * 512)) << "header";
    EXPECT_TRUE(std::all_of(file.begin() + 7 * 512, file.begin() + 8 * 512, [](uint8_t b) { return b == 0; }))
        << "the root is an empty leaf";
    // The erase order without its two ends: the header 6 is not freed at first, nor the root 7 at
    // last.
    const std::vector<std::pair<uint32_t, uint32_t>> expect = {{10, 2}, {9, 1}, {12, 5}, {11, 4}, {8, 3}};
    EXPECT_EQ(free_list(), expect);

    // The emptied tag takes keys again and passes the strict checker.
    open_index();
    int32_t tag = -1;
    ASSERT_EQ(mdx_tag_open_by_name(&tag, index, "NAME"), 0);
    // The key must fill the tag's 10 bytes, so the text is padded with blanks.
    EXPECT_EQ(key_insert(tag, reinterpret_cast<const uint8_t*>("KEY       "), 1), 0);
    char fault[200] = {};
    EXPECT_EQ(mdx_tag_verify(tag, VERIFY_STRICT, fault, sizeof fault), 0) << fault;
    EXPECT_EQ(mdx_close(index), 0);
}

// Emptying makes the same checks as erasing before it writes. The last case has no bytes to patch:
// there the tree is sound and the open tag alone causes the refusal.
TEST_F(MdxErase, EmptyRefusesADamagedTreeOrAnOpenTagUnchanged)
{
    struct Case {
        const char* name;
        uint32_t page;
        size_t offset;
        std::vector<uint8_t> bytes;
        Status expect;
    };
    const Case cases[] = {
        {"child beyond the file", 9, 8 + 16, le32(13), XDB_E_CORRUPTED},
        {"child is the root", 9, 8, le32(7), XDB_E_CORRUPTED},
        {"child is the tag header", 9, 8, le32(6), XDB_E_CORRUPTED},
        {"key count beyond the page", 10, 0, le32(40), XDB_E_CORRUPTED},
        {"root beyond the file", 6, 0, le32(99), XDB_E_CORRUPTED},
        {"tag open", 0, 0, {}, XDB_E_TAG_IN_USE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (!c.bytes.empty())
            patch(path, c.page * 512 + c.offset, c.bytes);
        const std::vector<uint8_t> before = read_file(path);
        open_index();
        int32_t tag = -1;
        if (c.expect == XDB_E_TAG_IN_USE)
            ASSERT_EQ(mdx_tag_open_by_name(&tag, index, "NAME"), 0);
        EXPECT_EQ(mdx_tag_empty(index, "NAME"), c.expect);
        EXPECT_EQ(mdx_close(index), 0);
        EXPECT_EQ(read_file(path), before);
    }
}

// A free list is checked before a page is taken from it. The file has 5 units with page 4 as the
// only page that can be free, so head 2 lies in the fixed part, head 50 lies past the end, and a
// page 4 linked to itself would be handed out as both header and root.
TEST_F(MdxCreate, DamagedFreeListIsRefused)
{
    struct Case {
        const char* name;
        uint32_t head;
        uint32_t link;  // of page 4 when the head is 4
        Status expect;
    };
    const Case cases[] = {
        {"head below the tree pages", 2, 0, XDB_E_CORRUPTED},
        {"head beyond the file", 50, 0, XDB_E_CORRUPTED},
        {"list looping on itself", 4, 4, XDB_E_CORRUPTED},
        {"one free page", 4, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_index(path, 1, {});
        std::vector<uint8_t> file = read_file(path);
        file.resize(5 * 512);
        write_file(path, file);
        patch(path, MDX_HDR_FILE_UNITS, le32(5));
        patch(path, MDX_HDR_FREE_HEAD, le32(c.head));
        patch(path, MDX_HDR_UNITS_AVAILABLE, le32(1));
        patch(path, 4 * 512 + 4, le32(c.link));
        const std::vector<uint8_t> before = read_file(path);
        open_index();
        EXPECT_EQ(mdx_tag_create(index, "T", 'C', "T", 5), c.expect);
        if (c.expect < 0) {
            // The counters in memory must be back at their old values too; otherwise a later
            // successful call could write the wrong ones to the file.
            EXPECT_EQ(CurrentIndex->free_list_head, c.head);
            EXPECT_EQ(CurrentIndex->file_units, 5u);
        }
        EXPECT_EQ(mdx_close(index), 0);
        if (c.expect < 0) {
            EXPECT_EQ(read_file(path), before);
        } else {
            file = read_file(path);
            // One page comes from the list and the other from the end of the file: the header
            // takes page 4, the root becomes the new page 5, the file grows to 6 units and no free
            // unit remains.
            EXPECT_EQ(u32_at(file, tag_entry(1)), 4u);
            EXPECT_EQ(u32_at(file, 4 * 512), 5u);
            EXPECT_EQ(u32_at(file, 32), 6u);
            EXPECT_EQ(u32_at(file, 40), 0u);
        }
    }
}

}  // namespace

namespace {

// Two openers of a shared file: each creation reads the counters that the
// other one wrote, so the second tag takes new pages.
TEST_F(MdxCreate, SharedCreationsSeeEachOther)
{
    make_index(path, 1, {});
    int32_t first = -1, second = -1;
    ASSERT_EQ(mdx_open(&first, path.c_str(), OPEN_SHARED), 0);
    ASSERT_EQ(mdx_open(&second, path.c_str(), OPEN_SHARED), 0);
    ASSERT_EQ(mdx_tag_create(first, "A", 'C', "A", 5), 0);
    ASSERT_EQ(mdx_tag_create(second, "B", 'C', "B", 5), 0);
    // The first opener goes again after the second one wrote. With its own old counters it would
    // place C at page 6, on top of B; reading them afresh gives page 8.
    ASSERT_EQ(mdx_tag_create(first, "C", 'C', "C", 5), 0);
    EXPECT_EQ(mdx_close(first), 0);
    EXPECT_EQ(mdx_close(second), 0);
    std::vector<uint8_t> file = read_file(path);
    EXPECT_EQ(u16_at(file, 28), 3);
    // 4 fixed units plus 3 tags of 2 pages each.
    EXPECT_EQ(u32_at(file, 32), 10u);
    EXPECT_EQ(u32_at(file, tag_entry(1)), 4u);
    EXPECT_EQ(u32_at(file, tag_entry(2)), 6u);
    EXPECT_EQ(u32_at(file, tag_entry(3)), 8u);
}

}  // namespace
