#pragma once
// Time of day with hundredths, calendar time, and pauses that sleep without
// using the processor. The time of day is read from the wall clock once and
// then advanced by the monotonic clock, so a wall-clock step cannot bend a
// measurement.
#include <ctime>
#include <optional>

#include "platform/time/monotonic.hpp"
#include "platform/time/pure/time_of_day.hpp"

namespace platform {

void gettime(struct time* t);

// The next gettime() reads `at` instead of the clock, once; a pin not yet
// read lasts until nosound() drops it. sound() pins the tone's heard onset,
// so a measurement that starts with the tone starts at the onset itself,
// however late the program is woken after it, and a bell in its place pins
// the instant it was rung. getch() pins the key's arrival, so the reading
// that ends it is the key's own instant.
void pin_next_reading(std::optional<MonotonicTime> at);

// The record and the calendar-time function share the name `time`, as a
// struct and a function may in C; the record is then named `struct time`.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
std::time_t time(std::time_t* out);
#pragma GCC diagnostic pop

// The local calendar date and time now, read from the wall clock, and its
// offset from UTC in seconds.
struct LocalTime {
    std::tm calendar;
    long utc_offset_seconds;
};
LocalTime local_time_now();

// Time spent stopped by job control does not count: a pause cut by a stop
// goes on, once the program is continued, for as long as it had left.
void sleep(unsigned seconds);
void delay(unsigned milliseconds);

// Shifts the time of day's hundredths, by less than one, so that `at` lies in
// the middle of a hundredth. A reading of `at` is then truncated by exactly
// half a hundredth, so an interval that starts there is measured to within
// half a hundredth either way, as if rounded, without waiting for such an
// instant. Called as a measurement starts; every reading until the next call
// has the same shift. The time of day stays within a hundredth of the wall
// clock's.
void center_hundredth_on(MonotonicTime at);

}  // namespace platform
