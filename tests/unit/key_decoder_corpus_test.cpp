// Replays the fuzzer's corpus through the same checks the fuzzer makes, so
// the interesting inputs it found keep being checked without clang.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/key_decoder_invariants.hpp"

namespace {

std::vector<std::filesystem::path> corpus_files()
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(FUZZ_CORPUS_DIR)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    return files;
}

TEST(FuzzCorpus, EveryInputKeepsTheDecoderInvariants)
{
    const auto files = corpus_files();
    ASSERT_FALSE(files.empty()) << "no inputs in " << FUZZ_CORPUS_DIR;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in),
                                             std::istreambuf_iterator<char>()};
        const auto failure = key_decoder_invariants::check(data);
        EXPECT_FALSE(failure.has_value()) << file.filename() << ": " << failure.value_or("");
    }
}

}  // namespace
