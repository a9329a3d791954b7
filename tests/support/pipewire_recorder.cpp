/*
 * Turns the buffers of a PipeWire capture stream into one continuous recording in which each
 * sample has a play time. On the stream's data thread, take() works out when a buffer's first
 * sample played, fills missed stretches with silence, cuts overlaps and appends the rest under one
 * stamp. Readers go the other way: they look up a stamp by time or index and count samples from
 * it. mutex_ guards the samples, stamps and counters both sides share. At the end,
 * start_listener() chooses between this recorder and the PulseAudio one.
 */
#include "pipewire_recorder.hpp"

#include <pipewire/keys.h>
#include <pipewire/stream.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "support/monitor_recorder.hpp"
#include "support/pipewire_stream.hpp"
#include "support/sound_server.hpp"

namespace sound_support {
namespace {

// Older samples are dropped so that a long benchmark keeps its memory bounded.
constexpr std::size_t kept_samples = 180 * PipeWireRecorder::rate;
// A trim waits until 240 s are held and cuts back to 180 s, so the costly move of the kept samples
// happens about once a minute.
constexpr std::size_t trimmed_every = 60 * PipeWireRecorder::rate;

}  // namespace

PipeWireRecorder::PipeWireRecorder(std::string sink, unsigned quantum)
    : sink_(std::move(sink)), quantum_(quantum)
{
    samples_.reserve(kept_samples + trimmed_every);
}

PipeWireRecorder::~PipeWireRecorder()
{
    // The callback uses mutex_ and samples_, which are destroyed before stream_, so the stream has
    // to end first.
    stop();
}

bool PipeWireRecorder::start(std::string& error, double patience_seconds)
{
    PipeWireStream::Properties properties = latency_properties(quantum_);
    properties.insert(properties.end(), {{PW_KEY_TARGET_OBJECT, sink_},
                                         {PW_KEY_STREAM_CAPTURE_SINK, "true"},
                                         {PW_KEY_NODE_DONT_RECONNECT, "true"},
                                         {PW_KEY_MEDIA_ROLE, "Production"},
                                         {PW_KEY_NODE_NAME, "rt-monitor-recorder"}});
    stream_ =
        std::make_unique<PipeWireStream>(PipeWireStream::Direction::capture, std::move(properties),
                                         [this](float* samples, std::size_t frames, const pw_time& time) {
                                             take(samples, frames, time);
                                             return frames;
                                         });
    if (!stream_->start(error, patience_seconds)) {
        stream_.reset();
        return false;
    }
    std::unique_lock lock(mutex_);
    const double give_up = monotonic_now() + patience_seconds;
    while (stamps_.empty()) {
        if (stream_->failed() || monotonic_now() >= give_up) {
            error = "no samples from " + sink_ + "'s monitor";
            // take() may be waiting for mutex_ on the data thread; a stop that waits for that
            // callback while the lock is held would never return.
            lock.unlock();
            stop();
            return false;
        }
        // Short waits, because only take() notifies: a failed stream or the deadline is noticed by
        // looking again.
        grown_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
}

void PipeWireRecorder::stop()
{
    if (stream_) {
        stream_->stop();
        stream_.reset();
    }
}

bool PipeWireRecorder::failed() const
{
    return stream_ && stream_->failed();
}

void PipeWireRecorder::take(const float* samples, std::size_t frames, const pw_time& time)
{
    if (frames == 0 || time.rate.denom == 0) {
        return;
    }
    const double graph_tick = static_cast<double>(time.rate.num) / static_cast<double>(time.rate.denom);
    const auto quantum = static_cast<unsigned>(frames);
    const double now = 1e-9 * static_cast<double>(time.now);
    const double length = static_cast<double>(frames) / rate;
    // The cycle before this one (see the header): the latest report's, where
    // it came a cycle ago. The data thread alone writes last_report_.
    const double cycle_before =
        last_report_ < now && now - last_report_ < 1.5 * length ? last_report_ : now - length;
    last_report_ = now;
    double played = cycle_before -
                    (static_cast<double>(time.delay) + static_cast<double>(time.buffered)) * graph_tick -
                    static_cast<double>(time.queued) / rate;
    {
        std::lock_guard lock(mutex_);
        check_.quantum_min = check_.buffers == 0 ? quantum : std::min(check_.quantum_min, quantum);
        check_.quantum_max = std::max(check_.quantum_max, quantum);
        ++check_.buffers;
        if (!stamps_.empty()) {
            const Stamp& last = stamps_.back();
            // Where this buffer would start if it followed the recording without a break.
            const double expected = last.time + static_cast<double>(recorded_ - last.index) / rate;
            // Whole samples between the two: a start 5.33 ms late gives 256, one 100 samples early
            // gives -100, and jitter below half a sample gives 0.
            const double missing = std::round((played - expected) * rate);
            if (missing >= 1.0) {
                // Cycles this stream missed still take their place in time.
                samples_.insert(samples_.end(), static_cast<std::size_t>(missing), 0.0F);
                // The silence gets no stamp of its own; its times are counted on from the stamp
                // before it.
                recorded_ += static_cast<std::size_t>(missing);
                ++check_.gaps;
            }
            const double after_gap = expected + std::max(missing, 0.0) / rate;
            check_.deviation_max = std::max(check_.deviation_max, std::fabs(played - after_gap));
            if (missing <= -1.0) {
                // A buffer said to start before the last one ended: the time
                // it shares with that one is already recorded, so only what
                // lies after it is kept, and every sample keeps one place in
                // time (an excerpt maps its samples to time linearly).
                const auto overlap = std::min(frames, static_cast<std::size_t>(-missing));
                ++check_.overlaps;
                samples += overlap;
                frames -= overlap;
                // What is left starts where the recording ends. With 256 frames and an overlap of
                // 100, the last 156 are kept.
                played = expected;
                // Nothing new, so no stamp: two stamps must not share an index, as the searches
                // rely on both index and time rising.
                if (frames == 0) {
                    return;
                }
            }
        }
        stamps_.push_back({recorded_, played});
        samples_.insert(samples_.end(), samples, samples + frames);
        recorded_ += frames;
        if (samples_.size() >= kept_samples + trimmed_every) {
            const std::size_t drop = samples_.size() - kept_samples;
            samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
            base_ += drop;
            // If the cut falls inside a buffer, that buffer's stamp goes too, and its remaining
            // samples are timed by counting back from the first stamp kept.
            const auto first_kept = std::find_if(stamps_.begin(), stamps_.end(),
                                                 [&](const Stamp& stamp) { return stamp.index >= base_; });
            stamps_.erase(stamps_.begin(), first_kept);
        }
    }
    grown_.notify_all();
}

double PipeWireRecorder::time_of(std::size_t index) const
{
    // The stamp of the buffer that holds the sample.
    auto at = std::upper_bound(stamps_.begin(), stamps_.end(), index,
                               [](std::size_t i, const Stamp& stamp) { return i < stamp.index; });
    if (at != stamps_.begin()) {
        --at;
    }
    // Subtracted as doubles because the index may lie before the first stamp, where an unsigned
    // difference would wrap. Needs at least one stamp.
    return at->time + (static_cast<double>(index) - static_cast<double>(at->index)) / rate;
}

std::size_t PipeWireRecorder::sample_count() const
{
    std::lock_guard lock(mutex_);
    return recorded_;
}

std::optional<double> PipeWireRecorder::heard_until() const
{
    std::lock_guard lock(mutex_);
    if (stamps_.empty()) {
        return std::nullopt;
    }
    return time_of(recorded_);
}

Excerpt PipeWireRecorder::excerpt(double from, double to) const
{
    std::lock_guard lock(mutex_);
    Excerpt out;
    out.rate = rate;
    out.start = from;
    if (stamps_.empty() || recorded_ == base_) {
        return out;
    }
    const auto index_at = [&](double time) {
        // The first buffer that ends after `time`, and the first sample in it
        // at or after `time`.
        auto at = std::upper_bound(stamps_.begin(), stamps_.end(), time,
                                   [](double t, const Stamp& stamp) { return t < stamp.time; });
        if (at != stamps_.begin()) {
            --at;
        }
        // The small allowance keeps a time that falls on a sample from rounding up to the next:
        // 100.0000001 gives 100, while 44.3 gives 45.
        const double index = static_cast<double>(at->index) + std::ceil((time - at->time) * rate - 1e-6);
        // Clamped before the cast, since a negative double has no valid unsigned value; times
        // outside the recording give its nearest end.
        return static_cast<std::size_t>(
            std::clamp(index, static_cast<double>(base_), static_cast<double>(recorded_)));
    };
    const std::size_t first = index_at(from);
    // The sample at `to` is left out, and a `to` before `from` gives an empty excerpt.
    const std::size_t last = std::max(first, index_at(to));
    out.start = time_of(first);
    // The graph's clock and CLOCK_MONOTONIC may differ by a few hundred parts
    // per million, so a long excerpt gets the rate that its own ends show.
    const double last_time = time_of(last);
    // For example, 480000 samples over 10.002 s give a rate of about 47990.4. Excerpts under a
    // second keep the nominal rate.
    if (last - first >= rate && last_time > out.start) {
        out.rate = static_cast<double>(last - first) / (last_time - out.start);
    }
    out.samples.assign(samples_.begin() + static_cast<std::ptrdiff_t>(first - base_),
                       samples_.begin() + static_cast<std::ptrdiff_t>(last - base_));
    return out;
}

StampCheck PipeWireRecorder::stamp_check() const
{
    std::lock_guard lock(mutex_);
    return check_;
}

bool run_pipewire_tool(std::vector<std::string> words)
{
    if (const char* remote = std::getenv("RT_PIPEWIRE_REMOTE"); remote != nullptr && !words.empty()) {
        // The option goes right after the tool's name, ahead of its own arguments: "pw-cli info
        // all" becomes "pw-cli -r REMOTE info all".
        words.insert(words.begin() + 1, {"-r", remote});
    }
    return run_quietly(std::move(words));
}

std::unique_ptr<Listener> start_listener(std::string& error, unsigned pipewire_quantum)
{
    // The variable's presence decides, whatever its value. The quantum has no effect on the
    // PulseAudio recorder.
    if (pipewire_stack() != nullptr) {
        auto recorder = std::make_unique<PipeWireRecorder>("rt_sink", pipewire_quantum);
        return recorder->start(error) ? std::move(recorder) : nullptr;
    }
    auto recorder = std::make_unique<MonitorRecorder>();
    return recorder->start(error) ? std::move(recorder) : nullptr;
}

}  // namespace sound_support
