#pragma once
// The local time of day, read from the wall clock once and then advanced by
// the monotonic clock, so that a step of the wall clock cannot bend a
// measurement; and the pin that makes the next reading a given instant.
#include <optional>

#include "platform/time/monotonic.hpp"
#include "platform/time/pure/time_of_day.hpp"

namespace platform {

// Reads the wall clock and the time zone now, once for the program, rather
// than inside the first measurement.
void anchor_day_clock();

// The time of day now, or at the pinned instant if one is pinned; the pin is
// then dropped.
struct time take_reading();

// The next reading is `at` instead of the clock, once; a pin not yet read
// lasts until it is dropped with std::nullopt (nosound() drops it). sound()
// pins the tone's heard onset, so a measurement that starts with the tone
// starts at the onset itself, however late the program is woken after it,
// and a bell in its place pins the instant it was rung. getch() pins the
// key's arrival, so the reading that ends it is the key's own instant.
void pin_next_reading(std::optional<MonotonicTime> at);

// Shifts the time of day's hundredths, by less than one, so that `at` lies in
// the middle of a hundredth. A reading of `at` is then truncated by exactly
// half a hundredth, so an interval that starts there is measured to within
// half a hundredth either way, as if rounded, without waiting for such an
// instant. Called as a measurement starts; every reading until the next call
// has the same shift. The time of day stays within a hundredth of the wall
// clock's.
void center_hundredth_on(MonotonicTime at);

}  // namespace platform
