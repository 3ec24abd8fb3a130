// Opening a table with its memo file, index file and tag, the handles that
// stay valid after each kind of failure, and the close orders.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "host.h"
#include "support/test_support.h"

namespace {

using host::Handles;

class OpenClose : public host::DriverTest {
protected:
    void SetUp() override
    {
        host::DriverTest::SetUp();
        base_ = dir_.file("people");
        ASSERT_EQ(host::create_table(base_, host::people_fields(), host::people_tags(), true), 0);
    }
    // A handle names an open table when the record count can be read.
    static bool table_open(int32_t table)
    {
        int32_t count = -1;
        return XDBNRecurringRecordsToRead(table, &count, 0) == 0;
    }
    static bool memo_open(int32_t memo)
    {
        char* text = nullptr;
        char length[16];
        int32_t status = XDBFetchPersistentMemoField(memo, 0, &text, length);
        XDBFreePersistentMemoField(&text, 0, 1);
        return status != XDB_E_INVALID_HANDLE;
    }
    static bool index_open(int32_t index)
    {
        int32_t tag = -1;
        int32_t status = XDBOpenTag("NAME", index, &tag, -1);
        if (status == 0)
            EXPECT_EQ(XDBCloseTag(tag), 0);
        return status != XDB_E_INVALID_HANDLE;
    }

    xdbtest::TempDir dir_;
    std::string base_;
    const int32_t none_ = -1;
};

TEST_F(OpenClose, FailuresLeaveWhatWasOpenedBeforeOpen)
{
    struct Case {
        const char* name;
        const char* table;        // relative to the folder
        const char* memo;         // nullptr: none
        const char* index;        // nullptr: derived
        const char* tag;
        int32_t tag_number;
        int32_t expect;
        bool table_valid, memo_valid, index_valid, tag_written;
    };
    const Case cases[] = {
        {"table missing", "absent.dbf", "people.dbt", nullptr, "NAME", -1, XDB_E_OPEN, false, false, false, false},
        {"memo missing", "people.dbf", "absent.dbt", nullptr, "NAME", -1, XDB_E_OPEN, true, false, false, false},
        {"index missing", "people.dbf", "people.dbt", "absent.mdx", "NAME", -1, XDB_E_OPEN, true, true, false, false},
        {"tag not in file", "people.dbf", "people.dbt", nullptr, "NOSUCH", -1, XDB_E_TAG_NAME, true, true, true, false},
        {"tag name too long", "people.dbf", "people.dbt", nullptr, "ABCDEFGHIJK", -1, XDB_E_TAG_NAME, true, true, true,
         false},
        {"tag name empty", "people.dbf", "people.dbt", nullptr, "", -1, XDB_E_TAG_NAME, true, true, true, false},
        {"tag number above count", "people.dbf", "people.dbt", nullptr, nullptr, 5, XDB_E_TAG_NAME, true, true, true,
         false},
        {"no tag asked for", "people.dbf", "people.dbt", nullptr, nullptr, -1, 0, true, true, true, false},
        {"tag by number", "people.dbf", "people.dbt", nullptr, nullptr, 2, 0, true, true, true, true},
        {"tag by name", "people.dbf", "people.dbt", nullptr, "born", -1, 0, true, true, true, true},
        {"no memo named", "people.dbf", nullptr, nullptr, "NAME", -1, 0, true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handles h;
        h.memo = -5;
        h.tag = -9;
        std::string table = dir_.file(c.table);
        std::string memo = c.memo ? dir_.file(c.memo) : "";
        std::string index = c.index ? dir_.file(c.index) : "";
        int32_t status = XDBOpenForWriteAndRead(table.c_str(), c.memo ? memo.c_str() : nullptr,
                                                c.index ? index.c_str() : nullptr, c.tag, &h.table, &h.memo,
                                                &h.index, &h.tag, c.tag_number, 0);
        EXPECT_EQ(status, c.expect);
        EXPECT_EQ(c.table_valid, h.table >= 0 && table_open(h.table));
        EXPECT_EQ(c.memo_valid, h.memo >= 0 && memo_open(h.memo));
        EXPECT_EQ(c.index_valid, h.index >= 0 && index_open(h.index));
        if (c.tag_written)
            EXPECT_GT(h.tag, 65535);
        else
            EXPECT_EQ(h.tag, -9);
        if (!c.memo)
            EXPECT_EQ(h.memo, -5) << "memo handle written without a memo name";
        if (c.table_valid)
            EXPECT_EQ(host::close_table(h), 0);
        // Everything is closed now: the handles name nothing any more.
        EXPECT_FALSE(h.table >= 0 && table_open(h.table));
    }
}

TEST_F(OpenClose, NameWinsOverNumberAndAnOpenTagIsInUse)
{
    Handles h;
    ASSERT_EQ(host::open_table(base_, h, "SALARY", 1), 0);
    int32_t again = -1;
    EXPECT_EQ(XDBOpenTag("SALARY", h.index, &again, -1), XDB_E_TAG_IN_USE);
    EXPECT_EQ(again, -1);
    // Tag 1 in tag-table order was not opened, so it is free.
    int32_t first = -1;
    EXPECT_EQ(XDBOpenTag(nullptr, h.index, &first, 1), 0);
    EXPECT_GT(first, 65535);
    EXPECT_EQ(XDBCloseTag(first), 0);
    EXPECT_EQ(host::close_table(h), 0);
}

TEST_F(OpenClose, TagOpensAndClosesByValue)
{
    Handles h;
    ASSERT_EQ(host::open_table(base_, h), 0);
    int32_t tag = 1234;
    EXPECT_EQ(XDBOpenTag(nullptr, h.index, &tag, -1), 0);
    EXPECT_EQ(tag, 1234) << "no tag asked for, nothing written";
    EXPECT_EQ(XDBCloseTag(-1), 0);
    EXPECT_EQ(XDBOpenTag("NAME", h.index, &tag, -1), 0);
    EXPECT_EQ(XDBCloseTag(tag), 0);
    EXPECT_LT(XDBCloseTag(tag), 0) << "a closed tag cannot be closed again";
    EXPECT_EQ(XDBOpenTag("NAME", h.index + 17, &tag, -1), XDB_E_INVALID_HANDLE);
    EXPECT_EQ(host::close_table(h), 0);
}

TEST_F(OpenClose, CloseSkipsHandlesOutsideTheirRanges)
{
    const int32_t none = -1;
    EXPECT_EQ(XDBCloseDataFile(&none, &none, &none, &none, 0), 0);
    EXPECT_EQ(XDBCloseDataFile(nullptr, nullptr, nullptr, nullptr, 0), 0);

    Handles h;
    ASSERT_EQ(host::open_table(base_, h, "NAME"), 0);
    // A tag handle of 0 is not a tag: the tag is left to the index close.
    const int32_t zero_tag = 0;
    const int32_t beyond = 2001;
    EXPECT_EQ(XDBCloseDataFile(&h.table, &h.index, &beyond, &zero_tag, 0), 0);
    EXPECT_FALSE(table_open(h.table));
    EXPECT_FALSE(index_open(h.index));
    EXPECT_TRUE(memo_open(h.memo)) << "handle 2001 is out of range and skipped";
    EXPECT_EQ(XDBCloseDataFile(&none, &none, &h.memo, &none, 0), 0);
    EXPECT_FALSE(memo_open(h.memo));
}

TEST_F(OpenClose, AFailingCloseStillClosesTheRest)
{
    Handles h;
    ASSERT_EQ(host::open_table(base_, h, "NAME"), 0);
    // The table slot is closed first, so a second close fails there, goes
    // on with the others and returns that first failure.
    EXPECT_EQ(XDBCloseDataFile(&h.table, &none_, &none_, &none_, 0), 0);
    EXPECT_EQ(XDBCloseDataFile(&h.table, &h.index, &h.memo, &h.tag, 0), XDB_E_INVALID_HANDLE);
    EXPECT_FALSE(index_open(h.index));
    EXPECT_FALSE(memo_open(h.memo));
    EXPECT_EQ(XDBCloseDataFile(&none_, &h.index, &h.memo, &h.tag, 0), XDB_E_INVALID_HANDLE);
}

TEST_F(OpenClose, TheSameTableTwiceIsRefused)
{
    Handles first, second;
    ASSERT_EQ(host::open_table(base_, first), 0);
    EXPECT_EQ(host::open_table(base_, second), XDB_E_OPEN);
    EXPECT_EQ(second.table, -1);
    EXPECT_EQ(host::close_table(first), 0);
}

TEST_F(OpenClose, UnlockChecksTheHandle)
{
    Handles h;
    ASSERT_EQ(host::open_table(base_, h), 0);
    EXPECT_EQ(XDBUnlockFile(&h.table, 0), 0);
    const int32_t bad = h.table + 50;
    EXPECT_EQ(XDBUnlockFile(&bad, 0), XDB_E_INVALID_HANDLE);
    EXPECT_EQ(host::close_table(h), 0);
}

TEST_F(OpenClose, IndexNameFollowsTheFileNamePartOnly)
{
    // A "." in a folder name is not an extension: the table "orders" in
    // "my.dir" has its index beside it, not a file "my.mdx" in the parent.
    std::filesystem::create_directory(dir_.file("my.dir"));
    std::string base = dir_.file("my.dir/orders");
    ASSERT_EQ(host::create_table(base, {{"ID", 'C', 4, 0}}, {{"ID", 4, {"ID"}}}, false), 0);
    EXPECT_TRUE(xdbtest::file_exists(base + ".dbf"));
    EXPECT_TRUE(xdbtest::file_exists(base + ".mdx"));
    EXPECT_FALSE(xdbtest::file_exists(dir_.file("my.mdx")));

    struct Case {
        const char* name;
        std::string table;
    };
    std::filesystem::copy_file(base + ".dbf", base);
    const Case cases[] = {{"with extension", base + ".dbf"}, {"without extension", base}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handles h;
        EXPECT_EQ(XDBOpenForWriteAndRead(c.table.c_str(), nullptr, nullptr, "ID", &h.table, &h.memo, &h.index,
                                         &h.tag, -1, 0),
                  0);
        EXPECT_EQ(host::close_table(h), 0);
    }
}

// Tables from DOS and Windows carry upper-case names. A host that names the
// table and memo file in another case, and the index name derived from the
// table's ("PEOPLE.DBF" gives "PEOPLE.mdx"), still find them; where two
// files match a name, none is taken.
TEST_F(OpenClose, CompanionFilesInAnotherLetterCase)
{
    Handles made;
    ASSERT_EQ(host::open_table(base_, made), 0);
    std::vector<int32_t> tags = host::open_people_tags(made);
    int32_t record = 0;
    ASSERT_EQ(host::append_person(made, {"Ada", "18151210", 10.5, 'T', "notes of Ada"}, tags, &record), 0);
    host::close_tags(tags);
    ASSERT_EQ(host::close_table(made), 0);
    for (const char* extension : {".dbf", ".dbt", ".mdx"}) {
        std::string upper = extension;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::filesystem::rename(base_ + extension, dir_.file("PEOPLE" + upper));
    }

    struct Case {
        const char* name;
        const char* table;
        const char* memo;
        const char* extra_index;  // a second index file of the same name, or nullptr
        int32_t expect;
        bool index_valid;
    };
    const Case cases[] = {
        {"upper-case table, derived index", "PEOPLE.DBF", "PEOPLE.dbt", nullptr, 0, true},
        {"all names in lower case", "people.dbf", "people.dbt", nullptr, 0, true},
        {"mixed case", "People.Dbf", "pEOPLE.DBT", nullptr, 0, true},
#ifndef _WIN32
        {"two index files match", "PEOPLE.DBF", "PEOPLE.DBT", "People.mdx", XDB_E_OPEN, false},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.extra_index)
            std::filesystem::copy_file(dir_.file("PEOPLE.MDX"), dir_.file(c.extra_index));
        Handles h;
        std::string table = dir_.file(c.table);
        std::string memo = dir_.file(c.memo);
        EXPECT_EQ(XDBOpenForWriteAndRead(table.c_str(), memo.c_str(), nullptr, "NAME", &h.table, &h.memo, &h.index,
                                         &h.tag, -1, 0),
                  c.expect);
        ASSERT_TRUE(h.table >= 0 && table_open(h.table));
        EXPECT_TRUE(h.memo >= 0 && memo_open(h.memo));
        EXPECT_EQ(c.index_valid, h.index >= 0 && index_open(h.index));
        if (c.index_valid) {
            host::Walk walk = host::walk_tag(h.table, h.tag);
            EXPECT_EQ(walk.records, std::vector<int32_t>{1});
            host::Record r(h.table);
            int16_t found = 0;
            ASSERT_EQ(r.read(h.table, 1, &found), 0);
            int32_t block = r.i32(r.index_of("NOTES"));
            char* text = nullptr;
            char length[16] = {};
            EXPECT_GE(XDBFetchPersistentMemoField(h.memo, block < 0 ? block : -block, &text, length), 0);
            EXPECT_STREQ(text ? text : "", "notes of Ada");
            XDBFreePersistentMemoField(&text, 0, 1);
        }
        EXPECT_EQ(host::close_table(h), 0);
        if (c.extra_index)
            std::filesystem::remove(dir_.file(c.extra_index));
    }
    // Nothing was created under the names asked for: the folder holds the
    // three files and no others (in lower case here: a case-only rename may
    // keep the old spelling on Windows).
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        std::string name = entry.path().filename().string();
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"people.dbf", "people.dbt", "people.mdx"}));
}

}  // namespace

namespace {

// A memo file is opened only for a table that has memo fields: a table
// without any (version 0x03) opens whatever file of the memo name stands
// beside it, and reports no memo handle. A table with memo fields still
// needs its memo file.
TEST_F(OpenClose, AMemoFileIsOpenedOnlyForATableWithMemoFields)
{
    std::string plain = dir_.file("plain");
    ASSERT_EQ(host::create_table(plain, {{"NAME", 'C', 8, 0}, {"N", 'N', 4, 0}}, {{"NAME", 8, {"NAME"}}}, false), 0);
    ASSERT_EQ(xdbtest::read_file(plain + ".dbf").at(0), 0x03);
    // 600 bytes of 0xFF: as a counted memo file its block size is 65,535.
    const std::vector<uint8_t> garbage(600, 0xFF);

    struct Case {
        const char* name;
        std::string base;
        bool write_garbage;  // a garbage memo file of the table's name
        int32_t expect;
        bool memo_valid, index_valid;
    };
    const Case cases[] = {
        {"no memo fields, garbage memo file", plain, true, 0, false, true},
        {"no memo fields, no memo file", plain + "-gone", false, 0, false, true},
        {"memo fields, garbage memo file", base_, true, XDB_E_PAGE_SIZE, false, false},
        {"memo fields, no memo file", base_ + "-gone", false, XDB_E_OPEN, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool has_memo_fields = c.base.rfind(base_, 0) == 0;
        std::string table = (has_memo_fields ? base_ : plain) + ".dbf";
        std::string memo = c.base + ".dbt";
        if (c.write_garbage)
            xdbtest::write_file(memo, garbage);
        Handles h;
        h.memo = -5;
        int32_t status = XDBOpenForWriteAndRead(table.c_str(), memo.c_str(), nullptr, "NAME", &h.table, &h.memo,
                                                &h.index, &h.tag, -1, 0);
        EXPECT_EQ(status, c.expect);
        EXPECT_TRUE(table_open(h.table));
        EXPECT_EQ(c.memo_valid, h.memo >= 0 && memo_open(h.memo));
        if (!has_memo_fields)
            EXPECT_EQ(h.memo, -1) << "no memo file opened, none reported";
        EXPECT_EQ(c.index_valid, h.index >= 0 && index_open(h.index));
        EXPECT_EQ(host::close_table(h), 0);
        if (c.write_garbage)
            EXPECT_EQ(xdbtest::read_file(memo), garbage) << "the memo file is left as it was";
    }
}

}  // namespace
