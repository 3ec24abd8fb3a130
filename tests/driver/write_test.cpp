// Writing through the exports: field puts and their statuses, appends with
// their keys, rewrites that keep every tag's key current, deletes and
// emptying a table.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "support/test_support.h"

namespace {

using host::Handles;
using host::Person;

class Write : public host::DriverTest {
protected:
    void SetUp() override
    {
        host::DriverTest::SetUp();
        base_ = dir_.file("people");
        ASSERT_EQ(host::create_table(base_, host::people_fields(), host::people_tags(), true), 0);
        ASSERT_EQ(host::open_table(base_, h_), 0);
        tags_ = host::open_people_tags(h_);
    }
    void TearDown() override
    {
        host::close_tags(tags_);
        EXPECT_EQ(host::close_table(h_), 0);
        host::DriverTest::TearDown();
    }
    int32_t append(const Person& p)
    {
        int32_t n = 0;
        EXPECT_EQ(host::append_person(h_, p, tags_, &n), 0) << p.name;
        return n;
    }
    int32_t tag(const char* name) const
    {
        for (size_t i = 0; i < host::people_tags().size(); ++i)
            if (host::people_tags()[i].name == name)
                return tags_[i];
        return -1;
    }

    xdbtest::TempDir dir_;
    std::string base_;
    Handles h_;
    std::vector<int32_t> tags_;
};

TEST_F(Write, PutStatuses)
{
    struct Case {
        const char* name;
        const char* field;
        char type;
        std::vector<uint8_t> value;
        int32_t expect;
    };
    auto text = [](const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s) + 1); };
    auto number = [](double d) {
        std::vector<uint8_t> v(sizeof d);
        std::memcpy(v.data(), &d, sizeof d);
        return v;
    };
    const Case cases[] = {
        {"text fits", "NAME", 'C', text("Smith"), 0},
        {"text cut", "NAME", 'C', text("A name far longer than twenty"), XDB_W_FIELD_TRUNCATED},
        {"number rounded", "SALARY", 'N', number(3.14159), XDB_W_NUMERIC_ROUNDED},
        {"number exact", "SALARY", 'N', number(1234.5), 0},
        {"number too large", "SALARY", 'N', number(1e10), XDB_E_BAD_DATA},
        {"logical yes", "ACTIVE", 'L', text("y"), 0},
        {"logical unknown", "ACTIVE", 'L', text("x"), XDB_E_BAD_DATA},
        {"date", "BORN", 'D', text("19991231"), 0},
        {"no date", "BORN", 'D', text("        "), 0},
        {"date invalid", "BORN", 'D', text("20011331"), XDB_E_INVALID_DATE},
        {"field unknown", "NOSUCH", 'C', text("x"), XDB_E_FIELD_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host::put(h_.table, h_.memo, c.field, c.type, c.value.data()), c.expect);
    }
    // By position when no name is given.
    EXPECT_EQ(XDBPutFieldData(h_.table, h_.memo, "Jones", 'C', 0, nullptr, nullptr), 0);
    EXPECT_EQ(XDBPutFieldData(h_.table, h_.memo, "Jones", 'C', 9, nullptr, nullptr), XDB_E_FIELD_COUNT);
}

TEST_F(Write, AppendsGetTheNextNumberAndTheirKeys)
{
    EXPECT_EQ(append({"Carol", "19700101", 10, 'T', "c"}), 1);
    EXPECT_EQ(append({"Alice", "19800101", 30, 'F', "a"}), 2);
    EXPECT_EQ(append({"Bob", "19600101", 20, 'T', "b"}), 3);

    EXPECT_EQ(host::walk_tag(h_.table, tag("NAME")).records, (std::vector<int32_t>{2, 3, 1}));
    EXPECT_EQ(host::walk_tag(h_.table, tag("BORN")).records, (std::vector<int32_t>{3, 1, 2}));
    EXPECT_EQ(host::walk_tag(h_.table, tag("SALARY")).records, (std::vector<int32_t>{1, 3, 2}));
    EXPECT_EQ(host::walk_tag(h_.table, tag("NAMEBORN")).records, (std::vector<int32_t>{2, 3, 1}));

    // One tag only: the record goes in, the other tags do not hear of it.
    ASSERT_EQ(host::put_person(h_, {"Dave", "19500101", 5, 'F', "d"}), 0);
    int32_t n = 0;
    EXPECT_EQ(XDBInsertRecordAndTag(h_.table, nullptr, &n, 0, tag("BORN"), 0), 0);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(host::walk_tag(h_.table, tag("BORN")).records.front(), 4);
    EXPECT_EQ(host::walk_tag(h_.table, tag("NAME")).records.size(), 3u);
}

TEST_F(Write, AFailingTagStopsTheLaterTags)
{
    ASSERT_EQ(host::put_person(h_, {"Eve", "19900101", 1, 'T', "e"}), 0);
    const int32_t three[] = {tag("NAME"), tag("NAME") + 65536 * 40, tag("BORN")};
    int32_t n = 0;
    EXPECT_EQ(XDBInsertRecordAndTagsForVRN(h_.table, nullptr, &n, 0, three, 3), XDB_E_TAG_HANDLE);
    EXPECT_EQ(n, 1) << "the record is appended";
    EXPECT_EQ(host::walk_tag(h_.table, tag("NAME")).records, (std::vector<int32_t>{1}));
    EXPECT_TRUE(host::walk_tag(h_.table, tag("BORN")).records.empty());

    int32_t count = 0;
    ASSERT_EQ(XDBNRecurringRecordsToRead(h_.table, &count, 0), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(XDBInsertRecordAndTagsForVRN(h_.table, nullptr, &n, 0, nullptr, 0), 0);
    EXPECT_EQ(n, 2) << "no tags: the record alone";
}

TEST_F(Write, UpdatesKeepEveryKeyCurrent)
{
    append({"Carol", "19700101", 10, 'T', "c"});
    append({"Alice", "19800101", 30, 'F', "a"});
    append({"Bob", "19600101", 20, 'T', "b"});

    // Unchanged key: the tag already holds the entry.
    host::Record r(h_.table);
    int16_t found = 0;
    ASSERT_EQ(r.read(h_.table, 2, &found), 0);
    ASSERT_EQ(host::put_number(h_.table, "SALARY", 31), 0);
    EXPECT_EQ(XDBUpdateRecord(h_.table, tag("NAME"), nullptr, 2, 0), XDB_W_ALREADY_EXISTS);
    EXPECT_EQ(host::walk_tag(h_.table, tag("NAME")).records, (std::vector<int32_t>{2, 3, 1}));

    // Changed key: the old entry goes, the new one comes, no duplicate.
    ASSERT_EQ(r.read(h_.table, 2, &found), 0);
    ASSERT_EQ(host::put_text(h_.table, h_.memo, "NAME", 'C', "Zoe"), 0);
    EXPECT_EQ(XDBUpdateRecord(h_.table, tag("NAME"), nullptr, 2, 0), 0);
    host::Walk w = host::walk_tag(h_.table, tag("NAME"));
    EXPECT_EQ(w.records, (std::vector<int32_t>{3, 1, 2}));
    ASSERT_EQ(w.keys.size(), 2u);
    EXPECT_EQ(w.keys[1], "Zoe" + std::string(17, ' '));
    ASSERT_EQ(r.read(h_.table, 2, &found), 0);
    EXPECT_EQ(r.text(0), "Zoe");
    EXPECT_EQ(r.f64(2), 3100.0) << "the earlier rewrite stays";

    // A rewrite of a record outside the table writes nothing.
    EXPECT_EQ(XDBUpdateRecord(h_.table, tag("NAME"), nullptr, 0, 0), XDB_E_REPOSITION);
    EXPECT_EQ(XDBUpdateRecord(h_.table, tag("NAME"), nullptr, 4, 0), XDB_E_REPOSITION);
    EXPECT_EQ(host::walk_tag(h_.table, tag("NAME")).records.size(), 3u);
}

TEST_F(Write, PackedRecordsCarryEngineForms)
{
    // Flag, NAME C(20) as 21 bytes, BORN as an 11-byte date text, SALARY as a
    // double, ACTIVE as one byte, NOTES as a 32-bit block number.
    std::vector<uint8_t> packed(1 + 21 + 11 + 8 + 1 + 4, 0);
    packed[0] = ' ';
    std::memcpy(&packed[1], "Packed", 6);
    std::memcpy(&packed[22], "20240229", 8);
    double salary = 99.5;
    std::memcpy(&packed[33], &salary, 8);
    packed[41] = 'T';
    int32_t block = 0;
    std::memcpy(&packed[42], &block, 4);
    int32_t n = 0;
    ASSERT_EQ(XDBInsertRecordAndTagsForVRN(h_.table, packed.data(), &n, 0, tags_.data(),
                                           static_cast<int32_t>(tags_.size())),
              0);
    host::Record r(h_.table);
    int16_t found = 0;
    ASSERT_EQ(r.read(h_.table, n, &found), 0);
    EXPECT_EQ(r.text(0), "Packed");
    EXPECT_EQ(r.i32(1), 2460369);
    EXPECT_EQ(r.f64(2), 9950.0);
    EXPECT_EQ(r.i16(3), 1);
    EXPECT_EQ(host::walk_tag(h_.table, tag("BORN")).records, (std::vector<int32_t>{n}));
}

TEST_F(Write, MemoSwitchWritesOnlyAMemo)
{
    int32_t block = 0;
    EXPECT_EQ(XDBInsertRecordAndTag(h_.memo, "memo only", &block, 1, tag("NAME"), 0), 0);
    EXPECT_GT(block, 0);
    char* text = nullptr;
    ASSERT_EQ(XDBFetchPersistentMemoField(h_.memo, block, &text, nullptr), 0);
    EXPECT_STREQ(text, "memo only");
    XDBFreePersistentMemoField(&text, 0, 0);
    int32_t count = -1;
    ASSERT_EQ(XDBNRecurringRecordsToRead(h_.table, &count, 0), 0);
    EXPECT_EQ(count, 0);
}

TEST_F(Write, DeletesRemoveTheKeyAndDropKeepsTheIndex)
{
    append({"Carol", "19700101", 10, 'T', "c"});
    append({"Alice", "19800101", 30, 'F', "a"});

    const int32_t name_tag = tag("NAME");
    const int32_t two = 2;
    std::string alice = "Alice" + std::string(15, ' ');
    EXPECT_EQ(XDBDeleteRecord(&h_.table, &name_tag, alice.c_str(), &two, 0), 0);
    EXPECT_EQ(host::walk_tag(h_.table, name_tag).records, (std::vector<int32_t>{1}));
    // The record stays, marked deleted, and reads like any other.
    host::Record r(h_.table);
    int16_t found = 0;
    EXPECT_EQ(r.read(h_.table, 2, &found), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(r.text(0), "Alice");

    // Without a key text the key comes from the record itself.
    const int32_t one = 1;
    const int32_t born_tag = tag("BORN");
    EXPECT_EQ(XDBDeleteRecord(&h_.table, &born_tag, nullptr, &one, 0), 0);
    EXPECT_EQ(host::walk_tag(h_.table, born_tag).records, (std::vector<int32_t>{2}));

    for (int32_t n : {0, 3}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(XDBDeleteRecord(&h_.table, &name_tag, alice.c_str(), &n, 0), XDB_E_REPOSITION);
    }

    // Emptying the table leaves the index alone: its keys name records that
    // are gone.
    EXPECT_EQ(XDBDropTable(&h_.table, 0), 0);
    int32_t count = -1;
    ASSERT_EQ(XDBNRecurringRecordsToRead(h_.table, &count, 0), 0);
    EXPECT_EQ(count, 0);
    host::Walk w = host::walk_tag(h_.table, tag("SALARY"));
    EXPECT_EQ(w.records.size(), 2u);
    host::Key key({{11, 100, 0}});
    char values[128] = {};
    int16_t key_found = 0;
    int32_t n = 0;
    int32_t salary_tag = tag("SALARY");
    EXPECT_EQ(XDBReadOrSearchRecordByKey(&h_.table, &salary_tag, values, 0, 'A', key.desc(), &key_found, r.data(),
                                         r.fields(), r.nulls(), &n, &found, 1),
              0);
    EXPECT_EQ(key_found, 1);
    EXPECT_EQ(found, 0);
}

TEST_F(Write, InvalidHandles)
{
    const int32_t bad = h_.table + 33;
    EXPECT_EQ(XDBDropTable(&bad, 0), XDB_E_INVALID_HANDLE);
    int32_t n = 0;
    EXPECT_EQ(XDBInsertRecordAndTag(bad, nullptr, &n, 0, tag("NAME"), 0), XDB_E_INVALID_HANDLE);
    EXPECT_EQ(XDBUpdateRecord(bad, tag("NAME"), nullptr, 1, 0), XDB_E_INVALID_HANDLE);
    EXPECT_EQ(XDBPutFieldData(h_.table, h_.memo + 20, "text", 'M', 0, "NOTES", nullptr), XDB_E_INVALID_HANDLE);
}

}  // namespace
