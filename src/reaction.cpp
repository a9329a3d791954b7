/*
 * Subtracts two clock readings field by field; a negative part, such as -80 hundredths, cancels in
 * the sum.
 */
#include "reaction.hpp"

float reaction_seconds(const struct platform::time& begin, const struct platform::time& end)
{
    const int seconds =
        (end.ti_hour - begin.ti_hour) * 3600 + (end.ti_min - begin.ti_min) * 60 + (end.ti_sec - begin.ti_sec);
    const int hundredths = end.ti_hund - begin.ti_hund;
    auto counttime = static_cast<float>(seconds + hundredths / 100.0);
    // From 23:59:59.50 to 00:00:00.25 the sum is -86399.25, which becomes 0.75.
    if (counttime < 0) {
        counttime = static_cast<float>(counttime + 86400.0);
    }
    return counttime;
}
