#pragma once
// The reaction test's own helpers: the key flush and the reaction time from
// two clock readings.
#include "platform/clock.hpp"
#include "platform/keyboard.hpp"

inline void flush_keys()
{
    while (platform::kbhit()) {
        platform::getch();
    }
}

// Seconds from begin to end as single precision; a negative difference means
// the clock passed midnight and is corrected by one day.
float reaction_seconds(const struct platform::time& begin, const struct platform::time& end);
