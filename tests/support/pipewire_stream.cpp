/*
 * Runs one PipeWire stream on a thread loop of its own and, over a separate short-lived
 * connection, lists the daemon's audio playback streams. start() builds loop, context, core and
 * stream in that order and then waits on an atomic flag that the process callback sets; stop()
 * undoes the steps in reverse and also cleans up after a start that failed part-way. PipeWire
 * calls back with a pointer to Native, so that object has to outlive the stream. The listing runs
 * a main loop on the caller's own thread and needs no locking.
 */
#include "pipewire_stream.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "support/listener.hpp"

namespace sound_support {
namespace {

void initialise_pipewire()
{
    // Both start() and playback_streams() come through here, from whatever thread; the flag lets
    // pw_init run once for the process.
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
}

// The connection's properties: where the program may reach the daemon only
// through its ALSA plugin (with-pipewire.sh --alsa), the daemon's socket is
// named to the tests alone.
pw_properties* remote()
{
    const char* socket = std::getenv("RT_PIPEWIRE_REMOTE");
    // A null result leaves the choice of daemon to PipeWire. Otherwise the properties belong to
    // pw_context_connect once they are passed to it.
    return socket == nullptr ? nullptr : pw_properties_new(PW_KEY_REMOTE_NAME, socket, nullptr);
}

}  // namespace

// Shared between the caller's thread, the loop's thread and PipeWire's data thread. The direction,
// properties and process function are set before those threads exist and stay as they are; what
// the callbacks report back goes through the two atomics.
struct PipeWireStream::Native {
    Direction direction;
    Properties properties;
    Process process;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    // Linked into the stream's listener list by address, so it must not move while the stream
    // exists.
    spa_hook listener{};
    // Set at the end of a process callback, including one that found no buffer to handle.
    std::atomic<bool> processed{false};
    // Latches: once an error or a disconnection has been seen, nothing sets it back.
    std::atomic<bool> failed{false};

    static void on_state_changed(void* self, pw_stream_state /*old*/, pw_stream_state state,
                                 const char* /*error*/)
    {
        auto* native = static_cast<Native*>(self);
        if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
            native->failed.store(true);
        }
        pw_thread_loop_signal(native->loop, false);
    }

    // Runs on the data thread because of PW_STREAM_FLAG_RT_PROCESS, so a process function that
    // blocks holds up the audio cycle.
    static void on_process(void* self)
    {
        auto* native = static_cast<Native*>(self);
        if (native->direction == Direction::capture) {
            native->take_captured();
        } else {
            native->fill_playback();
        }
        // Pairs with the acquire load in start(): what the process function wrote during this
        // cycle is visible to the caller once start() returns true.
        native->processed.store(true, std::memory_order_release);
    }

    // A cycle's callback that came late finds the buffers of the cycles
    // before it still queued: all are taken, and the timing report, which is
    // the latest cycle's, counts the later ones as queued after each (in
    // frames at the stream's rate).
    void take_captured()
    {
        std::array<pw_buffer*, 16> buffers{};
        std::size_t count = 0;
        // The bound is tested before the slot is written. With 16 buffers taken, further ones stay
        // queued for the next callback.
        while (count < buffers.size() && (buffers[count] = pw_stream_dequeue_buffer(stream)) != nullptr) {
            ++count;
        }
        if (count == 0) {
            return;
        }
        pw_time time{};
        pw_stream_get_time_n(stream, &time, sizeof time);
        const auto frames_of = [](const spa_data& data) {
            // The size is cut to what lies beyond the offset in the buffer. With maxsize 8192,
            // offset 4096 and size 8192, min(8192, 4096) / 4 gives 1024 frames.
            return std::min(data.chunk->size, data.maxsize - data.chunk->offset) / sizeof(float);
        };
        // Starts as the sum over all taken buffers and shrinks as they are handed on. Three
        // buffers of 256 frames make 768, and the process function then sees 512, 256 and 0 as
        // queued.
        std::size_t later = 0;
        for (std::size_t i = 0; i < count; ++i) {
            later += frames_of(buffers[i]->buffer->datas[0]);
        }
        for (std::size_t i = 0; i < count; ++i) {
            const spa_data& data = buffers[i]->buffer->datas[0];
            const std::size_t frames = frames_of(data);
            later -= frames;
            // A copy for this buffer, because the queued count differs from one to the next while
            // the rest of the report is shared.
            pw_time held = time;
            held.queued = later;
            if (data.data != nullptr) {
                // The chunk's offset is in bytes, the pointer steps in floats.
                process(static_cast<float*>(data.data) + data.chunk->offset / sizeof(float), frames, held);
            }
            // Given back even where there was no data to read; a buffer that is kept would be lost
            // to the stream.
            pw_stream_queue_buffer(stream, buffers[i]);
        }
    }

    void fill_playback()
    {
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
        // With no free buffer the process function is not called for this cycle.
        if (buffer == nullptr) {
            return;
        }
        spa_data& data = buffer->buffer->datas[0];
        pw_time time{};
        pw_stream_get_time_n(stream, &time, sizeof time);
        if (auto* samples = static_cast<float*>(data.data); samples != nullptr) {
            std::size_t room = data.maxsize / sizeof(float);
            // A request of 0 means that the graph names no amount, and the whole buffer is
            // offered. A 32768-byte buffer has room for 8192 frames; a request of 1024 lowers that
            // to 1024.
            if (buffer->requested != 0) {
                room = std::min<std::size_t>(room, buffer->requested);
            }
            // The bound keeps the chunk inside the buffer should the process function return more
            // than its room. A smaller return simply makes a shorter chunk: 1000 frames become
            // 4000 bytes.
            const std::size_t written = std::min(room, process(samples, room, time));
            data.chunk->offset = 0;
            data.chunk->stride = sizeof(float);
            data.chunk->size = static_cast<std::uint32_t>(written * sizeof(float));
        }
        pw_stream_queue_buffer(stream, buffer);
    }
};

// Only stores its arguments; PipeWire is not touched before start().
PipeWireStream::PipeWireStream(Direction direction, Properties properties, Process process)
    : native_(std::make_unique<Native>())
{
    native_->direction = direction;
    native_->properties = std::move(properties);
    native_->process = std::move(process);
}

PipeWireStream::~PipeWireStream()
{
    // The callbacks hold the bare address of Native, so the stream has to be gone before native_
    // is released.
    stop();
}

bool PipeWireStream::failed() const
{
    return native_->failed.load();
}

bool PipeWireStream::start(std::string& error, double patience_seconds)
{
    initialise_pipewire();
    // Static because PipeWire keeps the pointer to this table and does not copy it. Callbacks left
    // null are skipped.
    static const pw_stream_events events = [] {
        pw_stream_events made{};
        made.version = PW_VERSION_STREAM_EVENTS;
        made.state_changed = Native::on_state_changed;
        made.process = Native::on_process;
        return made;
    }();

    Native& native = *native_;
    native.loop = pw_thread_loop_new("rt-test-stream", nullptr);
    if (native.loop == nullptr || pw_thread_loop_start(native.loop) < 0) {
        error = "cannot start a PipeWire thread loop";
        stop();
        return false;
    }
    // The loop's thread is already running, so the objects it serves are made and connected under
    // its lock.
    pw_thread_loop_lock(native.loop);
    // The real-time configuration, so that a busy machine does not make the
    // stream miss cycles at the smallest quanta.
    native.context = pw_context_new(pw_thread_loop_get_loop(native.loop),
                                    pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    // remote() is evaluated only when there is a context to take over the properties it makes.
    native.core = native.context == nullptr ? nullptr : pw_context_connect(native.context, remote(), 0);
    if (native.core == nullptr) {
        // Unlocked before stop(), which joins the loop's thread: that thread needs the lock to
        // finish.
        pw_thread_loop_unlock(native.loop);
        error = "cannot connect to the PipeWire daemon (is with-pipewire.sh running the test?)";
        stop();
        return false;
    }
    pw_properties* properties =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                          native.direction == Direction::capture ? "Capture" : "Playback", nullptr);
    // Set after the defaults above, so a caller's value for the same key replaces them.
    for (const auto& [key, value] : native.properties) {
        pw_properties_set(properties, key.c_str(), value.c_str());
    }
    native.stream = pw_stream_new(native.core, "rt-test-stream", properties);
    if (native.stream != nullptr) {
        pw_stream_add_listener(native.stream, &native.listener, &events, &native);
    }
    if (native.stream == nullptr) {
        pw_thread_loop_unlock(native.loop);
        error = "cannot make a PipeWire stream";
        stop();
        return false;
    }
    // The format description is built inside this array, which must stay in scope until
    // pw_stream_connect has returned.
    std::uint8_t pod_buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, pod_buffer, sizeof pod_buffer);
    spa_audio_info_raw format{};
    // A single fixed format is offered, so negotiation cannot settle on another and the process
    // function can count on mono floats at `rate`.
    format.format = SPA_AUDIO_FORMAT_F32;
    format.rate = rate;
    format.channels = 1;
    format.position[0] = SPA_AUDIO_CHANNEL_MONO;
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
    // Automatic connection leaves the linking to the session manager, and mapped buffers make the
    // data pointers usable in the callbacks.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS);
    // Directions are seen from the stream: capturing means that samples come in.
    const int connected = pw_stream_connect(
        native.stream, native.direction == Direction::capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
        PW_ID_ANY, flags, params, 1);
    // Released before the wait below, so that the loop's thread can deliver state changes
    // meanwhile.
    pw_thread_loop_unlock(native.loop);
    if (connected < 0) {
        error = "cannot connect the PipeWire stream";
        stop();
        return false;
    }
    const double give_up = monotonic_now() + patience_seconds;
    // Looks every 5 ms. A failure ends the wait at once, and is the reason given even if the time
    // has run out too.
    while (!native.processed.load(std::memory_order_acquire)) {
        if (native.failed.load() || monotonic_now() >= give_up) {
            error = native.failed.load() ? "the PipeWire stream failed (is a PipeWire daemon running?)"
                                         : "the PipeWire stream did not start";
            stop();
            return false;
        }
        sleep_until(monotonic_now() + 0.005);
    }
    return true;
}

// May be called repeatedly and after a partial start: a null loop means nothing is left to do, and
// members not yet made are skipped.
void PipeWireStream::stop()
{
    Native& native = *native_;
    if (native.loop == nullptr) {
        return;
    }
    // Joins the loop's thread, so it must be called without the lock; the teardown after it needs
    // none.
    pw_thread_loop_stop(native.loop);
    if (native.stream != nullptr) {
        pw_stream_destroy(native.stream);
        native.stream = nullptr;
    }
    if (native.core != nullptr) {
        pw_core_disconnect(native.core);
        native.core = nullptr;
    }
    if (native.context != nullptr) {
        pw_context_destroy(native.context);
        native.context = nullptr;
    }
    pw_thread_loop_destroy(native.loop);
    native.loop = nullptr;
}

PipeWireStream::Properties latency_properties(unsigned frames)
{
    if (frames == 0) {
        return {};
    }
    // For 256 frames this is "256/48000", about 5.3 ms.
    return {{PW_KEY_NODE_LATENCY, std::to_string(frames) + "/" + std::to_string(PipeWireStream::rate)}};
}

std::optional<std::vector<PipeWireStream::Properties>> playback_streams(std::string& error)
{
    initialise_pipewire();
    // The callbacks reach this through their user pointer while the main loop runs; it stays on
    // the stack, so the listeners must be removed before the function returns.
    struct Listing {
        pw_main_loop* loop = nullptr;
        int sync = 0;
        bool done = false;
        std::vector<PipeWireStream::Properties> streams;
    } listing;
    static const pw_registry_events registry_events = [] {
        pw_registry_events made{};
        made.version = PW_VERSION_REGISTRY_EVENTS;
        made.global = [](void* self, std::uint32_t /*id*/, std::uint32_t /*permissions*/, const char* type,
                         std::uint32_t /*version*/, const spa_dict* props) {
            auto& found = *static_cast<Listing*>(self);
            const char* media_class = props == nullptr ? nullptr : spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
            // Objects without properties or a media class are passed over, as are nodes other than
            // audio playback streams.
            if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || media_class == nullptr ||
                std::strcmp(media_class, "Stream/Output/Audio") != 0) {
                return;
            }
            PipeWireStream::Properties properties;
            const spa_dict_item* item = nullptr;
            spa_dict_for_each(item, props)
            {
                // Copied into strings, since the dictionary is only lent for the duration of the
                // callback.
                properties.emplace_back(item->key, item->value);
            }
            found.streams.push_back(std::move(properties));
        };
        return made;
    }();
    static const pw_core_events core_events = [] {
        pw_core_events made{};
        made.version = PW_VERSION_CORE_EVENTS;
        made.done = [](void* self, std::uint32_t id, int seq) {
            auto& found = *static_cast<Listing*>(self);
            // The daemon answers in order, so the reply to this sync arrives after the objects
            // that existed when it was sent. Replies with other numbers are ignored.
            if (id == PW_ID_CORE && seq == found.sync) {
                found.done = true;
                pw_main_loop_quit(found.loop);
            }
        };
        made.error = [](void* self, std::uint32_t id, int /*seq*/, int /*res*/, const char* /*message*/) {
            if (id == PW_ID_CORE) {
                // Leaves `done` false, which is reported after the cleanup as a failed listing.
                pw_main_loop_quit(static_cast<Listing*>(self)->loop);
            }
        };
        return made;
    }();

    listing.loop = pw_main_loop_new(nullptr);
    // A failed step leaves the later ones null, so the registry alone tells whether the connection
    // was made.
    pw_context* context =
        listing.loop == nullptr ? nullptr : pw_context_new(pw_main_loop_get_loop(listing.loop), nullptr, 0);
    pw_core* core = context == nullptr ? nullptr : pw_context_connect(context, remote(), 0);
    pw_registry* registry = core == nullptr ? nullptr : pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    spa_hook core_listener{};
    spa_hook registry_listener{};
    spa_source* patience = nullptr;
    if (registry != nullptr) {
        pw_core_add_listener(core, &core_listener, &core_events, &listing);
        pw_registry_add_listener(registry, &registry_listener, &registry_events, &listing);
        // Sent after the registry was requested, so its reply marks the end of the initial
        // listing.
        listing.sync = pw_core_sync(core, PW_ID_CORE, 0);
        // A daemon that does not answer ends the wait after five seconds.
        patience = pw_loop_add_timer(
            pw_main_loop_get_loop(listing.loop),
            [](void* loop, std::uint64_t /*expirations*/) {
                pw_main_loop_quit(static_cast<pw_main_loop*>(loop));
            },
            listing.loop);
        timespec five_seconds{.tv_sec = 5, .tv_nsec = 0};
        // Relative time and no interval: the timer fires once.
        pw_loop_update_timer(pw_main_loop_get_loop(listing.loop), patience, &five_seconds, nullptr, false);
        pw_main_loop_run(listing.loop);
    }
    if (patience != nullptr) {
        pw_loop_destroy_source(pw_main_loop_get_loop(listing.loop), patience);
    }
    if (registry != nullptr) {
        // The hooks are local variables linked into the proxies' lists, so they are unlinked
        // before the proxies go.
        spa_hook_remove(&registry_listener);
        spa_hook_remove(&core_listener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (core != nullptr) {
        pw_core_disconnect(core);
    }
    if (context != nullptr) {
        pw_context_destroy(context);
    }
    if (listing.loop != nullptr) {
        pw_main_loop_destroy(listing.loop);
    }
    // The pointer is only compared here; the registry itself is destroyed by now.
    if (registry == nullptr) {
        error = "cannot connect to the PipeWire daemon";
        return std::nullopt;
    }
    if (!listing.done) {
        error = "the PipeWire daemon did not list its objects";
        return std::nullopt;
    }
    // Moved explicitly, as a member of a local object would otherwise be copied. An empty list
    // means that nothing is playing, unlike nullopt.
    return std::move(listing.streams);
}

}  // namespace sound_support
