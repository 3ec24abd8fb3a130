// The language resource library: found through the host's announcement or
// the user's locale, beside a copy of the driver, and held only when its
// version entry point answers the resource-library version.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Each of these is cleared before a case, so the locale of the machine running the test has no
// influence. A variable used in a case must be listed here, or its value would stay set for the
// cases after it.
constexpr const char* LANGUAGE_VARIABLES[] = {"ZORLCID7", "ZORLCID9", "ZORLCID12", "ZORLCID16",
                                              "ZORLCID17", "LC_ALL", "LC_MESSAGES", "LANG"};

// Sets the language variables for one case and puts the old values back.
class LanguageEnvironment {
public:
    explicit LanguageEnvironment(const std::map<std::string, std::string>& values)
    {
        for (const char* name : LANGUAGE_VARIABLES) {
            const char* old = std::getenv(name);
            // The text is copied before the variable is removed, since the pointer from getenv
            // need not stay valid after that. An unset variable is kept as nullopt, apart from one
            // set to an empty text.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            ::unsetenv(name);
        }
        for (const auto& [name, value] : values)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~LanguageEnvironment()
    {
        for (const auto& [name, value] : saved_) {
            // An empty old value is set again as empty; only a variable that did not exist before
            // is removed.
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Asks the loader whether this very file is in the process, without loading it.
bool
is_loaded(const std::string& path)
{
    // RTLD_NOLOAD gives a handle only for a library already loaded, but that handle counts as one
    // more reference. It must be closed again, or the check itself would keep the library loaded
    // and the test after the stop would fail.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return false;
    ::dlclose(handle);
    return true;
}

using InitFn = int32_t (*)(int32_t);

TEST(LanguageLibrary, FoundBesideTheDriverAndHeldOnlyWithTheRightVersion)
{
    const std::string good = XDB_TESTLANG_GOOD, wrong = XDB_TESTLANG_WRONG, missing = XDB_TESTLANG_MISSING;
    struct Placed {
        std::string library;  // which test library
        std::string name;     // its file name beside the driver
    };
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::vector<Placed> files;
        const char* held;  // file name expected loaded while started, or nullptr
    };
    // The announcing variables count by being present: ZORLCID17 is empty and still selects jp,
    // while an empty LC_ALL is passed over for LC_MESSAGES. With both ZORLCID7 and ZORLCID9 set,
    // de wins over en. The C, POSIX and path cases place a good library under the very name a
    // plain lookup would build, so nullptr there means the name was refused and not that the file
    // was absent.
    const Case cases[] = {
        {"announced english", {{"ZORLCID9", "1"}}, {{good, "VELKOen.so"}}, "VELKOen.so"},
        {"announced, wrong version", {{"ZORLCID9", "1"}}, {{wrong, "VELKOen.so"}}, nullptr},
        {"announced, no version entry", {{"ZORLCID9", "1"}}, {{missing, "VELKOen.so"}}, nullptr},
        {"announced, no library", {{"ZORLCID9", "1"}}, {{good, "VELKOde.so"}}, nullptr},
        {"first announcement in table order", {{"ZORLCID9", "1"}, {"ZORLCID7", "1"}},
         {{good, "VELKOen.so"}, {good, "VELKOde.so"}}, "VELKOde.so"},
        {"japanese", {{"ZORLCID17", ""}}, {{good, "VELKOjp.so"}}, "VELKOjp.so"},
        {"announcement before the locale", {{"ZORLCID12", "1"}, {"LANG", "en_US.UTF-8"}},
         {{good, "VELKOfr.so"}, {good, "VELKOen.so"}}, "VELKOfr.so"},
        {"locale from LANG", {{"LANG", "en_US.UTF-8"}}, {{good, "VELKOen.so"}}, "VELKOen.so"},
        {"three letters first", {{"LANG", "enu"}}, {{good, "VELKOenu.so"}, {good, "VELKOen.so"}},
         "VELKOenu.so"},
        {"then two letters", {{"LANG", "enu"}}, {{good, "VELKOen.so"}}, "VELKOen.so"},
        {"two letters after a wrong version", {{"LANG", "enu"}},
         {{wrong, "VELKOenu.so"}, {good, "VELKOen.so"}}, "VELKOen.so"},
        {"LC_ALL first", {{"LC_ALL", "de_DE"}, {"LC_MESSAGES", "it_IT"}, {"LANG", "en_US"}},
         {{good, "VELKOde.so"}, {good, "VELKOit.so"}, {good, "VELKOen.so"}}, "VELKOde.so"},
        {"then LC_MESSAGES", {{"LC_ALL", ""}, {"LC_MESSAGES", "it_IT@euro"}, {"LANG", "en_US"}},
         {{good, "VELKOit.so"}, {good, "VELKOen.so"}}, "VELKOit.so"},
        {"other language", {{"LANG", "fr_FR.UTF-8"}}, {{good, "VELKOen.so"}}, nullptr},
        {"C locale", {{"LANG", "C.UTF-8"}}, {{good, "VELKOC.so"}}, nullptr},
        {"POSIX locale", {{"LANG", "POSIX"}}, {{good, "VELKOPOSIX.so"}}, nullptr},
        {"no language at all", {}, {{good, "VELKOen.so"}}, nullptr},
        {"locale naming a path", {{"LANG", "sub/x"}}, {{good, "VELKOsub/x.so"}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case gives a driver copy under its own path, which the loader
        // treats as a separate library with its own globals. No start count or held library
        // carries over from the case before.
        xdbtest::TempDir dir;
        std::string driver = dir.file("libxdb.so");
        xdbtest::copy_file(XDB_LIBRARY_PATH, driver);
        ::mkdir(dir.file("VELKOsub").c_str(), 0755);
        // One case places its file in the VELKOsub directory, which therefore has to exist by now.
        for (const Placed& p : c.files)
            xdbtest::copy_file(p.library, dir.file(p.name));

        // Must be in place before the driver starts, and lasts until the end of this pass, so the
        // stop runs under the same variables.
        LanguageEnvironment environment(c.environment);
        // RTLD_LOCAL keeps this copy's symbols out of the lookups of later ones, which export the
        // same names; the entry points are taken from this handle.
        void* library = ::dlopen(driver.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << ::dlerror();
        auto init = reinterpret_cast<InitFn>(::dlsym(library, "XDBInitXbase"));
        auto term = reinterpret_cast<InitFn>(::dlsym(library, "XDBTermXbase"));
        ASSERT_TRUE(init && term);

        ASSERT_EQ(init(0), 0);
        // Every placed file is checked, not just the expected one. A library that was tried and
        // had the wrong version must have been let go, as VELKOenu.so is when VELKOen.so is held.
        for (const Placed& p : c.files) {
            // The null test comes first because a std::string must not be compared with a null
            // pointer.
            bool expected = c.held && p.name == c.held;
            EXPECT_EQ(is_loaded(dir.file(p.name)), expected) << p.name;
        }
        EXPECT_EQ(term(0), 0);
        for (const Placed& p : c.files)
            EXPECT_FALSE(is_loaded(dir.file(p.name))) << p.name << " still loaded after the stop";
        // Each copy of the driver stays loaded: in the sanitizer build it
        // carries a C++ runtime that frees nothing at unload.
    }
}

}  // namespace
