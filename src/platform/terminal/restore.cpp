/*
 * Keeps the record of what the terminal has been given and uses it to give the terminal back at an
 * exit, a failure or a stop. The session fills the record first; until save_modes has run, leaving
 * the terminal writes nothing and sets no modes. Sequences go out through write_until, which
 * reports how much was taken, and only one taken whole changes the recorded state, through took().
 * A part-taken sequence is kept and finished before anything else, since new bytes in its middle
 * would garble both.
 */
#include "platform/terminal/restore.hpp"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/system/descriptor_write.hpp"
#include "platform/system/exit_steps.hpp"

namespace platform::terminal_restore {
namespace {

std::atomic<bool> left_for_good{false};
// A signal handler may use the flag; an atomic built on a lock could deadlock when the handler
// interrupts the lock's holder.
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr std::string_view kitty_pop = "\x1b[<u";
constexpr std::string_view bracketed_paste_off = "\x1b[?2004l";
// Written while output processing may still be off, so the line end needs its own carriage return.
constexpr std::string_view default_look = "\x1b[0m\x1b[?25h\r\n";
constexpr int leave_patience_ms = 500;

long milliseconds_left(const struct timespec& until)
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 10.7 s to 11.2 s it is 1000 - 500 = 500. Past the
    // deadline the result is zero or less.
    return (until.tv_sec - now.tv_sec) * 1000L + (until.tv_nsec - now.tv_nsec) / 1'000'000L;
}

Record terminal;

}  // namespace

const Record& record()
{
    return terminal;
}

void save_modes(const struct termios& modes, int output_fd)
{
    terminal.saved_modes = modes;
    terminal.output_fd = output_fd;
    // Set last, since leave_terminal takes it as the sign that the modes and descriptor above are
    // filled in.
    terminal.modes_saved = 1;
}

void keep_standard_error(int saved_stderr)
{
    terminal.saved_stderr = saved_stderr;
}

void keep_screen_as_is(std::string_view screen)
{
    terminal.screen_as_is_length = 0;
    terminal.screen_as_is = screen.data();
    terminal.screen_as_is_length = screen.size();
}

void keep_cut_rest(std::string_view rest, Effect on_end)
{
    terminal.cut_rest = rest.data();
    terminal.cut_effect = on_end;
    // A length of 0 means no cut rest, so it is set only after the pointer and the effect it makes
    // valid.
    terminal.cut_rest_length = rest.size();
}

void move_cut_rest(const char* copy)
{
    terminal.cut_rest = copy;
}

struct timespec leave_deadline()
{
    struct timespec until {};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += leave_patience_ms / 1000;
    until.tv_nsec += (leave_patience_ms % 1000) * 1'000'000L;
    // tv_nsec must stay below a second: starting at 0.7 s, the sum of 1,200,000,000 becomes one
    // more second and 200,000,000.
    if (until.tv_nsec >= 1'000'000'000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1'000'000'000L;
    }
    return until;
}

void took(Effect effect)
{
    switch (effect) {
        case Effect::none:
            return;
        case Effect::kitty_pushed:
            terminal.kitty_pushed = 1;
            return;
        case Effect::kitty_popped:
            terminal.kitty_pushed = 0;
            return;
        case Effect::colours_swapped:
            terminal.colours_swapped = 1;
            return;
        case Effect::colours_unswapped:
            terminal.colours_swapped = 0;
            return;
    }
}

namespace {

// Writes a sequence whole, or as much of it as the terminal takes by
// `until`, keeping the rest as the cut sequence; true when it took it whole.
bool write_piece(std::string_view bytes, Effect effect, const struct timespec& until)
{
    const std::size_t taken = write_until(terminal.output_fd, bytes, until);
    if (taken == bytes.size()) {
        took(effect);
        return true;
    }
    // When nothing was taken there is no rest to keep, and the record still shows the sequence as
    // owed, so a later restore sends it from its start.
    if (taken > 0) {
        // Zero while the pointer and effect change, so that a handler running in between finds no
        // cut rest.
        terminal.cut_rest_length = 0;
        terminal.cut_rest = bytes.data() + taken;
        terminal.cut_effect = effect;
        terminal.cut_rest_length = bytes.size() - taken;
    }
    return false;
}

bool finish_cut_rest(const struct timespec& until)
{
    const std::size_t length = terminal.cut_rest_length;
    if (length == 0) {
        return true;
    }
    const std::string_view rest(terminal.cut_rest, length);
    const std::size_t taken = write_until(terminal.output_fd, rest, until);
    terminal.cut_rest = rest.data() + taken;
    terminal.cut_rest_length = length - taken;
    if (taken == length) {
        took(terminal.cut_effect);
        return true;
    }
    return false;
}

// What the terminal is owed at a way out, in order; each only once the one
// before it was taken whole.
bool give_back_what_is_owed(const struct timespec& until)
{
    if (!finish_cut_rest(until)) {
        return false;
    }
    // With no known screen the repaint is skipped and the rest of the restore still goes ahead.
    if (terminal.colours_swapped && terminal.screen_as_is_length > 0) {
        const std::string_view screen(terminal.screen_as_is, terminal.screen_as_is_length);
        if (!write_piece(screen, Effect::colours_unswapped, until)) {
            return false;
        }
    }
    if (terminal.kitty_pushed && !write_piece(kitty_pop, Effect::kitty_popped, until)) {
        return false;
    }
    return write_piece(bracketed_paste_off, Effect::none, until) &&
           write_piece(default_look, Effect::none, until);
}

}  // namespace

bool write_cut_rest()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // A deadline of now still allows one attempt, because write_until looks at the clock only
    // after writing.
    return finish_cut_rest(now);
}

std::size_t write_until(int fd, std::string_view bytes, const struct timespec& until)
{
    std::size_t taken = 0;
    for (;;) {
        const Written written = write_as_much(fd, bytes);
        bytes.remove_prefix(written.count);
        taken += written.count;
        const long left = milliseconds_left(until);
        // Only a full terminal with time left leads to another round; any other outcome ends with
        // the count so far.
        if (written.error != EAGAIN || left <= 0) {
            return taken;
        }
        struct pollfd output {};
        output.fd = fd;
        output.events = POLLOUT;
        // The result is not needed: if the wait is interrupted or times out, the next write and
        // the clock decide.
        poll(&output, 1, static_cast<int>(left));
    }
}

void leave_terminal(Leave why)
{
    const bool for_good = why != Leave::for_a_stop;
    if (for_good) {
        // Tested and set in one step, so a handler that interrupts a leave for good, or a second
        // one after it, returns at once. A stop does not touch the flag and can happen repeatedly.
        if (left_for_good.exchange(true)) {
            return;
        }
        // Comes before the check for saved modes, so the exit steps run even if the terminal was
        // never taken over.
        run_exit_steps();
    }
    if (!terminal.modes_saved) {
        return;
    }
    // The result is ignored on purpose: the modes are set back even when the terminal did not take
    // everything.
    give_back_what_is_owed(leave_deadline());
    tcsetattr(terminal.input_fd, TCSANOW, &terminal.saved_modes);
    if (for_good) {
        // Drops input not yet read, so keys meant for the program do not reach the shell.
        tcflush(terminal.input_fd, TCIFLUSH);
    }
    if (why == Leave::for_good) {
        if (terminal.saved_stderr >= 0) {
            dup2(terminal.saved_stderr, STDERR_FILENO);
        }
    }
}

void fail(const char* what)
{
    // Once the screen is ours standard error is /dev/null: the terminal is
    // given back first, standard error with it.
    leave_terminal(Leave::for_good);
    std::fprintf(stderr, "reaction-timer: %s\n", what);
    std::exit(1);
}

bool in_foreground()
{
    const pid_t group = tcgetpgrp(terminal.input_fd);
    // tcgetpgrp gives -1 when it fails, as when the input is not the controlling terminal; that
    // counts as foreground.
    return group < 0 || group == getpgrp();
}

void enter_raw_mode()
{
    // Built from the saved modes, not the current ones, so save_modes must have run, and calling
    // this again after a stop gives the same result.
    struct termios raw = terminal.saved_modes;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_cflag |= CS8;
    // Without ISIG, Ctrl-C and Ctrl-Z arrive as bytes to read and raise no signal.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    // A blocking read returns as soon as one byte is there, with no timeout.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(terminal.input_fd, TCSANOW, &raw) != 0) {
        fail("cannot put the terminal in raw mode");
    }
}

}  // namespace platform::terminal_restore
