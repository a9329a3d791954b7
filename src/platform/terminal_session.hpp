#pragma once
// The controlling terminal for the life of the process. The first use checks
// that standard input and output are a terminal, saves its modes, enters raw
// mode and takes the signals; every way out (normal exit, Ctrl-C break,
// SIGTERM, SIGINT, hang-up, a crash) undoes those steps in reverse. Signal
// handlers only set flags; the waits below answer them.
#include <chrono>
#include <optional>
#include <string_view>

namespace platform {

using MonotonicTime = std::chrono::steady_clock::time_point;

class TerminalSession {
public:
    static TerminalSession& instance();

    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    [[nodiscard]] int input_fd() const { return input_fd_; }

    // Writes all of `bytes` to the terminal; a terminal that has gone away ends
    // the program quietly.
    void write(std::string_view bytes);

    // Sleeps until the terminal has input to read (only when `watch_input`),
    // `wake_fd` is readable (when not -1) or `deadline` passes, answering
    // signals meanwhile. Returns true when input is ready.
    bool wait(std::optional<MonotonicTime> deadline, bool watch_input, int wake_fd = -1);

    // Terminal rows and columns as it reports them now.
    struct Size {
        int rows;
        int columns;
    };
    [[nodiscard]] Size size() const;

    // Turns the kitty keyboard protocol on; it is popped again on the way out.
    void push_kitty_keyboard();

    // Gives the terminal back now, as on the way out; what is printed after
    // it appears below the last screen.
    void end() { restore(true); }

    // Ways the program ends from inside the platform.
    [[noreturn]] void end_interrupted();  // Ctrl-C break: dies of SIGINT
    [[noreturn]] void end_hung_up();      // terminal gone: nothing more is written

private:
    TerminalSession();
    ~TerminalSession();

    void enter_raw_mode() const;
    void answer_signals();
    void restore(bool terminal_alive);
    [[noreturn]] void end_by_signal(int signal_number, bool terminal_alive);

    int input_fd_ = 0;
    int output_fd_ = 1;
    int saved_stderr_ = -1;
    bool kitty_pushed_ = false;
    bool restored_ = false;
};

// TerminalSession::instance().end(), for code that is also linked against
// the simulated platform.
void end_terminal_session();

}  // namespace platform
