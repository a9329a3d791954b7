#include "platform/clock.hpp"

#include <chrono>

#include "platform/audio/engine.hpp"
#include "platform/time/day_clock.hpp"
#include "platform/time/event_loop.hpp"

namespace platform {

void gettime(struct time* t)
{
    *t = take_reading();
}

std::time_t time(std::time_t* out)
{
    anchor_day_clock();  // read the time zone now rather than inside a measurement
    return std::time(out);
}

LocalTime local_time_now()
{
    const std::time_t now = std::time(nullptr);
    LocalTime local{};
    localtime_r(&now, &local.calendar);
    local.utc_offset_seconds = local.calendar.tm_gmtoff;
    return local;
}

// The pauses before a tone make the audio device ready, so that it is open
// and keeps its pace when the tone is due.
void sleep(unsigned seconds)
{
    start_audio_engine();
    pause_for(std::chrono::seconds(seconds));
}

void delay(unsigned milliseconds)
{
    pause_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace platform
