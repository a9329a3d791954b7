// How the session answers the signals the handlers noted: it ends, stops
// and comes back, or asks for a painting. A stop gives the terminal back as
// at exit, keeping the keys typed so far; a continue takes it again.
#include <chrono>
#include <string>
#include <utility>

#include "platform/terminal/restore.hpp"
#include "platform/terminal/session.hpp"
#include "platform/terminal/signals.hpp"
#include "platform/time/monotonic.hpp"

namespace platform {

using terminal_restore::in_foreground;
using terminal_restore::Leave;
using terminal_restore::leave_terminal;

void TerminalSession::answer_signals()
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
        paint_wanted_ = true;
    }
    paint_again();
}

void TerminalSession::stop(int signal_number)
{
    // What waited for room is dropped: the bell and the flash are over. Of
    // a sequence the terminal has taken part of, the restore writes the rest
    // first.
    colours_swapped_ = false;
    keep_cut_rest();
    // In the background the terminal is the shell's already.
    if (in_foreground()) {
        hold_pending_input();
        leave_terminal(Leave::for_a_stop);
    }
    if (!counted_stop_by(signal_number) && !in_foreground()) {
        end_hung_up();  // never to get the terminal back
    }
    resume();
}

bool TerminalSession::counted_stop_by(int signal_number)
{
    const auto stopped_at = MonotonicClock::now();
    const bool was_stopped = terminal_signals::stop_by(signal_number);
    time_stopped_ += MonotonicClock::now() - stopped_at;
    return was_stopped;
}

void TerminalSession::resume()
{
    while (!in_foreground()) {
        // Continued in the background (`bg`): the terminal is the shell's,
        // so it is left alone, and the program waits stopped as one reading
        // its terminal from the background does.
        if (!counted_stop_by(SIGTTOU)) {
            end_hung_up();
        }
    }
    terminal_restore::enter_raw_mode();
    // A sequence the restore could write only part of at the stop is kept
    // here from now on, and finished before anything else is written.
    const auto& terminal = terminal_restore::record();
    if (terminal.cut_rest_length > 0 && terminal.cut_rest != cut_rest_.data()) {
        std::string rest(terminal.cut_rest, terminal.cut_rest_length);
        cut_rest_ = std::move(rest);
        terminal_restore::move_cut_rest(cut_rest_.data());
    }
    // A mode the terminal may still have is set again all the same; the
    // keyboard protocol is pushed only where the pop was taken.
    write_without_waiting(terminal_restore::bracketed_paste_on);
    if (kitty_wanted_) {
        push_kitty_keyboard();
    }
    paint_wanted_ = true;
}

void TerminalSession::end_interrupted()
{
    terminal_signals::end_by(SIGINT);
}

void TerminalSession::end_hung_up()
{
    terminal_signals::end_by(SIGHUP);
}

}  // namespace platform
