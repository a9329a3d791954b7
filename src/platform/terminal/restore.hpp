#pragma once
// Inside the terminal session: the record a restore needs, written before any
// handler is installed, and the one async-signal-safe routine that gives the
// terminal back for an exit or a stop.
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <string_view>

namespace platform::terminal_restore {

// Written before the handlers are installed, except kitty_pushed and
// screen_reversed, which only the main thread changes.
struct Record {
    int input_fd = STDIN_FILENO;
    int output_fd = STDOUT_FILENO;
    int saved_stderr = -1;
    struct termios saved_modes {};
    volatile std::sig_atomic_t modes_saved = 0;
    volatile std::sig_atomic_t kitty_pushed = 0;
    volatile std::sig_atomic_t screen_reversed = 0;
};
extern Record terminal;

inline constexpr std::string_view kitty_push =
    "\x1b[>1u";  // flag 1, disambiguate: Esc, Alt and Ctrl keys as CSI u
inline constexpr std::string_view reverse_screen_on = "\x1b[?5h";
inline constexpr std::string_view reverse_screen_off = "\x1b[?5l";

// Half a second from now: how long a restore waits for a terminal that takes
// nothing.
struct timespec leave_deadline();

// Async-signal-safe. Gives up at `until` when the terminal takes nothing.
void write_until(int fd, std::string_view bytes, const struct timespec& until);

// Ending by a signal, standard error stays on /dev/null: the program writes
// nothing more, and an audio library still probing its devices on another
// thread must not print into the shell's terminal before the process is gone.
enum class Leave { for_good, for_good_by_signal, for_a_stop };

// The one restore. Async-signal-safe and bounded: the modes are set with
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
