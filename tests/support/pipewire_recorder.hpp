#pragma once
// Records what a PipeWire sink plays, from its monitor, through a native
// PipeWire capture stream, and puts each sample on CLOCK_MONOTONIC at the
// moment the sink took it from its players. A null sink, which plays what it
// takes at once (its delay is none), plays it then; a device sink plays it
// the device's delay later, about a quantum and the sink's headroom (see
// tests/sound/pipewire_monitor_at_card_test.cpp): at a device, the card's
// own record is the reference.
//
// A sink's monitor is a port of the graph's driver, which takes what its
// players wrote at the end of each cycle; the capture stream on that port
// runs at the start of the next. So the buffer a capture callback gets in the
// cycle at instant `now` holds what the sink took in the cycle before: its
// first sample was taken at that cycle's instant (the report of the callback
// before, where the stream missed no cycle; else `now` less the buffer's
// length), less the delay from the sink to the stream and what the stream
// holds after it: the samples in its converter, which are counted at the
// converter's input, the graph's rate, and buffers of later cycles still
// queued. (A player's real-time callback writes the buffer the sink takes in
// the same cycle.)
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/listener.hpp"

struct pw_time;

namespace sound_support {

class PipeWireStream;

// How well the buffers' stamps agree with one another: each stamp against
// the one before it advanced by the samples in between (seconds), once the
// cycles the stream missed (gaps, filled with silence) are counted in.
struct StampCheck {
    std::size_t buffers = 0;
    std::size_t gaps = 0;
    std::size_t overlaps = 0;  // buffers said to start before the last one ended
    double deviation_max = 0.0;
    unsigned quantum_min = 0;
    unsigned quantum_max = 0;
};

class PipeWireRecorder : public Listener {
public:
    static constexpr unsigned rate = 48000;

    // `quantum` is the node latency asked for, in frames at 48 kHz; 0 leaves
    // the graph at its default.
    explicit PipeWireRecorder(std::string sink = "rt_sink", unsigned quantum = 256);
    ~PipeWireRecorder() override;

    PipeWireRecorder(const PipeWireRecorder&) = delete;
    PipeWireRecorder& operator=(const PipeWireRecorder&) = delete;

    // Connects to the PipeWire daemon and waits until samples flow. On
    // failure returns false and says why.
    bool start(std::string& error, double patience_seconds = 10.0);
    void stop();

    [[nodiscard]] std::size_t sample_count() const override;
    [[nodiscard]] std::optional<double> heard_until() const override;
    [[nodiscard]] Excerpt excerpt(double from, double to) const override;

    [[nodiscard]] StampCheck stamp_check() const;
    [[nodiscard]] bool failed() const override;

private:
    struct Stamp {
        std::size_t index;  // the buffer's first sample
        double time;        // when it played
    };

    void take(const float* samples, std::size_t frames, const pw_time& time);
    [[nodiscard]] double time_of(std::size_t index) const;  // with mutex_ held

    std::string sink_;
    unsigned quantum_;
    std::unique_ptr<PipeWireStream> stream_;

    mutable std::mutex mutex_;
    mutable std::condition_variable grown_;
    std::vector<float> samples_;  // samples_[0] is sample number base_
    std::size_t base_ = 0;
    std::size_t recorded_ = 0;
    std::vector<Stamp> stamps_;
    StampCheck check_;
    double last_report_ = 0.0;  // the instant of the latest callback's report
};

// The stack with-pipewire.sh runs a command on (RT_SOUND_STACK), or nullptr
// outside it.
inline const char* pipewire_stack()
{
    return std::getenv("RT_SOUND_STACK");
}

// Runs one of PipeWire's tools (pw-metadata, pw-cli) quietly against
// with-pipewire.sh's daemon, named to it with -r where RT_PIPEWIRE_REMOTE
// says the daemon's socket is not where a native client would look. True
// when the tool exits with 0.
bool run_pipewire_tool(std::vector<std::string> words);

// The listener for where the command runs: a native PipeWire capture of
// rt_sink's monitor on PipeWire, else the PulseAudio recorder. By default the
// capture leaves the graph at the quantum the program asks for, as where it
// is the only client. Started; nullptr and the reason when it cannot start.
std::unique_ptr<Listener> start_listener(std::string& error, unsigned pipewire_quantum = 0);

}  // namespace sound_support
