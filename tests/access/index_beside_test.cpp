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
        // A missing index is an error only when byte 28 promises one. With the byte clear, the
        // switch merely permits an index, and the table opens without it.
        Status status;
        // One number sets two expectations: -1 means a negative index handle and a tag count of 0,
        // while 3 means an open index with three tags.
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
        // Each row gets its own folder, so a patched header or a deleted index can't affect the
        // next row.
        xdbtest::TempDir folder;
        build_table(folder.file("t"), plain_rows());
        std::string table = folder.file("t.dbf");
        std::vector<uint8_t> bytes = xdbtest::read_file(table);
        // The byte is set by hand after the build, so that the header and the presence of t.mdx
        // can disagree.
        bytes[28] = c.production ? 1 : 0;
        xdbtest::write_file(table, bytes);
        if (!c.index_present)
            ASSERT_EQ(std::remove(folder.file("t.mdx").c_str()), 0);
        AccessTable open{};
        EXPECT_EQ(acc_open(&open, table.c_str(), c.mode, 0), c.status);
        // A refused open leaves the table handle at -1, so there is nothing to close and the row
        // ends here.
        if (c.status != 0) {
            EXPECT_EQ(open.table_handle, -1);
            continue;
        }
        EXPECT_EQ(open.index_handle >= 0, c.tags >= 0);
        EXPECT_EQ(open.tag_count, c.tags < 0 ? 0 : c.tags);
        // The switch is not kept in the open table's mode: ACCESS_EXCLUSIVE | ACCESS_INDEX_BESIDE
        // reads back as plain ACCESS_EXCLUSIVE.
        EXPECT_EQ(open.mode, c.mode & ~ACCESS_INDEX_BESIDE);
        if (c.tags > 0) {
            RecordHolder held;
            // Tags count from 0 here and stand in name order (AMOUNT, BORN, NAME), so 2 is NAME.
            // Walking it shows that the index is usable, not just open.
            EXPECT_EQ(acc_walk(&open, 2, ACCESS_FIRST, &held.record), 0);
            EXPECT_EQ(held.record.number, 2u);  // Alice, the first name
        }
        EXPECT_EQ(acc_close(&open), 0);
    }
}

// An index made as the driver makes one, beside a table whose header names
// none: the switch opens it in every mode, and its tag finds records.
TEST_F(AccessTest, AnIndexBesideATableWithoutTheFlagOpensInEveryMode)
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
        for (int32_t number = 1; number <= 5; ++number) {
            // The read has to come first: key_build is given no record number and makes its key
            // from the record last read into the table.
            ASSERT_GE(dbf_read_record(t, nullptr, number), 0);
            uint8_t* key = nullptr;
            // key_build hands back a new buffer each time round, which the loop must release with
            // mem_free once the key is inserted.
            ASSERT_EQ(key_build(t, tag, &key), 0);
            ASSERT_EQ(key_insert(tag, key, static_cast<uint32_t>(number)), 0);
            (void)mem_free(key);
        }
        // Index and table are both closed before the loop below opens them again, once
        // exclusively.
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
        // The first open, without the switch, is the control: the index file is there, yet stays
        // unopened. The same AccessTable is then used for the second open.
        ASSERT_EQ(acc_open(&open, table().c_str(), m.mode, m.scheme), 0);
        EXPECT_EQ(open.index_handle, -1) << "the header names no index";
        EXPECT_EQ(acc_close(&open), 0);
        ASSERT_EQ(acc_open(&open, table().c_str(), m.mode | ACCESS_INDEX_BESIDE, m.scheme), 0);
        ASSERT_GE(open.index_handle, 0);
        ASSERT_EQ(open.tag_count, 1);
        AccessKey bob{};
        bob.kind = ACCESS_VALUE_TEXT;
        bob.bytes = reinterpret_cast<const uint8_t*>("Bob");
        // Three bytes are enough for an exact match, although NAME keys are 10 bytes wide.
        bob.length = 3;
        RecordHolder held;
        ASSERT_EQ(acc_search(&open, 0, &bob, ACCESS_SEARCH_EXACT, &held.record), 0);
        EXPECT_EQ(held.record.number, 4u);
        EXPECT_EQ(acc_close(&open), 0);
        EXPECT_EQ(open.index_handle, -1);
    }
}

// Another program's name for the index beside the table, in upper case, is
// found as the engine finds every companion file.
TEST_F(AccessTest, AnIndexBesideIsFoundInAnyCaseOfItsName)
{
    xdbtest::TempDir folder;
    build_table(folder.file("t"), plain_rows());
    std::string table = folder.file("t.dbf");
    std::vector<uint8_t> bytes = xdbtest::read_file(table);
    // With byte 28 clear, the header can't lead to the index, so only the switch can.
    bytes[28] = 0;
    xdbtest::write_file(table, bytes);
    ASSERT_EQ(std::rename(folder.file("t.mdx").c_str(), folder.file("T.MDX").c_str()), 0);
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table.c_str(), ACCESS_READ_ONLY | ACCESS_INDEX_BESIDE, 0), 0);
    EXPECT_GE(open.index_handle, 0);
    // Three tags show that the renamed file itself was opened and read.
    EXPECT_EQ(open.tag_count, 3);
    EXPECT_EQ(acc_close(&open), 0);
}
