/*
 * Turns a cycle's timing report into the instant a buffer's first frame is heard, in integers
 * throughout. The delay and the held frames are each checked against the ten-second bound before
 * they are converted.
 */
#include "platform/audio/pure/graph_cycle_placement.hpp"

#include <algorithm>

#include "platform/audio/pure/tone_renderer.hpp"

namespace platform {

std::optional<Nanoseconds> first_frame_heard(const GraphTimeReport& report, unsigned stream_rate)
{
    if (report.now <= 0 || report.rate_num == 0 || report.rate_denom == 0 || stream_rate == 0) {
        return std::nullopt;
    }
    // The delay in seconds is delay * num / denom; whole seconds and the rest
    // are converted apart so that no product leaves 64 bits.
    const auto delay = static_cast<std::uint64_t>(std::max<std::int64_t>(report.delay, 0));
    const std::uint64_t denom = report.rate_denom;
    const std::uint64_t longest_ticks =
        static_cast<std::uint64_t>(longest_graph_delay / nanoseconds_per_second) * denom;
    // Dividing the bound keeps this test itself from overflowing. At 1/48000 the bound is 480000
    // ticks: a delay of 480000 passes, 480001 is refused.
    if (delay > longest_ticks / report.rate_num) {
        return std::nullopt;
    }
    const std::uint64_t scaled = delay * report.rate_num;
    const auto per_second = static_cast<std::uint64_t>(nanoseconds_per_second);
    // The remainder is below 2^32, so its product with a billion fits. 1024 ticks at 1/48000 give
    // 0 whole seconds and 21333333 ns.
    const auto graph_delay =
        static_cast<Nanoseconds>((scaled / denom) * per_second + (scaled % denom) * per_second / denom);
    const std::uint64_t held = report.queued + report.buffered;
    if (held > static_cast<std::uint64_t>(longest_graph_delay / nanoseconds_per_second) * stream_rate) {
        return std::nullopt;
    }
    return report.now + graph_delay + frames_to_nanoseconds(held, stream_rate);
}

}  // namespace platform
