#include "platform/audio/pure/stream_origin.hpp"

#include <gtest/gtest.h>

namespace {

using platform::Nanoseconds;
using platform::StreamOrigin;

constexpr unsigned rate = 48000;
constexpr Nanoseconds us = 1'000;
constexpr Nanoseconds ms = 1'000'000;
constexpr Nanoseconds second = 1'000'000'000;

TEST(StreamOrigin, TheFramePlayingIsTheReadIndexLessTheSinksLatency)
{
    const struct {
        std::int64_t read_index;
        std::uint64_t sink_usec;
        unsigned rate;
        double playing;
    } cases[] = {
        {48000, 0, 48000, 48000.0},
        {48000, 10'000, 48000, 47520.0},  // 10 ms of a 48 kHz stream
        {44100, 20'000, 44100, 43218.0},
        {100, 5'000, 48000, -140.0},  // the sink still plays what came before frame 0
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(platform::frame_playing(c.read_index, c.sink_usec, c.rate), c.playing)
            << c.read_index << " " << c.sink_usec;
    }
}

// Frame 0 is heard at 10 s. Each report is made at the instant frame `frame`
// plays, and is asked for `asked_before` and answered `answered_after` that
// instant; a slipped report's frames are heard `slipped` later than before.
TEST(StreamOrigin, IntersectsAgreeingReportsAndStartsAfreshOnOneThatCannotAgree)
{
    constexpr Nanoseconds origin = 10 * second;
    struct Case {
        const char* what;
        std::int64_t frame;
        Nanoseconds asked_before;
        Nanoseconds answered_after;
        Nanoseconds slipped;
        int agreeing;
        Nanoseconds uncertainty;
        Nanoseconds heard_error;  // heard(0) less where frame 0 is heard
    };
    const Case cases[] = {
        {"the first report: its bracket", 0, 300 * us, 100 * us, 0, 1, 200 * us, -100 * us},
        // 100.15 ms on, the first bracket widened by 20.03 us of drift
        // each way: [-320.03, 120.03] us, and with [-50, 250], [-50, 120.03].
        {"a second one narrows it", 4800, 50 * us, 250 * us, 0, 2, 85'015, 35'015},
        // Drift of 20.95 us each way; [-5, 5] ms takes nothing off, and
        // confirms nothing.
        {"a wide one changes nothing", 9600, 5 * ms, 5 * ms, 0, 2, 105'965, 35'015},
        {"the frames slipped by 100 ms", 14400, 10 * us, 10 * us, 100 * ms, 1, 10 * us, 0},
        // [-30, 30] after drift, and with [-20, 5], [-20, 5].
        {"after the slip, agreeing again", 19200, 20 * us, 5 * us, 100 * ms, 2, 12'500, -7'500},
        // Asked for before a stall of 0.7 s, answered after it, and the
        // frames slipped by another second: a bracket that confirms nothing.
        {"a report across a stall", 24000, 700 * ms, 1 * us, 1100 * ms, 0, 350'000'500, -349'999'500},
        {"the first good one after it confirms", 28800, 1 * us, 1 * us, 1100 * ms, 1, 1 * us, 0},
        {"a sink catching up disagrees", 33600, 1 * us, 1 * us, 1150 * ms, 1, 1 * us, 0},
        // [-21, 21] us after drift, and with [-3, 3], [-3, 3].
        {"once it keeps pace, agreeing again", 38400, 3 * us, 3 * us, 1150 * ms, 2, 3 * us, 0},
    };
    StreamOrigin stream(rate, 2 * ms);
    EXPECT_FALSE(stream.known());
    Nanoseconds true_origin = origin;
    for (const Case& c : cases) {
        true_origin = origin + c.slipped;
        const Nanoseconds played_at = true_origin + c.frame * second / rate;
        stream.report(static_cast<double>(c.frame), played_at - c.asked_before, played_at + c.answered_after);
        EXPECT_TRUE(stream.known()) << c.what;
        EXPECT_EQ(stream.agreeing(), c.agreeing) << c.what;
        EXPECT_NEAR(static_cast<double>(stream.uncertainty()), static_cast<double>(c.uncertainty), 2.0)
            << c.what;
        EXPECT_NEAR(static_cast<double>(stream.heard(0) - true_origin), static_cast<double>(c.heard_error),
                    2.0)
            << c.what;
        EXPECT_EQ(stream.reported_at(), played_at + c.answered_after) << c.what;
    }
    stream.reset();
    EXPECT_FALSE(stream.known());
    EXPECT_EQ(stream.agreeing(), 0);
}

TEST(StreamOrigin, FramesAndInstantsConvertBothWays)
{
    StreamOrigin stream(rate, 2 * ms);
    stream.report(0.0, 10 * second, 10 * second);
    EXPECT_EQ(stream.heard(48000), 11 * second);
    EXPECT_EQ(stream.heard(-480), 10 * second - 10 * ms);
    // The first frame heard at or after an instant.
    const struct {
        Nanoseconds at;
        std::int64_t frame;
    } cases[] = {
        {10 * second, 0},
        {10 * second + 1, 1},
        {10 * second + 20'833, 1},  // frame 1 is heard at 20833.3 ns
        {10 * second + 20'834, 2},
        {11 * second, 48000},
        {10 * second - 10 * ms, -480},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stream.frame_at(c.at), c.frame) << c.at;
        EXPECT_GE(stream.heard(c.frame) + 1, c.at) << c.at;  // heard() truncates to whole nanoseconds
        EXPECT_LT(stream.heard(c.frame - 1), c.at) << c.at;
    }
}

TEST(StreamOrigin, TheFirstUntakenFrameIsPastTheSinksReachAndWhatItTook)
{
    StreamOrigin stream(rate, 2 * ms);
    stream.report(0.0, 10 * second, 10 * second);
    const struct {
        const char* what;
        Nanoseconds at;
        Nanoseconds sink_ahead;
        std::int64_t taken;
        std::int64_t first_untaken;
    } cases[] = {
        {"the sink's reach", 11 * second, 6 * ms, 1000, 48288},
        {"what it took lies further", 11 * second, 6 * ms, 60000, 60000},
        {"a sink playing out what came before", 9 * second, 6 * ms, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::first_untaken(stream, c.at, c.sink_ahead, c.taken), c.first_untaken) << c.what;
    }
}

}  // namespace
