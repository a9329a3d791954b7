// The event loop's timed actions and waits, before anything is registered
// with it: no descriptor and no signal, only time.
#include "platform/time/event_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using platform::MonotonicClock;
using namespace std::chrono_literals;

std::string ran;

void first()
{
    ran += "first ";
}
void second()
{
    ran += "second ";
}
void adds_another()
{
    ran += "adds ";
    platform::run_at(MonotonicClock::now(), first);
}

// Each action runs once at its own time, the earliest first, whatever order
// they were asked for in; one asked for again runs once, at the later time.
TEST(RunAt, KeepsEveryActionAndRunsEachOnceInTimeOrder)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::chrono::milliseconds, void (*)()>> asked;
        const char* ran_by_30ms;
        const char* ran_by_60ms;
    };
    for (const Case& c : {
             Case{"two_actions_later_one_first", {{20ms, second}, {10ms, first}}, "first second ", ""},
             Case{"one_before_and_one_after_the_wait", {{10ms, first}, {40ms, second}}, "first ", "second "},
             Case{"asked_again_for_later", {{10ms, first}, {40ms, first}}, "", "first "},
             Case{"asked_again_for_sooner", {{40ms, first}, {10ms, first}}, "first ", ""},
             Case{"an_action_that_adds_one_due_now", {{10ms, adds_another}}, "adds first ", ""},
         }) {
        ran.clear();
        const auto start = MonotonicClock::now();
        for (const auto& [after, action] : c.asked) {
            platform::run_at(start + after, action);
        }
        platform::sleep_until(start + 30ms);
        EXPECT_EQ(ran, c.ran_by_30ms) << c.name;
        ran.clear();
        platform::sleep_until(start + 60ms);
        EXPECT_EQ(ran, c.ran_by_60ms) << c.name;
    }
}

// A wait ends at its deadline, neither before it nor at a due action's time.
TEST(SleepUntil, EndsAtTheDeadlineNotBefore)
{
    ran.clear();
    const auto start = MonotonicClock::now();
    platform::run_at(start + 5ms, first);
    platform::sleep_until(start + 20ms);
    EXPECT_GE(MonotonicClock::now(), start + 20ms);
    EXPECT_EQ(ran, "first ");
    platform::pause_for(15ms);
    EXPECT_GE(MonotonicClock::now(), start + 35ms);
}

}  // namespace
