/*
 * Integer arithmetic on nanosecond counts: one function wraps a count into a single day and cuts
 * it into clock fields, the other finds the shift that puts an instant in the middle of its
 * hundredth.
 */
#include "platform/time/pure/time_of_day.hpp"

namespace platform {
namespace {

constexpr long long nanoseconds_per_hundredth = 10'000'000LL;
constexpr long long nanoseconds_per_day = 86'400LL * 100 * nanoseconds_per_hundredth;

}  // namespace

struct time time_of_day(long long nanoseconds_since_midnight)
{
    long long in_day = nanoseconds_since_midnight % nanoseconds_per_day;
    // The remainder keeps the sign of a negative count, so -1 ns becomes the day's last nanosecond
    // and reads 23:59:59.99.
    if (in_day < 0) {
        in_day += nanoseconds_per_day;
    }
    const long long hundredths = in_day / nanoseconds_per_hundredth;
    struct time t {};
    t.ti_hund = static_cast<unsigned char>(hundredths % 100);
    t.ti_sec = static_cast<unsigned char>(hundredths / 100 % 60);
    t.ti_min = static_cast<unsigned char>(hundredths / 6000 % 60);
    t.ti_hour = static_cast<unsigned char>(hundredths / 360000);
    return t;
}

long long nanoseconds_to_middle_of_hundredth(long long nanoseconds_since_midnight)
{
    constexpr long long half = nanoseconds_per_hundredth / 2;
    long long into = nanoseconds_since_midnight % nanoseconds_per_hundredth;
    if (into < 0) {
        into += nanoseconds_per_hundredth;
    }
    // At 7 ms into a hundredth the middle, 5 ms, has passed: 10 + 5 - 7 gives 8 ms. The result
    // stays below 10 ms.
    return into <= half ? half - into : nanoseconds_per_hundredth + half - into;
}

}  // namespace platform
