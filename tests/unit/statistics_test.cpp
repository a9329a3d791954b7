/*
 * Checks how a run's reaction times, in seconds, become count, mean, median, best and standard
 * deviation, and how these are printed. The table drives the finished text, so it fixes wording
 * and rounding to three decimals as well as the figures. The last test calls the calculation
 * directly, where rounding can't hide a small error.
 */
#include "statistics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The early count is passed beside the times, so it appears in the line but enters none of the
// figures.
struct Case {
    const char* name;
    std::vector<double> seconds;
    std::size_t early;
    const char* line;
};

class SummaryLine : public testing::TestWithParam<Case> {};

TEST_P(SummaryLine, GivesTheRunsFigures)
{
    EXPECT_EQ(summary_line(GetParam().seconds, GetParam().early), GetParam().line);
}

// With no reactions the line stops after the counts, and with one it leaves out sd, which divides
// by the count less one. For 0.3 and 0.2 the squared deviations sum to 0.005, and the root of
// 0.005 / 1 prints as 0.071.
INSTANTIATE_TEST_SUITE_P(
    Runs, SummaryLine,
    testing::Values(
        Case{"none", {}, 0, "0 reactions (0 early)"}, Case{"only_early", {}, 2, "0 reactions (2 early)"},
        Case{"one", {0.2431}, 0, "1 reaction (0 early): mean 0.243 s, median 0.243 s, best 0.243 s"},
        Case{"two_median_between",
             {0.3, 0.2},
             1,
             "2 reactions (1 early): mean 0.250 s, median 0.250 s, best 0.200 s, sd 0.071 s"},
        Case{"five_unsorted",
             {0.25, 0.201, 0.238, 0.262, 0.264},
             1,
             "5 reactions (1 early): mean 0.243 s, median 0.250 s, best 0.201 s, sd 0.026 s"},
        Case{"four_median_of_middle_pair",
             {0.4, 0.1, 0.3, 0.2},
             0,
             "4 reactions (0 early): mean 0.250 s, median 0.250 s, best 0.100 s, sd 0.129 s"},
        Case{"outlier_moves_mean_not_median",
             {0.2, 0.2, 0.2, 9.8},
             0,
             "4 reactions (0 early): mean 2.600 s, median 0.200 s, best 0.200 s, sd 4.800 s"}),
    [](const testing::TestParamInfo<Case>& instance) { return instance.param.name; });

TEST(Figures, MedianOfEvenCountUsesBothMiddleValues)
{
    std::vector<double> values{5, 1, 4, 2, 3, 6};
    const Figures figures = figures_of(values);
    EXPECT_DOUBLE_EQ(figures.median, 3.5);
    EXPECT_DOUBLE_EQ(figures.mean, 3.5);
    EXPECT_DOUBLE_EQ(figures.best, 1.0);
    // The squared deviations from 3.5 sum to 17.5; divided by 5, not 6, that gives 3.5, whose root
    // is 1.870829.
    EXPECT_NEAR(figures.sd, 1.870829, 1e-6);
}

}  // namespace
