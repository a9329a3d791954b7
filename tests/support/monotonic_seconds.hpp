#pragma once
// Seconds on CLOCK_MONOTONIC, the clock the program's own instants are on
// (its MonotonicClock). The instruments read it with clock_gettime
// themselves, so that what measures the program leans on none of its code.
#include <ctime>

namespace test_support {

inline double monotonic_now()
{
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace test_support
