/*
 * Turns the record file that the card appends to into one sample buffer per run, and works out
 * from it what was heard and when. The queries that need current data lock mutex_, call refresh()
 * to take in the bytes added since the last call, and then compute from runs_ or writes_. Play
 * time is bounded by three things: the frames written, the frame at which the run ended, and the
 * present moment. The reading state is mutable because the queries are const.
 */
#include "support/card_recorder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "support/card/card_record.h"

namespace sound_support {

namespace {

constexpr double nanoseconds = 1e-9;

}  // namespace

double CardRun::end_time() const
{
    // With 1000 frames written and a stop at frame 600, the run ends at t0 + 600 / rate. Without a
    // t0 the result counts from zero and means nothing, so callers test t0 first.
    std::int64_t last = written;
    if (end_frame) {
        last = std::min(last, *end_frame);
    }
    return time_of(static_cast<double>(last));
}

CardRecorder::CardRecorder(std::string path) : path_(std::move(path)) {}

std::string CardRecorder::default_path()
{
    const char* path = std::getenv("RT_CARD_RECORD");
    return path != nullptr ? path : "";
}

// Needs mutex_ held. Bytes collect in pending_ and only whole records are parsed, so a record
// caught half written waits there for the next call.
void CardRecorder::refresh() const
{
    if (failed_) {
        return;
    }
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;  // the card has not been opened yet
    }
    char chunk[1 << 16];
    for (;;) {
        // The file is reopened on each call, so the position is kept in offset_ and given
        // explicitly.
        const ssize_t got = pread(fd, chunk, sizeof chunk, static_cast<off_t>(offset_));
        if (got < 0) {
            // A read error is final: later calls return at once. What was read before it is still
            // parsed below.
            failed_ = true;
            break;
        }
        if (got == 0) {
            break;
        }
        offset_ += static_cast<std::uint64_t>(got);
        pending_.insert(pending_.end(), chunk, chunk + got);
    }
    close(fd);

    std::size_t used = 0;
    while (pending_.size() - used >= sizeof(rt_card_record)) {
        rt_card_record header{};
        // Copied out because a record may begin at any byte of pending_, with no alignment for the
        // header.
        std::memcpy(&header, pending_.data() + used, sizeof header);
        const std::size_t size = sizeof header + header.count * sizeof(float);
        if (pending_.size() - used < size) {
            break;
        }
        CardRun& run = runs_[header.run];
        run.run = header.run;
        run.rate = header.rate;
        run.channels = header.channels;
        run.period_frames = header.period_frames;
        run.buffer_frames = header.buffer_frames;
        switch (header.kind) {
            case RT_CARD_START:
                run.t0 = nanoseconds * static_cast<double>(header.t0_ns);
                break;
            case RT_CARD_WRITE: {
                // The buffer only grows. After 1000 frames, a rewound write of 100 at frame 400
                // replaces 400 to 499 and sets written to 500; the old samples above stay, but
                // end_time() keeps them from counting.
                const auto first = static_cast<std::size_t>(header.first_frame);
                if (run.samples.size() < first + header.count) {
                    run.samples.resize(first + header.count);
                }
                std::memcpy(run.samples.data() + first, pending_.data() + used + sizeof header,
                            header.count * sizeof(float));
                // A rewind moves the client's position back: what was written
                // past the new end is written again or does not play.
                run.written = header.first_frame + header.count;
                writes_.push_back({nanoseconds * static_cast<double>(header.stamp_ns), header.run,
                                   header.first_frame, header.hw_frames, header.count, header.t0_ns != 0});
                break;
            }
            case RT_CARD_XRUN:
            case RT_CARD_STOP:
                // The card writes no stop record after an xrun, so the xrun flag is not cleared by
                // the stop that follows.
                run.end_frame = header.hw_frames;
                run.end_stamp = nanoseconds * static_cast<double>(header.stamp_ns);
                run.xrun = header.kind == RT_CARD_XRUN;
                break;
            default:
                break;
        }
        used += size;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
}

std::size_t CardRecorder::sample_count() const
{
    const std::lock_guard lock(mutex_);
    refresh();
    const double now = monotonic_now();
    std::size_t count = 0;
    for (const auto& [id, run] : runs_) {
        if (!run.t0) {
            continue;
        }
        // A run begun 0.25 s ago at 48000 Hz with 9600 frames written counts about 9600, not
        // 12000.
        const double until = std::min(now, run.end_time());
        if (until > *run.t0) {
            count += static_cast<std::size_t>(std::floor((until - *run.t0) * run.rate));
        }
    }
    return count;
}

std::optional<double> CardRecorder::heard_until() const
{
    const std::lock_guard lock(mutex_);
    refresh();
    const double now = monotonic_now();
    std::optional<double> heard;
    for (const auto& [id, run] : runs_) {
        if (!run.t0 || run.written == 0) {
            continue;
        }
        // While a run still has frames to play this is the present moment; afterwards it stays at
        // the run's end.
        const double until = std::min(now, run.end_time());
        if (until > *run.t0 && (!heard || until > *heard)) {
            heard = until;
        }
    }
    return heard;
}

Excerpt CardRecorder::excerpt(double from, double to) const
{
    const std::lock_guard lock(mutex_);
    refresh();
    std::vector<const CardRun*> started;
    for (const auto& [id, run] : runs_) {
        if (run.t0) {
            started.push_back(&run);
        }
    }
    std::sort(started.begin(), started.end(),
              [](const CardRun* a, const CardRun* b) { return *a->t0 < *b->t0; });
    Excerpt out;
    if (started.empty() || to <= from) {
        out.start = from;
        return out;
    }
    // The grid of the first run still playing at `from` (or the last one).
    const CardRun* grid = started.back();
    for (const CardRun* run : started) {
        if (run->end_time() > from) {
            grid = run;
            break;
        }
    }
    out.rate = grid->rate;
    // The small tolerance keeps a time that lies on a frame on it: 480.0000001 gives 480, not 481.
    const double first = std::ceil((from - *grid->t0) * grid->rate - 1e-6);
    out.start = grid->time_of(first);
    // Later samples may still be rewound and rewritten, so the excerpt stops at the present.
    to = std::min(to, monotonic_now());
    const auto count = static_cast<std::size_t>(std::max(0.0, std::ceil((to - out.start) * out.rate - 1e-6)));
    out.samples.assign(count, 0.0F);
    // Runs go in order of start, so where two overlap the later one wins. Times that no run covers
    // stay silent.
    for (const CardRun* run : started) {
        const double run_end = std::min(run->end_time(), to);
        if (run_end <= out.start) {
            continue;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const double t = out.time_of(static_cast<double>(i));
            // Half a frame early is allowed because the rounding below takes such a time to frame
            // 0.
            if (t < *run->t0 - 0.5 / run->rate || t >= run_end) {
                continue;
            }
            const auto frame = static_cast<std::int64_t>(std::llround((t - *run->t0) * run->rate));
            if (frame >= 0 && static_cast<std::size_t>(frame) < run->samples.size()) {
                out.samples[i] = run->samples[static_cast<std::size_t>(frame)];
            }
        }
    }
    return out;
}

bool CardRecorder::failed() const
{
    // Does not read the file: it tells how the latest refresh() went.
    const std::lock_guard lock(mutex_);
    return failed_;
}

std::vector<CardRun> CardRecorder::runs() const
{
    const std::lock_guard lock(mutex_);
    refresh();
    std::vector<CardRun> out;
    for (const auto& [id, run] : runs_) {
        out.push_back(run);
    }
    // Runs that never started are included, and sort first.
    std::sort(out.begin(), out.end(),
              [](const CardRun& a, const CardRun& b) { return a.t0.value_or(0.0) < b.t0.value_or(0.0); });
    return out;
}

std::vector<CardWrite> CardRecorder::writes() const
{
    const std::lock_guard lock(mutex_);
    refresh();
    return writes_;
}

}  // namespace sound_support
