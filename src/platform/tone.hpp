#pragma once
// A continuous square-wave tone on the audio device. sound() returns when the
// tone's first sample reaches the output, and pins the clock's next reading
// to that instant. Without an audio device the console speaker or the terminal bell
// stands in, and sound() returns as soon as the tone is started. The pauses
// before a tone (clock.hpp's sleep()) make the device ready.

#include "platform/time/monotonic.hpp"

namespace platform {

void sound(unsigned hz);
void nosound();

// What the last sound() started, and when it began to be heard, on the
// monotonic clock.
enum class Stimulus { tone, speaker, bell };
struct Onset {
    Stimulus stimulus;
    MonotonicTime at;
};
Onset last_onset();

}  // namespace platform
