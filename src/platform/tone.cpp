#include "platform/tone.hpp"

#include <dlfcn.h>
#include <portaudio.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/kd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/event_loop.hpp"
#include "platform/exit_steps.hpp"
#include "platform/terminal_session.hpp"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr float amplitude = 0.15F;  // a square wave is loud; this is comfortable on speakers and headphones
constexpr auto engine_patience = std::chrono::seconds(3);
constexpr auto callback_patience = std::chrono::seconds(1);
constexpr auto poll_step = std::chrono::microseconds(500);
// A starting stream first fills the device's buffer with callbacks that run
// back to back, and those report output times from before the device began
// to play: a tone that starts in one is heard up to a buffer later than
// reported. The first callbacks at the device's own pace can still be a
// period off. So the tone waits for this many paced callbacks.
constexpr std::uint32_t settling_callbacks = 2;

// Time for the request to reach the callback before the buffer it lands in.
constexpr double placement_margin = 0.002;

enum class Engine : int { not_started, opening, ready, unavailable };

// Shared with the audio callback, which only reads and writes these atomics.
struct ToneState {
    std::atomic<unsigned> hz{0};
    std::atomic<std::uint32_t> request{0};
    std::atomic<std::uint32_t> answered{0};
    std::atomic<double> onset{0.0};
    // Stream time at which the requested tone is to start.
    std::atomic<double> start_at{0.0};
    // How far ahead of the stream's clock the latest buffer was to be heard.
    std::atomic<double> lead{0.0};
    // Counted by the callback: those that came at least half their buffer's
    // length after the one before in the same start of the stream.
    std::atomic<std::uint32_t> paced{0};
    std::atomic<std::uint32_t> starts{0};
    // The callback's own.
    double sample_rate = 48000.0;
    double phase = 0.0;
    std::uint32_t seen_request = 0;
    std::uint32_t seen_start = 0;
    Clock::time_point last_callback{};
};

// PortAudio is loaded by the background thread rather than linked: the
// dynamic loader would otherwise map it, ALSA and JACK before the first
// screen, which costs more than all the rest of the start-up.
struct PortAudio {
    decltype(&Pa_Initialize) Initialize = nullptr;
    decltype(&Pa_Terminate) Terminate = nullptr;
    decltype(&Pa_GetDefaultOutputDevice) GetDefaultOutputDevice = nullptr;
    decltype(&Pa_GetDeviceInfo) GetDeviceInfo = nullptr;
    decltype(&Pa_OpenStream) OpenStream = nullptr;
    decltype(&Pa_StartStream) StartStream = nullptr;
    decltype(&Pa_StopStream) StopStream = nullptr;
    decltype(&Pa_CloseStream) CloseStream = nullptr;
    decltype(&Pa_GetStreamTime) GetStreamTime = nullptr;
};

PortAudio pa;

template <class Function>
bool resolve(void* library, Function& function, const char* name)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

bool load_portaudio()
{
    void* library = dlopen("libportaudio.so.2", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return false;
    }
    return resolve(library, pa.Initialize, "Pa_Initialize") &&
           resolve(library, pa.Terminate, "Pa_Terminate") &&
           resolve(library, pa.GetDefaultOutputDevice, "Pa_GetDefaultOutputDevice") &&
           resolve(library, pa.GetDeviceInfo, "Pa_GetDeviceInfo") &&
           resolve(library, pa.OpenStream, "Pa_OpenStream") &&
           resolve(library, pa.StartStream, "Pa_StartStream") &&
           resolve(library, pa.StopStream, "Pa_StopStream") &&
           resolve(library, pa.CloseStream, "Pa_CloseStream") &&
           resolve(library, pa.GetStreamTime, "Pa_GetStreamTime");
}

ToneState tone;
std::atomic<Engine> engine{Engine::not_started};
PaStream* stream = nullptr;
bool stream_running = false;
bool speaker_on = false;

int fill_buffer(const void* /*input*/, void* output, unsigned long frames,
                const PaStreamCallbackTimeInfo* time_info, PaStreamCallbackFlags /*flags*/, void* user_data)
{
    auto& state = *static_cast<ToneState*>(user_data);
    auto* samples = static_cast<float*>(output);
    const Clock::time_point now = Clock::now();
    const std::uint32_t start = state.starts.load(std::memory_order_acquire);
    if (start != state.seen_start) {
        state.seen_start = start;  // the first callback of a start has nothing to be paced by
    } else if (std::chrono::duration<double>(now - state.last_callback).count() >=
               0.5 * static_cast<double>(frames) / state.sample_rate) {
        state.paced.fetch_add(1, std::memory_order_release);
    }
    state.last_callback = now;
    const double buffer_seconds = static_cast<double>(frames) / state.sample_rate;
    state.lead.store(time_info->outputBufferDacTime - time_info->currentTime + buffer_seconds,
                     std::memory_order_relaxed);
    const unsigned hz = state.hz.load(std::memory_order_acquire);
    const std::uint32_t request = state.request.load(std::memory_order_acquire);
    unsigned long first_sound = 0;
    if (hz != 0 && request != state.seen_request) {
        // The tone starts with the first sample due at or after start_at;
        // until then this buffer, or the whole of it, stays silent.
        const double wait = state.start_at.load(std::memory_order_acquire) - time_info->outputBufferDacTime;
        const double frames_to_wait = std::ceil(wait * state.sample_rate);
        first_sound = frames_to_wait > 0.0 ? static_cast<unsigned long>(std::min(frames_to_wait, 1e9)) : 0;
        if (first_sound < frames) {
            state.seen_request = request;
            state.phase = 0.0;
            state.onset.store(
                time_info->outputBufferDacTime + static_cast<double>(first_sound) / state.sample_rate,
                std::memory_order_relaxed);
            state.answered.store(request, std::memory_order_release);
        }
    }
    if (hz == 0 || request != state.seen_request) {
        first_sound = frames;
    }
    for (unsigned long i = 0; i < first_sound && i < frames; ++i) {
        samples[i] = 0.0F;
    }
    if (first_sound >= frames) {
        state.phase = 0.0;
        return paContinue;
    }
    const double step = hz / state.sample_rate;
    for (unsigned long i = first_sound; i < frames; ++i) {
        samples[i] = state.phase < 0.5 ? amplitude : -amplitude;
        state.phase += step;
        if (state.phase >= 1.0) {
            state.phase -= 1.0;
        }
    }
    return paContinue;
}

void open_audio()
{
    if (!load_portaudio() || pa.Initialize() != paNoError) {
        engine.store(Engine::unavailable);
        return;
    }
    const PaDeviceIndex device = pa.GetDefaultOutputDevice();
    const PaDeviceInfo* info = device == paNoDevice ? nullptr : pa.GetDeviceInfo(device);
    if (info == nullptr) {
        pa.Terminate();
        engine.store(Engine::unavailable);
        return;
    }
    PaStreamParameters parameters{};
    parameters.device = device;
    parameters.channelCount = 1;
    parameters.sampleFormat = paFloat32;
    parameters.suggestedLatency = info->defaultLowOutputLatency;
    tone.sample_rate = info->defaultSampleRate;
    if (pa.OpenStream(&stream, nullptr, &parameters, info->defaultSampleRate, paFramesPerBufferUnspecified,
                      paClipOff, fill_buffer, &tone) != paNoError) {
        stream = nullptr;
        pa.Terminate();
        engine.store(Engine::unavailable);
        return;
    }
    engine.store(Engine::ready, std::memory_order_release);
}

// Sleeps in short steps until `done` holds or the patience runs out.
template <class Condition>
bool wait_for(Condition done, Clock::duration patience)
{
    const auto give_up = Clock::now() + patience;
    while (!done()) {
        if (Clock::now() >= give_up) {
            return false;
        }
        wait_until(Clock::now() + poll_step, false);
    }
    return true;
}

Onset latest_onset{Stimulus::bell, {}};

// Over SSH the person is not at this machine's speaker: the bell rings too.
bool over_ssh = false;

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

// Starts the tone on the audio device and waits until its first sample is
// being played. False when the device cannot play it.
bool play(unsigned hz)
{
    if (!stream_running) {
        const std::uint32_t before = tone.paced.load(std::memory_order_acquire);
        tone.starts.fetch_add(1, std::memory_order_release);
        if (pa.StartStream(stream) != paNoError) {
            return false;
        }
        stream_running = true;
        const auto settled = [&] {
            return tone.paced.load(std::memory_order_acquire) - before >= settling_callbacks;
        };
        if (!wait_for(settled, callback_patience)) {
            return false;
        }
    }
    // The tone is placed in the middle of a hundredth of the clock, at the
    // first such instant the device can still honour: the reading taken at
    // its onset is then truncated by exactly half a hundredth, and the
    // measured interval is as good as rounded to the nearest hundredth.
    const double stream_now = pa.GetStreamTime(stream);
    const Clock::time_point now = Clock::now();
    const double earliest = tone.lead.load(std::memory_order_relaxed) + placement_margin;
    const auto onset_wanted = middle_of_hundredth(
        now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(earliest)));
    tone.start_at.store(stream_now + std::chrono::duration<double>(onset_wanted - now).count(),
                        std::memory_order_release);
    const std::uint32_t request = tone.request.load() + 1;
    tone.hz.store(hz, std::memory_order_release);
    tone.request.store(request, std::memory_order_release);
    if (!wait_for([&] { return tone.answered.load(std::memory_order_acquire) == request; },
                  callback_patience)) {
        return true;  // started, but with no time to go by
    }
    const double lead = tone.onset.load() - pa.GetStreamTime(stream);
    if (lead > 0.0 && lead < 1.0) {
        const auto onset =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(lead));
        sleep_until(onset);
    }
    return true;
}

void silence_stream()
{
    tone.hz.store(0, std::memory_order_release);
    if (stream_running) {
        // A stream that would not stop plays on in silence and serves the
        // next tone as it is.
        const PaError stopped = pa.StopStream(stream);
        stream_running = stopped != paNoError && stopped != paStreamIsStopped;
    }
}

// Async-signal-safe: the callback plays silence from its next buffer on.
void silence_at_exit()
{
    tone.hz.store(0, std::memory_order_release);
    if (speaker_on) {
        speaker(0);
    }
}

}  // namespace

void start_tone_engine()
{
    Engine expected = Engine::not_started;
    if (engine.compare_exchange_strong(expected, Engine::opening)) {
        over_ssh = std::getenv("SSH_CONNECTION") != nullptr;
        add_exit_step(silence_at_exit);
        std::thread(open_audio).detach();
    }
}

Onset last_onset()
{
    return latest_onset;
}

void sound(unsigned hz)
{
    start_tone_engine();
    wait_for([] { return engine.load(std::memory_order_acquire) != Engine::opening; }, engine_patience);
    if (engine.load(std::memory_order_acquire) == Engine::ready && play(hz)) {
        latest_onset = {Stimulus::tone, Clock::now()};
        if (over_ssh) {
            ring_bell();
        }
        return;
    }
    silence_stream();
    speaker_on = speaker(hz);
    if (!speaker_on || over_ssh) {
        ring_bell();
    }
    latest_onset = {speaker_on ? Stimulus::speaker : Stimulus::bell, Clock::now()};
}

void nosound()
{
    if (engine.load(std::memory_order_acquire) == Engine::ready) {
        silence_stream();
    }
    if (speaker_on) {
        speaker(0);
        speaker_on = false;
    }
}

}  // namespace platform
