#pragma once
// The controlling terminal for the life of the process.
//
// The first use makes sure descriptors 0, 1 and 2 are open (on /dev/null
// where they were closed), and refuses a terminal named TERM=dumb or standard
// input and output that are not a terminal with one line on standard error and
// status 1, before anything is written to the terminal. It then saves the
// terminal's modes and enters raw mode. Output goes through a non-blocking
// descriptor of the session's own, so no write can hold the program past a
// request to end; standard error goes to /dev/null while the screen is ours.
//
// The session registers its descriptors and signals with the event loop, whose
// waits then answer the signals here; the loop knows nothing of the session.
// Signals arrive only while the event loop waits:
// - SIGINT, SIGTERM, SIGQUIT, SIGHUP and every other signal whose default
//   action ends a program (SIGPIPE excepted, which is ignored): the terminal
//   is restored and the program dies of the same signal;
// - SIGTSTP, SIGTTIN, SIGTTOU: the terminal is restored as at exit, input
//   typed so far is kept for the program, and the program stops; on SIGCONT
//   raw mode, bracketed paste and the keyboard protocol come back and the
//   screen is painted again;
// - SIGWINCH: the screen is painted again at the new size.
// A crash restores the terminal from its handler. All of these, and the
// normal exit, use one async-signal-safe restore that gives up writing after
// half a second when the terminal takes no output.

//
// The session owns its parts, one file each: the output and when to paint
// again (TerminalOutput, output.*), the input (TerminalInput, input.*), and
// the answers to signals, stop and continue (TerminalJobControl,
// job_control.*); what a restore needs is terminal_restore's record
// (restore.*), and the handlers are terminal_signals (signals.*).
#include <csignal>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/terminal/input.hpp"
#include "platform/terminal/job_control.hpp"
#include "platform/terminal/output.hpp"
#include "platform/terminal/window_size.hpp"
#include "platform/time/event_loop.hpp"

namespace platform {

class TerminalSession {
public:
    static TerminalSession& instance();

    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    // Input held back at a stop, read before anything new.
    [[nodiscard]] bool input_held() const { return input_.held(); }
    // True when read_input() has bytes for the keyboard without waiting.
    [[nodiscard]] bool input_ready() const { return input_.ready(); }
    // Reads what the terminal has sent, never waiting; returns how many bytes
    // came, 0 when none did. A terminal that has gone away ends the program.
    std::size_t read_input(std::span<std::uint8_t> buffer);

    // Writes `bytes` to the terminal, waiting for room as long as it takes
    // while answering signals. When the screen is painted again meanwhile,
    // what is left of screen contents is dropped, since the painting shows
    // it; what no painting shows (a bell, a mode switch) is written whole. A
    // terminal that has gone away ends the program. True when `bytes` were
    // written whole.
    using IfRepainted = TerminalOutput::IfRepainted;
    bool write(std::string_view bytes, IfRepainted if_repainted = IfRepainted::drop_the_rest)
    {
        return output_.write(bytes, if_repainted);
    }

    // Writes what no painting shows without waiting for room: what the
    // terminal does not take now is kept and written before anything else, by
    // the next write() or by a wait that finds room. A stop drops what the
    // terminal has not begun to take; of a sequence it took part of, the
    // rest is written first at the stop.
    void write_without_waiting(std::string_view bytes) { output_.write_without_waiting(bytes); }
    [[nodiscard]] bool has_unwritten() const { return output_.has_unwritten(); }
    // Writes what is kept as far as the terminal takes it now.
    void write_unwritten() { output_.write_unwritten(); }

    // The flash: the whole screen painted with each cell's two colours
    // swapped, then painted again as it is, both without waiting for room.
    // A painting after a resize keeps the flash's look; a stop ends the
    // flash, and every way out and every stop paints the screen back
    // unswapped where swapped cells may have reached the terminal.
    void set_colours_swapped(bool swapped) { output_.set_colours_swapped(swapped); }
    [[nodiscard]] bool colours_swapped() const { return output_.colours_swapped(); }

    // Terminal rows and columns as it reports them now; 25 by 80 when it
    // reports none.
    [[nodiscard]] static WindowSize size();

    // Turns the kitty keyboard protocol on; it is popped at every way out and
    // at a stop, and pushed again on continuing.
    void push_kitty_keyboard() { output_.push_kitty_keyboard(); }
    // When the start-up queries were written.
    [[nodiscard]] MonotonicTime queried_at() const { return queried_at_; }

    // What paints the whole screen again after a continue or a resize, in
    // the flash's look while it lasts.
    void set_painter(void (*paint)()) { output_.set_painter(paint); }
    // What renders the whole screen, for the flash and for a way out during it.
    void set_screen_renderer(std::string (*render)(bool colours_swapped))
    {
        output_.set_screen_renderer(render);
    }
    // The screen has changed: while the flash may show, what a way out
    // paints is rendered again.
    void screen_changed() { output_.screen_changed(); }

    // Ways the program ends from inside the platform.
    [[noreturn]] static void end_interrupted();  // Ctrl-C break: dies of SIGINT
    [[noreturn]] static void end_hung_up();      // terminal gone: dies of SIGHUP

private:
    TerminalSession();
    ~TerminalSession();

    MonotonicTime queried_at_{};
    sigset_t mask_while_waiting_{};
    TerminalOutput output_;
    TerminalInput input_;
    TerminalJobControl job_control_{output_, input_};
};

// Why the session would refuse to start (TERM=dumb, standard input or output
// not a terminal), found without touching the terminal; null when it would
// start. Callers ask before they create anything a refused run would leave
// behind, such as a log file.
const char* why_no_terminal_session();

// Gives the terminal back now, as on the way out; what is printed after it
// appears below the last screen. From then on the session's signals take
// their default actions. A free function, as code that calls it is also
// linked against the simulated platform.
void end_terminal_session();

}  // namespace platform
