#pragma once
// The time record and its arithmetic on nanoseconds since local midnight.
// Pure: the real clock and the tests' simulated one share it.

namespace platform {

struct time {
    unsigned char ti_min;
    unsigned char ti_hour;
    unsigned char ti_hund;
    unsigned char ti_sec;
};

// Splits nanoseconds since local midnight (any value; wrapped to one day)
// into a time record, truncating to hundredths.
struct time time_of_day(long long nanoseconds_since_midnight);

// Nanoseconds from a time of day to the middle of its hundredth, or of the
// next one when the middle has passed.
long long nanoseconds_to_middle_of_hundredth(long long nanoseconds_since_midnight);

}  // namespace platform
