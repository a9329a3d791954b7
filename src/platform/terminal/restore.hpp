#pragma once
// Inside the terminal session: the record a restore needs, and the one
// async-signal-safe routine that gives the terminal back for an exit or a
// stop. The record is this file's own: others read it through record() and
// change it only through the functions below, each saying who calls it and
// when. Every writer runs on the main thread; the readers are that thread and
// the signal and crash handlers, which may run between any two of its steps.
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <ctime>
#include <string_view>

namespace platform::terminal_restore {

// What a sequence the terminal has taken whole changes in it.
enum class Effect : std::sig_atomic_t {
    none,
    kitty_pushed,
    kitty_popped,
    colours_swapped,
    colours_unswapped
};

// Written before the handlers are installed, except for what the terminal
// has been given since, which only the main thread changes. The terminal's
// state here changes only with bytes it has taken: a sequence it took only
// part of has its rest written before anything else, and only then counts.
struct Record {
    int input_fd = STDIN_FILENO;
    int output_fd = STDOUT_FILENO;
    int saved_stderr = -1;
    struct termios saved_modes {};
    volatile std::sig_atomic_t modes_saved = 0;
    // A push of the kitty keyboard protocol with no pop after it.
    volatile std::sig_atomic_t kitty_pushed = 0;
    // Cells in the flash's swapped colours may be on the screen.
    volatile std::sig_atomic_t colours_swapped = 0;
    // The screen as it is, unswapped, to paint at a way out while
    // colours_swapped holds; empty when the screen is not known.
    const char* volatile screen_as_is = nullptr;
    volatile std::size_t screen_as_is_length = 0;
    // The rest of a sequence the terminal took only part of, and what it
    // changes once it is taken.
    const char* volatile cut_rest = nullptr;
    volatile std::size_t cut_rest_length = 0;
    volatile Effect cut_effect = Effect::none;
};
// The record as it is now, for reading.
const Record& record();

// Written by the session's start only, before the crash handlers are
// installed: the saved modes and the session's own output descriptor, from
// then on what every restore sets back and writes to.
void save_modes(const struct termios& modes, int output_fd);
// Written by the session's start only, once standard error is set aside: the
// descriptor it is given back from at the normal exit.
void keep_standard_error(int saved_stderr);

// Written by the session's output only (terminal_output). The storage stays
// the caller's and must outlive the record's use of it: until the next call,
// or until the process ends.
// The screen as it is, unswapped, for a way out during the flash; the
// length is cleared first, so a handler never reads a half-set screen; an
// empty screen forgets it (before the storage changes).
void keep_screen_as_is(std::string_view screen);
// At a stop, while no cut rest is kept: the rest of a sequence the terminal
// took part of, and what it changes once taken whole.
void keep_cut_rest(std::string_view rest, Effect on_end);
// After a continue: the cut rest the restore left behind, copied by the
// caller to `copy`, which holds the same bytes.
void move_cut_rest(const char* copy);

inline constexpr std::string_view kitty_push =
    "\x1b[>1u";  // flag 1, disambiguate: Esc, Alt and Ctrl keys as CSI u
// Pasted text comes between markers, which the key decoder drops, so that a
// terminal does not warn of control characters in it.
inline constexpr std::string_view bracketed_paste_on = "\x1b[?2004h";

// Applies a taken sequence's effect to the record. Async-signal-safe.
void took(Effect effect);

// Writes what is left of a cut sequence as far as the terminal takes it now;
// true when nothing is left of it. Async-signal-safe.
bool write_cut_rest();

// Half a second from now: how long a restore waits for a terminal that takes
// nothing.
struct timespec leave_deadline();

// Async-signal-safe. Gives up at `until` when the terminal takes nothing;
// returns how many bytes it took.
std::size_t write_until(int fd, std::string_view bytes, const struct timespec& until);

// Ending by a signal, standard error stays on /dev/null: the program writes
// nothing more, and an audio library still probing its devices on another
// thread must not print into the shell's terminal before the process is gone.
enum class Leave { for_good, for_good_by_signal, for_a_stop };

// The one restore. Async-signal-safe and bounded: what is left of a cut
// sequence goes first, then the screen as it is where the flash may show,
// the kitty protocol's pop, bracketed paste off and the default look, as far
// as the terminal takes them in half a second. The modes are set with
// TCSANOW, which never waits for output to drain. At a stop the keys typed
// so far stay in the terminal's queue. Leaving for good runs the exit steps
// first, and only once.
void leave_terminal(Leave why);

// Gives the terminal back and ends the program with status 1, saying why on
// standard error.
[[noreturn]] void fail(const char* what);

// True when the program's process group owns the terminal.
bool in_foreground();

// Raw mode from the saved modes.
void enter_raw_mode();

}  // namespace platform::terminal_restore
