#pragma once
// The terminal's bell, with a flash of the screen for the terminals that make
// no sound for it.

namespace platform {

// Rings the terminal's bell and flashes the screen: every cell painted with
// its two colours swapped for about 100 ms, then painted again as it was.
// The cursor and the screen's contents stay as they are. Inside GNU screen
// only the flash: there the bell would hold the flash back and make no sound.
void ring_bell();

}  // namespace platform
