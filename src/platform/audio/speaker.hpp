#pragma once
// The PC speaker of a Linux virtual console, where this terminal is one and
// the program may use it.

namespace platform {

// A square wave at `hz` on the speaker; false where there is none. Once on,
// the speaker is silenced on the way out of the program.
bool start_speaker(unsigned hz);
// Silences the speaker if start_speaker() turned it on.
void stop_speaker();

}  // namespace platform
