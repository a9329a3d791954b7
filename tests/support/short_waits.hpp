#pragma once
// Starting the program at a chosen calendar time, so that its random waits
// are the shortest it has. The program seeds its generator with the calendar
// time in seconds; run under libfaketime from an instant found here, its
// first trials wait two seconds or little more instead of two to nine. Only
// the calendar clock starts at the fake instant: the monotonic clock, which
// times the pauses and the reaction, stays the real one.
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace rt_test {

// The random wait of each of the first `trials` trials, in seconds, for a
// program started at `instant`, drawn as the trial loop draws them with the
// program's own generator.
std::vector<int> waits_at(std::time_t instant, int trials);

// Of the seconds from `from` on, the first whose waits for `trials` trials
// add up to the least. Every seed is among the 65536 seconds searched.
std::time_t instant_with_shortest_waits(int trials, std::time_t from);

// The environment that starts a program under libfaketime at the instant
// with the shortest waits for `trials` trials.
std::vector<std::pair<std::string, std::string>> short_wait_environment(int trials);

// The environment that starts a program under libfaketime at the first
// instant whose first trial waits `seconds` (2 to 9).
std::vector<std::pair<std::string, std::string>> first_wait_environment(int seconds);

// The environment that starts a program under libfaketime at `instant`.
std::vector<std::pair<std::string, std::string>> fake_clock_environment(std::time_t instant);

}  // namespace rt_test
