#pragma once
// The one place the program waits: on the terminal's input, the signals the
// terminal session takes, a wake-up from another thread and a deadline. Every
// wait answers pending signals before it returns, so no wait can hold the
// program past a request to end.
#include <chrono>
#include <optional>

namespace platform {

using MonotonicTime = std::chrono::steady_clock::time_point;

// Sleeps until the terminal has input to read (only when `watch_input`), the
// deadline passes, or wake() is called. Returns true when input is ready.
bool wait_until(std::optional<MonotonicTime> deadline, bool watch_input);

// Sleeps until the deadline, however many wake-ups come meanwhile.
void sleep_until(MonotonicTime deadline);

// Ends the current or next wait early. Safe from any thread and from signal
// handlers; wake-ups before a wait are not lost.
void wake();

}  // namespace platform
