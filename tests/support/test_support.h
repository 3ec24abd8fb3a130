// Helpers shared by the test programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core.h"

namespace xdbtest {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Whole-file access. On Windows a file that the engine holds exclusively is
// read and written through the engine's own handle (its position kept).
std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
void copy_file(const std::string& from, const std::string& to);
bool file_exists(const std::string& path);
// Sets the length of a file that nobody holds open, as a sparse file where
// the file system has them: bytes past the old end read as zeros and take no
// room. Returns "" when done, else why the file system refused.
std::string resize_sparse(const std::string& path, uint64_t length);
// A path inside the shared corpus of real files.
std::string corpus(const std::string& relative);

// Starts the engine as the driver does (2,000 files, date format 15) for the
// life of a test, and stops it at the end.
class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace xdbtest
