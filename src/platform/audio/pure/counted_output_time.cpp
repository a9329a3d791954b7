/*
 * Passes reports through until the stream settles, then answers with the anchor plus the frames
 * counted since.
 */
#include "platform/audio/pure/counted_output_time.hpp"

#include "platform/audio/pure/tone_renderer.hpp"

namespace platform {

Nanoseconds CountedOutputTime::heard(Nanoseconds reported, std::size_t frames, unsigned rate, bool settled)
{
    if (!settled) {
        anchored_ = false;
        return reported;
    }
    Nanoseconds counted = anchor_ + frames_to_nanoseconds(frames_since_anchor_, rate);
    if (!anchored_ || counted - reported > tolerance || reported - counted > tolerance) {
        anchored_ = true;
        anchor_ = reported;
        frames_since_anchor_ = 0;
        reports_ = 1;
        counted = reported;
    } else if (reports_ < averaged_reports) {
        ++reports_;
        // Keeps a running mean: a second report 4 ms past the count moves the anchor 2 ms, an
        // eighth only 0.5 ms.
        anchor_ += (reported - counted) / reports_;
        counted = anchor_ + frames_to_nanoseconds(frames_since_anchor_, rate);
    }
    // Added last, so the returned time belongs to this buffer's first frame.
    frames_since_anchor_ += frames;
    return counted;
}

}  // namespace platform
