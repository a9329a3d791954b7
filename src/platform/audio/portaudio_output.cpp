// The audio output through PortAudio, which reaches PulseAudio, PipeWire's
// PulseAudio server and plain ALSA through ALSA's default device.
#include <dlfcn.h>
#include <portaudio.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/loaded_library.hpp"
#include "platform/audio/output.hpp"
#include "platform/audio/pure/counted_output_time.hpp"

namespace platform {
namespace {

// PortAudio is loaded at run time rather than linked: the dynamic loader
// would otherwise map it, ALSA and JACK before the first screen, which costs
// more than all the rest of the start-up.
#define PORTAUDIO_FUNCTIONS(X)                           \
    X(Initialize, Pa_Initialize)                         \
    X(Terminate, Pa_Terminate)                           \
    X(GetDefaultOutputDevice, Pa_GetDefaultOutputDevice) \
    X(GetDeviceInfo, Pa_GetDeviceInfo)                   \
    X(OpenStream, Pa_OpenStream)                         \
    X(StartStream, Pa_StartStream)                       \
    X(AbortStream, Pa_AbortStream)                       \
    X(CloseStream, Pa_CloseStream)                       \
    X(IsStreamActive, Pa_IsStreamActive)                 \
    X(GetStreamTime, Pa_GetStreamTime)
struct PortAudio {
    PORTAUDIO_FUNCTIONS(LOADED_FUNCTION)
    // ALSA's, reached through PortAudio's dependencies: ALSA reads its
    // configuration once per process, and its pulse hook makes the sound
    // server the default device only if one answered at that reading.
    int (*forget_alsa_configuration)() = nullptr;
    // And its configuration's tree, read (snd_config_update_ref), searched
    // for a key (snd_config_search) and let go (snd_config_unref).
    int (*read_alsa_configuration)(void** tree) = nullptr;
    int (*find_in_alsa_configuration)(void* tree, const char* key, void** node) = nullptr;
    void (*release_alsa_configuration)(void* tree) = nullptr;
};

const PortAudio* load_portaudio()
{
    static const PortAudio* const loaded =
        load_library<PortAudio>("libportaudio.so.2", [](void* library, PortAudio& table) {
            // Optional, all of them.
            resolve(library, table.forget_alsa_configuration, "snd_config_update_free_global");
            resolve(library, table.read_alsa_configuration, "snd_config_update_ref");
            resolve(library, table.find_in_alsa_configuration, "snd_config_search");
            resolve(library, table.release_alsa_configuration, "snd_config_unref");
            return all_resolved({PORTAUDIO_FUNCTIONS(RESOLVE_LOADED_FUNCTION)});
        });
    return loaded;
}

// What PortAudio finds when it is initialised: the sound cards (their
// device nodes) and ALSA's configuration files, as their modification times
// and inodes; -1 for a file that is not there.
std::vector<std::int64_t> sound_devices_signature()
{
    std::vector<std::string> paths{"/dev/snd", "/etc/asound.conf"};
    if (const char* home = std::getenv("HOME")) {
        paths.push_back(std::string(home) + "/.asoundrc");
    }
    std::vector<std::int64_t> signature;
    for (const std::string& path : paths) {
        struct stat status {};
        if (stat(path.c_str(), &status) == 0) {
            signature.insert(signature.end(), {static_cast<std::int64_t>(status.st_ino),
                                               status.st_mtim.tv_sec, status.st_mtim.tv_nsec});
        } else {
            signature.push_back(-1);
        }
    }
    return signature;
}

// Whether ALSA's configuration defines any PCM. Where it defines none (it
// could not be read: ALSA_CONFIG_PATH names an empty or missing file),
// PortAudio's device list fails an assertion and aborts the process; such an
// ALSA has no device to offer anyway. Where ALSA's functions were not found,
// PortAudio is left to find out.
bool alsa_defines_pcms(const PortAudio& pa)
{
    if (pa.read_alsa_configuration == nullptr || pa.find_in_alsa_configuration == nullptr ||
        pa.release_alsa_configuration == nullptr) {
        return true;
    }
    void* tree = nullptr;
    if (pa.read_alsa_configuration(&tree) < 0) {
        return false;
    }
    void* pcms = nullptr;
    const bool found = pa.find_in_alsa_configuration(tree, "pcm", &pcms) == 0;
    pa.release_alsa_configuration(tree);
    return found;
}

// PortAudio stays initialised from one output to the next while the sound
// devices' signature holds. Each initialisation reads ALSA's configuration
// afresh and loads every PCM plugin it names, some with the video codec
// libraries behind them, and terminating unloads them again: their
// constructors leave kilobytes behind at each load, so initialising at
// every trial where no output answers grew the program by about 13 kB a
// trial. A card plugged in or out, or a configuration file changed, has
// PortAudio initialised again. A sound server that starts later is found by
// the native outputs, tried first. The control thread's only.
bool portaudio_initialized(const PortAudio& pa)
{
    static bool initialized = false;
    static std::vector<std::int64_t> initialized_for;
    std::vector<std::int64_t> signature = sound_devices_signature();
    if (initialized && signature == initialized_for) {
        return true;
    }
    if (initialized) {
        pa.Terminate();
    }
    if (pa.forget_alsa_configuration != nullptr) {
        pa.forget_alsa_configuration();  // the files are read again
    }
    initialized = alsa_defines_pcms(pa) && pa.Initialize() == paNoError;
    initialized_for = std::move(signature);
    return initialized;
}

// A tone can start no sooner than the device's queue ends, and a key in
// that gap counts as early, so the queue is short: PortAudio's ALSA host
// sets the device's period from the callback's buffer and its buffer from
// the suggested latency (5 ms periods, a 20 ms buffer), which holds with
// every core taken by processes at the program's priority. With no sound
// server between, 200 callbacks a second take a few tenths of 1 % of a
// core. A tone still ends at once, as stopping drops what is queued.
constexpr unsigned buffers_per_second = 200;
constexpr double suggested_latency_seconds = 0.015;

class PortAudioOutput final : public AudioOutput {
public:
    explicit PortAudioOutput(const PortAudio& pa) : pa_(pa) {}
    ~PortAudioOutput() override
    {
        if (stream_ != nullptr) {
            stop();
            close();
        }
    }
    PortAudioOutput(const PortAudioOutput&) = delete;
    PortAudioOutput& operator=(const PortAudioOutput&) = delete;

    bool open(ToneRenderer& renderer) override
    {
        renderer_ = &renderer;
        if (!portaudio_initialized(pa_)) {
            return false;
        }
        const PaDeviceIndex device = pa_.GetDefaultOutputDevice();
        const PaDeviceInfo* info = device == paNoDevice ? nullptr : pa_.GetDeviceInfo(device);
        if (info == nullptr) {
            return false;
        }
        PaStreamParameters parameters{};
        parameters.device = device;
        parameters.channelCount = 1;
        parameters.sampleFormat = paFloat32;
        parameters.suggestedLatency = suggested_latency_seconds;
        rate_ = static_cast<unsigned>(info->defaultSampleRate);
        if (pa_.OpenStream(&stream_, nullptr, &parameters, info->defaultSampleRate,
                           rate_ / buffers_per_second, paClipOff, fill_buffer, this) != paNoError) {
            stream_ = nullptr;
            return false;
        }
        return true;
    }

    bool start() override
    {
        renderer_->stream_starting();
        output_time_.restart();
        const PaError started = pa_.StartStream(stream_);
        return started == paNoError || started == paStreamIsNotStopped;
    }

    void stop() override { pa_.AbortStream(stream_); }

    void close() override
    {
        pa_.CloseStream(stream_);
        stream_ = nullptr;
    }

    bool running() override { return pa_.IsStreamActive(stream_) == 1; }

private:
    static int fill_buffer(const void* /*input*/, void* output, unsigned long frames,
                           const PaStreamCallbackTimeInfo* time_info, PaStreamCallbackFlags flags,
                           void* user_data)
    {
        auto& self = *static_cast<PortAudioOutput*>(user_data);
        const bool underflow = (flags & paOutputUnderflow) != 0;
        // The stream's clock and the monotonic one, read back to back, so
        // the output time converts to the monotonic clock.
        const Nanoseconds now = monotonic_now();
        const double stream_now = self.pa_.GetStreamTime(self.stream_);
        const auto reported =
            now + static_cast<Nanoseconds>((time_info->outputBufferDacTime - stream_now) * 1e9);
        const Nanoseconds heard = self.output_time_.heard(
            reported, frames, self.rate_, !underflow && self.renderer_->progress().settled(now));
        self.renderer_->render(static_cast<float*>(output), frames, self.rate_, heard, now);
        return paContinue;
    }

    const PortAudio& pa_;
    ToneRenderer* renderer_ = nullptr;
    CountedOutputTime output_time_;
    PaStream* stream_ = nullptr;
    unsigned rate_ = 48000;
};

}  // namespace

std::unique_ptr<AudioOutput> make_portaudio_output()
{
    const PortAudio* pa = load_portaudio();
    if (pa == nullptr) {
        return nullptr;
    }
    return std::make_unique<PortAudioOutput>(*pa);
}

}  // namespace platform
