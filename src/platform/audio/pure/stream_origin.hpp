#pragma once
// When frame 0 of a PulseAudio stream is heard, on the monotonic clock, from
// the server's timing reports: each says that at one server instant,
// bracketed by when it was asked for and when it came, the sink was playing
// a given frame. The brackets of consistent reports are intersected, so the
// origin is soon known to a small part of a millisecond; a report that
// cannot be reconciled (the stream ran dry and its frames slipped, or the
// sink caught up after a stall) starts afresh. Owned by the output's loop.
#include <cstdint>

#include "platform/time/monotonic.hpp"

namespace platform {

// The frame a timing report says the sink plays at the report's instant:
// the server had handed the sink the frames before `read_index_frames`, and
// the sink plays the last of them `sink_usec` later.
double frame_playing(std::int64_t read_index_frames, std::uint64_t sink_usec, unsigned rate);

class StreamOrigin {
public:
    // The sink's clock may run this much off the monotonic one (200 ppm).
    static constexpr Nanoseconds drift_per_second = 200'000;

    // A report places the origin `confirming` well or better to confirm it.
    StreamOrigin(unsigned rate, Nanoseconds confirming) : rate_(rate), confirming_(confirming) {}

    void reset()
    {
        known_ = false;
        agreeing_ = 0;
    }

    // The sink played `frame` at an instant between `asked` and `answered`.
    void report(double frame, Nanoseconds asked, Nanoseconds answered);

    [[nodiscard]] bool known() const { return known_; }
    // Reports that confirm the origin: each placed it well, and each agreed
    // with those before it since the latest that did not. A report asked for
    // before a stall and answered after it agrees with anything, and
    // confirms nothing.
    [[nodiscard]] int agreeing() const { return agreeing_; }
    // Half the width of the bracket the origin lies in.
    [[nodiscard]] Nanoseconds uncertainty() const { return (high_ - low_) / 2; }
    [[nodiscard]] Nanoseconds reported_at() const { return reported_at_; }
    // When `frame` is heard.
    [[nodiscard]] Nanoseconds heard(std::int64_t frame) const;
    // The first frame heard at or after `at`.
    [[nodiscard]] std::int64_t frame_at(Nanoseconds at) const;

private:
    unsigned rate_;
    Nanoseconds confirming_;
    bool known_ = false;
    int agreeing_ = 0;
    Nanoseconds low_ = 0;
    Nanoseconds high_ = 0;
    Nanoseconds reported_at_ = 0;
};

// The first frame a sink cannot have taken by `at`: none it had taken at the
// latest report (`taken`), nor any within `sink_ahead` of what it plays then.
// A sink still playing out what it rendered before the stream came takes
// nothing new until then.
std::int64_t first_untaken(const StreamOrigin& origin, Nanoseconds at, Nanoseconds sink_ahead,
                           std::int64_t taken);

}  // namespace platform
