/*
 * Checks the instant first_frame_heard gives for a stream's next frame, worked out from what the
 * audio graph reports about a cycle. Each test fills a GraphTimeReport by hand and passes it with
 * the same stream rate of 48000. The first two compare the answer, less the cycle's instant, with
 * a delay in nanoseconds. The last checks only whether there is an answer, because a report that
 * cannot be used gives an empty optional.
 */
#include "platform/audio/pure/graph_cycle_placement.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using platform::first_frame_heard;
using platform::GraphTimeReport;
using platform::Nanoseconds;

constexpr unsigned stream_rate = 48000;
constexpr Nanoseconds cycle_at = 5'000'000'000;

// A sink that plays a cycle's quantum after it takes it, plus 64 frames of
// headroom, reports that much as its delay in the graph's own frames. The
// buffer written in a cycle is heard that long after the cycle's instant:
// whatever the quantum, nothing more.
TEST(GraphCyclePlacement, HeardAfterTheDelayCountedInTheGraphsRateWithNoCycleAdded)
{
    const std::array<unsigned, 9> quanta{32, 64, 128, 256, 512, 1024, 2048, 4096, 8192};
    const std::array<unsigned, 3> graph_rates{44100, 48000, 96000};
    for (const unsigned graph_rate : graph_rates) {
        for (const unsigned quantum : quanta) {
            SCOPED_TRACE("graph at " + std::to_string(graph_rate) + " Hz, quantum " +
                         std::to_string(quantum));
            GraphTimeReport report;
            report.now = cycle_at;
            report.delay = quantum + 64;
            // One tick of the delay lasts rate_num / rate_denom seconds, so with 1 over the
            // graph's rate a tick is one graph frame. The frames held by the stream are not set
            // here, and the expected time counts none.
            report.rate_num = 1;
            report.rate_denom = graph_rate;
            // For a quantum of 1024 at 48000 Hz this is 1088 / 48000, about 22.667 ms.
            const double delay_seconds = (quantum + 64.0) / graph_rate;
            const auto heard = first_frame_heard(report, stream_rate);
            ASSERT_TRUE(heard);
            // The answer is in whole nanoseconds, so it may differ from the exact quotient by up
            // to one.
            EXPECT_NEAR(static_cast<double>(*heard - cycle_at), delay_seconds * 1e9, 1.0);
        }
    }
}

TEST(GraphCyclePlacement, WhatTheStreamStillHoldsPlaysFirstAtTheStreamsRate)
{
    struct Case {
        const char* what;
        std::int64_t delay;  // graph frames
        std::uint32_t rate_num;
        std::uint32_t rate_denom;
        // Both held counts are stream frames, whatever the graph's rate: 480 last 10 ms at 48000
        // Hz, and 24 last 500 µs even beside a graph at 96 kHz.
        std::uint64_t queued;
        std::uint64_t buffered;
        Nanoseconds after_cycle;
    };
    // Expected times are written as graph delay plus held frames. With the graph at 44.1 kHz, 441
    // ticks give 10 ms and 240 + 24 frames at 48000 Hz give 5.5 ms. With two ticks' worth in the
    // numerator, 960 * 2 / 96000 gives 20 ms.
    const Case cases[] = {
        {"nothing held, no delay", 0, 1, 48000, 0, 0, 0},
        {"a negative delay counts as none", -300, 1, 48000, 0, 0, 0},
        {"a negative delay, frames held", -300, 1, 48000, 480, 0, 10'000'000},
        {"one buffer of 480 queued", 1024, 1, 48000, 480, 0, 21'333'333 + 10'000'000},
        {"the converter's 24 frames, graph at 96 kHz", 1024, 1, 96000, 0, 24, 10'666'666 + 500'000},
        {"both, graph at 44.1 kHz", 441, 1, 44100, 240, 24, 10'000'000 + 5'500'000},
        {"a rate of two ticks a frame", 960, 2, 96000, 0, 0, 20'000'000},
        {"the delay in microseconds", 2500, 1, 1'000'000, 0, 0, 2'500'000},
    };
    for (const Case& c : cases) {
        GraphTimeReport report;
        report.now = cycle_at;
        report.delay = c.delay;
        report.rate_num = c.rate_num;
        report.rate_denom = c.rate_denom;
        report.queued = c.queued;
        report.buffered = c.buffered;
        const auto heard = first_frame_heard(report, stream_rate);
        ASSERT_TRUE(heard) << c.what;
        EXPECT_NEAR(static_cast<double>(*heard - cycle_at), static_cast<double>(c.after_cycle), 1.0)
            << c.what;
    }
}

TEST(GraphCyclePlacement, AReportThatPlacesNothingIsNotUsed)
{
    struct Case {
        const char* what;
        Nanoseconds now;
        std::int64_t delay;
        std::uint32_t rate_num;
        std::uint32_t rate_denom;
        std::uint64_t queued;
        bool placed;
    };
    // The limit of ten seconds is inclusive: 480000 / 48000 is exactly ten and is placed, one
    // frame more is not. It holds for queued frames as well as for the delay. INT64_MAX times the
    // numerator does not fit in 64 bits, so that report must be turned down and not wrap round to
    // a small delay.
    const Case cases[] = {
        {"before the first cycle", 0, 256, 1, 48000, 0, false},
        {"no rate yet", cycle_at, 256, 1, 0, 0, false},
        {"a zero numerator", cycle_at, 256, 0, 48000, 0, false},
        {"ten seconds of delay", cycle_at, 480000, 1, 48000, 0, true},
        {"more than ten seconds of delay", cycle_at, 480001, 1, 48000, 0, false},
        {"a delay that would overflow", cycle_at, INT64_MAX, 4'000'000'000U, 1, 0, false},
        {"more than ten seconds queued", cycle_at, 0, 1, 48000, 480001, false},
    };
    for (const Case& c : cases) {
        GraphTimeReport report;
        report.now = c.now;
        report.delay = c.delay;
        report.rate_num = c.rate_num;
        report.rate_denom = c.rate_denom;
        report.queued = c.queued;
        EXPECT_EQ(first_frame_heard(report, stream_rate).has_value(), c.placed) << c.what;
    }
}

}  // namespace
