// An index file opened for a table whose header names no production index,
// as the driver creates tables.
#include "access_fixture.h"

using namespace accesstest;

// Builds the index with the low-level calls, then reopens table and index through the access layer
// in three modes, and ends with a table that is not open.
TEST_F(AccessTest, AnIndexBesideATableWithoutTheFlagOpensOnRequest)
{
    build_table(base(), plain_rows(), false);
    std::string index = dir_.file("t.mdx");
    {
        // The index beside the table: one tag over NAME, filled.
        int32_t t = -1, x = -1, tag = -1;
        ASSERT_EQ(dbf_open(&t, table().c_str(), 0, nullptr), 0);
        ASSERT_EQ(mdx_create(index.c_str(), 2, 0), 0);
        ASSERT_EQ(mdx_open(&x, index.c_str(), 0), 0);
        ASSERT_EQ(mdx_tag_create(x, "NAME", 'C', "NAME", 10), 0);
        ASSERT_EQ(mdx_tag_open_by_name(&tag, x, "NAME"), 0);
        // key_build gets no record number, so the read before it decides which row the key comes
        // from. The same number is then stored with the key.
        for (int32_t number = 1; number <= 5; ++number) {
            ASSERT_GE(dbf_read_record(t, nullptr, number), 0);
            uint8_t* key = nullptr;
            ASSERT_EQ(key_build(t, tag, &key), 0);
            ASSERT_EQ(key_insert(tag, key, static_cast<uint32_t>(number)), 0);
            (void)mem_free(key);
        }
        // Both handles are released here because the loop reopens these files, once in exclusive
        // mode.
        ASSERT_EQ(mdx_close(x), 0);
        ASSERT_EQ(dbf_close(t), 0);
    }
    struct ModeCase {
        const char* name;
        int32_t mode;
        int32_t scheme;
    };
    const ModeCase modes[] = {{"read-only", ACCESS_READ_ONLY, 0}, {"shared", ACCESS_SHARED, 2},
                              {"exclusive", ACCESS_EXCLUSIVE, 0}};
    for (const ModeCase& m : modes) {
        SCOPED_TRACE(m.name);
        AccessTable open{};
        ASSERT_EQ(acc_open(&open, table().c_str(), m.mode, m.scheme), 0);
        EXPECT_EQ(open.index_handle, -1) << "the header names no index";
        // A failed open must leave the table without an index, so the next call can still succeed
        // on the same object.
        EXPECT_EQ(acc_open_index(&open, dir_.file("none.mdx").c_str()), XDB_E_OPEN);
        EXPECT_EQ(open.index_handle, -1);
        EXPECT_EQ(open.tag_count, 0);
        ASSERT_EQ(acc_open_index(&open, index.c_str()), 0);
        ASSERT_EQ(open.tag_count, 1);
        EXPECT_EQ(acc_open_index(&open, index.c_str()), XDB_E_INDEX_ALREADY_OPEN);
        AccessKey bob{};
        bob.kind = ACCESS_VALUE_TEXT;
        bob.bytes = reinterpret_cast<const uint8_t*>("Bob");
        bob.length = 3;
        RecordHolder held;
        ASSERT_EQ(acc_search(&open, 0, &bob, ACCESS_SEARCH_EXACT, &held.record), 0);
        // The search yields the number inserted with the key, so "Bob" leads to record 4.
        EXPECT_EQ(held.record.number, 4u);
        EXPECT_EQ(acc_close(&open), 0);
        EXPECT_EQ(open.index_handle, -1);
    }
    // Empty braces would leave both handles at 0, so -1 is set by hand to mean not open.
    AccessTable closed{};
    closed.table_handle = -1;
    closed.index_handle = -1;
    EXPECT_EQ(acc_open_index(&closed, index.c_str()), XDB_E_INVALID_HANDLE);
    // Both arguments are bad here, and the null path is reported ahead of the closed handle.
    EXPECT_EQ(acc_open_index(&closed, nullptr), XDB_E_NULL_PARAMETER);
}
