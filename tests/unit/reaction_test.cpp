/*
 * Checks reaction_seconds, which turns two clock readings into the seconds between them, against
 * exact float results. The helper at builds the readings, and the table pairs them with the value
 * expected. Readings carry no date, so an end earlier than the begin counts as the next day.
 */
#include "reaction.hpp"

#include <gtest/gtest.h>

namespace {

// Fields are narrowed to unsigned char without a check, so pass values within clock range.
struct platform::time at(int hour, int minute, int second, int hundredth)
{
    struct platform::time t {};
    t.ti_hour = static_cast<unsigned char>(hour);
    t.ti_min = static_cast<unsigned char>(minute);
    t.ti_sec = static_cast<unsigned char>(second);
    t.ti_hund = static_cast<unsigned char>(hundredth);
    return t;
}

struct Case {
    const char* name;
    struct platform::time begin;
    struct platform::time end;
    // The float nearest the readings' difference, worked out apart from the
    // program with Python's struct.pack('f'); the program shows it with %G.
    float expected;
};

class ReactionSeconds : public testing::TestWithParam<Case> {};

TEST_P(ReactionSeconds, IsTheDifferenceAsAFloat)
{
    const Case& c = GetParam();
    // Compared without tolerance: a result one float step away fails.
    EXPECT_EQ(reaction_seconds(c.begin, c.end), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, ReactionSeconds,
    testing::Values(Case{"same_hundredth", at(12, 0, 0, 42), at(12, 0, 0, 42), 0.0F},
                    Case{"negative_hundredths_not_carried", at(12, 34, 56, 78), at(12, 34, 57, 13), 0.35F},
                    Case{"across_a_second", at(10, 0, 0, 90), at(10, 0, 1, 10), 0.2F},
                    Case{"across_midnight", at(23, 59, 59, 90), at(0, 0, 0, 15), 0.25F},
                    Case{"across_an_hour", at(9, 59, 59, 50), at(10, 0, 1, 0), 1.5F},
                    Case{"twelve_hours", at(8, 0, 0, 0), at(20, 0, 0, 50), 43200.5F},
                    Case{"midnight_rounded_before_correction", at(23, 59, 59, 99), at(0, 0, 0, 0),
                         0.0078125F},
                    Case{"typical", at(7, 15, 3, 4), at(7, 15, 3, 31), 0.27F},
                    Case{"longest_in_a_day", at(0, 0, 0, 0), at(23, 59, 59, 99), 86399.99F}),
    [](const testing::TestParamInfo<Case>& instance) { return instance.param.name; });

TEST(ReactionSecondsPrecision, IsRoundedToSinglePrecision)
{
    // 0.1 s cannot be held exactly; the stored value is the float nearest it.
    EXPECT_EQ(reaction_seconds(at(1, 0, 0, 0), at(1, 0, 0, 10)), 0.1F);
    EXPECT_NE(static_cast<double>(reaction_seconds(at(1, 0, 0, 0), at(1, 0, 0, 10))), 0.1);
}

}  // namespace
