// A damaged table opened so that what can be read is read: the memo file,
// index file and tags that cannot be opened are recorded, every tag of the
// tag table is described, and the tree check names the first fault.
#include <cstdio>

#include "access_fixture.h"

using namespace accesstest;

namespace {

// Bytes of the index file's tag header of tag `number` (from 1).
size_t
tag_header_at(const std::vector<uint8_t>& index, size_t number)
{
    // Tag 1 lies one entry size past the start of the tag table, so `number` must not be 0. The
    // entry holds the header's place in units of MDX_UNIT_SIZE; the product is a byte offset into
    // the file.
    return static_cast<size_t>(get_u32le(index.data() + MDX_TAG_TABLE_OFFSET + number * MDX_TAG_ENTRY_SIZE +
                                         MDX_TE_HEADER_PAGE)) *
           MDX_UNIT_SIZE;
}

// The tag number (from 0) of the tag named `name`, by the tag-table entries.
int32_t
tag_named(const AccessTable& open, const char* name)
{
    // An entry that cannot be read is passed over like one with another name. Callers must check
    // for -1 before they use the result as a tag number.
    for (int32_t i = 0; i < open.tag_count; ++i) {
        AccessTagEntry entry{};
        if (acc_tag_entry(&open, i, &entry) == 0 && std::string(entry.name) == name)
            return i;
    }
    return -1;
}

// The two flags belong together: ACCESS_TOLERATE_DAMAGE with any other mode is refused, as
// OnlyAReadOnlyOpenToleratesDamage checks.
constexpr int32_t TOLERANT_READ = ACCESS_READ_ONLY | ACCESS_TOLERATE_DAMAGE;

}  // namespace

// Deletes the memo file of a sound table, then opens it without and with the switch. The fields,
// the index and records without a memo must be unaffected.
TEST_F(AccessTest, AMissingMemoFileLeavesTheMemosUnreadable)
{
    build_table(base(), plain_rows());
    ASSERT_EQ(std::remove(dir_.file("t.dbt").c_str()), 0);
    AccessTable open{};
    EXPECT_EQ(acc_open(&open, table().c_str(), ACCESS_READ_ONLY, 0), XDB_E_OPEN);

    ASSERT_EQ(acc_open(&open, table().c_str(), TOLERANT_READ, 0), 0);
    EXPECT_EQ(open.memo_handle, -1);
    EXPECT_EQ(open.memo_status, XDB_E_OPEN);
    AccessOpenFailure why{};
    ASSERT_EQ(acc_open_failure(&why), 0);
    EXPECT_EQ(why.reason, ACCESS_OPEN_MISSING) << "the memo file's reason, past the index file's open";
    EXPECT_NE(std::string(why.file).find("t.dbt"), std::string::npos) << why.file;
    // The index opened all the same.
    EXPECT_GE(open.index_handle, 0);
    EXPECT_EQ(open.index_status, 0);
    EXPECT_EQ(open.tag_count, 3);

    RecordHolder held;
    // Only a record that refers to a memo gets the note. Record 1 has one, so its value has no
    // kind and carries the status of the failed open; record 2 has none and stays without a note
    // although the file is gone.
    ASSERT_EQ(acc_read(&open, 1, &held.record), 0);  // Carol, with a memo
    const AccessValue& memo = held.record.values[COL_NOTE];
    EXPECT_EQ(memo.kind, ACCESS_VALUE_NONE);
    EXPECT_EQ(memo.note, ACCESS_NOTE_MEMO_UNREADABLE);
    EXPECT_EQ(memo.memo_status, XDB_E_OPEN);
    EXPECT_EQ(text_of(held.record.values[COL_NAME]), "Carol     ");
    ASSERT_EQ(acc_read(&open, 2, &held.record), 0);  // Alice, no memo
    EXPECT_EQ(held.record.values[COL_NOTE].note, ACCESS_NOTE_NONE);
    int32_t by_name = tag_named(open, "NAME");
    ASSERT_GE(by_name, 0);
    ASSERT_EQ(acc_walk(&open, by_name, ACCESS_FIRST, &held.record), 0);
    // In name order Alice comes first, and she was stored as record 2, so the walk did go through
    // the index.
    EXPECT_EQ(held.record.number, 2u);
    EXPECT_EQ(acc_close(&open), 0);
    EXPECT_EQ(open.memo_status, 0);
}

// Damages one tag's header on disk and checks that the fault stays with that tag. The status of
// the refused strict open is kept and compared with what the tolerant open records and what each
// later call on the tag returns, so no particular error code is fixed here.
TEST_F(AccessTest, ATagThatCannotOpenIsRecordedAndItsCallsGiveItsStatus)
{
    struct Case {
        const char* name;
        bool header_readable;  // the header still gives expression and key length
    } cases[] = {
        {"root among the file's header units", true},
        {"root among the header units, no expression", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xdbtest::TempDir folder;
        std::string name = folder.file("t");
        build_table(name, plain_rows());
        std::vector<uint8_t> index = xdbtest::read_file(name + ".mdx");
        // Tag 1 of the tag table: its root on unit 1, where no page can be.
        size_t header = tag_header_at(index, 1);
        ASSERT_LT(header + MDX_TAG_HEADER_READ_SIZE, index.size());
        // Name, expression and key length are copied before the bytes are changed, to be compared
        // later with what the tolerant open still reports.
        std::string damaged_name(reinterpret_cast<const char*>(index.data() + MDX_TAG_TABLE_OFFSET +
                                                               MDX_TAG_ENTRY_SIZE + MDX_TE_NAME));
        std::string expression(reinterpret_cast<const char*>(index.data() + header + MDX_TH_EXPRESSION));
        uint16_t key_length = get_u16le(index.data() + header + MDX_TH_KEY_LENGTH);
        put_u32le(index.data() + header + MDX_TH_ROOT, 1);
        // A zero first byte makes the expression empty. The tag then cannot be described, while
        // its name, which is in the tag table and not in this header, is still given.
        if (!c.header_readable)
            index[header + MDX_TH_EXPRESSION] = 0;
        xdbtest::write_file(name + ".mdx", index);

        AccessTable open{};
        Status refused = acc_open(&open, (name + ".dbf").c_str(), ACCESS_READ_ONLY, 0);
        ASSERT_LT(refused, 0) << "without the switch the open fails";
        EXPECT_EQ(open.table_handle, -1);

        // The open warns that a tag cannot be trusted.
        ASSERT_EQ(acc_open(&open, (name + ".dbf").c_str(), TOLERANT_READ, 0), XDB_W_INDEX_BEHIND);
        ASSERT_EQ(open.tag_count, 3);
        // Open tables number their tags from 0, so the damaged tag 1 of the file is tag 0 here. It
        // keeps its place in the arrays, and the sound tags keep the numbers 1 and 2.
        EXPECT_EQ(open.tag_handles[0], -1);
        EXPECT_EQ(open.tag_statuses[0], refused);
        AccessTagEntry entry{};
        ASSERT_EQ(acc_tag_entry(&open, 0, &entry), 0);
        EXPECT_EQ(entry.name, damaged_name);
        EXPECT_FALSE(entry.opened);
        EXPECT_EQ(entry.status, refused);
        EXPECT_EQ(entry.described, c.header_readable);
        if (c.header_readable) {
            EXPECT_EQ(entry.expression, expression);
            EXPECT_EQ(entry.key_length, key_length);
        }

        // Every call on the tag gives the status of its open.
        RecordHolder held;
        AccessTag tag{};
        uint32_t keys = 0;
        AccessKeyPart part{};
        int32_t parts = 0;
        char fault[ACCESS_CHECK_TEXT_SIZE] = {};
        // A usable text key, so that the refusal of acc_search below comes from the tag and not
        // from the key.
        AccessKey bob{};
        bob.kind = ACCESS_VALUE_TEXT;
        bob.bytes = reinterpret_cast<const uint8_t*>("Bob");
        bob.length = 3;
        EXPECT_EQ(acc_walk(&open, 0, ACCESS_FIRST, &held.record), refused);
        EXPECT_EQ(acc_tag(&open, 0, &tag), refused);
        EXPECT_EQ(acc_tag_key_count(&open, 0, &keys), refused);
        EXPECT_EQ(acc_tag_parts(&open, 0, &part, 1, &parts), refused);
        EXPECT_EQ(acc_search(&open, 0, &bob, ACCESS_SEARCH_EXACT, &held.record), refused);
        EXPECT_EQ(acc_tag_verify(&open, 0, ACCESS_CHECK_TOLERANT, fault, sizeof fault), refused);

        // The other tags open and walk.
        for (int32_t t = 1; t < 3; ++t) {
            SCOPED_TRACE(t);
            ASSERT_GE(open.tag_handles[t], 0);
            EXPECT_EQ(open.tag_statuses[t], 0);
            ASSERT_EQ(acc_tag_entry(&open, t, &entry), 0);
            EXPECT_TRUE(entry.opened);
            EXPECT_TRUE(entry.described);
            EXPECT_EQ(acc_tag_key_count(&open, t, &keys), 0);
            EXPECT_GT(keys, 0u);
            EXPECT_EQ(acc_walk(&open, t, ACCESS_FIRST, &held.record), 0);
        }
        EXPECT_EQ(acc_close(&open), 0);
    }
}

// Damages the index file's own header, so that no tag can be reached, and checks that records and
// memos still read.
TEST_F(AccessTest, AnIndexFileThatCannotOpenLeavesTheTableWithoutTags)
{
    // Each case overwrites the bytes from `offset` on. The tag count is stored low byte first, so
    // {48, 0} is 48.
    struct Case {
        const char* name;
        size_t offset;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"index version byte", MDX_HDR_VERSION, {0x07}},
        {"more tags than an index holds", MDX_HDR_TAG_COUNT, {48, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xdbtest::TempDir folder;
        std::string name = folder.file("t");
        build_table(name, plain_rows());
        std::vector<uint8_t> index = xdbtest::read_file(name + ".mdx");
        std::copy(c.bytes.begin(), c.bytes.end(), index.begin() + static_cast<ptrdiff_t>(c.offset));
        xdbtest::write_file(name + ".mdx", index);

        AccessTable open{};
        Status refused = acc_open(&open, (name + ".dbf").c_str(), ACCESS_READ_ONLY, 0);
        ASSERT_LT(refused, 0);
        // The result is a plain 0 here, unlike the XDB_W_INDEX_BEHIND given for a single damaged
        // tag; a caller learns of the lost index from index_status.
        ASSERT_EQ(acc_open(&open, (name + ".dbf").c_str(), TOLERANT_READ, 0), 0);
        EXPECT_EQ(open.index_handle, -1);
        EXPECT_EQ(open.index_status, refused);
        EXPECT_EQ(open.tag_count, 0);
        EXPECT_GE(open.memo_handle, 0);
        RecordHolder held;
        ASSERT_EQ(acc_read(&open, 1, &held.record), 0);
        EXPECT_EQ(text_of(held.record.values[COL_NOTE]), "third");
        // With a tag count of 0, tag 0 is out of range, so the calls give XDB_E_TAG_HANDLE and not
        // the status of the failed index open.
        EXPECT_EQ(acc_walk(&open, 0, ACCESS_FIRST, &held.record), XDB_E_TAG_HANDLE);
        AccessTagEntry entry{};
        EXPECT_EQ(acc_tag_entry(&open, 0, &entry), XDB_E_TAG_HANDLE);
        EXPECT_EQ(acc_close(&open), 0);
    }
}

TEST_F(AccessTest, OnlyAReadOnlyOpenToleratesDamage)
{
    build_table(base(), plain_rows());
    // The table is sound, so each refusal comes from the combination of flags alone.
    struct Case {
        const char* name;
        int32_t mode;
        int32_t scheme;
    } cases[] = {
        {"shared", ACCESS_SHARED | ACCESS_TOLERATE_DAMAGE, 2},
        {"exclusive", ACCESS_EXCLUSIVE | ACCESS_TOLERATE_DAMAGE, 0},
        {"no mode", ACCESS_TOLERATE_DAMAGE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccessTable open{};
        EXPECT_EQ(acc_open(&open, table().c_str(), c.mode, c.scheme), XDB_E_INVALID_COMMAND);
        EXPECT_EQ(open.table_handle, -1);
    }
    // A sound table opens under the switch as without it.
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), TOLERANT_READ | ACCESS_INDEX_BESIDE, 0), 0);
    EXPECT_EQ(open.tag_count, 3);
    for (int32_t t = 0; t < open.tag_count; ++t)
        EXPECT_EQ(open.tag_statuses[t], 0);
    EXPECT_EQ(open.memo_status, 0);
    EXPECT_EQ(open.index_status, 0);
    EXPECT_EQ(acc_close(&open), 0);
}

// Compares two descriptions of each tag, one from acc_tag and one from acc_tag_entry, which must
// agree on a sound table.
TEST_F(AccessTest, TagEntriesDescribeEveryTagAsItsOpenTagDoes)
{
    build_table(base(), plain_rows());
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_READ_ONLY, 0), 0);
    ASSERT_EQ(open.tag_count, 3);
    for (int32_t t = 0; t < open.tag_count; ++t) {
        SCOPED_TRACE(t);
        AccessTag tag{};
        AccessTagEntry entry{};
        ASSERT_EQ(acc_tag(&open, t, &tag), 0);
        ASSERT_EQ(acc_tag_entry(&open, t, &entry), 0);
        EXPECT_STREQ(entry.name, tag.name);
        EXPECT_EQ(entry.key_type, tag.key_type);
        EXPECT_STREQ(entry.expression, tag.expression);
        EXPECT_EQ(entry.key_length, tag.key_length);
        EXPECT_EQ(entry.unique, tag.unique);
        EXPECT_EQ(entry.descending, tag.descending);
        EXPECT_TRUE(entry.opened && entry.described);
    }
    int32_t by_amount = tag_named(open, "AMOUNT");
    ASSERT_GE(by_amount, 0);
    AccessTagEntry amount{};
    ASSERT_EQ(acc_tag_entry(&open, by_amount, &amount), 0);
    // The fixture creates this tag as 'N' | TAG_OPTION_DESCENDING. The entry reports the two
    // apart: the bare type letter here, the order in `descending`.
    EXPECT_EQ(amount.key_type, 'N');
    EXPECT_TRUE(amount.descending);
    AccessTagEntry entry{};
    // Valid numbers are 0 to 2, so 3 and -1 are the nearest ones outside on either side.
    EXPECT_EQ(acc_tag_entry(&open, 3, &entry), XDB_E_TAG_HANDLE);
    EXPECT_EQ(acc_tag_entry(&open, -1, &entry), XDB_E_TAG_HANDLE);
    EXPECT_EQ(acc_tag_entry(&open, 0, nullptr), XDB_E_NULL_PARAMETER);
    EXPECT_EQ(acc_close(&open), 0);
}

TEST_F(AccessTest, TheTreeCheckNamesTheFirstFault)
{
    build_table(base(), plain_rows());
    AccessTable open{};
    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_READ_ONLY, 0), 0);
    // Filled beforehand so that the first check shows that a sound tree clears the text and does
    // not just leave it alone.
    char fault[ACCESS_CHECK_TEXT_SIZE] = "left over";
    for (int32_t t = 0; t < open.tag_count; ++t) {
        SCOPED_TRACE(t);
        for (int32_t strength : {ACCESS_CHECK_TOLERANT, ACCESS_CHECK_STRICT}) {
            EXPECT_EQ(acc_tag_verify(&open, t, strength, fault, sizeof fault), 0);
            EXPECT_STREQ(fault, "");
        }
    }
    EXPECT_EQ(acc_tag_verify(&open, 0, 7, fault, sizeof fault), XDB_E_INVALID_COMMAND);
    EXPECT_EQ(acc_tag_verify(&open, 3, ACCESS_CHECK_TOLERANT, fault, sizeof fault), XDB_E_TAG_HANDLE);
    // No buffer with size 0 means that the caller wants the status only; no buffer with a size of
    // 8 is a contradiction and is refused.
    EXPECT_EQ(acc_tag_verify(&open, 0, ACCESS_CHECK_TOLERANT, nullptr, 0), 0);
    EXPECT_EQ(acc_tag_verify(&open, 0, ACCESS_CHECK_TOLERANT, nullptr, 8), XDB_E_NULL_PARAMETER);
    int32_t by_name = tag_named(open, "NAME");
    ASSERT_GE(by_name, 0);
    // Closed before the index file is read and rewritten below, so that the next open starts from
    // the changed bytes.
    EXPECT_EQ(acc_close(&open), 0);

    // The NAME tag's one page (a leaf root) with its first two entries
    // swapped: the keys are out of order.
    std::vector<uint8_t> index = xdbtest::read_file(dir_.file("t.mdx"));
    // tag_named counts from 0 and tag_header_at from 1, hence the + 1.
    size_t header = tag_header_at(index, static_cast<size_t>(by_name) + 1);
    size_t root = static_cast<size_t>(get_u32le(index.data() + header + MDX_TH_ROOT)) * MDX_UNIT_SIZE;
    size_t entry = get_u16le(index.data() + header + MDX_TH_ENTRY_LENGTH);
    // The five rows give five keys in one page. The four bytes after the last entry are 0 in a
    // leaf; these two checks make sure that the offsets used below do hit entries.
    ASSERT_EQ(get_u16le(index.data() + root + PAGE_KEY_COUNT), 5u);
    ASSERT_EQ(get_u32le(index.data() + root + PAGE_HEADER_SIZE + 5 * entry), 0u) << "a leaf";
    // Swaps whole entries, record numbers included: Alice, Bob, Carol, Dave, Eve becomes Bob,
    // Alice, Carol, Dave, Eve. Each key still leads to its own record; only the order is wrong.
    std::swap_ranges(index.begin() + static_cast<ptrdiff_t>(root + PAGE_HEADER_SIZE),
                     index.begin() + static_cast<ptrdiff_t>(root + PAGE_HEADER_SIZE + entry),
                     index.begin() + static_cast<ptrdiff_t>(root + PAGE_HEADER_SIZE + entry));
    xdbtest::write_file(dir_.file("t.mdx"), index);

    ASSERT_EQ(acc_open(&open, table().c_str(), ACCESS_READ_ONLY, 0), 0);
    for (int32_t strength : {ACCESS_CHECK_TOLERANT, ACCESS_CHECK_STRICT}) {
        SCOPED_TRACE(strength);
        // Emptied in each round, so that the text found afterwards comes from this call.
        fault[0] = 0;
        EXPECT_EQ(acc_tag_verify(&open, by_name, strength, fault, sizeof fault), XDB_E_CORRUPTED);
        EXPECT_NE(std::string(fault), "");
        // The damage is confined to one page of the NAME tag, so the trees of the other two must
        // still pass.
        for (int32_t t = 0; t < open.tag_count; ++t)
            if (t != by_name)
                EXPECT_EQ(acc_tag_verify(&open, t, strength, fault, sizeof fault), 0) << t << ": " << fault;
    }
    EXPECT_EQ(acc_close(&open), 0);

    // The middle key raised past every other: a walk over the keys ends,
    // both ways and in every mode. Where each step finds its place again
    // by the key it stood on (read-only and shared opens), that key leads
    // the forward search back to an earlier entry; the step that does not
    // move past it is a fault, not the start of a round that never ends.
    build_table(base(), plain_rows());
    // `root` and `entry` from the first build are used again. This relies on the same rows putting
    // the NAME page in the same place.
    index = xdbtest::read_file(dir_.file("t.mdx"));
    // Entry 2, counted from 0, is Carol's. Its key starts after the record number, and 0xFF as
    // first byte puts it above Eve while it still stands before Dave.
    index[root + PAGE_HEADER_SIZE + 2 * entry + ENTRY_NUMBER_SIZE] = 0xFF;
    xdbtest::write_file(dir_.file("t.mdx"), index);
    // `fault` says whether the forward walk must end in XDB_E_CORRUPTED. The exclusive open is
    // expected to pass the raised key and reach the normal end.
    const struct {
        const char* name;
        int32_t mode, scheme;
        bool fault;
    } modes[] = {{"read-only", ACCESS_READ_ONLY, 0, true},
                 {"shared", ACCESS_SHARED, 2, true},
                 {"exclusive", ACCESS_EXCLUSIVE, 0, false}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.name);
        ASSERT_EQ(acc_open(&open, table().c_str(), m.mode, m.scheme), 0);
        for (int32_t start : {ACCESS_FIRST, ACCESS_LAST}) {
            SCOPED_TRACE(start == ACCESS_FIRST ? "forward" : "backward");
            RecordHolder held;
            Status status = acc_walk(&open, by_name, start, &held.record);
            int steps = 0;
            // A full walk over five keys takes four good steps and ends on the fifth, so 50 is
            // reached only when the walk repeats itself.
            while (status == 0 && ++steps < 50)
                status = acc_walk(&open, by_name, start == ACCESS_FIRST ? ACCESS_NEXT : ACCESS_PREVIOUS, &held.record);
            EXPECT_LT(steps, 50) << "the walk goes round";
            // The forward result is fixed for each mode. Backwards either ending is accepted,
            // since the point there is only that the walk stops.
            if (start == ACCESS_FIRST)
                EXPECT_EQ(status, m.fault ? XDB_E_CORRUPTED : XDB_W_NO_MORE_KEYS);
            else
                EXPECT_TRUE(status == XDB_W_NO_MORE_KEYS || status == XDB_E_CORRUPTED) << status;
        }
        EXPECT_EQ(acc_close(&open), 0);
    }
}
