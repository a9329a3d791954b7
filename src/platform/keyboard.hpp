#pragma once
// The keyboard buffer: key codes 0-255, oldest first, a special key as 0 and
// its PC scan code. kbhit() never waits and hands a waiting Ctrl-C to the
// break handling, which ends the program as interrupted; getch() waits for a
// code and returns Ctrl-C as 3 like any other key, and pins the clock's next
// reading to the arrival of the key (as last_key_arrival() tells it), so a
// reading taken after the reaction key is its arrival however late the
// program runs again. Keys typed before a stop
// are kept through it. A terminal that answers the start-up query for the
// kitty keyboard protocol gets the protocol turned on.

#include "platform/time/monotonic.hpp"

namespace platform {

int kbhit();
int getch();

// When the bytes of the first code taken since the buffer was last found empty
// arrived from the terminal (first seen ready, or read), on the monotonic
// clock: for a reaction key and the flush behind it, the reaction key's
// arrival.
MonotonicTime last_key_arrival();

}  // namespace platform
