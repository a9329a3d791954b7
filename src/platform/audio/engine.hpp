#pragma once
// The tone engine: a control thread that owns the audio output and makes
// every call into the audio library, so that a sound server that stops
// answering holds that thread only. The main thread asks for the device and
// reads what the thread answers; it never waits for the thread. The engine's
// renderer is what a tone is asked of.
#include "platform/audio/pure/tone_renderer.hpp"

namespace platform {

// Opens the audio device on the control thread, so that it is ready when a
// tone is due: each call while the device is not wanted is a new request,
// with two tries at starting the stream. The first call starts the thread;
// from then on any tone is silenced on the way out of the program. Where no
// thread can be had there is no device, as where no output answers.
void start_audio_engine();

// Silences the tone and closes the device until the next start.
void stop_audio_engine();

// Fed to the device's callbacks while the stream runs. Trivially
// destructible, so the audio threads may use it to the very end.
ToneRenderer& engine_renderer();

// The stream runs on the device.
bool audio_device_running();
// The latest request has been answered, and there is no device.
bool audio_device_unavailable();

}  // namespace platform
