// A table whose records share their values (one name, one date, one
// salary) loaded, rewritten and thinned out through the exports. Each tag's
// runs of equal keys then span many pages. The same calls run twice: once
// with every tag's record bound withheld before each call (insertion and
// deletion walk the runs) and once with the bound and the order of the runs
// in use; the index files must come out byte for byte the same, and each
// tag must hold exactly the keys of the live records and pass the strict
// checker.
#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "index/btree.h"
#include "support/test_support.h"

namespace {

using host::Handles;
using host::Person;

class EqualKeys : public host::DriverTest {
protected:
    xdbtest::TempDir dir_;

    // How the record with number n is appended: most records share every
    // value; every 13th has values of its own.
    static Person person(int32_t n)
    {
        if (n % 13 == 0) {
            char born[9];
            std::snprintf(born, sizeof born, "19%02d0%d1%d", n % 100, 1 + n % 9, n % 10);
            return {"Other " + std::to_string(n), born, 1000.0 + n, 'F', ""};
        }
        return {"Same", "19800101", 100.0, 'T', ""};
    }

    static void set_tags(const std::vector<int32_t>& tags, bool withhold, bool learn)
    {
        for (int32_t t : tags) {
            ASSERT_EQ(mdx_tag_select(t), 0);
            if (withhold) {
                CurrentTag->bound_known = 0;
                CurrentTag->walked_leaves = 0;
            } else if (learn) {
                CurrentTag->walked_leaves = UINT32_MAX;
            }
        }
    }

    std::vector<uint8_t> build(const std::string& base, bool withhold)
    {
        std::vector<uint8_t> none;
        EXPECT_EQ(host::create_table(base, host::people_fields(), host::people_tags(), true), 0);
        Handles h;
        EXPECT_EQ(host::open_table(base, h), 0);
        std::vector<int32_t> tags = host::open_people_tags(h);
        set_tags(tags, withhold, true);

        constexpr int32_t RECORDS = 1200;
        for (int32_t n = 1; n <= RECORDS; ++n) {
            set_tags(tags, withhold, false);
            int32_t number = 0;
            EXPECT_EQ(host::append_person(h, person(n), tags, &number), 0);
            if (number != n)
                return none;
        }
        // Records deleted at both ends and in the middle of the runs, each
        // through every tag: the first call deletes the record and takes its
        // entries out of every open tag, so the later calls find none.
        for (int32_t n : {1, 2, RECORDS, RECORDS - 1, 600, 601, 333, 900, 899, 14}) {
            for (int32_t t : tags) {
                set_tags(tags, withhold, false);
                int32_t table = h.table;
                int32_t number = n;
                EXPECT_EQ(XDBDeleteRecord(&table, &t, nullptr, &number, 0), t == tags[0] ? 0 : XDB_W_KEY_NOT_FOUND)
                    << "record " << n << " tag " << t;
            }
        }
        // Rewrites: records with values of their own take the shared ones
        // (their keys go behind the runs, out of record order) and records
        // with the shared values take values of their own.
        host::Record r(h.table);
        for (int32_t n : {26, 13 * 40, 700, 5, 1100, 39}) {
            set_tags(tags, withhold, false);
            int16_t found = 0;
            EXPECT_EQ(r.read(h.table, n, &found), 0);
            Person p = n % 13 == 0 ? person(1) : Person{"Moved " + std::to_string(n), "20010203", 5.0 + n, 'T', ""};
            EXPECT_EQ(host::put_person(h, p), 0);
            EXPECT_EQ(XDBUpdateRecord(h.table, tags[0], nullptr, n, 0), 0) << "record " << n;
        }
        // More appends and deletions after the rewrites.
        for (int32_t n = RECORDS + 1; n <= RECORDS + 100; ++n) {
            set_tags(tags, withhold, false);
            int32_t number = 0;
            EXPECT_EQ(host::append_person(h, person(n), tags, &number), 0);
        }
        for (int32_t n : {400, 27, RECORDS + 50}) {
            for (int32_t t : tags) {
                set_tags(tags, withhold, false);
                int32_t table = h.table;
                int32_t number = n;
                EXPECT_EQ(XDBDeleteRecord(&table, &t, nullptr, &number, 0), t == tags[0] ? 0 : XDB_W_KEY_NOT_FOUND)
                    << "record " << n << " tag " << t;
            }
        }

        for (int32_t t : tags) {
            char fault[200] = {};
            EXPECT_EQ(mdx_tag_verify_records(t, h.table, 0, fault, sizeof fault), 0) << "tag " << t << ": " << fault;
            EXPECT_EQ(mdx_tag_verify(t, VERIFY_STRICT, fault, sizeof fault), 0) << "tag " << t << ": " << fault;
            if (!withhold) {
                EXPECT_EQ(mdx_tag_select(t), 0);
                EXPECT_EQ(CurrentTag->bound_known, 1) << "tag " << t;
            }
        }
        host::close_tags(tags);
        EXPECT_EQ(host::close_table(h), 0);
        return xdbtest::read_file(base + ".mdx");
    }
};

TEST_F(EqualKeys, LoadRewriteAndDeleteWriteTheSameIndexEitherWay)
{
    std::vector<uint8_t> walked = build(dir_.file("walk"), true);
    std::vector<uint8_t> descended = build(dir_.file("descend"), false);
    ASSERT_FALSE(walked.empty());
    ASSERT_EQ(descended.size(), walked.size());
    // The header holds the file's name and dates.
    for (std::vector<uint8_t>* f : {&walked, &descended}) {
        std::fill_n(f->begin() + MDX_HDR_DATE, 3, 0);
        std::fill_n(f->begin() + MDX_HDR_TABLE_NAME, MDX_TABLE_NAME_WIDTH, 0);
        std::fill_n(f->begin() + MDX_HDR_DATE_AGAIN, 3, 0);
    }
    size_t differ = 0;
    while (differ < walked.size() && walked[differ] == descended[differ])
        ++differ;
    EXPECT_EQ(differ, walked.size()) << "the index files differ first at byte " << differ;
}

}  // namespace
