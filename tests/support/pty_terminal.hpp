#pragma once
// Runs a program on a pseudo-terminal and reads its screen through libvterm,
// as a user at a real terminal would see it. Whatever the emulated terminal
// answers (device attributes, cursor reports) goes back to the program, and
// chosen queries can be given canned replies to emulate other terminals.
// What the program writes is also kept as written, with the time each read
// of it returned, for tests and benchmarks that time the program's output.
//
// Rows and columns are 1-based, as the program addresses them. Times are
// seconds on CLOCK_MONOTONIC.
#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace rt_test {

using Milliseconds = std::chrono::milliseconds;
using Seconds = std::chrono::duration<double>;

struct Position {
    int row;
    int column;

    friend bool operator==(const Position&, const Position&) = default;
};

// Colours as ANSI palette indexes; a cell or pen in the terminal's default
// colour reads as default_color, a direct RGB colour as rgb_color.
inline constexpr int default_color = -1;
inline constexpr int rgb_color = -2;

struct Cell {
    std::string text;  // UTF-8; empty for a cell nothing was written to
    int foreground;
    int background;
    // 0xRRGGBB where the colour is rgb_color; -1 otherwise.
    long foreground_rgb = -1;
    long background_rgb = -1;
};

class PtyTerminal {
public:
    struct Options {
        std::string program{};
        std::vector<std::string> arguments{};
        // Added to (or replacing entries of) this process's environment;
        // TERM is xterm-256color unless given here.
        std::vector<std::pair<std::string, std::string>> environment{};
        int rows = 25;
        int columns = 80;
        // Left out of this process's environment.
        std::vector<std::string> unset_environment{};
        // Added to the program's nice value, as nice(1) would.
        int niceness = 0;
    };

    // Starts the program; throws std::runtime_error when it cannot.
    explicit PtyTerminal(Options options);
    // Ends the program if it is still running (SIGTERM, then SIGKILL).
    ~PtyTerminal();

    PtyTerminal(const PtyTerminal&) = delete;
    PtyTerminal& operator=(const PtyTerminal&) = delete;

    // When the program's output contains `query`, `reply` is typed back right
    // after it, before the emulator sees the rest of that output.
    void answer(std::string query, std::string reply);

    // Types bytes at the program, all in one write where the pty takes them.
    // Returns the time the write returned.
    double send(std::string_view bytes);

    // Reads the program's output for `duration`.
    void pump(Seconds duration);

    // Reads output until `done` holds or `timeout` passes; returns `done()`.
    bool wait_until(const std::function<bool()>& done, Seconds timeout);
    // Reads output until `text` appears at or after offset `from` of raw(),
    // or `timeout` passes; the offset of the text.
    std::optional<std::size_t> wait_for(std::string_view text, Seconds timeout, std::size_t from = 0);

    // The text of a row with trailing blanks removed.
    [[nodiscard]] std::string row_text(int row) const;
    [[nodiscard]] Cell cell(int row, int column) const;
    [[nodiscard]] Position cursor() const;
    [[nodiscard]] bool cursor_visible() const { return cursor_visible_; }
    // The whole screen in reverse video (DECSCNM).
    [[nodiscard]] bool screen_reversed() const { return screen_reversed_; }
    // True when the pen is back to the terminal's default colours.
    [[nodiscard]] bool pen_is_default() const;
    [[nodiscard]] int rows() const { return rows_; }
    [[nodiscard]] int columns() const { return columns_; }

    // Everything the program wrote, as written.
    [[nodiscard]] const std::string& raw() const { return raw_; }
    // When the read that brought byte `offset` of raw() returned.
    [[nodiscard]] double time_of(std::size_t offset) const;
    // Just before the program was started.
    [[nodiscard]] double launched_at() const { return launched_at_; }
    [[nodiscard]] bool raw_contains(std::string_view text, std::size_t from = 0) const;
    [[nodiscard]] std::size_t count_in_raw(std::string_view text, std::size_t from = 0) const;
    // Bells the emulator has rung.
    [[nodiscard]] int bells() const { return bells_; }
    // Lines that have scrolled off the top of the screen.
    [[nodiscard]] int scrolled_off() const { return scrolled_off_; }

    // Changes the window size, as a terminal window being dragged does.
    void resize(int rows, int columns);

    // Waits for the program to end, reading its output meanwhile, and returns
    // its wait status; nothing if it is still running after `timeout`.
    std::optional<int> wait_exit(Seconds timeout);
    // Waits for the program to be stopped by a signal.
    bool wait_stopped(Seconds timeout);
    [[nodiscard]] bool running();
    // Resources the program used; valid once wait_exit has returned a status.
    [[nodiscard]] const struct rusage& usage() const { return usage_; }

    void kill(int signal_number) const;

    // Closes the terminal's side of the pty, as closing a terminal window does.
    void hang_up();

    // The line discipline's modes as the program left them.
    [[nodiscard]] struct termios slave_modes() const;
    void set_slave_modes(const struct termios& modes) const;
    // The modes the pty had before the program started.
    [[nodiscard]] const struct termios& initial_modes() const { return initial_modes_; }

    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    struct Answer {
        std::string query;
        std::string reply;
        std::size_t searched_to = 0;  // raw_ before this offset has been searched
    };

    bool read_available(Seconds timeout);
    void take_output(const char* bytes, std::size_t length);
    void write_all(std::string_view bytes);
    void send_replies();
    void reap(int options);

    friend struct EmulatorCallbacks;

    int master_fd_ = -1;
    pid_t pid_ = -1;
    std::optional<int> status_;
    bool stopped_ = false;
    struct rusage usage_ {};
    struct termios initial_modes_ {};
    int rows_;
    int columns_;
    VTerm* vterm_ = nullptr;
    VTermScreen* screen_ = nullptr;
    std::string raw_;
    std::vector<std::pair<std::size_t, double>> reads_;  // raw_'s size after each read, its time
    double launched_at_ = 0.0;
    std::vector<Answer> answers_;
    std::string to_program_;  // replies not yet written to the program
    bool sending_replies_ = false;
    bool cursor_visible_ = true;
    bool screen_reversed_ = false;
    int bells_ = 0;
    int scrolled_off_ = 0;
    bool output_ended_ = false;
};

// The environment `options` start the program with: this process's with the
// options' entries, TERM and the sanitizers' defaults for the program added.
std::vector<std::string> program_environment(const PtyTerminal::Options& options);

}  // namespace rt_test
