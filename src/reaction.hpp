#pragma once
// The reaction test's own helpers: the key flush and the reaction time from
// two clock readings.
#include "platform/clock.hpp"
#include "platform/keyboard.hpp"

// Drops every waiting code; returns the first of them, or -1 when none waited.
inline int flush_keys()
{
    int first = -1;
    while (platform::kbhit()) {
        const int code = platform::getch();
        if (first < 0) {
            first = code;
        }
    }
    return first;
}

// Seconds from begin to end as single precision; a negative difference means
// the clock passed midnight and is corrected by one day.
float reaction_seconds(const struct platform::time& begin, const struct platform::time& end);
