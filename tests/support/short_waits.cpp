#include "support/short_waits.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/generator.hpp"

namespace rt_test {

std::vector<int> waits_at(std::time_t instant, int trials)
{
    platform::srand(static_cast<unsigned>(instant));
    std::vector<int> waits;
    for (int trial = 0; trial < trials; ++trial) {
        int n = 0;
        while (n < platform::rand() % 8 + 2) {
            ++n;
        }
        waits.push_back(n);
    }
    return waits;
}

std::time_t instant_with_short_waits(int trials, std::time_t from)
{
    // The seed is the low 16 bits of the time: every seed comes round within
    // 65536 seconds.
    for (std::time_t instant = from; instant < from + 65536; ++instant) {
        const std::vector<int> waits = waits_at(instant, trials);
        if (std::all_of(waits.begin(), waits.end(), [](int wait) { return wait == 2; })) {
            return instant;
        }
    }
    throw std::runtime_error("no seed gives two-second waits to that many trials");
}

std::vector<std::pair<std::string, std::string>> short_wait_environment()
{
    // Noon UTC, 1 June 2026.
    constexpr std::time_t search_from = 1780315200;
    static const std::time_t instant = instant_with_short_waits(3, search_from);
    return {{"LD_PRELOAD", FAKETIME_LIBRARY},
            {"FAKETIME_FMT", "%s"},
            {"FAKETIME", "@" + std::to_string(instant)},
            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}};
}

}  // namespace rt_test
