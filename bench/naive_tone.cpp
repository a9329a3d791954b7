// Starts the project's tone again and again and says, for each start, when
// sound() was called and when it returned, on CLOCK_MONOTONIC. The subject
// listening on the sink's monitor pairs these with the onsets it hears: the
// call time is where a naive start ("switch the tone on and read the clock at
// once") would put the onset, the return time is where the program puts it.
//
//   naive_tone [COUNT]   (on a terminal: the platform wants one)
#include <cstdio>
#include <cstdlib>

#include "platform/audio/engine.hpp"
#include "platform/clock.hpp"
#include "platform/tone.hpp"
#include "support/monotonic_seconds.hpp"

using test_support::monotonic_now;

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 10;
    // As in the program, the device is made ready during the wait before
    // each tone, and closed again once the tone is off.
    platform::start_audio_engine();
    platform::delay(2000);
    for (int i = 0; i < count; ++i) {
        const double called = monotonic_now();
        platform::sound(3000);
        const double returned = monotonic_now();
        std::printf("tone %d call %.6f return %.6f\r\n", i, called, returned);
        std::fflush(stdout);
        platform::delay(200);
        platform::nosound();
        platform::start_audio_engine();
        // Uneven gaps, so the starts fall at all phases of the device's buffers.
        platform::delay(static_cast<unsigned>(600 + (i * 137) % 400));
    }
    std::printf("done\r\n");
    std::fflush(stdout);
    return 0;
}
