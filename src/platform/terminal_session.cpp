// How the session keeps its promises: everything a restore needs lives in one
// record written before any handler is installed, and one async-signal-safe
// routine, leave_terminal(), gives the terminal back for an exit or a stop.
#include "platform/terminal_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <utility>

#include "platform/event_loop.hpp"
#include "platform/exit_steps.hpp"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Set by the handlers, which run only inside the event loop's waits (or, for
// a crash, anywhere).
volatile std::sig_atomic_t ending_signal = 0;
volatile std::sig_atomic_t stop_signal = 0;
volatile std::sig_atomic_t continued = 0;
volatile std::sig_atomic_t resized = 0;

// What giving the terminal back needs. Written before the handlers are
// installed, except kitty_pushed and screen_reversed, which only the main
// thread changes.
struct Terminal {
    int input_fd = STDIN_FILENO;
    int output_fd = STDOUT_FILENO;
    int saved_stderr = -1;
    struct termios saved_modes {};
    volatile std::sig_atomic_t modes_saved = 0;
    volatile std::sig_atomic_t kitty_pushed = 0;
    volatile std::sig_atomic_t screen_reversed = 0;
};
Terminal terminal;
std::atomic<bool> left_for_good{false};
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr char kitty_push[] = "\x1b[>1u";  // flag 1, disambiguate: Esc, Alt and Ctrl keys as CSI u
constexpr char kitty_pop[] = "\x1b[<u";
constexpr char reverse_screen_on[] = "\x1b[?5h";
constexpr char reverse_screen_off[] = "\x1b[?5l";
constexpr char default_look[] = "\x1b[0m\x1b[?25h\r\n";
constexpr char start_up_queries[] = "\x1b[?u\x1b[c";
constexpr int leave_patience_ms = 500;
constexpr std::size_t max_held_input = std::size_t{64} * 1024;

constexpr std::array ending_signals = {
    SIGHUP,    SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
constexpr std::array stop_signals = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr std::array crash_signals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS};

long milliseconds_left(const struct timespec& until)
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (until.tv_sec - now.tv_sec) * 1000L + (until.tv_nsec - now.tv_nsec) / 1'000'000L;
}

// Async-signal-safe. Gives up at `until` when the terminal takes nothing.
void write_until(int fd, const char* text, std::size_t length, const struct timespec& until)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        if (written > 0) {
            text += written;
            length -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        const long left = milliseconds_left(until);
        if (written == 0 || errno != EAGAIN || left <= 0) {
            return;
        }
        struct pollfd output {};
        output.fd = fd;
        output.events = POLLOUT;
        poll(&output, 1, static_cast<int>(left));
    }
}

struct timespec leave_deadline()
{
    struct timespec until {};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += leave_patience_ms / 1000;
    until.tv_nsec += (leave_patience_ms % 1000) * 1'000'000L;
    if (until.tv_nsec >= 1'000'000'000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1'000'000'000L;
    }
    return until;
}

// Ending by a signal, standard error stays on /dev/null: the program writes
// nothing more, and an audio library still probing its devices on another
// thread must not print into the shell's terminal before the process is gone.
enum class Leave { for_good, for_good_by_signal, for_a_stop };

// The one restore. Async-signal-safe and bounded: the modes are set with
// TCSANOW, which never waits for output to drain. At a stop the keys typed
// so far stay in the terminal's queue.
void leave_terminal(Leave why)
{
    const bool for_good = why != Leave::for_a_stop;
    if (for_good) {
        if (left_for_good.exchange(true)) {
            return;
        }
        run_exit_steps();
    }
    if (!terminal.modes_saved) {
        return;
    }
    const struct timespec until = leave_deadline();
    if (terminal.screen_reversed) {
        write_until(terminal.output_fd, reverse_screen_off, sizeof reverse_screen_off - 1, until);
        terminal.screen_reversed = 0;
    }
    if (terminal.kitty_pushed) {
        write_until(terminal.output_fd, kitty_pop, sizeof kitty_pop - 1, until);
        terminal.kitty_pushed = 0;
    }
    write_until(terminal.output_fd, default_look, sizeof default_look - 1, until);
    tcsetattr(terminal.input_fd, TCSANOW, &terminal.saved_modes);
    if (for_good) {
        tcflush(terminal.input_fd, TCIFLUSH);
    }
    if (why == Leave::for_good) {
        if (terminal.saved_stderr >= 0) {
            dup2(terminal.saved_stderr, STDERR_FILENO);
        }
    }
}

void on_ending(int signal_number)
{
    ending_signal = signal_number;
}
void on_stop(int signal_number)
{
    stop_signal = signal_number;
}
void on_continue(int /*signal*/)
{
    continued = 1;
}
void on_resize(int /*signal*/)
{
    resized = 1;
}

void on_crash(int signal_number)
{
    leave_terminal(Leave::for_good);
    // SA_RESETHAND put the default action back: dying of the same signal
    // keeps the core dump and the status.
    raise(signal_number);
}

void install(int signal_number, void (*handler)(int), int flags = 0)
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signal_number, &action, nullptr);
}

void set_blocked(int signal_number, bool blocked)
{
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &only, nullptr);
}

enum class Handlers { own, defaults };

// Installs the session's handlers, or puts the default actions back, for the
// signals the session answers; returns those signals.
sigset_t install_session_handlers(Handlers which)
{
    const auto handler = [which](void (*own)(int)) { return which == Handlers::own ? own : SIG_DFL; };
    sigset_t taken;
    sigemptyset(&taken);
    for (const int signal_number : ending_signals) {
        sigaddset(&taken, signal_number);
        install(signal_number, handler(on_ending));
    }
    for (const int signal_number : stop_signals) {
        sigaddset(&taken, signal_number);
        install(signal_number, handler(on_stop));
    }
    sigaddset(&taken, SIGCONT);
    install(SIGCONT, handler(on_continue));
    sigaddset(&taken, SIGWINCH);
    install(SIGWINCH, handler(on_resize));
    return taken;
}

// Takes the signal's default action now, as if it had never been caught.
// Returns only if that action lets the program go on.
void take_default_action(int signal_number)
{
    install(signal_number, SIG_DFL);
    set_blocked(signal_number, false);
    raise(signal_number);
    set_blocked(signal_number, true);
    install(signal_number, on_stop);
}

// Stops the process by the signal's default action. True when it was stopped
// and has been continued; false where the kernel does not stop it (a process
// group with no parent in the session).
bool stop_by(int signal_number)
{
    take_default_action(signal_number);
    sigset_t only_continue;
    sigemptyset(&only_continue);
    sigaddset(&only_continue, SIGCONT);
    const struct timespec no_wait {
    };
    const bool was_continued = sigtimedwait(&only_continue, nullptr, &no_wait) == SIGCONT;
    continued = 0;
    return was_continued;
}

[[noreturn]] void end_by_signal(int signal_number)
{
    leave_terminal(Leave::for_good_by_signal);
    install(signal_number, SIG_DFL);
    set_blocked(signal_number, false);
    raise(signal_number);
    std::_Exit(128 + signal_number);
}

[[noreturn]] void fail(const char* what)
{
    // Once the screen is ours standard error is /dev/null: the terminal is
    // given back first, standard error with it.
    leave_terminal(Leave::for_good);
    std::fprintf(stderr, "reaction-timer: %s\n", what);
    std::exit(1);
}

// Closed standard descriptors are opened on /dev/null, so that nothing the
// program or a library opens later becomes standard error by chance.
void open_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int opened = open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != fd) {
                dup2(opened, fd);
                close(opened);
            }
        }
    }
}

constexpr int own_output_flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A descriptor of the terminal of our own, opened again from its path, that
// may be non-blocking without changing the one shared with the shell. Under
// su or sudo -u the path belongs to another user and cannot be opened; then
// /dev/tty, which is the same terminal when standard output is the
// controlling terminal. Where neither opens, standard output itself, which
// may block.
int open_own_output()
{
    std::array<char, 256> path{};
    struct stat shared {};
    struct stat own {};
    if (ttyname_r(STDOUT_FILENO, path.data(), path.size()) == 0 && fstat(STDOUT_FILENO, &shared) == 0) {
        const int fd = open(path.data(), own_output_flags);
        if (fd >= 0 && fstat(fd, &own) == 0 && own.st_rdev == shared.st_rdev) {
            return fd;
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    const pid_t session = getsid(0);
    if (session >= 0 && tcgetsid(STDOUT_FILENO) == session) {
        const int fd = open("/dev/tty", own_output_flags);
        if (fd >= 0) {
            return fd;
        }
    }
    return STDOUT_FILENO;
}

bool in_foreground()
{
    const pid_t group = tcgetpgrp(terminal.input_fd);
    return group < 0 || group == getpgrp();
}

void enter_raw_mode()
{
    struct termios raw = terminal.saved_modes;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(terminal.input_fd, TCSANOW, &raw) != 0) {
        fail("cannot put the terminal in raw mode");
    }
}

}  // namespace

TerminalSession& TerminalSession::instance()
{
    static TerminalSession session;
    return session;
}

TerminalSession::TerminalSession()
{
    open_standard_descriptors();
    const char* name = std::getenv("TERM");
    if (name != nullptr && std::strcmp(name, "dumb") == 0) {
        fail("the terminal (TERM=dumb) cannot show colours or move the cursor");
    }
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        fail("standard input and output must be a terminal");
    }

    // Signals are taken only inside the event loop's waits: elsewhere they
    // stay pending, so no handler interrupts a half-written frame, and the
    // terminal may be used while in the background without the kernel
    // stopping the program in the middle of a change.
    const sigset_t taken = install_session_handlers(Handlers::own);
    pthread_sigmask(SIG_BLOCK, &taken, &mask_while_waiting_);
    for (const int signal_number : ending_signals) {
        sigdelset(&mask_while_waiting_, signal_number);
    }
    for (const int signal_number : stop_signals) {
        sigdelset(&mask_while_waiting_, signal_number);
    }
    sigdelset(&mask_while_waiting_, SIGCONT);
    sigdelset(&mask_while_waiting_, SIGWINCH);
    install(SIGPIPE, SIG_IGN);

    // Started in the background (`reaction-timer &`), the program waits
    // stopped, as any program reading its terminal does, until it is brought
    // to the foreground.
    while (!in_foreground()) {
        if (!stop_by(SIGTTOU)) {
            fail("the terminal belongs to another job");
        }
    }
    // Only now: in the background the modes may be the shell's line editor's.
    if (tcgetattr(STDIN_FILENO, &terminal.saved_modes) != 0) {
        fail("cannot read the terminal's modes");
    }

    terminal.output_fd = open_own_output();
    terminal.modes_saved = 1;
    for (const int signal_number : crash_signals) {
        install(signal_number, on_crash, SA_RESETHAND | SA_NODEFER);
    }
    std::set_terminate([] {
        leave_terminal(Leave::for_good);
        std::abort();
    });

    enter_raw_mode();
    tcflush(terminal.input_fd, TCIFLUSH);

    // Audio libraries report their device probing on standard error; while
    // the screen is ours nothing else may appear on it. Descriptor 2 itself
    // stays open throughout.
    terminal.saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd > STDERR_FILENO) {
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    }

    // Ask for the kitty keyboard protocol's flags; the device-attributes query
    // behind it is answered by every terminal, so a terminal without the
    // protocol answers only that. The keyboard sees the replies. Written
    // directly: the event loop cannot be used before the session exists.
    write_until(terminal.output_fd, start_up_queries, sizeof start_up_queries - 1, leave_deadline());
    queried_at_ = Clock::now();
}

TerminalSession::~TerminalSession()
{
    leave_terminal(Leave::for_good);
}

bool TerminalSession::input_ready() const
{
    if (input_held()) {
        return true;
    }
    struct pollfd input {};
    input.fd = terminal.input_fd;
    input.events = POLLIN;
    const int ready = ::poll(&input, 1, 0);
    if (ready < 0 && errno != EINTR) {
        end_hung_up();
    }
    return ready > 0;
}

std::size_t TerminalSession::read_input(std::span<std::uint8_t> buffer)
{
    if (input_held()) {
        const std::size_t count = std::min(buffer.size(), held_input_.size());
        std::memcpy(buffer.data(), held_input_.data(), count);
        held_input_.erase(0, count);
        return count;
    }
    for (;;) {
        const ssize_t count = ::read(terminal.input_fd, buffer.data(), buffer.size());
        if (count > 0) {
            return static_cast<std::size_t>(count);
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && errno == EAGAIN) {
            return 0;
        }
        if (count < 0 && errno == EIO && !in_foreground()) {
            // Moved to the background: wait stopped, as the kernel would
            // have stopped a program whose read it refused.
            stop(SIGTTIN);
            return 0;
        }
        end_hung_up();
    }
}

void TerminalSession::hold_pending_input()
{
    std::array<char, 4096> bytes{};
    while (held_input_.size() < max_held_input) {
        struct pollfd input {};
        input.fd = terminal.input_fd;
        input.events = POLLIN;
        if (::poll(&input, 1, 0) <= 0) {
            return;
        }
        const ssize_t count = ::read(terminal.input_fd, bytes.data(), bytes.size());
        if (count <= 0) {
            return;
        }
        held_input_.append(bytes.data(), static_cast<std::size_t>(count));
    }
}

void TerminalSession::write(std::string_view bytes, Shown shown)
{
    if (!unwritten_.empty()) {
        const std::string kept = std::exchange(unwritten_, {});
        write_waiting(kept, Shown::only_here);
    }
    write_waiting(bytes, shown);
}

void TerminalSession::write_waiting(std::string_view bytes, Shown shown)
{
    // A painting asked for meanwhile waits until what no painting shows is
    // written whole, so that it cannot land inside it.
    const bool holding_paintings = shown == Shown::only_here && !painting_;
    painting_ = painting_ || holding_paintings;
    const unsigned paints_before = paints_;
    while (!bytes.empty()) {
        const ssize_t written = ::write(terminal.output_fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && errno == EAGAIN) {
            wait_writable();
            if (shown == Shown::by_a_painting && (paints_ != paints_before || paint_wanted_)) {
                return;
            }
        } else {
            end_hung_up();
        }
    }
    if (holding_paintings) {
        painting_ = false;
        paint_again();
    }
}

void TerminalSession::write_without_waiting(std::string_view bytes)
{
    unwritten_ += bytes;
    write_unwritten();
}

void TerminalSession::write_unwritten()
{
    while (!unwritten_.empty()) {
        const ssize_t written = ::write(terminal.output_fd, unwritten_.data(), unwritten_.size());
        if (written > 0) {
            unwritten_.erase(0, static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && errno == EAGAIN) {
            return;
        } else {
            end_hung_up();
        }
    }
}

void TerminalSession::set_screen_reversed(bool reversed)
{
    if (reversed == (terminal.screen_reversed != 0)) {
        return;
    }
    terminal.screen_reversed = reversed ? 1 : 0;
    write_without_waiting(reversed ? reverse_screen_on : reverse_screen_off);
}

TerminalSession::Size TerminalSession::size()
{
    struct winsize window {};
    if (ioctl(terminal.output_fd, TIOCGWINSZ, &window) != 0 || window.ws_row == 0 || window.ws_col == 0) {
        return {25, 80};
    }
    return {window.ws_row, window.ws_col};
}

int TerminalSession::input_fd()
{
    return terminal.input_fd;
}

int TerminalSession::output_fd()
{
    return terminal.output_fd;
}

void TerminalSession::push_kitty_keyboard()
{
    kitty_wanted_ = true;
    if (terminal.kitty_pushed) {
        return;
    }
    terminal.kitty_pushed = 1;
    write(kitty_push, Shown::only_here);
}

void TerminalSession::answer_signals()
{
    if (ending_signal != 0) {
        end_by_signal(ending_signal);
    }
    if (stop_signal != 0) {
        const int signal_number = stop_signal;
        stop_signal = 0;
        stop(signal_number);
    }
    if (continued) {
        // Stopped by SIGSTOP, which cannot be caught: the terminal was left
        // as it was, and whatever ran meanwhile may have changed it.
        continued = 0;
        resume();
    }
    if (resized) {
        resized = 0;
        paint_wanted_ = true;
    }
    paint_again();
}

void TerminalSession::stop(int signal_number)
{
    // What waited for room is dropped: the bell and the flash are over.
    unwritten_.clear();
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
    const auto stopped_at = Clock::now();
    const bool was_stopped = stop_by(signal_number);
    time_stopped_ += Clock::now() - stopped_at;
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
    enter_raw_mode();
    if (kitty_wanted_) {
        push_kitty_keyboard();
    }
    paint_wanted_ = true;
}

void TerminalSession::paint_again()
{
    if (painter_ == nullptr) {
        paint_wanted_ = false;  // nothing has been painted yet
    }
    if (!paint_wanted_ || painting_) {
        return;
    }
    painting_ = true;
    while (paint_wanted_) {
        paint_wanted_ = false;
        ++paints_;
        painter_();
    }
    painting_ = false;
}

void end_terminal_session()
{
    leave_terminal(Leave::for_good);
    // What is printed afterwards goes to the shared, blocking standard
    // output: a signal must end the program there as it would any other.
    const sigset_t taken = install_session_handlers(Handlers::defaults);
    pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
}

void TerminalSession::end_interrupted()
{
    end_by_signal(SIGINT);
}

void TerminalSession::end_hung_up()
{
    end_by_signal(SIGHUP);
}

}  // namespace platform
