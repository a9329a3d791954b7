#include "platform/terminal/job_control.hpp"

#include <chrono>
#include <csignal>

#include "platform/terminal/restore.hpp"
#include "platform/terminal/signals.hpp"
#include "platform/time/monotonic.hpp"

namespace platform {

using terminal_restore::in_foreground;
using terminal_restore::Leave;
using terminal_restore::leave_terminal;

void TerminalJobControl::answer_signals()
{
    if (const int signal_number = terminal_signals::ending_signal_arrived(); signal_number != 0) {
        terminal_signals::end_by(signal_number);
    }
    if (const int signal_number = terminal_signals::take_stop_signal(); signal_number != 0) {
        stop(signal_number);
    }
    if (terminal_signals::take_continued()) {
        // Stopped by SIGSTOP, which cannot be caught: the terminal was left
        // as it was, and whatever ran meanwhile may have changed it.
        resume();
    }
    if (terminal_signals::take_resized()) {
        output_.ask_for_painting();
    }
    output_.paint_again();
}

void TerminalJobControl::stop(int signal_number)
{
    // What waited for room is dropped: the bell and the flash are over. Of
    // a sequence the terminal has taken part of, the restore writes the rest
    // first.
    output_.drop_at_stop();
    // In the background the terminal is the shell's already.
    if (in_foreground()) {
        input_.hold_pending();
        leave_terminal(Leave::for_a_stop);
    }
    if (!counted_stop_by(signal_number) && !in_foreground()) {
        terminal_signals::end_by(SIGHUP);  // never to get the terminal back
    }
    resume();
}

bool TerminalJobControl::counted_stop_by(int signal_number)
{
    const auto stopped_at = MonotonicClock::now();
    const bool was_stopped = terminal_signals::stop_by(signal_number);
    time_stopped_ += MonotonicClock::now() - stopped_at;
    return was_stopped;
}

void TerminalJobControl::resume()
{
    while (!in_foreground()) {
        // Continued in the background (`bg`): the terminal is the shell's,
        // so it is left alone, and the program waits stopped as one reading
        // its terminal from the background does.
        if (!counted_stop_by(SIGTTOU)) {
            terminal_signals::end_by(SIGHUP);
        }
    }
    terminal_restore::enter_raw_mode();
    output_.take_back_after_continue();
}

}  // namespace platform
