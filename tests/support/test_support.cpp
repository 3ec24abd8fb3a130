#include "support/test_support.h"

#ifdef _WIN32
#include <process.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace xdbtest {

#ifdef _WIN32
// A new folder named after the process and a counter; a name that is taken
// is skipped.
TempDir::TempDir()
{
    static std::atomic<unsigned> counter{0};
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "xdb-test-%d-%u", ::_getpid(), counter++);
        std::error_code error;
        if (std::filesystem::create_directory(base / name, error)) {
            path_ = (base / name).generic_string();
            return;
        }
    }
    std::abort();
}
#else
TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "xdb-test-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        std::abort();
    path_ = buffer.data();
}
#endif

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<uint8_t>
read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void
write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void
copy_file(const std::string& from, const std::string& to)
{
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    // Corpus files are read-only; copies are for writing.
    std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
}

bool
file_exists(const std::string& path)
{
#ifdef _WIN32
    std::error_code error;
    return std::filesystem::exists(path, error);
#else
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
#endif
}

std::string
corpus(const std::string& relative)
{
    return std::string(XDB_CORPUS_DIR) + "/" + relative;
}

void
EngineFixture::SetUp()
{
    ASSERT_EQ(eng_start(2000, 0x100), 0);
    ASSERT_EQ(eng_set_date_format(15), 0);
}

void
EngineFixture::TearDown()
{
    eng_stop();
}

}  // namespace xdbtest
