// Reading a file piece by piece, as --stats reads a log back.
#include "platform/system/file_pieces.hpp"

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
        std::string pattern = (fs::temp_directory_path() / "rt-file-pieces-XXXXXX").string();
        // mkdtemp fills in the X's in the string's own buffer, so pattern holds the real name
        // afterwards. If it fails, path stays empty, which the test asserts against before using
        // it.
        if (mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~ScratchDirectory()
    {
        // The overload with an error code reports a failed removal there instead of throwing out
        // of a destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    fs::path path;
};

TEST(FilePieces, AreAllGivenInOrderOrItSaysWhyNot)
{
    const ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path.empty());
    const fs::path directory = scratch.path;
    const fs::path path = directory / "results.csv";
    std::string big;
    // Counting up as "0,1,2," makes a lost, repeated or swapped piece show as a difference in the
    // text.
    for (int i = 0; big.size() < 300'000; ++i) {
        big += std::to_string(i) + ',';
    }
    // The unnamed stream closes at the end of this statement, so the bytes are in the file before
    // it is read.
    std::ofstream(path, std::ios::binary) << big;
    std::string read;
    std::size_t pieces = 0;
    EXPECT_EQ(platform::read_in_pieces(path,
                                       [&](std::string_view piece) {
                                           read += piece;
                                           ++pieces;
                                       }),
              std::nullopt);
    EXPECT_EQ(read, big);
    EXPECT_GT(pieces, 1U);
    const auto ignore = [](std::string_view) {};
    EXPECT_EQ(platform::read_in_pieces(directory / "missing.csv", ignore), "No such file or directory");
    // This device never runs out of bytes, so it has to be refused rather than read to its end.
    EXPECT_EQ(platform::read_in_pieces("/dev/zero", ignore), "not a regular file");
}

}  // namespace
