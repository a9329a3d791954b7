#include "platform/terminal_session.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/exit_steps.hpp"

namespace platform {
namespace {

volatile std::sig_atomic_t hang_up_requested = 0;
volatile std::sig_atomic_t terminate_signal = 0;
volatile std::sig_atomic_t continued = 0;

// What a crash handler needs to put the terminal back; written before the
// handlers are installed and read only by async-signal-safe code.
struct termios saved_modes {};
volatile std::sig_atomic_t modes_saved = 0;
volatile std::sig_atomic_t kitty_on = 0;
volatile std::sig_atomic_t restore_done = 0;

constexpr char kitty_pop[] = "\x1b[<u";
constexpr char default_look[] = "\x1b[0m\x1b[?25h\r\n";

sigset_t mask_outside_waits;
sigset_t mask_inside_waits;

void write_unchecked_async(int fd, const char* text, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        if (written <= 0) {
            return;
        }
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

// Async-signal-safe: used where the program cannot go on (a crash).
void restore_terminal_async()
{
    if (restore_done || !modes_saved) {
        return;
    }
    restore_done = 1;
    run_exit_steps();
    if (kitty_on) {
        write_unchecked_async(STDOUT_FILENO, kitty_pop, sizeof kitty_pop - 1);
    }
    write_unchecked_async(STDOUT_FILENO, default_look, sizeof default_look - 1);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_modes);
}

void on_hang_up(int /*signal*/)
{
    hang_up_requested = 1;
}
void on_terminate(int signal_number)
{
    terminate_signal = signal_number;
}
void on_continue(int /*signal*/)
{
    continued = 1;
}

void on_crash(int signal_number)
{
    restore_terminal_async();
    // SA_RESETHAND put the default action back: dying of the same signal
    // keeps the core dump and the status.
    std::raise(signal_number);
}

void install(int signal_number, void (*handler)(int), int flags)
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signal_number, &action, nullptr);
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "reaction-timer: %s\n", what);
    std::exit(1);
}

}  // namespace

TerminalSession& TerminalSession::instance()
{
    static TerminalSession session;
    return session;
}

TerminalSession::TerminalSession()
{
    if (!isatty(input_fd_) || !isatty(output_fd_)) {
        fail("standard input and output must be a terminal");
    }
    if (tcgetattr(input_fd_, &saved_modes) != 0) {
        fail("cannot read the terminal's modes");
    }
    modes_saved = 1;

    // Signals are taken only inside wait(): elsewhere they stay pending, so a
    // handler never interrupts a half-written frame.
    sigemptyset(&mask_outside_waits);
    for (const int signal_number : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCONT}) {
        sigaddset(&mask_outside_waits, signal_number);
    }
    pthread_sigmask(SIG_BLOCK, &mask_outside_waits, &mask_inside_waits);
    for (const int signal_number : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCONT}) {
        sigdelset(&mask_inside_waits, signal_number);
    }
    install(SIGHUP, on_hang_up, 0);
    install(SIGINT, on_terminate, 0);
    install(SIGTERM, on_terminate, 0);
    install(SIGQUIT, on_terminate, 0);
    install(SIGCONT, on_continue, 0);
    for (const int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        install(signal_number, on_crash, SA_RESETHAND | SA_NODEFER);
    }
    std::set_terminate([] {
        restore_terminal_async();
        std::abort();
    });

    enter_raw_mode();

    // Audio libraries report their device probing on standard error; while
    // the screen is ours nothing else may appear on it.
    saved_stderr_ = dup(STDERR_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    }

    // Ask for the kitty keyboard protocol's flags; the device-attributes query
    // behind it is answered by every terminal, so a terminal without the
    // protocol answers only that. The keyboard sees the replies.
    write("\x1b[?u\x1b[c");
}

TerminalSession::~TerminalSession()
{
    restore(true);
}

void TerminalSession::enter_raw_mode() const
{
    struct termios raw = saved_modes;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(input_fd_, TCSAFLUSH, &raw) != 0) {
        fail("cannot put the terminal in raw mode");
    }
}

void TerminalSession::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(output_fd_, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && errno == EAGAIN) {
            fd_set writable;
            FD_ZERO(&writable);
            FD_SET(output_fd_, &writable);
            select(output_fd_ + 1, nullptr, &writable, nullptr, nullptr);
        } else {
            end_hung_up();
        }
    }
}

bool TerminalSession::wait(std::optional<MonotonicTime> deadline, bool watch_input, int wake_fd)
{
    for (;;) {
        answer_signals();
        struct timespec timeout {};
        struct timespec* timeout_pointer = nullptr;
        if (deadline) {
            const auto left = *deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                return false;
            }
            const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
            timeout_pointer = &timeout;
        }
        fd_set readable;
        FD_ZERO(&readable);
        int highest = -1;
        if (watch_input) {
            FD_SET(input_fd_, &readable);
            highest = input_fd_;
        }
        if (wake_fd >= 0) {
            FD_SET(wake_fd, &readable);
            highest = std::max(highest, wake_fd);
        }
        const int ready =
            pselect(highest + 1, &readable, nullptr, nullptr, timeout_pointer, &mask_inside_waits);
        if (ready > 0) {
            answer_signals();
            return watch_input && FD_ISSET(input_fd_, &readable);
        }
        if (ready < 0 && errno != EINTR) {
            end_hung_up();
        }
    }
}

TerminalSession::Size TerminalSession::size() const
{
    struct winsize window {};
    if (ioctl(output_fd_, TIOCGWINSZ, &window) != 0 || window.ws_row == 0 || window.ws_col == 0) {
        return {25, 80};
    }
    return {window.ws_row, window.ws_col};
}

void TerminalSession::push_kitty_keyboard()
{
    if (kitty_pushed_) {
        return;
    }
    // Flag 1, disambiguate: Esc, Alt and Ctrl combinations arrive as CSI u.
    write("\x1b[>1u");
    kitty_pushed_ = true;
    kitty_on = 1;
}

void TerminalSession::answer_signals()
{
    if (hang_up_requested) {
        end_hung_up();
    }
    if (terminate_signal != 0) {
        end_by_signal(terminate_signal, true);
    }
    if (continued) {
        continued = 0;
        // A stop from outside may have left the terminal to a shell that
        // changed its modes.
        enter_raw_mode();
    }
}

void TerminalSession::restore(bool terminal_alive)
{
    if (restored_) {
        return;
    }
    restored_ = true;
    run_exit_steps();
    if (restore_done) {
        return;
    }
    restore_done = 1;
    if (terminal_alive) {
        if (kitty_pushed_) {
            write_unchecked_async(output_fd_, kitty_pop, sizeof kitty_pop - 1);
        }
        write_unchecked_async(output_fd_, default_look, sizeof default_look - 1);
    }
    tcsetattr(input_fd_, terminal_alive ? TCSAFLUSH : TCSANOW, &saved_modes);
    if (saved_stderr_ >= 0) {
        dup2(saved_stderr_, STDERR_FILENO);
        close(saved_stderr_);
        saved_stderr_ = -1;
    }
}

void end_terminal_session()
{
    TerminalSession::instance().end();
}

void TerminalSession::end_interrupted()
{
    end_by_signal(SIGINT, true);
}

void TerminalSession::end_hung_up()
{
    end_by_signal(SIGHUP, false);
}

void TerminalSession::end_by_signal(int signal_number, bool terminal_alive)
{
    restore(terminal_alive);
    std::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal_number);
    std::_Exit(128 + signal_number);
}

}  // namespace platform
