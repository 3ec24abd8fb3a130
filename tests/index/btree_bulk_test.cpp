// Bulk-built trees against trees built by insertion of the same entries:
// the same walk, the strict checker, and insertion and deletion afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "btree_support.h"

namespace xdbtest {
namespace {

using Entry = std::pair<Key, uint32_t>;  // stored key, record number

// Each row is run twice over the same entries, once through key_insert and once through
// key_bulk_build, and the two walks must agree. When entries exceeds distinct, some keys must
// repeat: 2000 entries over 3 values give runs of well over 600 equal keys.
struct Case {
    const char* name;
    uint32_t options;   // key type and TAG_OPTION_* bits
    int32_t length;     // character key length
    int32_t blocks;     // page size in units
    uint32_t entries;   // 0, 1, a page's worth, many pages ...
    uint32_t distinct;  // keys drawn from this many values (few: long runs)
};

class BtreeBulk : public TagFixture {
protected:
    // Chooses the key form in key_of, so it has to match the tag that make() built. The
    // table-driven test sets it for each row before it asks for entries.
    char type = 'C';

    // The stored key of value v: a text, a number or a day.
    Key key_of(uint32_t v)
    {
        std::vector<uint8_t> key;
        if (type == 'C') {
            char text[32];
            std::snprintf(text, sizeof text, "K%07u", v);
            // The text is cut or extended to key_length and everything past its end is blanked, so
            // the key equals the bytes that walk() reads back. With a length of 10, value 7
            // becomes K0000007 and two blanks. key_length comes from the current tag, so make()
            // has to run first.
            key = text_key(text, key_length);
            key.resize(key_length);
            for (size_t i = std::strlen(text); i < key_length; ++i)
                key[i] = ' ';
            return key;
        }
        // The offset makes numbers of both signs with a fraction: v = 0 gives -500.25 and v = 501
        // gives 0.75.
        key = type == 'N' ? number_key(static_cast<double>(v) - 500.25) : date_key(2451545.0 + v);
        key.resize(key_length);
        return key;
    }

    // Entries of records 1..count in record order, keys in a scrambled order.
    std::vector<Entry> entries_of(uint32_t count, uint32_t distinct)
    {
        std::vector<Entry> entries;
        // The multiplier scatters neighbouring records: with distinct = 100, records 1, 2 and 3
        // take the values 19, 38 and 57. It is a prime that does not divide 100000, so the rows
        // with that many values get no repeated key. Equal keys still appear in ascending record
        // order, which the expected results depend on.
        for (uint32_t r = 1; r <= count; ++r)
            entries.emplace_back(key_of((r * 7919u) % distinct), r);
        return entries;
    }

    // Lays entries out as key_bulk_build reads them: a four-byte record number, then exactly
    // key_length key bytes, with no terminator or gap. A 100-byte key therefore takes 104 bytes.
    std::vector<uint8_t> packed(const std::vector<Entry>& entries)
    {
        std::vector<uint8_t> bytes;
        for (const Entry& e : entries) {
            uint8_t number[4];
            put_u32le(number, e.second);
            bytes.insert(bytes.end(), number, number + 4);
            bytes.insert(bytes.end(), e.first.begin(), e.first.end());
        }
        return bytes;
    }

    std::vector<Entry> walk()
    {
        std::vector<Entry> out;
        // One byte longer than the stored key; the copy into the result leaves that last byte out,
        // so entries compare equal to those of entries_of.
        std::vector<uint8_t> key(key_length + 1, 0);
        uint32_t record = 0;
        Status status = key_go_first(tag, key.data(), &record);
        while (status == 0) {
            out.emplace_back(Key(key.begin(), key.begin() + static_cast<long>(key_length)), record);
            status = key_go_next(tag, key.data(), &record);
        }
        // An empty tag and the end of the keys are the two proper ends of a walk. Another status
        // is reported here, and the entries gathered so far are still returned.
        EXPECT_TRUE(status == XDB_W_FILE_EMPTY || status == XDB_W_NO_MORE_KEYS) << status;
        return out;
    }

    // Builds the expected content without the tree. For a unique tag the first record of a key
    // wins, as it does when key_insert refuses the later ones, so entries must be passed in record
    // order.
    Model model_of(const std::vector<Entry>& entries, bool unique, bool descending)
    {
        Model model(TagOrder{tag_block()->key_type, static_cast<int32_t>(key_length), descending});
        for (const Entry& e : entries)
            if (!unique || model.find(e.first) == model.end())
                model.emplace(e.first, e.second);
        return model;
    }

    static std::vector<Entry> entries_in(const Model& model)
    {
        return std::vector<Entry>(model.begin(), model.end());
    }
};

// The small counts sit on page boundaries: four 100-byte keys fill a page, so 4 and 5 entries fall
// on either side of the first split. The row with one distinct value leaves only the record number
// to tell 3000 entries apart.
const Case cases[] = {
    {"C empty", 'C', 100, 1, 0, 1},
    {"C one key", 'C', 100, 1, 1, 1},
    {"C a page's worth", 'C', 100, 1, 4, 100},
    {"C a page and one", 'C', 100, 1, 5, 100},
    {"C many pages", 'C', 100, 1, 3000, 100000},
    {"C many equal keys", 'C', 100, 1, 2000, 3},
    {"C descending", 'C' | TAG_OPTION_DESCENDING, 100, 1, 2500, 700},
    {"C unique", 'C' | TAG_OPTION_UNIQUE, 100, 1, 2500, 400},
    {"C unique descending, 2-block pages", 'C' | TAG_OPTION_UNIQUE | TAG_OPTION_DESCENDING, 10, 2, 5000, 1200},
    {"C short keys, all equal", 'C', 8, 1, 3000, 1},
    {"N ascending", 'N', 12, 1, 4000, 100000},
    {"N unique descending", 'N' | TAG_OPTION_UNIQUE | TAG_OPTION_DESCENDING, 12, 1, 4000, 900},
    {"N a page's worth", 'N', 12, 1, 31, 100000},
    {"D descending", 'D' | TAG_OPTION_DESCENDING, 8, 1, 4000, 50},
    {"D unique", 'D' | TAG_OPTION_UNIQUE, 8, 1, 4000, 3000},
};

TEST_F(BtreeBulk, EqualsInsertionAndTakesChangesAfter)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The type letter occupies the low seven bits and the TAG_OPTION_* bits lie above it, so
        // the mask recovers the letter.
        type = static_cast<char>(c.options & 0x7F);
        const bool unique = (c.options & TAG_OPTION_UNIQUE) != 0;
        const bool descending = (c.options & TAG_OPTION_DESCENDING) != 0;
        make(c.options, c.length, c.blocks, "FIELD");
        std::vector<Entry> entries = entries_of(c.entries, c.distinct);
        ASSERT_EQ(tag_block()->keys_per_page > 0, true);
        for (const Entry& e : entries) {
            std::vector<uint8_t> key = e.first;
            key.push_back(0);
            Status status = key_insert(tag, key.data(), e.second);
            // A unique tag turns away the second and later records of a key. The walk below then
            // holds the first record of each, which is what the bulk build has to arrive at from
            // the full list.
            ASSERT_TRUE(status == 0 || (unique && status == XDB_W_ALREADY_EXISTS)) << status;
        }
        std::vector<Entry> inserted = walk();

        // A new empty tag is needed here, because key_bulk_build refuses one that already holds
        // keys.
        make(c.options, c.length, c.blocks, "FIELD");
        // The entries go in by record number and not by key, so ordering them, and dropping
        // repeats for a unique tag, is left to key_bulk_build.
        std::vector<uint8_t> bytes = packed(entries);
        ASSERT_EQ(key_bulk_build(tag, bytes.data(), static_cast<uint32_t>(entries.size())), 0);
        expect_sound();
        std::vector<Entry> built = walk();
        ASSERT_EQ(built.size(), inserted.size());
        EXPECT_TRUE(built == inserted);
        // And the same after the file is written and read again.
        (void)bytes_after_close();
        expect_sound();
        EXPECT_TRUE(walk() == inserted);

        // Deletions of every third entry, then insertions of new records.
        Model model = model_of(entries, unique, descending);
        // Checks the model against the tree before the model becomes the reference for the changes
        // that follow.
        EXPECT_TRUE(entries_in(model) == inserted);
        // A snapshot, so that erasing from the model does not disturb the choice of every third
        // entry.
        std::vector<Entry> present = entries_in(model);
        for (size_t i = 0; i < present.size(); i += 3) {
            std::vector<uint8_t> key = present[i].first;
            key.push_back(0);
            // Accepts warnings as well as 0: in the row with one key, the first deletion empties
            // the tag, which key_delete reports with a status of its own.
            ASSERT_EQ(key_delete(tag, key.data(), present[i].second) >= 0, true);
            // Erasing by key would drop the whole run of equal keys, so the run is searched for
            // the one record that left the tree.
            auto range = model.equal_range(present[i].first);
            for (auto it = range.first; it != range.second; ++it)
                if (it->second == present[i].second) {
                    model.erase(it);
                    break;
                }
        }
        expect_sound();
        // Record numbers continue above those already used, so a tag that is not unique can never
        // meet the same key and record twice. The 50 extra values mix new keys with present ones:
        // with distinct = 3, values run from 0 to 52.
        for (uint32_t r = c.entries + 1; r <= c.entries + 600; ++r) {
            Key k = key_of((r * 104729u) % (c.distinct + 50));
            std::vector<uint8_t> key = k;
            key.push_back(0);
            Status status = key_insert(tag, key.data(), r);
            // Looked up after the insertion, but the model is not changed until further down, so
            // this still tells whether the key was there beforehand.
            bool held = model.find(k) != model.end();
            if (unique && held) {
                ASSERT_EQ(status, XDB_W_ALREADY_EXISTS);
            } else {
                ASSERT_EQ(status, 0);
                model.emplace(k, r);
            }
        }
        expect_sound();
        EXPECT_TRUE(walk() == entries_in(model));
    }
}

// Keys of every stored form, those of other writers included, and keys that
// share their first bytes: the built tree walks in the comparison's order,
// equal keys in record order.
struct FormCase {
    const char* name;
    uint32_t options;
    int32_t length;
    std::vector<Key> values;
};

// Brings a helper's result to the exact stored size, cutting what is too long and filling with
// zeros what is too short.
Key
sized(std::vector<uint8_t> key, size_t length)
{
    key.resize(length);
    return key;
}

std::vector<Key>
number_values()
{
    std::vector<Key> values;
    // Values of equal size and opposite sign, such as 1e25 and -1e25, catch an order that looks at
    // magnitude alone; 99.99 beside 100.0 and 3.0 beside 30.0 catch one that looks at digits
    // alone.
    for (double v : {0.0, 1.0, -1.0, 0.5, -0.5, 0.000125, -0.000125, 12345678.91, -12345678.91, 1e19, -1e19, 1e25,
                     -1e25, 99.99, 100.0, -100.0, 3.0, 30.0, -3.0})
        values.push_back(sized(number_key(v), NUMERIC_KEY_SIZE));
    // Zero as other writers store it, a negative printing as zero, and
    // digit counts beside the sign in byte 1.
    Key other_zero(NUMERIC_KEY_SIZE, 0);
    other_zero[0] = 0x34;
    other_zero[1] = 0x01;
    values.push_back(other_zero);
    Key negative_zero = other_zero;
    negative_zero[0] = 0x2E;
    negative_zero[1] = 0x81;
    values.push_back(negative_zero);
    // Only byte 1 is replaced, so the digits stay as number_key wrote them for 42 and the
    // comparison has to cope with the changed byte.
    Key counted = sized(number_key(42.0), NUMERIC_KEY_SIZE);
    counted[1] = 0x02;
    values.push_back(counted);
    Key counted_negative = sized(number_key(-42.0), NUMERIC_KEY_SIZE);
    counted_negative[1] = 0x82;
    values.push_back(counted_negative);
    return values;
}

std::vector<Key>
date_values()
{
    std::vector<Key> values;
    // 0.0 and -0.0 are equal as doubles although their bit patterns differ, and the fractional and
    // very large values go beyond ordinary whole days.
    for (double day : {2451545.0, 2451546.0, 0.0, -0.0, -1.0, -2451545.0, 1.0e100, 0.5, 2451545.5, 1721426.0})
        values.push_back(sized(date_key(day), DATE_KEY_SIZE));
    return values;
}

std::vector<Key>
text_values()
{
    std::vector<Key> values;
    for (const char* text : {"ABCDEFGH1", "ABCDEFGH0", "ABCDEFGH", "ABCDEFGH\xE4", "ABCDEFG", "\xFFZ", "a", " ",
                             "ABCDEFGH1234567890AB", "ABCDEFGH1234567890AA", "ABCDEFGI"}) {
        // Blanks fill the rest of the key, so no text may exceed 20 characters; the two longest
        // have exactly 20 and differ in the last one. Most of the others part only at or after the
        // ninth byte.
        Key key(20, ' ');
        std::memcpy(key.data(), text, std::strlen(text));
        values.push_back(key);
    }
    return values;
}

TEST_F(BtreeBulk, OrdersEveryKeyFormAsTheComparison)
{
    const FormCase cases[] = {
        {"N", 'N', 12, number_values()},
        {"N descending", 'N' | TAG_OPTION_DESCENDING, 12, number_values()},
        {"N unique", 'N' | TAG_OPTION_UNIQUE, 12, number_values()},
        {"D", 'D', 8, date_values()},
        {"D descending unique", 'D' | TAG_OPTION_DESCENDING | TAG_OPTION_UNIQUE, 8, date_values()},
        {"C", 'C', 20, text_values()},
        {"C descending", 'C' | TAG_OPTION_DESCENDING, 20, text_values()},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.options, c.length, 1, "FIELD");
        ASSERT_EQ(key_length, c.values.front().size());
        std::vector<Entry> entries;
        const uint32_t count = 3000;
        // The multiplier is a prime larger than each list, so the index passes through every value
        // before it repeats. Eleven texts over 3000 records give about 272 entries each, enough
        // for runs of equal keys across many pages.
        for (uint32_t r = 1; r <= count; ++r)
            entries.emplace_back(c.values[(r * 7919u) % c.values.size()], r);
        std::vector<uint8_t> bytes = packed(entries);
        ASSERT_EQ(key_bulk_build(tag, bytes.data(), count), 0);
        expect_sound();
        // The expected order comes from the comparison in TagOrder, while the walk is matched byte
        // for byte. Where two stored forms compare equal, a unique tag must therefore keep the
        // form that belongs to the lowest record.
        Model model = model_of(entries, (c.options & TAG_OPTION_UNIQUE) != 0, (c.options & TAG_OPTION_DESCENDING) != 0);
        EXPECT_TRUE(walk() == entries_in(model));
    }
}

TEST_F(BtreeBulk, RefusesATagThatHoldsKeys)
{
    make('C', 20);
    ASSERT_EQ(insert("A", 1), 0);
    // One well-formed entry, record 2 with a blank key, so the refusal can only come from the key
    // already in the tag. The walk afterwards shows that record 1 is still the sole entry.
    std::vector<uint8_t> bytes(4 + key_length, ' ');
    put_u32le(bytes.data(), 2);
    EXPECT_EQ(key_bulk_build(tag, bytes.data(), 1), XDB_E_CORRUPTED);
    std::vector<Entry> after = walk();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].second, 1u);
    expect_sound();
}

}  // namespace
}  // namespace xdbtest
