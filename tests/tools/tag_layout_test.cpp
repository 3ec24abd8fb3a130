// Rebuilding tags keeps the index file's layout: every tag stays at its
// number in the tag table with the bytes its writer stored there, whether
// the tags are rebuilt in place, into a new index file (a tree too damaged
// to free), or by pack; info and reindex cope with every damage that leaves
// the tag headers readable.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tool_runner.h"
#include "index/btree.h"
#include "index/index.h"
#include "support/test_support.h"
#include "tool.h"

namespace {

using xdbtest::Outcome;
using xdbtest::shell_quote;
using xdbtest::slurp;

// One tag as a host sees it by number, and the bytes its writer stored
// beside the tree: the tag-table entry and the header page, each without the
// page number that a rebuild may change.
struct TagSeen {
    std::string name;
    std::string expression;
    std::vector<uint8_t> entry;   // tag-table entry bytes 4 to 31
    std::vector<uint8_t> header;  // header page bytes 4 to 511
    bool operator==(const TagSeen&) const = default;
};

std::ostream&
operator<<(std::ostream& out, const TagSeen& tag)
{
    return out << tag.name << " (" << tag.expression << ")";
}

constexpr int32_t RECORDS = 200;
constexpr size_t TAGS = 4;

// Names in creation order, as another writer keeps them in its tag table.
const char* const CREATION_ORDER[TAGS] = {"NAME", "BORN", "PAY", "NAMEBORN"};

class TagLayout : public ::testing::Test {
protected:
    xdbtest::TempDir dir;

    std::string file(const std::string& name) const { return dir.file(name); }

    Outcome xdb(const std::vector<std::string>& args)
    {
        return xdbtest::run_xdb(dir, args);
    }

    std::string ok(const std::vector<std::string>& args)
    {
        Outcome run = xdb(args);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        return run.out;
    }

    static std::string person(int32_t number) { return "N" + std::to_string(1000 + (number * 37) % RECORDS); }
    static std::string born(int32_t number)
    {
        return std::to_string(1950 + number % 50) + "-0" + std::to_string(1 + number % 9) + "-1" +
               std::to_string(number % 10);
    }
    static std::string pay(int32_t number) { return std::to_string(number * 3 - 250) + ".5"; }

    // A table of 200 people with four tags, whose index file lays them out
    // as another writer does: in creation order, not in name order, linked
    // as a tree of names (bytes 16 to 18: left, right, parent), with bytes
    // of its own in the tag headers. The NAME and PAY trees have two levels.
    std::string make_table(const std::string& base)
    {
        std::string table = file(base + ".dbf");
        ok({"create", table, "--field", "NAME:C:12", "--field", "BORN:D", "--field", "PAY:N:8:1", "--tag",
            "NAME=NAME", "--tag", "BORN=BORN", "--tag", "PAY=PAY", "--tag", "NAMEBORN=NAME+BORN"});
        std::string rows = "NAME,BORN,PAY\n";
        for (int32_t number = 1; number <= RECORDS; ++number)
            rows += person(number) + "," + born(number) + "," + pay(number) + "\n";
        std::ofstream(file("rows.csv"), std::ios::binary) << rows;
        ok({"import", table, file("rows.csv")});

        std::string index = file(base + ".mdx");
        std::vector<uint8_t> bytes = xdbtest::read_file(index);
        std::vector<uint8_t> entries[TAGS];
        for (size_t j = 1; j <= TAGS; ++j) {
            const uint8_t* entry = bytes.data() + MDX_TAG_TABLE_OFFSET + j * MDX_TAG_ENTRY_SIZE;
            std::string name(reinterpret_cast<const char*>(entry + MDX_TE_NAME));
            for (size_t k = 0; k < TAGS; ++k)
                if (name == CREATION_ORDER[k])
                    entries[k].assign(entry, entry + MDX_TAG_ENTRY_SIZE);
        }
        const uint8_t links[TAGS + 1][3] = {{0, 1, 0}, {2, 3, 0}, {0, 0, 1}, {4, 0, 1}, {0, 0, 3}};
        bytes[MDX_TAG_TABLE_OFFSET + MDX_TE_NEXT] = links[0][1];
        for (size_t k = 0; k < TAGS; ++k) {
            EXPECT_EQ(entries[k].size(), MDX_TAG_ENTRY_SIZE) << CREATION_ORDER[k];
            uint8_t* entry = bytes.data() + MDX_TAG_TABLE_OFFSET + (k + 1) * MDX_TAG_ENTRY_SIZE;
            std::copy(entries[k].begin(), entries[k].end(), entry);
            std::copy(links[k + 1], links[k + 1] + 3, entry + MDX_TE_LINK_ZERO);
            // The writer's own bytes in the header page, outside what the
            // engine reads.
            uint8_t* header = bytes.data() + get_u32le(entry + MDX_TE_HEADER_PAGE) * MDX_UNIT_SIZE;
            header[20] = 0x0D;
            header[245] = 1;
            header[246] = 1;
            std::memcpy(header + 300, ".NOT. DELETED()", 15);
        }
        xdbtest::write_file(index, bytes);
        return table;
    }

    // Every tag by number through the exports, with its stored bytes.
    std::vector<TagSeen> tags_by_number(const std::string& base)
    {
        std::vector<TagSeen> seen;
        EXPECT_EQ(XDBInitXbase(0), 0);
        std::string table = file(base + ".dbf");
        int32_t table_handle = -1, memo = -1, index = -1, tag = -1;
        EXPECT_EQ(XDBOpenForWriteAndRead(table.c_str(), nullptr, nullptr, nullptr, &table_handle, &memo, &index,
                                         &tag, -1, 0),
                  0);
        std::vector<uint8_t> bytes = xdbtest::read_file(file(base + ".mdx"));
        for (int32_t number = 1;; ++number) {
            int32_t handle = -1;
            if (XDBOpenTag(nullptr, index, &handle, number) != 0)
                break;
            EXPECT_GE(mdx_tag_select(handle), 0);
            TagSeen tag_seen{CurrentTag->name, CurrentTag->expression ? CurrentTag->expression : "", {}, {}};
            size_t at = MDX_TAG_TABLE_OFFSET + static_cast<size_t>(number) * MDX_TAG_ENTRY_SIZE;
            tag_seen.entry.assign(bytes.begin() + at + 4, bytes.begin() + at + MDX_TAG_ENTRY_SIZE);
            size_t header = static_cast<size_t>(get_u32le(bytes.data() + at)) * MDX_UNIT_SIZE;
            if (header + MDX_UNIT_SIZE <= bytes.size())
                tag_seen.header.assign(bytes.begin() + header + 4, bytes.begin() + header + MDX_UNIT_SIZE);
            // The strict checker: the tree is as this engine builds it.
            char fault[256] = {};
            EXPECT_EQ(mdx_tag_verify(handle, VERIFY_STRICT, fault, sizeof fault), 0) << tag_seen.name << ": " << fault;
            EXPECT_EQ(XDBCloseTag(handle), 0);
            seen.push_back(tag_seen);
        }
        EXPECT_EQ(XDBCloseDataFile(&table_handle, &index, &memo, &tag, 0), 0);
        XDBTermXbase(0);
        return seen;
    }

    // Each tag finds records by its key.
    void expect_finds(const std::string& table)
    {
        for (int32_t number : {1, 77, RECORDS}) {
            SCOPED_TRACE(number);
            std::string iso = born(number);
            struct Find {
                const char* tag;
                std::vector<std::string> keys;
            };
            const Find finds[] = {
                {"NAME", {person(number)}},
                {"BORN", {iso}},
                {"PAY", {pay(number)}},
                {"NAMEBORN", {person(number), iso}},
            };
            for (const Find& find : finds) {
                std::vector<std::string> args = {"find", table, "--tag", find.tag, "--format", "csv"};
                args.insert(args.end(), find.keys.begin(), find.keys.end());
                std::string out = ok(args);
                EXPECT_NE(out.find(person(number) + "," + iso + "," + pay(number) + "\r\n"), std::string::npos)
                    << find.tag << "\n" << out;
            }
        }
    }
};

TEST_F(TagLayout, FixtureIsNotInNameOrder)
{
    make_table("fixture");
    std::vector<TagSeen> seen = tags_by_number("fixture");
    ASSERT_EQ(seen.size(), TAGS);
    for (size_t k = 0; k < TAGS; ++k)
        EXPECT_EQ(seen[k].name, CREATION_ORDER[k]);
    EXPECT_EQ(xdb({"check", file("fixture.dbf")}).status, 0);
}

TEST_F(TagLayout, ReindexAndPackKeepEveryTagAtItsNumber)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after the command, before the table
        std::vector<std::string> extra;
        const char* output;
    };
    const Case cases[] = {
        {"reindex", {"reindex"}, {}, "rebuilt tag NAMEBORN"},
        {"reindex of one tag", {"reindex"}, {"--tag", "pay"}, "rebuilt tag PAY"},
        {"pack", {"pack"}, {}, "4 tags rebuilt"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string base = "lay" + std::to_string(n++);
        std::string table = make_table(base);
        std::vector<TagSeen> before = tags_by_number(base);
        std::vector<std::string> args = c.args;
        args.push_back(table);
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::string out = ok(args);
        EXPECT_NE(out.find(c.output), std::string::npos) << out;
        EXPECT_EQ(tags_by_number(base), before);
        Outcome checked = xdb({"check", table});
        EXPECT_EQ(checked.status, 0) << checked.out;
        expect_finds(table);
    }
}

// Damage done to the NAME tag, whose header stays readable.
TEST_F(TagLayout, ReindexRebuildsATagWhateverHappenedToItsTree)
{
    enum class Damage { GarbageRoot, GarbageInnerPage, ChildPastTheEnd, ChildIsTheRoot, ChildOfAnotherTag,
                        ChildIsATagHeader, KeyCountBeyondThePage, RootPastTheEnd };
    struct Case {
        const char* name;
        Damage damage;
    };
    const Case cases[] = {
        {"garbage root page", Damage::GarbageRoot},
        {"garbage inner page", Damage::GarbageInnerPage},
        {"child page past the end of the file", Damage::ChildPastTheEnd},
        {"child page that is the root: a loop", Damage::ChildIsTheRoot},
        {"child page of another tag's tree", Damage::ChildOfAnotherTag},
        {"child page that is another tag's header", Damage::ChildIsATagHeader},
        {"key count beyond the page", Damage::KeyCountBeyondThePage},
        {"root page past the end of the file", Damage::RootPastTheEnd},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string base = "dmg" + std::to_string(n++);
        std::string table = make_table(base);
        std::vector<TagSeen> before = tags_by_number(base);

        std::string index = file(base + ".mdx");
        std::vector<uint8_t> bytes = xdbtest::read_file(index);
        auto header_of = [&](size_t number) {
            return bytes.data() + get_u32le(bytes.data() + MDX_TAG_TABLE_OFFSET + number * MDX_TAG_ENTRY_SIZE) *
                                      MDX_UNIT_SIZE;
        };
        uint8_t* name_header = header_of(1);  // NAME, tag 1
        uint8_t* pay_header = header_of(3);   // PAY, tag 3
        uint32_t root = get_u32le(name_header);
        uint8_t* root_page = bytes.data() + root * MDX_UNIT_SIZE;
        const uint32_t entry_length = 16;  // C(12) keys
        ASSERT_GE(get_u32le(root_page), 2u) << "the NAME root is a branch";
        uint32_t first_child = get_u32le(root_page + PAGE_HEADER_SIZE);
        ASSERT_NE(first_child, 0u);
        uint32_t units = static_cast<uint32_t>(bytes.size() / MDX_UNIT_SIZE);
        auto garbage = [](uint8_t* page) {
            uint32_t state = 12345;
            for (size_t i = 0; i < MDX_UNIT_SIZE; ++i) {
                state = state * 1103515245u + 12345u;
                page[i] = static_cast<uint8_t>(state >> 16);
            }
        };
        switch (c.damage) {
        case Damage::GarbageRoot: garbage(root_page); break;
        case Damage::GarbageInnerPage: garbage(bytes.data() + first_child * MDX_UNIT_SIZE); break;
        case Damage::ChildPastTheEnd: put_u32le(root_page + PAGE_HEADER_SIZE, units + 100); break;
        case Damage::ChildIsTheRoot: put_u32le(root_page + PAGE_HEADER_SIZE + entry_length, root); break;
        case Damage::ChildOfAnotherTag: put_u32le(root_page + PAGE_HEADER_SIZE, get_u32le(pay_header)); break;
        case Damage::ChildIsATagHeader:
            put_u32le(root_page + PAGE_HEADER_SIZE,
                      get_u32le(bytes.data() + MDX_TAG_TABLE_OFFSET + 2 * MDX_TAG_ENTRY_SIZE));
            break;
        case Damage::KeyCountBeyondThePage: put_u32le(root_page, 5000); break;
        case Damage::RootPastTheEnd: put_u32le(name_header, units + 7); break;
        }
        xdbtest::write_file(index, bytes);

        // info shows every tag, the damaged one marked with what can be read.
        Outcome info = xdb({"info", table});
        EXPECT_EQ(info.status, 1) << info.out << info.err;
        EXPECT_EQ(info.err.find('\n'), info.err.size() - 1) << info.err;
        for (const char* tag : {"BORN        D   8", "PAY         N  12", "NAMEBORN    C  20"})
            EXPECT_NE(info.out.find(tag), std::string::npos) << tag << "\n" << info.out;
        size_t marked = info.out.find("NAME        C  12");
        ASSERT_NE(marked, std::string::npos) << info.out;
        std::string line = info.out.substr(marked, info.out.find('\n', marked) - marked);
        EXPECT_NE(line.find("DAMAGED"), std::string::npos) << info.out;
        EXPECT_EQ(info.out.find("DAMAGED", marked + line.size()), std::string::npos) << info.out;

        Outcome rebuilt = xdb({"reindex", table});
        EXPECT_EQ(rebuilt.status, 0) << rebuilt.out << rebuilt.err;
        EXPECT_NE(rebuilt.out.find("built a new index file"), std::string::npos) << rebuilt.out;
        EXPECT_EQ(tags_by_number(base), before);
        Outcome checked = xdb({"check", table});
        EXPECT_EQ(checked.status, 0) << checked.out;
        expect_finds(table);
        EXPECT_EQ(xdb({"info", table}).status, 0);
    }
}

}  // namespace

namespace {

// Per tag number: the tag-table entry and the header page as stored, each
// without the unit number that a rebuild may change.
std::vector<std::vector<uint8_t>>
stored_layout(const std::string& index)
{
    std::vector<uint8_t> bytes = xdbtest::read_file(index);
    std::vector<std::vector<uint8_t>> tags;
    if (bytes.size() < MDX_TAG_TABLE_OFFSET + MDX_TAG_TABLE_SIZE)
        return tags;
    size_t page_size = get_u16le(bytes.data() + MDX_HDR_PAGE_BYTES);
    for (size_t j = 1; j <= get_u16le(bytes.data() + MDX_HDR_TAG_COUNT); ++j) {
        const uint8_t* entry = bytes.data() + MDX_TAG_TABLE_OFFSET + j * MDX_TAG_ENTRY_SIZE;
        std::vector<uint8_t> tag(entry + 4, entry + MDX_TAG_ENTRY_SIZE);
        size_t header = static_cast<size_t>(get_u32le(entry)) * MDX_UNIT_SIZE;
        if (header + page_size <= bytes.size())
            tag.insert(tag.end(), bytes.begin() + header + 4, bytes.begin() + header + page_size);
        tags.push_back(tag);
    }
    return tags;
}

// A production index of another writer: five tags in creation order, 1,024-
// byte pages, tag headers that carry a condition text in their second half.
TEST_F(TagLayout, AnotherWritersIndexKeepsItsLayout)
{
    const char* const commands[] = {"reindex", "pack"};
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        std::string table = file("SYMLIST.DBF");
        std::string index = file("SYMLIST.MDX");
        xdbtest::copy_file(xdbtest::corpus("plc-project/YDBs/18761/SYMLIST.DBF"), table);
        xdbtest::copy_file(xdbtest::corpus("plc-project/YDBs/18761/SYMLIST.MDX"), index);
        std::vector<std::vector<uint8_t>> before = stored_layout(index);
        ASSERT_EQ(before.size(), 5u);
        ok({command, table});
        EXPECT_EQ(stored_layout(index), before);
        Outcome checked = xdb({"check", table});
        EXPECT_EQ(checked.status, 0) << checked.out;
    }
}

}  // namespace
