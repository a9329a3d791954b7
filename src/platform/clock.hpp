#pragma once
// Time of day with hundredths, calendar time, and pauses that sleep without
// using the processor. The time of day is read from the wall clock once and
// then advanced by the monotonic clock, so a wall-clock step cannot bend a
// measurement (the day clock, time/day_clock.hpp); sound() and getch() pin
// its next reading to the stimulus's and the key's own instants.
#include <ctime>

#include "platform/time/pure/time_of_day.hpp"

namespace platform {

void gettime(struct time* t);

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

}  // namespace platform
