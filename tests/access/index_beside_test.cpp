// An index file beside a table whose header byte 28 names none: opened
// only when the opener asks for it.
#include <cstdio>

#include "access_fixture.h"

using namespace accesstest;

TEST_F(AccessTest, AnIndexBesideIsOpenedOnlyWhenAskedFor)
{
    struct Case {
        const char* name;
        bool production;     // header byte 28
        bool index_present;  // t.mdx beside the table
        int32_t mode;
        Status status;
        int32_t tags;        // -1: no index open
    } cases[] = {
        {"byte 28 clear, not asked", false, true, ACCESS_READ_ONLY, 0, -1},
        {"byte 28 clear, asked", false, true, ACCESS_READ_ONLY | ACCESS_INDEX_BESIDE, 0, 3},
        {"asked, exclusive", false, true, ACCESS_EXCLUSIVE | ACCESS_INDEX_BESIDE, 0, 3},
        {"asked, no file", false, false, ACCESS_READ_ONLY | ACCESS_INDEX_BESIDE, 0, -1},
        {"byte 28 set, asked", true, true, ACCESS_READ_ONLY | ACCESS_INDEX_BESIDE, 0, 3},
        {"byte 28 set, file missing", true, false, ACCESS_READ_ONLY | ACCESS_INDEX_BESIDE, XDB_E_OPEN, -1},
        {"asked with no mode", false, true, ACCESS_INDEX_BESIDE, XDB_E_INVALID_COMMAND, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xdbtest::TempDir folder;
        build_table(folder.file("t"), plain_rows());
        std::string table = folder.file("t.dbf");
        std::vector<uint8_t> bytes = xdbtest::read_file(table);
        bytes[28] = c.production ? 1 : 0;
        xdbtest::write_file(table, bytes);
        if (!c.index_present)
            ASSERT_EQ(std::remove(folder.file("t.mdx").c_str()), 0);
        AccessTable open{};
        EXPECT_EQ(acc_open(&open, table.c_str(), c.mode, 0), c.status);
        if (c.status != 0) {
            EXPECT_EQ(open.table_handle, -1);
            continue;
        }
        EXPECT_EQ(open.index_handle >= 0, c.tags >= 0);
        EXPECT_EQ(open.tag_count, c.tags < 0 ? 0 : c.tags);
        EXPECT_EQ(open.mode, c.mode & ~ACCESS_INDEX_BESIDE);
        if (c.tags > 0) {
            RecordHolder held;
            EXPECT_EQ(acc_walk(&open, 2, ACCESS_FIRST, &held.record), 0);
            EXPECT_EQ(held.record.number, 2u);  // Alice, the first name
        }
        EXPECT_EQ(acc_close(&open), 0);
    }
}
