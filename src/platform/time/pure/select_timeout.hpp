#pragma once
// How long to let one select() sleep on the way to a deadline. Linux lets a
// select() or poll() sleep past its timeout by a slack that grows with the
// timeout: a thousandth of it, a two-hundredth for a process with a positive
// nice value, and never less than the thread's timer slack (50 us by
// default). A one-second pause in one select() ends about a millisecond late
// (five when niced), and the random wait's seconds add those up before the
// tone. Pure: the event loop and its tests share it.
#include "platform/time/monotonic.hpp"

namespace platform {

// Remaining times at most this long are slept in one go: their slack is the
// timer slack.
constexpr Nanoseconds select_exact_below = 10'000'000;

// The timeout for a select() with `left` to go to its deadline: all of it
// when that is short, else enough less that even a niced process's slack
// ends the sleep before the deadline, leaving a short rest for the next one.
// Never negative.
Nanoseconds select_timeout(Nanoseconds left);

}  // namespace platform
