// Interoperability with the Perl XBase::Index reader (libdbd-xbase-perl),
// run as a black box: after thousands of insertions and deletions through
// the engine, and on trees built bottom-up from sorted keys, its walk of every tag gives the engine's record numbers in the
// engine's order, with the same keys on character tags, and its seek lands
// on the engine's record.
#include <cstdio>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "btree_support.h"
#include "support/peer_commands.h"

using namespace xdbtest;

namespace {

std::string
hex(const Key& key)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : key) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string
without_blanks(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    return text;
}

// Walks a tag, or with a second file of hex keys seeks each one: every
// line is record|hex of the key.
constexpr const char* PERL_TAG = R"(
use strict; use XBase::Index;
my $x = new XBase::Index $ARGV[0], 'tag' => $ARGV[1] or die XBase::Index->errstr;
if (@ARGV > 2) {
    open my $in, '<', $ARGV[2] or die;
    while (my $line = <$in>) {
        chomp $line;
        $x->prepare_select_eq(pack('H*', $line));
        my ($key, $number) = $x->fetch;
        print defined $number ? "$number|" . unpack('H*', $key) : "none", "\n";
    }
} else {
    $x->prepare_select;
    while (my ($key, $number) = $x->fetch) { print "$number|", unpack('H*', $key), "\n"; }
}
)";

struct PeerTag {
    const char* name;
    uint32_t options;
    const char* expression;
    int32_t key_length;
};

const PeerTag peer_tags[] = {
    {"NAME", 'C', "NAME", 20},
    {"WIDE", 'C', "WIDE", 100},  // nine keys per page: a deep tree
    {"UNAME", 'C' | TAG_OPTION_UNIQUE, "NAME", 12},
    {"AMOUNT", 'N', "AMOUNT", 12},
    {"BORN", 'D', "BORN", 8},
};

class BtreePeer : public EngineFixture {};

// Builds the tags by insertions and deletions, or bulk from entries in
// record order, and compares the peer's walks and seeks with the engine's.
void
peer_reads_the_trees(bool bulk)
{
    int code = 0;
    run_command("perl -MXBase::Index -e 1 >/dev/null 2>&1", &code);
    if (code != 0)
        GTEST_SKIP() << "libdbd-xbase-perl is not installed";

    TempDir dir;
    std::string path = dir.file("PEOPLE.MDX");
    std::vector<TagSpec> tags_to_make;
    for (const PeerTag& t : peer_tags)
        tags_to_make.push_back({t.name, t.options, t.expression, t.key_length});
    // Pages of 1,024 bytes, as the files of other writers have: the peer
    // reads 1,024 bytes for every page and misses a 512-byte page that ends
    // the file.
    make_index(path, 2, tags_to_make);

    std::mt19937 random(5);
    int32_t index = -1;
    ASSERT_EQ(mdx_open(&index, path.c_str(), 0), 0);
    for (const PeerTag& t : peer_tags) {
        SCOPED_TRACE(t.name);
        int32_t tag = -1;
        ASSERT_EQ(mdx_tag_open_by_name(&tag, index, t.name), 0);
        const IndexTag* block = CurrentTag;
        Model model(TagOrder{block->key_type, block->key_length, false});
        const uint8_t type = static_cast<uint8_t>(t.options & 0x7F);
        auto new_key = [&]() {
            if (type == 'N') {
                Key k = number_key(static_cast<double>(random() % 4000) / 4.0 - 500.0);
                k.resize(NUMERIC_KEY_SIZE);
                return k;
            }
            if (type == 'D') {
                Key k = date_key(2440000.0 + random() % 20000);
                k.resize(DATE_KEY_SIZE);
                return k;
            }
            Key k(static_cast<size_t>(t.key_length), ' ');
            size_t length = 1 + random() % 6;
            for (size_t i = 0; i < length; ++i)
                k[i] = static_cast<uint8_t>('A' + random() % 12);
            return k;
        };
        if (bulk) {
            std::vector<uint8_t> entries;
            for (uint32_t record = 1; record <= 2500; ++record) {
                Key k = new_key();
                k.resize(block->key_length, type == 'C' ? ' ' : 0);
                uint8_t number[4];
                put_u32le(number, record);
                entries.insert(entries.end(), number, number + 4);
                entries.insert(entries.end(), k.begin(), k.end());
            }
            ASSERT_EQ(key_bulk_build(tag, entries.data(), 2500), 0);
        }
        for (int step = 0; step < 3000 && !bulk; ++step) {
            if (step < 1500 || random() % 3 != 0 || model.empty()) {
                Key k = new_key();
                uint32_t record = 1 + static_cast<uint32_t>(step);
                Key buffer = k;
                buffer.push_back(0);
                Status status = key_insert(tag, buffer.data(), record);
                ASSERT_TRUE(status == 0 || status == XDB_W_ALREADY_EXISTS) << status;
            } else {
                Key k(block->key_length + 1u, 0);
                uint32_t record = 0;
                ASSERT_EQ(mdx_tag_select(tag), 0);
                ASSERT_EQ(key_step_first(k.data(), &record), 0);
                for (uint32_t skip = random() % 200; skip > 0; --skip)
                    if (key_step_next(k.data(), &record) != 0)
                        break;
                ASSERT_GE(key_delete(tag, k.data(), record), 0);
            }
        }
        char text[200] = {};
        ASSERT_EQ(mdx_tag_verify(tag, VERIFY_STRICT, text, sizeof text), 0) << text;
    }
    ASSERT_EQ(mdx_close(index), 0);

    std::string script = dir.file("tag.pl");
    std::ofstream(script) << PERL_TAG;
    ASSERT_EQ(mdx_open(&index, path.c_str(), OPEN_READ_ONLY), 0);
    for (const PeerTag& t : peer_tags) {
        SCOPED_TRACE(t.name);
        int32_t tag = -1;
        ASSERT_EQ(mdx_tag_open_by_name(&tag, index, t.name), 0);
        const size_t key_length = CurrentTag->key_length;
        const bool character = CurrentTag->key_type == TAG_KEY_CHARACTER;
        std::vector<std::pair<Key, uint32_t>> engine;
        Key key(key_length + 1, 0);
        uint32_t record = 0;
        for (Status s = key_go_first(tag, key.data(), &record); s == 0; s = key_go_next(tag, key.data(), &record))
            engine.push_back({Key(key.begin(), key.begin() + static_cast<long>(key_length)), record});
        ASSERT_GT(engine.size(), 500u);

        std::vector<std::string> peer = text_lines(run_command("perl " + script + " " + path + " " + t.name, &code));
        ASSERT_EQ(code, 0);
            ASSERT_EQ(peer.size(), engine.size());
        for (size_t i = 0; i < peer.size(); ++i) {
            size_t bar = peer[i].find('|');
            ASSERT_NE(bar, std::string::npos) << peer[i];
            ASSERT_EQ(std::stoul(peer[i].substr(0, bar)), engine[i].second) << "entry " << i;
            if (character)
                ASSERT_EQ(peer[i].substr(bar + 1, 2 * key_length), hex(engine[i].first)) << "entry " << i;
        }

        if (!character)
            continue;
        // Seeks of a sample of keys: the peer lands on the first entry of
        // the key, as the engine's search does.
        std::string keys_file = dir.file(std::string(t.name) + ".keys");
        std::vector<uint32_t> expected;
        {
            std::ofstream out(keys_file);
            for (size_t i = 0; i < engine.size(); i += engine.size() / 60) {
                Key text = engine[i].first;
                out << hex(Key(text.begin(), text.begin() + static_cast<long>(without_blanks(std::string(
                                                                                  text.begin(), text.end()))
                                                                                  .size())))
                    << "\n";
                Key search = text;
                search.push_back(0);
                uint32_t found = 0;
                ASSERT_EQ(key_search(tag, search.data(), &found, SEARCH_EQUAL), 0);
                expected.push_back(found);
            }
        }
        std::vector<std::string> seeks =
            text_lines(run_command("perl " + script + " " + path + " " + t.name + " " + keys_file, &code));
        ASSERT_EQ(code, 0);
        ASSERT_EQ(seeks.size(), expected.size());
        for (size_t i = 0; i < seeks.size(); ++i) {
            size_t bar = seeks[i].find('|');
            ASSERT_NE(bar, std::string::npos) << seeks[i];
            EXPECT_EQ(std::stoul(seeks[i].substr(0, bar)), expected[i]) << "seek " << i;
        }
    }
    EXPECT_EQ(mdx_close(index), 0);
}

TEST_F(BtreePeer, PerlReadsTheTreesTheEngineBuilds)
{
    peer_reads_the_trees(false);
}

TEST_F(BtreePeer, PerlReadsTheTreesBuiltFromSortedKeys)
{
    peer_reads_the_trees(true);
}

}  // namespace
