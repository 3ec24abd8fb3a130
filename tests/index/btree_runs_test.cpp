// Long runs of equal keys. On a tag that is not unique a key goes in after
// every key equal to it; for a record that the tag can hold no entry of,
// insertion finds that place through the branch pages instead of walking
// the run. Both ways must build the same file byte for byte: each case runs
// one sequence of insertions and deletions twice, once with the tag's
// record bound withheld before every step (the run is walked, as for a
// record the tag may hold already) and once with the bound in use, and
// compares the results, the files, the order of the entries with a
// std::multimap model, and the strict checker.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "btree_support.h"

using namespace xdbtest;

namespace {

struct Case {
    const char* name;
    uint32_t options;    // key type letter and TAG_OPTION_* bits
    int32_t key_length;  // for C tags
};

// C keys of length 100 in 512-byte pages give 4 keys per page: runs of a
// few hundred keys span many leaves and several branch levels.
const Case CASES[] = {
    {"C ascending", 'C', 100},
    {"C descending", 'C' | TAG_OPTION_DESCENDING, 100},
    {"C unique", 'C' | TAG_OPTION_UNIQUE, 100},
    {"C unique descending", 'C' | TAG_OPTION_UNIQUE | TAG_OPTION_DESCENDING, 100},
    {"C short keys", 'C', 6},
    {"N ascending", 'N', 12},
    {"N descending", 'N' | TAG_OPTION_DESCENDING, 12},
    {"D ascending", 'D', 8},
    {"D descending", 'D' | TAG_OPTION_DESCENDING, 8},
    {"D unique", 'D' | TAG_OPTION_UNIQUE, 8},
};

// One step of a sequence: insert or delete key number `key` (0 is the key
// of the long run; 1, 2 lie before it, 3, 4 after it) with a record number.
struct Step {
    bool insert;
    int key;
    uint32_t record;
    bool relearn = false;  // the bound and the order are learned again first
};

// The key of appended record r: mostly the run's key, with keys before and
// after it among them, so that the run has neighbours in the same leaves.
int
appended_key(uint32_t r)
{
    uint32_t i = r - 1;
    if (i % 11 == 5)
        return 3 + static_cast<int>(i % 2);
    return i % 7 == 3 ? 1 + static_cast<int>(i % 5 % 4) : 0;
}

// The record of the run's key nearest to r.
uint32_t
in_run(uint32_t r)
{
    while (appended_key(r) != 0)
        ++r;
    return r;
}

// The steps, and the number of the first one that puts a run out of record
// order.
std::vector<Step>
sequence(size_t* first_out_of_order)
{
    std::vector<Step> steps;
    uint32_t record = 0;
    for (int i = 0; i < 600; ++i) {
        ++record;
        steps.push_back({true, appended_key(record), record});
    }
    // The first, the last and entries in the middle of the run leave; absent
    // entries are asked for (another key's record, a record beyond all).
    for (uint32_t r : {in_run(1), in_run(2), 598u, in_run(300), in_run(301), in_run(150), in_run(451)})
        steps.push_back({false, 0, r});
    steps.push_back({false, 0, 4});  // record 4 has key 4
    steps.push_back({false, 0, 10000});
    // Entries the run holds already: in its middle, first and last.
    for (uint32_t r : {in_run(200), in_run(3), 597u})
        steps.push_back({true, 0, r});
    // Records that had other keys come back with the run's key (as a
    // rewritten record does): they go behind the run, out of record order.
    *first_out_of_order = steps.size() + 1;
    for (uint32_t r : {4u, 11u, 599u})
        steps.push_back({true, 0, r});
    // The order is learned again and found lost.
    steps.push_back({false, 0, in_run(450), true});
    // Appends again, behind the records that came back.
    for (int i = 0; i < 200; ++i)
        steps.push_back({true, i % 9 == 0 ? 4 : 0, ++record});
    // The run shrinks from its middle until its pages merge.
    for (uint32_t r = 100; r < 500; r += 3)
        steps.push_back({false, 0, r});
    for (int i = 0; i < 50; ++i)
        steps.push_back({true, 0, ++record});
    return steps;
}

class EqualKeyRuns : public TagFixture, public ::testing::WithParamInterface<Case> {
protected:
    char type = 'C';
    int ordered_steps = 0;

    Key stored(int key)
    {
        // Keys in value order 1 < 2 < 0 < 3 < 4.
        static const int rank[] = {3, 1, 2, 4, 5};
        int r = rank[key];
        if (type == 'N') {
            Key k = number_key(r * 10.5);
            k.resize(NUMERIC_KEY_SIZE);
            return k;
        }
        if (type == 'D') {
            Key k = date_key(2451000.0 + r);
            k.resize(DATE_KEY_SIZE);
            return k;
        }
        Key k(key_length, ' ');
        for (int i = 0; i < 3 && static_cast<size_t>(i) < key_length; ++i)
            k[static_cast<size_t>(i)] = static_cast<uint8_t>('A' + r);
        return k;
    }

    // Runs the steps on a new file; with `walk_runs` the tag's record bound
    // is withheld before every step. Hands back the results and the file.
    std::vector<uint8_t> run(const Case& c, bool walk_runs, std::vector<Status>& results, Model& model)
    {
        make(c.options, c.key_length, 1, "FIELD");
        const IndexTag* t = tag_block();
        const bool unique = (t->flags & TAG_UNIQUE) != 0;
        model = Model(TagOrder{t->key_type, t->key_length, (t->flags & TAG_DESCENDING) != 0});
        // Without withholding, the bound is worked out at the first insertion.
        tag_block()->walked_leaves = UINT32_MAX;
        size_t first_out_of_order = 0;
        for (const Step& step : sequence(&first_out_of_order)) {
            if (walk_runs) {
                tag_block()->bound_known = 0;
                tag_block()->walked_leaves = 0;
            } else if (step.relearn) {
                tag_block()->bound_known = 0;
                tag_block()->walked_leaves = UINT32_MAX;
            }
            if (!walk_runs && !unique && tag_block()->runs_ordered)
                ++ordered_steps;
            Key key = stored(step.key);
            Key buffer = key;
            buffer.push_back(0);
            Status status = step.insert ? key_insert(tag, buffer.data(), step.record)
                                        : key_delete(tag, buffer.data(), step.record);
            results.push_back(status);

            // The model: a duplicate goes behind the entries of its key.
            auto range = model.equal_range(key);
            auto held = range.first;
            while (held != range.second && held->second != step.record)
                ++held;
            if (step.insert) {
                bool refused = unique ? range.first != range.second : held != range.second;
                EXPECT_EQ(status, refused ? XDB_W_ALREADY_EXISTS : 0) << "insert " << step.record;
                if (!refused)
                    model.emplace(key, step.record);
            } else {
                if (unique && range.first != range.second && range.first->second != step.record)
                    held = range.second;
                EXPECT_EQ(status, held == range.second ? XDB_W_KEY_NOT_FOUND : 0) << "delete " << step.record;
                if (held != range.second)
                    model.erase(held);
            }
        }
        if (!walk_runs && !unique) {
            // The bound was in use; the ordered descent served the steps up
            // to the first record that came back out of order, and the
            // order is found lost when it is learned again.
            EXPECT_EQ(tag_block()->bound_known, 1);
            EXPECT_EQ(tag_block()->runs_ordered, 0);
            // The first step comes before the bound is learned.
            EXPECT_EQ(ordered_steps, static_cast<int>(first_out_of_order) - 1);
        }
        expect_sound();
        // The entries, in the tag's order, are those of the model.
        std::vector<std::pair<Key, uint32_t>> walked;
        std::vector<uint8_t> buffer(key_length + 1, 0);
        uint32_t record = 0;
        for (Status s = key_go_first(tag, buffer.data(), &record); s == 0;
             s = key_go_next(tag, buffer.data(), &record))
            walked.emplace_back(Key(buffer.begin(), buffer.begin() + static_cast<long>(key_length)), record);
        std::vector<std::pair<Key, uint32_t>> expected(model.begin(), model.end());
        EXPECT_EQ(walked == expected, true) << walked.size() << " entries walked, " << expected.size() << " expected";
        return bytes_after_close();
    }
};

TEST_P(EqualKeyRuns, BuildTheSameFileEitherWay)
{
    const Case& c = GetParam();
    type = static_cast<char>(c.options & 0x7F);
    SCOPED_TRACE(c.name);
    std::vector<Status> walked_results;
    std::vector<Status> results;
    Model walked_model(TagOrder{0, 1, false});
    Model model(TagOrder{0, 1, false});
    std::vector<uint8_t> walked_file = run(c, true, walked_results, walked_model);
    std::vector<uint8_t> file = run(c, false, results, model);
    EXPECT_EQ(results, walked_results);
    ASSERT_EQ(file.size(), walked_file.size());
    // The files have different names, which the header holds, and dates.
    for (std::vector<uint8_t>* f : {&file, &walked_file}) {
        std::fill_n(f->begin() + MDX_HDR_DATE, 3, 0);
        std::fill_n(f->begin() + MDX_HDR_TABLE_NAME, MDX_TABLE_NAME_WIDTH, 0);
        std::fill_n(f->begin() + MDX_HDR_DATE_AGAIN, 3, 0);
    }
    size_t differ = 0;
    while (differ < file.size() && file[differ] == walked_file[differ])
        ++differ;
    EXPECT_EQ(differ, file.size()) << "the files differ first at byte " << differ << " (page "
                                   << differ / MDX_UNIT_SIZE << ")";
}

INSTANTIATE_TEST_SUITE_P(Tags, EqualKeyRuns, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return "case" + std::to_string(info.index);
                         });

// A run of 3,000 equal keys in the file opened again (nothing is known of
// it then). After the first appends have paid for learning the bound and
// the order, 20 more appends read a handful of pages, and 21 deletions in
// the middle of the run those of a few descents each, where walking the run
// reads every leaf of it up to the entry (2,202 reads for the deletions).
class LongRun : public TagFixture {};

TEST_F(LongRun, AppendingAndDeletingReadFewPages)
{
    make('C', 10);
    std::vector<uint8_t> key = text_key("SAME", key_length);
    for (uint32_t r = 1; r <= 3000; ++r)
        ASSERT_EQ(key_insert(tag, key.data(), r), 0);
    close();
    open();
    for (uint32_t r = 3001; r <= 3050; ++r)
        ASSERT_EQ(key_insert(tag, key.data(), r), 0);
    FileFaults = FileFaultPlan{};
    FileFaults.active = true;
    for (uint32_t r = 3051; r <= 3070; ++r)
        ASSERT_EQ(key_insert(tag, key.data(), r), 0);
    uint32_t reads = FileFaults.calls[FILE_FAULT_READ];
    FileFaults = FileFaultPlan{};
    EXPECT_LE(reads, 20u) << "page reads for 20 appends";
    // Entries in the middle of the run leave, and entries there are found.
    FileFaults = FileFaultPlan{};
    FileFaults.active = true;
    for (uint32_t r = 1500; r < 1520; ++r)
        ASSERT_EQ(key_delete(tag, key.data(), r), 0);
    EXPECT_EQ(key_delete(tag, key.data(), 1510), XDB_W_KEY_NOT_FOUND);
    reads = FileFaults.calls[FILE_FAULT_READ];
    FileFaults = FileFaultPlan{};
    EXPECT_LE(reads, 300u) << "page reads for 21 deletions";
    EXPECT_EQ(key_insert(tag, key.data(), 1400), XDB_W_ALREADY_EXISTS);
    expect_sound();
}

}  // namespace
