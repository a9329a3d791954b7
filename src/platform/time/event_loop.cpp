// Every wait sleeps in pselect(), which takes the registered signals only
// while it sleeps. It ends on time through a timer descriptor armed at the
// wake-up instant itself where the system has one (Linux's timerfd), which
// no slack of select()'s timeout delays; elsewhere, or when no such timer
// can be made, a long wait sleeps in a few pselect()s short of the instant
// (select_timeout.hpp). REACTION_TIMER_SELECT_WAITS builds the second way
// everywhere.
#include "platform/time/event_loop.hpp"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#if defined(__linux__) && !defined(REACTION_TIMER_SELECT_WAITS)
#include <sys/syscall.h>
#include <sys/timerfd.h>
#define REACTION_TIMER_HAS_WAKE_TIMER 1
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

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
// The timed actions not yet run, one of each action.
std::vector<Due> due;

// Runs each due action whose time has come, earliest first (an action may
// add another); returns when the next one is due.
std::optional<MonotonicTime> run_due_actions()
{
    const auto by_time = [](const Due& a, const Due& b) { return a.at < b.at; };
    for (;;) {
        const auto next = std::min_element(due.begin(), due.end(), by_time);
        if (next == due.end()) {
            return std::nullopt;
        }
        if (MonotonicClock::now() < next->at) {
            return next->at;
        }
        const auto action = next->action;
        due.erase(next);
        action();
    }
}

// The timer descriptor a wait sleeps on until its wake-up instant, or -1
// where there is none: made at the first wait that has an instant, never a
// standard descriptor (one closed would be taken, and then given to what
// opens the next file on it).
int wake_timer()
{
#ifdef REACTION_TIMER_HAS_WAKE_TIMER
    static const int timer = [] {
        int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (fd >= 0 && fd <= STDERR_FILENO) {
            const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            close(fd);
            fd = moved;
        }
        return fd;
    }();
    return timer;
#else
    return -1;
#endif
}

// Arms the wake timer to fire at `wake`, by the monotonic clock's own
// reading of that instant; false when it cannot be armed.
bool arm_wake_timer(int timer, MonotonicTime wake)
{
#ifdef REACTION_TIMER_HAS_WAKE_TIMER
    const Nanoseconds at = std::max<Nanoseconds>(1, nanoseconds(wake));
    struct itimerspec setting {};
    setting.it_value.tv_sec = static_cast<time_t>(at / nanoseconds_per_second);
    setting.it_value.tv_nsec = static_cast<long>(at % nanoseconds_per_second);
    // The system call itself: a library that fakes the calendar clock by
    // standing in for libc's timerfd_settime (libfaketime, which the tests
    // preload) would move an absolute instant it takes for its own clock's,
    // though this one is the monotonic clock's.
    return syscall(SYS_timerfd_settime, timer, TFD_TIMER_ABSTIME, &setting, nullptr) == 0;
#else
    static_cast<void>(timer);
    static_cast<void>(wake);
    return false;
#endif
}

// Takes the expiry the timer counted, so that it is not ready until it
// fires again.
void disarm_fired_timer(int timer)
{
    std::uint64_t expiries = 0;
    // Nothing to take (EAGAIN) is as good as having taken it.
    static_cast<void>(read(timer, &expiries, sizeof expiries));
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
        const auto action_due = writing ? std::nullopt : run_due_actions();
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
        int timer = -1;
        if (const auto wake = earliest(deadline, action_due)) {
            if (const int fd = wake_timer(); fd >= 0 && arm_wake_timer(fd, *wake)) {
                timer = fd;
            } else {
                // Woken early on a long wait, the loop sleeps again for the rest.
                const Nanoseconds nanoseconds =
                    select_timeout(platform::nanoseconds(*wake) - monotonic_now());
                timeout.tv_sec = static_cast<time_t>(nanoseconds / nanoseconds_per_second);
                timeout.tv_nsec = static_cast<long>(nanoseconds % nanoseconds_per_second);
                timeout_pointer = &timeout;
            }
        }
        fd_set readable;
        fd_set writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        int highest = -1;
        if (timer >= 0) {
            FD_SET(timer, &readable);
            highest = timer;
        }
        const bool read_watched = (watch == Watch::input || notice_input) && sources.input_fd >= 0;
        const bool write_watched = (writing || write_kept) && sources.output_fd >= 0;
        if (read_watched) {
            FD_SET(sources.input_fd, &readable);
            highest = std::max(highest, sources.input_fd);
        }
        if (write_watched) {
            FD_SET(sources.output_fd, &writable);
            highest = std::max(highest, sources.output_fd);
        }
        const int ready =
            pselect(highest + 1, &readable, &writable, nullptr, timeout_pointer, sources.mask_while_waiting);
        if (ready > 0) {
            if (timer >= 0 && FD_ISSET(timer, &readable)) {
                disarm_fired_timer(timer);
            }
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
    const auto same = std::find_if(due.begin(), due.end(), [&](const Due& d) { return d.action == action; });
    if (same != due.end()) {
        same->at = when;
    } else {
        due.push_back({when, action});
    }
}

}  // namespace platform
