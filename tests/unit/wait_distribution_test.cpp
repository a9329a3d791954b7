// How the wait before the tone is distributed. The trial loop draws a fresh
// bound of 2..9 before every one-second pause and stops once the count of
// pauses reaches it (the scenario tests hold the loop to this rule), so long
// waits are rarer than a single draw would make them. The table below is the
// one the accuracy notes publish; it is worked out here from the rule alone,
// and then held against the real generator's draws.
#include "platform/generator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

constexpr int shortest = 2;
constexpr int longest = 9;
constexpr int outcomes = longest - shortest + 1;

// The loop's test before each pause: another pause while the count is below
// the bound drawn now.
bool pauses_again(int count, int draw)
{
    return count < draw % 8 + 2;
}

// The waits' chances as counts out of 8^10 = 2^30 (a wait of 9 s takes ten
// draws), from the rule applied to each of the eight remainders a draw can
// leave, all equally likely.
std::array<std::uint64_t, outcomes> exact_chances()
{
    std::array<std::uint64_t, outcomes> chances{};
    std::uint64_t still_waiting = 1;  // out of 8^count: the draws so far
    for (int count = 0; count <= longest; ++count) {
        std::uint64_t going_on = 0;
        for (int remainder = 0; remainder < 8; ++remainder) {
            if (pauses_again(count, remainder)) {
                ++going_on;
            }
        }
        const std::uint64_t stopping = 8 - going_on;
        if (stopping > 0) {
            const int scale = 3 * (longest - count);  // from 8^(count + 1) to 8^10
            chances.at(static_cast<std::size_t>(count - shortest)) = (still_waiting * stopping) << scale;
        }
        still_waiting *= going_on;
        if (going_on == 0) {
            break;
        }
    }
    return chances;
}

constexpr std::uint64_t all_sequences = std::uint64_t{1} << 30;

// Published: 12.5, 21.9, 24.6, 20.5, 12.8, 5.8, 1.7 and 0.24 % for 2..9 s,
// exactly these fractions of 131072 (2^17); mean 556403/131072 = 4.245 s.
constexpr std::array<std::uint64_t, outcomes> published_of_2_17{16384, 28672, 32256, 26880,
                                                                16800, 7560,  2205,  315};

TEST(WaitDistribution, TheLoopsRuleGivesThePublishedTable)
{
    const auto chances = exact_chances();
    std::uint64_t total = 0;
    std::uint64_t weighted = 0;
    for (int wait = shortest; wait <= longest; ++wait) {
        const auto index = static_cast<std::size_t>(wait - shortest);
        EXPECT_EQ(chances.at(index), published_of_2_17.at(index) << 13) << wait << " s";
        total += chances.at(index);
        weighted += static_cast<std::uint64_t>(wait) * chances.at(index);
    }
    EXPECT_EQ(total, all_sequences);
    EXPECT_EQ(weighted, std::uint64_t{556403} << 13);
}

// Every seed the program can have (srand keeps 16 bits of the calendar time),
// each for a run of trials one after another, as a session draws them.
TEST(WaitDistribution, TheGeneratorsDrawsFollowTheTable)
{
    constexpr int trials_per_seed = 64;
    std::array<std::uint64_t, outcomes> seen{};
    std::uint64_t trials = 0;
    for (unsigned seed = 0; seed <= 0xFFFFU; ++seed) {
        platform::srand(seed);
        for (int trial = 0; trial < trials_per_seed; ++trial) {
            int count = 0;
            while (pauses_again(count, platform::rand())) {
                ++count;
            }
            ASSERT_GE(count, shortest);
            ASSERT_LE(count, longest);
            ++seen.at(static_cast<std::size_t>(count - shortest));
            ++trials;
        }
    }
    // Over these 2^22 trials five standard errors of a binomial share are at
    // most 0.11 points (at 4 s). The generator adds its own bias: a draw's
    // remainder mod 8 is bits 16-18 of a linear congruential state, and
    // successive ones are not independent, which moves the shares by up to
    // 0.22 points (5 s: 20.73 % against 20.51 %), the same whatever the
    // sample's size. So each share must lie within 0.35 points of the table.
    // A bound drawn once a trial (12.5 % each) is 12 points off at 4 s, and
    // a remainder favoured by a few tenths of a point shows too.
    constexpr double allowed_points = 0.35;
    const auto chances = exact_chances();
    double mean = 0;
    for (std::size_t index = 0; index < seen.size(); ++index) {
        const double expected = static_cast<double>(chances.at(index)) / static_cast<double>(all_sequences);
        const double share = static_cast<double>(seen.at(index)) / static_cast<double>(trials);
        EXPECT_NEAR(100 * share, 100 * expected, allowed_points)
            << static_cast<int>(index) + shortest << " s";
        mean += static_cast<double>(index + shortest) * share;
    }
    // The waits' standard deviation is 1.49 s, so sampling alone moves the
    // mean by 0.7 ms (one standard error); the generator's bias by 0.8 ms.
    EXPECT_NEAR(mean, 556403.0 / 131072.0, 0.005);
}

}  // namespace
