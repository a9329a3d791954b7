// The user-space sound card (support/card/rt_card.c), held first against
// clients whose content and timing are known (aplay of a file of impulses,
// and a client of our own on alsa-lib), then used as the reference the real
// program is held against on each stack: ALSA with no server, PulseAudio's
// ALSA sink by timer and by interrupt, and PipeWire's ALSA sink node at
// forced quanta and rates. Run under tests/support/with-card.sh, which names
// the stack in RT_SOUND_STACK; a case for another stack skips.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/card_recorder.hpp"
#include "support/log_rows.hpp"
#include "support/monitor_recorder.hpp"
#include "support/pipewire_stream.hpp"
#include "support/pty_terminal.hpp"
#include "support/screen_texts.hpp"
#include "support/short_waits.hpp"
#include "support/temporary_directory.hpp"

namespace {

using namespace std::chrono_literals;
using sound_support::CardRecorder;
using sound_support::CardRun;
using sound_support::CardWrite;
using sound_support::monotonic_now;

std::string stack()
{
    const char* name = std::getenv("RT_SOUND_STACK");
    return name != nullptr ? name : "";
}

bool on_card_stack(const std::string& wanted)
{
    return stack() == "card-" + wanted;
}

// The runs the card made after `since` (a process that only probes the card
// prepares runs it never starts).
std::vector<CardRun> started_runs_since(const CardRecorder& card, double since)
{
    std::vector<CardRun> out;
    for (CardRun& run : card.runs()) {
        if (run.t0 && *run.t0 >= since) {
            out.push_back(std::move(run));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// aplay of a file of one-sample impulses at known frames.

struct FileFormat {
    const char* name;
    int wav_format;  // 1 integer PCM, 3 IEEE float
    int bits;
    int channels;
    int rate;
};

void put_le(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// A second of silence with an impulse of 0.5 on every channel at each frame.
std::string impulse_wav(const FileFormat& format, const std::vector<std::int64_t>& frames, std::int64_t total)
{
    const int frame_bytes = format.bits / 8 * format.channels;
    std::string data(static_cast<std::size_t>(total * frame_bytes), '\0');
    for (const std::int64_t frame : frames) {
        std::string sample;
        if (format.wav_format == 3) {
            const float half = 0.5F;
            std::uint32_t bits = 0;
            std::memcpy(&bits, &half, sizeof bits);
            put_le(sample, bits, 4);
        } else {
            put_le(sample, std::uint64_t{1} << (format.bits - 2), format.bits / 8);
        }
        for (int channel = 0; channel < format.channels; ++channel) {
            data.replace(static_cast<std::size_t>(frame * frame_bytes + channel * format.bits / 8),
                         sample.size(), sample);
        }
    }
    std::string out = "RIFF";
    put_le(out, 36 + data.size(), 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, static_cast<std::uint64_t>(format.wav_format), 2);
    put_le(out, static_cast<std::uint64_t>(format.channels), 2);
    put_le(out, static_cast<std::uint64_t>(format.rate), 4);
    put_le(out, static_cast<std::uint64_t>(format.rate) * static_cast<std::uint64_t>(frame_bytes), 4);
    put_le(out, static_cast<std::uint64_t>(frame_bytes), 2);
    put_le(out, static_cast<std::uint64_t>(format.bits), 2);
    out += "data";
    put_le(out, data.size(), 4);
    return out + data;
}

// Runs a command found on PATH; its wait status, or -1.
int run_command(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    return waitpid(child, &status, 0) == child ? status : -1;
}

class CardAgainstAplay : public testing::TestWithParam<FileFormat> {};

TEST_P(CardAgainstAplay, PlaysEachFrameAtItsTimeWithASteadyFillAndNoXrun)
{
    if (!on_card_stack("alsa")) {
        GTEST_SKIP() << "runs under with-card.sh alsa";
    }
    const FileFormat& format = GetParam();
    const std::int64_t total = format.rate;
    std::vector<std::int64_t> impulses;
    for (int i = 1; i <= 8; ++i) {
        impulses.push_back(i * format.rate / 9 + 37 * i);  // off any period boundary
    }
    const rt_test::TemporaryDirectory dir("rt-card-test");
    const std::string file = (dir.path() / "impulses.wav").string();
    std::ofstream(file, std::ios::binary) << impulse_wav(format, impulses, total);

    CardRecorder card;
    const double launched = monotonic_now();
    ASSERT_EQ(run_command({"aplay", "-q", "-D", "rtcard", file}), 0) << "aplay " << file;
    const double ended = monotonic_now();

    const std::vector<CardRun> runs = started_runs_since(card, launched);
    ASSERT_EQ(runs.size(), 1U);
    const CardRun& run = runs.front();
    EXPECT_EQ(run.rate, static_cast<unsigned>(format.rate));
    EXPECT_EQ(run.channels, static_cast<unsigned>(format.channels));
    EXPECT_FALSE(run.xrun);
    ASSERT_TRUE(run.end_frame && run.end_stamp);
    // aplay pads its last period with silence; a drain plays all of it.
    const std::int64_t period_frames = run.period_frames;
    const std::int64_t padded = (total + period_frames - 1) / period_frames * period_frames;
    EXPECT_EQ(*run.end_frame, padded) << "a drain plays every frame";
    const double last_plays = run.time_of(static_cast<double>(padded));
    std::cout << format.name << ": buffer " << run.buffer_frames << ", period " << run.period_frames
              << "; drained " << (*run.end_stamp - last_plays) * 1e3
              << " ms after the last frame played, aplay ended " << (ended - last_plays) * 1e3
              << " ms after it\n";
    // The drain's wakeup comes at the period boundary past the last frame.
    EXPECT_GE(*run.end_stamp, last_plays);
    EXPECT_LE(*run.end_stamp, last_plays + static_cast<double>(run.period_frames) / format.rate + 0.01);
    EXPECT_GT(*run.t0, launched);
    EXPECT_LT(last_plays, ended);

    // Each impulse, and nothing else, where its frame plays: as a listener
    // reads the card.
    const sound_support::Excerpt heard = card.excerpt(*run.t0 - 0.01, last_plays + 0.01);
    std::vector<double> onsets;
    for (std::size_t i = 0; i < heard.samples.size(); ++i) {
        if (std::fabs(heard.samples[i]) > 1e-6F) {
            EXPECT_NEAR(heard.samples[i], 0.5F, 1e-4F) << "sample " << i;
            onsets.push_back(heard.time_of(static_cast<double>(i)));
        }
    }
    ASSERT_EQ(onsets.size(), impulses.size());
    for (std::size_t i = 0; i < impulses.size(); ++i) {
        EXPECT_NEAR(onsets[i], run.time_of(static_cast<double>(impulses[i])), 1e-7) << "impulse " << i;
    }

    // aplay writes a period whenever one is free: once playing, the fill
    // before each write stays within a period (and the wakeup's lateness)
    // of the whole buffer.
    double fill_min = 1e9;
    double fill_max = -1e9;
    for (const CardWrite& write : card.writes()) {
        if (write.run != run.run || !write.started) {
            continue;
        }
        const auto fill = static_cast<double>(write.first_frame - write.hw_frames);
        fill_min = std::min(fill_min, fill);
        fill_max = std::max(fill_max, fill);
    }
    const double buffer = run.buffer_frames;
    const double period = run.period_frames;
    std::cout << format.name << ": fill before each write " << fill_min << " to " << fill_max << " frames\n";
    // aplay writes a period whenever one is free: a card that counts played
    // frames too fast or too slow drifts from there, and on a busy machine
    // aplay itself may come some milliseconds late, but not a period more.
    EXPECT_LE(fill_max, buffer - period);
    EXPECT_GE(fill_min, buffer - 2 * period);
}

INSTANTIATE_TEST_SUITE_P(Formats, CardAgainstAplay,
                         testing::Values(FileFormat{"S16_stereo_48k", 1, 16, 2, 48000},
                                         FileFormat{"S32_mono_44k1", 1, 32, 1, 44100},
                                         FileFormat{"FLOAT_stereo_96k", 3, 32, 2, 96000}),
                         [](const testing::TestParamInfo<FileFormat>& param) {
                             return std::string(param.param.name);
                         });

// ---------------------------------------------------------------------------
// A client of our own on alsa-lib: position, delay, wakeups, xrun, rewind.

class CardClient : public testing::Test {
protected:
    static constexpr unsigned rate = 48000;
    static constexpr snd_pcm_uframes_t buffer = 4800;
    static constexpr snd_pcm_uframes_t period = 1200;

    void SetUp() override
    {
        if (!on_card_stack("alsa")) {
            GTEST_SKIP() << "runs under with-card.sh alsa";
        }
        ASSERT_EQ(snd_pcm_open(&pcm_, "rtcard", SND_PCM_STREAM_PLAYBACK, 0), 0);
        snd_pcm_hw_params_t* hw = nullptr;
        snd_pcm_hw_params_alloca(&hw);
        snd_pcm_uframes_t buffer_size = buffer;
        snd_pcm_uframes_t period_size = period;
        ASSERT_GE(snd_pcm_hw_params_any(pcm_, hw), 0);
        ASSERT_EQ(snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
        ASSERT_EQ(snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16_LE), 0);
        ASSERT_EQ(snd_pcm_hw_params_set_channels(pcm_, hw, 2), 0);
        ASSERT_EQ(snd_pcm_hw_params_set_rate(pcm_, hw, rate, 0), 0);
        ASSERT_EQ(snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period_size, nullptr), 0);
        ASSERT_EQ(snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer_size), 0);
        ASSERT_EQ(snd_pcm_hw_params(pcm_, hw), 0);
        ASSERT_EQ(buffer_size, buffer);
        ASSERT_EQ(period_size, period);
        snd_pcm_sw_params_t* sw = nullptr;
        snd_pcm_sw_params_alloca(&sw);
        snd_pcm_uframes_t boundary = 0;
        ASSERT_EQ(snd_pcm_sw_params_current(pcm_, sw), 0);
        ASSERT_EQ(snd_pcm_sw_params_get_boundary(sw, &boundary), 0);
        ASSERT_EQ(snd_pcm_sw_params_set_start_threshold(pcm_, sw, boundary), 0);  // started by hand
        ASSERT_EQ(snd_pcm_sw_params_set_avail_min(pcm_, sw, period), 0);
        ASSERT_EQ(snd_pcm_sw_params(pcm_, sw), 0);
    }

    void TearDown() override
    {
        if (pcm_ != nullptr) {
            snd_pcm_close(pcm_);
        }
    }

    snd_pcm_sframes_t write(snd_pcm_uframes_t frames, std::int16_t value = 0)
    {
        std::vector<std::int16_t> samples(frames * 2, value);
        return snd_pcm_writei(pcm_, samples.data(), frames);
    }

    // Starts the card and returns its run as the card recorded it, with the
    // test's own clock read either side of the start.
    CardRun start(double& before, double& after)
    {
        before = monotonic_now();
        EXPECT_EQ(snd_pcm_start(pcm_), 0);
        after = monotonic_now();
        const auto runs = started_runs_since(card_, before);
        return runs.empty() ? CardRun{} : runs.back();
    }

    snd_pcm_t* pcm_ = nullptr;
    CardRecorder card_;
};

TEST_F(CardClient, PositionDelayAndWakeupsFollowTheClockFromTheStart)
{
    ASSERT_EQ(write(buffer), static_cast<snd_pcm_sframes_t>(buffer));
    double before = 0.0;
    double after = 0.0;
    const CardRun run = start(before, after);
    ASSERT_TRUE(run.t0);
    EXPECT_GE(*run.t0, before);
    EXPECT_LE(*run.t0, after);
    auto written = static_cast<double>(buffer);
    for (int n = 1; n <= 8; ++n) {
        ASSERT_GE(snd_pcm_wait(pcm_, 1000), 1);
        const double woke = monotonic_now();
        // The buffer was full: a period is free at each period boundary.
        const double boundary = run.time_of(static_cast<double>(n * period));
        std::cout << "wakeup " << n << ": " << (woke - boundary) * 1e3 << " ms after its period boundary\n";
        EXPECT_GE(woke, boundary);
        // A card that wakes its client a period late, or never before the
        // buffer's end, is wrong; a busy machine may keep the test from
        // running for some milliseconds after a wake-up on time.
        EXPECT_LT(woke, boundary + 0.5 * static_cast<double>(period) / rate);
        const double asked = monotonic_now();
        snd_pcm_sframes_t delay = 0;
        ASSERT_EQ(snd_pcm_delay(pcm_, &delay), 0);
        const double answered = monotonic_now();
        // What has played, by the delay, lies within the frames that began
        // playing while it was asked.
        const double played = written - static_cast<double>(delay);
        EXPECT_GE(played, std::floor((asked - *run.t0) * rate)) << "wakeup " << n;
        EXPECT_LE(played, std::floor((answered - *run.t0) * rate)) << "wakeup " << n;
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
        EXPECT_GE(avail, static_cast<snd_pcm_sframes_t>(period));
        EXPECT_LT(avail, static_cast<snd_pcm_sframes_t>(2 * period));
        ASSERT_EQ(write(period), static_cast<snd_pcm_sframes_t>(period));
        written += static_cast<double>(period);
    }
    EXPECT_EQ(snd_pcm_state(pcm_), SND_PCM_STATE_RUNNING);
}

TEST_F(CardClient, AStarvedCardXrunsWhereTheWrittenFramesEnd)
{
    ASSERT_EQ(write(2 * period), static_cast<snd_pcm_sframes_t>(2 * period));
    double before = 0.0;
    double after = 0.0;
    const CardRun started = start(before, after);
    ASSERT_TRUE(started.t0);
    std::this_thread::sleep_for(100ms);  // twice what was written
    EXPECT_EQ(write(period), -EPIPE);
    EXPECT_EQ(snd_pcm_state(pcm_), SND_PCM_STATE_XRUN);
    const auto runs = started_runs_since(card_, before);
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_TRUE(runs.front().xrun);
    ASSERT_TRUE(runs.front().end_frame);
    EXPECT_EQ(*runs.front().end_frame, static_cast<std::int64_t>(2 * period));
    // Nothing is heard past the frames written.
    EXPECT_NEAR(runs.front().end_time(), *started.t0 + 2.0 * period / rate, 1e-9);
    // After a prepare it plays again, as a new run.
    ASSERT_EQ(snd_pcm_prepare(pcm_), 0);
    ASSERT_EQ(write(period), static_cast<snd_pcm_sframes_t>(period));
    ASSERT_EQ(snd_pcm_start(pcm_), 0);
    EXPECT_EQ(started_runs_since(card_, before).size(), 2U);
}

TEST_F(CardClient, ARewrittenFrameIsHeardAsTheLaterWrite)
{
    ASSERT_EQ(write(buffer, 1000), static_cast<snd_pcm_sframes_t>(buffer));
    double before = 0.0;
    double after = 0.0;
    const CardRun run = start(before, after);
    ASSERT_TRUE(run.t0);
    const snd_pcm_sframes_t back = snd_pcm_rewind(pcm_, 2 * period);
    ASSERT_EQ(back, static_cast<snd_pcm_sframes_t>(2 * period));
    ASSERT_EQ(write(2 * period, 0), static_cast<snd_pcm_sframes_t>(2 * period));
    std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(buffer) / rate + 0.01));
    snd_pcm_drop(pcm_);
    const sound_support::Excerpt heard = card_.excerpt(*run.t0, run.time_of(static_cast<double>(buffer)));
    ASSERT_EQ(heard.samples.size(), buffer);
    const float first = 1000.0F / 32768.0F;
    EXPECT_FLOAT_EQ(heard.samples[0], first);
    EXPECT_FLOAT_EQ(heard.samples[buffer - 2 * period - 1], first);
    EXPECT_FLOAT_EQ(heard.samples[buffer - 2 * period], 0.0F);
    EXPECT_FLOAT_EQ(heard.samples[buffer - 1], 0.0F);
}

// ---------------------------------------------------------------------------
// What PipeWire's report leaves out at small quanta.

// At quanta below 256 frames PipeWire's ALSA sink reports to its streams a
// delay of exactly one quantum from the cycle's instant, whatever the device
// holds, and what the card holds when the sink writes a cycle wanders. Seen
// at 48 kHz over runs of 80 impulses from a test stream, each placed by its
// own cycle's report: at 32 frames the card held 13 to 113 frames (0.27 to
// 2.35 ms) and the impulses were heard -0.35 to +1.76 ms from where the
// report placed them; at 64 frames 43 to 128 frames, -0.32 to +1.38 ms; at
// 128 and 256 within 13 frames of a quantum, -0.04 to +0.23 ms. Each error was
// what the card held less one quantum, plus the 0.01 to 0.1 ms from the
// cycle's instant to the sink's write. The fill rises by a quantum or more at
// once, a second or a few apart, and drains over a second or two, so no
// stream, the program's or a test's, is placed better than that by the
// report; a test at such a quantum takes the card's fill out of each error.
// The smallest quantum at which the card holds what the report counts.
constexpr long first_quantum_reported_as_held = 256;

std::optional<long> forced_small_quantum()
{
    const char* quantum = std::getenv("RT_CARD_QUANTUM");
    if (!on_card_stack("pipewire") || quantum == nullptr) {
        return std::nullopt;
    }
    const long frames = std::strtol(quantum, nullptr, 10);
    if (frames <= 0 || frames >= first_quantum_reported_as_held) {
        return std::nullopt;
    }
    return frames;
}

// How much more than one quantum the card held when the sink wrote the
// cycle whose frame played at `onset` (negative when less): how much later
// than PipeWire's report at a small quantum places it that frame is heard.
// Nothing when no write holds the frame.
std::optional<double> held_past_one_quantum(const CardRecorder& card, double onset, long quantum)
{
    const std::vector<CardRun> runs = card.runs();
    const std::vector<CardWrite> writes = card.writes();
    for (const CardRun& run : runs) {
        if (!run.t0 || run.rate == 0 || onset < *run.t0) {
            continue;
        }
        const auto frame = static_cast<std::int64_t>(std::floor((onset - *run.t0) * run.rate + 0.5));
        for (std::size_t i = 0; i < writes.size(); ++i) {
            const CardWrite& write = writes[i];
            if (write.run != run.run || frame < write.first_frame ||
                frame >= write.first_frame + static_cast<std::int64_t>(write.count)) {
                continue;
            }
            // A cycle that meets the end of the card's ring is written in two
            // parts, one after the other: its first frame is in the first.
            std::size_t start = i;
            while (start > 0 && writes[start - 1].run == run.run &&
                   writes[start - 1].first_frame + writes[start - 1].count == writes[start].first_frame &&
                   writes[start].stamp - writes[start - 1].stamp < 1e-4 &&
                   frame - writes[start - 1].first_frame < quantum) {
                --start;
            }
            const auto held = static_cast<double>(writes[start].first_frame - writes[start].hw_frames);
            return (held - static_cast<double>(quantum)) / run.rate;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// A client's one-sample impulses, each placed by the client's own stream's
// account of when it plays, heard at the card where that account says: on
// PulseAudio by the stream's latency just before the write, on PipeWire by
// the cycle's timing report (its instant, the delay to the device, and what
// the stream holds), and below 256 frames later by what the card held past
// the quantum that report counts.

// The card's runs, for a message.
std::string runs_told(const CardRecorder& card)
{
    std::ostringstream out;
    for (const CardRun& run : card.runs()) {
        out << "\n  run " << std::hex << run.run << std::dec << ": " << run.rate << " Hz, " << run.channels
            << " ch, period " << run.period_frames << ", buffer " << run.buffer_frames << ", written "
            << run.written;
        if (run.t0) {
            out << ", started at " << *run.t0;
        }
        if (run.end_frame) {
            out << (run.xrun ? ", xrun" : ", stopped") << " at frame " << *run.end_frame;
        }
    }
    return out.str();
}

constexpr std::size_t impulse_count = 8;

// The card's impulses (one sample above half scale) after `from`.
std::vector<double> impulses_heard(const CardRecorder& card, double from, double to)
{
    card.wait_until_heard(to, 5.0);
    const sound_support::Excerpt heard = card.excerpt(from, to);
    std::vector<double> out;
    for (std::size_t i = 0; i < heard.samples.size(); ++i) {
        if (heard.samples[i] > 0.5F) {
            out.push_back(heard.time_of(static_cast<double>(i)));
        }
    }
    return out;
}

// Each impulse within a millisecond of where its client placed it, the
// median within half of one: a client's account of its stream is less exact
// than the card (an interrupt-driven sink's latency is read between its
// period wakeups and is some tenths of a millisecond off).
void expect_heard_where_placed(const std::vector<double>& placed, const std::vector<double>& heard)
{
    ASSERT_EQ(heard.size(), placed.size());
    std::vector<double> offs;
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const double off = heard[i] - placed[i];
        std::cout << stack() << " impulse " << i << ": heard " << off * 1e3
                  << " ms after its client placed it\n";
        EXPECT_LT(std::fabs(off), 0.001) << "impulse " << i;
        offs.push_back(off);
    }
    std::sort(offs.begin(), offs.end());
    const double median = (offs[(offs.size() - 1) / 2] + offs[offs.size() / 2]) / 2.0;
    std::cout << stack() << ": impulses heard a median " << median * 1e3 << " ms after they were placed\n";
    EXPECT_LT(std::fabs(median), 0.0005);
}

TEST(ImpulseAtTheCard, PlaysWherePulseAudiosStreamLatencyPlacesIt)
{
    if (!on_card_stack("pulse-tsched") && !on_card_stack("pulse-irq")) {
        GTEST_SKIP() << "runs under with-card.sh pulse-tsched or pulse-irq";
    }
#ifdef SANITIZED_PROGRAM
    // The client places each impulse by a latency query's round trip, which
    // a sanitized client on a busy machine makes milliseconds late; the card
    // is held to the server's account in the release build.
    GTEST_SKIP() << "a sanitized client's latency queries come too late to place an impulse";
#endif
    const pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, 48000, 1};
    const std::size_t chunk = 480;  // 10 ms
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(4 * chunk * sizeof(float));
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "card impulse test", PA_STREAM_PLAYBACK, "rt_card", "impulses",
                                      &sample_format, nullptr, &attributes, &error);
    ASSERT_NE(stream, nullptr) << pa_strerror(error);
    const CardRecorder card;
    std::vector<float> samples(chunk, 0.0F);
    std::vector<double> placed;
    const double began = monotonic_now();
    // The stream's latency reports settle over its first second or so (its
    // first impulses were heard up to 2.5 ms off on a busy machine, drawing
    // nearer each time): an impulse every 0.15 s from the first second on.
    for (std::size_t n = 0; n < 100 + 15 * impulse_count; ++n) {
        const bool impulse = n >= 100 && n % 15 == 10 && placed.size() < impulse_count;
        samples[0] = impulse ? 0.9F : 0.0F;
        if (impulse) {
            const pa_usec_t latency = pa_simple_get_latency(stream, &error);
            placed.push_back(monotonic_now() + 1e-6 * static_cast<double>(latency));
        }
        ASSERT_EQ(pa_simple_write(stream, samples.data(), samples.size() * sizeof(float), &error), 0)
            << pa_strerror(error);
    }
    ASSERT_EQ(pa_simple_drain(stream, &error), 0) << pa_strerror(error);
    pa_simple_free(stream);
    expect_heard_where_placed(placed, impulses_heard(card, began, monotonic_now()));
}

TEST(ImpulseAtTheCard, PlaysWherePipeWiresTimingReportPlacesIt)
{
    if (!on_card_stack("pipewire")) {
        GTEST_SKIP() << "runs under with-card.sh pipewire";
    }
    if (const char* graph_rate = std::getenv("RT_CARD_GRAPH_RATE");
        graph_rate != nullptr && *graph_rate != '\0' && std::string(graph_rate) != "48000") {
        GTEST_SKIP() << "the player's 48 kHz stream is resampled to the graph's " << graph_rate
                     << " Hz: no impulse stays one sample";
    }
    std::array<double, impulse_count> placed{};
    std::atomic<std::size_t> count{0};
    std::size_t frame = 0;
    // The sink's rate follows the card through a loop that settles within
    // a second or two of the node resuming (its reports are up to a
    // millisecond off before, at the smallest quanta); the program's tone
    // comes two seconds at least into its wait.
    const std::size_t first = 120000;
    const std::size_t every = 7213;  // at every phase of a cycle
    sound_support::PipeWireStream player(
        sound_support::PipeWireStream::Direction::playback, {{"node.target", "rt_card"}},
        [&](float* samples, std::size_t frames, const pw_time& time) {
            const double delay = static_cast<double>(time.delay) * static_cast<double>(time.rate.num) /
                                 static_cast<double>(time.rate.denom);
            const double first_plays =
                1e-9 * static_cast<double>(time.now) + delay +
                static_cast<double>(time.buffered + time.queued) / sound_support::PipeWireStream::rate;
            for (std::size_t i = 0; i < frames; ++i, ++frame) {
                const bool impulse = frame >= first && (frame - first) % every == 0 &&
                                     count.load(std::memory_order_relaxed) < impulse_count;
                samples[i] = impulse ? 0.9F : 0.0F;
                if (impulse) {
                    const std::size_t n = count.load(std::memory_order_relaxed);
                    placed[n] = first_plays + static_cast<double>(i) / sound_support::PipeWireStream::rate;
                    count.store(n + 1, std::memory_order_release);
                }
            }
            return frames;
        });
    const CardRecorder card;
    const double began = monotonic_now();
    std::string error;
    ASSERT_TRUE(player.start(error)) << error;
    const double give_up = monotonic_now() + 10.0;
    while (count.load(std::memory_order_acquire) < impulse_count && monotonic_now() < give_up) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);
    player.stop();
    ASSERT_EQ(count.load(std::memory_order_acquire), impulse_count);
    std::cout << "the card's runs:" << runs_told(card) << "\n";
    const std::vector<double> heard = impulses_heard(card, began, monotonic_now());
    std::vector<double> expected(placed.begin(), placed.end());
    if (const std::optional<long> quantum = forced_small_quantum();
        quantum && heard.size() == expected.size()) {
        // Where the report places it, and later by what the card held past
        // the quantum the report counts.
        for (std::size_t i = 0; i < heard.size(); ++i) {
            const std::optional<double> past = held_past_one_quantum(card, heard[i], *quantum);
            ASSERT_TRUE(past) << "impulse " << i << ": no write of the card holds it";
            std::cout << "impulse " << i << ": the card held " << *past * 1e3
                      << " ms past the reported quantum\n";
            expected[i] += *past;
        }
    }
    expect_heard_where_placed(expected, heard);
}

// ---------------------------------------------------------------------------
// The real program at the card.

// What a key takes through the pseudo-terminal to a reader that stamps it as
// it returns from its read, from just before it is written: the median over
// presses at uneven pauses.
double key_delay_through_the_pty()
{
    rt_test::PtyTerminal reader({.program = RT_KEY_STAMP_BINARY});
    if (!reader.wait_for("ready", 5s)) {
        throw std::runtime_error("the key stamper did not start");
    }
    std::vector<double> delays;
    std::size_t offset = 0;
    for (int i = 0; i < 25; ++i) {
        reader.pump(std::chrono::milliseconds(20 + (i * 7) % 23));
        const double sent = monotonic_now();
        reader.send("k");
        const auto at = reader.wait_for("stamp ", 2s, offset);
        if (!at || !reader.wait_for("\r\n", 2s, *at)) {
            throw std::runtime_error("no stamp from the key stamper");
        }
        offset = *at + 6;
        delays.push_back(std::strtod(reader.raw().c_str() + *at + 6, nullptr) - sent);
    }
    reader.send("q");
    reader.wait_exit(2s);
    std::sort(delays.begin(), delays.end());
    return delays[delays.size() / 2];
}

struct LoggedRow {
    std::string outcome;
    double milliseconds = 0.0;
};

std::vector<LoggedRow> read_log(const std::string& path)
{
    std::vector<LoggedRow> rows;
    for (const std::vector<std::string>& fields : rt_test::log_rows(path)) {
        if (fields.size() >= 4) {
            rows.push_back({fields[1], std::strtod(fields[3].c_str(), nullptr)});
        }
    }
    return rows;
}

// The bounds hold the release build to a fraction of the smallest cycle. A
// sanitized program runs several times slower, and so does this sanitized
// test: a single trial's stamp may wander by some milliseconds on a busy
// machine, and the key's own write takes longer. The median is held to
// what still tells a cycle of 64 frames or more.
#ifdef SANITIZED_PROGRAM
constexpr double trial_error_bound_ms = 5.0;
constexpr double median_error_bound_ms = 1.0;
constexpr double key_write_patience = 0.005;
#else
constexpr double trial_error_bound_ms = 1.0;
constexpr double median_error_bound_ms = 0.25;
constexpr double key_write_patience = 0.0005;
#endif
// Through PipeWire's ALSA plugin the program's stream is PortAudio's at
// 44.1 kHz, resampled to the graph's 48 kHz, and the plugin's delay leaves
// the resampler's out (32 frames, 0.73 ms): the log is long by 0.9 to 1.4 ms
// there in most trials, and in about one in five by 3.5 to 7.6 ms. There a
// trial is held within 10 ms, which still tells a cycle of 1024 frames
// (21 ms), and the median within 3 ms.
constexpr double alsa_plugin_trial_error_bound_ms = trial_error_bound_ms + 9.0;
constexpr double alsa_plugin_median_error_bound_ms = median_error_bound_ms + 2.75;

// The key stops the tone: what the card plays after it is the key's passage
// through the pty, the program's write-ahead and what the sink can no longer
// take back. A tone that plays out the program's queue instead goes on for a
// tenth of a second or more. A sink on period interrupts (with-card.sh
// pulse-irq: 4 x 25 ms) has handed the card its whole buffer.
constexpr double tone_end_window = 0.3;
constexpr double tone_end_bound = 0.030;
constexpr double interrupt_sink_depth = 0.100;

TEST(ProgramAtTheCard, TheLogIsTheKeyLessTheOnsetTheCardPlayed)
{
    if (stack().rfind("card-", 0) != 0) {
        GTEST_SKIP() << "runs under with-card.sh";
    }
    const double key_delay = key_delay_through_the_pty();
    std::cout << stack() << ": a key takes " << key_delay * 1e3 << " ms through the pty (median)\n";

    const rt_test::TemporaryDirectory dir("rt-card-test");
    const std::string log = (dir.path() / "results.csv").string();
    const std::vector<double> delays = {0.213, 0.287, 0.341, 0.259};
    auto environment = rt_test::short_wait_environment(static_cast<int>(delays.size()));
    rt_test::PtyTerminal child({.program = REACTION_TIMER_BINARY,
                                .arguments = {"--log", log},
                                .environment = environment,
                                .unset_environment = {"SSH_CONNECTION"}});
    const CardRecorder card;
    const std::optional<long> small_quantum = forced_small_quantum();
    std::vector<double> onsets;  // as the card played them
    std::vector<double> heard;   // key minus onset, as the subject did it
    std::vector<bool> uncertain;
    std::vector<double> gaps;  // the onset after the random wait's end
    std::size_t offset = 0;
    for (std::size_t i = 0; i < delays.size(); ++i) {
        const auto screen = child.wait_for(rt_test::wait_prompt, 10s, offset);
        ASSERT_TRUE(screen) << "trial " << i << ": no first screen";
        offset = *screen;
        double noticed = 0.0;
        const auto onset = sound_support::wait_for_onset(
            // The wait is two seconds at least: what plays in its first
            // second is the tail of the last trial's tone on a sink that
            // plays out its buffer.
            card, child.time_of(*screen) + 1.0, 12.0, [&] { child.pump(std::chrono::microseconds(200)); },
            &noticed);
        ASSERT_TRUE(onset) << "trial " << i << ": no tone at the card; its runs: " << runs_told(card);
        // The wait is whole seconds from the first screen: what the onset
        // came after them is the gap in which a key counts as early.
        const double since_screen = *onset - child.time_of(*screen);
        gaps.push_back(since_screen - std::floor(since_screen));
        ASSERT_LT(noticed, *onset + delays[i]) << "trial " << i << ": the tone was heard too late to answer";
        sound_support::sleep_until(*onset + delays[i]);
        // The key's time is read just before it is written; a write that
        // took long (this process descheduled) leaves it uncertain.
        const double key_at = monotonic_now();
        const double written = child.send(" ");
        onsets.push_back(*onset);
        heard.push_back(key_at - *onset);
        uncertain.push_back(written - key_at > key_write_patience);
        ASSERT_TRUE(child.wait_for(rt_test::quit_text, 5s, offset)) << "trial " << i;
        offset = *child.wait_for(rt_test::quit_text, 1s, offset);
        child.pump(std::chrono::milliseconds(50 + 37 * static_cast<int>(i)));
        child.send(i + 1 < delays.size() ? "n" : "\x1b");
    }
    ASSERT_TRUE(child.wait_exit(5s));
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        std::cout << stack() << " trial " << i << ": the tone heard " << gaps[i] * 1e3
                  << " ms after the wait\n";
    }
    for (std::size_t i = 0; i < onsets.size(); ++i) {
        const double key_at = onsets[i] + heard[i];
        const sound_support::Excerpt sound = card.excerpt(onsets[i], key_at + tone_end_window);
        const std::vector<sound_support::Segment> segments = sound_support::find_segments(sound);
        ASSERT_FALSE(segments.empty()) << "trial " << i;
        const double tone_end = segments.back().offset - key_at;
        std::cout << stack() << " trial " << i << ": the tone heard until " << tone_end * 1e3
                  << " ms after the key\n";
        const double bound = tone_end_bound + (on_card_stack("pulse-irq") ? interrupt_sink_depth : 0.0);
        EXPECT_LT(tone_end, bound) << "trial " << i << ": the tone went on after the key";
    }
    if (stack() == "card-alsa") {
        // With no server the program sets the device's queue itself: short
        // enough that the tone follows the wait closely, and never starved.
        for (std::size_t i = 0; i < gaps.size(); ++i) {
            EXPECT_LT(gaps[i], 0.040) << "trial " << i;
        }
        for (const CardRun& run : card.runs()) {
            EXPECT_FALSE(run.xrun) << "the card starved; its runs: " << runs_told(card);
        }
    }
    const std::vector<LoggedRow> rows = read_log(log);
    ASSERT_EQ(rows.size(), delays.size());
    const bool through_alsa_plugin = stack() == "card-pipewire-alsa";
    const double trial_bound = through_alsa_plugin ? alsa_plugin_trial_error_bound_ms : trial_error_bound_ms;
    const double median_bound =
        through_alsa_plugin ? alsa_plugin_median_error_bound_ms : median_error_bound_ms;
    std::vector<double> errors;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].outcome, "reaction") << "trial " << i;
        double error = rows[i].milliseconds - (heard[i] + key_delay) * 1e3;
        std::cout << stack() << " trial " << i << ": logged " << rows[i].milliseconds << " ms, the key "
                  << heard[i] * 1e3 << " ms after the card's onset; error " << error << " ms";
        if (small_quantum) {
            // Held to what PipeWire's report told it: the card's onset less
            // what the card held past the reported quantum.
            const std::optional<double> past = held_past_one_quantum(card, onsets[i], *small_quantum);
            ASSERT_TRUE(past) << "trial " << i << ": no write of the card holds its onset";
            error -= *past * 1e3;
            std::cout << "; the card held " << *past * 1e3 << " ms past the reported quantum: " << error
                      << " ms off the report";
        }
        std::cout << (uncertain[i] ? " (its write took long: not counted)" : "") << "\n";
        if (uncertain[i]) {
            continue;
        }
        errors.push_back(error);
        // One graph cycle at the smallest quantum (32 frames at 48 kHz) is
        // 0.67 ms: a trial off by more than a millisecond is wrong.
        EXPECT_LT(std::fabs(error), trial_bound) << "trial " << i;
    }
    ASSERT_GE(errors.size(), 2U) << "too few keys written on time";
    std::sort(errors.begin(), errors.end());
    const double median = (errors[(errors.size() - 1) / 2] + errors[errors.size() / 2]) / 2.0;
    std::cout << stack() << ": median error " << median << " ms\n";
    EXPECT_LT(std::fabs(median), median_bound);
}

// ---------------------------------------------------------------------------
// A sink idle at its own latency: a timer-scheduled ALSA sink with no client
// fills the device up to two seconds ahead, and the first client of a server
// just started finds it so. Another client joins at a low latency a moment
// before the program (or none does); the first tone and the buzz of a key
// early in the wait come as soon as the sink can play them. A sink that can
// rewind takes back what it wrote ahead; on a device that allows no rewinds
// (with-card.sh --no-rewind) what the card held when the sound was asked for
// plays out first, and the sound follows it as closely as it follows the
// wait's end elsewhere.

bool card_takes_nothing_back()
{
    return std::getenv("RT_CARD_NO_REWIND") != nullptr;
}

// Another client playing silence at a latency of 5 ms, as a desktop's sound
// effects or a call may; stopped at the end.
class JoiningClient {
public:
    JoiningClient()
    {
        std::vector<std::string> arguments = {"pacat",        "--raw",        "--format=s16le",
                                              "--rate=48000", "--channels=2", "--latency-msec=5",
                                              "/dev/zero"};
        std::vector<char*> argv;
        argv.reserve(arguments.size() + 1);
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
    }
    ~JoiningClient()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    JoiningClient(const JoiningClient&) = delete;
    JoiningClient& operator=(const JoiningClient&) = delete;

    // Started and still playing (it ends only when told to).
    [[nodiscard]] bool playing()
    {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) != 0) {
            pid_ = -1;  // ended, and reaped
        }
        return pid_ > 0;
    }

private:
    pid_t pid_ = -1;
};

// Frames of the card that were written again after `since`: what a sink
// took back by rewinding.
std::int64_t rewritten_frames(const CardRecorder& card, double since)
{
    std::int64_t frames = 0;
    std::map<std::uint64_t, std::int64_t> written_to;
    for (const CardWrite& write : card.writes()) {
        std::int64_t& end = written_to[write.run];
        const std::int64_t write_end = write.first_frame + static_cast<std::int64_t>(write.count);
        if (write.stamp >= since && write.first_frame < end) {
            frames += std::min(end, write_end) - write.first_frame;
        }
        end = std::max(end, write_end);
    }
    return frames;
}

// When what the card had been written by `at` has all played, in the run
// playing then; `at` itself when no run was.
double held_until(const CardRecorder& card, double at)
{
    double until = at;
    for (const CardRun& run : card.runs()) {
        if (!run.t0 || *run.t0 > at || (run.end_stamp && *run.end_stamp < at)) {
            continue;
        }
        std::int64_t end = 0;
        for (const CardWrite& write : card.writes()) {
            if (write.run == run.run && write.stamp <= at) {
                end = std::max(end, write.first_frame + static_cast<std::int64_t>(write.count));
            }
        }
        until = std::max(until, run.time_of(static_cast<double>(end)));
    }
    return until;
}

struct IdleSinkCase {
    const char* name;
    bool joined;                          // another client joins 0.3 s before the program
    std::optional<double> key_into_wait;  // an early key, else the tone
    bool after_a_trial = false;           // in the second trial, after 3 s at the quit prompt
};

class IdleSinkAtTheCard : public testing::TestWithParam<IdleSinkCase> {};

#ifdef SANITIZED_PROGRAM
constexpr double sound_due_within = 0.040;
#else
constexpr double sound_due_within = 0.020;
#endif

TEST_P(IdleSinkAtTheCard, TheSoundFollowsWhatTheSinkCannotTakeBack)
{
    if (!on_card_stack("pulse-tsched") && !on_card_stack("pulse-irq") && !on_card_stack("pipewire")) {
        GTEST_SKIP() << "runs under with-card.sh pulse-tsched, pulse-irq or pipewire";
    }
    const IdleSinkCase& c = GetParam();
    const CardRecorder card;
    const double began = monotonic_now();
    std::optional<JoiningClient> other;
    if (c.joined) {
        other.emplace();
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(other->playing()) << "pacat did not start or ended";
    }
    rt_test::PtyTerminal child({.program = REACTION_TIMER_BINARY,
                                .environment = rt_test::first_wait_environment(2),
                                .unset_environment = {"SSH_CONNECTION"}});
    std::size_t offset = 0;
    auto screen = child.wait_for(rt_test::wait_prompt, 10s, offset);
    ASSERT_TRUE(screen) << "no first screen";
    offset = *screen;
    if (c.after_a_trial) {
        const auto tone =
            sound_support::wait_for_onset(card, child.time_of(*screen) + 1.0, 12.0, [&] { child.pump(1ms); });
        ASSERT_TRUE(tone) << "no first tone at the card";
        sound_support::sleep_until(*tone + 0.3);
        child.send(" ");
        const auto prompt = child.wait_for(rt_test::quit_text, 5s, offset);
        ASSERT_TRUE(prompt) << "no quit prompt";
        offset = *prompt;
        // The stream closes; the sink, idle again, writes ahead as before.
        child.pump(3s);
        child.send("n");
        screen = child.wait_for(rt_test::wait_prompt, 10s, offset);
        ASSERT_TRUE(screen) << "no second screen";
        offset = *screen;
    }
    const double screen_at = child.time_of(*screen);
    // When the sound was asked for, and when it came at the card.
    double asked = 0.0;
    std::optional<double> onset;
    if (c.key_into_wait) {
        sound_support::sleep_until(screen_at + *c.key_into_wait);
        const double key_at = child.send("x");
        const auto fool = child.wait_for("Fool!", 5s, offset);
        ASSERT_TRUE(fool) << "no \"Fool!\"";
        asked = child.time_of(*fool);
        onset = sound_support::wait_for_onset(card, key_at, 5.0, [&] { child.pump(1ms); });
        ASSERT_TRUE(onset) << "no buzz at the card; its runs: " << runs_told(card)
                           << (child.raw().find('\a') != std::string::npos ? "; the bell rang" : "");
    } else {
        // The wait is two seconds from the first screen.
        asked = screen_at + 2.0;
        onset = sound_support::wait_for_onset(card, screen_at + 1.0, 12.0,
                                              [&] { child.pump(std::chrono::microseconds(200)); });
        ASSERT_TRUE(onset) << "no tone at the card; its runs: " << runs_told(card);
        child.send(" ");
    }
    const double held = held_until(card, asked);
    const std::int64_t rewritten = rewritten_frames(card, began);
    std::cout << stack() << (card_takes_nothing_back() ? " (no rewinds)" : "") << ", " << c.name << ": "
              << (c.key_into_wait ? "the buzz heard " : "the tone heard ") << (*onset - asked) * 1e3
              << " ms after it was asked for; the card then held " << std::max(held - asked, 0.0) * 1e3
              << " ms more, the sound came " << (*onset - std::max(held, asked)) * 1e3
              << " ms after that; the sink rewrote " << rewritten << " frames of the card\n";
    EXPECT_TRUE(child.wait_for(rt_test::quit_text, 10s, offset)) << "no quit prompt";
    child.send("\x1b");
    EXPECT_TRUE(child.wait_exit(5s));

    // The instrument first: PulseAudio's sink on the card takes back what
    // it wrote ahead, unless the card is told to refuse.
    if (card_takes_nothing_back()) {
        EXPECT_EQ(rewritten, 0) << "the card took frames back";
    } else if (on_card_stack("pulse-tsched")) {
        EXPECT_GT(rewritten, 0) << "the sink never rewound: nothing here tests what a rewind takes back";
    }
    // A sink that can rewind plays the sound as if it had written nothing
    // ahead; on a card that cannot, nothing is heard before what it held.
    // The sink by interrupts may have taken its whole latency (with-card.sh's
    // 4 x 25 ms) ahead of what it plays, and each sound is placed past that.
    const double fixed_latency = on_card_stack("pulse-irq") ? 0.100 : 0.0;
    const double earliest = (card_takes_nothing_back() ? std::max(held, asked) : asked) + fixed_latency;
    EXPECT_GE(*onset, asked - 0.001) << "heard before it was asked for";
    EXPECT_LE(*onset - earliest, sound_due_within);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdleSinkAtTheCard,
    testing::Values(IdleSinkCase{"JoinedTone", true, std::nullopt},
                    IdleSinkCase{"JoinedKeyAt50ms", true, 0.05}, IdleSinkCase{"JoinedKeyAt1300ms", true, 1.3},
                    IdleSinkCase{"AloneTone", false, std::nullopt},
                    IdleSinkCase{"AloneKeyAt50ms", false, 0.05}, IdleSinkCase{"AloneKeyAt1300ms", false, 1.3},
                    IdleSinkCase{"AfterATrialKeyAt50ms", false, 0.05, true}),
    [](const testing::TestParamInfo<IdleSinkCase>& param) { return std::string(param.param.name); });

}  // namespace
