#pragma once
// One native PipeWire stream of 48 kHz mono float samples, with a thread loop
// of its own, for the tests' listener and player. The process function runs
// on PipeWire's data thread once a graph cycle, with the stream's timing
// report of that cycle.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct pw_time;

namespace sound_support {

class PipeWireStream {
public:
    static constexpr unsigned rate = 48000;
    enum class Direction { playback, capture };
    // Capture: `frames` recorded samples. Playback: room for `frames`, the
    // number the graph asks for; returns how many were written.
    using Process = std::function<std::size_t(float* samples, std::size_t frames, const pw_time& time)>;
    using Properties = std::vector<std::pair<std::string, std::string>>;

    PipeWireStream(Direction direction, Properties properties, Process process);
    ~PipeWireStream();

    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    // Connects to the PipeWire daemon of XDG_RUNTIME_DIR, or the socket
    // RT_PIPEWIRE_REMOTE names where set, and waits until the first cycle has
    // been processed. On failure returns false and says why.
    bool start(std::string& error, double patience_seconds = 10.0);
    void stop();
    // The stream went into its error state or was unlinked after it started.
    [[nodiscard]] bool failed() const;

private:
    struct Native;
    std::unique_ptr<Native> native_;
};

// The properties the daemon shows of each audio playback stream in its graph
// (node.name, application.name, ...); nullopt and the reason where it cannot
// be asked.
std::optional<std::vector<PipeWireStream::Properties>> playback_streams(std::string& error);

// node.latency for a quantum of `frames` at the stream rate; nothing for 0
// (the graph's default).
PipeWireStream::Properties latency_properties(unsigned frames);

}  // namespace sound_support
