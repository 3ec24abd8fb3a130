// The shared library as a host sees it: exports resolved by name, and the
// text of every status code.
#include <dlfcn.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "support/test_support.h"
#include "xdb.h"

namespace {

// Loads the built library at run time and checks what a host can reach in it. One table of codes
// and texts drives the message test both ways: listed codes must give their text, and the
// remaining codes in a range around them the fallback. One list of export names is used twice, to
// resolve each name through the loader and to compare with the symbols nm finds in the library
// file. The last test needs no loaded library, since it checks the layout of the boundary records
// as this test was compiled with them.
struct StatusText {
    int32_t code;  // as the host passes it
    // Compared whole, so inserts such as %1s must come back unexpanded, and the blank at the end
    // of the text for code 13 counts.
    const char* text;
};

// Warnings are asked for by their number less 200; -102 to -99 reach the
// texts with inserts.
const StatusText STATUS_TABLE[] = {
    {1, "xBase warning: Record read is marked deleted."},
    {2, "xBase warning: File is empty."},
    {3, "xBase warning: No more keys."},
    {4, "xBase warning: Could not find key in index file."},
    {5, "xBase warning: Data field truncated."},
    {6, "xBase warning: Numeric field rounded."},
    {7, "xBase warning: File length is incorrect."},
    {8, "xBase warning: File I/O not buffered."},
    {9, "xBase warning: Partial memory allocation."},
    {10, "xBase warning: Function not supported."},
    {11, "xBase warning: Object already exists."},
    {12, "xBase warning: Field is empty."},
    {13, "xBase warning: Empty fields in composite record. "},
    {14, "xBase warning: Index file was not completely written: its tags must be rebuilt."},
    {-99, "xBase warning: File %1s needs to be verified."},
    {-100, "xBase warning: Memo file could not be opened for file %1s."},
    {-101, "xBase warning: Index file %1s could not be opened for file %2s."},
    {-102, "xBase warning: Index file %1s (tag %2s) could not be opened for file %3s."},
    {-200, "xBase no warning or error."},
    {-201, "xBase error: File write failure."},
    {-202, "xBase error: File read failure."},
    {-203, "xBase error: Memory allocation error."},
    {-204, "xBase error: File pointer reposition failed."},
    {-205, "xBase error: File not found."},
    {-206, "xBase error: File corrupted."},
    {-207, "xBase error: Bad user specified key expression."},
    {-208, "xBase error: No handles available."},
    {-209, "xBase error: No index pages loaded."},
    {-210, "xBase error: Index page was not loaded."},
    {-211, "xBase error: File close failure."},
    {-212, "xBase error: Invalid command."},
    {-213, "xBase error: Invalid handle number."},
    {-214, "xBase error: Invalid filename."},
    {-215, "xBase error: Invalid date."},
    {-216, "xBase error: Invalid time."},
    {-217, "xBase error: File not in .DBT format."},
    {-218, "xBase error: Invalid dBaseIII version."},
    {-219, "xBase error: File header length error."},
    {-220, "xBase error: Last file change date in error."},
    {-221, "xBase error: Parameter address NULL."},
    {-222, "xBase error: Invalid key type."},
    {-223, "xBase error: Invalid key length."},
    {-224, "xBase error: Item length incorrect."},
    {-225, "xBase error: Invalid root page."},
    {-226, "xBase error: Bad maximum number of keys per page."},
    {-227, "xBase error: Invalid number of fields."},
    {-228, "xBase error: Field name invalid."},
    {-229, "xBase error: Bad field length."},
    {-230, "xBase error: Decimal places parameter invalid."},
    {-231, "xBase error: Invalid field type."},
    {-232, "xBase error: Invalid record length."},
    {-233, "xBase error: Bad data."},
    {-234, "xBase error: Memo soft line length invalid."},
    {-235, "xBase error: MDX flag in DBF file invalid."},
    {-236, "xBase error: File open for reading only."},
    {-237, "xBase error: File locking violation."},
    {-238, "xBase error: Sharing buffer overflow."},
    {-239, "xBase error: Path not found."},
    {-240, "xBase error: Access to file denied."},
    {-241, "xBase error: Invalid access code."},
    {-242, "xBase error: File must be locked first."},
    {-243, "xBase error: Diskette changed."},
    {-244, "xBase error: Bad minimum number of keys per page."},
    {-245, "xBase error: Some files remain open."},
    {-246, "xBase error: Could not open the file."},
    {-247, "xBase error: Flush to disk failure."},
    {-248, "xBase error: Invalid tag handle."},
    {-249, "xBase error: Invalid page size in blocks."},
    {-250, "xBase error: Invalid tag name."},
    {-251, "xBase error: Invalid page offset adder."},
    {-252, "xBase error: Invalid maximum number of tag table elements."},
    {-253, "xBase error: Bad tag table element length."},
    {-254, "xBase error: Invalid tag count."},
    {-255, "xBase error: Unknown key format switches."},
    {-256, "xBase error: Unknown switch error."},
    {-257, "xBase error: Tag in use."},
    {-258, "xBase error: Windows GlobalLock error."},
    {-259, "xBase error: Windows task lookup failed."},
    {-260, "xBase error: Internal lock buffer overflow."},
    {-261, "xBase error: Internal lock buffer underflow."},
    {-262, "xBase error: DBOBJECTINUSE."},
    {-263, "xBase error: DBINVALIDOPERATION."},
    {-264, "xBase error: DBUNKNOWN."},
    {-265, "xBase error: DBDBFNOTOPENED."},
    {-266, "xBase error: DBNOTINITIALIZED."},
    {-267, "xBase error: DBMEMONOTATTACHED."},
    {-268, "xBase error: DBINDEXALREADYOPEN."},
    {-269, "xBase error: DBINDEXNOTATTACHED."},
    {-270, "xBase error: DBINVALIDINDEXNAME."},
    {-271, "xBase error: DBINVALIDTAGNAME."},
    {-272, "xBase error: DBTOOMANYINDEXES."},
    {-273, "xBase error: DBINVALIDINDEXOFFSET."},
    {-274, "xBase error: DBINCORRECTNUMBEROFOPERANDS."},
    {-275, "xBase error: DBTOOMANYSLAVES."},
    {-276, "xBase error: DBMASTERTABLENOTATTACHED."},
    {-277, "xBase error: DBDOSEXTENDERERROR."},
    {-278, "xBase error: DBDELETEFILEFAIL."},
    {-279, "xBase error: DBLOCKFILEFAIL."},
    {-280, "xBase error: DBFILEPOSITIONERROR."},
    {-281, "xBase error: DBNOSHAREDOPTION."},
    {-282, "xBase error: DBALREADYLOCKED."},
    {-283, "xBase error: DBNOTHINGLOCKED."},
    {-284, "xBase error: DBNOMASTERINDEXSELECTED."},
    {-285, "xBase error: DBLASTERROR."},
};

// Every export, in the order of the public header.
const char* const EXPORTS[] = {
    "XDBInitXbase", "XDBTermXbase", "XDBGetMsgFromResource", "XDBOpenForWriteAndRead", "XDBCloseDataFile",
    "XDBUnlockFile", "XDBOpenTag", "XDBCloseTag", "XDBReadRecordByRecnoOrKey", "XDBNRecurringRecordsToRead",
    "XDBReadOrSearchRecordByKey", "XDBFetchDataFileInfo", "XDBFreeSavedDataInfo", "XDBFetchPersistentMemoField",
    "XDBFreePersistentMemoField", "XDBCreateTableNIndex", "XDBPutFieldData", "XDBInsertRecordAndTag",
    "XDBInsertRecordAndTagsForVRN", "XDBUpdateRecord", "XDBDeleteRecord", "XDBDropTable",
};
// Adding or dropping a name stops the build until this count is changed too. The resolving test
// walks the list and could not notice an entry that is absent from it.
static_assert(std::size(EXPORTS) == 22);

using InitFn = int32_t (*)(int32_t);
using MessageFn = int32_t (*)(int32_t, char*);

// The library stays loaded: in the sanitizer build it carries a copy of the
// C++ runtime that allocates at load and frees nothing at unload, which the
// leak checker would report.
class SharedLibrary : public ::testing::Test {
protected:
    // Runs before each test of the fixture. Opening a library that is already loaded returns the
    // same handle, so whatever state one test leaves in the library is still there for the next
    // one in the same process.
    void SetUp() override
    {
        // RTLD_NOW binds the undefined symbols at once, so an unresolved one fails here and not in
        // the middle of a later call. RTLD_LOCAL keeps the library's names out of the lookup for
        // other modules, so the tests reach them through this handle.
        library_ = ::dlopen(XDB_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << ::dlerror();
    }
    // Looks a name up and casts the address to Fn. Nothing checks that Fn matches the real
    // signature, so the aliases above must be kept in step with the header. A failed lookup is
    // recorded but still returns null, so callers must test the result before calling through it.
    template <class Fn>
    Fn resolve(const char* name)
    {
        void* symbol = ::dlsym(library_, name);
        EXPECT_NE(symbol, nullptr) << name;
        return reinterpret_cast<Fn>(symbol);
    }
    void* library_ = nullptr;
};

// Works in two passes: the first checks the listed codes and collects them, the second sweeps a
// range and skips what was collected.
TEST_F(SharedLibrary, EveryStatusCodeHasItsText)
{
    auto message = resolve<MessageFn>("XDBGetMsgFromResource");
    ASSERT_NE(message, nullptr);
    std::set<int32_t> with_text;
    for (const StatusText& s : STATUS_TABLE) {
        SCOPED_TRACE(s.code);
        char text[255];
        // The filler keeps a call that writes nothing from matching on bytes left over from the
        // previous round.
        std::memset(text, 'x', sizeof text);
        // The return value tells the two cases apart: 0 when the code has its own text, 1 when the
        // fallback was written.
        EXPECT_EQ(message(s.code, text), 0);
        EXPECT_STREQ(text, s.text);
        with_text.insert(s.code);
    }
    // Every other code in reach gives the fallback text.
    for (int32_t code = -400; code <= 400; ++code) {
        // The sweep covers 801 codes, of which 104 are in the table, leaving 697 for the fallback.
        // Code 0 is one of these, because the text for no error sits at -200.
        if (with_text.count(code))
            continue;
        char text[255];
        // ASSERT ends the test at the first wrong code, where EXPECT could report hundreds of
        // them.
        ASSERT_EQ(message(code, text), 1) << code;
        ASSERT_STREQ(text, "korvent error: Message resource not found.") << code;
    }
}

TEST_F(SharedLibrary, EveryExportResolvesByName)
{
    for (const char* name : EXPORTS) {
        SCOPED_TRACE(name);
        EXPECT_NE(::dlsym(library_, name), nullptr);
    }
}

// Two starts in a row and then two stops must each return 0, so neither a repeated start nor a
// repeated stop counts as an error.
TEST_F(SharedLibrary, StartAndStopThroughTheExports)
{
    auto init = resolve<InitFn>("XDBInitXbase");
    auto term = resolve<InitFn>("XDBTermXbase");
    // Both pointers are called below, and a failed lookup alone would not have ended the test.
    ASSERT_TRUE(init && term);
    EXPECT_EQ(init(0), 0);
    EXPECT_EQ(init(0), 0);
    EXPECT_EQ(term(0), 0);
    EXPECT_EQ(term(0), 0);
    // The engine's own names stay inside.
    EXPECT_EQ(::dlsym(library_, "eng_start"), nullptr);
    EXPECT_EQ(::dlsym(library_, "Engine"), nullptr);
}

// Uses no fixture, because nm reads the library file itself and nothing has to be loaded.
TEST(SharedLibraryExports, OnlyXdbNamesAreDefined)
{
    // -D lists the dynamic symbols and --defined-only leaves out those the library imports. Error
    // output is discarded, so a failure of nm shows up only in the exit status checked below.
    std::string command = std::string("nm -D --defined-only '") + XDB_LIBRARY_PATH + "' 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // A set makes the comparison independent of the order in which nm prints the symbols.
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        char address[64], type[8], name[400];
        // Each width is one less than its buffer, which leaves room for the terminating zero. A
        // line counts only when it has all three columns, as in an address, the letter T and
        // XDBInitXbase.
        if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3)
            names.insert(name);
    }
    // Checked before the names, so that a missing nm is reported as such and not as a list of
    // missing exports. The output has been read to its end by now, so closing the pipe cannot cut
    // nm off.
    ASSERT_EQ(::pclose(pipe), 0) << "nm (binutils) is needed";
    // Exactly the exports: none missing, nothing else of ours.
    EXPECT_EQ(names, std::set<std::string>(std::begin(EXPORTS), std::end(EXPORTS)));
}

// The host records keep their byte offsets: KeyPartDesc is byte-packed
// everywhere; the others have the documented offsets on a 32-bit build and
// widen with the pointers on a 64-bit one.
TEST(HostRecords, ByteOffsets)
{
    // The members follow each other without gaps: 4 bytes, 2 for the value type, 4 for the width
    // and 4 for the offset make 14. With natural alignment a four-byte width would move from 6 to
    // 8.
    EXPECT_EQ(offsetof(KeyPartDesc, value_type), 4u);
    EXPECT_EQ(offsetof(KeyPartDesc, width), 6u);
    EXPECT_EQ(offsetof(KeyPartDesc, offset), 10u);
    EXPECT_EQ(sizeof(KeyPartDesc), 14u);
    // The remaining records begin with one pointer or pointer-sized slot, so their offsets are
    // written relative to it. In HostFieldInfo, type, length and decimals lie at 4, 8 and 12 with
    // 4-byte pointers, and at 8, 12 and 16 with 8-byte ones.
    const size_t p = sizeof(void*);
    EXPECT_EQ(offsetof(HostFieldDesc, value_type), p);
    EXPECT_EQ(offsetof(HostFieldDesc, offset), p + 4);
    EXPECT_EQ(offsetof(KeyDesc, parts), p);
    EXPECT_EQ(offsetof(HostFieldInfo, type), p);
    EXPECT_EQ(offsetof(HostFieldInfo, length), p + 4);
    EXPECT_EQ(offsetof(HostFieldInfo, decimals), p + 8);
    EXPECT_EQ(offsetof(HostTagDesc, key_length), p);
    EXPECT_EQ(offsetof(HostTagDesc, field_count), p + 4);
    EXPECT_EQ(offsetof(HostTagDesc, fields), p + 8);
    // Absolute figures hold only for 4-byte pointers; with 8-byte ones the wider pointer and the
    // padding at the end change the size as well.
    if (p == 4) {
        EXPECT_EQ(offsetof(HostFieldDesc, offset), 8u);
        EXPECT_EQ(sizeof(HostFieldInfo), 16u);
        EXPECT_EQ(offsetof(HostTagDesc, fields), 12u);
    }
}

}  // namespace
