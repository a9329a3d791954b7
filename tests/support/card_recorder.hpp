#pragma once
// Listens at the user-space sound card (card/rt_card.c): reads the record
// file the card appends to and puts each sample on CLOCK_MONOTONIC where the
// card played it, frame k of a run at the run's start plus k / rate. It asks
// no server and no stream when anything played: the card's position follows
// the clock, so what a sink, a stream or the program thinks of its latency
// has no say in it.
//
// A sample counts as heard once its play time has passed; until then a
// client may still rewind and write it again (the later write wins).
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/listener.hpp"

namespace sound_support {

// One write to the card, as the card stamped it.
struct CardWrite {
    double stamp;  // CLOCK_MONOTONIC when the client wrote it
    std::uint64_t run;
    std::int64_t first_frame;  // the client's position before the write
    std::int64_t hw_frames;    // frames played when it was written
    std::uint32_t count;
    bool started;  // the run was playing
};

// One run of the card, from a prepare to its stop or xrun.
struct CardRun {
    std::uint64_t run = 0;
    unsigned rate = 0;
    unsigned channels = 0;
    unsigned period_frames = 0;
    unsigned buffer_frames = 0;
    std::optional<double> t0;               // when frame 0 played
    std::optional<std::int64_t> end_frame;  // played no further (stop or xrun)
    std::optional<double> end_stamp;        // when the stop or xrun was seen
    bool xrun = false;
    std::vector<float> samples;  // by frame, first channel
    std::int64_t written = 0;    // frames written so far

    [[nodiscard]] double time_of(double frame) const { return t0.value_or(0.0) + frame / rate; }
    // Play time just past the last frame that plays, as far as known now.
    [[nodiscard]] double end_time() const;
};

class CardRecorder : public Listener {
public:
    // The card's record file; by default the one with-card.sh names in
    // RT_CARD_RECORD.
    explicit CardRecorder(std::string path = default_path());

    static std::string default_path();

    [[nodiscard]] std::size_t sample_count() const override;
    [[nodiscard]] std::optional<double> heard_until() const override;
    [[nodiscard]] Excerpt excerpt(double from, double to) const override;
    [[nodiscard]] bool failed() const override;

    [[nodiscard]] std::vector<CardRun> runs() const;
    [[nodiscard]] std::vector<CardWrite> writes() const;

private:
    void refresh() const;  // with mutex_ held

    std::string path_;
    mutable std::mutex mutex_;
    mutable std::uint64_t offset_ = 0;
    mutable std::vector<char> pending_;
    mutable std::map<std::uint64_t, CardRun> runs_;
    mutable std::vector<CardWrite> writes_;
    mutable bool failed_ = false;
};

}  // namespace sound_support
