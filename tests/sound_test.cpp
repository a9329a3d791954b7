// What the real program plays, heard on the private sound server's sink
// through its monitor (run under tests/support/with-sound-server.sh, or
// tests/support/with-pipewire.sh), and what it does with no sound server at
// all.
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/monitor_recorder.hpp"
#include "support/pipewire_recorder.hpp"
#include "support/pty_terminal.hpp"
#include "support/short_waits.hpp"

namespace {

using sound_support::Excerpt;
using sound_support::Listener;
using sound_support::MonitorRecorder;
using sound_support::monotonic_now;
using namespace std::chrono_literals;
using rt_test::PtyTerminal;

constexpr char first_screen[] = "Press any key when you hear a sound.";
constexpr char result_prefix[] = "Your Speed is ";
constexpr char quit_prompt[] = "Press <Esc> to quit, other to continue...";
constexpr double tone_rms = 0.15;  // the program's square wave at full level
constexpr double silent_rms = 0.003;

// One recording for the whole run: a new one waits for the sink's backlog
// to play out (about two seconds) before it hears anything. Under
// with-pipewire.sh it is a native PipeWire capture stream: PipeWire's
// PulseAudio server places samples milliseconds off.
std::unique_ptr<Listener>& shared_recorder()
{
    static std::unique_ptr<Listener> shared;
    return shared;
}

const Listener& recorder()
{
    auto& shared = shared_recorder();
    if (!shared) {
        std::string error;
        shared = sound_support::start_listener(error);
        if (!shared) {
            throw std::runtime_error(
                "cannot record the sound server's monitor (is the test run by "
                "with-sound-server.sh or with-pipewire.sh?): " +
                error);
        }
    }
    return *shared;
}

class StopRecording : public ::testing::Environment {
public:
    void TearDown() override { shared_recorder().reset(); }
};

[[maybe_unused]] const ::testing::Environment* const stop_recording =
    ::testing::AddGlobalTestEnvironment(new StopRecording);

// The program, started at a calendar time whose first six trials wait the
// least (13 s in all rather than 33 on average).
PtyTerminal::Options program(std::vector<std::pair<std::string, std::string>> environment = {})
{
    static const auto short_waits = rt_test::short_wait_environment(6);
    environment.insert(environment.begin(), short_waits.begin(), short_waits.end());
    // SSH_CONNECTION from the environment the tests run in would add a bell.
    return {.program = REACTION_TIMER_BINARY,
            .environment = std::move(environment),
            .unset_environment = {"SSH_CONNECTION"}};
}

// The time the program's first screen of a trial was read, at or after `from`.
std::optional<double> first_screen_at(PtyTerminal& child, std::size_t& offset)
{
    const auto at = child.wait_for(first_screen, 10s, offset);
    if (!at) {
        return std::nullopt;
    }
    offset = *at;
    return child.time_of(*at + std::strlen(first_screen) - 1);
}

std::optional<double> read_result(PtyTerminal& child, std::size_t& offset)
{
    const auto at = child.wait_for(result_prefix, 5s, offset);
    if (!at || !child.wait_for(" second.", 5s, *at)) {
        return std::nullopt;
    }
    offset = *at;
    return std::strtod(child.raw().c_str() + *at + std::strlen(result_prefix), nullptr);
}

bool ends_cleanly_on_escape(PtyTerminal& child, std::size_t offset)
{
    if (!child.wait_for(quit_prompt, 5s, offset)) {
        return false;
    }
    child.send("\x1b");
    const auto status = child.wait_exit(5s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// ---------------------------------------------------------------------------
// The recorder's clock itself: a tone placed by a playback stream of our own,
// whose position in time the server reports through that stream's latency,
// must be heard on the monitor where that stream says it plays.

TEST(MonitorClock, HearsAToneWhereThePlaybackStreamPlacedIt)
{
    const auto& monitor = dynamic_cast<const MonitorRecorder&>(recorder());
    const pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, MonitorRecorder::rate, 1};
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = 480 * sizeof(float);  // 10 ms
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    std::unique_ptr<pa_simple, decltype(&pa_simple_free)> player(
        pa_simple_new(nullptr, "rt-sound-test", PA_STREAM_PLAYBACK, "rt_sink", "placed bursts",
                      &sample_format, nullptr, &attributes, &error),
        pa_simple_free);
    ASSERT_TRUE(player) << pa_strerror(error);

    // 5 ms chunks: silence, with a 5 ms burst every 250 ms.
    constexpr std::size_t chunk = 240;
    std::vector<float> samples(chunk);
    std::vector<double> placed;
    const double start = monotonic_now();
    for (int n = 0; n < 400; ++n) {
        const bool burst = n % 50 == 25;
        for (std::size_t i = 0; i < chunk; ++i) {
            samples[i] = burst ? (i / 8 % 2 == 0 ? 0.15F : -0.15F) : 0.0F;
        }
        ASSERT_EQ(pa_simple_write(player.get(), samples.data(), chunk * sizeof(float), &error), 0)
            << pa_strerror(error);
        if (burst) {
            // The stream's latency is the time until its last written sample
            // plays; the burst began one chunk before that sample.
            const double written = monotonic_now();
            const pa_usec_t latency = pa_simple_get_latency(player.get(), &error);
            ASSERT_NE(latency, static_cast<pa_usec_t>(-1)) << pa_strerror(error);
            placed.push_back(written + 1e-6 * static_cast<double>(latency) -
                             static_cast<double>(chunk) / MonitorRecorder::rate);
        }
    }
    ASSERT_EQ(pa_simple_drain(player.get(), &error), 0) << pa_strerror(error);
    ASSERT_TRUE(monitor.wait_until_heard(monotonic_now() + 0.05, 2.0));

    const Excerpt heard = monitor.excerpt(start, monotonic_now());
    const auto bursts = sound_support::find_segments(heard);
    ASSERT_EQ(bursts.size(), placed.size());
    for (std::size_t i = 0; i < bursts.size(); ++i) {
        const double off = bursts[i].onset - placed[i];
        std::cout << "burst " << i << ": heard " << off * 1e3 << " ms from where its stream placed it\n";
        EXPECT_LT(std::fabs(off), 0.001) << "burst " << i;
        EXPECT_NEAR(bursts[i].length(), 0.005, 0.0003) << "burst " << i;
    }

    // Nothing can be heard before the sink rendered it: a sample's play time
    // is at most the sink's latency after it reached us.
    const sound_support::TimingCheck check = monitor.timing_check();
    std::cout << "monitor: sink latency <= " << check.sink_latency_max * 1e3 << " ms, heard minus arrival "
              << check.lead_min * 1e3 << ".." << check.lead_max * 1e3 << " ms\n";
    EXPECT_LE(check.lead_max, check.sink_latency_max + 0.0005);
    EXPECT_FALSE(monitor.overflowed());
}

// ---------------------------------------------------------------------------
// Reaction trials: one program run, a trial per kind of key, each key typed a
// known time after the heard onset.

struct HeardTrial {
    std::string key;
    double delay = 0.0;
    double onset = 0.0;
    double key_at = 0.0;
    std::optional<double> printed;
    Excerpt sound;  // from just before the onset to well after the key
};

struct TrialRun {
    std::vector<HeardTrial> trials;
    std::string output;
    bool clean_exit = false;
    std::string failure;
};

const TrialRun& trial_run()
{
    static const TrialRun run = [] {
        TrialRun made;
        const Listener& monitor = recorder();
        PtyTerminal child(program());
        const struct {
            const char* name;
            const char* bytes;
            double delay;
        } keys[] = {{"space", " ", 0.23},  {"letter", "q", 0.31}, {"arrow", "\x1b[B", 0.27},
                    {"esc", "\x1b", 0.19}, {"enter", "\r", 0.35}, {"digit", "7", 0.21}};
        std::size_t offset = 0;
        for (const auto& key : keys) {
            HeardTrial trial;
            trial.key = key.name;
            trial.delay = key.delay;
            const auto screen = first_screen_at(child, offset);
            if (!screen) {
                made.failure = "no first screen before the " + trial.key + " trial";
                return made;
            }
            const auto onset =
                sound_support::wait_for_onset(monitor, *screen, 12.0, [&] { child.pump(1ms); });
            if (!onset) {
                made.failure = "no tone heard in the " + trial.key + " trial";
                return made;
            }
            trial.onset = *onset;
            sound_support::sleep_until(*onset + key.delay);
            trial.key_at = monotonic_now();
            child.send(key.bytes);
            trial.printed = read_result(child, offset);
            monitor.wait_until_heard(trial.key_at + 0.3, 2.0);
            trial.sound = monitor.excerpt(trial.onset - 0.01, trial.key_at + 0.3);
            made.trials.push_back(std::move(trial));
            if (!child.wait_for(quit_prompt, 5s, offset)) {
                made.failure = "no quit prompt after the " + std::string(key.name) + " trial";
                return made;
            }
            if (&key != &keys[std::size(keys) - 1]) {
                child.send("n");
            }
        }
        made.clean_exit = ends_cleanly_on_escape(child, offset);
        made.output = child.raw();
        return made;
    }();
    return run;
}

class ReactionTrials : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(trial_run().failure, "");
        ASSERT_EQ(trial_run().trials.size(), 6U);
    }
};

TEST_F(ReactionTrials, ToneIs3000HzWithinOnePercent)
{
    for (const HeardTrial& trial : trial_run().trials) {
        const auto segments = sound_support::find_segments(trial.sound);
        ASSERT_FALSE(segments.empty()) << trial.key;
        const double hz = sound_support::fundamental_hz(trial.sound, segments.front());
        std::cout << trial.key << " trial: tone at " << hz << " Hz\n";
        EXPECT_NEAR(hz, 3000.0, 30.0) << trial.key;
        EXPECT_NEAR(sound_support::rms(trial.sound, trial.onset, trial.key_at), tone_rms, 0.02) << trial.key;
    }
}

TEST_F(ReactionTrials, ToneSoundsWithoutBreakUntilTheKey)
{
    for (const HeardTrial& trial : trial_run().trials) {
        const auto segments = sound_support::find_segments(trial.sound);
        ASSERT_FALSE(segments.empty()) << trial.key;
        EXPECT_NEAR(segments.front().onset, trial.onset, 5e-4) << trial.key;
        EXPECT_GE(segments.front().offset, trial.key_at) << trial.key << ": a gap or an early end";
    }
}

TEST_F(ReactionTrials, ToneStopsOnTheReactionKey)
{
    for (const HeardTrial& trial : trial_run().trials) {
        const auto segments = sound_support::find_segments(trial.sound);
        ASSERT_FALSE(segments.empty()) << trial.key;
        std::cout << trial.key << " trial: tone heard until " << (segments.back().offset - trial.key_at) * 1e3
                  << " ms after the key\n";
        EXPECT_LT(sound_support::rms(trial.sound, trial.key_at + 0.1, trial.key_at + 0.3), silent_rms)
            << trial.key << ": still sounding 100 ms after the key";
        EXPECT_EQ(segments.size(), 1U) << trial.key << ": sound again after the tone";
    }
}

TEST_F(ReactionTrials, PrintedTimeIsFromTheHeardOnsetToTheKey)
{
    double error_sum = 0.0;
    for (const HeardTrial& trial : trial_run().trials) {
        ASSERT_TRUE(trial.printed) << trial.key << ": no result line";
        const double heard = trial.key_at - trial.onset;
        std::cout << trial.key << " trial: printed " << *trial.printed << " s, key " << heard * 1e3
                  << " ms after the heard onset\n";
        // Each clock reading is truncated to hundredths, so the printed
        // figure may be up to 10 ms either side; 15 ms more is allowed.
        EXPECT_NEAR(*trial.printed, heard, 0.025) << trial.key;
        error_sum += *trial.printed - heard;
    }
    // The delays are whole hundredths, so a clock started at the onset prints
    // each delay itself, give or take a hundredth where a reading falls next
    // to a boundary; a clock started milliseconds off the onset moves them all.
    const double mean_error = error_sum / static_cast<double>(trial_run().trials.size());
    std::cout << "mean error " << mean_error * 1e3 << " ms\n";
    EXPECT_LT(std::fabs(mean_error), 0.005);
}

TEST_F(ReactionTrials, NoBellWhenTheToneCanBePlayed)
{
    EXPECT_EQ(trial_run().output.find('\a'), std::string::npos);
}

TEST_F(ReactionTrials, EscAtTheQuitPromptEndsTheProgram)
{
    EXPECT_TRUE(trial_run().clean_exit);
}

// ---------------------------------------------------------------------------

TEST(Buzz, AnEarlyKeyBuzzes50HzForFiveSeconds)
{
    const Listener& monitor = recorder();
    PtyTerminal child(program());
    std::size_t offset = 0;
    const auto screen = first_screen_at(child, offset);
    ASSERT_TRUE(screen);
    child.pump(500ms);  // well inside the wait of at least two seconds
    const double key_at = child.send("x");
    ASSERT_TRUE(child.wait_for("Fool!", 5s, offset));
    const auto onset = sound_support::wait_for_onset(monitor, key_at, 5.0, [&] { child.pump(1ms); });
    ASSERT_TRUE(onset) << "no buzz heard";
    ASSERT_TRUE(monitor.wait_until_heard(*onset + 5.5, 8.0));
    const Excerpt heard = monitor.excerpt(*onset - 0.01, *onset + 5.5);
    const auto segments = sound_support::find_segments(heard);
    ASSERT_EQ(segments.size(), 1U) << "the buzz broke up or something else sounded";
    const double hz = sound_support::fundamental_hz(heard, segments.front());
    std::cout << "buzz: " << hz << " Hz for " << segments.front().length() * 1e3 << " ms, starting "
              << (*onset - key_at) * 1e3 << " ms after the key\n";
    EXPECT_NEAR(hz, 50.0, 0.5);
    // The buzz's end is heard one output latency after it is switched off.
    EXPECT_NEAR(segments.front().length(), 5.0, 0.04);
    EXPECT_TRUE(ends_cleanly_on_escape(child, offset));
}

TEST(Bell, OverSshTheBellRingsAsTheToneStarts)
{
    const Listener& monitor = recorder();
    PtyTerminal child(program({{"SSH_CONNECTION", "192.0.2.1 40000 192.0.2.2 22"}}));
    std::size_t offset = 0;
    const auto screen = first_screen_at(child, offset);
    ASSERT_TRUE(screen);
    const auto onset = sound_support::wait_for_onset(monitor, *screen, 12.0, [&] { child.pump(1ms); });
    ASSERT_TRUE(onset) << "no tone heard";
    const auto bell = child.wait_for("\a", 1s, offset);
    ASSERT_TRUE(bell) << "no bell";
    const double bell_at = child.time_of(*bell);
    std::cout << "bell read " << (bell_at - *onset) * 1e3 << " ms after the heard onset\n";
    EXPECT_NEAR(bell_at, *onset, 0.05);
    child.send(" ");
    EXPECT_TRUE(read_result(child, offset));
    EXPECT_TRUE(ends_cleanly_on_escape(child, offset));
}

// ---------------------------------------------------------------------------
// Runs outside the sound server wrapper; the program is pointed at a server
// that is not there.

TEST(NoSoundServer, TheBellStandsInForTheToneAndTheTrialGoesOn)
{
    PtyTerminal child(program({{"PULSE_SERVER", "unix:/nonexistent/rt-no-server"},
                               {"PIPEWIRE_REMOTE", "/nonexistent/rt-no-pipewire"}}));
    std::size_t offset = 0;
    const auto screen = first_screen_at(child, offset);
    ASSERT_TRUE(screen);
    const auto bell = child.wait_for("\a", 15s, offset);
    ASSERT_TRUE(bell) << "no bell at the tone";
    const double waited = child.time_of(*bell) - *screen;
    std::cout << "bell " << waited << " s after the first screen\n";
    // The random wait is two to nine whole seconds; the bell is the tone.
    EXPECT_GE(waited, 1.9);
    EXPECT_LE(waited, 9.0 + 3.5);
    EXPECT_EQ(child.raw().find("Fool!"), std::string::npos);
    child.pump(200ms);
    child.send(" ");
    const auto printed = read_result(child, offset);
    ASSERT_TRUE(printed);
    EXPECT_GT(*printed, 0.1);
    EXPECT_LT(*printed, 1.0);
    EXPECT_TRUE(ends_cleanly_on_escape(child, offset));
}

}  // namespace
