#pragma once
// A continuous square-wave tone on the audio device. sound() returns when the
// tone's first sample reaches the output, so a clock read right after it reads
// the onset. Without an audio device the console speaker or the terminal bell
// stands in, and sound() returns as soon as the tone is started.

namespace platform {

void sound(unsigned hz);
void nosound();

// For the terminal session: the audio device is opened on a background thread
// so that it never delays the first screen, and any tone is silenced on the
// way out.
void start_tone_engine();
void stop_tone_engine();

}  // namespace platform
