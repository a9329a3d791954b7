#include "platform/audio/engine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/audio/output.hpp"
#include "platform/system/descriptor_write.hpp"
#include "platform/system/exit_steps.hpp"
#include "platform/system/thread.hpp"
#include "platform/time/monotonic.hpp"

namespace platform {
namespace {

using std::chrono::milliseconds;

// A running stream whose callbacks stopped this long ago has lost its
// device or server. A sink at its own latency takes the first buffers at
// once and then nothing for nearly two seconds.
constexpr auto stream_silence_limit = milliseconds(3000);
constexpr auto health_check_step = milliseconds(250);

ToneRenderer renderer;

// What the main thread asks of the control thread, and what it answers. The
// main thread only stores and loads these and writes to the doorbell pipe; it
// never waits for the control thread.
enum class Wanted : int { stopped, running };
enum class Device : int { closed, opening, running, unavailable };
std::atomic<Wanted> wanted{Wanted::stopped};
std::atomic<std::uint32_t> run_requests{0};
std::atomic<std::uint32_t> run_answered{0};
std::atomic<Device> device{Device::closed};
std::array<int, 2> doorbell{-1, -1};
std::atomic<bool> engine_started{false};

void ring_doorbell()
{
    const char byte = 1;
    // A full pipe already wakes the thread.
    [[maybe_unused]] const ssize_t ignored = write_uninterrupted(doorbell[1], std::string_view(&byte, 1));
}

void wait_for_doorbell(int timeout_ms)
{
    struct pollfd ready {
        doorbell[0], POLLIN, 0
    };
    if (poll(&ready, 1, timeout_ms) > 0) {
        std::array<char, 64> bytes{};
        while (::read(doorbell[0], bytes.data(), bytes.size()) > 0) {
        }
    }
}

bool stream_lost(AudioOutput& output, MonotonicTime started_at)
{
    if (!output.running()) {
        return true;
    }
    const auto last = std::max(started_at, instant(renderer.progress().callback_at));
    return MonotonicClock::now() - last > stream_silence_limit;
}

// The control thread owns the output. Every call into the audio library is
// made here, so a sound server that stops answering holds this thread only.
// The stream is open only while wanted (and for the silence it asks to play
// out after): closed, it cannot be left connected
// to a server that has gone. Each run request (a trial's wait) gets two tries
// at starting it; a failed try drops the output, so the next one looks for
// the default device afresh.
void control_audio()
{
    // Between runs the output is kept closed, to be opened again.
    std::unique_ptr<AudioOutput> output;
    bool started = false;  // open and started
    MonotonicTime started_at{};
    std::uint32_t handled = 0;
    int tries_left = 0;
    bool lingering = false;
    MonotonicTime linger_until{};
    const auto close_stream = [&] {
        if (started) {
            output->stop();
            output->close();
            started = false;
        }
    };
    for (;;) {
        if (wanted.load() == Wanted::running) {
            const std::uint32_t request = run_requests.load();
            if (request != handled) {
                handled = request;
                tries_left = 2;
            }
            if (started && stream_lost(*output, started_at)) {
                device.store(Device::opening);
                close_stream();
                output.reset();
            }
            if (!started && tries_left > 0) {
                --tries_left;
                device.store(Device::opening);
                bool opened = false;
                if (!output) {
                    output = open_default_output(renderer);
                    opened = output != nullptr;
                } else {
                    opened = output->open(renderer);
                }
                started = opened && output->start();
                started_at = MonotonicClock::now();
                if (!started) {
                    if (opened) {
                        output->close();
                    }
                    output.reset();
                }
            }
            device.store(started ? Device::running : Device::unavailable);
            run_answered.store(handled);
            lingering = false;
        } else if (started) {
            // The stream plays its silence for as long as it asks before it
            // goes; a request meanwhile finds it running.
            if (!lingering) {
                lingering = true;
                linger_until = MonotonicClock::now() + std::chrono::nanoseconds(output->linger());
            }
            if (MonotonicClock::now() >= linger_until) {
                close_stream();
                device.store(Device::closed);
                lingering = false;
            }
        }
        const bool watching = started && wanted.load() == Wanted::running;
        int timeout_ms = watching ? static_cast<int>(health_check_step.count()) : -1;
        if (lingering) {
            const auto left = std::chrono::ceil<milliseconds>(linger_until - MonotonicClock::now());
            timeout_ms = static_cast<int>(std::max<milliseconds::rep>(left.count(), 0));
        }
        wait_for_doorbell(timeout_ms);
    }
}

// Async-signal-safe: the callback plays silence from its next buffer on.
void silence_at_exit()
{
    renderer.silence();
}

}  // namespace

void start_audio_engine()
{
    if (!engine_started.exchange(true)) {
        if (pipe2(doorbell.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
            device.store(Device::unavailable);
            return;
        }
        add_exit_step(silence_at_exit);
        // The audio libraries start threads of their own from the control
        // thread; all of them get a stack of a known size.
        give_new_threads_a_full_stack();
        // Detached: a thread held by the sound server must not keep the
        // program from ending. With no thread to be had there is no device,
        // as when no output answers.
        if (!start_detached_thread(control_audio)) {
            ::close(doorbell[0]);
            ::close(doorbell[1]);
            doorbell = {-1, -1};
            device.store(Device::unavailable);
            return;
        }
    }
    if (doorbell[1] >= 0 && wanted.load() != Wanted::running) {
        run_requests.fetch_add(1);
        wanted.store(Wanted::running);
        ring_doorbell();
    }
}

void stop_audio_engine()
{
    renderer.silence();
    if (doorbell[1] >= 0 && wanted.exchange(Wanted::stopped) == Wanted::running) {
        ring_doorbell();
    }
}

ToneRenderer& engine_renderer()
{
    return renderer;
}

bool audio_device_running()
{
    return device.load() == Device::running;
}

bool audio_device_unavailable()
{
    return run_answered.load() == run_requests.load() && device.load() == Device::unavailable;
}

}  // namespace platform
