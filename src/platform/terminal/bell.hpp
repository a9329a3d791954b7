#pragma once
// The terminal's bell, with a flash of the screen for the terminals that make
// no sound for it.

namespace platform {

// Rings the terminal's bell and flashes the screen: reverse video for about
// 100 ms, then back. The cursor and the screen's contents stay as they are.
void ring_bell();

}  // namespace platform
