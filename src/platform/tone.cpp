// Which stimulus stands for the tone, and what the clock reads at it: the
// tone on the audio device where it begins within its patience, else the
// console speaker or the terminal's bell.
#include "platform/tone.hpp"

#include <cstdlib>

#include "platform/audio/engine.hpp"
#include "platform/audio/onset.hpp"
#include "platform/audio/speaker.hpp"
#include "platform/terminal/bell.hpp"
#include "platform/time/day_clock.hpp"

namespace platform {
namespace {

Onset latest_onset{Stimulus::bell, {}};

// Over SSH the person is not at this machine's speaker: the bell rings too.
bool over_ssh()
{
    static const bool remote = std::getenv("SSH_CONNECTION") != nullptr;
    return remote;
}

}  // namespace

Onset last_onset()
{
    return latest_onset;
}

void sound(unsigned hz)
{
    start_audio_engine();
    const bool remote = over_ssh();
    if (const auto heard = play_tone(hz)) {
        // The clock's hundredths are shifted to have the onset in the middle
        // of one: the reading taken at it is then truncated by exactly half a
        // hundredth, and the measured interval is as good as rounded to the
        // nearest hundredth.
        center_hundredth_on(*heard);
        pin_next_reading(*heard);
        latest_onset = {Stimulus::tone, *heard};
        if (remote) {
            ring_bell();
        }
        return;
    }
    const bool speaker_on = start_speaker(hz);
    // Stamped before the bell is written: the terminal shows it after the
    // write, so the time is never measured short.
    const auto started = MonotonicClock::now();
    pin_next_reading(started);
    latest_onset = {speaker_on ? Stimulus::speaker : Stimulus::bell, started};
    if (!speaker_on || remote) {
        ring_bell();
    }
}

void nosound()
{
    pin_next_reading(std::nullopt);
    stop_audio_engine();
    stop_speaker();
}

}  // namespace platform
