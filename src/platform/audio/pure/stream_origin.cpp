/*
 * Keeps the range of instants, low_ to high_, in which frame zero can have played, and converts
 * between frames and instants from its midpoint. Each report either narrows the range or replaces
 * it.
 */
#include "platform/audio/pure/stream_origin.hpp"

#include <algorithm>

namespace platform {

double frame_playing(std::int64_t read_index_frames, std::uint64_t sink_usec, unsigned rate)
{
    return static_cast<double>(read_index_frames) - static_cast<double>(sink_usec) * 1e-6 * rate;
}

void StreamOrigin::report(double frame, Nanoseconds asked, Nanoseconds answered)
{
    const auto offset = static_cast<Nanoseconds>(frame * nanoseconds_per_second / rate_);
    const Nanoseconds low = asked - offset;
    const Nanoseconds high = answered - offset;
    // A report too wide to confirm can still narrow the range, but does not raise the count.
    const int confirms = (high - low) / 2 <= confirming_ ? 1 : 0;
    if (known_) {
        // The older bounds loosen with the time since the last report, so that slow clock drift is
        // not taken for a disagreement.
        const Nanoseconds drift = (answered - reported_at_) * drift_per_second / nanoseconds_per_second;
        low_ -= drift;
        high_ += drift;
    }
    // Ranges that do not overlap start afresh: 100..200 meeting 150..300 becomes 150..200, but
    // meeting 250..300 becomes 250..300.
    if (!known_ || high < low_ || low > high_) {
        low_ = low;
        high_ = high;
        agreeing_ = confirms;
    } else {
        low_ = std::max(low_, low);
        high_ = std::min(high_, high);
        agreeing_ = std::min(agreeing_ + confirms, 1'000);
    }
    known_ = true;
    reported_at_ = answered;
}

Nanoseconds StreamOrigin::heard(std::int64_t frame) const
{
    return low_ + (high_ - low_) / 2 + frame * nanoseconds_per_second / rate_;
}

std::int64_t StreamOrigin::frame_at(Nanoseconds at) const
{
    // Rounded up, before the origin as after it.
    const Nanoseconds scaled = (at - (low_ + (high_ - low_) / 2)) * rate_;
    // Division truncates toward zero, which already rounds a negative up: -1.5 frames gives -1,
    // while 1.5 needs the added one to give 2.
    const Nanoseconds whole = scaled / nanoseconds_per_second;
    return scaled % nanoseconds_per_second > 0 ? whole + 1 : whole;
}

std::int64_t first_untaken(const StreamOrigin& origin, Nanoseconds at, Nanoseconds sink_ahead,
                           std::int64_t taken)
{
    return std::max({origin.frame_at(at + sink_ahead), taken, std::int64_t{0}});
}

}  // namespace platform
