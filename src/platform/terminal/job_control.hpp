#pragma once
// Inside the terminal session: how it answers the signals the handlers noted
// (terminal_signals). It ends, stops and comes back, or asks the output for
// a painting. A stop gives the terminal back as at exit (terminal_restore),
// keeping the keys typed so far (TerminalInput); a continue takes it again
// and has the output set its modes and paint (TerminalOutput).
#include "platform/terminal/input.hpp"
#include "platform/terminal/output.hpp"
#include "platform/time/monotonic.hpp"

namespace platform {

class TerminalJobControl {
public:
    TerminalJobControl(TerminalOutput& output, TerminalInput& input) : output_(output), input_(input) {}

    // Acts on the signals that have arrived: ends, stops or paints again.
    // The event loop calls it at every wait.
    void answer_signals();
    // Gives the terminal back, stops by the signal, and takes the terminal
    // again once continued in the foreground.
    void stop(int signal_number);
    // Time spent stopped by SIGTSTP, SIGTTIN or SIGTTOU so far, which the
    // event loop's pauses do not count. A stop by SIGSTOP cannot be seen and
    // is not counted.
    [[nodiscard]] MonotonicClock::duration time_stopped() const { return time_stopped_; }

private:
    void resume();
    bool counted_stop_by(int signal_number);  // stop_by(), its time added to time_stopped_

    TerminalOutput& output_;
    TerminalInput& input_;
    MonotonicClock::duration time_stopped_{};
};

}  // namespace platform
