/*
 * Sounds the console speaker by ioctl on standard output, with a flag shared by stop and the exit
 * step so that neither touches a speaker not turned on here.
 */
#include "platform/audio/speaker.hpp"

#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/kd.h>
#endif

#include "platform/system/exit_steps.hpp"

namespace platform {
namespace {

bool speaker_on = false;

bool speaker(unsigned hz)
{
#ifdef __linux__
    // 440 Hz gives 2711; zero is passed on undivided and stops the tone.
    const int divisor = hz == 0 ? 0 : static_cast<int>(1193180 / hz);
    return ioctl(STDOUT_FILENO, KIOCSOUND, divisor) == 0;
#else
    (void)hz;
    return false;
#endif
}

// Async-signal-safe.
void silence_at_exit()
{
    if (speaker_on) {
        speaker(0);
    }
}

}  // namespace

bool start_speaker(unsigned hz)
{
    speaker_on = speaker(hz);
    if (speaker_on) {
        add_exit_step(silence_at_exit);
    }
    return speaker_on;
}

void stop_speaker()
{
    if (speaker_on) {
        speaker(0);
        speaker_on = false;
    }
}

}  // namespace platform
