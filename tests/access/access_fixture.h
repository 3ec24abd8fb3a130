// A table built in code for the access layer's tests: raw stored bytes per
// field (so that invalid values can be stored), a counted memo file and a
// production index with an ascending character tag, a descending numeric
// tag and a date tag.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "access/access.h"
#include "index/btree.h"
#include "memo/memo.h"
#include "table/table.h"
#include "support/test_support.h"

namespace accesstest {

// Fields of the built table: NAME C(10), AMOUNT N(8,2), RATE F(10,3),
// BORN D, OK L, NOTE M.
enum Field { COL_NAME, COL_AMOUNT, COL_RATE, COL_BORN, COL_OK, COL_NOTE, COL_COUNT };

// One record: the stored text of each field (padded with blanks to the
// field's length), and a memo to write first whose block goes into NOTE
// when `note` is "#".
struct Row {
    std::string fields[COL_COUNT];
    std::string memo;
    bool deleted = false;
};

inline std::string
pad(const std::string& text, size_t length)
{
    std::string out = text.substr(0, length);
    out.resize(length, ' ');
    return out;
}

constexpr int32_t LENGTHS[COL_COUNT] = {10, 8, 10, 8, 1, 10};

// Builds base.dbf, base.dbt and base.mdx in the engine started by the test.
inline void
build_table(const std::string& base, const std::vector<Row>& rows, bool production = true)
{
    FieldInfo fields[COL_COUNT] = {};
    auto set = [&](int i, const char* name, char type, int decimals) {
        std::strncpy(fields[i].name, name, sizeof fields[i].name - 1);
        fields[i].type = type;
        fields[i].length = LENGTHS[i];
        fields[i].decimals = decimals;
    };
    set(COL_NAME, "NAME", 'C', 0);
    set(COL_AMOUNT, "AMOUNT", 'N', 2);
    set(COL_RATE, "RATE", 'F', 3);
    set(COL_BORN, "BORN", 'D', 0);
    set(COL_OK, "OK", 'L', 0);
    set(COL_NOTE, "NOTE", 'M', 0);
    std::string table = base + ".dbf", memo = base + ".dbt", index = base + ".mdx";
    ASSERT_EQ(dbf_create(table.c_str(), COL_COUNT, fields, 2 | (production ? DBF_CREATE_PRODUCTION : 0)), 0);
    ASSERT_EQ(dbt_create(memo.c_str(), 1, DBT_KIND_COUNTED), 0);
    int32_t t = -1, m = -1, x = -1, by_name = -1, by_amount = -1, by_born = -1;
    ASSERT_EQ(dbf_open(&t, table.c_str(), 0, nullptr), 0);
    ASSERT_EQ(dbt_open(&m, memo.c_str(), DBT_KIND_COUNTED), 0);
    if (production) {
        ASSERT_EQ(mdx_create(index.c_str(), 2, 0x200), 0);
        ASSERT_EQ(mdx_open(&x, index.c_str(), 0), 0);
        ASSERT_EQ(mdx_tag_create(x, "NAME", 'C', "NAME", 10), 0);
        ASSERT_EQ(mdx_tag_create(x, "AMOUNT", 'N' | TAG_OPTION_DESCENDING, "AMOUNT", 12), 0);
        ASSERT_EQ(mdx_tag_create(x, "BORN", 'D', "BORN", 8), 0);
        ASSERT_EQ(mdx_tag_open_by_name(&by_born, x, "BORN"), 0);
        ASSERT_EQ(mdx_tag_open_by_name(&by_name, x, "NAME"), 0);
        ASSERT_EQ(mdx_tag_open_by_name(&by_amount, x, "AMOUNT"), 0);
    }
    for (const Row& row : rows) {
        std::string note = row.fields[COL_NOTE];
        if (note == "#") {
            int32_t block = 0;
            ASSERT_EQ(dbt_write_raw(m, &block, row.memo.data(), static_cast<int32_t>(row.memo.size()),
                                    DBT_WRITE_APPEND), 0);
            note = std::to_string(block);
            note = std::string(10 - note.size(), ' ') + note;
        }
        ASSERT_EQ(dbf_select(t), 0);
        uint8_t* record = CurrentTable->work_record;
        record[0] = ' ';
        size_t at = 1;
        for (int i = 0; i < COL_COUNT; ++i) {
            std::string stored = i == COL_NOTE ? note : row.fields[i];
            if (i == COL_AMOUNT || i == COL_RATE || i == COL_NOTE)
                stored = stored.size() < size_t(LENGTHS[i]) ? std::string(LENGTHS[i] - stored.size(), ' ') + stored
                                                            : stored;
            stored = pad(stored, static_cast<size_t>(LENGTHS[i]));
            std::memcpy(record + at, stored.data(), stored.size());
            at += stored.size();
        }
        int32_t number = 0;
        ASSERT_EQ(dbf_write_record(t, nullptr, &number, DBF_WRITE_APPEND), 0);
        if (row.deleted)
            ASSERT_GE(dbf_delete_record(t, number), 0);
        if (production) {
            ASSERT_GE(dbf_read_record(t, nullptr, number), 0);
            for (int32_t tag : {by_name, by_amount, by_born}) {
                uint8_t* key = nullptr;
                // A stored date that is no date has no key.
                Status built = key_build(t, tag, &key);
                if (built == XDB_E_INVALID_DATE && tag == by_born)
                    continue;
                ASSERT_EQ(built, 0);
                ASSERT_EQ(key_insert(tag, key, static_cast<uint32_t>(number)), 0);
                (void)mem_free(key);
            }
        }
    }
    if (production)
        ASSERT_EQ(mdx_close(x), 0);
    ASSERT_EQ(dbt_close(m), 0);
    ASSERT_EQ(dbf_close(t), 0);
}

// A few plain records: names out of order, amounts distinct.
inline std::vector<Row>
plain_rows()
{
    auto row = [](const char* name, const char* amount, const char* memo, const char* born) {
        Row r;
        r.fields[COL_NAME] = name;
        r.fields[COL_AMOUNT] = amount;
        r.fields[COL_RATE] = "1.5";
        r.fields[COL_BORN] = born;
        r.fields[COL_OK] = "T";
        r.fields[COL_NOTE] = memo ? "#" : "";
        r.memo = memo ? memo : "";
        return r;
    };
    return {row("Carol", "30.00", "third", "19991231"), row("Alice", "10.50", nullptr, "20000229"),
            row("Eve", "-2.00", "x", "19700101"), row("Bob", "99.99", nullptr, "20240615"),
            row("Dave", "0.00", "longer memo text", "        ")};
}

// Starts the engine for a test and gives it a folder.
class AccessTest : public xdbtest::EngineFixture {
protected:
    xdbtest::TempDir dir_;
    std::string base() const { return dir_.file("t"); }
    std::string table() const { return dir_.file("t.dbf"); }
};

// Frees a record at the end of a scope.
// Frees a check at the end of a scope.
struct CheckHolder {
    AccessCheck check{};
    ~CheckHolder() { acc_check_free(&check); }
};

struct RecordHolder {
    AccessRecord record{};
    ~RecordHolder() { acc_record_free(&record); }
};

inline std::string
text_of(const AccessValue& value)
{
    return std::string(reinterpret_cast<const char*>(value.bytes), value.length);
}

}  // namespace accesstest
