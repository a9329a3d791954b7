#include "platform/tone.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/kd.h>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/audio/output.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/system/exit_steps.hpp"
#include "platform/time/event_loop.hpp"

namespace platform {
namespace {

using Clock = MonotonicClock;
using std::chrono::milliseconds;

// How long after sound() is called the tone may begin; past that the bell
// stands in for it.
constexpr auto tone_patience = milliseconds(1500);
// Time for a request to reach the callback before the buffer it lands in.
constexpr auto placement_margin = milliseconds(2);
// A running stream whose callbacks stopped this long ago has lost its
// device or server. A sink at its own latency takes the first buffers at
// once and then nothing for nearly two seconds.
constexpr auto stream_silence_limit = milliseconds(3000);
constexpr auto health_check_step = milliseconds(250);
constexpr auto poll_step = std::chrono::microseconds(500);

// Trivially destructible, so the audio threads may use it to the very end.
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
    [[maybe_unused]] const ssize_t ignored = ::write(doorbell[1], &byte, 1);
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

bool stream_lost(AudioOutput& output, Clock::time_point started_at)
{
    if (!output.running()) {
        return true;
    }
    const auto last = std::max(started_at, instant(renderer.progress().callback_at));
    return Clock::now() - last > stream_silence_limit;
}

// The control thread owns the output. Every call into the audio library is
// made here, so a sound server that stops answering holds this thread only.
// The stream is open only while wanted: closed, it cannot be left connected
// to a server that has gone. Each run request (a trial's wait) gets two tries
// at starting it; a failed try drops the output, so the next one looks for
// the default device afresh.
void control_audio()
{
    // Between runs the output is kept closed, to be opened again.
    std::unique_ptr<AudioOutput> output;
    bool started = false;  // open and started
    Clock::time_point started_at{};
    std::uint32_t handled = 0;
    int tries_left = 0;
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
                started_at = Clock::now();
                if (!started) {
                    if (opened) {
                        output->close();
                    }
                    output.reset();
                }
            }
            device.store(started ? Device::running : Device::unavailable);
            run_answered.store(handled);
        } else if (started) {
            close_stream();
            device.store(Device::closed);
        }
        const bool watching = started && wanted.load() == Wanted::running;
        wait_for_doorbell(watching ? static_cast<int>(health_check_step.count()) : -1);
    }
}

Onset latest_onset{Stimulus::bell, {}};

// Over SSH the person is not at this machine's speaker: the bell rings too.
bool over_ssh = false;
bool speaker_on = false;

// The PC speaker of a Linux virtual console, where this terminal is one and
// the program may use it.
bool speaker(unsigned hz)
{
#ifdef __linux__
    const int divisor = hz == 0 ? 0 : static_cast<int>(1193180 / hz);
    return ioctl(STDOUT_FILENO, KIOCSOUND, divisor) == 0;
#else
    (void)hz;
    return false;
#endif
}

// Async-signal-safe: the callback plays silence from its next buffer on.
void silence_at_exit()
{
    renderer.silence();
    if (speaker_on) {
        speaker(0);
    }
}

// The onset to ask for now, once the stream keeps its device's pace and can
// still honour it before `give_up`: the earliest it can honour.
std::optional<Clock::time_point> onset_to_request(Clock::time_point give_up)
{
    if (device.load() != Device::running) {
        return std::nullopt;
    }
    const ToneRenderer::Progress progress = renderer.progress();
    const auto now = Clock::now();
    if (!progress.settled(nanoseconds(now))) {
        return std::nullopt;
    }
    const auto earliest =
        now + std::chrono::nanoseconds(std::max<Nanoseconds>(progress.lead, 0)) + placement_margin;
    if (earliest > give_up) {
        return std::nullopt;
    }
    return earliest;
}

// Starts the tone on the audio device and returns at its heard onset, or
// false when it cannot start within the patience.
bool play(unsigned hz)
{
    const auto give_up = Clock::now() + tone_patience;
    std::optional<Clock::time_point> wanted_onset;
    while (!(wanted_onset = onset_to_request(give_up))) {
        const bool unavailable =
            run_answered.load() == run_requests.load() && device.load() == Device::unavailable;
        if (unavailable || Clock::now() >= give_up) {
            return false;
        }
        wait_until(Clock::now() + poll_step, Wake::at_deadline);
    }
    const std::uint32_t number = renderer.request(hz, nanoseconds(*wanted_onset));
    std::optional<Nanoseconds> onset;
    while (!(onset = renderer.onset(number))) {
        if (Clock::now() >= give_up) {
            renderer.silence();
            return false;
        }
        wait_until(Clock::now() + poll_step, Wake::at_deadline);
    }
    const Clock::time_point heard = instant(*onset);
    sleep_until(heard);
    // The clock's hundredths are shifted to have the onset in the middle of
    // one: the reading taken at it is then truncated by exactly half a
    // hundredth, and the measured interval is as good as rounded to the
    // nearest hundredth.
    center_hundredth_on(heard);
    pin_next_reading(heard);
    latest_onset = {Stimulus::tone, heard};
    return true;
}

}  // namespace

void start_tone_engine()
{
    if (!engine_started.exchange(true)) {
        over_ssh = std::getenv("SSH_CONNECTION") != nullptr;
        if (pipe2(doorbell.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
            device.store(Device::unavailable);
            return;
        }
        add_exit_step(silence_at_exit);
        // Detached: a thread held by the sound server must not keep the
        // program from ending.
        std::thread(control_audio).detach();
    }
    if (doorbell[1] >= 0 && wanted.load() != Wanted::running) {
        run_requests.fetch_add(1);
        wanted.store(Wanted::running);
        ring_doorbell();
    }
}

Onset last_onset()
{
    return latest_onset;
}

void sound(unsigned hz)
{
    start_tone_engine();
    if (play(hz)) {
        if (over_ssh) {
            ring_bell();
        }
        return;
    }
    speaker_on = speaker(hz);
    // Stamped before the bell is written: the terminal shows it after the
    // write, so the time is never measured short.
    const auto started = Clock::now();
    pin_next_reading(started);
    latest_onset = {speaker_on ? Stimulus::speaker : Stimulus::bell, started};
    if (!speaker_on || over_ssh) {
        ring_bell();
    }
}

void nosound()
{
    pin_next_reading(std::nullopt);
    renderer.silence();
    if (doorbell[1] >= 0 && wanted.exchange(Wanted::stopped) == Wanted::running) {
        ring_doorbell();
    }
    if (speaker_on) {
        speaker(0);
        speaker_on = false;
    }
}

}  // namespace platform
