// The checker's value faults: stored values that are not valid for their
// field's type, found per field with the first records and a count, apart
// from the faults of the files' structure.
#include "access_fixture.h"

using namespace accesstest;

namespace {

std::vector<const AccessFinding*>
findings(const AccessCheck& check, int32_t subject)
{
    std::vector<const AccessFinding*> found;
    for (int32_t i = 0; i < check.count; ++i)
        if (check.findings[i].subject == subject)
            found.push_back(&check.findings[i]);
    return found;
}

TEST_F(AccessTest, CheckFindsValueFaultsPerField)
{
    std::vector<Row> rows = plain_rows();
    // AMOUNT: 7 records, all but the second with a bad number.
    while (rows.size() < 7)
        rows.push_back(rows[rows.size() % 5]);
    for (size_t i = 0; i < rows.size(); ++i)
        if (i != 1)
            rows[i].fields[COL_AMOUNT] = i % 2 ? "******" : "1,50";
    rows[3].fields[COL_BORN] = "20201345";
    rows[4].fields[COL_OK] = "x";
    rows[4].deleted = true;
    build_table(base(), rows);

    CheckHolder held;
    ASSERT_EQ(acc_check((base() + ".dbf").c_str(), ACCESS_CHECK_TOLERANT, &held.check), 0);
    EXPECT_EQ(held.check.faults, 0) << "value faults are no damage to the structure";
    std::vector<const AccessFinding*> fields = findings(held.check, ACCESS_CHECK_VALUES);
    struct Case {
        const char* field;
        uint32_t count;
        uint32_t first;
        const char* text;
        std::vector<uint32_t> kept;
    };
    const Case cases[] = {
        {"AMOUNT", 6, 1, "6 stored values that are not numbers", {1, 3, 4, 5, 6}},
        {"BORN", 1, 4, "1 stored date of a day that does not exist", {4}},
        {"OK", 1, 5, "1 stored value that is not a logical value", {5}},
    };
    ASSERT_EQ(fields.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.field);
        const AccessFinding* field = fields[i];
        EXPECT_STREQ(field->name, c.field);
        EXPECT_EQ(field->outcome, ACCESS_CHECK_VALUE_FAULT);
        EXPECT_EQ(field->count, c.count);
        EXPECT_EQ(field->record, c.first);
        EXPECT_STREQ(field->text, c.text);
        // Its bad values follow it, the first ACCESS_CHECK_VALUES_KEPT of them.
        std::vector<uint32_t> kept;
        for (const AccessFinding* value = field + 1;
             value < held.check.findings + held.check.count && value->subject == ACCESS_CHECK_BAD_VALUE; ++value) {
            EXPECT_STREQ(value->name, c.field);
            EXPECT_EQ(value->outcome, ACCESS_CHECK_VALUE_FAULT);
            kept.push_back(value->record);
        }
        EXPECT_EQ(kept, c.kept);
    }
    const AccessFinding* first = fields[0] + 1;
    EXPECT_STREQ(first->text, "the stored bytes are not a number: \"    1,50\"");
    EXPECT_STREQ((fields[0] + 3)->text, "the stored bytes are not a number: \"  ******\"");

    // The value faults stand between the memo finding and the index.
    int32_t memo = -1, values = -1, index = -1;
    for (int32_t i = 0; i < held.check.count; ++i) {
        int32_t subject = held.check.findings[i].subject;
        if (subject == ACCESS_CHECK_MEMO)
            memo = i;
        else if (subject == ACCESS_CHECK_VALUES && values < 0)
            values = i;
        else if (subject == ACCESS_CHECK_INDEX && index < 0)
            index = i;
    }
    EXPECT_LT(memo, values);
    EXPECT_TRUE(index < 0 || values < index);
}

// Stored bytes outside printable ASCII, quotes and backslashes are shown as
// \xHH in the finding's text.
TEST_F(AccessTest, CheckShowsTheStoredBytesOfABadValue)
{
    std::vector<Row> rows = plain_rows();
    rows[0].fields[COL_AMOUNT] = std::string("\x01\xFF\"\\5", 5);
        build_table(base(), rows);
    CheckHolder held;
    ASSERT_EQ(acc_check((base() + ".dbf").c_str(), ACCESS_CHECK_TOLERANT, &held.check), 0);
    std::vector<const AccessFinding*> values = findings(held.check, ACCESS_CHECK_BAD_VALUE);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_STREQ(values[0]->text, "the stored bytes are not a number: \"   \\x01\\xFF\\x22\\x5C5\"");
    EXPECT_EQ(values[0]->record, 1u);
}

}  // namespace
