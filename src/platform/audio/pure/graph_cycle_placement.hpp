#pragma once
// When the first frame of a buffer that a PipeWire playback stream's
// real-time callback writes is heard, from the stream's timing report of the
// cycle the callback runs in. A buffer queued from that callback is taken by
// the graph in the same cycle, so its first frame plays after what the stream
// still holds (the frames queued and not yet taken, and those in its
// converter) and the graph's delay to the device, counted from the cycle's
// instant: now + delay + queued + buffered.
#include <cstdint>
#include <optional>

#include "platform/time/monotonic.hpp"

namespace platform {

// The fields of a pw_time that place a buffer.
struct GraphTimeReport {
    Nanoseconds now = 0;  // the cycle's instant on the monotonic clock; 0 before the first cycle
    // The delay from the stream to the device, in units of
    // rate_num / rate_denom seconds: the graph's rate, which need not be
    // the stream's.
    std::int64_t delay = 0;
    std::uint32_t rate_num = 0;
    std::uint32_t rate_denom = 0;
    // In frames at the stream's rate: queued in the stream and not yet taken
    // by the graph (each buffer's size is its frame count), and held in the
    // stream's converter.
    std::uint64_t queued = 0;
    std::uint64_t buffered = 0;
};

// A delay, or frames held, longer than this are no graph's.
constexpr Nanoseconds longest_graph_delay = 10 * nanoseconds_per_second;

// The heard instant of the buffer's first frame, or nothing when the report
// places nothing: no cycle has run yet, the rate is unset, or the delay or
// what the stream holds is past any graph's. A negative delay counts as none: nothing is heard before
// the cycle that takes it.
std::optional<Nanoseconds> first_frame_heard(const GraphTimeReport& report, unsigned stream_rate);

}  // namespace platform
