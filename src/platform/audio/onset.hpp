#pragma once
// A tone's onset placed on the engine's running stream: the earliest instant
// the stream can still honour, asked of the renderer, and waited for.
#include <optional>

#include "platform/time/monotonic.hpp"

namespace platform {

// Starts a tone at `hz` on the audio device and returns at its heard onset,
// or returns nothing, the tone silenced, when it cannot begin within the
// patience (1.5 s) or there is no device. The engine must have been started.
std::optional<MonotonicTime> play_tone(unsigned hz);

}  // namespace platform
