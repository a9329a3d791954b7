/*
 * Checks that a pinned reading serves one gettime call only, and that pinning nullopt takes it
 * back. The pinned moment lies half a second in the past, so a pinned reading stands out from a
 * live one.
 */
#include "platform/clock.hpp"

#include "platform/time/day_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

double seconds_of_day(const struct platform::time& t)
{
    return t.ti_hour * 3600.0 + t.ti_min * 60.0 + t.ti_sec + t.ti_hund / 100.0;
}

TEST(PinnedReading, IsReadOnceAndCanBeUndone)
{
    using std::chrono::milliseconds;
    struct platform::time pinned {};
    struct platform::time after {};
    platform::pin_next_reading(std::chrono::steady_clock::now() - milliseconds(500));
    platform::gettime(&pinned);
    platform::gettime(&after);
    // Readings come in hundredths, so 0.015 allows one step of rounding.
    EXPECT_NEAR(seconds_of_day(after) - seconds_of_day(pinned), 0.5, 0.015);

    struct platform::time unpinned {};
    platform::pin_next_reading(std::chrono::steady_clock::now() - milliseconds(500));
    platform::pin_next_reading(std::nullopt);
    platform::gettime(&unpinned);
    platform::gettime(&after);
    EXPECT_NEAR(seconds_of_day(after) - seconds_of_day(unpinned), 0.0, 0.015);
}

}  // namespace
