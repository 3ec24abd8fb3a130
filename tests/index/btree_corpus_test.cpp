// Trees written by other programs: walks in both directions, the tolerant
// checker, a search for every key, the keys against the table's records,
// and copies that take a few hundred insertions and deletions.
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "btree_support.h"
#include "table/table.h"

using namespace xdbtest;

namespace {

// The entries of a tag by a forward walk.
std::vector<std::pair<Key, uint32_t>>
walk_forward(int32_t tag, size_t key_length)
{
    std::vector<std::pair<Key, uint32_t>> entries;
    Key key(key_length + 1, 0);
    uint32_t record = 0;
    Status status = key_go_first(tag, key.data(), &record);
    // The cap ends a walk that would circle for ever. The status is then still 0, so the check
    // after the loop reports it.
    while (status == 0 && entries.size() < 100000) {
        entries.push_back({Key(key.begin(), key.begin() + static_cast<long>(key_length)), record});
        status = key_go_next(tag, key.data(), &record);
    }
    EXPECT_TRUE(status == XDB_W_NO_MORE_KEYS || status == XDB_W_FILE_EMPTY) << status;
    return entries;
}

// Yields the entries from last to first. Unlike the forward walk it has no call that takes the
// tag, so it selects the tag and then steps on whatever CurrentTag is.
std::vector<std::pair<Key, uint32_t>>
walk_backward(int32_t tag, size_t key_length)
{
    std::vector<std::pair<Key, uint32_t>> entries;
    EXPECT_EQ(mdx_tag_select(tag), 0);
    // Drops any position left by an earlier walk. Without a path, the first step back lands on the
    // last key instead of on the one before the old position.
    CurrentTag->path_top = -1;
    Key key(key_length + 1, 0);
    uint32_t record = 0;
    Status status = key_step_previous(key.data(), &record);  // the last key
    while (status == 0 && entries.size() < 100000) {
        entries.push_back({Key(key.begin(), key.begin() + static_cast<long>(key_length)), record});
        status = key_step_previous(key.data(), &record);
    }
    // Running off the front has its own status, different from the one that ends a forward walk.
    EXPECT_TRUE(status == KEY_BEFORE_FIRST || status == XDB_W_FILE_EMPTY) << status;
    return entries;
}

// Gives an empty string for a sound tag, and otherwise the status followed by the checker's text,
// so that comparing with "" prints the fault itself.
std::string
checked(int32_t tag, int32_t strength)
{
    char text[200] = {};
    Status status = mdx_tag_verify(tag, strength, text, sizeof text);
    return status == 0 ? "" : std::to_string(status) + " " + text;
}

class BtreeCorpus : public EngineFixture {};

TEST_F(BtreeCorpus, WalksSearchesAndTheCheckerOnEveryTag)
{
    int tags_seen = 0;
    int tags_matching_records = 0;
    for (const std::string& path : corpus_indexes()) {
        SCOPED_TRACE(path);
        int32_t index = -1;
        // Zero or a positive status counts as opened; negative ones are errors.
        ASSERT_GE(mdx_open(&index, path.c_str(), OPEN_READ_ONLY | OPEN_SHARED), 0);
        std::string table_path = table_of(path);
        // Stays -1 when the index has no table beside it; the records check and the closing of the
        // table are then skipped.
        int32_t table = -1;
        uint8_t memo = 0;
        if (!table_path.empty())
            ASSERT_GE(dbf_open(&table, table_path.c_str(), OPEN_READ_ONLY | OPEN_SHARED | 2, &memo), 0);
        // The tag count is read through CurrentIndex, so this index has to be the selected one
        // after the table has been opened.
        ASSERT_EQ(mdx_select(index), 0);
        const uint16_t count = CurrentIndex->tag_count;
        for (int32_t t = 1; t <= count; ++t) {
            int32_t tag = -1;
            ASSERT_EQ(mdx_tag_open_by_number(&tag, index, t), 0);
            const IndexTag* block = CurrentTag;
            SCOPED_TRACE(block->name);
            ++tags_seen;
            const size_t key_length = block->key_length;
            EXPECT_EQ(checked(tag, VERIFY_TOLERANT), "");

            auto forward = walk_forward(tag, key_length);
            auto backward = walk_backward(tag, key_length);
            // Records are compared along with keys, so a run of equal keys must also come back in
            // exactly the opposite order.
            std::reverse(backward.begin(), backward.end());
            EXPECT_EQ(forward, backward);
            // Equal neighbours are allowed, hence at most 0 and not below it. The block goes along
            // because the order belongs to the tag. With no entries, or just one, the loop does
            // not run.
            for (size_t i = 1; i < forward.size(); ++i)
                EXPECT_LE(btree_compare(block, forward[i - 1].first.data(), forward[i].first.data(),
                                        block->key_length),
                          0);
            for (const auto& [k, record] : forward) {
                Key key = k;
                key.push_back(0);
                // For SEARCH_RECORD the number is input as well as output: among equal keys the
                // search must stop at this very record.
                uint32_t r = record;
                EXPECT_EQ(key_search(tag, key.data(), &r, SEARCH_RECORD), 0);
                EXPECT_EQ(r, record);
                // SEARCH_EQUAL is asked for the key alone. With duplicates it may stop at another
                // record, so the record it returns is not checked.
                r = 0;
                EXPECT_EQ(key_search(tag, key.data(), &r, SEARCH_EQUAL), 0);
            }

            if (table >= 0) {
                char text[200] = {};
                Status status = mdx_tag_verify_records(tag, table, VERIFY_DELETED_RECORDS, text, sizeof text);
                // One tag of SYMLIST is out of step with its table: it holds
                // no keys for the table's four records.
                if (std::string(block->name) == "__OPHIST") {
                    EXPECT_EQ(status, XDB_E_CORRUPTED);
                    EXPECT_NE(std::string(text).find("missing from the tag"), std::string::npos) << text;
                } else {
                    EXPECT_EQ(status, 0) << text;
                    ++tags_matching_records;
                }
            }
        }
        EXPECT_EQ(mdx_close(index), 0);
        if (table >= 0)
            EXPECT_EQ(dbf_close(table), 0);
    }
    // The totals guard against a corpus that is not found: with no files, the loops above would
    // pass without checking anything. The second total is one lower because of __OPHIST.
    EXPECT_EQ(tags_seen, 21);
    EXPECT_EQ(tags_matching_records, 20);
}

// A record's key removed from a copy, and a key that no record makes,
// are both named by the records check.
TEST_F(BtreeCorpus, RecordsCheckNamesTheRecord)
{
    // Only the index is copied, since the table is just read and can stay in the corpus.
    TempDir dir;
    const std::string base = "plc-project/XUTILS/listen/XR000001";
    copy_file(corpus(base + ".MDX"), dir.file("XR000001.MDX"));
    int32_t table = -1, index = -1, tag = -1;
    uint8_t memo = 0;
    ASSERT_GE(dbf_open(&table, corpus(base + ".DBF").c_str(), OPEN_READ_ONLY | OPEN_SHARED | 2, &memo), 0);
    ASSERT_GE(mdx_open(&index, dir.file("XR000001.MDX").c_str(), 0), 0);
    ASSERT_EQ(mdx_tag_open_by_name(&tag, index, "TAG_USEDOP"), 0);
    auto entries = walk_forward(tag, CurrentTag->key_length);
    ASSERT_GE(entries.size(), 2u);
    char text[200] = {};
    // The copy must agree with its table at the start, or the failures below could not be put down
    // to the changes made here.
    ASSERT_EQ(mdx_tag_verify_records(tag, table, 0, text, sizeof text), 0) << text;

    Key removed = entries[1].first;
    removed.push_back(0);
    ASSERT_EQ(key_delete(tag, removed.data(), entries[1].second), 0);
    EXPECT_EQ(mdx_tag_verify_records(tag, table, 0, text, sizeof text), XDB_E_CORRUPTED);
    EXPECT_EQ(std::string(text), "the key of record " + std::to_string(entries[1].second) + " is missing from the tag");
    // Putting the key back returns the tag to agreement, so the next failure can only come from
    // the extra entry.
    ASSERT_EQ(key_insert(tag, removed.data(), entries[1].second), 0);
    ASSERT_EQ(mdx_tag_verify_records(tag, table, 0, text, sizeof text), 0) << text;

    ASSERT_EQ(key_insert(tag, text_key("ZZZ", CurrentTag->key_length).data(), 3), 0);
    EXPECT_EQ(mdx_tag_verify_records(tag, table, 0, text, sizeof text), XDB_E_CORRUPTED);
    EXPECT_EQ(std::string(text), "the entry of record 3 is not the key of that record");
    EXPECT_EQ(mdx_close(index), 0);
    EXPECT_EQ(dbf_close(table), 0);
}

// Copies of every file take a few hundred insertions and deletions per tag
// and stay sound, with every key found.
TEST_F(BtreeCorpus, CopiesTakeInsertionsAndDeletions)
{
    TempDir dir;
    // A fixed seed repeats the same steps on each run. The generator's output is used through
    // plain remainders, so it does not depend on a library's distributions.
    std::mt19937 random(7);
    int changed_tags = 0;
    for (const std::string& path : corpus_indexes()) {
        SCOPED_TRACE(path);
        // The number of tags done so far goes in front of the name, to keep files of the same name
        // from different directories apart.
        std::string copy = dir.file(std::to_string(changed_tags) + std::filesystem::path(path).filename().string());
        copy_file(path, copy);
        int32_t index = -1;
        ASSERT_GE(mdx_open(&index, copy.c_str(), 0), 0);
        const uint16_t count = CurrentIndex->tag_count;
        for (int32_t t = 1; t <= count; ++t) {
            int32_t tag = -1;
            ASSERT_EQ(mdx_tag_open_by_number(&tag, index, t), 0);
            const IndexTag* block = CurrentTag;
            SCOPED_TRACE(block->name);
            const size_t key_length = block->key_length;
            const uint8_t type = block->key_type;
            const bool unique = (block->flags & TAG_UNIQUE) != 0;
            Model model(TagOrder{type, block->key_length, (block->flags & TAG_DESCENDING) != 0});
            // The tag's existing entries go in first, in walk order, so the model starts out equal
            // to the tree before anything changes.
            for (const auto& entry : walk_forward(tag, key_length))
                model.insert(entry);

            // Numbers run from -1000 to 999. Other keys get one to six characters from '0' to 'Z'
            // and blanks after them, never more than the key holds. The small ranges make repeated
            // keys likely.
            auto new_key = [&]() {
                Key key(key_length, ' ');
                if (type == 'F') {
                    key = number_key(static_cast<double>(random() % 2000) - 1000.0);
                    key.resize(key_length);
                } else {
                    size_t length = 1 + random() % std::min<size_t>(key_length, 6);
                    for (size_t i = 0; i < length; ++i)
                        key[i] = static_cast<uint8_t>('0' + random() % 43);
                }
                return key;
            };
            for (int step = 0; step < 400; ++step) {
                // The first 150 steps all insert, so the tree grows before deletions begin; the
                // other 250 choose either with about equal chance.
                bool inserting = step < 150 || random() % 2 == 0;
                if (inserting) {
                    Key k = new_key();
                    uint32_t record = 1000 + random() % 500;
                    auto [lo, hi] = model.equal_range(k);
                    // A unique tag refuses an equal key whatever its record, while any other tag
                    // refuses only the same key with the same record. Records come from 1000 to
                    // 1499, so such a pair can turn up again.
                    bool exists = unique ? lo != hi
                                         : std::any_of(lo, hi, [&](const auto& e) { return e.second == record; });
                    Key buffer = k;
                    buffer.push_back(0);
                    ASSERT_EQ(key_insert(tag, buffer.data(), record), exists ? XDB_W_ALREADY_EXISTS : 0);
                    if (!exists)
                        model.insert({k, record});
                } else if (!model.empty()) {
                    auto it = model.begin();
                    std::advance(it, static_cast<long>(random() % model.size()));
                    // Key and record are copied out first, because erasing the entry invalidates
                    // the iterator.
                    Key buffer = it->first;
                    buffer.push_back(0);
                    uint32_t record = it->second;
                    model.erase(it);
                    // The model has already lost the entry, so if it is empty now, this deletion
                    // took the tree's last key and must report XDB_W_FILE_EMPTY.
                    ASSERT_EQ(key_delete(tag, buffer.data(), record), model.empty() ? XDB_W_FILE_EMPTY : 0);
                }
            }
            EXPECT_EQ(checked(tag, VERIFY_TOLERANT), "");
            auto entries = walk_forward(tag, key_length);
            // Has to stop the test on a mismatch, because the loop below advances expected once
            // per entry and would run past the model's end.
            ASSERT_EQ(entries.size(), model.size());
            auto expected = model.begin();
            for (const auto& [k, record] : entries) {
                // Keys are matched by the tag's comparison and not by bytes, but records must
                // agree exactly, which also checks the order within a run of equal keys.
                EXPECT_EQ(btree_compare(block, k.data(), expected->first.data(), block->key_length), 0);
                EXPECT_EQ(record, expected->second);
                Key key = k;
                key.push_back(0);
                uint32_t r = record;
                EXPECT_EQ(key_search(tag, key.data(), &r, SEARCH_RECORD), 0);
                EXPECT_EQ(r, record);
                ++expected;
            }
            ++changed_tags;
        }
        EXPECT_EQ(mdx_close(index), 0);
        // Closed and opened again, the changes are in the file.
        ASSERT_GE(mdx_open(&index, copy.c_str(), OPEN_READ_ONLY), 0);
        for (int32_t t = 1; t <= count; ++t) {
            int32_t tag = -1;
            ASSERT_EQ(mdx_tag_open_by_number(&tag, index, t), 0);
            EXPECT_EQ(checked(tag, VERIFY_TOLERANT), "") << CurrentTag->name;
        }
        EXPECT_EQ(mdx_close(index), 0);
    }
    EXPECT_EQ(changed_tags, 21);
}

}  // namespace
