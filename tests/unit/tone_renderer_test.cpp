#include "platform/audio/pure/tone_renderer.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

using platform::Nanoseconds;
using platform::ToneRenderer;

constexpr Nanoseconds second = 1'000'000'000;
constexpr unsigned rate = 48000;
constexpr float high = ToneRenderer::amplitude;

std::vector<float> render(ToneRenderer& renderer, std::size_t frames, Nanoseconds first_heard,
                          Nanoseconds now = 0)
{
    std::vector<float> samples(frames, 99.0F);
    renderer.render(samples.data(), frames, rate, first_heard, now);
    return samples;
}

std::size_t first_sounding(const std::vector<float>& samples)
{
    std::size_t i = 0;
    while (i < samples.size() && samples[i] == 0.0F) {
        ++i;
    }
    return i;
}

TEST(ToneRenderer, StartsAtTheFirstFrameHeardAtOrAfterTheRequestedInstant)
{
    // Frame n of a buffer first heard at 10 s is heard n / 48000 s later.
    const Nanoseconds buffer_start = 10 * second;
    struct Case {
        const char* what;
        Nanoseconds start;
        std::size_t first_frame;  // 256: not in this buffer
        Nanoseconds onset;
    };
    for (const Case c : {
             Case{"on the first frame", buffer_start, 0, buffer_start},
             Case{"a nanosecond after it", buffer_start + 1, 1, buffer_start + 20'833},
             Case{"on frame 5", buffer_start + 104'166, 5, buffer_start + 104'166},
             Case{"just after frame 5", buffer_start + 104'167, 6, buffer_start + 125'000},
             Case{"on the last frame", buffer_start + 255 * second / rate, 255, buffer_start + 5'312'500},
             Case{"a request that came late", buffer_start - second / 10, 0, buffer_start},
             Case{"after the buffer", buffer_start + 256 * second / rate, 256, 0},
             Case{"far ahead", buffer_start + 3600 * second, 256, 0},
         }) {
        ToneRenderer renderer;
        const std::uint32_t number = renderer.request(3000, c.start);
        const auto samples = render(renderer, 256, buffer_start);
        EXPECT_EQ(first_sounding(samples), c.first_frame) << c.what;
        if (c.first_frame < 256) {
            ASSERT_TRUE(renderer.onset(number)) << c.what;
            EXPECT_EQ(*renderer.onset(number), c.onset) << c.what;
            EXPECT_EQ(samples[c.first_frame], high) << c.what;
        } else {
            EXPECT_FALSE(renderer.onset(number)) << c.what;
        }
    }
}

TEST(ToneRenderer, ATonePlacedInALaterBufferStartsThere)
{
    ToneRenderer renderer;
    // 5 ms buffers; frame 284 of the stream is the 44th of the second.
    const Nanoseconds start = second + 284 * second / rate;
    const std::uint32_t number = renderer.request(3000, start);
    EXPECT_EQ(first_sounding(render(renderer, 240, second)), 240U);
    EXPECT_FALSE(renderer.onset(number));
    EXPECT_EQ(first_sounding(render(renderer, 240, second + 240 * second / rate)), 44U);
    EXPECT_EQ(renderer.onset(number), start);
}

TEST(ToneRenderer, SquareWaveKeepsItsPeriodAcrossBuffersOfAnySize)
{
    struct Case {
        unsigned hz;
        std::size_t half_period;  // frames at 48 kHz
    };
    for (const Case c : {Case{3000, 8}, Case{50, 480}, Case{1000, 24}}) {
        ToneRenderer renderer;
        renderer.request(c.hz, 0);
        std::vector<float> wave;
        Nanoseconds heard = 0;
        for (const std::size_t frames : {7U, 256U, 1U, 1024U, 333U, 4000U}) {
            const auto part = render(renderer, frames, heard);
            wave.insert(wave.end(), part.begin(), part.end());
            heard += static_cast<Nanoseconds>(frames) * second / rate;
        }
        for (std::size_t i = 0; i < wave.size(); ++i) {
            const float expected = (i / c.half_period) % 2 == 0 ? high : -high;
            ASSERT_EQ(wave[i], expected) << c.hz << " Hz, frame " << i;
        }
    }
}

TEST(ToneRenderer, SilenceTakesEffectAtTheNextBufferAndKeepsTheOnsetKnown)
{
    ToneRenderer renderer;
    const std::uint32_t number = renderer.request(3000, second);
    render(renderer, 256, second);
    renderer.silence();
    const auto after = render(renderer, 256, second + 256 * second / rate);
    EXPECT_EQ(first_sounding(after), 256U);
    EXPECT_EQ(renderer.onset(number), second);
}

TEST(ToneRenderer, ARequestReplacedBeforeItsStartNeverSounds)
{
    ToneRenderer renderer;
    const std::uint32_t first = renderer.request(3000, 2 * second);
    render(renderer, 256, second);
    renderer.silence();
    EXPECT_EQ(first_sounding(render(renderer, 256, 2 * second)), 256U);
    EXPECT_FALSE(renderer.onset(first));

    // A newer tone replaces a pending one, with its own start.
    const std::uint32_t older = renderer.request(50, 4 * second);
    const std::uint32_t newer = renderer.request(3000, 3 * second + 10 * second / rate);
    const auto samples = render(renderer, 256, 3 * second);
    EXPECT_EQ(first_sounding(samples), 10U);
    EXPECT_EQ(samples[18], -high) << "3000 Hz: low from the ninth frame";
    EXPECT_FALSE(renderer.onset(older));
    EXPECT_TRUE(renderer.onset(newer));
}

TEST(ToneRenderer, APlayingToneGoesOnUntilTheNextOneStarts)
{
    ToneRenderer renderer;
    renderer.request(50, 0);
    render(renderer, 240, 0);
    renderer.request(3000, 340 * second / rate);
    const auto samples = render(renderer, 240, 240 * second / rate);
    for (std::size_t i = 0; i < 100; ++i) {
        ASSERT_EQ(samples[i], high) << "50 Hz is high for its first 480 frames; frame " << i;
    }
    EXPECT_EQ(samples[100], high);
    EXPECT_EQ(samples[108], -high);
}

TEST(ToneRenderer, CountsOnlyCallbacksThatKeepTheDevicesPace)
{
    ToneRenderer renderer;
    const Nanoseconds buffer = 256 * second / rate;
    renderer.stream_starting();
    // A starting stream: the first callback, then three back to back
    // filling the queue, then two a buffer apart.
    Nanoseconds now = 5 * second;
    for (const Nanoseconds gap :
         {Nanoseconds{0}, Nanoseconds{1000}, Nanoseconds{1000}, Nanoseconds{1000}, buffer, buffer / 2}) {
        now += gap;
        render(renderer, 256, now + 3 * buffer, now);
    }
    const ToneRenderer::Progress progress = renderer.progress();
    EXPECT_EQ(progress.paced, 2U);
    EXPECT_EQ(progress.first_callback_at, 5 * second);
    EXPECT_EQ(progress.first_paced_at, 5 * second + 3000 + buffer);
    // Held back for a buffer at the start: settled once it has kept pace as
    // long, and with a third paced callback only when one has come.
    EXPECT_FALSE(progress.settled(now));
    EXPECT_TRUE(progress.settled(now + buffer));
    EXPECT_FALSE(progress.settled(now + buffer, 3));
    EXPECT_EQ(progress.callback_at, now);
    EXPECT_EQ(progress.lead, 4 * buffer);

    // A restarted stream's first callback comes long after the last one but
    // sets no pace.
    renderer.stream_starting();
    render(renderer, 256, now + 10 * second, now + 9 * second);
    EXPECT_EQ(renderer.progress().paced, 0U);
    EXPECT_FALSE(renderer.progress().settled(now + 9 * second));

    // A sink that took the first buffers and then none for two seconds:
    // settled only once the stream has kept pace for two seconds more.
    ToneRenderer held;
    held.stream_starting();
    render(held, 256, 0, 0);
    render(held, 256, 0, 2 * second);
    render(held, 256, 0, 2 * second + buffer);
    EXPECT_FALSE(held.progress().settled(3 * second));
    EXPECT_TRUE(held.progress().settled(4 * second));
}

// A request is placed at the start of the next buffer the callbacks will
// render: the one after the latest, when it can reach that callback in time.
TEST(ToneRenderer, TheEarliestOnsetIsTheFirstFrameOfTheFirstBufferARequestCanReach)
{
    constexpr Nanoseconds period = 256 * second / rate;  // 5.33 ms
    constexpr Nanoseconds margin = 2'000'000;
    constexpr Nanoseconds latest_callback = 7 * second;
    // The latest buffer is heard from 3 periods after its callback.
    constexpr Nanoseconds next_buffer_heard = latest_callback + 4 * period;
    struct Case {
        const char* what;
        Nanoseconds now;
        Nanoseconds onset;
    };
    for (const Case c : {
             Case{"just after the latest callback", latest_callback, next_buffer_heard},
             Case{"in time for the next callback", latest_callback + period - margin, next_buffer_heard},
             Case{"too close to the next callback", latest_callback + period - margin + 1,
                  next_buffer_heard + period},
             Case{"callbacks late by two and a half periods", latest_callback + 7 * period / 2,
                  next_buffer_heard + 3 * period},
         }) {
        ToneRenderer renderer;
        renderer.stream_starting();
        render(renderer, 256, latest_callback - period + 3 * period, latest_callback - period);
        render(renderer, 256, latest_callback + 3 * period, latest_callback);
        const ToneRenderer::Progress progress = renderer.progress();
        EXPECT_EQ(progress.period, period) << c.what;
        const Nanoseconds onset = progress.earliest_onset(c.now, margin);
        EXPECT_EQ(onset, c.onset) << c.what;

        // The callbacks after the request place it on the first frame of
        // their buffer.
        const std::uint32_t number = renderer.request(3000, onset);
        Nanoseconds heard = latest_callback + 4 * period;
        while (heard - 3 * period < c.now) {
            heard += period;
        }
        while (!renderer.onset(number) && heard < onset + 2 * period) {
            const auto samples = render(renderer, 256, heard, heard - 3 * period);
            if (renderer.onset(number)) {
                EXPECT_EQ(first_sounding(samples), 0U) << c.what;
            }
            heard += period;
        }
        EXPECT_EQ(renderer.onset(number), onset) << c.what;
    }

    // An output that reported its reach honours any instant that far ahead.
    ToneRenderer reached;
    reached.set_reach(4'000'000, second);
    EXPECT_EQ(reached.progress().earliest_onset(second + 1'000'000, margin), second + 7'000'000);
}

// The PulseAudio output writes each request over frames it has queued
// already: the request lands there, the buffers after it go on with it, and
// the reach it reports, not its buffers' ends, is what a request must clear.
TEST(ToneRenderer, ARewriteOverQueuedFramesCarriesTheRequestOnWithoutABreak)
{
    ToneRenderer renderer;
    renderer.stream_starting();
    // Half a second of silence queued: buffers heard from 1 s to 1.5 s.
    const Nanoseconds buffer = 4800 * second / rate;
    render(renderer, 4800, second, second - second / 2);
    render(renderer, 4800, second + buffer, second - second / 2);
    renderer.set_reach(4'000'000, second);
    ToneRenderer::Progress progress = renderer.progress();
    EXPECT_TRUE(progress.settled(second));
    EXPECT_EQ(progress.lead, 4'000'000);
    EXPECT_EQ(progress.callback_at, second);

    // A tone asked for at 1.01 s. A top-up at the queue's end leaves it to
    // the rewrite over the queue from 1.005 s.
    const Nanoseconds rewrite_from = second + 240 * second / rate;
    const std::uint32_t number = renderer.request(3000, second + second / 100);
    std::vector<float> top_up(480, 99.0F);
    renderer.render(top_up.data(), top_up.size(), rate, second + 2 * buffer, second, false);
    EXPECT_EQ(first_sounding(top_up), top_up.size());
    EXPECT_FALSE(renderer.onset(number));
    const auto rewritten = render(renderer, 9600 - 240, rewrite_from, second + 1'000'000);
    EXPECT_EQ(first_sounding(rewritten), 240U);
    EXPECT_EQ(renderer.onset(number), second + second / 100);
    // The next top-up goes on with the wave where the rewrite left it.
    const auto next = render(renderer, 4800, second + 2 * buffer, second + buffer);
    std::vector<float> both(rewritten);
    both.insert(both.end(), next.begin(), next.end());
    const std::size_t half_period = rate / 3000 / 2;
    for (std::size_t i = 240; i + half_period < both.size(); i += half_period) {
        EXPECT_EQ(both[i], both[i + half_period - 1]) << "frame " << i;
        EXPECT_EQ(both[i], -both[i + half_period]) << "frame " << i;
    }
    // Still the reported reach, whatever the buffers' ends.
    progress = renderer.progress();
    EXPECT_EQ(progress.lead, 4'000'000);
    // A new stream judges its pace afresh.
    renderer.stream_starting();
    EXPECT_FALSE(renderer.progress().settled(2 * second));
}

}  // namespace
