#include "platform/time/pure/select_timeout.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using platform::Nanoseconds;
using platform::select_timeout;

constexpr Nanoseconds millisecond = 1'000'000;
constexpr Nanoseconds second = 1000 * millisecond;
constexpr Nanoseconds timer_slack = 50'000;

// How late the kernel may end a select() with this timeout, for a process
// with a positive nice value (the worst case).
Nanoseconds worst_slack(Nanoseconds timeout)
{
    return std::max(timeout / 200, timer_slack);
}

// A pause of any length, slept with the longest slack or none at all, ends
// within the timer slack of its deadline, after a few wakes.
TEST(SelectTimeout, APauseEndsWithinTheTimerSlackOfItsDeadlineAfterAFewWakes)
{
    for (const Nanoseconds pause :
         {Nanoseconds{0}, Nanoseconds{1}, millisecond, 10 * millisecond, 10 * millisecond + 1,
          200 * millisecond, second, 9 * second, 3600 * second}) {
        for (const bool late : {false, true}) {
            Nanoseconds now = 0;
            int wakes = 0;
            while (now < pause) {
                const Nanoseconds timeout = select_timeout(pause - now);
                ASSERT_GT(timeout, 0) << pause;
                if (timeout < pause - now) {
                    EXPECT_LE(timeout + worst_slack(timeout), pause - now)
                        << "a sleep short of the deadline can overrun it: pause " << pause << " ns";
                }
                now += timeout + (late ? worst_slack(timeout) : 0);
                ++wakes;
            }
            EXPECT_LE(now - pause, timer_slack) << pause << (late ? " slept late" : " slept exactly");
            EXPECT_LE(wakes, 5) << pause;
        }
    }
}

TEST(SelectTimeout, NothingLeftIsNoSleep)
{
    EXPECT_EQ(select_timeout(0), 0);
    EXPECT_EQ(select_timeout(-5 * second), 0);
}

}  // namespace
