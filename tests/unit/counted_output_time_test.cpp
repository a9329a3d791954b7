#include "platform/audio/pure/counted_output_time.hpp"

#include <gtest/gtest.h>

namespace {

using platform::CountedOutputTime;
using platform::Nanoseconds;

constexpr Nanoseconds second = 1'000'000'000;
constexpr unsigned rate = 48000;

TEST(CountedOutputTime, CountsFramesFromTheMeanOfTheFirstReportsAndStartsAgainOnAJump)
{
    constexpr Nanoseconds buffer = 2400 * second / rate;  // 50 ms
    struct Case {
        Nanoseconds report_error;  // reported minus the true time of the buffer
        bool settled;
        Nanoseconds expected_error;
    };
    // The true time of buffer n is n buffers after 10 s.
    const Case cases[] = {
        {+3'000'000, false, +3'000'000},  // not settled: the report as it is
        {+800'000, true, +800'000},       // the anchor
        {-800'000, true, 0},              // the mean of two reports
        {+4'000'000, true, +1'333'333},   // of three
        {0, true, +1'000'000},            // of four
        {+1'000'000, true, +1'000'000},
        {+1'000'000, true, +1'000'000},
        {+1'000'000, true, +1'000'000},
        {+1'000'000, true, +1'000'000},  // eight reports: the anchor stays
        {+9'000'000, true, +1'000'000},  // reports that wander are not followed
        {-9'000'000, true, +1'000'000},
        {+30'000'000, true, +30'000'000},  // a jump past the tolerance: a new anchor
        {+31'000'000, true, +30'500'000},
        {-4'000'000, false, -4'000'000},  // no longer settled
    };
    CountedOutputTime counted;
    counted.restart();
    Nanoseconds truth = 10 * second;
    for (const Case& c : cases) {
        const Nanoseconds heard = counted.heard(truth + c.report_error, 2400, rate, c.settled);
        EXPECT_NEAR(static_cast<double>(heard - truth), static_cast<double>(c.expected_error), 2.0)
            << "buffer at " << truth;
        truth += buffer;
    }
}

}  // namespace
