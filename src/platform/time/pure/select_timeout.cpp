#include "platform/time/pure/select_timeout.hpp"

namespace platform {

Nanoseconds select_timeout(Nanoseconds left)
{
    if (left <= 0) {
        return 0;
    }
    if (left <= select_exact_below) {
        return left;
    }
    // A 64th is more than a niced process's slack of a 200th: the sleep
    // ends early by at least 1 % of what was left, and the next one, over
    // that rest, is short enough to end on time.
    return left - left / 64;
}

}  // namespace platform
