// Writing through the exports: field puts and their statuses, appends with
// their keys, rewrites that keep every tag's key current, deletes and
// emptying a table.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "index/btree.h"
#include "table/table.h"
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

// Every open tag of the table's index file holds exactly the keys of the
// records: one entry per record, and on a unique tag one per distinct key.
void
expect_tags_true(int32_t table, const std::vector<int32_t>& tags)
{
    for (int32_t tag : tags) {
        char fault[200] = {};
        EXPECT_EQ(mdx_tag_verify_records(tag, table, 0, fault, sizeof fault), 0) << "tag " << tag << ": " << fault;
        EXPECT_EQ(mdx_tag_verify(tag, VERIFY_STRICT, fault, sizeof fault), 0) << "tag " << tag << ": " << fault;
    }
}

// A rewrite that changes every key field: with one call passing one tag, or
// with one call per tag, every open tag ends with the new keys alone and the
// files come out byte for byte the same.
TEST(UpdateAllTags, OneCallOrOneCallPerTagLeaveTheSameFiles)
{
    ASSERT_EQ(XDBInitXbase(0), 0);
    struct Way {
        const char* name;
        bool per_tag;
        size_t passed;  // the tag passed by the single call
    };
    const Way ways[] = {{"one call, name tag", false, 0}, {"one call, salary tag", false, 2},
                        {"one call per tag", true, 0}};
    std::vector<std::vector<uint8_t>> tables, indexes;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        xdbtest::TempDir dir;
        std::string base = dir.file("people");
        ASSERT_EQ(host::create_table(base, host::people_fields(), host::people_tags(), true), 0);
        Handles h;
        ASSERT_EQ(host::open_table(base, h), 0);
        std::vector<int32_t> tags = host::open_people_tags(h);
        int32_t n = 0;
        for (const Person& p : {Person{"Carol", "19700101", 10, 'T', "c"}, Person{"Alice", "19800101", 30, 'F', "a"},
                                Person{"Bob", "19600101", 20, 'T', "b"}})
            ASSERT_EQ(host::append_person(h, p, tags, &n), 0);

        host::Record r(h.table);
        int16_t found = 0;
        ASSERT_EQ(r.read(h.table, 2, &found), 0);
        ASSERT_EQ(host::put_text(h.table, h.memo, "NAME", 'C', "Zoe"), 0);
        ASSERT_EQ(host::put_text(h.table, h.memo, "BORN", 'D', "19500505"), 0);
        ASSERT_EQ(host::put_number(h.table, "SALARY", 5), 0);
        if (way.per_tag) {
            EXPECT_EQ(XDBUpdateRecord(h.table, tags[0], nullptr, 2, 0), 0);
            for (size_t t = 1; t < tags.size(); ++t)
                EXPECT_EQ(XDBUpdateRecord(h.table, tags[t], nullptr, 2, 0), XDB_W_ALREADY_EXISTS) << t;
        } else {
            EXPECT_EQ(XDBUpdateRecord(h.table, tags[way.passed], nullptr, 2, 0), 0);
        }
        EXPECT_EQ(host::walk_tag(h.table, tags[0]).records, (std::vector<int32_t>{3, 1, 2}));
        EXPECT_EQ(host::walk_tag(h.table, tags[1]).records, (std::vector<int32_t>{2, 3, 1}));
        EXPECT_EQ(host::walk_tag(h.table, tags[2]).records, (std::vector<int32_t>{2, 1, 3}));
        EXPECT_EQ(host::walk_tag(h.table, tags[3]).records, (std::vector<int32_t>{3, 1, 2}));
        expect_tags_true(h.table, tags);
        host::close_tags(tags);
        ASSERT_EQ(host::close_table(h), 0);
        tables.push_back(xdbtest::read_file(base + ".dbf"));
        indexes.push_back(xdbtest::read_file(base + ".mdx"));
    }
    for (size_t i = 1; i < tables.size(); ++i) {
        SCOPED_TRACE(ways[i].name);
        EXPECT_TRUE(tables[i] == tables[0]) << "table file differs";
        EXPECT_TRUE(indexes[i] == indexes[0]) << "index file differs";
    }
    XDBTermXbase(0);
}

// A unique tag holds one entry per key, of one of the records that make it;
// a descending tag keeps its order. The rewrites go through the name tag.
TEST_F(Write, UpdatesKeepUniqueAndDescendingTagsTrue)
{
    ASSERT_EQ(mdx_tag_create(h_.index, "UNAME", 'C' | TAG_OPTION_UNIQUE, "NAME", 20), 0);
    ASSERT_EQ(mdx_tag_create(h_.index, "DSALARY", 'N' | TAG_OPTION_DESCENDING, "SALARY", 12), 0);
    int32_t unique = -1, descending = -1;
    ASSERT_EQ(XDBOpenTag("UNAME", h_.index, &unique, -1), 0);
    ASSERT_EQ(XDBOpenTag("DSALARY", h_.index, &descending, -1), 0);
    std::vector<int32_t> all = tags_;
    all.push_back(unique);
    all.push_back(descending);
    tags_ = all;  // closed by the fixture

    int32_t n = 0;
    const Person people[] = {{"Carol", "19700101", 10, 'T', "c"}, {"Alice", "19800101", 30, 'F', "a"},
                             {"Bob", "19600101", 20, 'T', "b"}, {"Alice", "19900101", 40, 'T', "a"}};
    for (const Person& p : people) {
        ASSERT_EQ(host::put_person(h_, p), 0);
        ASSERT_GE(XDBInsertRecordAndTagsForVRN(h_.table, nullptr, &n, 0, all.data(), static_cast<int32_t>(all.size())),
                  0);
    }
    ASSERT_EQ(host::walk_tag(h_.table, unique).records, (std::vector<int32_t>{2, 3, 1}));
    expect_tags_true(h_.table, all);

    struct Case {
        const char* name;
        int32_t record;
        const char* new_name;
        double salary;
        int32_t status;
        std::vector<int32_t> unique_order;
        std::vector<int32_t> descending_order;
    };
    const Case cases[] = {
        // Record 2 held the unique entry of Alice: record 4, also Alice,
        // takes it over.
        {"holder renamed", 2, "Zed", 30, 0, {4, 3, 1, 2}, {4, 2, 3, 1}},
        // Carol becomes Bob, whom record 3 holds: the unique tag keeps
        // record 3's entry and Carol's goes.
        {"renamed to a held key", 1, "Bob", 10, XDB_W_ALREADY_EXISTS, {4, 3, 2}, {4, 2, 3, 1}},
        // Record 4 keeps its name (the name tag holds it: 211) and moves
        // from the top of the descending tag to its bottom.
        {"salary down", 4, "Alice", 1, XDB_W_ALREADY_EXISTS, {4, 3, 2}, {2, 3, 1, 4}},
        // Bob of record 3 becomes Amy: record 1, now Bob as well, gets the
        // unique entry of Bob.
        {"holder of a shared key renamed", 3, "Amy", 20, 0, {4, 3, 1, 2}, {2, 3, 1, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::Record r(h_.table);
        int16_t found = 0;
        ASSERT_EQ(r.read(h_.table, c.record, &found), 0);
        ASSERT_EQ(host::put_text(h_.table, h_.memo, "NAME", 'C', c.new_name), 0);
        ASSERT_EQ(host::put_number(h_.table, "SALARY", c.salary), 0);
        EXPECT_EQ(XDBUpdateRecord(h_.table, tag("NAME"), nullptr, c.record, 0), c.status);
        EXPECT_EQ(host::walk_tag(h_.table, unique).records, c.unique_order);
        EXPECT_EQ(host::walk_tag(h_.table, descending).records, c.descending_order);
        expect_tags_true(h_.table, all);
    }
}

// The people table with three records, closed again, for tests that open it
// their own way.
void
make_people(const std::string& base)
{
    ASSERT_EQ(host::create_table(base, host::people_fields(), host::people_tags(), true), 0);
    Handles h;
    ASSERT_EQ(host::open_table(base, h), 0);
    std::vector<int32_t> tags = host::open_people_tags(h);
    int32_t n = 0;
    for (const Person& p : {Person{"Carol", "19700101", 10, 'T', "c"}, Person{"Alice", "19800101", 30, 'F', "a"},
                            Person{"Bob", "19600101", 20, 'T', "b"}})
        ASSERT_EQ(host::append_person(h, p, tags, &n), 0);
    host::close_tags(tags);
    ASSERT_EQ(host::close_table(h), 0);
}

// Opened shared, the update holds what it needs for the whole rewrite: the
// record and the index file. A lock it may not take refuses the update
// before anything is written; locks it took itself are released again.
TEST_F(Write, SharedUpdatesLockTheRecordAndTheIndex)
{
    std::string base = dir_.file("shared");
    make_people(base);
    struct Case {
        const char* name;
        uint32_t switches;
        bool host_locks_record;
        bool host_locks_index;
        int32_t status;
    };
    const Case cases[] = {
        {"record locked, index not", OPEN_SHARED, true, false, XDB_E_NOT_LOCKED},
        {"index locked, record not", OPEN_SHARED, false, true, XDB_E_NOT_LOCKED},
        {"both locked by the host", OPEN_SHARED, true, true, 0},
        {"auto-locking", OPEN_SHARED | OPEN_AUTO_LOCK, false, false, 0},
    };
    const char* names[] = {"Zoe", "Yan", "Xia", "Wim"};
    std::string current = "Alice";
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        int32_t table = -1, index = -1;
        ASSERT_EQ(dbf_open(&table, (base + ".dbf").c_str(), 2 | c.switches, nullptr), 0);
        ASSERT_EQ(mdx_open(&index, (base + ".mdx").c_str(), c.switches), 0);
        std::vector<int32_t> tags;
        for (const host::Tag& t : host::people_tags()) {
            int32_t handle = -1;
            ASSERT_EQ(mdx_tag_open_by_name(&handle, index, t.name.c_str()), 0);
            tags.push_back(handle);
        }
        if (c.host_locks_record) {
            ASSERT_EQ(dbf_select(table), 0);
            ASSERT_EQ(dbf_lock_record(2), 0);
        }
        if (c.host_locks_index) {
            ASSERT_EQ(mdx_select(index), 0);
            ASSERT_EQ(mdx_lock(), 0);
        }
        ASSERT_GE(dbf_read_record(table, nullptr, 2), 0);
        ASSERT_EQ(dbf_put_field_by_name(table, "NAME", names[i]), 0);
        EXPECT_EQ(XDBUpdateRecord(table, tags[0], nullptr, 2, 0), c.status);
        if (c.status == 0)
            current = names[i];

        // The record holds what the update left, and every tag agrees.
        ASSERT_GE(dbf_read_record(table, nullptr, 2), 0);
        char name[32] = {};
        ASSERT_GE(dbf_get_field(table, 0, name), 0);
        EXPECT_EQ(std::string(name), current + std::string(20 - current.size(), ' '));
        expect_tags_true(table, tags);

        // Locks the update took are gone; the host's own stay.
        ASSERT_EQ(dbf_select(table), 0);
        EXPECT_EQ(dbf_is_record_locked(2), c.host_locks_record ? 1 : 0);
        ASSERT_EQ(mdx_select(index), 0);
        EXPECT_EQ(CurrentIndex->lock_state, c.host_locks_index ? MDX_LOCK_HELD : 0);
        if (c.host_locks_index)
            EXPECT_EQ(mdx_unlock(), 0);
        EXPECT_EQ(dbf_unlock_all(table), 0);
        for (int32_t t : tags)
            EXPECT_EQ(mdx_tag_close(t), 0);
        EXPECT_EQ(mdx_close(index), 0);
        EXPECT_EQ(dbf_close(table), 0);
    }
}

// A tag that fails in the middle of an update (its tree is damaged) gives
// the update's status; the record is rewritten and every other tag still
// gets its new key.
TEST_F(Write, ATagFailingMidwayLeavesTheOthersTrue)
{
    std::string base = dir_.file("damaged");
    make_people(base);
    // The BORN tag's root page claims more keys than a page holds.
    {
        int32_t index = -1, born = -1;
        ASSERT_EQ(mdx_open(&index, (base + ".mdx").c_str(), 0), 0);
        ASSERT_EQ(mdx_tag_open_by_name(&born, index, "BORN"), 0);
        uint32_t root = CurrentTag->root_page;
        EXPECT_EQ(mdx_tag_close(born), 0);
        EXPECT_EQ(mdx_close(index), 0);
        std::vector<uint8_t> bytes = xdbtest::read_file(base + ".mdx");
        ASSERT_GT(bytes.size(), root * 512u + 4);
        bytes[root * 512u] = 0xFF;
        bytes[root * 512u + 1] = 0x7F;
        xdbtest::write_file(base + ".mdx", bytes);
    }
    Handles h;
    // The open says that a tag cannot be trusted.
    ASSERT_EQ(host::open_table(base, h), XDB_W_INDEX_BEHIND);
    std::vector<int32_t> tags = host::open_people_tags(h);
    host::Record r(h.table);
    int16_t found = 0;
    ASSERT_EQ(r.read(h.table, 2, &found), 0);
    ASSERT_EQ(host::put_text(h.table, h.memo, "NAME", 'C', "Zoe"), 0);
    ASSERT_EQ(host::put_text(h.table, h.memo, "BORN", 'D', "19500505"), 0);
    ASSERT_EQ(host::put_number(h.table, "SALARY", 5), 0);
    EXPECT_EQ(XDBUpdateRecord(h.table, tags[0], nullptr, 2, 0), XDB_E_CORRUPTED);
    ASSERT_EQ(r.read(h.table, 2, &found), 0);
    EXPECT_EQ(r.text(0), "Zoe");
    expect_tags_true(h.table, {tags[0], tags[2], tags[3]});
    host::close_tags(tags);
    EXPECT_EQ(host::close_table(h), 0);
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
    append({"Bob", "19600101", 20, 'T', "b"});

    const int32_t name_tag = tag("NAME");
    const int32_t two = 2;
    std::string alice = "Alice" + std::string(15, ' ');
    EXPECT_EQ(XDBDeleteRecord(&h_.table, &name_tag, alice.c_str(), &two, 0), 0);
    EXPECT_EQ(host::walk_tag(h_.table, name_tag).records, (std::vector<int32_t>{3, 1}));
    // The other open tags lose the record's keys in the same call.
    EXPECT_EQ(host::walk_tag(h_.table, tag("BORN")).records, (std::vector<int32_t>{3, 1}));
    EXPECT_EQ(host::walk_tag(h_.table, tag("NAMEBORN")).records, (std::vector<int32_t>{3, 1}));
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
    EXPECT_EQ(host::walk_tag(h_.table, born_tag).records, (std::vector<int32_t>{3}));
    EXPECT_EQ(host::walk_tag(h_.table, name_tag).records, (std::vector<int32_t>{3}));
    expect_tags_true(h_.table, tags_);

    for (int32_t n : {0, 4}) {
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
    EXPECT_EQ(w.records.size(), 1u);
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

// The record that a search of the unique tag finds for a name: the record
// read when the tag holds the name, 0 when it does not.
int32_t
find_name(int32_t table, int32_t tag, const char* name)
{
    host::Record r(table);
    host::Key key({{XDB_PART_TEXT, 20, 0}});
    char values[32] = {};
    std::strncpy(values, name, sizeof values - 1);
    int16_t key_found = 0;
    int16_t found = 0;
    int32_t n = 0;
    Status status = XDBReadOrSearchRecordByKey(&table, &tag, values, 0, XDB_SEARCH_EQUAL, key.desc(), &key_found,
                                               r.data(), r.fields(), r.nulls(), &n, &found, 0);
    if (status < 0 || key_found != 1 || found != 1 || r.text(0) != name)
        return 0;
    return n;
}

// A new people table, open with every tag of people_tags() and the unique
// name tag UNAME (last in `all`), holding the given records with their keys.
void
make_people_with_unique(const std::string& base, const std::vector<Person>& people, Handles& h,
                        std::vector<int32_t>& all)
{
    ASSERT_EQ(host::create_table(base, host::people_fields(), host::people_tags(), true), 0);
    ASSERT_EQ(host::open_table(base, h), 0);
    all = host::open_people_tags(h);
    ASSERT_EQ(mdx_tag_create(h.index, "UNAME", 'C' | TAG_OPTION_UNIQUE, "NAME", 20), 0);
    int32_t unique = -1;
    ASSERT_EQ(XDBOpenTag("UNAME", h.index, &unique, -1), 0);
    all.push_back(unique);
    for (const Person& p : people) {
        ASSERT_EQ(host::put_person(h, p), 0);
        int32_t number = 0;
        ASSERT_GE(XDBInsertRecordAndTagsForVRN(h.table, nullptr, &number, 0, all.data(),
                                               static_cast<int32_t>(all.size())),
                  0);
    }
}

// A unique tag holds one entry per name, of the first record making it. A
// delete takes a record's entry out only when it is that record's, and the
// name then passes to the next live record with it; one call keeps every
// open tag true, whichever tag it is given.
TEST(DeleteUniqueTags, DeletesKeepUniqueTagsTrue)
{
    ASSERT_EQ(XDBInitXbase(0), 0);
    struct Case {
        const char* name;
        bool through_unique;          // the tag passed: the unique tag, else the name tag
        bool key_text;                // the key given as text, else built from the record
        std::vector<int32_t> deletes;
        int32_t status;               // of the last delete
        std::vector<int32_t> unique_order;
        std::vector<int32_t> name_order;
        int32_t alice;                // the record found for Alice, 0 none
        int32_t bob;
    };
    // 1 Carol, 2 Alice, 3 Bob, 4 Alice, 5 Alice: the unique tag holds
    // Alice 2, Bob 3, Carol 1.
    const Case cases[] = {
        {"holder: the next Alice takes over", true, true, {2}, 0, {4, 3, 1}, {4, 5, 3, 1}, 4, 3},
        {"holder, key built", true, false, {2}, 0, {4, 3, 1}, {4, 5, 3, 1}, 4, 3},
        {"holder through the name tag", false, true, {2}, 0, {4, 3, 1}, {4, 5, 3, 1}, 4, 3},
        {"non-holder: the holder keeps it", true, true, {4}, 0, {2, 3, 1}, {2, 5, 3, 1}, 2, 3},
        {"non-holder, key built", true, false, {5}, 0, {2, 3, 1}, {2, 4, 3, 1}, 2, 3},
        {"non-holder through the name tag", false, false, {4}, 0, {2, 3, 1}, {2, 5, 3, 1}, 2, 3},
        {"holder without an heir", true, true, {3}, 0, {2, 1}, {2, 4, 5, 1}, 2, 0},
        {"heirs in turn", true, false, {2, 4}, 0, {5, 3, 1}, {5, 3, 1}, 5, 3},
        {"every Alice", true, true, {4, 2, 5}, 0, {3, 1}, {3, 1}, 0, 3},
        {"a deleted Alice is no heir", true, true, {4, 2}, 0, {5, 3, 1}, {5, 3, 1}, 5, 3},
        {"every record: the tag ends empty", true, true, {1, 2, 3, 4, 5}, XDB_W_FILE_EMPTY, {}, {}, 0, 0},
        {"every record through the name tag", false, false, {5, 4, 3, 2, 1}, XDB_W_FILE_EMPTY, {}, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xdbtest::TempDir dir;
        Handles h;
        std::vector<int32_t> all;
        std::vector<Person> people;
        for (const char* n : {"Carol", "Alice", "Bob", "Alice", "Alice"})
            people.push_back({n, "19700101", 10, 'T', "x"});
        ASSERT_NO_FATAL_FAILURE(make_people_with_unique(dir.file("people"), people, h, all));
        const int32_t name_tag = all[0];
        const int32_t unique = all.back();
        ASSERT_EQ(host::walk_tag(h.table, unique).records, (std::vector<int32_t>{2, 3, 1}));

        const int32_t passed = c.through_unique ? unique : name_tag;
        Status status = -1;
        for (int32_t d : c.deletes) {
            host::Record r(h.table);
            int16_t found = 0;
            ASSERT_EQ(r.read(h.table, d, &found), 0);
            std::string text = r.text(0);
            status = XDBDeleteRecord(&h.table, &passed, c.key_text ? text.c_str() : nullptr, &d, 0);
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(host::walk_tag(h.table, unique).records, c.unique_order);
        EXPECT_EQ(host::walk_tag(h.table, name_tag).records, c.name_order);
        EXPECT_EQ(find_name(h.table, unique, "Alice"), c.alice);
        EXPECT_EQ(find_name(h.table, unique, "Bob"), c.bob);
        expect_tags_true(h.table, all);
        host::close_tags(all);
        ASSERT_EQ(host::close_table(h), 0);
    }
    XDBTermXbase(0);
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

// A record marked deleted keeps its keys in the tags until the table is
// packed, as other dBASE writers leave it; a rewrite of it changes them as
// for any record: every open tag ends with exactly one entry of it, under
// its new key. The record is deleted either by marking alone (its keys
// stay) or through the export (which takes them out).
TEST(UpdateDeletedRecords, EveryTagHoldsOneEntryWithTheNewKey)
{
    ASSERT_EQ(XDBInitXbase(0), 0);
    struct Case {
        const char* name;
        bool through_export;
        const char* new_name;
        double salary;
    };
    const Case cases[] = {
        {"marked, every key changed", false, "Zed", 99},
        {"marked, no key changed", false, "Alice", 30},
        {"marked, the name alone changed", false, "Zed", 30},
        {"through the export, every key changed", true, "Zed", 99},
        {"through the export, no key changed", true, "Alice", 30},
        {"through the export, the salary alone changed", true, "Alice", 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xdbtest::TempDir dir;
        Handles h;
        std::vector<int32_t> all;
        const std::vector<Person> people = {{"Carol", "19700101", 10, 'T', "c"}, {"Alice", "19800101", 30, 'F', "a"},
                                            {"Bob", "19600101", 20, 'T', "b"}, {"Alice", "19900101", 40, 'T', "a"}};
        ASSERT_NO_FATAL_FAILURE(make_people_with_unique(dir.file("people"), people, h, all));
        const int32_t name_tag = all[0];

        const int32_t two = 2;
        if (c.through_export)
            ASSERT_EQ(XDBDeleteRecord(&h.table, &name_tag, nullptr, &two, 0), 0);
        else
            ASSERT_EQ(dbf_delete_record(h.table, 2), 0);

        host::Record r(h.table);
        int16_t found = 0;
        ASSERT_EQ(r.read(h.table, 2, &found), 0);
        ASSERT_EQ(host::put_text(h.table, h.memo, "NAME", 'C', c.new_name), 0);
        ASSERT_EQ(host::put_number(h.table, "SALARY", c.salary), 0);
        EXPECT_GE(XDBUpdateRecord(h.table, name_tag, nullptr, 2, 0), 0);
        EXPECT_EQ(dbf_read_record(h.table, nullptr, 2), XDB_W_RECORD_DELETED) << "the record stays deleted";

        for (int32_t t : all) {
            char fault[200] = {};
            EXPECT_EQ(mdx_tag_verify_records(t, h.table, VERIFY_DELETED_RECORDS, fault, sizeof fault), 0)
                << "tag " << t << ": " << fault;
            EXPECT_EQ(mdx_tag_verify(t, VERIFY_STRICT, fault, sizeof fault), 0) << "tag " << t << ": " << fault;
        }
        host::close_tags(all);
        ASSERT_EQ(host::close_table(h), 0);
    }
    XDBTermXbase(0);
}

}  // namespace
