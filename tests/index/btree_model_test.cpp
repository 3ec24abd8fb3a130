// Randomized insertions and deletions compared with a std::multimap model:
// every step's result, the position it leaves and the strict checker; at
// intervals a walk in each direction and every search mode; the file closed
// and opened again half way.
#include <cstdio>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "btree_support.h"

using namespace xdbtest;

namespace {

// One parameterized run. The low seven bits of options are the key type letter and the higher bits
// the tag options; a row that leaves out switches gets 0.
struct Config {
    const char* name;
    uint32_t options;
    int32_t key_length;  // for C tags
    int32_t blocks;
    int operations;
    // Below the target 70 steps in 100 insert, at or above it 35. The N and D unique rows with
    // target 2000 stay below it, since their generators give at most 801 and 701 different keys.
    size_t target;  // the tree hovers around this many entries
    uint32_t seed;
    uint32_t switches;  // of mdx_open
};

// The key and record matter with warnings too: compare_searches checks them for every status
// except XDB_W_FILE_EMPTY, while expect_current checks them for status 0.
struct Expect {
    Status status;
    Key key;
    uint32_t record;
};

class BtreeModel : public TagFixture, public ::testing::WithParamInterface<Config> {
protected:
    std::mt19937 random;
    // Set from the options before the first random_key call, which chooses its generator by it.
    char type = 'C';

    Key random_key()
    {
        if (type == 'N') {
            // Gives -400 to 400, so quarters from -100.0 to 100.0: 801 values that a double holds
            // exactly, few enough for many duplicates.
            int value = static_cast<int>(random() % 801) - 400;
            Key key = number_key(value / 4.0);
            key.resize(NUMERIC_KEY_SIZE);
            return key;
        }
        if (type == 'D') {
            // One draw in fifty gives a value far above the 700 ordinary days, so the extreme end
            // of the order is exercised as well.
            double day = random() % 50 == 0 ? 1.0e100 : 2451000.0 + random() % 700;
            Key key = date_key(day);
            key.resize(DATE_KEY_SIZE);
            return key;
        }
        // A third of the keys come from a small pool (72 keys: many
        // duplicates), the rest from a large one (keys of 3 to 5 letters).
        static const char letters[] = "ABCDEFGH";
        // The small pool has 8 + 64 = 72 keys, the large one 512 + 4,096 + 32,768 = 37,376.
        size_t length = random() % 3 == 0 ? 1 + random() % 2 : 3 + random() % 3;
        // Keeps the letters within the key if a row has a C key shorter than five bytes.
        length = std::min<size_t>(length, key_length);
        Key key(key_length, ' ');
        for (size_t i = 0; i < length; ++i)
            key[i] = static_cast<uint8_t>(letters[random() % 8]);
        return key;
    }

    // Makes the form the calls take, one byte longer than the key. It is a copy because a search
    // writes the key it finds over the one it was given.
    Key buffer(const Key& key) const
    {
        Key b = key;
        b.push_back(0);
        return b;
    }

    // The inverse of buffer(): drops the extra byte, so that keys compare equal to those in the
    // model.
    Key stored(const Key& buffer) const { return Key(buffer.begin(), buffer.begin() + static_cast<long>(key_length)); }

    void expect_current(const Expect& e, const char* what)
    {
        // key_current takes no tag argument, so the tag has to be selected first.
        ASSERT_EQ(mdx_tag_select(tag), 0);
        Key key(key_length + 1, 0);
        uint32_t record = 0;
        Status status = key_current(key.data(), &record);
        ASSERT_EQ(status, e.status) << what;
        if (status == 0) {
            EXPECT_EQ(stored(key), e.key) << what;
            EXPECT_EQ(record, e.record) << what;
        }
    }

    void compare_walks(const Model& model)
    {
        Key key(key_length + 1, 0);
        uint32_t record = 0;
        Status status = key_go_first(tag, key.data(), &record);
        // Each pass checks the status of the call before it; the status left after the last entry
        // is the end status tested below.
        for (const auto& [k, r] : model) {
            ASSERT_EQ(status, 0);
            ASSERT_EQ(stored(key), k);
            ASSERT_EQ(record, r);
            status = key_go_next(tag, key.data(), &record);
        }
        ASSERT_EQ(status, model.empty() ? XDB_W_FILE_EMPTY : XDB_W_NO_MORE_KEYS);

        ASSERT_EQ(mdx_tag_select(tag), 0);
        // Drops the position the forward walk left; otherwise the backward walk would start from
        // there.
        tag_block()->path_top = -1;
        status = key_step_previous(key.data(), &record);  // without a position: the last key
        for (auto it = model.rbegin(); it != model.rend(); ++it) {
            ASSERT_EQ(status, 0);
            ASSERT_EQ(stored(key), it->first);
            ASSERT_EQ(record, it->second);
            status = key_step_previous(key.data(), &record);
        }
        ASSERT_EQ(status, model.empty() ? XDB_W_FILE_EMPTY : KEY_BEFORE_FIRST);
    }

    // What a search must give, from the model. lower: the first entry not
    // before the key in the tag's order; upper: the first entry after it.
    Expect reference(const Model& model, const Key& k, uint32_t record, int32_t mode, bool descending)
    {
        if (model.empty())
            return {XDB_W_FILE_EMPTY, {}, 0};
        // Copies the entry, so the result stays valid when the model changes.
        auto at = [&](Model::const_iterator it, Status s) { return Expect{s, it->first, it->second}; };
        // Valid because the empty model has returned already.
        auto last = std::prev(model.end());
        auto lower = model.lower_bound(k);
        auto upper = model.upper_bound(k);
        // lower is not before k, so the keys are equal when k is not before lower either.
        bool equal = lower != model.end() && !model.key_comp()(k, lower->first);
        // The neighbour on the near side of it, with status 0; when there is none, the first entry
        // with the status given.
        auto before = [&](Model::const_iterator it, Status none) {
            return it == model.begin() ? at(model.begin(), none) : at(std::prev(it), 0);
        };
        switch (mode) {
        case SEARCH_RECORD: {
            // An absent key has lower equal to upper, so the loop is skipped and the result is the
            // entry after the gap.
            for (auto it = lower; it != upper; ++it)
                if (it->second == record)
                    return at(it, 0);
            return upper == model.end() ? at(last, XDB_W_NO_MORE_KEYS) : at(upper, XDB_W_KEY_NOT_FOUND);
        }
        case SEARCH_EQUAL:
            if (equal)
                return at(lower, 0);
            if (lower == model.end())
                return at(last, XDB_W_KEY_NOT_FOUND);
            // Status 0 does not mean an equal key here: with A and C in an ascending tag, a search
            // for B gives A and 0, and one for a key before A gives A and XDB_W_NO_MORE_KEYS.
            return before(lower, XDB_W_NO_MORE_KEYS);
        case SEARCH_BELOW:
            if (!descending)
                return lower == model.end() ? at(last, 0) : before(lower, XDB_W_KEY_NOT_FOUND);
            // In a descending tag smaller keys come later, so the entry below the key is the first
            // one after its run.
            return upper == model.end() ? at(last, XDB_W_KEY_NOT_FOUND) : at(upper, 0);
        case SEARCH_AT_OR_BELOW:
        case SEARCH_AT_OR_BELOW_ONLY:
            if (equal)
                return at(lower, 0);
            // The condition groups as (!descending && mode == SEARCH_AT_OR_BELOW). Past the end of
            // an ascending tag the last entry is below the key, yet the ONLY mode still reports it
            // as not found.
            if (lower == model.end())
                return at(last, !descending && mode == SEARCH_AT_OR_BELOW ? 0 : XDB_W_KEY_NOT_FOUND);
            if (!descending)
                return before(lower, XDB_W_KEY_NOT_FOUND);
            return at(lower, mode == SEARCH_AT_OR_BELOW ? 0 : XDB_W_KEY_NOT_FOUND);
        case SEARCH_AT_OR_ABOVE:
        case SEARCH_ABOVE: {
            // Serves ascending tags; descending ones work from lower further down.
            auto stop = mode == SEARCH_AT_OR_ABOVE && !descending ? lower : upper;
            if (mode == SEARCH_AT_OR_ABOVE && equal)
                return at(lower, 0);
            if (!descending)
                return stop == model.end() ? at(last, XDB_W_KEY_NOT_FOUND) : at(stop, 0);
            // Descending: the entry before the first one not above the key.
            if (lower == model.end())
                return at(last, 0);
            return before(lower, XDB_W_KEY_NOT_FOUND);
        }
        default:
            if (lower == model.end())
                return at(last, KEY_PAST_LAST);
            return at(lower, 0);
        }
    }

    void compare_searches(const Model& model, bool descending)
    {
        // The seven modes named in reference() and one that falls to its default.
        static const int32_t modes[] = {0, 1, 2, 11, 12, 13, 14, 15};
        for (int n = 0; n < 24; ++n) {
            Key k;
            uint32_t record = 1 + random() % 3000;
            // Of the 24 rounds, 12 use a key the model holds, and 6 of these its record too; the
            // other 6 pair a held key with a random record. An empty model gets random keys
            // throughout.
            if (n % 2 == 0 && !model.empty()) {
                auto it = model.begin();
                std::advance(it, static_cast<long>(random() % model.size()));
                k = it->first;
                if (n % 4 == 0)
                    record = it->second;
            } else {
                k = random_key();
            }
            for (int32_t mode : modes) {
                SCOPED_TRACE("mode " + std::to_string(mode));
                Expect e = reference(model, k, record, mode, descending);
                // Key and record are made afresh for each mode, because the search before has
                // overwritten them.
                Key key = buffer(k);
                uint32_t r = record;
                Status status = key_search(tag, key.data(), &r, mode);
                ASSERT_EQ(status, e.status);
                if (status != XDB_W_FILE_EMPTY) {
                    ASSERT_EQ(stored(key), e.key);
                    ASSERT_EQ(r, e.record);
                }
            }
        }
    }
};

TEST_P(BtreeModel, MatchesTheModel)
{
    const Config& config = GetParam();
    type = static_cast<char>(config.options & 0x7F);  // 0x80 is the unique option
    open_switches = config.switches;
    make(config.options, config.key_length, config.blocks, "FIELD");
    // All choices come from this generator and none depends on the engine's answers, so a seed
    // repeats the same sequence of steps.
    random.seed(config.seed);
    SCOPED_TRACE(std::string(config.name) + " seed " + std::to_string(config.seed));
    const IndexTag* t = tag_block();
    // Copied out of the tag block, which is not read through t again after the file is closed and
    // reopened.
    const bool unique = (t->flags & TAG_UNIQUE) != 0;
    const bool descending = (t->flags & TAG_DESCENDING) != 0;
    // A multimap puts a new entry behind those with an equal key, which is the order the tag must
    // keep for duplicates.
    Model model(TagOrder{t->key_type, t->key_length, descending});

    for (int step = 0; step < config.operations; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        bool inserting = random() % 100 < (model.size() < config.target ? 70 : 35);
        if (inserting) {
            Key k = random_key();
            uint32_t record = 1 + random() % 3000;
            auto [lo, hi] = model.equal_range(k);
            // A unique tag refuses a key it holds under any record; other tags refuse just the
            // same pair of key and record.
            bool exists = unique ? lo != hi : std::any_of(lo, hi, [&](const auto& e) { return e.second == record; });
            Status status = key_insert(tag, buffer(k).data(), record);
            ASSERT_EQ(status, exists ? XDB_W_ALREADY_EXISTS : 0);
            if (!exists) {
                model.insert({k, record});
                expect_current({0, k, record}, "after insertion");
            }
        } else {
            Key k;
            uint32_t record = 0;
            // Eight deletions in ten aim at an entry that exists; the rest use a random pair,
            // which is mostly absent.
            if (!model.empty() && random() % 10 < 8) {
                auto it = model.begin();
                std::advance(it, static_cast<long>(random() % model.size()));
                k = it->first;
                record = it->second;
            } else {
                k = random_key();
                record = 1 + random() % 3000;
            }
            auto [lo, hi] = model.equal_range(k);
            auto found = std::find_if(lo, hi, [&](const auto& e) { return e.second == record; });
            // Worked out before the erase, while found and hi can still be compared.
            Status expect = model.empty() ? XDB_W_FILE_EMPTY : found == hi ? XDB_W_KEY_NOT_FOUND : 0;
            Model::iterator following = model.end();
            if (found != hi) {
                following = model.erase(found);
                // Deleting the last remaining entry succeeds, but the call reports the tag as
                // empty.
                if (model.empty())
                    expect = XDB_W_FILE_EMPTY;
            }
            ASSERT_EQ(key_delete(tag, buffer(k).data(), record), expect);
            // Status 0 means entries remain, so std::prev below has one to step back to.
            if (expect == 0) {
                // The position: the entry after the deleted one, or the last.
                auto at = following == model.end() ? std::prev(model.end()) : following;
                expect_current({0, at->first, at->second}, "after deletion");
            }
        }
        char text[200] = {};
        ASSERT_EQ(mdx_tag_verify(tag, VERIFY_STRICT, text, sizeof text), 0) << text;

        // With 20,000 operations this runs 20 times, the last at step 19,999, where both
        // conditions hold.
        if (step % 1000 == 999 || step == config.operations - 1) {
            compare_walks(model);
            compare_searches(model, descending);
        }
        // The walk after reopening shows that the file alone holds every entry in order.
        if (step == config.operations / 2) {
            close();
            open(open_switches);
            compare_walks(model);
        }
        // A fatal assertion inside a helper returns from that helper alone, so the loop has to
        // stop itself here.
        if (HasFatalFailure())
            return;
    }
}

// K: keys per page. C keys of length 100 in 512-byte pages give K = 4.
const Config configs[] = {
    {"C K4 ascending", 'C', 100, 1, 20000, 400, 11},
    {"C K4 unique descending", 'C' | TAG_OPTION_UNIQUE | TAG_OPTION_DESCENDING, 100, 1, 20000, 400, 12},
    {"C K4 descending", 'C' | TAG_OPTION_DESCENDING, 100, 1, 20000, 400, 13},
    {"C K4 unique ascending", 'C' | TAG_OPTION_UNIQUE, 100, 1, 20000, 400, 14},
    {"C K41 unique ascending", 'C' | TAG_OPTION_UNIQUE, 8, 1, 20000, 3000, 15},
    {"C K63 descending, 2-block pages", 'C' | TAG_OPTION_DESCENDING, 10, 2, 20000, 3000, 16},
    {"N K31 ascending", 'N', 12, 1, 20000, 2000, 17},
    {"N K31 unique descending", 'N' | TAG_OPTION_UNIQUE | TAG_OPTION_DESCENDING, 12, 1, 20000, 2000, 18},
    {"D K41 descending", 'D' | TAG_OPTION_DESCENDING, 8, 1, 20000, 2000, 19},
    {"D K41 unique ascending", 'D' | TAG_OPTION_UNIQUE, 8, 1, 20000, 2000, 20},
    // Direct mode: three cache entries, every change written at once.
    {"C K4 direct", 'C', 100, 1, 10000, 300, 21, OPEN_DIRECT},
    {"N K31 unique direct", 'N' | TAG_OPTION_UNIQUE, 12, 1, 10000, 300, 22, OPEN_DIRECT},
};

INSTANTIATE_TEST_SUITE_P(Tags, BtreeModel, ::testing::ValuesIn(configs),
                         [](const ::testing::TestParamInfo<Config>& info) {
                             // Test names may not contain the blanks and commas of Config::name,
                             // so the index is used; the trace in the test shows the readable
                             // name.
                             return "config" + std::to_string(info.index);
                         });

}  // namespace
