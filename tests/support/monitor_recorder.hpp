#pragma once
// Records what the private sound server's sink plays, from its monitor, and
// puts each sample on CLOCK_MONOTONIC at the moment the sink plays it.
//
// The server's own timing reports place the samples: the monitor hands a
// sample over before the sink plays it (the sink renders ahead by its
// latency), so the time of arrival is not the time it is heard. Each report
// gives, at one server instant, the monitor stream's write index, the sink's
// latency and the monitor's own latency; together they fix the play time of
// one index, and every other index follows at the sample rate.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/listener.hpp"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_source_output_info;

namespace sound_support {

// How well the timing reports agree with one another and with the arrival of
// the data; filled from every report the recorder used.
struct TimingCheck {
    std::size_t reports = 0;
    // Spread of the play time of index 0 over all reports (seconds).
    double origin_min = 0.0;
    double origin_max = 0.0;
    // Play time minus arrival time of the newest sample of each read,
    // smallest and largest (seconds): positive means heard after it arrived.
    double lead_min = 0.0;
    double lead_max = 0.0;
    double sink_latency_max = 0.0;
};

// One timing report: by it, sample `index` plays at `origin + index / rate`.
struct TimingReport {
    std::size_t index;
    double origin;
    double sink_latency;
};

class MonitorRecorder : public Listener {
public:
    static constexpr unsigned rate = 48000;

    explicit MonitorRecorder(std::string source = "rt_sink.monitor", double fragment_seconds = 0.001);
    ~MonitorRecorder() override;

    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    // Connects to the server named by PULSE_SERVER and waits until samples
    // flow with a timing report. On failure returns false and says why.
    bool start(std::string& error, double patience_seconds = 10.0);
    void stop();

    [[nodiscard]] std::size_t sample_count() const override;
    [[nodiscard]] std::optional<double> heard_until() const override;
    [[nodiscard]] bool failed() const override { return failed_.load(); }
    [[nodiscard]] Excerpt excerpt(double from, double to) const override;

    [[nodiscard]] TimingCheck timing_check() const;
    [[nodiscard]] std::vector<TimingReport> reports() const;
    // The server reported lost data (an overflow on the monitor stream).
    [[nodiscard]] bool overflowed() const { return overflows_.load() != 0; }

private:
    struct Report {
        std::size_t index;  // samples recorded when the report was made
        double origin;      // play time of index 0 by this report
        double sink_latency;
    };
    struct Arrival {
        std::size_t index;  // samples recorded after the read
        double time;        // when the read was taken
    };

    static void on_context_state(pa_context* context, void* self);
    static void on_stream_state(pa_stream* stream, void* self);
    static void on_read(pa_stream* stream, std::size_t bytes, void* self);
    static void on_timing(pa_stream* stream, int success, void* self);
    static void on_held_back(pa_context* context, const pa_source_output_info* info, int end, void* self);
    static void on_overflow(pa_stream* stream, void* self);

    void take_samples();
    void request_timing();
    [[nodiscard]] double origin_near(std::size_t index) const;  // with mutex_ held

    std::string source_;
    double fragment_seconds_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;

    // Written on the mainloop's thread, read by the tests.
    mutable std::mutex mutex_;
    mutable std::condition_variable grown_;
    std::vector<float> samples_;  // samples_[0] is sample number base_
    std::size_t base_ = 0;
    std::size_t recorded_ = 0;
    std::vector<Report> reports_;
    std::vector<Arrival> arrivals_;
    double sink_latency_max_ = 0.0;
    bool timing_pending_ = false;
    Report pending_{};  // a timing report waiting for the stream's own latency
    double last_request_ = 0.0;
    std::atomic<int> overflows_{0};
    std::atomic<bool> failed_{false};
};

// A run of sound: from the first to just past the last sample louder than
// the threshold, with no quiet gap longer than `max_gap` inside.
struct Segment {
    double onset;   // play time of the first loud sample
    double offset;  // play time just after the last loud sample
    std::size_t first;
    std::size_t last;  // one past the last loud sample

    [[nodiscard]] double length() const { return offset - onset; }
};

std::vector<Segment> find_segments(const Excerpt& excerpt, float threshold = 0.03F, double max_gap = 0.004,
                                   double min_length = 0.002);

// The fundamental frequency over a segment, from the rising zero crossings
// (with hysteresis, so a harmonic's ripple on the flat parts of a square
// wave does not count). Needs at least two rising crossings; 0 otherwise.
double fundamental_hz(const Excerpt& excerpt, const Segment& segment, float hysteresis = 0.03F);

// Root mean square of the samples that play between two times.
double rms(const Excerpt& excerpt, double from, double to);

// Watches the recording for the first sound that plays after `after` and
// returns its onset once `confirm` seconds of it have been heard, or nullopt
// when none comes within the patience. `idle` runs between looks (about a
// millisecond each); by default it sleeps. `noticed`, when given, gets the
// time the onset was recognised.
std::optional<double> wait_for_onset(const Listener& recorder, double after, double patience_seconds,
                                     const std::function<void()>& idle = {}, double* noticed = nullptr,
                                     float threshold = 0.03F, double confirm = 0.001);

}  // namespace sound_support
