#pragma once
// The reaction test's own helpers: the key flush, whether the reaction key
// came before the stimulus, and the reaction time from two clock readings.
#include "platform/clock.hpp"
#include "platform/keyboard.hpp"
#include "platform/tone.hpp"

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

// True when the key last taken (with the flush behind it) arrived before the
// last sound() was heard: the tone, or the bell in its place, starts some
// milliseconds after it is asked for, and a key in that gap is an early press.
// A key that arrived after the onset is a reaction even if sound() had not
// returned yet.
inline bool key_before_the_stimulus()
{
    return platform::last_key_arrival() < platform::last_onset().at;
}

// Seconds from begin to end as single precision; a negative difference means
// the clock passed midnight and is corrected by one day.
float reaction_seconds(const struct platform::time& begin, const struct platform::time& end);
