#pragma once
// A program run on a pseudo-terminal, driven byte by byte: what it writes is
// kept raw with the CLOCK_MONOTONIC time each read returned, and keys are
// written to it as the bytes a terminal would send. No terminal emulation:
// the sound tests and the benchmark only look for text and the bell.
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sound_support {

class PtyChild {
public:
    struct Options {
        std::string program;
        std::vector<std::string> arguments;
        std::vector<std::pair<std::string, std::string>> set_environment;
        std::vector<std::string> unset_environment;
        unsigned short rows = 25;
        unsigned short columns = 80;
    };

    explicit PtyChild(Options options);
    ~PtyChild();  // ends a program still running (SIGTERM, then SIGKILL)

    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    bool start(std::string& error);
    [[nodiscard]] pid_t pid() const { return pid_; }
    // CLOCK_MONOTONIC seconds just before the fork.
    [[nodiscard]] double launched_at() const { return launched_at_; }

    // Writes all of `bytes` in one write; returns the time the write returned.
    double send(std::string_view bytes);

    // Reads output until `text` appears at or after offset `from`, or the
    // timeout passes. Returns the offset of the text.
    std::optional<std::size_t> wait_for(std::string_view text, double timeout_seconds, std::size_t from = 0);
    // Reads whatever output comes for `seconds`.
    void pump(double seconds);

    [[nodiscard]] const std::string& output() const { return output_; }
    // When the read that brought byte `offset` returned.
    [[nodiscard]] double time_of(std::size_t offset) const;

    // Waits for the program to end; its wait status, or nullopt on timeout.
    std::optional<int> wait_exit(double timeout_seconds);
    [[nodiscard]] bool running() const { return pid_ > 0 && !status_; }

    // The terminal's modes as the program left them.
    [[nodiscard]] struct termios terminal_modes() const;

private:
    bool read_some(double timeout_seconds);  // false on timeout or end of output
    void reap(bool block);

    Options options_;
    pid_t pid_ = -1;
    int master_ = -1;
    double launched_at_ = 0.0;
    std::string output_;
    std::vector<std::pair<std::size_t, double>> reads_;  // end offset of each read, time
    std::optional<int> status_;
};

}  // namespace sound_support
