#pragma once
// The one place the program waits: on an input descriptor, room on an output
// descriptor, a set of signals and a deadline. The loop knows nothing of what
// it watches: its owner (the terminal session) registers the descriptors, the
// signals taken while waiting and what to do when they came. Every wait
// answers the signals that arrive, before it returns, so no wait can hold the
// program past a request to end, and a stop, a continue or a resize is acted
// on whatever the program waits for. Before anything is registered a wait
// only sleeps until its deadline.
#include <csignal>

#include <functional>
#include <optional>

#include "platform/time/monotonic.hpp"

namespace platform {

// What the loop watches while it waits.
struct WaitSources {
    int input_fd = -1;
    int output_fd = -1;
    // The signal mask while waiting: the signals blocked outside waits and
    // taken inside them are missing from it.
    const sigset_t* mask_while_waiting = nullptr;
    // Acts on the signals that came; called before each wait and after it.
    std::function<void()> answer_signals;
    // Input kept aside by the owner, ready without a read.
    std::function<bool()> input_held;
    // Time the program has spent stopped so far, which pause_for() does not count.
    std::function<MonotonicClock::duration()> time_stopped;
    // The wait itself failed (a descriptor gone); does not return.
    std::function<void()> wait_failed;
    // Output kept aside by the owner for when the output descriptor has room,
    // and what writes it then; waits for input or time watch for that room.
    std::function<bool()> output_kept;
    std::function<void()> write_kept;
};

// Registers what every wait from now on watches.
void watch_while_waiting(WaitSources watched);

// What ends a wait besides its deadline: input on the input descriptor, or
// nothing.
enum class Wake { on_input, at_deadline };

// Sleeps until the deadline passes or, with Wake::on_input, the input
// descriptor has input to read. Returns true when input is ready.
bool wait_until(std::optional<MonotonicTime> deadline, Wake wake);

// Sleeps until the deadline.
void sleep_until(MonotonicTime deadline);

// Sleeps for `length` of the program's own time: time spent stopped by job
// control does not count, so a pause cut by a stop goes on, after the
// program is continued, for as long as it had left.
void pause_for(MonotonicClock::duration length);

// When a wait that was not waiting for input saw the input become ready, if
// one did since the last call. The keyboard stamps the keys it then reads
// with this instant rather than the later one at which it reads them.
std::optional<MonotonicTime> take_input_noticed();

// Sleeps until the output descriptor can take more.
void wait_writable();

// Runs `action` once at `when`, from the first wait for input or for time
// that is under way then or after it (never from a wait for room to write, so
// it cannot land inside a write). Any number of actions may be due, each run
// at its own time, the earliest first; an action already due is due once,
// at the time of the later call. The action must not wait.
void run_at(MonotonicTime when, void (*action)());

}  // namespace platform
