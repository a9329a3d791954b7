/*
 * Replays the trial loop's random draws for one start second after another, looking for a start
 * whose waits suit a test. Both searches go through waits_at, which reseeds the shared generator
 * on each call, so any sequence under way in this process is lost. The chosen second is then
 * turned into the libfaketime variables.
 */
#include "support/short_waits.hpp"

#include <numeric>

#include "platform/generator.hpp"

namespace rt_test {

std::vector<int> waits_at(std::time_t instant, int trials)
{
    platform::srand(static_cast<unsigned>(instant));
    std::vector<int> waits;
    for (int trial = 0; trial < trials; ++trial) {
        int n = 0;
        // A fresh limit from 2 to 9 is drawn before each step: limits 5, 4, 2 give n = 2.
        while (n < platform::rand() % 8 + 2) {
            ++n;
        }
        waits.push_back(n);
    }
    return waits;
}

std::time_t instant_with_shortest_waits(int trials, std::time_t from)
{
    // The seed is the low 16 bits of the time.
    std::time_t best = from;
    int least = -1;
    for (std::time_t instant = from; instant < from + 65536; ++instant) {
        const std::vector<int> waits = waits_at(instant, trials);
        const int total = std::accumulate(waits.begin(), waits.end(), 0);
        if (least < 0 || total < least) {
            best = instant;
            least = total;
        }
        // No wait is below 2, so a total of 2 * trials can't be beaten.
        if (least == 2 * trials) {
            break;
        }
    }
    return best;
}

namespace {
constexpr std::time_t noon_utc_1_june_2026 = 1780315200;
}  // namespace

std::vector<std::pair<std::string, std::string>> short_wait_environment(int trials)
{
    return fake_clock_environment(instant_with_shortest_waits(trials, noon_utc_1_june_2026));
}

std::vector<std::pair<std::string, std::string>> first_wait_environment(int seconds)
{
    std::time_t instant = noon_utc_1_june_2026;
    while (waits_at(instant, 1).front() != seconds && instant < noon_utc_1_june_2026 + 65536) {
        ++instant;
    }
    return fake_clock_environment(instant);
}

std::vector<std::pair<std::string, std::string>> fake_clock_environment(std::time_t instant)
{
    return {{"LD_PRELOAD", FAKE_CLOCK_PRELOAD},
            {"FAKETIME_FMT", "%s"},
            {"FAKETIME", "@" + std::to_string(instant)},
            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}};
}

}  // namespace rt_test
