// Reading a whole file, as --stats reads a log back.
#include "platform/system/whole_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// A directory of the test's own, removed however the test ends.
struct ScratchDirectory {
    ScratchDirectory()
    {
        std::string pattern = (fs::temp_directory_path() / "rt-whole-file-XXXXXX").string();
        // mkdtemp fills in the X's in place, so it needs a writable buffer; on failure path stays
        // empty, which the test checks for.
        if (mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~ScratchDirectory()
    {
        // The error_code overload reports failure without throwing from the destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    // A copy's destructor would remove the directory while the original still used it.
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    fs::path path;
};

TEST(WholeFile, IsReadOrSaysWhyNot)
{
    const ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path.empty());
    const fs::path directory = scratch.path;
    const fs::path path = directory / "results.csv";
    std::string big(300'000, 'x');
    // The temporary stream closes at the semicolon, so all 300,000 bytes are flushed before the
    // read.
    std::ofstream(path, std::ios::binary) << big;
    std::string error;
    const auto read = platform::read_whole_file(path, error);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, big);
    EXPECT_FALSE(platform::read_whole_file(directory / "missing.csv", error));
    EXPECT_EQ(error, "No such file or directory");
    // This device opens but never reaches end of file, so it must be refused by type.
    EXPECT_FALSE(platform::read_whole_file("/dev/zero", error));
    EXPECT_EQ(error, "not a regular file");
}

}  // namespace
