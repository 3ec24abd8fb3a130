// The filter condition of a tag in its description: as another writer
// stored it, absent from the engine's own tags, and refused when damaged.
#include <filesystem>

#include "access_fixture.h"

using namespace accesstest;

namespace {

// Where the filter text stands in a tag header page.
constexpr size_t FILTER_OFFSET = 762;

// The unit of the header page of tag-table entry `entry` (1 on).
uint32_t
header_unit(const std::vector<uint8_t>& index, int entry)
{
    size_t at = 512 + 32 * static_cast<size_t>(entry);
    return static_cast<uint32_t>(index[at] | index[at + 1] << 8 | index[at + 2] << 16 | index[at + 3] << 24);
}

// The description of the tag called `name`.
AccessTag
tag_named(const AccessTable& open, const char* name)
{
    for (int32_t i = 0; i < open.tag_count; ++i) {
        AccessTag tag{};
        if (acc_tag(&open, i, &tag) == 0 && std::strcmp(tag.name, name) == 0)
            return tag;
    }
    ADD_FAILURE() << "no tag " << name;
    return AccessTag{};
}

}  // namespace

// The plant tool's tags all carry a condition; one of them keeps no record.
TEST_F(AccessTest, CorpusTagFiltersAsStored)
{
    std::string path = xdbtest::corpus("plc-project/YDBs/18761/SYMLIST.DBF");
    ASSERT_TRUE(std::filesystem::exists(path)) << "corpus not found: " << path;
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, path.c_str(), ACCESS_READ_ONLY, 0), 0);
    ASSERT_EQ(open.tag_count, 5);
    struct Case {
        const char* name;
        const char* filter;
    } cases[] = {{"__OPHIST", ".FALSE."},         {"__ID", ".NOT. DELETED()"}, {"__USKZ", ".NOT. DELETED()"},
                 {"__SKZ", ".NOT. DELETED()"},     {"__OPIEC", ".NOT. DELETED()"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccessTag tag = tag_named(open, c.name);
        EXPECT_TRUE(tag.has_filter);
        EXPECT_STREQ(tag.filter, c.filter);
    }
    EXPECT_EQ(acc_close(&open), 0);
}

// Tags the engine made have no filter; bytes written where another writer
// keeps one are read as they stand, and a text without its end is refused.
TEST_F(AccessTest, FilterTextOfATagHeader)
{
    struct Case {
        const char* name;
        std::string stored;  // written at the filter's place of tag NAME; empty: left as made
        Status status;
        const char* filter;
    } cases[] = {
        {"made by the engine", "", 0, ""},
        {"blanks and case kept", "upper(NAME) = 'A' .and. .NOT. DELETED ()", 0, "upper(NAME) = 'A' .and. .NOT. DELETED ()"},
        {"the longest text", std::string(220, 'x'), 0, nullptr},
        {"no terminating zero", std::string(262, 'x'), XDB_E_BAD_KEY_EXPRESSION, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xdbtest::TempDir folder;
        std::string index_path = folder.file("t.mdx");
        build_table(folder.file("t"), plain_rows());
        if (!c.stored.empty()) {
            std::vector<uint8_t> index = xdbtest::read_file(index_path);
            // NAME is the third tag of the tag table.
            size_t at = header_unit(index, 3) * 512u + FILTER_OFFSET;
            ASSERT_LE(at + c.stored.size(), index.size());
            std::memcpy(index.data() + at, c.stored.data(), c.stored.size());
            xdbtest::write_file(index_path, index);
        }
        AccessTable open{};
        ASSERT_EQ(acc_open(&open, folder.file("t.dbf").c_str(), ACCESS_READ_ONLY, 0), 0);
        ASSERT_EQ(open.tag_count, 3);
        AccessTag described{};
        EXPECT_EQ(acc_tag(&open, 2, &described), c.status);
        if (c.status == 0) {
            EXPECT_STREQ(described.name, "NAME");
            std::string expected = c.filter ? c.filter : c.stored;
            EXPECT_EQ(described.has_filter, !expected.empty());
            EXPECT_EQ(std::string(described.filter), expected);
            EXPECT_STREQ(described.expression, "NAME");
        }
        // The other tags are untouched.
        EXPECT_FALSE(tag_named(open, "BORN").has_filter);
        EXPECT_EQ(acc_close(&open), 0);
    }
}

// With pages of 512 bytes the filter's place lies in the next page, here a
// root leaf full of keys: it is not taken for a filter.
TEST_F(AccessTest, SmallPagesHaveNoFilter)
{
    FieldInfo fields[1] = {};
    std::strncpy(fields[0].name, "CODE", sizeof fields[0].name - 1);
    fields[0].type = 'C';
    fields[0].length = 20;
    ASSERT_EQ(dbf_create(table().c_str(), 1, fields, DBF_CREATE_PRODUCTION), 0);
    std::string index_path = dir_.file("t.mdx");
    ASSERT_EQ(mdx_create(index_path.c_str(), 1, 0x200), 0);
    int32_t x = -1, tag = -1;
    ASSERT_EQ(mdx_open(&x, index_path.c_str(), 0), 0);
    ASSERT_EQ(mdx_tag_create(x, "CODE", 'C', "CODE", 20), 0);
    ASSERT_EQ(mdx_tag_open_by_name(&tag, x, "CODE"), 0);
    // Twelve entries of 24 bytes reach past byte 250 of the root leaf, where
    // the third byte of the eleventh record number stands.
    for (uint32_t n = 1; n <= 12; ++n) {
        std::string key(20, static_cast<char>('A' + n));
        ASSERT_EQ(key_insert(tag, reinterpret_cast<const uint8_t*>(key.data()), n << 16), 0);
    }
    ASSERT_EQ(mdx_close(x), 0);
    std::vector<uint8_t> index = xdbtest::read_file(index_path);
    size_t at = header_unit(index, 1) * 512u + FILTER_OFFSET;
    ASSERT_LT(at, index.size());
    ASSERT_NE(index[at], 0);

    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_READ_ONLY, 0), 0);
    ASSERT_EQ(open.tag_count, 1);
    AccessTag described{};
    ASSERT_EQ(acc_tag(&open, 0, &described), 0);
    EXPECT_FALSE(described.has_filter);
    EXPECT_STREQ(described.filter, "");
    EXPECT_EQ(acc_close(&open), 0);
}
