#include "platform/audio/onset.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/audio/engine.hpp"
#include "platform/time/event_loop.hpp"

namespace platform {
namespace {

using std::chrono::milliseconds;

// How long after the tone is asked for it may begin; past that the bell
// stands in for it.
constexpr auto tone_patience = milliseconds(1500);
// Time for a request to reach the callback that renders the buffer it lands
// in, and for that callback coming early by its wake-up jitter.
constexpr auto placement_margin = milliseconds(2);
constexpr auto poll_step = std::chrono::microseconds(500);

// The onset to ask for now, once the stream keeps its device's pace and can
// still honour it before `give_up`: the earliest it can honour.
std::optional<MonotonicTime> onset_to_request(MonotonicTime give_up)
{
    if (!audio_device_running()) {
        return std::nullopt;
    }
    const ToneRenderer::Progress progress = engine_renderer().progress();
    const auto now = MonotonicClock::now();
    if (!progress.settled(nanoseconds(now))) {
        return std::nullopt;
    }
    const MonotonicTime earliest = instant(
        progress.earliest_onset(nanoseconds(now), std::chrono::nanoseconds(placement_margin).count()));
    if (earliest > give_up) {
        return std::nullopt;
    }
    return earliest;
}

}  // namespace

std::optional<MonotonicTime> play_tone(unsigned hz)
{
    ToneRenderer& renderer = engine_renderer();
    const auto give_up = MonotonicClock::now() + tone_patience;
    std::optional<MonotonicTime> wanted_onset;
    while (!(wanted_onset = onset_to_request(give_up))) {
        if (audio_device_unavailable() || MonotonicClock::now() >= give_up) {
            return std::nullopt;
        }
        wait_until(MonotonicClock::now() + poll_step, Wake::at_deadline);
    }
    const std::uint32_t number = renderer.request(hz, nanoseconds(*wanted_onset));
    std::optional<Nanoseconds> onset;
    while (!(onset = renderer.onset(number))) {
        if (MonotonicClock::now() >= give_up) {
            renderer.silence();
            return std::nullopt;
        }
        wait_until(MonotonicClock::now() + poll_step, Wake::at_deadline);
    }
    const MonotonicTime heard = instant(*onset);
    sleep_until(heard);
    return heard;
}

}  // namespace platform
