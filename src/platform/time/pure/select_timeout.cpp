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
    // ends before the deadline, leaving at most a 64th of what was left for
    // the next; a rest under 10 ms is slept whole.
    return left - left / 64;
}

}  // namespace platform
