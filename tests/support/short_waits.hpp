#pragma once
// Starting the program at a chosen calendar time, so that its random waits
// are the shortest it has. The program seeds its generator with the calendar
// time in seconds; run under libfaketime from an instant found here, each of
// its first trials waits two seconds instead of two to nine. Only the
// calendar clock starts at the fake instant: the monotonic clock, which times
// the pauses and the reaction, stays the real one.
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace rt_test {

// The random wait of each of the first `trials` trials, in seconds, for a
// program started at `instant`, drawn as the trial loop draws them with the
// program's own generator.
std::vector<int> waits_at(std::time_t instant, int trials);

// The first second at or after `from` whose waits for `trials` trials are
// all two seconds.
std::time_t instant_with_short_waits(int trials, std::time_t from);

// The environment that starts a program under libfaketime at an instant
// whose first three trials wait two seconds each.
std::vector<std::pair<std::string, std::string>> short_wait_environment();

}  // namespace rt_test
