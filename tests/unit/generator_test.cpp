/*
 * Holds the generator to known sequences, to a 16-bit seed and to values of 15 bits. The
 * generator's state is shared by the whole process, so each test seeds it before drawing and none
 * depends on what ran earlier.
 */
#include "platform/generator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<int> first_values(unsigned seed, int count)
{
    platform::srand(seed);
    std::vector<int> values;
    for (int i = 0; i < count; ++i) {
        values.push_back(platform::rand());
    }
    return values;
}

TEST(Generator, KnownSequenceForSeedOne)
{
    // From seed 1 the state becomes 22695478, and 22695478 / 65536 gives the first value, 346.
    EXPECT_EQ(first_values(1, 5), (std::vector<int>{346, 130, 10982, 1090, 11656}));
}

TEST(Generator, OnlyTheLowSixteenBitsOfTheSeedCount)
{
    // These seeds differ in bit 16 alone.
    EXPECT_EQ(first_values(0x12345u, 20), first_values(0x2345u, 20));
    EXPECT_NE(first_values(0x2345u, 20), first_values(0x2346u, 20));
}

TEST(Generator, KnownValuesOverALongRun)
{
    // Worked out apart from the program, in Python: state = state * 22695477 + 1
    // (mod 2^32), value = bits 16..30, from state 4242. The sums take in every
    // draw and its place in the run.
    const auto values = first_values(4242, 100000);
    EXPECT_EQ(std::vector<int>(values.begin(), values.begin() + 5),
              (std::vector<int>{27235, 3019, 27504, 25957, 27380}));
    EXPECT_EQ(values[9999], 23666);
    EXPECT_EQ(values[99999], 3590);
    std::uint64_t sum = 0;
    std::uint64_t weighted = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        sum += static_cast<std::uint64_t>(values[i]);
        // Two draws that changed places would leave the plain sum as it was but alter this one.
        // Counting from 1 lets the first draw weigh in too.
        weighted += (i + 1) * static_cast<std::uint64_t>(values[i]);
    }
    EXPECT_EQ(sum, 1636326618U);
    EXPECT_EQ(weighted, 81745869803875U);
}

TEST(Generator, ValuesStayWithinFifteenBits)
{
    platform::srand(65535);
    for (int i = 0; i < 100000; ++i) {
        const int value = platform::rand();
        ASSERT_GE(value, 0);
        ASSERT_LE(value, 32767);
    }
}

}  // namespace
