// Signals arrive only while the event loop waits; the handlers only set a
// flag, which the session takes (terminal_job_control).
#include "platform/terminal/signals.hpp"

#include <pthread.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <utility>

#include "platform/system/ending_signals.hpp"
#include "platform/terminal/restore.hpp"

namespace platform {
namespace {

using terminal_restore::Leave;
using terminal_restore::leave_terminal;

// Set by the handlers, which run only inside the event loop's waits (or, for
// a crash, anywhere).
volatile std::sig_atomic_t ending_signal = 0;
volatile std::sig_atomic_t stop_signal = 0;
volatile std::sig_atomic_t continued = 0;
volatile std::sig_atomic_t resized = 0;

constexpr std::array stop_signals = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr std::array crash_signals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS};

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

}  // namespace

namespace terminal_signals {

sigset_t take()
{
    // Signals are taken only inside the event loop's waits: elsewhere they
    // stay pending, so no handler interrupts a half-written frame, and the
    // terminal may be used while in the background without the kernel
    // stopping the program in the middle of a change.
    const sigset_t taken = install_session_handlers(Handlers::own);
    sigset_t mask_while_waiting;
    pthread_sigmask(SIG_BLOCK, &taken, &mask_while_waiting);
    for (const int signal_number : ending_signals) {
        sigdelset(&mask_while_waiting, signal_number);
    }
    for (const int signal_number : stop_signals) {
        sigdelset(&mask_while_waiting, signal_number);
    }
    sigdelset(&mask_while_waiting, SIGCONT);
    sigdelset(&mask_while_waiting, SIGWINCH);
    install(SIGPIPE, SIG_IGN);
    return mask_while_waiting;
}

void give_back()
{
    const sigset_t taken = install_session_handlers(Handlers::defaults);
    pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
}

void restore_at_crash()
{
    // A crash from an overflowed stack has no stack left for its handler:
    // the handlers run on one of their own.
    alignas(16) static std::array<char, std::size_t{64} * 1024> crash_stack{};
    stack_t alternate{};
    alternate.ss_sp = crash_stack.data();
    alternate.ss_size = crash_stack.size();
    const int on_stack = sigaltstack(&alternate, nullptr) == 0 ? SA_ONSTACK : 0;
    for (const int signal_number : crash_signals) {
        install(signal_number, on_crash, SA_RESETHAND | SA_NODEFER | on_stack);
    }
    std::set_terminate([] {
        leave_terminal(Leave::for_good);
        std::abort();
    });
}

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

int ending_signal_arrived()
{
    return ending_signal;
}

int take_stop_signal()
{
    return std::exchange(stop_signal, 0);
}

bool take_continued()
{
    return std::exchange(continued, 0) != 0;
}

bool take_resized()
{
    return std::exchange(resized, 0) != 0;
}

void end_by(int signal_number)
{
    leave_terminal(Leave::for_good_by_signal);
    install(signal_number, SIG_DFL);
    set_blocked(signal_number, false);
    raise(signal_number);
    std::_Exit(128 + signal_number);
}

}  // namespace terminal_signals

}  // namespace platform
