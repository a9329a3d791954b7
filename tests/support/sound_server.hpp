#pragma once
// A private PulseAudio server for one test process: one null sink, rt_sink
// (48 kHz mono), in a temporary runtime directory of its own, removed again
// with the server. The process's PULSE_* variables point at it, so recorders
// made here and programs started from here use it and nothing else. The
// server can be frozen, thawed, killed and started again on the same socket.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace sound_support {

// Runs a command with its output thrown away; true when it exits with 0.
bool run_quietly(std::vector<std::string> words);
// Runs a command, its errors thrown away: its standard output when it exits
// with 0, else nothing.
std::optional<std::string> output_of(std::vector<std::string> words);

class SoundServer {
public:
    SoundServer();
    ~SoundServer();

    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // Starts the server and waits until it answers; on failure says why.
    bool start(std::string& error);
    void freeze() const;  // SIGSTOP
    void thaw() const;    // SIGCONT
    void kill();          // SIGKILL, and waits for it to be gone
    // Runs pactl against the server with these arguments (load-module,
    // set-default-sink, ...); true when it succeeds.
    [[nodiscard]] bool pactl(std::vector<std::string> arguments) const;
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    std::string runtime_;
    pid_t pid_ = -1;
};

}  // namespace sound_support
