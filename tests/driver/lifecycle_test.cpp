// Driver start and stop with the start count, and the status texts.
#include <climits>
#include <cstring>
#include <string>

#include "driver/driver.h"
#include "support/test_support.h"

namespace {

int table_closes = 0;

// Close hook for table handles in the test below. It frees the handle as well as counting, so the
// counter tells at which stop the open handles were closed.
Status
count_table_close(int32_t handle)
{
    ++table_closes;
    eng_free_handle(handle);
    return 0;
}

TEST(DriverLifecycle, StartCountPairsInitAndTerm)
{
    table_closes = 0;
    ASSERT_EQ(XDBInitXbase(0), 0);
    EXPECT_EQ(Engine.slot_count, 1995);
    EXPECT_EQ(Engine.lock_capacity, 3990);
    EXPECT_EQ(Engine.date_format, 15);
    Engine.close_hooks[KIND_TABLE] = count_table_close;
    int32_t handle = -1;
    void* block = nullptr;
    // A bare handle of the table kind is enough here; no table file is opened.
    ASSERT_EQ(eng_alloc_handle(&handle, KIND_TABLE, 32, &block), 0);

    // A second start keeps what is open and sets the date format again.
    Engine.date_format = 2;
    // The hook set above must survive this second start too, or the last stop would not raise the
    // counter.
    ASSERT_EQ(XDBInitXbase(0), 0);
    EXPECT_EQ(Driver.start_count, 2);
    EXPECT_EQ(Engine.date_format, 15);
    EXPECT_EQ(eng_check_handle(handle, KIND_TABLE, &block), 0);

    // Takes the count from 2 to 1, so nothing may be closed yet.
    EXPECT_EQ(XDBTermXbase(0), 0);
    EXPECT_EQ(table_closes, 0);
    EXPECT_EQ(eng_check_handle(handle, KIND_TABLE, &block), 0);

    // The last stop closes what is still open and stops the engine.
    EXPECT_EQ(XDBTermXbase(0), 0);
    EXPECT_EQ(table_closes, 1);
    EXPECT_EQ(Driver.start_count, 0);
    EXPECT_EQ(Engine.slot_count, 0);
    EXPECT_EQ(Engine.handle_slots, nullptr);
}

// Stops without a start must leave the count at 0. If they took it to -2, the next start would
// bring it to -1 and not to the 1 expected below.
TEST(DriverLifecycle, StopWithoutStartStillLetsTheNextStartRun)
{
    EXPECT_EQ(XDBTermXbase(0), 0);
    EXPECT_EQ(XDBTermXbase(0), 0);
    EXPECT_EQ(Driver.start_count, 0);
    ASSERT_EQ(XDBInitXbase(0), 0);
    EXPECT_EQ(Engine.slot_count, 1995);
    EXPECT_EQ(Driver.start_count, 1);
    EXPECT_EQ(XDBTermXbase(0), 0);
    EXPECT_EQ(Engine.slot_count, 0);
}

TEST(DriverMessages, TextsAndFallback)
{
    const char* fallback = "korvent error: Message resource not found.";
    struct Case {
        int32_t code;
        int32_t expect;
        const char* text;
    };
    // The codes sit on both sides of each range's end: -200 and -285 have texts while -199 and
    // -286 do not, and 14 has one while 15 does not. The sign matters, as -201 is known and 201 is
    // not. Placeholders such as %1s come back unfilled.
    const Case cases[] = {
        {-221, 0, "xBase error: Parameter address NULL."},
        {-200, 0, "xBase no warning or error."},
        {-201, 0, "xBase error: File write failure."},
        {-285, 0, "xBase error: DBLASTERROR."},
        {12, 0, "xBase warning: Field is empty."},
        {1, 0, "xBase warning: Record read is marked deleted."},
        {13, 0, "xBase warning: Empty fields in composite record. "},
        {14, 0, "xBase warning: Index file was not completely written: its tags must be rebuilt."},
        {-102, 0, "xBase warning: Index file %1s (tag %2s) could not be opened for file %3s."},
        {-99, 0, "xBase warning: File %1s needs to be verified."},
        {0, 1, fallback},
        {201, 1, fallback},
        {15, 1, fallback},
        {-286, 1, fallback},
        {-199, 1, fallback},
        {-103, 1, fallback},
        {INT_MAX, 1, fallback},
        {INT_MIN, 1, fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        char text[255];
        // Filled so that a text written without its terminator would fail the comparison.
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(XDBGetMsgFromResource(c.code, text), c.expect);
        EXPECT_STREQ(text, c.text);
    }
    // With no buffer the call still returns, with the same 1 as for an unknown code.
    EXPECT_EQ(XDBGetMsgFromResource(-221, nullptr), 1);
}

}  // namespace
