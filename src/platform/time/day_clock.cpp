#include "platform/time/day_clock.hpp"

#include <ctime>

#include <chrono>

namespace platform {
namespace {

// The local time of day at one instant of the monotonic clock.
struct Anchor {
    MonotonicTime monotonic;
    long long nanoseconds_since_midnight;
};

Anchor read_anchor()
{
    // Bracket the wall-clock reading between two monotonic ones and take the
    // middle, so the anchor is good to well under a hundredth.
    const auto before = MonotonicClock::now();
    struct timespec wall {};
    clock_gettime(CLOCK_REALTIME, &wall);
    const auto after = MonotonicClock::now();

    struct tm local {};
    localtime_r(&wall.tv_sec, &local);
    const long long seconds = local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec;
    return {before + (after - before) / 2, seconds * nanoseconds_per_second + wall.tv_nsec};
}

const Anchor& anchor()
{
    static const Anchor value = read_anchor();
    return value;
}

// Less than a hundredth added to the time of day; see center_hundredth_on().
long long hundredth_shift = 0;

// The time of day at a monotonic instant, in nanoseconds since midnight.
long long nanoseconds_since_midnight(MonotonicTime at)
{
    const auto& start = anchor();
    return start.nanoseconds_since_midnight + hundredth_shift +
           std::chrono::duration_cast<std::chrono::nanoseconds>(at - start.monotonic).count();
}

std::optional<MonotonicTime> pinned_reading;

}  // namespace

void center_hundredth_on(MonotonicTime at)
{
    hundredth_shift = 0;
    hundredth_shift = nanoseconds_to_middle_of_hundredth(nanoseconds_since_midnight(at));
}

void pin_next_reading(std::optional<MonotonicTime> at)
{
    pinned_reading = at;
}

void anchor_day_clock()
{
    anchor();
}

struct time take_reading()
{
    const auto now = pinned_reading.value_or(MonotonicClock::now());
    pinned_reading.reset();
    return time_of_day(nanoseconds_since_midnight(now));
}

}  // namespace platform
