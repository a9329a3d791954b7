// Every wait sleeps in pselect(), which takes the registered signals only
// while it sleeps; a long one in a few of them, so as to end on time.
#include "platform/time/event_loop.hpp"

#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/time/pure/select_timeout.hpp"

namespace platform {
namespace {

enum class Watch { input, output, nothing };

WaitSources sources;

// When a wait for something else first saw the input ready; from then on
// waits leave the input alone until the keyboard takes the instant.
std::optional<MonotonicTime> input_noticed;

struct Due {
    MonotonicTime at;
    void (*action)();
};
std::optional<Due> due;

// Runs the due action once its time has come; returns when the next one is due.
std::optional<MonotonicTime> run_due_action()
{
    if (due && MonotonicClock::now() >= due->at) {
        const auto action = std::exchange(due, std::nullopt)->action;
        action();
    }
    return due ? std::optional(due->at) : std::nullopt;
}

std::optional<MonotonicTime> earliest(std::optional<MonotonicTime> a, std::optional<MonotonicTime> b)
{
    if (a && b) {
        return std::min(*a, *b);
    }
    return a ? a : b;
}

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
        // A wait for room to write is inside a write: nothing else is written then.
        const bool writing = watch == Watch::output;
        // Before the signals are answered: a handler that runs late (under
        // ThreadSanitizer, at the action's write) is still answered before
        // the wait.
        const auto action_due = writing ? std::nullopt : run_due_action();
        answer_signals();
        // After the signals: a painting they asked for may have waited for
        // room, and noticed the input itself, earlier.
        const bool notice_input = watch != Watch::input && !input_noticed && sources.input_fd >= 0;
        if (watch == Watch::input && sources.input_held && sources.input_held()) {
            return true;
        }
        const bool write_kept = !writing && sources.output_kept && sources.output_kept();
        struct timespec timeout {};
        struct timespec* timeout_pointer = nullptr;
        if (deadline && MonotonicClock::now() >= *deadline) {
            return false;
        }
        if (const auto wake = earliest(deadline, action_due)) {
            // Woken early on a long wait, the loop sleeps again for the rest.
            const Nanoseconds nanoseconds = select_timeout(platform::nanoseconds(*wake) - monotonic_now());
            timeout.tv_sec = static_cast<time_t>(nanoseconds / nanoseconds_per_second);
            timeout.tv_nsec = static_cast<long>(nanoseconds % nanoseconds_per_second);
            timeout_pointer = &timeout;
        }
        fd_set readable;
        fd_set writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        int highest = -1;
        const bool read_watched = (watch == Watch::input || notice_input) && sources.input_fd >= 0;
        const bool write_watched = (writing || write_kept) && sources.output_fd >= 0;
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
                input_noticed = MonotonicClock::now();
            }
            const bool room = write_watched && FD_ISSET(sources.output_fd, &writable);
            if (write_kept && room) {
                sources.write_kept();
            }
            if ((watch == Watch::input && input_ready) || (writing && room)) {
                return true;
            }
        } else if (ready < 0 && errno != EINTR && sources.wait_failed) {
            sources.wait_failed();
        }
    }
}

MonotonicClock::duration time_stopped()
{
    return sources.time_stopped ? sources.time_stopped() : MonotonicClock::duration::zero();
}

}  // namespace

void watch_while_waiting(WaitSources watched)
{
    sources = std::move(watched);
}

bool wait_until(std::optional<MonotonicTime> deadline, Wake wake)
{
    return wait_for(wake == Wake::on_input ? Watch::input : Watch::nothing, deadline);
}

void sleep_until(MonotonicTime deadline)
{
    wait_for(Watch::nothing, deadline);
}

void pause_for(MonotonicClock::duration length)
{
    const auto stopped_before = time_stopped();
    const auto end = MonotonicClock::now() + length;
    for (;;) {
        const auto deadline = end + (time_stopped() - stopped_before);
        if (MonotonicClock::now() >= deadline) {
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

void run_at(MonotonicTime when, void (*action)())
{
    due = Due{when, action};
}

}  // namespace platform
