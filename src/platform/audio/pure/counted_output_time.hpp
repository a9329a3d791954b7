#pragma once
// The heard time of each buffer of a stream whose reported output times
// wander: PortAudio's through ALSA's pulse plugin, with long buffers, drift
// by most of a millisecond a second. Once the stream is settled the time is
// counted in frames from an anchor taken then; a report that strays from the
// count by more than a dropout could explain takes a new anchor. The anchor
// is the mean of the first reports, each less its frames' count. Owned by
// the audio callback; restart() only while no callback runs.
#include <cstddef>
#include <cstdint>

#include "platform/time/monotonic.hpp"

namespace platform {

class CountedOutputTime {
public:
    static constexpr Nanoseconds tolerance = 20'000'000;
    static constexpr std::uint32_t averaged_reports = 8;

    void restart() { anchored_ = false; }
    Nanoseconds heard(Nanoseconds reported, std::size_t frames, unsigned rate, bool settled);

private:
    bool anchored_ = false;
    Nanoseconds anchor_ = 0;
    std::uint64_t frames_since_anchor_ = 0;
    std::uint32_t reports_ = 0;
};

}  // namespace platform
