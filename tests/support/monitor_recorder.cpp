/*
 * Records a PulseAudio source and works out when each sample plays on CLOCK_MONOTONIC.
 * PulseAudio's mainloop thread runs the callbacks: reads append samples and ask for timing, and
 * two replies in turn make one report, whose origin is the time at which sample 0 would have
 * played. Test threads read samples, reports and arrivals under `mutex_`, which the callbacks take
 * only briefly. start() must succeed before there is anything to hear. The functions at the end
 * look for sounds in an excerpt, measure their pitch and level, and wait for one to begin.
 */
#include "monitor_recorder.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

namespace sound_support {
namespace {

// One channel of floats, so a frame is a single sample.
constexpr std::size_t frame_bytes = sizeof(float);
constexpr double report_interval = 0.02;
// Reports on either side of an index that its play time is taken from.
constexpr std::size_t reports_per_side = 12;
// Older samples are dropped so that a long benchmark keeps its memory bounded.
constexpr std::size_t kept_samples = 180 * MonitorRecorder::rate;

double seconds(const struct timespec& t)
{
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double wall_now()
{
    struct timespec t {};
    clock_gettime(CLOCK_REALTIME, &t);
    return seconds(t);
}

// CLOCK_MONOTONIC minus CLOCK_REALTIME, read between two monotonic readings.
double monotonic_minus_wall()
{
    const double before = monotonic_now();
    const double wall = wall_now();
    const double after = monotonic_now();
    // The wall clock is read about halfway between the two monotonic readings, so their mean
    // cancels most of the time the calls take. With 10.000 and 10.002 around it, the wall reading
    // is paired with 10.001.
    return (before + after) / 2.0 - wall;
}

}  // namespace

MonitorRecorder::MonitorRecorder(std::string source, double fragment_seconds)
    : source_(std::move(source)), fragment_seconds_(fragment_seconds)
{
}

MonitorRecorder::~MonitorRecorder()
{
    stop();
}

// Connects, opens the record stream, then waits until both samples and a timing report are in, so
// that heard_until() has a value once this returns true. Each failure sets `error` and, where
// there is something to free, goes through stop(). The mainloop lock is released before that,
// because the mainloop must not be stopped by a thread that holds it.
bool MonitorRecorder::start(std::string& error, double patience_seconds)
{
    mainloop_ = pa_threaded_mainloop_new();
    if (mainloop_ == nullptr) {
        error = "cannot make a PulseAudio mainloop";
        return false;
    }
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "rt-monitor-recorder");
    if (context_ == nullptr) {
        error = "cannot make a PulseAudio context";
        stop();
        return false;
    }
    pa_context_set_state_callback(context_, on_context_state, this);
    // Taken before the thread starts, so that no state change can slip between a check below and
    // the wait that follows it.
    pa_threaded_mainloop_lock(mainloop_);
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
        pa_threaded_mainloop_unlock(mainloop_);
        error = "cannot start the PulseAudio mainloop";
        stop();
        return false;
    }
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        error = std::string("cannot connect to the sound server: ") + pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(mainloop_);
        stop();
        return false;
    }
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) {
            break;
        }
        if (!PA_CONTEXT_IS_GOOD(state)) {
            error = std::string("sound server connection failed: ") + pa_strerror(pa_context_errno(context_));
            pa_threaded_mainloop_unlock(mainloop_);
            stop();
            return false;
        }
        // Waiting gives up the lock while it sleeps; on_context_state signals each change and the
        // loop looks at the state again.
        pa_threaded_mainloop_wait(mainloop_);
    }

    const pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, rate, 1};
    stream_ = pa_stream_new(context_, "sink monitor", &sample_format, nullptr);
    if (stream_ == nullptr) {
        error = std::string("cannot make the record stream: ") + pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(mainloop_);
        stop();
        return false;
    }
    pa_stream_set_state_callback(stream_, on_stream_state, this);
    pa_stream_set_read_callback(stream_, on_read, this);
    pa_stream_set_overflow_callback(stream_, on_overflow, this);
    // For recording only maxlength and fragsize count; -1 leaves a value to the server. A fragment
    // of 0.01 s at 48000 samples a second is 480 frames, or 1920 bytes.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(std::lround(fragment_seconds_ * rate)) *
                          static_cast<std::uint32_t>(frame_bytes);
    // ADJUST_LATENCY lets the server set the device's latency to suit the fragment size, and
    // DONT_MOVE keeps the stream on the source it was opened for.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source_.c_str(), &attributes, flags) < 0) {
        error = std::string("cannot record ") + source_ + ": " + pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(mainloop_);
        stop();
        return false;
    }
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) {
            break;
        }
        if (!PA_STREAM_IS_GOOD(state)) {
            error = std::string("cannot record ") + source_ + ": " + pa_strerror(pa_context_errno(context_));
            pa_threaded_mainloop_unlock(mainloop_);
            stop();
            return false;
        }
        pa_threaded_mainloop_wait(mainloop_);
    }
    pa_threaded_mainloop_unlock(mainloop_);

    // A sink that was rendering far ahead before the monitor asked for a
    // short latency hands over nothing until that backlog has played.
    const double give_up = monotonic_now() + patience_seconds;
    std::unique_lock lock(mutex_);
    while (reports_.empty() || samples_.empty()) {
        if (failed_.load() || monotonic_now() >= give_up) {
            error = failed_.load() ? "the record stream failed" : "no samples with timing from the monitor";
            // stop() takes the mainloop lock, which a callback may hold while it waits for
            // `mutex_`; keeping `mutex_` here could block both threads for good.
            lock.unlock();
            stop();
            return false;
        }
        // The short timeout lets the deadline be checked even when nothing arrives, and shows a
        // failure in take_samples() that notified nobody.
        grown_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
}

// May be called more than once, as a null mainloop means there is nothing left to do. Callbacks
// are removed under the lock before the objects go, and the thread is stopped only after
// unlocking. Samples and reports stay, so a stopped recording can still be read.
void MonitorRecorder::stop()
{
    if (mainloop_ == nullptr) {
        return;
    }
    pa_threaded_mainloop_lock(mainloop_);
    if (stream_ != nullptr) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    pa_threaded_mainloop_unlock(mainloop_);
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
    mainloop_ = nullptr;
}

void MonitorRecorder::on_context_state(pa_context* /*context*/, void* self)
{
    auto* recorder = static_cast<MonitorRecorder*>(self);
    pa_threaded_mainloop_signal(recorder->mainloop_, 0);
}

void MonitorRecorder::on_stream_state(pa_stream* stream, void* self)
{
    auto* recorder = static_cast<MonitorRecorder*>(self);
    // Good means being created or ready, so a stream that ends also counts as failed. `grown_`
    // wakes a start() waiting for samples, the signal below one waiting for the stream.
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
        recorder->failed_.store(true);
        recorder->grown_.notify_all();
    }
    pa_threaded_mainloop_signal(recorder->mainloop_, 0);
}

void MonitorRecorder::on_overflow(pa_stream* /*stream*/, void* self)
{
    static_cast<MonitorRecorder*>(self)->overflows_.fetch_add(1);
}

void MonitorRecorder::on_read(pa_stream* /*stream*/, std::size_t /*bytes*/, void* self)
{
    static_cast<MonitorRecorder*>(self)->take_samples();
}

// Runs on the mainloop thread with its lock held, and empties the stream's queue before it asks
// for timing. The lock on `mutex_` is taken per fragment, so readers get in between.
void MonitorRecorder::take_samples()
{
    bool took = false;
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream_, &data, &bytes) < 0) {
            failed_.store(true);
            break;
        }
        // No bytes means the queue is empty, and there is then nothing to drop. Null data with a
        // byte count is a hole, handled below.
        if (bytes == 0) {
            break;
        }
        const std::size_t frames = bytes / frame_bytes;
        {
            std::lock_guard lock(mutex_);
            if (data == nullptr) {
                // A hole in the stream still takes its place in time.
                samples_.insert(samples_.end(), frames, 0.0F);
            } else {
                const auto* first = static_cast<const float*>(data);
                samples_.insert(samples_.end(), first, first + frames);
            }
            // `recorded_` counts every sample ever taken and `base_` is the index of the oldest
            // one kept, so `recorded_ - base_` equals samples_.size() whenever the lock is free.
            recorded_ += frames;
            // Trimming waits for a minute of surplus: at just over 240 s it cuts back to 180 s.
            // Erasing from the front moves all that is kept, so it should not happen on each read.
            if (samples_.size() > kept_samples + rate * 60) {
                const std::size_t drop = samples_.size() - kept_samples;
                samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
                base_ += drop;
            }
        }
        // The fragment's memory is gone after this, so the copy above has to come first.
        pa_stream_drop(stream_);
        took = true;
    }
    if (!took) {
        return;
    }
    const double now = monotonic_now();
    {
        std::lock_guard lock(mutex_);
        arrivals_.push_back({recorded_, now});
    }
    grown_.notify_all();
    // One request at a time, because `pending_` has room for a single unfinished report.
    if (!timing_pending_ && now - last_request_ >= report_interval) {
        request_timing();
    }
}

void MonitorRecorder::request_timing()
{
    pa_operation* operation = pa_stream_update_timing_info(stream_, on_timing, this);
    // Nothing was sent, so the pending flag stays clear and a later read tries again.
    if (operation == nullptr) {
        return;
    }
    timing_pending_ = true;
    last_request_ = monotonic_now();
    // This gives up only our reference; the request itself goes on and on_timing is still called.
    pa_operation_unref(operation);
}

// First half of a report: turns the server's timing into an origin and leaves it in `pending_` for
// on_held_back to finish. Timing that failed or whose write index is corrupt is dropped, and a
// later read asks again.
void MonitorRecorder::on_timing(pa_stream* stream, int success, void* self)
{
    auto* recorder = static_cast<MonitorRecorder*>(self);
    recorder->timing_pending_ = false;
    const pa_timing_info* info = success != 0 ? pa_stream_get_timing_info(stream) : nullptr;
    if (info == nullptr || info->write_index_corrupt != 0 || info->write_index < 0) {
        return;
    }
    // The newest sample in the server's queue for this stream left the sink
    // `source_usec` ago and the sink plays what it rendered then `sink_usec`
    // from the report's instant. Between the sink and this queue the monitor
    // holds back as much as the sink may rewind (up to its latency: seconds
    // on a sink left at its own), which the report leaves out; the record
    // stream's own latency, asked for next, says how much it holds.
    const double reported = static_cast<double>(info->timestamp.tv_sec) +
                            1e-6 * static_cast<double>(info->timestamp.tv_usec) + monotonic_minus_wall();
    const double sink_latency = 1e-6 * static_cast<double>(info->sink_usec);
    const double source_latency = 1e-6 * static_cast<double>(info->source_usec);
    const double written = static_cast<double>(info->write_index) / static_cast<double>(frame_bytes);
    // The newest sample's play time less its distance from sample 0. Reported at 100.0 s with
    // 48000 samples written at 48000 a second, a sink latency of 0.030 and a source latency of
    // 0.010, the origin is 100.0 + 0.030 - 0.010 - 1.0 = 99.020.
    recorder->pending_ = {static_cast<std::size_t>(written),
                          reported + sink_latency - source_latency - written / rate, sink_latency};
    pa_operation* operation = pa_context_get_source_output_info(
        recorder->context_, pa_stream_get_index(stream), on_held_back, recorder);
    if (operation != nullptr) {
        // Set again so that no new timing request overwrites `pending_` before the second answer
        // is in.
        recorder->timing_pending_ = true;
        pa_operation_unref(operation);
    }
}

// Called with the entry first and then once more with `end` set, or straight away with a negative
// `end` on an error. Only the entry makes a report, and only the end allows the next request.
void MonitorRecorder::on_held_back(pa_context* /*context*/, const pa_source_output_info* info, int end,
                                   void* self)
{
    auto* recorder = static_cast<MonitorRecorder*>(self);
    if (end != 0) {
        recorder->timing_pending_ = false;
        return;
    }
    if (info == nullptr) {
        return;
    }
    Report report = recorder->pending_;
    // What the monitor held back was rendered that much earlier, so it also plays earlier: 5 ms
    // held back moves an origin of 99.020 to 99.015.
    report.origin -= 1e-6 * static_cast<double>(info->buffer_usec);
    {
        std::lock_guard lock(recorder->mutex_);
        recorder->reports_.push_back(report);
    }
    recorder->grown_.notify_all();
}

// The caller holds `mutex_` and has checked that there is at least one report.
double MonitorRecorder::origin_near(std::size_t index) const
{
    // The reports are in index order; the median of those around `index`
    // rides over the odd report delayed between its parts.
    const auto at = std::lower_bound(reports_.begin(), reports_.end(), index,
                                     [](const Report& report, std::size_t i) { return report.index < i; });
    // Both ends are cut to the reports there are. An index past the last report uses the newest
    // twelve alone, while one in the middle uses up to 24.
    const auto from = at - std::min<std::ptrdiff_t>(at - reports_.begin(), reports_per_side);
    const auto to = at + std::min<std::ptrdiff_t>(reports_.end() - at, reports_per_side);
    std::vector<double> origins;
    for (auto report = from; report != to; ++report) {
        origins.push_back(report->origin);
    }
    if (origins.empty()) {
        return reports_.back().origin;
    }
    // Only the middle element needs to be in its sorted place. For an even number this takes the
    // upper of the two middle ones, the 13th of 24.
    std::nth_element(origins.begin(), origins.begin() + static_cast<std::ptrdiff_t>(origins.size() / 2),
                     origins.end());
    return origins[origins.size() / 2];
}

// Counts samples since the start, including those already dropped from memory.
std::size_t MonitorRecorder::sample_count() const
{
    std::lock_guard lock(mutex_);
    return recorded_;
}

std::optional<double> MonitorRecorder::heard_until() const
{
    std::lock_guard lock(mutex_);
    if (reports_.empty()) {
        return std::nullopt;
    }
    // As an index, `recorded_` is one past the newest sample, so this is the moment the recording
    // so far ends.
    return origin_near(recorded_) + static_cast<double>(recorded_) / rate;
}

Excerpt MonitorRecorder::excerpt(double from, double to) const
{
    std::lock_guard lock(mutex_);
    Excerpt out;
    out.rate = rate;
    out.start = from;
    // With no timing or no samples the excerpt is empty and starts at `from`.
    if (reports_.empty() || recorded_ == base_) {
        return out;
    }
    // Gives the first sample that plays at or after a time: with an origin of 99.0 and 48000
    // samples a second, 100.00001 falls at 48000.48 and becomes 48001. The final clamp keeps the
    // result among the samples still held, so times outside the recording give its edges.
    const auto index_at = [&](double time) {
        // Two steps: the second uses the reports around the first guess.
        double index = (time - reports_.back().origin) * rate;
        for (int step = 0; step < 2; ++step) {
            const auto near =
                static_cast<std::size_t>(std::clamp(index, 0.0, static_cast<double>(recorded_)));
            index = (time - origin_near(near)) * rate;
        }
        return static_cast<std::size_t>(
            std::clamp(std::ceil(index), static_cast<double>(base_), static_cast<double>(recorded_)));
    };
    const std::size_t first = index_at(from);
    // Never before `first`, even if `to` is earlier than `from`; the length below is unsigned and
    // would wrap.
    const std::size_t last = std::max(first, index_at(to));
    // The sink's clock and CLOCK_MONOTONIC differ by a few hundred parts per
    // million, so a long excerpt gets the rate that its own ends show.
    const double first_time = origin_near(first) + static_cast<double>(first) / rate;
    const double last_time = origin_near(last) + static_cast<double>(last) / rate;
    out.start = first_time;
    // 480000 samples that take 10.002 s give a rate of about 47990.4. Below one second the nominal
    // rate stays, since small differences between the two origins would weigh too much over so
    // short a stretch.
    if (last - first >= rate && last_time > first_time) {
        out.rate = static_cast<double>(last - first) / (last_time - first_time);
    }
    // `samples_[0]` has index `base_`, not 0, once old samples have been dropped.
    out.samples.assign(samples_.begin() + static_cast<std::ptrdiff_t>(first - base_),
                       samples_.begin() + static_cast<std::ptrdiff_t>(last - base_));
    return out;
}

std::vector<TimingReport> MonitorRecorder::reports() const
{
    std::lock_guard lock(mutex_);
    std::vector<TimingReport> out;
    out.reserve(reports_.size());
    for (const Report& report : reports_) {
        out.push_back({report.index, report.origin, report.sink_latency});
    }
    return out;
}

// Shows how far the origins spread and how long before its play time each batch arrived. A
// positive lead means that the samples were here before they were heard. Without reports no play
// time is known, so only the zero count is filled in.
TimingCheck MonitorRecorder::timing_check() const
{
    std::lock_guard lock(mutex_);
    TimingCheck check;
    check.reports = reports_.size();
    if (reports_.empty()) {
        return check;
    }
    check.origin_min = check.origin_max = reports_.front().origin;
    for (const Report& report : reports_) {
        check.origin_min = std::min(check.origin_min, report.origin);
        check.origin_max = std::max(check.origin_max, report.origin);
        check.sink_latency_max = std::max(check.sink_latency_max, report.sink_latency);
    }
    bool first = true;
    for (const Arrival& arrival : arrivals_) {
        const double heard = origin_near(arrival.index) + static_cast<double>(arrival.index) / rate;
        const double lead = heard - arrival.time;
        // The first lead is taken as it is, so that the starting values do not enter the minimum
        // and maximum.
        check.lead_min = first ? lead : std::min(check.lead_min, lead);
        check.lead_max = first ? lead : std::max(check.lead_max, lead);
        first = false;
    }
    return check;
}

// Joins loud samples into segments, bridging quiet stretches up to `max_gap` seconds, since a tone
// passes through zero in each period. With a gap of 192 samples, loud ones at 100, 150 and 400
// make [100, 151) and a new segment from 400. `last` is one past the last loud sample.
std::vector<Segment> find_segments(const Excerpt& excerpt, float threshold, double max_gap, double min_length)
{
    std::vector<Segment> segments;
    const auto gap = static_cast<std::size_t>(max_gap * excerpt.rate);
    const auto keep = [&](std::size_t first, std::size_t last) {
        const Segment segment{excerpt.time_of(static_cast<double>(first)),
                              excerpt.time_of(static_cast<double>(last)), first, last};
        if (segment.length() >= min_length) {
            segments.push_back(segment);
        }
    };
    bool open = false;
    std::size_t first = 0;
    std::size_t last_loud = 0;
    for (std::size_t i = 0; i < excerpt.samples.size(); ++i) {
        if (std::fabs(excerpt.samples[i]) <= threshold) {
            continue;
        }
        if (open && i - last_loud > gap) {
            keep(first, last_loud + 1);
            open = false;
        }
        if (!open) {
            open = true;
            first = i;
        }
        last_loud = i;
    }
    // A sound still going when the excerpt ends is closed at its last loud sample.
    if (open) {
        keep(first, last_loud + 1);
    }
    return segments;
}

// Measures pitch from the upward zero crossings inside the segment. A crossing counts only after
// the signal has gone below -hysteresis, so noise around zero is not taken for extra periods.
double fundamental_hz(const Excerpt& excerpt, const Segment& segment, float hysteresis)
{
    const auto& x = excerpt.samples;
    bool armed = false;
    std::size_t count = 0;
    double first_crossing = 0.0;
    double last_crossing = 0.0;
    // Starts at 1 at the earliest, because each step looks at the sample before.
    for (std::size_t i = std::max<std::size_t>(segment.first, 1); i < segment.last && i < x.size(); ++i) {
        if (x[i] < -hysteresis) {
            armed = true;
        }
        // The crossing is placed between the samples: -0.25 followed by 0.75 puts it a quarter of
        // a sample after the first.
        if (armed && x[i - 1] < 0.0F && x[i] >= 0.0F) {
            // Where the line between the two samples crosses zero.
            const double crossing = static_cast<double>(i - 1) +
                                    static_cast<double>(-x[i - 1]) / static_cast<double>(x[i] - x[i - 1]);
            if (count == 0) {
                first_crossing = crossing;
            }
            last_crossing = crossing;
            ++count;
            armed = false;
        }
    }
    if (count < 2 || last_crossing <= first_crossing) {
        return 0.0;
    }
    // There is one period fewer than crossings: 441 crossings spread over 48000 samples at 48000 a
    // second are 440 Hz.
    return static_cast<double>(count - 1) * excerpt.rate / (last_crossing - first_crossing);
}

double rms(const Excerpt& excerpt, double from, double to)
{
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < excerpt.samples.size(); ++i) {
        const double t = excerpt.time_of(static_cast<double>(i));
        // The end is left out, so adjoining ranges do not share a sample.
        if (t >= from && t < to) {
            sum += static_cast<double>(excerpt.samples[i]) * static_cast<double>(excerpt.samples[i]);
            ++count;
        }
    }
    return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
}

// Scans the recording as it grows and returns the play time of the first sound after `after`, or
// nullopt when patience runs out. `noticed`, if given, gets the time at which this function found
// it, which may differ from the onset.
std::optional<double> wait_for_onset(const Listener& recorder, double after, double patience_seconds,
                                     const std::function<void()>& idle, double* noticed, float threshold,
                                     double confirm)
{
    const double give_up = monotonic_now() + patience_seconds;
    double scan_from = after;
    while (monotonic_now() < give_up) {
        const std::optional<double> heard = recorder.heard_until();
        if (heard && *heard > scan_from) {
            const Excerpt excerpt = recorder.excerpt(scan_from, *heard);
            // A minimum length of 0 lets even one loud sample open a segment, and the front one is
            // the earliest.
            const auto segments = find_segments(excerpt, threshold, 0.004, 0.0);
            if (segments.empty()) {
                // Keep a little overlap: a sound may start in the last samples.
                scan_from = std::max(scan_from, *heard - 0.002);
            } else if (excerpt.end() - segments.front().onset >= confirm) {
                if (noticed != nullptr) {
                    *noticed = monotonic_now();
                }
                return segments.front().onset;
            }
        }
        // `idle` takes the place of the sleep and sets the pace of the loop; the deadline is
        // checked only after it returns.
        if (idle) {
            idle();
        } else {
            sleep_until(monotonic_now() + 0.001);
        }
    }
    return std::nullopt;
}

// The deadline is absolute, so sleeping again after a signal adds no delay, and a time already
// past returns at once. 12.25 becomes 12 s and 250000000 ns.
void sleep_until(double monotonic_seconds)
{
    struct timespec deadline {};
    const double whole = std::floor(monotonic_seconds);
    deadline.tv_sec = static_cast<time_t>(whole);
    deadline.tv_nsec = static_cast<long>((monotonic_seconds - whole) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace sound_support
