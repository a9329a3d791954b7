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

#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>

#include "platform/terminal/restore.hpp"
#include "platform/terminal/window_size.hpp"
#include "platform/time/event_loop.hpp"

namespace platform {

class TerminalSession {
public:
    static TerminalSession& instance();

    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    // Input held back at a stop, read before anything new.
    [[nodiscard]] bool input_held() const { return !held_input_.empty(); }
    // True when read_input() has bytes for the keyboard without waiting.
    [[nodiscard]] bool input_ready() const;
    // Reads what the terminal has sent, never waiting; returns how many bytes
    // came, 0 when none did. A terminal that has gone away ends the program.
    std::size_t read_input(std::span<std::uint8_t> buffer);

    // Writes `bytes` to the terminal, waiting for room as long as it takes
    // while answering signals. When the screen is painted again meanwhile,
    // what is left of screen contents is dropped, since the painting shows
    // it; what no painting shows (a bell, a mode switch) is written whole. A
    // terminal that has gone away ends the program. True when `bytes` were
    // written whole.
    enum class IfRepainted { drop_the_rest, write_it_whole };
    bool write(std::string_view bytes, IfRepainted if_repainted = IfRepainted::drop_the_rest);

    // Writes what no painting shows without waiting for room: what the
    // terminal does not take now is kept and written before anything else, by
    // the next write() or by a wait that finds room. A stop drops what the
    // terminal has not begun to take; of a sequence it took part of, the
    // rest is written first at the stop.
    void write_without_waiting(std::string_view bytes);
    [[nodiscard]] bool has_unwritten() const;
    // Writes what is kept as far as the terminal takes it now.
    void write_unwritten();

    // The flash: the whole screen painted with each cell's two colours
    // swapped, then painted again as it is, both without waiting for room.
    // A painting after a resize keeps the flash's look; a stop ends the
    // flash, and every way out and every stop paints the screen back
    // unswapped where swapped cells may have reached the terminal.
    void set_colours_swapped(bool swapped);
    [[nodiscard]] bool colours_swapped() const { return colours_swapped_; }

    // Terminal rows and columns as it reports them now; 25 by 80 when it
    // reports none.
    [[nodiscard]] static WindowSize size();

    // Turns the kitty keyboard protocol on; it is popped at every way out and
    // at a stop, and pushed again on continuing.
    void push_kitty_keyboard();
    // When the start-up queries were written.
    [[nodiscard]] MonotonicTime queried_at() const { return queried_at_; }

    // What paints the whole screen again after a continue or a resize, in
    // the flash's look while it lasts.
    void set_painter(void (*paint)()) { painter_ = paint; }
    // What renders the whole screen, for the flash and for a way out during it.
    void set_screen_renderer(std::string (*render)(bool colours_swapped)) { render_screen_ = render; }
    // The screen has changed: while the flash may show, what a way out
    // paints is rendered again.
    void screen_changed();

    // Ways the program ends from inside the platform.
    [[noreturn]] static void end_interrupted();  // Ctrl-C break: dies of SIGINT
    [[noreturn]] static void end_hung_up();      // terminal gone: dies of SIGHUP

private:
    TerminalSession();
    ~TerminalSession();

    // Acts on the signals that have arrived: ends, stops or paints again.
    // The event loop calls it at every wait.
    void answer_signals();

    void stop(int signal_number);
    void resume();
    bool counted_stop_by(int signal_number);  // stop_by(), its time added to time_stopped_
    void hold_pending_input();
    void paint_again();
    bool write_waiting(std::string_view bytes, IfRepainted if_repainted);  // write() after what was kept
    void keep_screen_as_is();
    void queue(std::string bytes, terminal_restore::Effect on_start, terminal_restore::Effect on_end);
    [[nodiscard]] bool kitty_push_on_its_way() const;
    void keep_cut_rest();

    MonotonicTime queried_at_{};
    sigset_t mask_while_waiting_{};
    bool kitty_wanted_ = false;
    void (*painter_)() = nullptr;
    std::string (*render_screen_)(bool colours_swapped) = nullptr;
    bool last_write_whole_ = false;
    bool colours_swapped_ = false;
    bool paint_wanted_ = false;
    bool painting_ = false;
    unsigned paints_ = 0;
    std::string held_input_;
    // Written without waiting, in order; `taken` bytes of the first have
    // reached the terminal. Each has its effect on the terminal as it begins
    // to take it and once it has taken it whole.
    struct Unwritten {
        std::string bytes;
        std::size_t taken = 0;
        terminal_restore::Effect on_start = terminal_restore::Effect::none;
        terminal_restore::Effect on_end = terminal_restore::Effect::none;
    };
    std::deque<Unwritten> unwritten_;
    // The rest of a cut sequence, once it is no longer where the restore
    // left it; and the screen a way out paints while the flash may show.
    std::string cut_rest_;
    std::string screen_as_is_;
    // Time spent stopped by SIGTSTP, SIGTTIN or SIGTTOU so far, which the
    // event loop's pauses do not count. A stop by SIGSTOP cannot be seen and
    // is not counted.
    MonotonicClock::duration time_stopped_{};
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
