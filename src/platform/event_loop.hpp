#pragma once
// The one place the program waits: on the terminal's input, room for its
// output, the signals the terminal session takes and a deadline. Every wait answers the signals that arrive,
// before it returns, so no wait can hold the program past a request to end, and a stop, a continue or a
// resize is acted on whatever the program waits for.
#include <chrono>
#include <optional>

namespace platform {

using MonotonicTime = std::chrono::steady_clock::time_point;

// Sleeps until the terminal has input to read (only when `watch_input`) or
// the deadline passes. Returns true when input is ready.
bool wait_until(std::optional<MonotonicTime> deadline, bool watch_input);

// Sleeps until the deadline.
void sleep_until(MonotonicTime deadline);

// Sleeps for `length` of the program's own time: time spent stopped by job
// control does not count, so a pause cut by a stop goes on, after the
// program is continued, for as long as it had left.
void pause_for(std::chrono::steady_clock::duration length);

// When a wait that was not waiting for input saw the terminal's input become
// ready, if one did since the last call. The keyboard stamps the keys it then
// reads with this instant rather than the later one at which it reads them.
std::optional<MonotonicTime> take_input_noticed();

// Sleeps until the terminal can take more output.
void wait_writable();

// Runs `action` once at `when`, from the first wait for input or for time
// that is under way then or after it (never from a wait for room to write, so
// it cannot land inside a write). One action may be due at a time: a later
// call replaces it. The action must not wait.
void run_at(MonotonicTime when, void (*action)());

}  // namespace platform
