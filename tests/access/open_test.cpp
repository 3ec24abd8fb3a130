// Opening a table in each access mode, and the description of what opened.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "access_fixture.h"
#include "support/held_elsewhere.h"

using namespace accesstest;

namespace {

constexpr int32_t SCHEME = 2;

int32_t
scheme_of(int32_t mode)
{
    return mode == ACCESS_SHARED ? SCHEME : 0;
}

// Opens, reads record 1 and the first key of tag 0, closes: 0 when all of it
// worked, else the first failing status.
Status
open_and_read(const std::string& path, int32_t mode)
{
    AccessTable open{};
    Status status = acc_open(&open, path.c_str(), mode, scheme_of(mode));
    if (status != 0)
        return status;
    RecordHolder held;
    status = acc_read(&open, 1, &held.record);
    if (status == 0)
        status = acc_walk(&open, 0, ACCESS_FIRST, &held.record);
    Status closed = acc_close(&open);
    return status != 0 ? status : closed;
}

}  // namespace

TEST_F(AccessTest, EachModeOpensTheTableWithItsMemoFileAndEveryTag)
{
    build_table(base(), plain_rows());
    struct Case {
        const char* name;
        int32_t mode;
    } cases[] = {{"read-only", ACCESS_READ_ONLY}, {"shared", ACCESS_SHARED}, {"exclusive", ACCESS_EXCLUSIVE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccessTable open{};
        ASSERT_EQ(acc_open(&open, table().c_str(), c.mode, scheme_of(c.mode)), 0);
        EXPECT_GE(open.memo_handle, 0);
        EXPECT_GE(open.index_handle, 0);
        EXPECT_EQ(open.tag_count, 3);
        RecordHolder held;
        ASSERT_EQ(acc_read(&open, 5, &held.record), 0);
        EXPECT_EQ(text_of(held.record.values[COL_NAME]), pad("Dave", 10));
        EXPECT_EQ(text_of(held.record.values[COL_NOTE]), "longer memo text");
        EXPECT_EQ(acc_close(&open), 0);
        EXPECT_EQ(open.table_handle, -1);
        EXPECT_EQ(open.memo_handle, -1);
        EXPECT_EQ(open.index_handle, -1);
    }
}

TEST_F(AccessTest, OpenRefusesUnknownModesAndSchemesAndMissingFiles)
{
    build_table(base(), plain_rows());
    struct Case {
        const char* name;
        std::string path;
        int32_t mode;
        int32_t scheme;
        Status expect;
    } cases[] = {
        {"mode 0", table(), 0, 0, XDB_E_INVALID_COMMAND},
        {"mode 4", table(), 4, 0, XDB_E_INVALID_COMMAND},
        {"no such table", dir_.file("none.dbf"), ACCESS_READ_ONLY, 0, XDB_E_OPEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccessTable open{};
        EXPECT_EQ(acc_open(&open, c.path.c_str(), c.mode, c.scheme), c.expect);
        EXPECT_EQ(open.table_handle, -1);
    }
    EXPECT_EQ(Engine.slots_in_use, 0);
}

// A scheme names the lock ranges of a shared open's writes and read locks
// and of a read-only open's read locks; an exclusive open takes none. A
// table with memo fields and version byte 0x8B is no table of schemes 4
// and 8, which keep memos only with version byte 0xF5.
TEST_F(AccessTest, EachModeTakesTheLockSchemesItLocksUnder)
{
    build_table(base(), plain_rows());
    struct Case {
        const char* name;
        int32_t mode;
        int32_t scheme;
        Status expect;
    } cases[] = {
        {"read-only, default", ACCESS_READ_ONLY, 0, 0},
        {"read-only, scheme 1", ACCESS_READ_ONLY, 1, 0},
        {"read-only, scheme 2", ACCESS_READ_ONLY, 2, 0},
        {"read-only, scheme 5", ACCESS_READ_ONLY, 5, 0},
        {"read-only, scheme 9", ACCESS_READ_ONLY, 9, 0},
        {"read-only, scheme 4", ACCESS_READ_ONLY, 4, XDB_E_DBF_VERSION},
        {"read-only, scheme 10", ACCESS_READ_ONLY, 10, XDB_E_INVALID_COMMAND},
        {"read-only, scheme -1", ACCESS_READ_ONLY, -1, XDB_E_INVALID_COMMAND},
        {"read-only with read-ahead, scheme 2", ACCESS_READ_ONLY | ACCESS_READ_AHEAD, 2, 0},
        {"shared, default", ACCESS_SHARED, 0, 0},
        {"shared, scheme 2", ACCESS_SHARED, 2, 0},
        {"shared, scheme 9", ACCESS_SHARED, 9, 0},
        {"shared, scheme 4", ACCESS_SHARED, 4, XDB_E_DBF_VERSION},
        {"shared, scheme 10", ACCESS_SHARED, 10, XDB_E_INVALID_COMMAND},
        {"shared, scheme -1", ACCESS_SHARED, -1, XDB_E_INVALID_COMMAND},
        {"exclusive, default", ACCESS_EXCLUSIVE, 0, 0},
        {"exclusive, scheme 1", ACCESS_EXCLUSIVE, 1, XDB_E_INVALID_COMMAND},
        {"exclusive, scheme 2", ACCESS_EXCLUSIVE, 2, XDB_E_INVALID_COMMAND},
        {"exclusive, scheme 10", ACCESS_EXCLUSIVE, 10, XDB_E_INVALID_COMMAND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccessTable open{};
        ASSERT_EQ(acc_open(&open, table().c_str(), c.mode, c.scheme), c.expect);
        if (c.expect < 0) {
            EXPECT_EQ(open.table_handle, -1);
            continue;
        }
        RecordHolder held;
        ASSERT_EQ(acc_read(&open, 5, &held.record), 0);
        EXPECT_EQ(text_of(held.record.values[COL_NOTE]), "longer memo text");
        EXPECT_EQ(acc_close(&open), 0);
    }
    EXPECT_EQ(Engine.slots_in_use, 0);
}

// The checker opens the table under a scheme as a read-only open does: the
// scheme changes the ranges of its read locks, not what it finds.
TEST_F(AccessTest, TheCheckerTakesTheLockSchemesOfAReadOnlyOpen)
{
    build_table(base(), plain_rows());
    CheckHolder plain;
    ASSERT_EQ(acc_check(table().c_str(), ACCESS_CHECK_STRICT, &plain.check), 0);
    for (int32_t scheme : {1, 2, 5}) {
        SCOPED_TRACE("scheme " + std::to_string(scheme));
        CheckHolder under;
        ASSERT_EQ(acc_check_under(table().c_str(), ACCESS_CHECK_STRICT, scheme, &under.check), 0);
        ASSERT_EQ(under.check.count, plain.check.count);
        EXPECT_EQ(under.check.faults, 0);
        for (int32_t i = 0; i < under.check.count; ++i)
            EXPECT_STREQ(under.check.findings[i].text, plain.check.findings[i].text);
    }
    for (int32_t scheme : {-1, 10}) {
        CheckHolder refused;
        EXPECT_EQ(acc_check_under(table().c_str(), ACCESS_CHECK_STRICT, scheme, &refused.check), XDB_E_INVALID_COMMAND);
        EXPECT_EQ(refused.check.count, 0);
    }
    EXPECT_EQ(Engine.slots_in_use, 0);
}

// The table opens, then its memo file fails: nothing stays open.
TEST_F(AccessTest, AMissingMemoFileClosesTheTableAgain)
{
    build_table(base(), plain_rows());
    ASSERT_EQ(std::remove(dir_.file("t.dbt").c_str()), 0);
    AccessTable open{};
    EXPECT_EQ(acc_open(&open, table().c_str(), ACCESS_READ_ONLY, 0), XDB_E_OPEN);
    EXPECT_EQ(open.table_handle, -1);
    EXPECT_EQ(Engine.slots_in_use, 0);
}

// A file of mode 0444, read by a user who may not write it: read-only
// opens it, the writing modes are refused. As root (who may write anything)
// the check runs in a child that gives up its privileges.
TEST_F(AccessTest, ReadOnlyReadsAFileTheUserMayNotWrite)
{
    build_table(base(), plain_rows());
    for (const char* name : {"t.dbf", "t.dbt", "t.mdx"})
        ASSERT_EQ(::chmod(dir_.file(name).c_str(), 0444), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    auto check = [&]() -> int {
        if (open_and_read(table(), ACCESS_READ_ONLY) != 0)
            return 1;
        if (open_and_read(table(), ACCESS_EXCLUSIVE) != XDB_E_OPEN)
            return 2;
        if (open_and_read(table(), ACCESS_SHARED) != XDB_E_OPEN)
            return 3;
        return 0;
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(check(), 0);
        return;
    }
    int to_parent[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(to_parent[0]);
        char dropped = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? 1 : 0;
        (void)!::write(to_parent[1], &dropped, 1);
        ::_exit(dropped ? check() : 0);
    }
    ::close(to_parent[1]);
    char dropped = 0;
    ASSERT_EQ(::read(to_parent[0], &dropped, 1), 1);
    ::close(to_parent[0]);
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    if (!dropped)
        GTEST_SKIP() << "running as root and cannot change to user 65534";
    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), 0) << "1 read-only, 2 exclusive, 3 shared failed";
}

// Another process holds the table open: a reader that opened it read-only
// leaves it readable by others, and only an exclusive open is refused; a
// process that holds it exclusively lets nobody in.
TEST_F(AccessTest, ATableHeldByAnotherProcess)
{
    build_table(base(), plain_rows());
    struct Case {
        const char* name;
        int32_t held;
        Status read_only, shared, exclusive;
    } cases[] = {
        {"held for reading", ACCESS_READ_ONLY, 0, 0, XDB_E_OPEN},
        {"held shared", ACCESS_SHARED, 0, 0, XDB_E_OPEN},
        {"held exclusively", ACCESS_EXCLUSIVE, XDB_E_OPEN, XDB_E_OPEN, XDB_E_OPEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xdbtest::while_held(table(), c.held, scheme_of(c.held), [&] {
            EXPECT_EQ(open_and_read(table(), ACCESS_READ_ONLY), c.read_only);
            EXPECT_EQ(open_and_read(table(), ACCESS_SHARED), c.shared);
            EXPECT_EQ(open_and_read(table(), ACCESS_EXCLUSIVE), c.exclusive);
        });
    }
}

// A table without memo fields opens no memo file, even when a file of the
// memo's name stands beside it (this one would be refused as a memo file).
TEST_F(AccessTest, ATableWithoutMemoFieldsOpensNoMemoFile)
{
    FieldInfo fields[1] = {};
    std::strncpy(fields[0].name, "CODE", sizeof fields[0].name - 1);
    fields[0].type = 'C';
    fields[0].length = 4;
    ASSERT_EQ(dbf_create(table().c_str(), 1, fields, 0), 0);
    xdbtest::write_file(dir_.file("t.dbt"), {1, 2, 3});
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_EXCLUSIVE, 0), 0);
    EXPECT_EQ(open.memo_handle, -1);
    EXPECT_EQ(open.index_handle, -1);
    EXPECT_EQ(open.tag_count, 0);
    AccessMemoFacts facts{};
    ASSERT_EQ(acc_memo_facts(&open, &facts), 0);
    EXPECT_EQ(facts.layout, ACCESS_MEMO_NONE);
    EXPECT_EQ(acc_close(&open), 0);
}

TEST_F(AccessTest, TheDescriptionGivesFieldsHeaderMemoAndTags)
{
    build_table(base(), plain_rows());
    // The code-page byte, as another writer would have set it.
    std::vector<uint8_t> bytes = xdbtest::read_file(table());
    bytes[29] = 0x57;
    xdbtest::write_file(table(), bytes);

    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_READ_ONLY, 0), 0);
    AccessHeader header{};
    ASSERT_EQ(acc_header(&open, &header), 0);
    EXPECT_EQ(header.version & 0x08, 0x08);
    EXPECT_EQ(header.record_count, 5u);
    EXPECT_EQ(header.field_count, COL_COUNT);
    EXPECT_EQ(header.header_length, 32 + 32 * COL_COUNT + 1);
    EXPECT_EQ(header.record_length, 1 + 10 + 8 + 10 + 8 + 1 + 10);
    EXPECT_TRUE(header.production_index);
    EXPECT_EQ(header.language_driver, 0x57);
    EXPECT_GE(header.year, 2000);
    EXPECT_GE(header.month, 1);
    EXPECT_GE(header.day, 1);

    struct FieldCase {
        const char* name;
        char type;
        int32_t length, decimals, offset;
    } fields[] = {{"NAME", 'C', 10, 0, 1},  {"AMOUNT", 'N', 8, 2, 11}, {"RATE", 'F', 10, 3, 19},
                  {"BORN", 'D', 8, 0, 29},  {"OK", 'L', 1, 0, 37},      {"NOTE", 'M', 10, 0, 38}};
    for (int32_t i = 0; i < COL_COUNT; ++i) {
        SCOPED_TRACE(fields[i].name);
        AccessField field{};
        ASSERT_EQ(acc_field(&open, i, &field), 0);
        EXPECT_STREQ(field.name, fields[i].name);
        EXPECT_EQ(field.type, fields[i].type);
        EXPECT_EQ(field.length, fields[i].length);
        EXPECT_EQ(field.decimals, fields[i].decimals);
        EXPECT_EQ(field.offset, fields[i].offset);
    }
    AccessField field{};
    EXPECT_EQ(acc_field(&open, COL_COUNT, &field), XDB_E_FIELD_COUNT);
    EXPECT_EQ(acc_field(&open, -1, &field), XDB_E_FIELD_COUNT);

    AccessMemoFacts facts{};
    ASSERT_EQ(acc_memo_facts(&open, &facts), 0);
    EXPECT_EQ(facts.layout, ACCESS_MEMO_COUNTED);
    EXPECT_EQ(facts.block_size, 512u);
    // Three one-block memos after the header block.
    EXPECT_EQ(facts.next_free, 4u);
    EXPECT_EQ(facts.block_count, 4u);

    struct TagCase {
        const char* name;
        const char* expression;
        char key_type;
        int32_t key_length;
        bool descending;
    } tags[] = {{"AMOUNT", "AMOUNT", 'N', 12, true}, {"BORN", "BORN", 'D', 8, false}, {"NAME", "NAME", 'C', 10, false}};
    ASSERT_EQ(open.tag_count, 3);
    for (int32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(tags[i].name);
        AccessTag tag{};
        ASSERT_EQ(acc_tag(&open, i, &tag), 0);
        EXPECT_STREQ(tag.name, tags[i].name);
        EXPECT_STREQ(tag.expression, tags[i].expression);
        EXPECT_EQ(tag.key_type, tags[i].key_type);
        EXPECT_EQ(tag.key_length, tags[i].key_length);
        EXPECT_FALSE(tag.unique);
        EXPECT_EQ(tag.descending, tags[i].descending);
        EXPECT_EQ(tag.depth, 1);
    }
    AccessTag tag{};
    EXPECT_EQ(acc_tag(&open, 3, &tag), XDB_E_TAG_HANDLE);
    EXPECT_EQ(acc_close(&open), 0);
}

// Enough keys for a tree of two levels, and a unique tag.
TEST_F(AccessTest, TagDepthAndUniqueFlag)
{
    std::vector<Row> rows;
    for (int i = 0; i < 300; ++i) {
        Row r;
        r.fields[COL_NAME] = "N" + std::to_string(1000 + i);
        r.fields[COL_AMOUNT] = std::to_string(i);
        rows.push_back(r);
    }
    build_table(base(), rows);
    int32_t x = -1;
    ASSERT_EQ(mdx_open(&x, dir_.file("t.mdx").c_str(), 0), 0);
    ASSERT_EQ(mdx_tag_create(x, "UNAME", 'C' | TAG_OPTION_UNIQUE, "NAME", 10), 0);
    ASSERT_EQ(mdx_close(x), 0);
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_EXCLUSIVE, 0), 0);
    ASSERT_EQ(open.tag_count, 4);
    AccessTag tag{};
    ASSERT_EQ(acc_tag(&open, 2, &tag), 0);
    EXPECT_STREQ(tag.name, "NAME");
    EXPECT_EQ(tag.depth, 2);
    ASSERT_EQ(acc_tag(&open, 3, &tag), 0);
    EXPECT_STREQ(tag.name, "UNAME");
    EXPECT_TRUE(tag.unique);
    EXPECT_EQ(tag.depth, 1);
    EXPECT_EQ(acc_close(&open), 0);
}

// The engine started and stopped through the access layer; a stop closes a
// table still open.
TEST_F(AccessTest, StartAndStopTheEngine)
{
    build_table(base(), plain_rows());
    acc_stop();
    EXPECT_EQ(acc_start(4), XDB_E_INVALID_HANDLE);
    ASSERT_EQ(acc_start(10), 0);
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_EXCLUSIVE, 0), 0);
    acc_stop();
    ASSERT_EQ(acc_start(10), 0);
    // The files were closed: an exclusive open succeeds again.
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_EXCLUSIVE, 0), 0);
    EXPECT_EQ(acc_close(&open), 0);
}
