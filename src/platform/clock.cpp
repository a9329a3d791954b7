#include "platform/clock.hpp"

#include <chrono>

#include "platform/terminal_session.hpp"

namespace platform {
namespace {

constexpr long long nanoseconds_per_second = 1'000'000'000LL;
constexpr long long nanoseconds_per_day = 86'400LL * nanoseconds_per_second;

// The local time of day at one instant of the monotonic clock.
struct Anchor {
    std::chrono::steady_clock::time_point monotonic;
    long long nanoseconds_since_midnight;
};

Anchor read_anchor()
{
    // Bracket the wall-clock reading between two monotonic ones and take the
    // middle, so the anchor is good to well under a hundredth.
    const auto before = std::chrono::steady_clock::now();
    struct timespec wall {};
    clock_gettime(CLOCK_REALTIME, &wall);
    const auto after = std::chrono::steady_clock::now();

    struct tm local {};
    localtime_r(&wall.tv_sec, &local);
    const long long seconds = local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec;
    return {before + (after - before) / 2, seconds * nanoseconds_per_second + wall.tv_nsec};
}

const Anchor& anchor()
{
    static const Anchor value = read_anchor();
    return value;
}

}  // namespace

struct time time_of_day(long long nanoseconds_since_midnight)
{
    long long in_day = nanoseconds_since_midnight % nanoseconds_per_day;
    if (in_day < 0) {
        in_day += nanoseconds_per_day;
    }
    const long long hundredths = in_day / (nanoseconds_per_second / 100);
    struct time t {};
    t.ti_hund = static_cast<unsigned char>(hundredths % 100);
    t.ti_sec = static_cast<unsigned char>(hundredths / 100 % 60);
    t.ti_min = static_cast<unsigned char>(hundredths / 6000 % 60);
    t.ti_hour = static_cast<unsigned char>(hundredths / 360000);
    return t;
}

long long nanoseconds_to_middle_of_hundredth(long long nanoseconds_since_midnight)
{
    constexpr long long hundredth = nanoseconds_per_second / 100;
    long long into = nanoseconds_since_midnight % hundredth;
    if (into < 0) {
        into += hundredth;
    }
    return into <= hundredth / 2 ? hundredth / 2 - into : hundredth + hundredth / 2 - into;
}

std::chrono::steady_clock::time_point middle_of_hundredth(std::chrono::steady_clock::time_point from)
{
    const auto& start = anchor();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(from - start.monotonic).count();
    return from + std::chrono::nanoseconds(
                      nanoseconds_to_middle_of_hundredth(start.nanoseconds_since_midnight + elapsed));
}

void gettime(struct time* t)
{
    const auto& start = anchor();
    const auto elapsed = std::chrono::steady_clock::now() - start.monotonic;
    *t = time_of_day(start.nanoseconds_since_midnight +
                     std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

std::time_t time(std::time_t* out)
{
    anchor();  // read the time zone now rather than inside a measurement
    return std::time(out);
}

void sleep(unsigned seconds)
{
    TerminalSession::instance().wait(std::chrono::steady_clock::now() + std::chrono::seconds(seconds), false);
}

void delay(unsigned milliseconds)
{
    TerminalSession::instance().wait(
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds), false);
}

}  // namespace platform
