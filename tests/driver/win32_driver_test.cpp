// xdb.dll as a Windows host sees it: loaded by path, its export table, the
// texts of its string-table resource, and the language library found beside
// it through the host's global atom or the user's profile value.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using StartStop = int32_t(__stdcall*)(int32_t);
using MessageText = int32_t(__stdcall*)(int32_t, char*);

constexpr const char* EXPORTS[] = {
    "XDBInitXbase", "XDBTermXbase", "XDBGetMsgFromResource", "XDBOpenForWriteAndRead", "XDBCloseDataFile",
    "XDBUnlockFile", "XDBOpenTag", "XDBCloseTag", "XDBReadRecordByRecnoOrKey", "XDBNRecurringRecordsToRead",
    "XDBReadOrSearchRecordByKey", "XDBFetchDataFileInfo", "XDBFreeSavedDataInfo", "XDBFetchPersistentMemoField",
    "XDBFreePersistentMemoField", "XDBCreateTableNIndex", "XDBPutFieldData", "XDBInsertRecordAndTag",
    "XDBInsertRecordAndTagsForVRN", "XDBUpdateRecord", "XDBDeleteRecord", "XDBDropTable",
};

// The names in the export directory of a loaded module.
std::vector<std::string>
export_names(HMODULE module)
{
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    std::vector<std::string> names;
    if (entry.VirtualAddress == 0)
        return names;
    const auto* directory = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
    const auto* name_offsets = reinterpret_cast<const DWORD*>(base + directory->AddressOfNames);
    for (DWORD i = 0; i < directory->NumberOfNames; ++i)
        names.emplace_back(reinterpret_cast<const char*>(base + name_offsets[i]));
    return names;
}

TEST(Win32Library, ExportsExactlyTheXdbFunctionsUndecorated)
{
    HMODULE library = ::LoadLibraryA(XDB_LIBRARY_PATH);
    ASSERT_NE(library, nullptr) << XDB_LIBRARY_PATH;
    std::vector<std::string> names = export_names(library);
    std::set<std::string> expected(std::begin(EXPORTS), std::end(EXPORTS));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    EXPECT_EQ(names.size(), 22u) << "every name once";
    for (const char* name : EXPORTS)
        EXPECT_NE(::GetProcAddress(library, name), nullptr) << name;
    ::FreeLibrary(library);
}

// Every status text as the DLL's resource gives it matches the table the
// engine is built from; codes without a text give the fallback and 1.
TEST(Win32Library, ResourceTextsAreTheStatusTable)
{
    HMODULE library = ::LoadLibraryA(XDB_LIBRARY_PATH);
    ASSERT_NE(library, nullptr);
    auto message = reinterpret_cast<MessageText>(::GetProcAddress(library, "XDBGetMsgFromResource"));
    ASSERT_NE(message, nullptr);

    int with_text = 0;
    for (int32_t code = -700; code <= 700; ++code) {
        SCOPED_TRACE(code);
        const char* expected = eng_text_by_id(code + 400);
        char text[255];
        std::memset(text, 0x55, sizeof text);
        int32_t result = message(code, text);
        if (expected) {
            ++with_text;
            EXPECT_EQ(result, 0);
            EXPECT_STREQ(text, expected);
        } else {
            EXPECT_EQ(result, 1);
            EXPECT_STREQ(text, "korvent error: Message resource not found.");
        }
    }
    EXPECT_EQ(with_text, 104);

    struct Case {
        int32_t code;
        int32_t result;
        const char* text;
    };
    const Case cases[] = {
        {-221, 0, "xBase error: Parameter address NULL."},
        {-200, 0, "xBase no warning or error."},
        {12, 0, "xBase warning: Field is empty."},
        {13, 0, "xBase warning: Empty fields in composite record. "},
        {-102, 0, "xBase warning: Index file %1s (tag %2s) could not be opened for file %3s."},
        {0, 1, "korvent error: Message resource not found."},
        {201, 1, "korvent error: Message resource not found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        char text[255];
        EXPECT_EQ(message(c.code, text), c.result);
        EXPECT_STREQ(text, c.text);
    }
    ::FreeLibrary(library);
}

// A program that links the engine carries the same resource.
TEST(Win32Library, ProgramsLinkingTheEngineCarryTheTexts)
{
    char text[255];
    ASSERT_TRUE(os_load_string(187, text, sizeof text));
    EXPECT_STREQ(text, "xBase error: Invalid handle number.");
    char small[8];
    ASSERT_TRUE(os_load_string(187, small, sizeof small));
    EXPECT_STREQ(small, "xBase e");
    EXPECT_FALSE(os_load_string(114, text, sizeof text));
}

// Whether the process holds the library of this path loaded.
bool
loaded(std::string path)
{
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return ::GetModuleHandleA(path.c_str()) != nullptr;
}

// The user's profile value sLanguage of section intl, restored afterwards.
class ProfileLanguage {
public:
    ProfileLanguage()
    {
        char value[257];
        had_ = ::GetProfileStringA("intl", "sLanguage", "\x01", value, sizeof value) > 0 &&
               std::string(value) != "\x01";
        if (had_)
            saved_ = value;
    }
    ~ProfileLanguage() { ::WriteProfileStringA("intl", "sLanguage", had_ ? saved_.c_str() : nullptr); }
    void set(const char* value) { ::WriteProfileStringA("intl", "sLanguage", value); }

private:
    bool had_ = false;
    std::string saved_;
};

// Which libraries the driver holds between start and stop, for every way
// of naming the language. The cases share the global atom table and the
// profile, so they run one after the other in one test.
TEST(Win32Language, FoundThroughTheAtomOrTheProfileValue)
{
    enum Variant { GOOD, WRONG, MISSING };
    struct Candidate {
        const char* file;
        Variant variant;
        bool held;
    };
    struct Case {
        const char* name;
        const char* atom;     // global atom the host adds, or none
        const char* profile;  // sLanguage, or none
        std::vector<Candidate> candidates;
        const char* folder = "";  // of the driver and the candidates, in the ANSI character set
    };
    const Case cases[] = {
        {"atom en", "ZORLCID9", "", {{"VELKOen.dll", GOOD, true}}},
        {"atom en, other version", "ZORLCID9", "", {{"VELKOen.dll", WRONG, false}}},
        {"atom en, no entry point", "ZORLCID9", "", {{"VELKOen.dll", MISSING, false}}},
        {"atom fr, no library", "ZORLCID12", "", {{"VELKOen.dll", GOOD, false}}},
        {"atom before profile", "ZORLCID7", "enu", {{"VELKOde.dll", GOOD, true}, {"VELKOenu.dll", GOOD, false}}},
        {"profile enu", nullptr, "enu", {{"VELKOenu.dll", GOOD, true}, {"VELKOen.dll", GOOD, false}}},
        {"profile enu, two letters", nullptr, "enu", {{"VELKOen.dll", GOOD, true}}},
        {"profile enu, other version first", nullptr, "enu",
         {{"VELKOenu.dll", WRONG, false}, {"VELKOen.dll", GOOD, true}}},
        {"profile of other characters", nullptr, "e.n", {{"VELKOe..dll", GOOD, false}}},
        {"no language", nullptr, "", {{"VELKOen.dll", GOOD, false}, {"VELKO.dll", GOOD, false}}},
        // The module's name comes in the character set that LoadLibraryA
        // reads: taken as it stands, it finds the library beside the driver.
        {"folder with a name beyond ASCII", "ZORLCID9", "", {{"VELKOen.dll", GOOD, true}}, "\xE9t\xE9"},
    };
    const char* variants[] = {XDB_TESTLANG_GOOD, XDB_TESTLANG_WRONG, XDB_TESTLANG_MISSING};

    ProfileLanguage profile;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xdbtest::TempDir temp;
        std::string folder = temp.path() + "/" + c.folder;
        ASSERT_TRUE(!*c.folder || ::CreateDirectoryA(folder.c_str(), nullptr));
        auto in_folder = [&](const char* file) { return folder + "/" + file; };
        std::string driver = in_folder("xdb.dll");
        ASSERT_TRUE(::CopyFileA(XDB_LIBRARY_PATH, driver.c_str(), FALSE));
        for (const Candidate& candidate : c.candidates)
            ASSERT_TRUE(::CopyFileA(variants[candidate.variant], in_folder(candidate.file).c_str(), FALSE));

        profile.set(c.profile);
        ATOM atom = c.atom ? ::GlobalAddAtomA(c.atom) : 0;
        HMODULE library = ::LoadLibraryA(driver.c_str());
        ASSERT_NE(library, nullptr);
        auto start = reinterpret_cast<StartStop>(::GetProcAddress(library, "XDBInitXbase"));
        auto stop = reinterpret_cast<StartStop>(::GetProcAddress(library, "XDBTermXbase"));
        ASSERT_TRUE(start && stop);

        EXPECT_EQ(start(0), 0);
        if (atom)
            ::GlobalDeleteAtom(atom);
        for (const Candidate& candidate : c.candidates) {
            SCOPED_TRACE(candidate.file);
            EXPECT_EQ(loaded(in_folder(candidate.file)), candidate.held);
        }
        EXPECT_EQ(stop(0), 0);
        for (const Candidate& candidate : c.candidates)
            EXPECT_FALSE(loaded(in_folder(candidate.file))) << "stop unloads it";
        ::FreeLibrary(library);
    }
}

}  // namespace

#endif  // _WIN32
