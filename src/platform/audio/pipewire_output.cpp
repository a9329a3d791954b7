// The audio output through a native PipeWire stream, where a PipeWire daemon
// with an audio sink answers. Its timing report of each graph cycle places
// the buffer on the monotonic clock to the sample, where PipeWire's
// PulseAudio server and its ALSA plugin report delays milliseconds off.
#include <dlfcn.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>

#include "platform/audio/loaded_library.hpp"
#include "platform/audio/output.hpp"
#include "platform/audio/pure/graph_cycle_placement.hpp"

namespace platform {
namespace {

constexpr unsigned stream_rate = 48000;
// The graph runs at the smallest quantum its streams ask for. A tone asked
// for starts in the buffer the next callback renders, which the sink takes in
// that same cycle, so the quantum is most of how long after it the tone is
// heard. 256 frames (5.3 ms) keeps that short; a smaller quantum wakes the
// process, each cycle, more often than the random wait's processor budget
// allows (see the benchmark). The timing reports are exact at any quantum.
constexpr char node_latency[] = "256/48000";
constexpr std::int64_t answer_patience_ns = 2'000'000'000;

// libpipewire is loaded at run time, like PortAudio: the program starts, and
// falls back to PortAudio, where it is not installed. The rest of the API
// used here is inline in the headers.
#define PIPEWIRE_FUNCTIONS(X)                                      \
    X(init, pw_init)                                               \
    X(thread_loop_new, pw_thread_loop_new)                         \
    X(thread_loop_destroy, pw_thread_loop_destroy)                 \
    X(thread_loop_start, pw_thread_loop_start)                     \
    X(thread_loop_stop, pw_thread_loop_stop)                       \
    X(thread_loop_lock, pw_thread_loop_lock)                       \
    X(thread_loop_unlock, pw_thread_loop_unlock)                   \
    X(thread_loop_get_loop, pw_thread_loop_get_loop)               \
    X(thread_loop_signal, pw_thread_loop_signal)                   \
    X(thread_loop_get_time, pw_thread_loop_get_time)               \
    X(thread_loop_timed_wait_full, pw_thread_loop_timed_wait_full) \
    X(context_new, pw_context_new)                                 \
    X(context_destroy, pw_context_destroy)                         \
    X(context_connect, pw_context_connect)                         \
    X(core_disconnect, pw_core_disconnect)                         \
    X(proxy_destroy, pw_proxy_destroy)                             \
    X(properties_new, pw_properties_new)                           \
    X(stream_new, pw_stream_new)                                   \
    X(stream_destroy, pw_stream_destroy)                           \
    X(stream_add_listener, pw_stream_add_listener)                 \
    X(stream_connect, pw_stream_connect)                           \
    X(stream_set_active, pw_stream_set_active)                     \
    X(stream_flush, pw_stream_flush)                               \
    X(stream_dequeue_buffer, pw_stream_dequeue_buffer)             \
    X(stream_queue_buffer, pw_stream_queue_buffer)                 \
    X(stream_get_time_n, pw_stream_get_time_n)
struct PipeWire {
    PIPEWIRE_FUNCTIONS(LOADED_FUNCTION)
};

const PipeWire* load_pipewire()
{
    static const PipeWire* const loaded =
        load_library<PipeWire>("libpipewire-0.3.so.0", [](void* library, PipeWire& table) {
            // init is among the functions resolved; the analyser cannot follow that.
            if (!all_resolved({PIPEWIRE_FUNCTIONS(RESOLVE_LOADED_FUNCTION)}) || table.init == nullptr) {
                return false;
            }
            table.init(nullptr, nullptr);
            return true;
        });
    return loaded;
}

class PipeWireOutput final : public AudioOutput {
public:
    explicit PipeWireOutput(const PipeWire& pw) : pw_(pw) {}
    ~PipeWireOutput() override { close(); }
    PipeWireOutput(const PipeWireOutput&) = delete;
    PipeWireOutput& operator=(const PipeWireOutput&) = delete;

    bool open(ToneRenderer& renderer) override
    {
        renderer_ = &renderer;
        loop_ = pw_.thread_loop_new("reaction-timer-audio", nullptr);
        if (loop_ == nullptr || pw_.thread_loop_start(loop_) < 0) {
            return false;
        }
        pw_.thread_loop_lock(loop_);
        const bool opened = connect_stream();
        pw_.thread_loop_unlock(loop_);
        return opened;
    }

    // Everything goes, the connection and its thread too: the next open()
    // connects afresh, to a server that may have been restarted.
    void close() override
    {
        if (loop_ == nullptr) {
            return;
        }
        pw_.thread_loop_stop(loop_);
        if (stream_ != nullptr) {
            pw_.stream_destroy(stream_);
            stream_ = nullptr;
        }
        if (registry_ != nullptr) {
            pw_.proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
            registry_ = nullptr;
        }
        if (core_ != nullptr) {
            pw_.core_disconnect(core_);
            core_ = nullptr;
        }
        if (context_ != nullptr) {
            pw_.context_destroy(context_);
            context_ = nullptr;
        }
        pw_.thread_loop_destroy(loop_);
        loop_ = nullptr;
        sync_.store(0);
        synced_.store(false);
        connected_.store(false);
        sinks_.store(0);
        lost_.store(false);
    }

    bool start() override
    {
        renderer_->stream_starting();
        pw_.thread_loop_lock(loop_);
        const bool started = pw_.stream_set_active(stream_, true) >= 0;
        pw_.thread_loop_unlock(loop_);
        return started && running();
    }

    void stop() override
    {
        pw_.thread_loop_lock(loop_);
        pw_.stream_set_active(stream_, false);
        pw_.stream_flush(stream_, false);
        pw_.thread_loop_unlock(loop_);
    }

    bool running() override { return !lost_.load(std::memory_order_acquire); }

private:
    // With the loop locked. The daemon must answer and have an audio sink:
    // a PipeWire that runs beside a PulseAudio server for video only has none.
    bool connect_stream()
    {
        pw_properties* context_properties = pw_.properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr);
        context_ = pw_.context_new(pw_.thread_loop_get_loop(loop_), context_properties, 0);
        core_ = context_ == nullptr ? nullptr : pw_.context_connect(context_, nullptr, 0);
        if (core_ == nullptr) {
            return false;
        }
        pw_core_add_listener(core_, &core_listener_, &core_events, this);
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        if (registry_ == nullptr) {
            return false;
        }
        pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);
        sync_.store(pw_core_sync(core_, PW_ID_CORE, 0));
        if (!wait_while([this] { return !synced_.load() && !lost_.load(); }) || lost_.load() ||
            sinks_.load() == 0) {
            return false;
        }

        // No media role. The session manager remembers a stream's sink,
        // volume and mute under its role before anything else, a key every
        // program of that role shares: another game moved to a sink or muted
        // by hand would take this program's tone there too (and hold it
        // there when the default changes), or silence it. Under the
        // application's name what it remembers is what a person did to this
        // program's own stream, which the next trials keep.
        stream_ = pw_.stream_new(core_, "reaction-timer",
                                 pw_.properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                                    "Playback", PW_KEY_NODE_LATENCY, node_latency,
                                                    PW_KEY_APP_NAME, "reaction-timer", nullptr));
        if (stream_ == nullptr) {
            return false;
        }
        pw_.stream_add_listener(stream_, &stream_listener_, &stream_events, this);
        std::uint8_t pod_buffer[512];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, pod_buffer, sizeof pod_buffer);
        spa_audio_info_raw format{};
        format.format = SPA_AUDIO_FORMAT_F32;
        format.rate = stream_rate;
        format.channels = 1;
        format.position[0] = SPA_AUDIO_CHANNEL_MONO;
        const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
        const auto flags =
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_INACTIVE |
                                         PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
        if (pw_.stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
            return false;
        }
        return wait_while([this] { return !connected_.load() && !lost_.load(); }) && !lost_.load();
    }

    // With the loop locked: waits for the loop's events while `pending`
    // holds, at most the patience. False when the patience ran out.
    template <class Condition>
    bool wait_while(Condition pending)
    {
        struct timespec deadline {};
        pw_.thread_loop_get_time(loop_, &deadline, answer_patience_ns);
        while (pending()) {
            if (pw_.thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) {
                return !pending();
            }
        }
        return true;
    }

    static void on_core_done(void* self, std::uint32_t id, int seq)
    {
        auto& output = *static_cast<PipeWireOutput*>(self);
        if (id == PW_ID_CORE && seq == output.sync_.load()) {
            output.synced_.store(true);
            output.pw_.thread_loop_signal(output.loop_, false);
        }
    }

    static void on_core_error(void* self, std::uint32_t id, int /*seq*/, int res, const char* /*message*/)
    {
        auto& output = *static_cast<PipeWireOutput*>(self);
        if (id == PW_ID_CORE && res == -EPIPE) {
            output.lost_.store(true, std::memory_order_release);
            output.pw_.thread_loop_signal(output.loop_, false);
        }
    }

    static void on_global(void* self, std::uint32_t /*id*/, std::uint32_t /*permissions*/, const char* type,
                          std::uint32_t /*version*/, const spa_dict* props)
    {
        auto& output = *static_cast<PipeWireOutput*>(self);
        const char* media_class = props == nullptr ? nullptr : spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0 && media_class != nullptr &&
            std::strcmp(media_class, "Audio/Sink") == 0) {
            output.sinks_.fetch_add(1);
        }
    }

    static void on_state_changed(void* self, pw_stream_state /*old*/, pw_stream_state state,
                                 const char* /*error*/)
    {
        auto& output = *static_cast<PipeWireOutput*>(self);
        if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
            output.lost_.store(true, std::memory_order_release);
        } else if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
            output.connected_.store(true);
        }
        output.pw_.thread_loop_signal(output.loop_, false);
    }

    // The real-time thread, once a graph cycle: never allocates, locks or waits.
    static void on_process(void* self)
    {
        auto& output = *static_cast<PipeWireOutput*>(self);
        pw_buffer* buffer = output.pw_.stream_dequeue_buffer(output.stream_);
        if (buffer == nullptr) {
            return;
        }
        spa_data& data = buffer->buffer->datas[0];
        auto* samples = static_cast<float*>(data.data);
        std::size_t frames = data.maxsize / sizeof(float);
        if (buffer->requested != 0) {
            frames = std::min<std::size_t>(frames, buffer->requested);
        }
        pw_time time{};
        const Nanoseconds now = monotonic_now();
        std::optional<Nanoseconds> first_heard;
        if (samples != nullptr && output.pw_.stream_get_time_n(output.stream_, &time, sizeof time) == 0) {
            first_heard = first_frame_heard({.now = time.now,
                                             .delay = time.delay,
                                             .rate_num = time.rate.num,
                                             .rate_denom = time.rate.denom,
                                             .queued = time.queued,
                                             .buffered = time.buffered},
                                            stream_rate);
        }
        if (first_heard) {
            output.renderer_->render(samples, frames, stream_rate, *first_heard, now);
        } else if (samples != nullptr) {
            std::fill(samples, samples + frames, 0.0F);
        } else {
            frames = 0;
        }
        data.chunk->offset = 0;
        data.chunk->stride = sizeof(float);
        data.chunk->size = static_cast<std::uint32_t>(frames * sizeof(float));
        // The stream's reports count what is queued in these sizes: frames.
        buffer->size = frames;
        output.pw_.stream_queue_buffer(output.stream_, buffer);
    }

    static constexpr pw_core_events core_events = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.done = on_core_done;
        events.error = on_core_error;
        return events;
    }();
    static constexpr pw_registry_events registry_events = [] {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global = on_global;
        return events;
    }();
    static constexpr pw_stream_events stream_events = [] {
        pw_stream_events events{};
        events.version = PW_VERSION_STREAM_EVENTS;
        events.state_changed = on_state_changed;
        events.process = on_process;
        return events;
    }();

    const PipeWire& pw_;
    ToneRenderer* renderer_ = nullptr;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook core_listener_{};
    spa_hook registry_listener_{};
    spa_hook stream_listener_{};
    // Written on the loop's thread, read with the loop locked. Atomic as
    // well, as ThreadSanitizer loses track of the loop's recursive lock.
    std::atomic<int> sync_{0};
    std::atomic<bool> synced_{false};
    std::atomic<bool> connected_{false};
    std::atomic<unsigned> sinks_{0};
    std::atomic<bool> lost_{false};
};

}  // namespace

std::unique_ptr<AudioOutput> make_pipewire_output()
{
    const PipeWire* pw = load_pipewire();
    if (pw == nullptr) {
        return nullptr;
    }
    return std::make_unique<PipeWireOutput>(*pw);
}

}  // namespace platform
