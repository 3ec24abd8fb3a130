// The typical export and the typical read, end to end through the exports:
// a table of many records with a memo on each and four tags is written,
// read back in record order and in each tag's order, then changed by random
// updates and deletes, after which every tag passes the B-tree checker.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "host.h"
#include "index/btree.h"
#include "index/index.h"
#include "support/test_support.h"

namespace {

using host::Handles;
using host::Person;

// The full size; sanitizer builds run a smaller table so that the test stays
// within a few minutes there. XDB_WORKLOAD_RECORDS overrides both.
#if defined(__SANITIZE_ADDRESS__)
constexpr int32_t DEFAULT_RECORDS = 10000;
#else
constexpr int32_t DEFAULT_RECORDS = 100000;
#endif

int32_t
record_total()
{
    if (const char* text = std::getenv("XDB_WORKLOAD_RECORDS"))
        return std::max(10, std::atoi(text));
    return DEFAULT_RECORDS;
}

// Record i (from 1) of the model. Names repeat, so every tag has duplicates.
Person
make_person(int32_t i, int32_t total)
{
    char name[32];
    std::snprintf(name, sizeof name, "N%06d", static_cast<int>((static_cast<int64_t>(i) * 7919) % (total / 3 + 1)));
    char born[16];
    std::snprintf(born, sizeof born, "%04d%02d%02d", 1940 + i % 60, 1 + i % 12, 1 + i % 28);
    double salary = static_cast<double>((i * 37) % 100000) + (i % 4) * 0.25;
    char notes[64];
    std::snprintf(notes, sizeof notes, "memo of record %d\r\nsecond line", static_cast<int>(i));
    return {name, born, salary, (i % 2) ? 'T' : 'F', notes};
}

std::string
pad(const std::string& s, size_t width)
{
    std::string out = s;
    out.resize(width, ' ');
    return out;
}

std::string
salary_key(double salary)
{
    char text[32];
    std::snprintf(text, sizeof text, "%10.2f", salary);
    return text;
}

// Record numbers in the order of a tag whose key is key_of(record): by key,
// equal keys in record order.
template <class KeyOf>
std::vector<int32_t>
model_order(const std::vector<int32_t>& records, KeyOf key_of)
{
    std::vector<int32_t> order = records;
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return key_of(a) < key_of(b); });
    return order;
}

// A walk after rewrites: a rewritten record's new key goes after the keys
// equal to it, so equal keys need not stand in record order any more. The
// walk must hold exactly the expected records, in key order.
template <class KeyOf>
void
expect_key_order(const std::vector<int32_t>& walked, std::vector<int32_t> expected, KeyOf key_of)
{
    for (size_t i = 1; i < walked.size(); ++i)
        ASSERT_LE(key_of(walked[i - 1]), key_of(walked[i])) << "entry " << i;
    std::vector<int32_t> sorted = walked;
    std::sort(sorted.begin(), sorted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
}

class Workload : public host::DriverTest {};

TEST_F(Workload, TypicalExportAndReadAtFullSize)
{
    const int32_t total = record_total();
    xdbtest::TempDir dir;
    const std::string base = dir.file("export");
    std::vector<Person> model(static_cast<size_t>(total) + 1);
    for (int32_t i = 1; i <= total; ++i)
        model[static_cast<size_t>(i)] = make_person(i, total);

    // The typical export.
    ASSERT_EQ(host::create_table(base, host::people_fields(), host::people_tags(), true), 0);
    {
        Handles h;
        ASSERT_EQ(host::open_table(base, h), 0);
        std::vector<int32_t> tags = host::open_people_tags(h);
        for (int32_t i = 1; i <= total; ++i) {
            int32_t n = 0;
            ASSERT_EQ(host::append_person(h, model[static_cast<size_t>(i)], tags, &n), 0) << i;
            ASSERT_EQ(n, i);
        }
        ASSERT_EQ(host::close_table(h), 0);
    }

    // The typical read, in record order.
    Handles h;
    ASSERT_EQ(host::open_table(base, h, "NAME"), 0);
    int32_t count = 0;
    ASSERT_EQ(XDBNRecurringRecordsToRead(h.table, &count, 0), 0);
    ASSERT_EQ(count, total);
    host::Record r(h.table);
    ASSERT_EQ(r.status(), 0);
    for (int32_t i = 1; i <= total; ++i) {
        const Person& p = model[static_cast<size_t>(i)];
        int16_t found = 0;
        ASSERT_EQ(r.read(h.table, i, &found), 0) << i;
        ASSERT_EQ(found, 1);
        ASSERT_EQ(r.text(0), p.name) << i;
        ASSERT_EQ(r.f64(2), p.salary * 100) << i;
        ASSERT_EQ(r.i16(3), p.active == 'T' ? 1 : 0) << i;
        char* text = nullptr;
        ASSERT_EQ(XDBFetchPersistentMemoField(h.memo, r.i32(4), &text, nullptr), 0) << i;
        ASSERT_EQ(std::string(text), p.notes) << i;
        XDBFreePersistentMemoField(&text, 0, 0);
    }

    // The typical read in each tag's order.
    std::vector<int32_t> all(static_cast<size_t>(total));
    for (int32_t i = 0; i < total; ++i)
        all[static_cast<size_t>(i)] = i + 1;
    auto name_of = [&](int32_t n) { return pad(model[static_cast<size_t>(n)].name, 20); };
    auto born_of = [&](int32_t n) { return model[static_cast<size_t>(n)].born; };
    auto salary_of = [&](int32_t n) { return salary_key(model[static_cast<size_t>(n)].salary); };
    auto name_born_of = [&](int32_t n) { return name_of(n) + born_of(n); };
    std::vector<int32_t> tags = {h.tag};
    for (const char* t : {"BORN", "SALARY", "NAMEBORN"}) {
        int32_t handle = -1;
        ASSERT_EQ(XDBOpenTag(t, h.index, &handle, -1), 0);
        tags.push_back(handle);
    }
    EXPECT_EQ(host::walk_tag(h.table, tags[0]).records, model_order(all, name_of));
    EXPECT_EQ(host::walk_tag(h.table, tags[1]).records, model_order(all, born_of));
    EXPECT_EQ(host::walk_tag(h.table, tags[2]).records, model_order(all, salary_of));
    EXPECT_EQ(host::walk_tag(h.table, tags[3]).records, model_order(all, name_born_of));

    // Random updates of the salary (its tag keeps up) and deletes (every
    // open tag loses the record's keys). Seed logged for a rerun.
    const uint32_t seed = 20261222u;
    std::printf("workload seed %u, %d records\n", seed, static_cast<int>(total));
    std::mt19937 random(seed);
    std::vector<bool> deleted(static_cast<size_t>(total) + 1, false);
    // A rewrite of a deleted record gives it its keys in every tag again.
    std::vector<bool> keyed(static_cast<size_t>(total) + 1, true);
    const int32_t changes = std::max(10, total / 20);
    for (int32_t k = 0; k < changes; ++k) {
        int32_t n = 1 + static_cast<int32_t>(random() % static_cast<uint32_t>(total));
        Person& p = model[static_cast<size_t>(n)];
        if (random() % 3 == 0) {
            if (deleted[static_cast<size_t>(n)])
                continue;
            std::string key = pad(p.name, 20);
            ASSERT_EQ(XDBDeleteRecord(&h.table, &tags[0], key.c_str(), &n, 0), 0) << n;
            deleted[static_cast<size_t>(n)] = true;
            keyed[static_cast<size_t>(n)] = false;
        } else {
            int16_t found = 0;
            ASSERT_EQ(r.read(h.table, n, &found), 0);
            p.salary = static_cast<double>(random() % 1000000) / 4.0;
            ASSERT_EQ(host::put_number(h.table, "SALARY", p.salary), 0);
            int32_t status = XDBUpdateRecord(h.table, tags[2], nullptr, n, 0);
            ASSERT_TRUE(status == 0 || status == XDB_W_ALREADY_EXISTS) << status;
            keyed[static_cast<size_t>(n)] = true;
        }
    }
    std::vector<int32_t> with_keys;
    for (int32_t n : all)
        if (keyed[static_cast<size_t>(n)])
            with_keys.push_back(n);
    expect_key_order(host::walk_tag(h.table, tags[0]).records, with_keys, name_of);
    expect_key_order(host::walk_tag(h.table, tags[1]).records, with_keys, born_of);
    expect_key_order(host::walk_tag(h.table, tags[2]).records, with_keys, salary_of);
    expect_key_order(host::walk_tag(h.table, tags[3]).records, with_keys, name_born_of);

    for (int32_t tag : tags) {
        char fault[200] = {};
        EXPECT_EQ(mdx_tag_verify(tag, VERIFY_STRICT, fault, sizeof fault), 0) << fault;
    }
    ASSERT_EQ(host::close_table(h), 0);

    // Reopened, the changes are there.
    ASSERT_EQ(host::open_table(base, h, "SALARY"), 0);
    expect_key_order(host::walk_tag(h.table, h.tag).records, with_keys, salary_of);
    ASSERT_EQ(host::close_table(h), 0);
}

}  // namespace
