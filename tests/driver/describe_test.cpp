// Describing a table's fields, and releasing the description.
#include <string>

#include "host.h"
#include "support/test_support.h"

namespace {

// Creates a table of eight fields, opens it and compares the description the driver returns with
// the fields asked for at creation. The description is handed to the caller, who gives it back
// together with its count once the comparisons are done. The inherited fixture starts the driver
// before the test body and stops it afterwards.
class Describe : public host::DriverTest {};

TEST_F(Describe, TypesLengthsAndTheLengthSum)
{
    xdbtest::TempDir dir;
    std::string base = dir.file("descr");
    ASSERT_EQ(host::create_table(base,
                                 {{"NAME", 'C', 10, 0}, {"BIG", 'N', 20, 0}, {"MONEY", 'N', 20, 2},
                                  {"BORN", 'D', 8, 0}, {"OK", 'L', 1, 0}, {"NOTES", 'M', 10, 0},
                                  {"COUNT", 'T', 20, 0}, {"RATE", 'F', 12, 4}},
                                 {}, true),
              0);
    host::Handles h;
    ASSERT_EQ(host::open_table(base, h), 0);

    int32_t count = -1, sum = -1;
    HostFieldInfo** description = nullptr;
    ASSERT_EQ(XDBFetchDataFileInfo(&h.table, &count, &sum, &description, 0), 0);
    struct Expect {
        const char* name;
        char type;
        int32_t length;
    };
    // A type can differ from the one created: BIG goes in as N, 20 wide without decimals, and
    // comes back as T, while MONEY, just as wide but with 2 decimals, stays N.
    const Expect expect[] = {{"NAME", 'C', 10}, {"BIG", 'T', 20}, {"MONEY", 'N', 20}, {"BORN", 'D', 8},
                             {"OK", 'L', 1},    {"NOTES", 'M', 10}, {"COUNT", 'T', 20}, {"RATE", 'F', 12}};
    ASSERT_EQ(count, static_cast<int32_t>(std::size(expect)));
    for (int32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(expect[i].name);
        ASSERT_NE(description[i], nullptr);
        EXPECT_STREQ(description[i]->name, expect[i].name);
        EXPECT_EQ(description[i]->type, expect[i].type);
        EXPECT_EQ(description[i]->length, expect[i].length);
        // Zero is expected even for MONEY and RATE, created with 2 and 4 decimals.
        EXPECT_EQ(description[i]->decimals, 0);
    }
    // 10 + 20 + 20 + 8 + 1 + 10 + 20 + 12 = 101, plus one each for C, D and L.
    EXPECT_EQ(sum, 104);
    EXPECT_EQ(XDBFreeSavedDataInfo(count, description, 0), 0);

    // A null description is accepted whatever the count says.
    EXPECT_EQ(XDBFreeSavedDataInfo(5, nullptr, 0), 0);
    const int32_t bad = h.table + 40;
    EXPECT_EQ(XDBFetchDataFileInfo(&bad, &count, &sum, &description, 0), XDB_E_INVALID_HANDLE);
    EXPECT_EQ(host::close_table(h), 0);
}

}  // namespace
