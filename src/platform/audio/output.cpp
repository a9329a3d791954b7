/*
 * Chooses the audio backend by trial, holding one candidate output at a time.
 */
#include "platform/audio/output.hpp"

#include <array>

namespace platform {

std::unique_ptr<AudioOutput> open_default_output(ToneRenderer& renderer)
{
    const std::array<AudioOutputFactory, 3> backends{make_pipewire_output, make_pulseaudio_output,
                                                     make_portaudio_output};
    for (const AudioOutputFactory make : backends) {
        auto output = make();
        // A candidate that fails to open is destroyed at the end of its pass, which closes
        // anything half-open before the next factory runs.
        if (output && output->open(renderer)) {
            return output;
        }
    }
    return nullptr;
}

}  // namespace platform
