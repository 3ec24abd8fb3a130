// One fixed sequence of exports writes the same table, memo and index files
// on every system the library is built for: the files are compared byte for
// byte with the ones in fixtures/same_bytes/, which the Linux build wrote.
// Only the dates in the headers (today's) are left out of the comparison.
//
// A deliberate change of what is written shows here first: run the test with
// XDB_SAME_BYTES_OUT set to a folder, check the files it leaves there and
// copy them over the fixtures.
#include <cstdlib>
#include <string>
#include <vector>

#include "host.h"
#include "support/test_support.h"

namespace {

using namespace host;

struct DateBytes {
    const char* extension;
    std::vector<size_t> offsets;  // first bytes of year, month, day triples
};
const DateBytes DATES[] = {
    {".dbf", {1}},      // last change
    {".dbt", {}},
    {".mdx", {1, 44}},  // creation and last reindex
};

std::vector<Person>
people()
{
    std::vector<Person> list;
    const char* names[] = {"Ada", "Grace", "Edsger", "Barbara", "Donald", "Frances", "Niklaus", "Radia"};
    for (int i = 0; i < 40; ++i) {
        Person p;
        p.name = std::string(names[i % 8]) + " " + std::to_string(1000 - i * 7);
        char born[9];
        std::snprintf(born, sizeof born, "%04d%02d%02d", 1930 + i, 1 + i % 12, 1 + (i * 5) % 28);
        p.born = i % 9 == 4 ? "        " : born;
        p.salary = (i % 3 == 0 ? -1 : 1) * (i * 1234.567 + 0.005);
        p.active = i % 2 ? 'T' : 'F';
        // Empty, short, and long enough to run over several blocks.
        p.notes = i % 5 == 0 ? "" : std::string(static_cast<size_t>(i * 37 % 1500), static_cast<char>('a' + i % 26));
        list.push_back(p);
    }
    return list;
}

class SameBytes : public DriverTest {};

TEST_F(SameBytes, EveryBuildWritesTheseFiles)
{
    xdbtest::TempDir dir;
    std::string base = dir.file("PEOPLE");
    ASSERT_EQ(create_table(base + ".dbf", people_fields(), people_tags(), true), 0);
    Handles h;
    ASSERT_EQ(open_table(base, h), 0);
    std::vector<int32_t> tags = open_people_tags(h);
    for (const Person& p : people()) {
        int32_t record_number = 0;
        ASSERT_EQ(append_person(h, p, tags, &record_number), 0) << p.name;
    }
    close_tags(tags);
    ASSERT_EQ(close_table(h), 0);

    const char* out = std::getenv("XDB_SAME_BYTES_OUT");
    for (const DateBytes& file : DATES) {
        SCOPED_TRACE(file.extension);
        std::vector<uint8_t> written = xdbtest::read_file(base + file.extension);
        for (size_t at : file.offsets) {
            ASSERT_GE(written.size(), at + 3);
            written[at] = written[at + 1] = written[at + 2] = 0;
        }
        if (out)
            xdbtest::write_file(std::string(out) + "/PEOPLE" + file.extension, written);
        std::vector<uint8_t> expected =
            xdbtest::read_file(std::string(XDB_SOURCE_DIR) + "/tests/driver/fixtures/same_bytes/PEOPLE" + file.extension);
        ASSERT_FALSE(expected.empty());
        size_t differ = 0;
        while (differ < written.size() && differ < expected.size() && written[differ] == expected[differ])
            ++differ;
        EXPECT_EQ(written.size(), expected.size());
        EXPECT_EQ(differ, std::min(written.size(), expected.size())) << "first differing byte";
    }
}

}  // namespace
