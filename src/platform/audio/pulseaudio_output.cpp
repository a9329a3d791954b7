// The audio output through a native PulseAudio stream. PortAudio reaches
// PulseAudio through ALSA's pulse plugin, which keeps the stream's latency
// and the server's timing to itself; here the stream asks for a latency of
// its own, starts without prebuffering and is placed on the monotonic clock
// from the server's timing reports.
//
// The stream keeps a fifth of a second queued, topped up ten times a second,
// so the random wait costs little. A new request (a tone, or the silence
// after it) is written over what is queued, from the first frame the sink has
// not yet taken: the server takes data written where the sink has already
// read as a gap, so nothing is ever placed before that frame, and the onset
// reported is where the tone really starts. The sink takes a few milliseconds
// ahead, so a request is heard within about a hundredth. A request that comes
// while the timing cannot place the stream (the server stalled) waits for a
// report that can, never for the queue's end; and a stream that is done
// lingers until its closing silence has been heard.
#include <dlfcn.h>
#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "platform/audio/loaded_library.hpp"
#include "platform/audio/output.hpp"
#include "platform/audio/pure/stream_origin.hpp"

namespace platform {
namespace {

constexpr unsigned stream_rate = 48000;
constexpr std::int64_t frame_bytes = sizeof(float);
// Top-ups of a tenth of a second; the sink's share of the latency the stream
// asks for is (tlength - 2 minreq) / 2: 5 ms.
constexpr std::uint32_t request_frames = stream_rate / 10;
constexpr std::uint32_t sink_frames = stream_rate / 200;
constexpr std::uint32_t queued_frames = 2 * request_frames + 2 * sink_frames;
// How far ahead of the frames the sink may have taken a request is written:
// the time for it to reach the server. The sink takes up to its configured
// latency ahead of what it plays, and this much more at most.
constexpr Nanoseconds write_ahead = 2'000'000;
constexpr Nanoseconds sink_margin = 1'000'000;
// The server's timing is asked for this often, so a request finds it fresh.
constexpr suseconds_t timing_interval_us = 250'000;
// A timing report brackets the server's instant between the request and the
// answer; the position of what the sink plays is then known to within half
// that. Reports are asked for again, a few times at most, until they place
// it this well.
constexpr Nanoseconds wanted_uncertainty = 250'000;
constexpr int timing_retries = 8;
// A request is written over the queue only while the timing is this fresh
// (a server that stopped answering would never play it), places what the
// sink plays this well, and two reports in a row have agreed: a sink that
// catches up after a stall takes the frames faster than it plays them, and
// each report then disagrees with the one before. A request that comes
// meanwhile waits for such timing, asked for again this many times at most.
constexpr Nanoseconds timing_freshness = 500'000'000;
constexpr Nanoseconds usable_uncertainty = 2'000'000;
constexpr int agreeing_reports = 2;
constexpr int asks_for_a_waiting_request = 200;
constexpr int answer_patience_seconds = 2;
// How much silence the sink plays from the stream before it goes, and the
// longest the stream lingers for that.
constexpr std::int64_t silence_before_leaving = stream_rate / 20;
constexpr Nanoseconds longest_silence_before_leaving = 300'000'000;

// libpulse is loaded at run time, like PortAudio and libpipewire.
#define PULSEAUDIO_FUNCTIONS(X)                                  \
    X(mainloop_new, pa_threaded_mainloop_new)                    \
    X(mainloop_free, pa_threaded_mainloop_free)                  \
    X(mainloop_start, pa_threaded_mainloop_start)                \
    X(mainloop_stop, pa_threaded_mainloop_stop)                  \
    X(mainloop_lock, pa_threaded_mainloop_lock)                  \
    X(mainloop_unlock, pa_threaded_mainloop_unlock)              \
    X(mainloop_wait, pa_threaded_mainloop_wait)                  \
    X(mainloop_signal, pa_threaded_mainloop_signal)              \
    X(mainloop_get_api, pa_threaded_mainloop_get_api)            \
    X(context_new, pa_context_new)                               \
    X(context_unref, pa_context_unref)                           \
    X(context_connect, pa_context_connect)                       \
    X(context_disconnect, pa_context_disconnect)                 \
    X(context_get_state, pa_context_get_state)                   \
    X(context_set_state_callback, pa_context_set_state_callback) \
    X(stream_new, pa_stream_new)                                 \
    X(stream_unref, pa_stream_unref)                             \
    X(stream_connect_playback, pa_stream_connect_playback)       \
    X(stream_disconnect, pa_stream_disconnect)                   \
    X(stream_get_state, pa_stream_get_state)                     \
    X(stream_set_state_callback, pa_stream_set_state_callback)   \
    X(stream_set_write_callback, pa_stream_set_write_callback)   \
    X(stream_set_started, pa_stream_set_started_callback)        \
    X(stream_writable_size, pa_stream_writable_size)             \
    X(stream_begin_write, pa_stream_begin_write)                 \
    X(stream_cancel_write, pa_stream_cancel_write)               \
    X(stream_write, pa_stream_write)                             \
    X(stream_cork, pa_stream_cork)                               \
    X(stream_update_timing_info, pa_stream_update_timing_info)   \
    X(stream_get_timing_info, pa_stream_get_timing_info)         \
    X(operation_unref, pa_operation_unref)
struct PulseAudio {
    PULSEAUDIO_FUNCTIONS(LOADED_FUNCTION)
};

const PulseAudio* load_pulseaudio()
{
    static const PulseAudio* const loaded =
        load_library<PulseAudio>("libpulse.so.0", [](void* library, PulseAudio& table) {
            return all_resolved({PULSEAUDIO_FUNCTIONS(RESOLVE_LOADED_FUNCTION)});
        });
    return loaded;
}

// The renderer rings this on each request. One for the whole process, never
// closed: the main thread or a signal handler may ring it at any time.
int wake_descriptor()
{
    static const int descriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return descriptor;
}

// What the renderer calls to ring it: one write(), async-signal-safe once
// the descriptor is made, which it is before the renderer is given this.
void ring_wake_descriptor()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_descriptor(), &one, sizeof one);
}

class PulseAudioOutput final : public AudioOutput {
public:
    explicit PulseAudioOutput(const PulseAudio& pa) : pa_(pa) {}
    ~PulseAudioOutput() override
    {
        stop();
        close();
    }
    PulseAudioOutput(const PulseAudioOutput&) = delete;
    PulseAudioOutput& operator=(const PulseAudioOutput&) = delete;

    // Connects to the server; the stream is made by start().
    bool open(ToneRenderer& renderer) override
    {
        renderer_ = &renderer;
        wake_ = wake_descriptor();
        loop_ = pa_.mainloop_new();
        if (wake_ < 0 || loop_ == nullptr) {
            return false;
        }
        api_ = pa_.mainloop_get_api(loop_);
        context_ = pa_.context_new(api_, "reaction-timer");
        if (context_ == nullptr) {
            return false;
        }
        pa_.context_set_state_callback(context_, on_context_state, this);
        if (pa_.context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0 ||
            pa_.mainloop_start(loop_) < 0) {
            return false;
        }
        pa_.mainloop_lock(loop_);
        const bool ready = wait_while([this] {
            const pa_context_state_t state = pa_.context_get_state(context_);
            return PA_CONTEXT_IS_GOOD(state) && state != PA_CONTEXT_READY;
        });
        const bool connected = ready && pa_.context_get_state(context_) == PA_CONTEXT_READY;
        pa_.mainloop_unlock(loop_);
        return connected;
    }

    bool start() override
    {
        renderer_->stream_starting();
        lost_.store(false);
        pa_.mainloop_lock(loop_);
        origin_.reset();
        written_frames_ = 0;
        taken_ = 0;
        sink_ahead_ = 0;
        timing_pending_ = false;
        timing_again_ = false;
        timing_retries_ = 0;
        rewrite_waiting_ = false;
        const bool started = connect_stream();
        pa_.mainloop_unlock(loop_);
        return started;
    }

    void stop() override
    {
        if (loop_ == nullptr || stream_ == nullptr) {
            return;
        }
        pa_.mainloop_lock(loop_);
        if (wake_event_ != nullptr) {
            api_->io_free(wake_event_);
            wake_event_ = nullptr;
        }
        if (timing_timer_ != nullptr) {
            api_->time_free(timing_timer_);
            timing_timer_ = nullptr;
        }
        pa_.stream_set_write_callback(stream_, nullptr, nullptr);
        pa_.stream_set_started(stream_, nullptr, nullptr);
        pa_.stream_set_state_callback(stream_, nullptr, nullptr);
        pa_.stream_disconnect(stream_);
        pa_.stream_unref(stream_);
        stream_ = nullptr;
        pa_.mainloop_unlock(loop_);
    }

    // Everything goes, the connection and its thread too: the next open()
    // connects afresh, to a server that may have been restarted.
    void close() override
    {
        if (loop_ != nullptr) {
            pa_.mainloop_stop(loop_);
            if (context_ != nullptr) {
                pa_.context_set_state_callback(context_, nullptr, nullptr);
                pa_.context_disconnect(context_);
                pa_.context_unref(context_);
                context_ = nullptr;
            }
            pa_.mainloop_free(loop_);
            loop_ = nullptr;
        }
    }

    bool running() override { return !lost_.load(); }

    // Until the silence has been heard for a while.
    Nanoseconds linger() override
    {
        if (loop_ == nullptr || stream_ == nullptr) {
            return 0;
        }
        pa_.mainloop_lock(loop_);
        rewrite();
        const Nanoseconds now = monotonic_now();
        const Nanoseconds silent_until =
            origin_.known() ? origin_.heard(silent_from(now) + silence_before_leaving) : now;
        pa_.mainloop_unlock(loop_);
        return std::clamp<Nanoseconds>(silent_until - now, 0, longest_silence_before_leaving);
    }

private:
    // With the loop locked.
    bool connect_stream()
    {
        const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, stream_rate, 1};
        stream_ = pa_.stream_new(context_, "reaction-timer", &format, nullptr);
        if (stream_ == nullptr) {
            return false;
        }
        pa_.stream_set_state_callback(stream_, on_stream_state, this);
        pa_.stream_set_write_callback(stream_, on_writable, this);
        pa_.stream_set_started(stream_, on_started, this);
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = queued_frames * frame_bytes;
        attributes.prebuf = 0;
        attributes.minreq = request_frames * frame_bytes;
        attributes.fragsize = static_cast<std::uint32_t>(-1);
        // Corked until the whole queue is there, so that the stream does not
        // start by running dry.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_UNMUTED |
                                                          PA_STREAM_START_CORKED);
        if (pa_.stream_connect_playback(stream_, nullptr, &attributes, flags, nullptr, nullptr) < 0) {
            return false;
        }
        const bool answered = wait_while([this] {
            const pa_stream_state_t state = pa_.stream_get_state(stream_);
            return PA_STREAM_IS_GOOD(state) && state != PA_STREAM_READY;
        });
        if (!answered || pa_.stream_get_state(stream_) != PA_STREAM_READY) {
            return false;
        }
        wake_event_ = api_->io_new(api_, wake_, PA_IO_EVENT_INPUT, on_wake, this);
        if (wake_event_ == nullptr) {
            return false;
        }
        timing_timer_ = api_->time_new(api_, in_timing_interval(), on_timing_due, this);
        if (timing_timer_ == nullptr) {
            return false;
        }
        top_up();
        pa_operation* uncork = pa_.stream_cork(stream_, 0, nullptr, nullptr);
        if (uncork == nullptr) {
            return false;
        }
        pa_.operation_unref(uncork);
        renderer_->set_wake(ring_wake_descriptor);
        ask_for_timing();
        return true;
    }

    // With the loop locked: waits for the loop's events while `pending`
    // holds, at most the patience. False when the patience ran out.
    template <class Condition>
    bool wait_while(Condition pending)
    {
        timed_out_ = false;
        struct timeval deadline {};
        gettimeofday(&deadline, nullptr);
        deadline.tv_sec += answer_patience_seconds;
        pa_time_event* timer = api_->time_new(api_, &deadline, on_patience_over, this);
        if (timer == nullptr) {
            return false;
        }
        while (pending() && !timed_out_) {
            pa_.mainloop_wait(loop_);
        }
        api_->time_free(timer);
        return !pending();
    }

    static void on_patience_over(pa_mainloop_api* /*api*/, pa_time_event* /*event*/,
                                 const struct timeval* /*tv*/, void* self)
    {
        auto& output = *static_cast<PulseAudioOutput*>(self);
        output.timed_out_ = true;
        output.pa_.mainloop_signal(output.loop_, 0);
    }

    static void on_context_state(pa_context* context, void* self)
    {
        auto& output = *static_cast<PulseAudioOutput*>(self);
        if (!PA_CONTEXT_IS_GOOD(output.pa_.context_get_state(context))) {
            output.lost_.store(true);
        }
        output.pa_.mainloop_signal(output.loop_, 0);
    }

    static void on_stream_state(pa_stream* stream, void* self)
    {
        auto& output = *static_cast<PulseAudioOutput*>(self);
        if (!PA_STREAM_IS_GOOD(output.pa_.stream_get_state(stream))) {
            output.lost_.store(true);
        }
        output.pa_.mainloop_signal(output.loop_, 0);
    }

    // The loop's thread, as the server asks for more: the queue is topped up
    // at its end.
    static void on_writable(pa_stream* /*stream*/, size_t /*bytes*/, void* self)
    {
        auto& output = *static_cast<PulseAudioOutput*>(self);
        output.top_up();
        output.ask_for_timing();
    }

    // The loop's thread, as the sink first takes from the stream (and again
    // after it ran dry). Until then no report places the stream: a sink still
    // playing out what it wrote ahead before the stream came takes nothing,
    // up to two seconds of it on a device that cannot rewind. A request made
    // meanwhile is written as soon as the reports place the stream, not at
    // the next top-up, a tenth of a second on.
    static void on_started(pa_stream* /*stream*/, void* self)
    {
        auto& output = *static_cast<PulseAudioOutput*>(self);
        if (output.timing_pending_) {
            // The report on its way may have been made before the start.
            output.timing_again_ = true;
        } else {
            output.ask_for_timing();
        }
    }

    // The loop's thread, when a request was made: it is written over the
    // queue.
    static void on_wake(pa_mainloop_api* /*api*/, pa_io_event* /*event*/, int fd,
                        pa_io_event_flags_t /*flags*/, void* self)
    {
        auto& output = *static_cast<PulseAudioOutput*>(self);
        std::uint64_t count = 0;
        if (::read(fd, &count, sizeof count) == sizeof count && !output.rewrite()) {
            output.rewrite_waiting_ = true;
            output.waiting_asks_ = 0;
            output.ask_for_timing();
        }
    }

    // A request is written over the queue while the timing is fresh; else
    // it waits for a report that makes it so.
    [[nodiscard]] bool timing_fresh(Nanoseconds now) const
    {
        return origin_.known() && now - origin_.reported_at() <= timing_freshness &&
               origin_.uncertainty() <= usable_uncertainty && origin_.agreeing() >= agreeing_reports;
    }

    // Renders the queue afresh from the first frame the sink cannot have
    // taken when the data reaches the server; false when the timing is not
    // fresh enough to tell that frame.
    bool rewrite()
    {
        const Nanoseconds now = monotonic_now();
        if (!timing_fresh(now)) {
            return false;
        }
        // A sink that ran dry (it caught up after a stall) has taken all
        // that was queued: the request is written past it all the same.
        const std::int64_t from = first_untaken(now + write_ahead);
        const std::int64_t until = std::max(written_frames_, from + request_frames);
        write_from(from, until - from, PA_SEEK_ABSOLUTE);
        return true;
    }

    // From where a silence asked for at `now` is in the queue: where a
    // rewrite placed it, or after what is queued.
    [[nodiscard]] std::int64_t silent_from(Nanoseconds now) const
    {
        return timing_fresh(now) ? first_untaken(now + write_ahead) : written_frames_;
    }

    // The first frame the sink cannot have taken by `at`: none it had taken
    // at the latest report, nor any within its latency of what it plays
    // then. A sink still playing out what it rendered before the stream came
    // takes nothing new until then.
    [[nodiscard]] std::int64_t first_untaken(Nanoseconds at) const
    {
        return platform::first_untaken(origin_, at, sink_ahead_, taken_);
    }

    void top_up()
    {
        const size_t writable = pa_.stream_writable_size(stream_);
        if (writable != static_cast<size_t>(-1) && writable >= frame_bytes) {
            write_from(written_frames_, static_cast<std::int64_t>(writable) / frame_bytes, PA_SEEK_RELATIVE);
        }
    }

    // Renders `frames` from stream frame `from` into the server's buffers
    // and writes them there; `seek` is PA_SEEK_ABSOLUTE for a rewrite.
    void write_from(std::int64_t from, std::int64_t frames, pa_seek_mode_t seek)
    {
        std::int64_t at = from;
        while (at < from + frames) {
            void* data = nullptr;
            auto bytes = static_cast<size_t>((from + frames - at) * frame_bytes);
            if (pa_.stream_begin_write(stream_, &data, &bytes) < 0 || data == nullptr ||
                bytes < frame_bytes) {
                return;
            }
            const auto count = static_cast<std::int64_t>(bytes) / frame_bytes;
            const Nanoseconds now = monotonic_now();
            const Nanoseconds heard = origin_.known() ? origin_.heard(at) : now + queued_nanoseconds;
            // A top-up that took a new request would place it at the queue's
            // end, a fifth of a second late: top-ups leave requests to the
            // rewrite, unless no report has placed the stream at all.
            const bool take_requests = seek == PA_SEEK_ABSOLUTE || !origin_.known();
            renderer_->render(static_cast<float*>(data), static_cast<std::size_t>(count), stream_rate, heard,
                              now, take_requests);
            const std::int64_t offset = seek == PA_SEEK_ABSOLUTE ? at * frame_bytes : 0;
            if (pa_.stream_write(stream_, data, static_cast<size_t>(count * frame_bytes), nullptr, offset,
                                 seek) < 0) {
                pa_.stream_cancel_write(stream_);
                return;
            }
            seek = PA_SEEK_RELATIVE;
            at += count;
            written_frames_ = std::max(written_frames_, at);
        }
    }

    // The loop's clock is the calendar time.
    const struct timeval* in_timing_interval()
    {
        gettimeofday(&timing_due_, nullptr);
        timing_due_.tv_usec += timing_interval_us;
        timing_due_.tv_sec += timing_due_.tv_usec / 1'000'000;
        timing_due_.tv_usec %= 1'000'000;
        return &timing_due_;
    }

    static void on_timing_due(pa_mainloop_api* api, pa_time_event* event, const struct timeval* /*tv*/,
                              void* self)
    {
        auto& output = *static_cast<PulseAudioOutput*>(self);
        output.ask_for_timing();
        api->time_restart(event, output.in_timing_interval());
    }

    void ask_for_timing()
    {
        if (timing_pending_) {
            return;
        }
        timing_asked_ = monotonic_now();
        pa_operation* operation = pa_.stream_update_timing_info(stream_, on_timing, this);
        if (operation != nullptr) {
            timing_pending_ = true;
            pa_.operation_unref(operation);
        }
    }

    // The loop's thread: a timing report places what the sink plays.
    static void on_timing(pa_stream* stream, int success, void* self)
    {
        auto& output = *static_cast<PulseAudioOutput*>(self);
        const Nanoseconds answered = monotonic_now();
        // This report was made between these two instants; asking again
        // below starts the next one's.
        const Nanoseconds asked = output.timing_asked_;
        output.timing_pending_ = false;
        if (output.timing_again_) {
            output.timing_again_ = false;
            output.ask_for_timing();
        }
        const pa_timing_info* info = success != 0 ? output.pa_.stream_get_timing_info(stream) : nullptr;
        if (info == nullptr || info->read_index_corrupt != 0 || info->playing == 0) {
            return;
        }
        const double playing = frame_playing(info->read_index / frame_bytes, info->sink_usec, stream_rate);
        output.origin_.report(playing, asked, answered);
        output.taken_ = info->read_index / frame_bytes;
        output.sink_ahead_ = static_cast<Nanoseconds>(info->configured_sink_usec) * 1000 + sink_margin;
        const Nanoseconds reach =
            output.origin_.heard(output.first_untaken(answered + write_ahead)) - answered;
        output.renderer_->set_reach(reach + output.origin_.uncertainty(), answered);
        if (output.rewrite_waiting_) {
            if (output.rewrite()) {
                output.rewrite_waiting_ = false;
            } else if (++output.waiting_asks_ <= asks_for_a_waiting_request) {
                output.ask_for_timing();
                return;
            }
        }
        if (output.origin_.uncertainty() > wanted_uncertainty && ++output.timing_retries_ < timing_retries) {
            output.ask_for_timing();
        } else {
            output.timing_retries_ = 0;
        }
    }

    static constexpr Nanoseconds queued_nanoseconds =
        static_cast<Nanoseconds>(queued_frames) * nanoseconds_per_second / stream_rate;

    const PulseAudio& pa_;
    ToneRenderer* renderer_ = nullptr;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_mainloop_api* api_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_io_event* wake_event_ = nullptr;
    pa_time_event* timing_timer_ = nullptr;
    struct timeval timing_due_ {};
    int wake_ = -1;
    bool timed_out_ = false;
    // The loop's thread's own, or the control thread's with the loop locked.
    StreamOrigin origin_{stream_rate, usable_uncertainty};
    std::int64_t written_frames_ = 0;
    std::int64_t taken_ = 0;  // by the sink, at the latest report
    Nanoseconds sink_ahead_ = 0;
    bool timing_pending_ = false;
    bool timing_again_ = false;  // asked for again once the pending report comes
    int timing_retries_ = 0;
    // A request came while the timing was not fresh enough to place it.
    bool rewrite_waiting_ = false;
    int waiting_asks_ = 0;
    Nanoseconds timing_asked_ = 0;
    std::atomic<bool> lost_{false};
};

}  // namespace

std::unique_ptr<AudioOutput> make_pulseaudio_output()
{
    const PulseAudio* pa = load_pulseaudio();
    if (pa == nullptr) {
        return nullptr;
    }
    return std::make_unique<PulseAudioOutput>(*pa);
}

}  // namespace platform
