// Checking a table, rebuilding its tags and packing it through the access
// layer: the findings for each kind of damage in both strengths, rebuilds
// that keep every tag's number and stored bytes, packs that check clean, and
// failing writes that leave the files as they were.
#include <filesystem>
#include <functional>

#include "access/maintenance.h"
#include "access_fixture.h"
#include "xdb.h"

using namespace accesstest;

namespace {

namespace fs = std::filesystem;

// Offsets of the fixture's table: 6 fields, so a header of 32 + 6 x 32 + 1
// bytes; NOTE is the last field, 10 bytes from record byte 38.
constexpr size_t HEADER_LENGTH = 225;
constexpr size_t RECORD_LENGTH = 48;
constexpr size_t NOTE_OFFSET = 38;

// The unit of the header page of tag `number` (from 1).
uint32_t
header_unit(const std::vector<uint8_t>& index, size_t number)
{
    return get_u32le(index.data() + MDX_TAG_TABLE_OFFSET + number * MDX_TAG_ENTRY_SIZE + MDX_TE_HEADER_PAGE);
}

// The number of the tag called `name` in the tag table (which the engine
// keeps in name order: AMOUNT, BORN, NAME).
size_t
tag_number(const std::vector<uint8_t>& index, const char* name)
{
    for (size_t j = 1; j <= get_u16le(index.data() + MDX_HDR_TAG_COUNT); ++j)
        if (std::string(reinterpret_cast<const char*>(index.data() + MDX_TAG_TABLE_OFFSET + j * MDX_TAG_ENTRY_SIZE +
                                                      MDX_TE_NAME)) == name)
            return j;
    ADD_FAILURE() << "no tag " << name;
    return 1;
}

// The tags by number: the tag-table entry and the header page as stored,
// each without the unit numbers that a new file may change.
std::vector<std::vector<uint8_t>>
stored_layout(const std::string& index)
{
    std::vector<uint8_t> bytes = xdbtest::read_file(index);
    std::vector<std::vector<uint8_t>> tags;
    size_t page_size = get_u16le(bytes.data() + MDX_HDR_PAGE_BYTES);
    for (size_t j = 1; j <= get_u16le(bytes.data() + MDX_HDR_TAG_COUNT); ++j) {
        const uint8_t* entry = bytes.data() + MDX_TAG_TABLE_OFFSET + j * MDX_TAG_ENTRY_SIZE;
        std::vector<uint8_t> tag(entry + 4, entry + MDX_TAG_ENTRY_SIZE);
        size_t header = static_cast<size_t>(header_unit(bytes, j)) * MDX_UNIT_SIZE;
        if (header + page_size <= bytes.size())
            tag.insert(tag.end(), bytes.begin() + header + 4, bytes.begin() + header + page_size);
        tags.push_back(tag);
    }
    return tags;
}

const AccessFinding*
finding(const AccessCheck& check, int32_t subject, const char* name = "")
{
    for (int32_t i = 0; i < check.count; ++i)
        if (check.findings[i].subject == subject && std::string(check.findings[i].name) == name)
            return &check.findings[i];
    return nullptr;
}

// Runs `change` on the fixture's table with the engine's own calls: the
// table, and tag `tag` of its index when a name is given.
void
with_engine(const std::string& base, const char* tag, const std::function<void(int32_t, int32_t)>& change)
{
    std::string table = base + ".dbf", index = base + ".mdx";
    int32_t t = -1, x = -1, g = -1;
    ASSERT_EQ(dbf_open(&t, table.c_str(), 0, nullptr), 0);
    if (tag) {
        ASSERT_EQ(mdx_open(&x, index.c_str(), 0), 0);
        ASSERT_EQ(mdx_tag_open_by_name(&g, x, tag), 0);
    }
    change(t, g);
    if (tag) {
        EXPECT_EQ(mdx_tag_close(g), 0);
        EXPECT_EQ(mdx_close(x), 0);
    }
    EXPECT_EQ(dbf_close(t), 0);
}

void
patch(const std::string& path, size_t offset, const std::string& bytes)
{
    std::vector<uint8_t> file = xdbtest::read_file(path);
    ASSERT_LE(offset + bytes.size(), file.size());
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
    xdbtest::write_file(path, file);
}

std::vector<uint8_t>
name_key(const char* text)
{
    std::string key = pad(text, 10);
    return std::vector<uint8_t>(key.begin(), key.end());
}

bool
work_folder_left(const std::string& folder)
{
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(".xdb-", 0) == 0)
            return true;
    return false;
}

// 3,000 records of few names (long runs of equal keys) and many amounts and
// dates; every eleventh record deleted.
std::vector<Row>
many_rows()
{
    std::vector<Row> rows;
    for (int i = 0; i < 3000; ++i) {
        Row r;
        r.fields[COL_NAME] = "N" + std::to_string((i * 37) % 23);
        r.fields[COL_AMOUNT] = std::to_string((i * 7919) % 5003 - 2500) + ".25";
        r.fields[COL_RATE] = "1.5";
        r.fields[COL_BORN] = std::to_string(19000000 + 10000 * ((i * 13) % 120) + 100 * (1 + i % 12) + 1 + i % 28);
        r.fields[COL_OK] = "T";
        r.deleted = i % 11 == 5;
        rows.push_back(r);
    }
    return rows;
}

using Walk = std::vector<std::pair<std::vector<uint8_t>, uint32_t>>;

// Every (key, record) of tag `name` in the tag's order.
Walk
tag_walk(const std::string& base, const char* name)
{
    Walk walk;
    with_engine(base, name, [&](int32_t, int32_t tag) {
        std::vector<uint8_t> key(MDX_KEY_LENGTH_MAX + 1, 0);
        uint32_t record = 0;
        ASSERT_EQ(mdx_tag_select(tag), 0);
        size_t length = CurrentTag->key_length;
        for (Status s = key_go_first(tag, key.data(), &record); s == 0; s = key_go_next(tag, key.data(), &record))
            walk.emplace_back(std::vector<uint8_t>(key.begin(), key.begin() + static_cast<long>(length)), record);
    });
    return walk;
}

}  // namespace

TEST_F(AccessTest, CheckFindsEachDamageInBothStrengths)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& base)> damage;
        int32_t subject;
        const char* tag;
        int32_t tolerant;
        int32_t strict;
        const char* text;  // in the finding's text where it is a fault
    };
    const int32_t GOOD = ACCESS_CHECK_GOOD, FAULT = ACCESS_CHECK_FAULT;
    const Case cases[] = {
        {"clean", [](const std::string&) {}, ACCESS_CHECK_TAG, "NAME", GOOD, GOOD, "5 keys, depth 1"},
        {"a key missing from a tag",
         [](const std::string& base) {
             with_engine(base, "NAME", [](int32_t, int32_t tag) {
                 EXPECT_EQ(key_delete(tag, name_key("Eve").data(), 3), 0);
             });
         },
         ACCESS_CHECK_TAG, "NAME", FAULT, FAULT, "the key of record 3 is missing"},
        {"an extra key",
         [](const std::string& base) {
             with_engine(base, "NAME", [](int32_t, int32_t tag) {
                 EXPECT_EQ(key_insert(tag, name_key("Zed").data(), 2), 0);
             });
         },
         ACCESS_CHECK_TAG, "NAME", FAULT, FAULT, "record 2"},
        {"a tag with a damaged page",
         [](const std::string& base) {
             std::vector<uint8_t> index = xdbtest::read_file(base + ".mdx");
             uint32_t root = get_u32le(index.data() + header_unit(index, tag_number(index, "NAME")) * MDX_UNIT_SIZE);
             put_u32le(index.data() + root * MDX_UNIT_SIZE + PAGE_KEY_COUNT, 5000);
             xdbtest::write_file(base + ".mdx", index);
         },
         ACCESS_CHECK_TAG, "NAME", FAULT, FAULT, ""},
        {"a bad memo reference", [](const std::string& base) { patch(base + ".dbf", HEADER_LENGTH + NOTE_OFFSET, "      9999"); },
         ACCESS_CHECK_MEMO, "", FAULT, FAULT, "1 bad"},
        {"a short table file",
         [](const std::string& base) {
             std::vector<uint8_t> table = xdbtest::read_file(base + ".dbf");
             table.resize(HEADER_LENGTH + 2 * RECORD_LENGTH);
             xdbtest::write_file(base + ".dbf", table);
         },
         ACCESS_CHECK_LENGTH, "", FAULT, FAULT, "records are missing"},
        // Another writer's deletion keeps the record's keys, as the access
        // layer's does.
        {"a deleted record that keeps its keys",
         [](const std::string& base) {
             with_engine(base, nullptr, [](int32_t table, int32_t) { EXPECT_GE(dbf_delete_record(table, 4), 0); });
         },
         ACCESS_CHECK_TAG, "AMOUNT", GOOD, GOOD, "5 keys"},
        {"a deleted record under a key of another record",
         [](const std::string& base) {
             with_engine(base, "NAME", [](int32_t table, int32_t tag) {
                 EXPECT_GE(dbf_delete_record(table, 4), 0);
                 EXPECT_EQ(key_delete(tag, name_key("Bob").data(), 4), 0);
                 EXPECT_EQ(key_insert(tag, name_key("Carol").data(), 4), 0);
             });
         },
         ACCESS_CHECK_TAG, "NAME", FAULT, FAULT, "the entry of record 4 is not the key of that record"},
        // Another writer's free-page counter, which nothing reads.
        {"a free-page counter that disagrees with the free list",
         [](const std::string& base) { patch(base + ".mdx", MDX_HDR_UNITS_AVAILABLE, std::string("\x07\0\0\0", 4)); },
         ACCESS_CHECK_TAG, "BORN", GOOD, FAULT, "free list"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string base = dir_.file("c" + std::to_string(n++));
        build_table(base, plain_rows());
        c.damage(base);
        for (int32_t strength : {ACCESS_CHECK_TOLERANT, ACCESS_CHECK_STRICT}) {
            SCOPED_TRACE(strength == ACCESS_CHECK_STRICT ? "strict" : "tolerant");
            CheckHolder held;
            ASSERT_EQ(acc_check((base + ".dbf").c_str(), strength, &held.check), 0);
            const AccessFinding* found = finding(held.check, c.subject, c.tag);
            ASSERT_NE(found, nullptr);
            int32_t expected = strength == ACCESS_CHECK_STRICT ? c.strict : c.tolerant;
            EXPECT_EQ(found->outcome, expected) << found->text;
            if (expected == FAULT || c.tolerant == c.strict)
                EXPECT_NE(std::string(found->text).find(c.text), std::string::npos) << found->text;
            EXPECT_EQ(held.check.faults > 0, expected == FAULT);
        }
    }
}

// A memo whose stored length runs into the blocks of the next memo: a
// rewrite of either overwrites the other, so the second reference met is bad.
TEST_F(AccessTest, CheckNamesAMemoThatRunsIntoAnotherMemo)
{
    build_table(base(), plain_rows());  // memos of records 1, 3, 5 at blocks 1, 2, 3
    std::vector<uint8_t> memo = xdbtest::read_file(base() + ".dbt");
    ASSERT_GE(memo.size(), 4u * 512);
    put_u32le(memo.data() + 512 + 4, 8 + 600);  // record 1's memo now takes blocks 1 and 2
    xdbtest::write_file(base() + ".dbt", memo);

    CheckHolder held;
    ASSERT_EQ(acc_check(table().c_str(), ACCESS_CHECK_STRICT, &held.check), 0);
    const AccessFinding* summary = finding(held.check, ACCESS_CHECK_MEMO);
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->bad, 1u);
    const AccessFinding* reference = finding(held.check, ACCESS_CHECK_REFERENCE);
    ASSERT_NE(reference, nullptr);
    EXPECT_EQ(reference->record, 3u);
    EXPECT_EQ(reference->block, 2u);
    EXPECT_NE(std::string(reference->text).find("overlaps another memo"), std::string::npos) << reference->text;
}

TEST_F(AccessTest, CheckNamesEachBadMemoReferenceAndGoesOnPastATagThatCannotBeOpened)
{
    build_table(base(), plain_rows());
    patch(table(), HEADER_LENGTH + NOTE_OFFSET, "      9999");
    // AMOUNT: a root page among the file's header units.
    std::vector<uint8_t> index = xdbtest::read_file(base() + ".mdx");
    put_u32le(index.data() + header_unit(index, tag_number(index, "AMOUNT")) * MDX_UNIT_SIZE, 1);
    xdbtest::write_file(base() + ".mdx", index);

    CheckHolder held;
    ASSERT_EQ(acc_check(table().c_str(), ACCESS_CHECK_TOLERANT, &held.check), 0);
    const AccessFinding* memo = finding(held.check, ACCESS_CHECK_MEMO);
    ASSERT_NE(memo, nullptr);
    EXPECT_EQ(memo->count, 3u);
    EXPECT_EQ(memo->bad, 1u);
    const AccessFinding* reference = finding(held.check, ACCESS_CHECK_REFERENCE);
    ASSERT_NE(reference, nullptr);
    EXPECT_EQ(reference->record, 1u);
    EXPECT_EQ(reference->block, 9999u);
    EXPECT_EQ(reference - memo, 1) << "a bad reference follows its memo finding";
    const AccessFinding* amount = finding(held.check, ACCESS_CHECK_TAG, "AMOUNT");
    ASSERT_NE(amount, nullptr);
    EXPECT_EQ(amount->outcome, ACCESS_CHECK_FAULT);
    EXPECT_LT(amount->status, 0);
    for (const char* tag : {"NAME", "BORN"}) {
        const AccessFinding* other = finding(held.check, ACCESS_CHECK_TAG, tag);
        ASSERT_NE(other, nullptr) << tag;
        EXPECT_EQ(other->outcome, ACCESS_CHECK_GOOD) << tag << ": " << other->text;
    }
    EXPECT_EQ(held.check.faults, 2);

    CheckHolder missing;
    EXPECT_LT(acc_check(dir_.file("none.dbf").c_str(), ACCESS_CHECK_STRICT, &missing.check), 0);
    EXPECT_EQ(missing.check.count, 0);
    EXPECT_EQ(missing.check.findings, nullptr);
}

// A table whose deletions took the keys out (the export) and kept them (the
// access layer) checks clean in both strengths.
TEST_F(AccessTest, CheckAcceptsDeletedRecordsWithAndWithoutTheirKeys)
{
    build_table(base(), plain_rows());
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_EXCLUSIVE, 0), 0);
    ASSERT_EQ(acc_delete(&open, 2), 0);
    const int32_t fourth = 4;
    ASSERT_EQ(XDBDeleteRecord(&open.table_handle, &open.tag_handles[0], nullptr, &fourth, 0), 0);
    ASSERT_EQ(acc_close(&open), 0);

    for (int32_t strength : {ACCESS_CHECK_TOLERANT, ACCESS_CHECK_STRICT}) {
        SCOPED_TRACE(strength == ACCESS_CHECK_STRICT ? "strict" : "tolerant");
        CheckHolder held;
        ASSERT_EQ(acc_check(table().c_str(), strength, &held.check), 0);
        EXPECT_EQ(held.check.faults, 0);
        for (const char* tag : {"NAME", "AMOUNT", "BORN"}) {
            const AccessFinding* found = finding(held.check, ACCESS_CHECK_TAG, tag);
            ASSERT_NE(found, nullptr) << tag;
            EXPECT_EQ(found->outcome, ACCESS_CHECK_GOOD) << tag << ": " << found->text;
            // Five records: record 2 keeps its key, record 4 has none.
            EXPECT_EQ(found->count, 4u) << tag;
        }
    }
}

// A deleted record whose stored date is no date has no key to compare: it
// counts as a record without its entry, and the live records are still
// compared.
TEST_F(AccessTest, CheckTakesADeletedRecordThatMakesNoKeyAsUnkeyed)
{
    std::vector<Row> rows = plain_rows();
    rows[1].fields[COL_BORN] = "20001345";
    rows[1].deleted = true;
    build_table(base(), rows);
    for (int32_t strength : {ACCESS_CHECK_TOLERANT, ACCESS_CHECK_STRICT}) {
        SCOPED_TRACE(strength == ACCESS_CHECK_STRICT ? "strict" : "tolerant");
        CheckHolder held;
        ASSERT_EQ(acc_check(table().c_str(), strength, &held.check), 0);
        const AccessFinding* born = finding(held.check, ACCESS_CHECK_TAG, "BORN");
        ASSERT_NE(born, nullptr);
        EXPECT_EQ(born->outcome, ACCESS_CHECK_GOOD) << born->text;
        EXPECT_EQ(born->count, 4u);
        EXPECT_EQ(held.check.faults, 0);
        EXPECT_EQ(held.check.not_checked, 0);
    }
}

// An extra key rebuilt away in place: the index file comes back byte for
// byte as the engine first wrote it, tags at their pages and numbers.
TEST_F(AccessTest, RebuildInPlaceGivesBackTheFileAsBuilt)
{
    build_table(base(), plain_rows());
    std::string index = base() + ".mdx";
    std::vector<uint8_t> built = xdbtest::read_file(index);
    with_engine(base(), "NAME", [](int32_t, int32_t tag) {
        EXPECT_EQ(key_insert(tag, name_key("Zed").data(), 2), 0);
    });
    ASSERT_NE(xdbtest::read_file(index), built);

    AccessRebuild result{};
    ASSERT_EQ(acc_rebuild(table().c_str(), "name", &result), 0);
    EXPECT_FALSE(result.new_file);
    ASSERT_EQ(result.tag_count, 1);
    EXPECT_STREQ(result.tags[0].name, "NAME");
    EXPECT_STREQ(result.tags[0].expression, "NAME");
    EXPECT_EQ(xdbtest::read_file(index), built);

    ASSERT_EQ(acc_rebuild(table().c_str(), nullptr, &result), 0);
    EXPECT_EQ(result.tag_count, 3);
    EXPECT_EQ(xdbtest::read_file(index), built);

    AccessRebuild refused{};
    EXPECT_EQ(acc_rebuild(table().c_str(), "NOSUCH", &refused), XDB_E_INVALID_TAG_NAME);
    build_table(dir_.file("plain"), plain_rows(), false);
    EXPECT_EQ(acc_rebuild(dir_.file("plain.dbf").c_str(), nullptr, &refused), XDB_E_INDEX_NOT_ATTACHED);
}

// A tag whose tree cannot be opened: every tag goes into a new index file
// with its number, tag-table entry and header bytes, another writer's bytes
// in the header page included.
TEST_F(AccessTest, RebuildIntoANewFileKeepsEveryTagsNumberAndStoredBytes)
{
    struct Case {
        const char* name;
        uint32_t root;  // the damaged root of NAME; 0: past the end of the file
        bool freed;     // instead, NAME's root is put on the free list as well
    };
    const Case cases[] = {{"root among the header units", 1, false},
                          {"root past the end", 0, false},
                          {"root on the free list too", 0, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string base = dir_.file("n" + std::to_string(n++));
        build_table(base, plain_rows());
        std::string index = base + ".mdx";
        std::vector<uint8_t> bytes = xdbtest::read_file(index);
        for (size_t j = 1; j <= 3; ++j) {
            uint8_t* header = bytes.data() + header_unit(bytes, j) * MDX_UNIT_SIZE;
            header[245] = 1;
            std::memcpy(header + 300, ".NOT. DELETED()", 15);
        }
        xdbtest::write_file(index, bytes);
        std::vector<std::vector<uint8_t>> before = stored_layout(index);
        uint8_t* name_header = bytes.data() + header_unit(bytes, tag_number(bytes, "NAME")) * MDX_UNIT_SIZE;
        if (c.freed) {
            // The free list's head and its length in the header's counters;
            // the root page's link word ends the list.
            uint32_t root = get_u32le(name_header);
            put_u32le(bytes.data() + 36, root);
            put_u32le(bytes.data() + 40, 1);
            put_u32le(bytes.data() + static_cast<size_t>(root) * MDX_UNIT_SIZE + PAGE_LINK, 0);
        } else {
            uint32_t root = c.root ? c.root : static_cast<uint32_t>(bytes.size() / MDX_UNIT_SIZE) + 7;
            put_u32le(name_header, root);
        }
        xdbtest::write_file(index, bytes);

        AccessRebuild result{};
        ASSERT_EQ(acc_rebuild((base + ".dbf").c_str(), "", &result), 0);
        EXPECT_TRUE(result.new_file);
        EXPECT_NE(std::string(result.reason).find("NAME"), std::string::npos) << result.reason;
        EXPECT_EQ(result.tag_count, 3);
        EXPECT_EQ(stored_layout(index), before);
        CheckHolder held;
        ASSERT_EQ(acc_check((base + ".dbf").c_str(), ACCESS_CHECK_STRICT, &held.check), 0);
        EXPECT_EQ(held.check.faults, 0);
        EXPECT_EQ(held.check.not_checked, 0);
        EXPECT_FALSE(work_folder_left(dir_.path()));
    }
}

TEST_F(AccessTest, PackKeepsTheLiveRecordsTheirMemosAndEveryTag)
{
    std::vector<Row> rows = plain_rows();
    rows[1].deleted = true;  // Alice
    rows[2].deleted = true;  // Eve, with the memo "x"
    build_table(base(), rows);
    patch(table(), DBF_HDR_LANGUAGE_DRIVER, "\x57");
    std::string index = base() + ".mdx";
    std::vector<std::vector<uint8_t>> layout = stored_layout(index);

    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_EXCLUSIVE, 0), 0);
    AccessMemoFacts memo_before{};
    ASSERT_EQ(acc_memo_facts(&open, &memo_before), 0);
    AccessPack packed{};
    ASSERT_EQ(acc_pack(&open, &packed), 0);
    EXPECT_EQ(packed.records_before, 5u);
    EXPECT_EQ(packed.records_kept, 3u);
    EXPECT_TRUE(packed.memo_rewritten);
    EXPECT_EQ(packed.tags_rebuilt, 3);

    // The table is open again, on the packed files.
    ASSERT_GE(open.table_handle, 0);
    EXPECT_EQ(open.tag_count, 3);
    AccessHeader header{};
    ASSERT_EQ(acc_header(&open, &header), 0);
    EXPECT_EQ(header.record_count, 3u);
    EXPECT_EQ(header.language_driver, 0x57);
    EXPECT_TRUE(header.production_index);
    AccessMemoFacts memo_after{};
    ASSERT_EQ(acc_memo_facts(&open, &memo_after), 0);
    EXPECT_LT(memo_after.next_free, memo_before.next_free);
    const struct {
        const char* name;
        const char* memo;
    } expected[] = {{"Carol", "third"}, {"Bob", ""}, {"Dave", "longer memo text"}};
    for (uint32_t number = 1; number <= 3; ++number) {
        RecordHolder held;
        ASSERT_EQ(acc_read(&open, number, &held.record), 0);
        EXPECT_FALSE(held.record.deleted);
        EXPECT_EQ(text_of(held.record.values[COL_NAME]), pad(expected[number - 1].name, 10));
        EXPECT_EQ(text_of(held.record.values[COL_NOTE]), expected[number - 1].memo);
    }
    RecordHolder first;
    ASSERT_EQ(acc_walk(&open, 0, ACCESS_FIRST, &first.record), 0);
    EXPECT_EQ(text_of(first.record.values[COL_NAME]), pad("Bob", 10));
    ASSERT_EQ(acc_close(&open), 0);

    EXPECT_EQ(stored_layout(index), layout);
    CheckHolder held;
    ASSERT_EQ(acc_check(table().c_str(), ACCESS_CHECK_STRICT, &held.check), 0);
    EXPECT_EQ(held.check.faults, 0);
    EXPECT_EQ(held.check.not_checked, 0);
    EXPECT_FALSE(work_folder_left(dir_.path()));
}

TEST_F(AccessTest, PackIsRefusedUnlessTheTableIsOpenExclusively)
{
    std::vector<Row> rows = plain_rows();
    rows[0].deleted = true;
    build_table(base(), rows);
    std::vector<uint8_t> before = xdbtest::read_file(table());
    for (int32_t mode : {ACCESS_READ_ONLY, ACCESS_SHARED}) {
        SCOPED_TRACE(mode);
        AccessTable open{};
        ASSERT_EQ(acc_open(&open, table().c_str(), mode, mode == ACCESS_SHARED ? 2 : 0), 0);
        AccessPack packed{};
        EXPECT_EQ(acc_pack(&open, &packed), XDB_E_INVALID_OPERATION);
        EXPECT_EQ(acc_close(&open), 0);
    }
    AccessTable closed{};
    closed.table_handle = -1;
    AccessPack packed{};
    EXPECT_EQ(acc_pack(&closed, &packed), XDB_E_INVALID_HANDLE);
    EXPECT_EQ(xdbtest::read_file(table()), before);

    // A header that counts records the file does not hold.
    before.resize(HEADER_LENGTH + 2 * RECORD_LENGTH);
    xdbtest::write_file(table(), before);
    AccessTable short_table{};
    ASSERT_EQ(acc_open(&short_table, table().c_str(), ACCESS_EXCLUSIVE, 0), XDB_W_FILE_LENGTH);
    EXPECT_EQ(acc_pack(&short_table, &packed), XDB_E_CORRUPTED);
    EXPECT_EQ(acc_close(&short_table), 0);
    EXPECT_EQ(xdbtest::read_file(table()), before);
    EXPECT_FALSE(work_folder_left(dir_.path()));
}

// A write that fails at each point in turn, and every write after it, as on
// a full disk: pack and rebuild fail and leave every file as it was.
TEST_F(AccessTest, AFailingWriteLeavesTheFilesAsTheyWere)
{
    struct Case {
        const char* name;
        bool damaged;  // NAME cannot be opened: the rebuild makes a new file
        std::function<Status(const std::string& table)> run;
    };
    const Case cases[] = {
        {"pack", false,
         [](const std::string& table) {
             AccessTable open{};
             Status status = acc_open(&open, table.c_str(), ACCESS_EXCLUSIVE, 0);
             if (status < 0)
                 return status;
             AccessPack packed{};
             status = acc_pack(&open, &packed);
             if (open.table_handle >= 0)
                 (void)acc_close(&open);
             return status;
         }},
        {"rebuild in place", false,
         [](const std::string& table) {
             AccessRebuild result{};
             return acc_rebuild(table.c_str(), nullptr, &result);
         }},
        {"rebuild into a new file", true,
         [](const std::string& table) {
             AccessRebuild result{};
             return acc_rebuild(table.c_str(), nullptr, &result);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string base = dir_.file("f" + std::to_string(n++));
        std::vector<Row> rows = plain_rows();
        rows[2].deleted = true;
        build_table(base, rows);
        if (c.damaged) {
            std::vector<uint8_t> index = xdbtest::read_file(base + ".mdx");
            put_u32le(index.data() + header_unit(index, tag_number(index, "NAME")) * MDX_UNIT_SIZE, 1);
            xdbtest::write_file(base + ".mdx", index);
        }
        const std::string names[] = {base + ".dbf", base + ".dbt", base + ".mdx"};
        std::vector<std::vector<uint8_t>> before;
        for (const std::string& name : names)
            before.push_back(xdbtest::read_file(name));
        bool done = false;
        uint32_t failures = 0;
        for (uint32_t k = 1; k <= 500 && !done; ++k) {
            FileFaults = FileFaultPlan{};
            FileFaults.kind = FILE_FAULT_WRITE;
            FileFaults.short_write = true;
            FileFaults.persistent = true;
            FileFaults.fail_at = k;
            FileFaults.active = true;
            Status status = c.run(names[0]);
            uint32_t delivered = FileFaults.delivered;
            FileFaults.active = false;
            if (delivered == 0) {
                EXPECT_EQ(status, 0) << "at write " << k;
                done = true;
                break;
            }
            ++failures;
            EXPECT_LT(status, 0) << "a failed write went unnoticed at write " << k;
            for (size_t i = 0; i < before.size(); ++i)
                EXPECT_EQ(xdbtest::read_file(names[i]), before[i]) << names[i] << " after failing write " << k;
            EXPECT_FALSE(work_folder_left(dir_.path())) << "at write " << k;
            if (HasFailure())
                break;
        }
        EXPECT_TRUE(done);
        EXPECT_GT(failures, 0u);
        CheckHolder held;
        ASSERT_EQ(acc_check(names[0].c_str(), ACCESS_CHECK_STRICT, &held.check), 0);
        EXPECT_EQ(held.check.faults, 0);
    }
}

// A tag's condition decides which records it keys. The check understands
// the conditions other writers leave most (always false, always true, not
// deleted) and compares keys with the records under them; any other
// condition it says it did not evaluate instead of reporting keys as wrong.
TEST_F(AccessTest, CheckKeysUnderATagsCondition)
{
    constexpr int FAULT = ACCESS_CHECK_FAULT, GOOD = ACCESS_CHECK_GOOD, UNCHECKED = ACCESS_CHECK_NOT_CHECKED;
    struct Case {
        const char* name;
        std::string condition;  // written at the filter's place of tag NAME
        bool delete_second;     // record 2 marked deleted, its keys kept
        int outcome;
        const char* text;
    } cases[] = {
        {"always false, yet keys", ".F.", false, FAULT, "yet no record meets"},
        {"not deleted, none deleted", ".NOT. DELETED()", false, GOOD, "every record keyed"},
        {"not deleted, a deleted record keyed", ".not.deleted ()", true, FAULT, "record 2"},
        {"the short form", "!DELETED()", true, FAULT, "record 2"},
        {"always true keeps deleted records' keys", ".T.", true, GOOD, "every record keyed"},
        {"a condition not evaluated", "AMOUNT > 10", false, UNCHECKED, "not evaluated"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string base = dir_.file("f" + std::to_string(n++));
        build_table(base, plain_rows());
        std::vector<uint8_t> index = xdbtest::read_file(base + ".mdx");
        // NAME is the third entry of the tag table; its header page holds the
        // condition at byte 762.
        size_t entry = 512 + 32 * 3;
        uint32_t unit = index[entry] | index[entry + 1] << 8 | index[entry + 2] << 16 | index[entry + 3] << 24;
        patch(base + ".mdx", unit * 512u + 762, c.condition + std::string(1, '\0'));
        if (c.delete_second) {
            std::vector<uint8_t> table = xdbtest::read_file(base + ".dbf");
            size_t header = table[8] | table[9] << 8, record = table[10] | table[11] << 8;
            patch(base + ".dbf", header + record, "*");
        }
        for (int32_t strength : {ACCESS_CHECK_TOLERANT, ACCESS_CHECK_STRICT}) {
            CheckHolder held;
            ASSERT_EQ(acc_check((base + ".dbf").c_str(), strength, &held.check), 0);
            const AccessFinding* found = finding(held.check, ACCESS_CHECK_TAG, "NAME");
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->outcome, c.outcome) << found->text;
            EXPECT_NE(std::string(found->text).find(c.text), std::string::npos) << found->text;
        }
    }

    // The plant tool's table: four tags keyed under ".NOT. DELETED()", one
    // empty under ".FALSE.".
    std::string path = xdbtest::corpus("plc-project/YDBs/18761/SYMLIST.DBF");
    ASSERT_TRUE(fs::exists(path)) << "corpus not found: " << path;
    CheckHolder held;
    ASSERT_EQ(acc_check(path.c_str(), ACCESS_CHECK_TOLERANT, &held.check), 0);
    EXPECT_EQ(held.check.faults, 0);
    EXPECT_EQ(held.check.not_checked, 0);
    for (const char* tag : {"__ID", "__USKZ", "__SKZ", "__OPIEC", "__OPHIST"}) {
        const AccessFinding* found = finding(held.check, ACCESS_CHECK_TAG, tag);
        ASSERT_NE(found, nullptr) << tag;
        EXPECT_EQ(found->outcome, GOOD) << tag << ": " << found->text;
    }
}

// Rebuilding tags of many pages fills them from their sorted keys: each
// tag then walks as the tag built by inserting every record's key did
// (deleted records left out), and passes the strict checker and the check
// against the records; the tags still take insertions and deletions.
TEST_F(AccessTest, RebuiltTagsOfManyPagesWalkAsTheInsertedOnesAndCheckClean)
{
    std::vector<Row> rows = many_rows();
    build_table(base(), rows);
    const char* names[] = {"NAME", "AMOUNT", "BORN"};
    auto walk_of = [&](const char* name) { return tag_walk(base(), name); };
    Walk inserted[3];
    for (int j = 0; j < 3; ++j) {
        for (auto& entry : walk_of(names[j]))
            if (!rows[entry.second - 1].deleted)
                inserted[j].push_back(entry);
        ASSERT_GT(inserted[j].size(), 2000u);
    }

    // Past the memory allowed, the records beyond it go in by insertion.
    size_t memory = TagFillMemoryMax;
    TagFillMemoryMax = 600 * (4 + 10 + SORT_BYTES_PER_ENTRY);
    AccessRebuild result{};
    EXPECT_EQ(acc_rebuild(table().c_str(), nullptr, &result), 0);
    TagFillMemoryMax = memory;
    for (int j = 0; j < 3; ++j) {
        SCOPED_TRACE(std::string("a part inserted: ") + names[j]);
        EXPECT_TRUE(walk_of(names[j]) == inserted[j]);
        with_engine(base(), names[j], [&](int32_t table, int32_t tag) {
            char fault[200] = {};
            EXPECT_EQ(mdx_tag_verify(tag, VERIFY_STRICT, fault, sizeof fault), 0) << fault;
            EXPECT_EQ(mdx_tag_verify_records(tag, table, 0, fault, sizeof fault), 0) << fault;
        });
    }

    ASSERT_EQ(acc_rebuild(table().c_str(), nullptr, &result), 0);
    EXPECT_FALSE(result.new_file);
    for (int j = 0; j < 3; ++j) {
        SCOPED_TRACE(names[j]);
        EXPECT_TRUE(walk_of(names[j]) == inserted[j]);
        with_engine(base(), names[j], [&](int32_t table, int32_t tag) {
            char fault[200] = {};
            EXPECT_EQ(mdx_tag_verify(tag, VERIFY_STRICT, fault, sizeof fault), 0) << fault;
            EXPECT_EQ(mdx_tag_verify_records(tag, table, 0, fault, sizeof fault), 0) << fault;
            // Every other entry goes, and comes back under a new record.
            for (size_t i = 0; i < inserted[j].size(); i += 2) {
                std::vector<uint8_t> key = inserted[j][i].first;
                key.push_back(0);
                ASSERT_EQ(key_delete(tag, key.data(), inserted[j][i].second) >= 0, true);
                ASSERT_EQ(key_insert(tag, key.data(), 5000 + static_cast<uint32_t>(i)), 0);
            }
            EXPECT_EQ(mdx_tag_verify(tag, VERIFY_STRICT, fault, sizeof fault), 0) << fault;
        });
    }
}

// Packing a table of many pages fills the new tags from their sorted keys:
// each walks as the inserted tag did, deleted records left out and the
// others under their new numbers, and checks clean.
TEST_F(AccessTest, PackedTagsOfManyPagesWalkAsTheInsertedOnesRenumbered)
{
    std::vector<Row> rows = many_rows();
    build_table(base(), rows);
    std::vector<uint32_t> renumbered(rows.size() + 1, 0);
    for (uint32_t old = 1, kept = 0; old <= rows.size(); ++old)
        renumbered[old] = rows[old - 1].deleted ? 0 : ++kept;
    const char* names[] = {"NAME", "AMOUNT", "BORN"};
    Walk expected[3];
    for (int j = 0; j < 3; ++j)
        for (auto& entry : tag_walk(base(), names[j]))
            if (renumbered[entry.second] != 0)
                expected[j].emplace_back(entry.first, renumbered[entry.second]);

    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_EXCLUSIVE, 0), 0);
    AccessPack packed{};
    ASSERT_EQ(acc_pack(&open, &packed), 0);
    EXPECT_EQ(packed.tags_rebuilt, 3);
    ASSERT_EQ(acc_close(&open), 0);
    for (int j = 0; j < 3; ++j) {
        SCOPED_TRACE(names[j]);
        EXPECT_TRUE(tag_walk(base(), names[j]) == expected[j]);
        with_engine(base(), names[j], [&](int32_t table, int32_t tag) {
            char fault[200] = {};
            EXPECT_EQ(mdx_tag_verify(tag, VERIFY_STRICT, fault, sizeof fault), 0) << fault;
            EXPECT_EQ(mdx_tag_verify_records(tag, table, 0, fault, sizeof fault), 0) << fault;
        });
    }
}

// A memo rewritten longer moves and leaves its old blocks on the free chain,
// whose head the header then names: the memos after that head are still in
// use, and the check finds nothing wrong with them.
TEST_F(AccessTest, CheckTakesMemosPastTheHeadOfTheFreeChain)
{
    const AccessFieldSpec fields[] = {{"NAME", 'C', 10, 0}, {"NOTES", 'M', 10, 0}};
    ASSERT_EQ(acc_create(table().c_str(), fields, 2, nullptr, 0, 0), 0);
    AccessTable t{};
    ASSERT_EQ(acc_open(&t, table().c_str(), ACCESS_EXCLUSIVE, 0), 0);
    std::string short_text(100, 's'), long_text(3000, 'l');
    AccessInput inputs[2] = {{ACCESS_INPUT_TEXT, reinterpret_cast<const uint8_t*>("A"), 1, nullptr, 0, 0, 0, false},
                             {ACCESS_INPUT_MEMO, reinterpret_cast<const uint8_t*>(short_text.data()),
                              static_cast<uint32_t>(short_text.size()), nullptr, 0, 0, 0, false}};
    for (int i = 0; i < 3; ++i) {
        uint32_t number = 0;
        ASSERT_EQ(acc_append(&t, inputs, 2, &number, nullptr), 0);
    }
    inputs[1].bytes = reinterpret_cast<const uint8_t*>(long_text.data());
    inputs[1].length = static_cast<uint32_t>(long_text.size());
    ASSERT_EQ(acc_rewrite(&t, 1, inputs, 2, nullptr), 0);
    AccessMemoFacts facts{};
    ASSERT_EQ(acc_memo_facts(&t, &facts), 0);
    EXPECT_LT(facts.next_free, facts.block_count) << "the old blocks head the free chain";
    ASSERT_EQ(acc_close(&t), 0);

    for (int32_t strength : {ACCESS_CHECK_TOLERANT, ACCESS_CHECK_STRICT}) {
        CheckHolder held;
        ASSERT_EQ(acc_check(table().c_str(), strength, &held.check), 0);
        const AccessFinding* memo = finding(held.check, ACCESS_CHECK_MEMO);
        ASSERT_NE(memo, nullptr);
        EXPECT_EQ(memo->outcome, ACCESS_CHECK_GOOD) << memo->text;
        EXPECT_EQ(memo->bad, 0u);
        EXPECT_EQ(held.check.faults, 0);
    }
}
