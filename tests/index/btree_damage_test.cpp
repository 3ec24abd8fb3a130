// Damaged trees: the checker names each fault under the strength that must
// refuse it, and walks and searches over the damage end with a status,
// never an endless loop or a read outside a page.
#include <functional>

#include <gtest/gtest.h>

#include "btree_support.h"

using namespace xdbtest;

namespace {

// Wide keys keep the tree small but deep. An entry is a four-byte number and a 100-byte key, 104
// bytes in all, and with four to a page twenty keys are enough for three levels.
constexpr int32_t WIDE_KEY = 100;
constexpr size_t WIDE_ENTRY = 104;
constexpr int KEYS = 20;

// Two digits with a leading zero make text order the same as number order, so "09" sorts before
// "10".
std::string
key_text(int i)
{
    return (i < 10 ? "0" : "") + std::to_string(i);
}

// A three-level tree of the keys 01..20 (four keys per page), as bytes.
class BtreeDamage : public TagFixture {
public:
    // Never patched in place: each case and test damages a copy of these bytes, so no fault
    // carries over to the next.
    std::vector<uint8_t> pristine;
    uint32_t root = 0;
    std::vector<uint32_t> branches;  // children of the root
    std::vector<uint32_t> leaves;    // in key order

    // Builds the tree through the engine, closes it so that the file is complete, and then reads
    // the page numbers from the bytes. Cases can thus name pages by their place in the tree and
    // not by fixed numbers.
    void SetUp() override
    {
        TagFixture::SetUp();
        make('C', WIDE_KEY);
        for (int i = 1; i <= KEYS; ++i)
            ASSERT_EQ(insert(key_text(i), static_cast<uint32_t>(i)), 0);
        close();
        pristine = read_file(path);
        // Unit 4 holds the tag header, which begins with the number of the root page.
        root = u32_at(pristine, 4 * MDX_UNIT_SIZE);
        branches = page_image(pristine, root, WIDE_ENTRY, WIDE_KEY).numbers;
        // Branches are visited from left to right and so are their children, which is what puts
        // the leaves in key order.
        for (uint32_t b : branches)
            for (uint32_t leaf : page_image(pristine, b, WIDE_ENTRY, WIDE_KEY).numbers)
                leaves.push_back(leaf);
        // The cases index up to branches[1] and leaves[3], so a flatter tree has to stop the test
        // here.
        ASSERT_GE(branches.size(), 2u);
        ASSERT_GE(leaves.size(), 6u);
        ASSERT_EQ(page_image(pristine, leaves[0], WIDE_ENTRY, WIDE_KEY).numbers.back(), 0u);  // a leaf
    }

    // Byte offset of entry i in a page: the page number counts units, and entries follow the
    // header without gaps, so entry 1 starts 104 bytes after entry 0. The number comes first, a
    // record in a leaf or a child in a branch, and the key after it.
    static size_t entry(uint32_t page, uint32_t i) { return page * MDX_UNIT_SIZE + PAGE_HEADER_SIZE + i * WIDE_ENTRY; }
    static size_t key_at(uint32_t page, uint32_t i) { return entry(page, i) + ENTRY_NUMBER_SIZE; }

    std::vector<uint8_t> padded(const std::string& text)
    {
        std::vector<uint8_t> key(WIDE_KEY, ' ');
        std::copy(text.begin(), text.end(), key.begin());
        return key;
    }

    Status verify(int32_t strength, std::string* text)
    {
        char buffer[200] = {};
        Status status = mdx_tag_verify(tag, strength, buffer, sizeof buffer);
        *text = buffer;
        return status;
    }

    // Walks forward through the whole tag; the last status.
    Status walk()
    {
        std::vector<uint8_t> key(WIDE_KEY + 1, 0);
        uint32_t record = 0;
        Status status = key_go_first(tag, key.data(), &record);
        // A cycle among the pages would give status 0 for ever, so the steps are counted. Past 200
        // of them, for twenty keys, the walk gives up and returns 1, which the test takes as a
        // walk that did not end.
        for (int calls = 0; status == 0; ++calls) {
            if (calls > 10 * KEYS)
                return 1;  // far more keys than the file holds
            status = key_go_next(tag, key.data(), &record);
        }
        return status;
    }
};

// One kind of damage with what each strength must answer. Where tolerant is 0 and strict is not,
// the fault is a deviation that the tolerant check accepts.
struct DamageCase {
    const char* name;
    // Patches the pristine bytes (the fixture gives the page numbers).
    std::function<void(BtreeDamage&, std::vector<uint8_t>&)> damage;
    Status strict;
    Status tolerant;
    const char* fault;  // part of the strict checker's description
    Status walk;        // 0: any status that ends the walk
};

TEST_F(BtreeDamage, CheckerAndNavigation)
{
    // Most cases change a single number or byte. A count of 5 exceeds the four entries that fit.
    // Setting byte 2 of a count to 1 adds 65,536, which strict refuses, while the tolerant check
    // and the walk still get through. A '5' after a branch key's two digits leaves it above its
    // child's keys but no longer equal to the greatest of them.
    const DamageCase cases[] = {
        {"sound tree", [](BtreeDamage&, std::vector<uint8_t>&) {}, 0, 0, "", XDB_W_NO_MORE_KEYS},
        {"key count beyond the page",
         [](BtreeDamage& t, std::vector<uint8_t>& f) { put_u32le(&f[t.leaves[1] * MDX_UNIT_SIZE], 5); },
         XDB_E_CORRUPTED, XDB_E_CORRUPTED, "more than 4", XDB_E_CORRUPTED},
        {"count with high bits",
         [](BtreeDamage& t, std::vector<uint8_t>& f) { f[t.leaves[1] * MDX_UNIT_SIZE + 2] = 1; },
         XDB_E_CORRUPTED, 0, "above 65,535", XDB_W_NO_MORE_KEYS},
        {"child names the root",
         [](BtreeDamage& t, std::vector<uint8_t>& f) { put_u32le(&f[entry(t.branches[1], 0)], t.root); },
         XDB_E_CORRUPTED, XDB_E_CORRUPTED, "reached twice", XDB_E_CORRUPTED},
        {"child names itself",
         [](BtreeDamage& t, std::vector<uint8_t>& f) { put_u32le(&f[entry(t.root, 1)], t.root); },
         XDB_E_CORRUPTED, XDB_E_CORRUPTED, "reached twice", XDB_E_CORRUPTED},
        {"two entries name one leaf",
         [](BtreeDamage& t, std::vector<uint8_t>& f) { put_u32le(&f[entry(t.branches[0], 1)], t.leaves[0]); },
         XDB_E_CORRUPTED, XDB_E_CORRUPTED, "reached twice", XDB_E_CORRUPTED},
        {"child outside the file",
         [](BtreeDamage& t, std::vector<uint8_t>& f) { put_u32le(&f[entry(t.branches[0], 1)], 99999); },
         XDB_E_CORRUPTED, XDB_E_CORRUPTED, "outside the file", XDB_E_CORRUPTED},
        {"child in the file header",
         [](BtreeDamage& t, std::vector<uint8_t>& f) { put_u32le(&f[entry(t.branches[0], 1)], 2); },
         XDB_E_CORRUPTED, XDB_E_CORRUPTED, "outside the file", XDB_E_CORRUPTED},
        {"child is the tag header",
         [](BtreeDamage& t, std::vector<uint8_t>& f) { put_u32le(&f[entry(t.branches[0], 1)], 4); },
         XDB_E_CORRUPTED, XDB_E_CORRUPTED, "reached twice", 0},
        {"keys out of order in a leaf",
         [](BtreeDamage& t, std::vector<uint8_t>& f) { f[key_at(t.leaves[2], 0) + 1] = '9'; },
         XDB_E_CORRUPTED, XDB_E_CORRUPTED, "out of order", XDB_W_NO_MORE_KEYS},
        {"a key above every other in a leaf",
         [](BtreeDamage& t, std::vector<uint8_t>& f) { f[key_at(t.leaves[2], 1)] = 0xFF; },
         XDB_E_CORRUPTED, XDB_E_CORRUPTED, "out of order", XDB_W_NO_MORE_KEYS},
        {"keys out of order across leaves",
         [](BtreeDamage& t, std::vector<uint8_t>& f) { f[key_at(t.leaves[3], 0)] = '0'; },
         XDB_E_CORRUPTED, XDB_E_CORRUPTED, "out of order", XDB_E_CORRUPTED},
        {"branch key below its child's keys",
         [](BtreeDamage& t, std::vector<uint8_t>& f) {
             // The first leaf also holds keys above "01", so this separator no longer covers its
             // child. A forward walk does not depend on it and still reaches the end.
             std::vector<uint8_t> k = t.padded("01");
             std::copy(k.begin(), k.end(), f.begin() + static_cast<long>(key_at(t.branches[0], 0)));
         },
         XDB_E_CORRUPTED, XDB_E_CORRUPTED, "branch key", XDB_W_NO_MORE_KEYS},
        {"branch key bounding its child",
         [](BtreeDamage& t, std::vector<uint8_t>& f) { f[key_at(t.branches[0], 0) + 2] = '5'; },
         XDB_E_CORRUPTED, 0, "differs from the greatest", XDB_W_NO_MORE_KEYS},
        {"last leaf below half",
         [](BtreeDamage& t, std::vector<uint8_t>& f) {
             // The number after the last key is 0 in a leaf and a child in a branch. With the
             // count cut to 1, that place is entry 1, so its old record number has to be cleared
             // or the page would pass for a branch.
             uint32_t last = t.leaves.back();
             put_u32le(&f[last * MDX_UNIT_SIZE], 1);
             put_u32le(&f[entry(last, 1)], 0);
         },
         XDB_E_CORRUPTED, 0, "fewer than 2", XDB_W_NO_MORE_KEYS},
        {"empty leaf below the root",
         [](BtreeDamage& t, std::vector<uint8_t>& f) {
             // With no keys, the closing number is the one in entry 0; clearing it keeps the page
             // a leaf, so the emptiness is the fault that gets found.
             put_u32le(&f[t.leaves[1] * MDX_UNIT_SIZE], 0);
             put_u32le(&f[entry(t.leaves[1], 0)], 0);
         },
         XDB_E_CORRUPTED, XDB_E_CORRUPTED, "empty leaf", XDB_E_CORRUPTED},
        {"leaves at different depths",
         [](BtreeDamage& t, std::vector<uint8_t>& f) { put_u32le(&f[entry(t.root, 0)], t.leaves[0]); },
         XDB_E_CORRUPTED, XDB_E_CORRUPTED, "different depth", 0},
        {"record number 0",
         [](BtreeDamage& t, std::vector<uint8_t>& f) { put_u32le(&f[entry(t.leaves[2], 1)], 0); },
         XDB_E_CORRUPTED, XDB_E_CORRUPTED, "record number 0", XDB_W_NO_MORE_KEYS},
        {"free list into the tree",
         [](BtreeDamage& t, std::vector<uint8_t>& f) {
             // The counter is set along with the head, so that the list itself looks plausible and
             // the fault is its page also being in the tree.
             put_u32le(&f[MDX_HDR_FREE_HEAD], t.leaves[0]);
             put_u32le(&f[MDX_HDR_UNITS_AVAILABLE], 1);
         },
         XDB_E_CORRUPTED, XDB_E_CORRUPTED, "reached twice", XDB_W_NO_MORE_KEYS},
        {"free list counter without a list",
         [](BtreeDamage&, std::vector<uint8_t>& f) { put_u32le(&f[MDX_HDR_UNITS_AVAILABLE], 3); },
         XDB_E_CORRUPTED, 0, "header counts 3", XDB_W_NO_MORE_KEYS},
        {"free list that loops",
         [](BtreeDamage&, std::vector<uint8_t>& f) {
             // Two units are added at the end of the file and linked to each other. The header's
             // file size grows with them, so both links stay inside the file, and the counter of 2
             // matches the two pages; only following the list shows the loop.
             uint32_t end = u32_at(f, MDX_HDR_FILE_UNITS);
             f.resize((end + 2) * MDX_UNIT_SIZE, 0);
             put_u32le(&f[MDX_HDR_FILE_UNITS], end + 2);
             put_u32le(&f[end * MDX_UNIT_SIZE + PAGE_LINK], end + 1);
             put_u32le(&f[(end + 1) * MDX_UNIT_SIZE + PAGE_LINK], end);
             put_u32le(&f[MDX_HDR_FREE_HEAD], end);
             put_u32le(&f[MDX_HDR_UNITS_AVAILABLE], 2);
         },
         XDB_E_CORRUPTED, XDB_E_CORRUPTED, "free page", XDB_W_NO_MORE_KEYS},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts again from the undamaged bytes. The file on disk is closed at this point, by
        // SetUp or by the end of the previous round.
        std::vector<uint8_t> file = pristine;
        c.damage(*this, file);
        write_file(path, file);
        open();
        std::string strict;
        std::string tolerant;
        EXPECT_EQ(verify(VERIFY_STRICT, &strict), c.strict) << strict;
        EXPECT_EQ(verify(VERIFY_TOLERANT, &tolerant), c.tolerant) << tolerant;
        // The fault is named by the first strength that refuses it for
        // that reason (strict may find an earlier fault of its own).
        EXPECT_TRUE(strict.find(c.fault) != std::string::npos || tolerant.find(c.fault) != std::string::npos)
            << strict << " / " << tolerant;

        // Navigation is tried even after the checker has refused the tree, since a caller may walk
        // a tag without verifying it first.
        Status walked = walk();
        EXPECT_NE(walked, 1) << "the walk did not end";
        if (c.walk != 0)
            EXPECT_EQ(walked, c.walk);
        // Shared and direct, each step finds its place again by the key it
        // stood on: the walk ends there too.
        ASSERT_EQ(mdx_close(index), 0);
        open(OPEN_SHARED | OPEN_DIRECT);
        EXPECT_NE(walk(), 1) << "the shared walk did not end";
        // Every search ends, whatever it finds.
        for (int i = 0; i <= KEYS + 1; ++i)
            for (int32_t mode : {1, 2, 11, 15}) {
                // The keys run from "00" to "21", one below and one above those in the tree. The
                // result is dropped because returning at all is what counts here.
                Found found = search(key_text(i), mode, static_cast<uint32_t>(i));
                (void)found;
            }
        // Closed so that the next case can write its own bytes to the same path.
        ASSERT_EQ(mdx_close(index), 0);
    }
}

// Separators that only bound their subtrees still lead every search to its
// key, and insertions and deletions keep such a tree sound.
TEST_F(BtreeDamage, BoundingSeparatorsStillFindEveryKey)
{
    std::vector<uint8_t> file = pristine;
    // The first digit after "03" changes from a blank to '5'. The separator "035" is still not
    // below "03" and still below "04", so each search goes down the same way as before. The loop
    // covers as many keys as the page's count gives.
    for (uint32_t b : {branches[0], branches[1]})
        for (uint32_t i = 0; i < u32_at(file, b * MDX_UNIT_SIZE); ++i)
            file[key_at(b, i) + 2] = '5';  // "03" becomes "035"
    write_file(path, file);
    open();
    // Tolerant, because the strict check wants each separator to equal the greatest key below it.
    expect_sound(VERIFY_TOLERANT);
    for (int i = 1; i <= KEYS; ++i) {
        Found found = search(key_text(i), SEARCH_EQUAL);
        EXPECT_EQ(found.status, 0) << i;
        EXPECT_EQ(found.record, static_cast<uint32_t>(i));
    }
    // Ten deletions followed by twenty insertions make pages shrink and then grow while the
    // altered separators are still in the branches.
    for (int i = 1; i <= KEYS; i += 2)
        ASSERT_EQ(erase(key_text(i), static_cast<uint32_t>(i)), 0) << i;
    for (int i = 21; i <= 40; ++i)
        ASSERT_EQ(insert(key_text(i), static_cast<uint32_t>(i)), 0) << i;
    expect_sound(VERIFY_TOLERANT);
    // Visits just the keys that remain: the even ones up to 20, then each from 21 to 40. The step
    // is 2 below 20 and 1 from there on.
    for (int i = 2; i <= 40; i += (i < KEYS ? 2 : 1))
        EXPECT_EQ(search(key_text(i), SEARCH_EQUAL).record, static_cast<uint32_t>(i)) << i;
}

}  // namespace
