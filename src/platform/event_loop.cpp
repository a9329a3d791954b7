// Every wait is one pselect(), which takes the registered signals only while
// it sleeps.
#include "platform/event_loop.hpp"

#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace platform {
namespace {

enum class Watch { input, output, nothing };

WaitSources sources;

// When a wait for something else first saw the input ready; from then on
// waits leave the input alone until the keyboard takes the instant.
std::optional<MonotonicTime> input_noticed;

void answer_signals()
{
    if (sources.answer_signals) {
        sources.answer_signals();
    }
}

// Returns true when what `watch` names is ready, false when the deadline
// passed.
bool wait_for(Watch watch, std::optional<MonotonicTime> deadline)
{
    for (;;) {
        answer_signals();
        // After the signals: a painting they asked for may have waited for
        // room, and noticed the input itself, earlier.
        const bool notice_input = watch != Watch::input && !input_noticed && sources.input_fd >= 0;
        if (watch == Watch::input && sources.input_held && sources.input_held()) {
            return true;
        }
        struct timespec timeout {};
        struct timespec* timeout_pointer = nullptr;
        if (deadline) {
            const auto left = *deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                return false;
            }
            const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
            timeout_pointer = &timeout;
        }
        fd_set readable;
        fd_set writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        int highest = -1;
        const bool read_watched = (watch == Watch::input || notice_input) && sources.input_fd >= 0;
        const bool write_watched = watch == Watch::output && sources.output_fd >= 0;
        if (read_watched) {
            FD_SET(sources.input_fd, &readable);
            highest = sources.input_fd;
        }
        if (write_watched) {
            FD_SET(sources.output_fd, &writable);
            highest = std::max(highest, sources.output_fd);
        }
        const int ready =
            pselect(highest + 1, &readable, &writable, nullptr, timeout_pointer, sources.mask_while_waiting);
        if (ready > 0) {
            answer_signals();
            const bool input_ready = read_watched && FD_ISSET(sources.input_fd, &readable);
            if (notice_input && input_ready) {
                input_noticed = std::chrono::steady_clock::now();
            }
            if ((watch == Watch::input && input_ready) ||
                (write_watched && FD_ISSET(sources.output_fd, &writable))) {
                return true;
            }
        } else if (ready < 0 && errno != EINTR && sources.wait_failed) {
            sources.wait_failed();
        }
    }
}

std::chrono::steady_clock::duration time_stopped()
{
    return sources.time_stopped ? sources.time_stopped() : std::chrono::steady_clock::duration::zero();
}

}  // namespace

void watch_while_waiting(WaitSources watched)
{
    sources = std::move(watched);
}

bool wait_until(std::optional<MonotonicTime> deadline, bool watch_input)
{
    return wait_for(watch_input ? Watch::input : Watch::nothing, deadline);
}

void sleep_until(MonotonicTime deadline)
{
    wait_for(Watch::nothing, deadline);
}

void pause_for(std::chrono::steady_clock::duration length)
{
    const auto stopped_before = time_stopped();
    const auto end = std::chrono::steady_clock::now() + length;
    for (;;) {
        const auto deadline = end + (time_stopped() - stopped_before);
        if (std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        wait_for(Watch::nothing, deadline);
    }
}

std::optional<MonotonicTime> take_input_noticed()
{
    return std::exchange(input_noticed, std::nullopt);
}

void wait_writable()
{
    wait_for(Watch::output, std::nullopt);
}

}  // namespace platform
