/*
 * Checks platform::srand and platform::rand draw by draw; each test seeds first, because the state
 * lives on between calls, and then compares or bounds the values that follow.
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

// By the recurrence below, seed 1 gives the state 22695478, and 22695478 >> 16 is 346, the first
// value here.
TEST(Generator, KnownSequenceForSeedOne)
{
    EXPECT_EQ(first_values(1, 5), (std::vector<int>{346, 130, 10982, 1090, 11656}));
}

// 0x12345 and 0x2345 agree in their low sixteen bits, while 0x2346 does not.
TEST(Generator, OnlyTheLowSixteenBitsOfTheSeedCount)
{
    EXPECT_EQ(first_values(0x12345u, 20), first_values(0x2345u, 20));
    EXPECT_NE(first_values(0x2345u, 20), first_values(0x2346u, 20));
}

TEST(Generator, MatchesTheRecurrenceOverALongRun)
{
    // state = state * 22695477 + 1 (mod 2^32), value = bits 16..30.
    std::uint32_t state = 4242;
    platform::srand(4242);
    for (int i = 0; i < 100000; ++i) {
        state = state * 22695477u + 1u;
        const int expected = static_cast<int>((state >> 16) & 0x7FFF);
        ASSERT_EQ(platform::rand(), expected) << "at draw " << i;
    }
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
