// The keys-versus-records check on a table whose deleted records have their
// entries or not, record by record: a plain and a unique tag over one
// character field, each built in code with exactly the entries a case names,
// checked under the three rules for deleted records.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "btree_support.h"
#include "table/table.h"

using namespace xdbtest;

namespace {

struct Row {
    const char* name;
    bool deleted;
};

// Records 1 to 6 of the table. BOB is made by a deleted and a live record,
// CAT and DAN only by deleted ones.
const Row ROWS[] = {{"ANN", false}, {"BOB", true}, {"BOB", false}, {"CAT", true}, {"DAN", true}, {"EVE", false}};

constexpr int32_t NAME_LENGTH = 8;

// One tree entry: a key and the record number it names.
struct Entry {
    const char* key;
    uint32_t record;
};

// Entries go into the tree under record numbers from here on, each its own,
// so that a case may name one pair twice; the leaf is then patched to the
// numbers the case gives.
constexpr uint32_t STAND_IN = 1000;

class RecordsCheck : public EngineFixture {
protected:
    TempDir dir;
    int32_t table = -1;
    int made = 0;

    void SetUp() override
    {
        EngineFixture::SetUp();
        FieldInfo name{};
        std::strcpy(name.name, "NAME");
        name.type = 'C';
        name.length = NAME_LENGTH;
        const std::string path = dir.file("T.dbf");
        ASSERT_EQ(dbf_create(path.c_str(), 1, &name, 2), 0);
        ASSERT_EQ(dbf_open(&table, path.c_str(), 0, nullptr), 0);
        for (const Row& row : ROWS) {
            ASSERT_EQ(dbf_select(table), 0);
            uint8_t* record = CurrentTable->work_record;
            record[0] = ' ';
            std::memset(record + 1, ' ', NAME_LENGTH);
            std::memcpy(record + 1, row.name, std::strlen(row.name));
            int32_t number = 0;
            ASSERT_EQ(dbf_write_record(table, nullptr, &number, DBF_WRITE_APPEND), 0);
            if (row.deleted)
                ASSERT_GE(dbf_delete_record(table, number), 0);
        }
    }

    void TearDown() override
    {
        if (table >= 0)
            EXPECT_EQ(dbf_close(table), 0);
        EngineFixture::TearDown();
    }

    // An index file whose one tag over NAME holds exactly `entries` (a
    // single leaf); its path.
    std::string make_tag(bool unique, const std::vector<Entry>& entries)
    {
        const std::string path = dir.file("T" + std::to_string(++made) + ".mdx");
        make_index(path, 1, {{"TAG", 'C' | (unique ? TAG_OPTION_UNIQUE : 0u), "NAME", NAME_LENGTH}});
        int32_t index = -1, tag = -1;
        EXPECT_EQ(mdx_open(&index, path.c_str(), 0), 0);
        EXPECT_EQ(mdx_tag_open_by_name(&tag, index, "TAG"), 0);
        // The unique switch is off while the entries go in, so that a case
        // can hold one key twice.
        IndexTag* block = CurrentTag;
        const uint16_t flags = block->flags;
        block->flags = static_cast<uint16_t>(flags & ~TAG_UNIQUE);
        for (size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(key_insert(tag, text_key(entries[i].key, NAME_LENGTH).data(),
                                 STAND_IN + static_cast<uint32_t>(i)),
                      0)
                << entries[i].key;
        EXPECT_EQ(mdx_tag_select(tag), 0);
        CurrentTag->flags = flags;
        const uint32_t root = CurrentTag->root_page;
        const size_t entry_length = CurrentTag->entry_length;
        EXPECT_EQ(mdx_close(index), 0);

        std::vector<uint8_t> bytes = read_file(path);
        const size_t page = static_cast<size_t>(root) * MDX_UNIT_SIZE;
        EXPECT_EQ(get_u32le(&bytes[page]), entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            uint8_t* entry = &bytes[page + PAGE_HEADER_SIZE + i * entry_length];
            const uint32_t stand_in = get_u32le(entry);
            EXPECT_GE(stand_in, STAND_IN);
            if (stand_in >= STAND_IN && stand_in - STAND_IN < entries.size())
                put_u32le(entry, entries[stand_in - STAND_IN].record);
        }
        write_file(path, bytes);
        return path;
    }
};

// What the check says of a tag under one rule: "" when clean, else the
// description of the fault.
struct Result {
    Status status;
    std::string text;
};

Result
check(int32_t tag, int32_t table, uint32_t switches)
{
    char text[200] = {};
    Status status = mdx_tag_verify_records(tag, table, switches, text, sizeof text);
    return {status, text};
}

TEST_F(RecordsCheck, DeletedRecordsMayKeepTheirEntriesRecordByRecord)
{
    struct Case {
        const char* name;
        bool unique;
        std::vector<Entry> entries;
        const char* fault;  // under VERIFY_DELETED_MAY_KEEP; "" when clean
        bool clean_without_deleted;  // switches 0: no deleted record keyed
        bool clean_with_deleted;     // VERIFY_DELETED_RECORDS: every one keyed
    };
    const Case cases[] = {
        {"plain: every deleted record keyed",
         false, {{"ANN", 1}, {"BOB", 2}, {"BOB", 3}, {"CAT", 4}, {"DAN", 5}, {"EVE", 6}}, "", false, true},
        {"plain: no deleted record keyed", false, {{"ANN", 1}, {"BOB", 3}, {"EVE", 6}}, "", true, false},
        {"plain: some deleted records keyed",
         false, {{"ANN", 1}, {"BOB", 2}, {"BOB", 3}, {"DAN", 5}, {"EVE", 6}}, "", false, false},
        {"plain: a deleted record under another record's key",
         false, {{"ANN", 1}, {"BOB", 3}, {"CAT", 5}, {"EVE", 6}},
         "the entry of record 5 is not the key of that record", false, false},
        {"plain: a deleted record under a key no record makes",
         false, {{"ANN", 1}, {"BOB", 3}, {"EVE", 6}, {"ZED", 4}},
         "the entry of record 4 is not the key of that record", false, false},
        {"plain: a deleted record keyed twice",
         false, {{"ANN", 1}, {"BOB", 3}, {"CAT", 4}, {"CAT", 4}, {"EVE", 6}},
         "the tag holds the key of record 4 twice", false, false},
        {"plain: a live record keyed twice",
         false, {{"ANN", 1}, {"ANN", 1}, {"BOB", 3}, {"EVE", 6}},
         "the tag holds the key of record 1 twice", false, false},
        {"plain: a live record unkeyed",
         false, {{"ANN", 1}, {"BOB", 2}, {"CAT", 4}, {"EVE", 6}},
         "the key of record 3 is missing from the tag", false, false},
        {"plain: an entry of a record past the table",
         false, {{"ANN", 1}, {"BOB", 3}, {"EVE", 6}, {"EVE", 9}},
         "the entry of record 9 is not the key of that record", false, false},

        {"unique: every deleted record keyed, BOB by its deleted record",
         true, {{"ANN", 1}, {"BOB", 2}, {"CAT", 4}, {"DAN", 5}, {"EVE", 6}}, "", false, true},
        {"unique: no deleted record keyed", true, {{"ANN", 1}, {"BOB", 3}, {"EVE", 6}}, "", true, false},
        {"unique: some deleted records keyed",
         true, {{"ANN", 1}, {"BOB", 3}, {"CAT", 4}, {"EVE", 6}}, "", false, false},
        {"unique: a live record's key held by a deleted record that makes it",
         true, {{"ANN", 1}, {"BOB", 2}, {"EVE", 6}}, "", false, false},
        {"unique: the key of a live record missing",
         true, {{"ANN", 1}, {"CAT", 4}, {"EVE", 6}},
         "the key of record 3 is missing from the tag", false, false},
        {"unique: a key held by both its records",
         true, {{"ANN", 1}, {"BOB", 2}, {"BOB", 3}, {"EVE", 6}},
         "the unique tag holds the key of record 2 twice", false, false},
        {"unique: a deleted record keyed twice",
         true, {{"ANN", 1}, {"BOB", 3}, {"CAT", 4}, {"CAT", 4}, {"EVE", 6}},
         "the unique tag holds the key of record 4 twice", false, false},
        {"unique: a deleted record under another deleted record's key",
         true, {{"ANN", 1}, {"BOB", 3}, {"CAT", 5}, {"EVE", 6}},
         "the entry of record 5 is not the key of that record", false, false},
        {"unique: a deleted record under a key no record makes",
         true, {{"ANN", 1}, {"BOB", 3}, {"EVE", 6}, {"ZED", 5}},
         "the entry of record 5 is the key of no record", false, false},
        {"unique: a live record under a key no record makes",
         true, {{"ABE", 1}, {"ANN", 1}, {"BOB", 3}, {"EVE", 6}},
         "the entry of record 1 is the key of no record", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = make_tag(c.unique, c.entries);
        int32_t index = -1, tag = -1;
        ASSERT_EQ(mdx_open(&index, path.c_str(), OPEN_READ_ONLY), 0);
        ASSERT_EQ(mdx_tag_open_by_name(&tag, index, "TAG"), 0);
        EXPECT_EQ((CurrentTag->flags & TAG_UNIQUE) != 0, c.unique);

        Result either = check(tag, table, VERIFY_DELETED_MAY_KEEP);
        EXPECT_EQ(either.status, c.fault[0] ? XDB_E_CORRUPTED : 0) << either.text;
        EXPECT_EQ(either.text, c.fault);
        // The wider rule wins when both switches are given.
        Result both = check(tag, table, VERIFY_DELETED_MAY_KEEP | VERIFY_DELETED_RECORDS);
        EXPECT_EQ(both.status, either.status) << both.text;

        Result none = check(tag, table, 0);
        EXPECT_EQ(none.status, c.clean_without_deleted ? 0 : XDB_E_CORRUPTED) << none.text;
        Result all = check(tag, table, VERIFY_DELETED_RECORDS);
        EXPECT_EQ(all.status, c.clean_with_deleted ? 0 : XDB_E_CORRUPTED) << all.text;
        EXPECT_EQ(mdx_close(index), 0);
    }
}

}  // namespace
