// A fixed table of atomics, so that running the steps from a signal handler
// needs no lock and no allocation.
#include "platform/system/exit_steps.hpp"

#include <array>
#include <atomic>
#include <cstddef>

namespace platform {
namespace {

constexpr std::size_t max_steps = 16;
std::array<std::atomic<ExitStep>, max_steps> steps{};
std::atomic<std::size_t> step_count{0};
std::atomic<bool> ran{false};

}  // namespace

void add_exit_step(ExitStep step)
{
    const std::size_t count = step_count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
        if (steps[i].load(std::memory_order_relaxed) == step) {
            return;
        }
    }
    if (count < max_steps) {
        steps[count].store(step, std::memory_order_relaxed);
        step_count.store(count + 1, std::memory_order_release);
    }
}

void run_exit_steps()
{
    if (ran.exchange(true)) {
        return;
    }
    for (std::size_t i = step_count.load(std::memory_order_acquire); i > 0; --i) {
        steps[i - 1].load(std::memory_order_relaxed)();
    }
}

}  // namespace platform
