// Creating a table, its memo file and its index file: the files made, their
// names, and the key expression and key type written for each tag. The
// index file's tag table and tag headers are read from the file itself.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host.h"
#include "support/test_support.h"

namespace {

struct TagOnDisk {
    std::string expression;
    char key_type;
    int key_length;
};

// Tag table: 32-byte entries at offset 512, entries 1..tag count (count at
// header offset 28); each entry names its tag header's unit (offset 0) and
// the tag (offset 4). Tag header: key type at 9, key length at 12,
// expression at 24.
std::map<std::string, TagOnDisk>
read_tags(const std::string& mdx)
{
    std::vector<uint8_t> bytes = xdbtest::read_file(mdx);
    std::map<std::string, TagOnDisk> tags;
    if (bytes.size() < 2048)
        return tags;
    int count = bytes[28] | (bytes[29] << 8);
    for (int i = 1; i <= count; ++i) {
        const uint8_t* entry = &bytes[512 + 32 * i];
        uint32_t unit = entry[0] | (entry[1] << 8) | (entry[2] << 16) | (static_cast<uint32_t>(entry[3]) << 24);
        size_t header = static_cast<size_t>(unit) * 512;
        if (header + 248 > bytes.size())
            continue;
        std::string name(reinterpret_cast<const char*>(entry + 4), strnlen(reinterpret_cast<const char*>(entry + 4), 11));
        TagOnDisk t;
        t.key_type = static_cast<char>(bytes[header + 9]);
        t.key_length = bytes[header + 12] | (bytes[header + 13] << 8);
        const char* expression = reinterpret_cast<const char*>(&bytes[header + 24]);
        t.expression.assign(expression, strnlen(expression, 220));
        tags[name] = t;
    }
    return tags;
}

class Create : public host::DriverTest {
protected:
    xdbtest::TempDir dir_;
};

TEST_F(Create, KeyExpressionsFollowTheKeyFields)
{
    const std::vector<host::Field> fields = {
        {"NAME", 'C', 20, 0}, {"BORN", 'D', 8, 0}, {"SALARY", 'N', 10, 2}, {"ACTIVE", 'L', 1, 0},
        {"NOTES", 'M', 10, 0}, {"RATE", 'F', 9, 3}, {"COUNT", 'T', 20, 0},
    };
    struct Case {
        host::Tag tag;
        const char* expression;
        char key_type;
    };
    const Case cases[] = {
        {{"BYNAME", 20, {"NAME"}}, "NAME", 'C'},
        {{"BYBORN", 8, {"BORN"}}, "BORN", 'D'},
        {{"BYSALARY", 10, {"SALARY"}}, "STR(SALARY,10,2)", 'C'},
        {{"BYRATE", 9, {"RATE"}}, "STR(RATE,9,3)", 'C'},
        {{"BYCOUNT", 20, {"COUNT"}}, "STR(COUNT,20,0)", 'C'},
        {{"BYACTIVE", 1, {"ACTIVE"}}, "ACTIVE", 'C'},
        {{"NAMEBORN", 28, {"NAME", "BORN"}}, "NAME+DTOC(BORN)", 'C'},
        // After a tag on a single date field, a key of several fields is
        // still a character key.
        {{"ONDATE", 8, {"BORN"}}, "BORN", 'D'},
        {{"THREE", 38, {"NAME", "SALARY", "BORN"}}, "NAME+STR(SALARY,10,2)+DTOC(BORN)", 'C'},
    };
    std::vector<host::Tag> tags;
    for (const Case& c : cases)
        tags.push_back(c.tag);
    std::string base = dir_.file("staff");
    ASSERT_EQ(host::create_table(base, fields, tags, true), 0);
    for (const char* extension : {".dbf", ".dbt", ".mdx"})
        EXPECT_TRUE(xdbtest::file_exists(base + extension)) << extension;

    auto on_disk = read_tags(base + ".mdx");
    ASSERT_EQ(on_disk.size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag.name);
        ASSERT_EQ(on_disk.count(c.tag.name), 1u);
        EXPECT_EQ(on_disk[c.tag.name].expression, c.expression);
        // Date tags keep "D"; numeric expressions made by STR( are text.
        EXPECT_EQ(on_disk[c.tag.name].key_type, c.key_type);
        if (c.key_type == 'C')
            EXPECT_EQ(on_disk[c.tag.name].key_length, c.tag.key_length);
    }

    // The table opens with every tag, and a T field is a 20-digit number.
    host::Handles h;
    ASSERT_EQ(host::open_table(base, h, "THREE"), 0);
    host::Record r(h.table);
    EXPECT_EQ(r.type(6), 'T');
    EXPECT_EQ(host::close_table(h), 0);
}

TEST_F(Create, FileNames)
{
    std::filesystem::create_directory(dir_.file("a.b"));
    struct Case {
        const char* name;
        std::string table;
        const char* index;  // nullptr: from the table name
        std::vector<std::string> made;
    };
    const Case cases[] = {
        {"extension replaced", dir_.file("t1.xyz"), nullptr, {"t1.dbf", "t1.dbt", "t1.mdx"}},
        {"no extension", dir_.file("t2"), nullptr, {"t2.dbf", "t2.dbt", "t2.mdx"}},
        {"dotted folder", dir_.file("a.b/t3"), nullptr, {"a.b/t3.dbf", "a.b/t3.dbt", "a.b/t3.mdx"}},
        {"index named", dir_.file("t4.dbf"), "idx.old", {"t4.dbf", "t4.dbt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string index = c.index ? dir_.file(c.index) : "";
        ASSERT_EQ(host::create_table(c.table, {{"ID", 'C', 4, 0}, {"N", 'M', 10, 0}}, {{"ID", 4, {"ID"}}}, true,
                                     c.index ? index.c_str() : nullptr),
                  0);
        for (const std::string& made : c.made)
            EXPECT_TRUE(xdbtest::file_exists(dir_.file(made))) << made;
    }
    EXPECT_TRUE(xdbtest::file_exists(dir_.file("idx.mdx")));
    EXPECT_FALSE(xdbtest::file_exists(dir_.file("idx.old")));
    EXPECT_FALSE(xdbtest::file_exists(dir_.file("a.mdx")));
}

TEST_F(Create, WithoutTagsOrMemo)
{
    std::string base = dir_.file("plain");
    ASSERT_EQ(host::create_table(base, {{"ID", 'C', 4, 0}}, {}, false), 0);
    EXPECT_FALSE(xdbtest::file_exists(base + ".dbt"));
    EXPECT_TRUE(read_tags(base + ".mdx").empty());
    // Pages of 2 blocks, 1,024 bytes, as other dBASE programs read them.
    std::vector<uint8_t> mdx = xdbtest::read_file(base + ".mdx");
    ASSERT_GE(mdx.size(), 24u);
    EXPECT_EQ(mdx[20] | (mdx[21] << 8), 2);
    EXPECT_EQ(mdx[22] | (mdx[23] << 8), 1024);
    host::Handles h;
    EXPECT_EQ(host::open_table(base, h, nullptr, -1, false), 0);
    int32_t tag = -1;
    EXPECT_EQ(XDBOpenTag(nullptr, h.index, &tag, 1), XDB_E_TAG_NAME);
    EXPECT_EQ(host::close_table(h), 0);
}

TEST_F(Create, RefusedDefinitions)
{
    struct Case {
        const char* name;
        std::vector<host::Field> fields;
        std::vector<host::Tag> tags;
        int32_t expect;
    };
    const Case cases[] = {
        {"field name too long", {{"ABCDEFGHIJK", 'C', 4, 0}}, {}, XDB_E_FIELD_NAME},
        {"unknown type", {{"X", 'Q', 4, 0}}, {}, XDB_E_FIELD_TYPE},
        {"tag name too long", {{"X", 'C', 4, 0}}, {{"ABCDEFGHIJK", 4, {"X"}}}, XDB_E_TAG_NAME},
        {"no fields", {}, {}, XDB_E_FIELD_COUNT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host::create_table(dir_.file("refused"), c.fields, c.tags, false), c.expect);
    }
    EXPECT_EQ(XDBCreateTableNIndex(nullptr, 0, nullptr, nullptr, 0, nullptr, 0), XDB_E_NULL_PARAMETER);
}

}  // namespace
