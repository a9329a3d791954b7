// The native PipeWire listener's rule held against the user-space card: a
// player sends bursts to PipeWire's ALSA sink on the card, and the sink's
// monitor must date each burst when the sink took it, which is the device's
// delay (a cycle's quantum, plus the sink's headroom) before the card plays
// it. The card's time of a frame follows CLOCK_MONOTONIC from its start, so
// this shares no rule with the listener's reading of the graph's cycles.
// Runs under tests/support/with-card.sh pipewire.
#include <gtest/gtest.h>
#include <pipewire/keys.h>
#include <pipewire/stream.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/card_recorder.hpp"
#include "support/monitor_recorder.hpp"
#include "support/pipewire_recorder.hpp"
#include "support/pipewire_stream.hpp"

namespace {

using sound_support::CardRecorder;
using sound_support::monotonic_now;
using sound_support::PipeWireRecorder;
using sound_support::PipeWireStream;

TEST(PipeWireMonitorAtTheCard, DatesEachBurstWhenTheSinkTookItACycleBeforeTheCardPlaysIt)
{
    const char* stack = std::getenv("RT_SOUND_STACK");
    if (stack == nullptr || std::string(stack) != "card-pipewire") {
        GTEST_SKIP() << "runs under with-card.sh pipewire";
    }
    PipeWireRecorder monitor("rt_card", 0);
    std::string error;
    ASSERT_TRUE(monitor.start(error)) << error;
    const CardRecorder card;

    // A 5 ms square-wave burst every 250 ms, from half a second in.
    constexpr std::size_t burst_frames = 240;
    constexpr std::size_t burst_every = 12000;
    constexpr std::size_t first_burst = 24000;
    constexpr std::size_t bursts = 10;
    std::size_t frame = 0;
    std::atomic<bool> done{false};
    PipeWireStream player(PipeWireStream::Direction::playback,
                          {{PW_KEY_TARGET_OBJECT, "rt_card"}, {PW_KEY_NODE_NAME, "rt-card-bursts"}},
                          [&](float* samples, std::size_t frames, const pw_time& /*time*/) {
                              for (std::size_t i = 0; i < frames; ++i, ++frame) {
                                  const std::size_t at = frame - first_burst;
                                  const bool in_burst = frame >= first_burst &&
                                                        at % burst_every < burst_frames &&
                                                        at / burst_every < bursts;
                                  samples[i] = in_burst ? (at % 16 < 8 ? 0.15F : -0.15F) : 0.0F;
                              }
                              if (frame > first_burst + bursts * burst_every) {
                                  done.store(true);
                              }
                              return frames;
                          });
    const double start = monotonic_now();
    ASSERT_TRUE(player.start(error)) << error;
    const double give_up = start + 10.0;
    while (!done.load() && monotonic_now() < give_up) {
        sound_support::sleep_until(monotonic_now() + 0.01);
    }
    ASSERT_TRUE(done.load());
    const double until = monotonic_now() + 0.5;
    ASSERT_TRUE(monitor.wait_until_heard(until, 3.0));
    ASSERT_TRUE(card.wait_until_heard(until, 3.0));
    player.stop();

    const auto at_card = sound_support::find_segments(card.excerpt(start, until));
    const auto on_monitor = sound_support::find_segments(monitor.excerpt(start, until));
    ASSERT_EQ(at_card.size(), bursts);
    ASSERT_EQ(on_monitor.size(), bursts);
    // The sink plays from the device a quantum behind what it takes, and a
    // little more: the headroom it keeps. Its cycles follow the card's clock
    // to a few tenths of a millisecond, less closely on a loaded machine.
    const sound_support::StampCheck stamps = monitor.stamp_check();
    const double cycle = static_cast<double>(stamps.quantum_max) / PipeWireRecorder::rate;
    double sum = 0.0;
    for (std::size_t i = 0; i < bursts; ++i) {
        const double early = at_card[i].onset - on_monitor[i].onset;
        sum += early;
        EXPECT_GT(early, cycle - 0.001) << "burst " << i << " dated " << early * 1e3 << " ms before the card";
        EXPECT_LT(early, cycle + 0.001) << "burst " << i << " dated " << early * 1e3 << " ms before the card";
    }
    std::cout << "graph ran " << stamps.quantum_min << ".." << stamps.quantum_max
              << " frames: the monitor dated each burst " << sum / bursts * 1e3
              << " ms before the card played it (mean), a cycle being " << cycle * 1e3 << " ms\n";
}

}  // namespace
