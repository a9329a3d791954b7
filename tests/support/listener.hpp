#pragma once
// What the sound tests and the benchmark listen with: a recording of what the
// private sound server's sink plays, each sample placed on CLOCK_MONOTONIC at
// the moment the sink plays it. MonitorRecorder does it through the
// PulseAudio protocol, PipeWireRecorder through a native PipeWire stream.
#include <cstddef>
#include <optional>
#include <vector>

#include "support/monotonic_seconds.hpp"

namespace sound_support {

using test_support::monotonic_now;
// Sleeps until a CLOCK_MONOTONIC time.
void sleep_until(double monotonic_seconds);

// A stretch of the recording: `samples[i]` plays at `start + i / rate`.
struct Excerpt {
    double start = 0.0;
    double rate = 48000.0;
    std::vector<float> samples;

    [[nodiscard]] double time_of(double index) const { return start + index / rate; }
    [[nodiscard]] double end() const { return time_of(static_cast<double>(samples.size())); }
};

class Listener {
public:
    virtual ~Listener() = default;

    // The play time of every sample up to this one is known.
    [[nodiscard]] virtual std::size_t sample_count() const = 0;
    // The play time of the newest sample, or nullopt before the first one.
    [[nodiscard]] virtual std::optional<double> heard_until() const = 0;
    // The samples that play between two times, as far as recorded.
    [[nodiscard]] virtual Excerpt excerpt(double from, double to) const = 0;
    // The recording stopped: its stream failed.
    [[nodiscard]] virtual bool failed() const = 0;

    // Waits until the recording covers `time`; false when it did not within
    // the patience or the recording failed.
    bool wait_until_heard(double time, double patience_seconds) const
    {
        const double give_up = monotonic_now() + patience_seconds;
        for (;;) {
            if (const std::optional<double> heard = heard_until(); heard && *heard >= time) {
                return true;
            }
            if (failed() || monotonic_now() >= give_up) {
                return false;
            }
            sleep_until(monotonic_now() + 0.001);
        }
    }
};

}  // namespace sound_support
