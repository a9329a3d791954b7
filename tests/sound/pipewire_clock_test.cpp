// The native PipeWire listener's clock, held against a native PipeWire player
// whose bursts are placed by its own stream's timing reports: every burst
// must be heard on the sink's monitor where the player placed it, at the
// graph's smallest, a middle and its default quantum, and where the player
// changes the graph's quantum. The player's rule is held first against a
// clock outside the graph: a pipe sink's writes, read as they come. Runs
// under tests/support/with-pipewire.sh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pipewire/keys.h>
#include <pipewire/stream.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/listener.hpp"
#include "support/monitor_recorder.hpp"
#include "support/pipewire_recorder.hpp"
#include "support/pipewire_stream.hpp"
#include "support/sound_server.hpp"

namespace {

using sound_support::monotonic_now;
using sound_support::PipeWireRecorder;
using sound_support::PipeWireStream;

constexpr std::size_t burst_frames = 240;   // 5 ms
constexpr std::size_t burst_every = 12000;  // 250 ms
constexpr std::size_t first_burst = 24000;  // after the streams settle
constexpr std::size_t burst_count = 12;

// Plays a 5 ms square-wave burst every 250 ms and notes, from the timing
// report of the cycle that writes it, when each burst's first sample plays.
struct PlacedBursts {
    std::array<double, burst_count> placed{};
    std::atomic<std::size_t> count{0};
    std::size_t frame = 0;

    std::size_t fill(float* samples, std::size_t frames, const pw_time& time)
    {
        const double delay = static_cast<double>(time.delay) * static_cast<double>(time.rate.num) /
                             static_cast<double>(time.rate.denom);
        // Written from a real-time callback, the buffer is taken by the sink
        // at the end of this same cycle: it plays from this cycle's instant,
        // after the delay to the sink and what the stream still holds.
        const double first_plays = 1e-9 * static_cast<double>(time.now) + delay +
                                   static_cast<double>(time.buffered + time.queued) / PipeWireStream::rate;
        for (std::size_t i = 0; i < frames; ++i, ++frame) {
            const bool in_burst = frame >= first_burst &&
                                  (frame - first_burst) % burst_every < burst_frames &&
                                  (frame - first_burst) / burst_every < burst_count;
            samples[i] = in_burst ? ((frame - first_burst) % 16 < 8 ? 0.15F : -0.15F) : 0.0F;
            if (in_burst && (frame - first_burst) % burst_every == 0) {
                const std::size_t n = count.load(std::memory_order_relaxed);
                placed[n] = first_plays + static_cast<double>(i) / PipeWireStream::rate;
                count.store(n + 1, std::memory_order_release);
            }
        }
        return frames;
    }
};

// A sink that writes what it takes to a FIFO, loaded through PipeWire's
// PulseAudio server, with a thread that reads the FIFO as it fills and notes
// when each marker sample (above half scale) came out. The sink writes in the
// cycle that takes the samples, so a marker's read time is that cycle's,
// by the kernel's clock, a few tenths of a millisecond late.
class PipeSink {
public:
    explicit PipeSink(const std::string& fifo) : fifo_(fifo)
    {
        loaded_ =
            sound_support::run_quietly({"pactl", "load-module", "module-pipe-sink", "file=" + fifo,
                                        "sink_name=rt_pipe", "format=float32le", "rate=48000", "channels=1"});
        for (int i = 0; i < 100 && loaded_ && fd_ < 0; ++i) {
            fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd_ < 0) {
                sound_support::sleep_until(monotonic_now() + 0.05);
            }
        }
        if (fd_ >= 0) {
            reader_ = std::thread([this] { read_markers(); });
        }
    }
    ~PipeSink()
    {
        done_.store(true);
        if (reader_.joinable()) {
            reader_.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
        // The server's only pipe sink.
        if (loaded_) {
            EXPECT_TRUE(sound_support::run_quietly({"pactl", "unload-module", "module-pipe-sink"}));
        }
        ::unlink(fifo_.c_str());
    }
    PipeSink(const PipeSink&) = delete;
    PipeSink& operator=(const PipeSink&) = delete;

    [[nodiscard]] bool ready() const { return fd_ >= 0; }
    [[nodiscard]] std::vector<double> markers_read() const
    {
        const std::size_t n = count_.load(std::memory_order_acquire);
        return {read_at_.begin(), read_at_.begin() + static_cast<std::ptrdiff_t>(n)};
    }

private:
    void read_markers()
    {
        std::array<float, 8192> samples{};
        while (!done_.load()) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) {
                continue;
            }
            const ssize_t got = ::read(fd_, samples.data(), sizeof samples);
            const double at = monotonic_now();
            for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof(float)); ++i) {
                const std::size_t n = count_.load(std::memory_order_relaxed);
                if (samples[static_cast<std::size_t>(i)] > 0.5F && n < read_at_.size()) {
                    read_at_[n] = at;
                    count_.store(n + 1, std::memory_order_release);
                }
            }
        }
    }

    std::string fifo_;
    bool loaded_ = false;
    int fd_ = -1;
    std::thread reader_;
    std::atomic<bool> done_{false};
    std::array<double, 64> read_at_{};
    std::atomic<std::size_t> count_{0};
};

// A real-time playback callback's buffer is taken in the cycle it is
// written, not the next: its marker leaves the graph less than half a cycle
// after the instant in that cycle's timing report, at a small quantum and a
// large one.
TEST(PipeWireClock, ARealTimePlayersBufferLeavesTheGraphInItsOwnCycle)
{
    for (const unsigned quantum : {256U, 1024U}) {
        SCOPED_TRACE("quantum " + std::to_string(quantum));
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        ASSERT_NE(runtime, nullptr);
        PipeSink sink(std::string(runtime) + "/rt_pipe.fifo");
        ASSERT_TRUE(sink.ready()) << "no pipe sink";

        constexpr std::size_t markers = 10;
        constexpr std::size_t cycles_apart = 20;
        std::array<double, markers> cycle_at{};
        std::atomic<std::size_t> written{0};
        std::size_t cycles = 0;
        PipeWireStream::Properties properties = sound_support::latency_properties(quantum);
        properties.insert(properties.end(),
                          {{PW_KEY_TARGET_OBJECT, "rt_pipe"}, {PW_KEY_NODE_NAME, "rt-pipe-markers"}});
        PipeWireStream player(
            PipeWireStream::Direction::playback, properties,
            [&](float* samples, std::size_t frames, const pw_time& time) {
                std::fill(samples, samples + frames, 0.0F);
                const std::size_t n = written.load(std::memory_order_relaxed);
                // After the stream has settled; the buffer's
                // last sample, so all of it has been taken.
                if (++cycles % cycles_apart == 0 && cycles > 2 * cycles_apart && n < markers && frames > 0) {
                    samples[frames - 1] = 0.9F;
                    cycle_at[n] = 1e-9 * static_cast<double>(time.now);
                    written.store(n + 1, std::memory_order_release);
                }
                return frames;
            });
        std::string error;
        ASSERT_TRUE(player.start(error)) << error;
        const double give_up = monotonic_now() + 10.0;
        while (sink.markers_read().size() < markers && monotonic_now() < give_up) {
            sound_support::sleep_until(monotonic_now() + 0.01);
        }
        player.stop();
        const std::vector<double> read = sink.markers_read();
        ASSERT_EQ(read.size(), markers);
        ASSERT_EQ(written.load(std::memory_order_acquire), markers);
        const double cycle = static_cast<double>(quantum) / PipeWireStream::rate;
        // A reader that is scheduled late reads late; the earliest read shows
        // the cycle the samples left in.
        double earliest = read[0] - cycle_at[0];
        for (std::size_t i = 0; i < markers; ++i) {
            const double after = read[i] - cycle_at[i];
            earliest = std::min(earliest, after);
            EXPECT_GE(after, 0.0) << "marker " << i << " read before its cycle began";
        }
        std::cout << "quantum " << quantum << ": a marker left the graph " << earliest * 1e3
                  << " ms after its cycle's instant at the earliest (a cycle is " << cycle * 1e3 << " ms)\n";
        EXPECT_LT(earliest, cycle / 2);
    }
}

TEST(PipeWireClock, HearsANativePlayersBurstsWhereItPlacedThem)
{
    // The listener's quantum, then the player's, and the graph's rate (0:
    // its default, 48 kHz). In the fourth the graph runs at its default
    // until the player comes and asks for 256 frames, as the program's stream
    // does: the listener's buffers must keep their places through the change.
    // At 44.1 and 96 kHz both streams' converters resample.
    struct Case {
        unsigned listener_quantum;
        unsigned quantum;
        unsigned graph_rate;
    };
    const std::array<Case, 6> cases{{{64U, 64U, 0U},
                                     {256U, 256U, 0U},
                                     {0U, 0U, 0U},
                                     {0U, 256U, 0U},
                                     {256U, 256U, 44100U},
                                     {256U, 256U, 96000U}}};
    for (const auto& [listener_quantum, quantum, graph_rate] : cases) {
        const auto name = [](unsigned frames) {
            return frames == 0 ? std::string("default") : std::to_string(frames);
        };
        SCOPED_TRACE("quantum " + name(listener_quantum) + ", player " + name(quantum) + ", graph at " +
                     name(graph_rate));
        ASSERT_TRUE(sound_support::run_quietly(
            {"pw-metadata", "-n", "settings", "0", "clock.force-rate", std::to_string(graph_rate)}));
        PipeWireRecorder recorder("rt_sink", listener_quantum);
        std::string error;
        ASSERT_TRUE(recorder.start(error)) << error;

        PlacedBursts bursts;
        PipeWireStream::Properties properties = sound_support::latency_properties(quantum);
        properties.insert(properties.end(),
                          {{PW_KEY_TARGET_OBJECT, "rt_sink"}, {PW_KEY_NODE_NAME, "rt-placed-bursts"}});
        PipeWireStream player(PipeWireStream::Direction::playback, properties,
                              [&](float* samples, std::size_t frames, const pw_time& time) {
                                  return bursts.fill(samples, frames, time);
                              });
        const double start = monotonic_now();
        ASSERT_TRUE(player.start(error)) << error;
        const double give_up = monotonic_now() + 10.0;
        while (bursts.count.load(std::memory_order_acquire) < burst_count && monotonic_now() < give_up) {
            sound_support::sleep_until(monotonic_now() + 0.01);
        }
        ASSERT_EQ(bursts.count.load(std::memory_order_acquire), burst_count);
        const double last_placed = bursts.placed[burst_count - 1];
        ASSERT_TRUE(recorder.wait_until_heard(last_placed + 0.1, 3.0));
        player.stop();

        const auto heard = sound_support::find_segments(recorder.excerpt(start, last_placed + 0.1));
        ASSERT_EQ(heard.size(), burst_count);
        double sum = 0.0;
        double square_sum = 0.0;
        double worst = 0.0;
        // Through two resamplers a burst's edges blur and move by a frame or
        // two; at the stream's own rate they keep their sample.
        const bool resampled = graph_rate != 0 && graph_rate != PipeWireStream::rate;
        const double onset_tolerance = resampled ? 1e-4 : 0.5 / PipeWireStream::rate;
        const double length_tolerance = (resampled ? 3.0 : 1.5) / PipeWireStream::rate;
        for (std::size_t i = 0; i < burst_count; ++i) {
            const double off = heard[i].onset - bursts.placed[i];
            sum += off;
            square_sum += off * off;
            worst = std::max(worst, std::fabs(off));
            EXPECT_LT(std::fabs(off), onset_tolerance) << "burst " << i << " off by " << off * 1e3 << " ms";
            EXPECT_NEAR(heard[i].length(), 0.005, length_tolerance) << "burst " << i;
        }
        const double mean = sum / burst_count;
        const sound_support::StampCheck stamps = recorder.stamp_check();
        std::cout << "quantum " << name(listener_quantum) << ", player " << name(quantum) << ", graph at "
                  << name(graph_rate) << " Hz (graph ran " << stamps.quantum_min << ".." << stamps.quantum_max
                  << " frames): heard minus placed " << mean * 1e3 << " ms mean, sd "
                  << std::sqrt(std::max(0.0, square_sum / burst_count - mean * mean)) * 1e3 << " ms, worst "
                  << worst * 1e3 << " ms over " << burst_count << " bursts; stamps within "
                  << stamps.deviation_max * 1e3 << " ms of the sample count, " << stamps.gaps
                  << " missed cycles, " << stamps.overlaps << " overlapping buffers\n";
        EXPECT_FALSE(recorder.failed());
    }
    EXPECT_TRUE(sound_support::run_quietly({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "0"}));
}

}  // namespace
