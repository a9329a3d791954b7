#pragma once
// The program's one clock for instants and intervals: the monotonic clock
// (CLOCK_MONOTONIC), which no step of the wall clock moves. MonotonicTime is
// an instant on it. Nanoseconds is a count of nanoseconds on the same clock,
// for values shared with audio callbacks through lock-free atomics and for
// the audio outputs' arithmetic; nanoseconds() and instant() convert.
#include <chrono>
#include <cstdint>

namespace platform {

using MonotonicClock = std::chrono::steady_clock;
using MonotonicTime = MonotonicClock::time_point;
using Nanoseconds = std::int64_t;
constexpr Nanoseconds nanoseconds_per_second = 1'000'000'000;

inline Nanoseconds nanoseconds(MonotonicTime at)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

inline MonotonicTime instant(Nanoseconds at)
{
    return MonotonicTime(std::chrono::duration_cast<MonotonicClock::duration>(std::chrono::nanoseconds(at)));
}

inline Nanoseconds monotonic_now()
{
    return nanoseconds(MonotonicClock::now());
}

}  // namespace platform
