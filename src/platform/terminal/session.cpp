// Setting the terminal up and giving it back. What a restore needs is one
// record (terminal_restore), written before any handler is installed; the
// signal policy is terminal_signals, the input TerminalInput, the output and
// when to paint again TerminalOutput, stop and continue TerminalJobControl.
#include "platform/terminal/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/terminal/restore.hpp"
#include "platform/terminal/signals.hpp"
#include "platform/terminal/window_size.hpp"

namespace platform {
namespace {

using terminal_restore::fail;
using terminal_restore::Leave;
using terminal_restore::leave_terminal;
using terminal_restore::record;

constexpr std::string_view start_up_queries = "\x1b[?u\x1b[c";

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

}  // namespace

const char* why_no_terminal_session()
{
    const char* name = std::getenv("TERM");
    if (name != nullptr && std::strcmp(name, "dumb") == 0) {
        return "the terminal (TERM=dumb) cannot show colours or move the cursor";
    }
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        return "standard input and output must be a terminal";
    }
    return nullptr;
}

TerminalSession& TerminalSession::instance()
{
    static TerminalSession session;
    return session;
}

TerminalSession::TerminalSession()
{
    open_standard_descriptors();
    if (const char* refusal = why_no_terminal_session()) {
        fail(refusal);
    }

    mask_while_waiting_ = terminal_signals::take();

    // Started in the background (`reaction-timer &`), the program waits
    // stopped, as any program reading its terminal does, until it is brought
    // to the foreground.
    while (!terminal_restore::in_foreground()) {
        if (!terminal_signals::stop_by(SIGTTOU)) {
            fail("the terminal belongs to another job");
        }
    }
    // Only now: in the background the modes may be the shell's line editor's.
    struct termios modes {};
    if (tcgetattr(STDIN_FILENO, &modes) != 0) {
        fail("cannot read the terminal's modes");
    }

    terminal_restore::save_modes(modes, open_own_output());
    terminal_signals::restore_at_crash();

    terminal_restore::enter_raw_mode();
    tcflush(record().input_fd, TCIFLUSH);

    // Audio libraries report their device probing on standard error; while
    // the screen is ours nothing else may appear on it. Descriptor 2 itself
    // stays open throughout.
    terminal_restore::keep_standard_error(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd > STDERR_FILENO) {
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    }

    // Ask for the kitty keyboard protocol's flags; the device-attributes query
    // behind it is answered by every terminal, so a terminal without the
    // protocol answers only that. The keyboard sees the replies. Written with
    // the restore's bounded write: no signal is answered yet, so a terminal
    // that takes nothing must not hold the program here.
    terminal_restore::write_until(record().output_fd, start_up_queries, terminal_restore::leave_deadline());
    queried_at_ = MonotonicClock::now();
    output_.write_without_waiting(terminal_restore::bracketed_paste_on);

    // From here on the event loop's waits watch this terminal and answer its
    // signals.
    watch_while_waiting({
        .input_fd = record().input_fd,
        .output_fd = record().output_fd,
        .mask_while_waiting = &mask_while_waiting_,
        .answer_signals = [this] { job_control_.answer_signals(); },
        .input_held = [this] { return input_.held(); },
        .time_stopped = [this] { return job_control_.time_stopped(); },
        .wait_failed = [] { end_hung_up(); },
        .output_kept = [this] { return output_.has_unwritten(); },
        .write_kept = [this] { output_.write_unwritten(); },
    });
}

TerminalSession::~TerminalSession()
{
    leave_terminal(Leave::for_good);
}

WindowSize TerminalSession::size()
{
    const auto window = window_size(record().output_fd);
    if (!window || window->rows == 0 || window->columns == 0) {
        return {25, 80};
    }
    return {window->rows, window->columns};
}

std::size_t TerminalSession::read_input(std::span<std::uint8_t> buffer)
{
    if (const auto count = input_.read(buffer)) {
        return *count;
    }
    // Moved to the background: wait stopped, as the kernel would have
    // stopped a program whose read it refused.
    job_control_.stop(SIGTTIN);
    return 0;
}

void TerminalSession::end_interrupted()
{
    terminal_signals::end_by(SIGINT);
}

void TerminalSession::end_hung_up()
{
    terminal_signals::end_by(SIGHUP);
}

void end_terminal_session()
{
    leave_terminal(Leave::for_good);
    // What is printed afterwards goes to the shared, blocking standard
    // output: a signal must end the program there as it would any other.
    terminal_signals::give_back();
}

}  // namespace platform
