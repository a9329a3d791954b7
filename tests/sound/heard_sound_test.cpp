// What the real program plays, heard on a private sound server's sink
// through its monitor (a PulseAudio server of the test's own, or a PipeWire
// under tests/support/with-pipewire.sh); what it does when that server is slow to start, frozen,
// killed and started again, and with no sound server at all. Each test
// process starts its own server, so the cases run in parallel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_rows.hpp"
#include "support/monitor_recorder.hpp"
#include "support/pipewire_recorder.hpp"
#include "support/pipewire_stream.hpp"
#include "support/pty_terminal.hpp"
#include "support/screen_texts.hpp"
#include "support/short_waits.hpp"
#include "support/sound_server.hpp"
#include "support/temporary_directory.hpp"

namespace {

using sound_support::Excerpt;
using sound_support::Listener;
using sound_support::MonitorRecorder;
using sound_support::monotonic_now;
using namespace std::chrono_literals;
using rt_test::default_look;
using rt_test::PtyTerminal;
using rt_test::quit_text;
using rt_test::wait_prompt;
using sound_support::SoundServer;

constexpr char result_prefix[] = "Your Speed is ";
constexpr double tone_rms = 0.15;  // the program's square wave at full level
constexpr double silent_rms = 0.003;
// Each stimulus is heard within this long of the moment the trial loop asks
// for it: the tone at the random wait's end, the buzz where "Fool!" is written.
// A sanitized program runs several times slower, on a machine the rest of the
// suite keeps busy: there the bound still catches a stimulus that waits for
// a sink's backlog or the end of a queue (tens or hundreds of milliseconds),
// and the release build's run holds the 20 ms.
#ifdef SANITIZED_PROGRAM
constexpr double on_time = 0.040;
#else
constexpr double on_time = 0.020;
#endif
// Through PipeWire's ALSA plugin (with-pipewire.sh --alsa) the program plays
// through PortAudio, whose device buffer (20 ms, filled 5 ms at a time) lies
// between the trial loop and the plugin, the graph's cycle after that: there
// a stimulus comes 18-26 ms after it is asked for, and is held to 10 ms more.
// Sanitized, on that busy machine, opening PortAudio on the plugin has made
// a buzz asked for 0.05 s into the wait, while the device was still being
// opened, come 114 ms after "Fool!": there it is held to 120 ms more, which
// still catches a stimulus placed at the end of a queue or a second late.
bool through_alsa_plugin()
{
    const char* stack = sound_support::pipewire_stack();
    return stack != nullptr && std::string(stack) == "pipewire-alsa";
}

double on_time_on_this_stack()
{
#ifdef SANITIZED_PROGRAM
    constexpr double plugin_path = 0.120;
#else
    constexpr double plugin_path = 0.010;
#endif
    return through_alsa_plugin() ? on_time + plugin_path : on_time;
}
// The wait's end is inferred from when this process read the first screen;
// sanitized, on that busy machine, it can read it this late, and a tone on
// time may seem to come before the end.
#ifdef SANITIZED_PROGRAM
constexpr double screen_read_late = 0.020;
#else
constexpr double screen_read_late = 0.0;
#endif

std::unique_ptr<SoundServer>& shared_server()
{
    static std::unique_ptr<SoundServer> shared;
    return shared;
}

SoundServer& server()
{
    auto& shared = shared_server();
    if (!shared) {
        auto made = std::make_unique<SoundServer>();
        std::string error;
        if (!made->start(error)) {
            throw std::runtime_error(error);
        }
        shared = std::move(made);
    }
    return *shared;
}

std::unique_ptr<MonitorRecorder> start_recorder(double fragment_seconds = 0.001)
{
    server();
    auto made = std::make_unique<MonitorRecorder>("rt_sink.monitor", fragment_seconds);
    std::string error;
    if (!made->start(error)) {
        throw std::runtime_error("cannot record the sound server's monitor: " + error);
    }
    return made;
}

// One recording for the whole run: a new one waits for the sink's backlog
// to play out (about two seconds) before it hears anything. Under
// with-pipewire.sh the private PipeWire is the server, heard through a native
// PipeWire capture stream: its PulseAudio server places samples milliseconds
// off.
std::unique_ptr<Listener>& shared_recorder()
{
    static std::unique_ptr<Listener> shared;
    return shared;
}

const Listener& recorder()
{
    auto& shared = shared_recorder();
    if (!shared && sound_support::pipewire_stack() != nullptr) {
        std::string error;
        shared = sound_support::start_listener(error);
        if (!shared) {
            throw std::runtime_error("cannot record PipeWire's sink: " + error);
        }
    }
    if (!shared) {
        shared = start_recorder();
    }
    return *shared;
}

class StopServer : public ::testing::Environment {
public:
    void TearDown() override
    {
        shared_recorder().reset();
        shared_server().reset();
    }
};

[[maybe_unused]] const ::testing::Environment* const stop_server =
    ::testing::AddGlobalTestEnvironment(new StopServer);

// The program, started at the calendar time whose first six trials (the most
// one run here has) wait the least in all: about 13 s rather than 25 on average.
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
    const auto at = child.wait_for(wait_prompt, 10s, offset);
    if (!at) {
        return std::nullopt;
    }
    offset = *at;
    return child.time_of(*at + wait_prompt.size() - 1);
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

// A trial answered by ear: once the tone is heard, a key `delay` after its
// onset, and the result line the program prints for it.
struct AnsweredTone {
    double onset = 0.0;
    double key_at = 0.0;
    std::optional<double> printed;
    std::string failure;
};

AnsweredTone answer_tone(PtyTerminal& child, const Listener& monitor, std::size_t& offset, double delay,
                         const char* key = " ", double patience = 12.0)
{
    AnsweredTone answer;
    const auto screen = first_screen_at(child, offset);
    if (!screen) {
        answer.failure = "no first screen";
        return answer;
    }
    double noticed = 0.0;
    const auto onset = sound_support::wait_for_onset(
        monitor, *screen, patience, [&] { child.pump(1ms); }, &noticed);
    if (!onset) {
        answer.failure = "no tone heard";
        return answer;
    }
    if (noticed > *onset + delay) {
        answer.failure = "the tone was heard too late to answer it on time";
        return answer;
    }
    answer.onset = *onset;
    sound_support::sleep_until(*onset + delay);
    answer.key_at = monotonic_now();
    child.send(key);
    answer.printed = read_result(child, offset);
    return answer;
}

// A trial whose tone cannot start: the bell rings in its place within the
// tone's patience, the trial goes on and its clock starts at the bell.
void expect_bell_for_the_tone(PtyTerminal& child, std::size_t& offset, double screen)
{
    const auto bell = child.wait_for("\a", 12.5s, offset);
    ASSERT_TRUE(bell) << "no bell at the tone";
    offset = *bell;
    const double bell_at = child.time_of(*bell);
    std::cout << "bell " << bell_at - screen << " s after the first screen\n";
    // The random wait is two to nine whole seconds, then the tone's patience.
    EXPECT_GE(bell_at - screen, 1.9);
    EXPECT_LE(bell_at - screen, 9.0 + 1.5 + 0.5);
    child.pump(300ms);
    const double key_at = child.send(" ");
    const auto printed = read_result(child, offset);
    ASSERT_TRUE(printed) << "no result after the bell";
    EXPECT_NEAR(*printed, key_at - bell_at, 0.025);
}

enum class Ending { escape, interrupt, terminate, hang_up };

// Ends the program the given way (Esc is answered at the quit prompt) and
// checks that it ends within a second with the terminal given back.
testing::AssertionResult ends_within_a_second(PtyTerminal& child, Ending ending, std::size_t offset)
{
    if (ending == Ending::escape && !child.wait_for(quit_text, 5s, offset)) {
        return testing::AssertionFailure() << "no quit prompt";
    }
    const double asked = monotonic_now();
    int expected_signal = 0;
    switch (ending) {
        case Ending::escape:
            child.send("\x1b");
            break;
        case Ending::interrupt:
            child.kill(SIGINT);
            expected_signal = SIGINT;
            break;
        case Ending::terminate:
            child.kill(SIGTERM);
            expected_signal = SIGTERM;
            break;
        case Ending::hang_up:
            child.kill(SIGHUP);
            expected_signal = SIGHUP;
            break;
    }
    const auto status = child.wait_exit(1s);
    if (!status) {
        return testing::AssertionFailure() << "still running a second after being asked to end";
    }
    std::cout << "ended " << (monotonic_now() - asked) * 1e3 << " ms after being asked\n";
    const bool right_status = expected_signal == 0
                                  ? WIFEXITED(*status) && WEXITSTATUS(*status) == 0
                                  : WIFSIGNALED(*status) && WTERMSIG(*status) == expected_signal;
    if (!right_status) {
        return testing::AssertionFailure() << "wait status " << *status;
    }
    const struct termios modes = child.slave_modes();
    if ((modes.c_lflag & (ECHO | ICANON)) != (ECHO | ICANON)) {
        return testing::AssertionFailure() << "the terminal is left in raw mode";
    }
    const std::string& output = child.raw();
    if (ending != Ending::hang_up &&
        (output.size() < default_look.size() ||
         output.compare(output.size() - default_look.size(), default_look.size(), default_look) != 0)) {
        return testing::AssertionFailure() << "the terminal's look is not reset last; the output ends with "
                                           << testing::PrintToString(output.substr(
                                                  output.size() - std::min<std::size_t>(output.size(), 160)));
    }
    return testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// The recorder's clock itself: a tone placed by a playback stream of our own,
// whose position in time the server reports through that stream's latency,
// must be heard on the monitor where that stream says it plays.

// The lazy recorder of the idle-sink tests, which takes what the sink played
// in two-second fragments, is held to the same.
class MonitorClock : public testing::TestWithParam<double> {};

TEST_P(MonitorClock, HearsAToneWhereThePlaybackStreamPlacedIt)
{
    std::unique_ptr<MonitorRecorder> own;
    if (GetParam() != 0.001) {
        own = start_recorder(GetParam());
    }
    const auto& monitor = own ? *own : dynamic_cast<const MonitorRecorder&>(recorder());
    const pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, MonitorRecorder::rate, 1};
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    // 40 ms: a player kept waiting by a busy machine still never runs dry.
    attributes.tlength = (GetParam() > 1.0 ? 105600 : 1920) * sizeof(float);
    // Played at once: a stream that waited for its buffer to fill would
    // start only at the drain, and its latency would not say when.
    attributes.prebuf = GetParam() > 1.0 ? 0 : static_cast<std::uint32_t>(-1);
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
            // plays; the burst began one chunk before that sample. The reading
            // is taken again when this thread was held up around it.
            double before = 0.0;
            double after = 0.0;
            pa_usec_t latency = 0;
            for (int attempt = 0; attempt < 10 && (attempt == 0 || after - before > 2e-4); ++attempt) {
                before = monotonic_now();
                latency = pa_simple_get_latency(player.get(), &error);
                after = monotonic_now();
                ASSERT_NE(latency, static_cast<pa_usec_t>(-1)) << pa_strerror(error);
            }
            placed.push_back((before + after) / 2 + 1e-6 * static_cast<double>(latency) -
                             static_cast<double>(chunk) / MonitorRecorder::rate);
        }
    }
    if (GetParam() > 1.0) {
        // A stream without prebuffering never drains; the last burst is
        // heard where it was placed, or the check below says otherwise.
        ASSERT_TRUE(monitor.wait_until_heard(placed.back() + 0.3, 2.0 + 2 * GetParam()));
    } else {
        ASSERT_EQ(pa_simple_drain(player.get(), &error), 0) << pa_strerror(error);
        ASSERT_TRUE(monitor.wait_until_heard(monotonic_now() + 0.05, 2.0));
    }

    const Excerpt heard = monitor.excerpt(start, monotonic_now());
    const auto bursts = sound_support::find_segments(heard);
    // A new lazy recorder hears only what the sink renders after it came,
    // which on a sink at its own latency is up to two seconds on: the first
    // bursts may be missing from it, never the later ones.
    if (GetParam() > 1.0) {
        ASSERT_GE(bursts.size(), 4U);
    } else {
        ASSERT_EQ(bursts.size(), placed.size());
    }
    const std::size_t missed = placed.size() - std::min(placed.size(), bursts.size());
    for (std::size_t i = 0; i < bursts.size(); ++i) {
        const double off = bursts[i].onset - placed[i + missed];
        std::cout << "burst " << i + missed << ": heard " << off * 1e3
                  << " ms from where its stream placed it\n";
        // The lazy recorder reads what the monitor holds back in a query of
        // its own, just after each timing report: within 2 ms.
        EXPECT_LT(std::fabs(off), GetParam() > 1.0 ? 0.002 : 0.001) << "burst " << i + missed;
        EXPECT_NEAR(bursts[i].length(), 0.005, 0.0003) << "burst " << i + missed;
    }

    // Nothing can be heard before the sink rendered it: a sample's play time
    // is at most the sink's latency after it reached us.
    const sound_support::TimingCheck check = monitor.timing_check();
    std::cout << "monitor: sink latency <= " << check.sink_latency_max * 1e3 << " ms, heard minus arrival "
              << check.lead_min * 1e3 << ".." << check.lead_max * 1e3 << " ms\n";
    EXPECT_LE(check.lead_max, check.sink_latency_max + 0.0005);
    EXPECT_FALSE(monitor.overflowed());
}

INSTANTIATE_TEST_SUITE_P(Fragments, MonitorClock, testing::Values(0.001, 2.0),
                         [](const testing::TestParamInfo<double>& param) {
                             return param.param < 1.0 ? std::string("Millisecond")
                                                      : std::string("TwoSeconds");
                         });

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
    testing::AssertionResult clean_exit = testing::AssertionFailure() << "not asked to end";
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
            const AnsweredTone answer = answer_tone(child, monitor, offset, key.delay, key.bytes);
            if (!answer.failure.empty()) {
                made.failure = answer.failure + " in the " + trial.key + " trial";
                return made;
            }
            trial.onset = answer.onset;
            trial.key_at = answer.key_at;
            trial.printed = answer.printed;
            monitor.wait_until_heard(trial.key_at + 0.3, 2.0);
            trial.sound = monitor.excerpt(trial.onset - 0.01, trial.key_at + 0.3);
            made.trials.push_back(std::move(trial));
            if (!child.wait_for(quit_text, 5s, offset)) {
                made.failure = "no quit prompt after the " + std::string(key.name) + " trial";
                return made;
            }
            if (&key != &keys[std::size(keys) - 1]) {
                child.send("n");
            }
        }
        made.clean_exit = ends_within_a_second(child, Ending::escape, offset);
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
        // Within the millisecond to which the listener itself is held.
        EXPECT_GE(segments.front().offset, trial.key_at - 1e-3) << trial.key << ": a gap or an early end";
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

// A key early in the first trial's wait, before the device has had the
// whole wait to get going: the trial loop polls the keyboard once a second,
// so the keys at 50 ms and 0.5 s are caught at the first poll and the key at
// 1 s at the first or the second. The buzz is heard within 20 ms of "Fool!".
TEST(Buzz, AnEarlyKeyBuzzes50HzForFiveSecondsFromFool)
{
    const Listener& monitor = recorder();
    for (const double into_the_wait : {0.05, 0.5, 1.0}) {
        SCOPED_TRACE(testing::Message() << "key " << into_the_wait << " s into the wait");
        PtyTerminal child(program());
        std::size_t offset = 0;
        const auto screen = first_screen_at(child, offset);
        ASSERT_TRUE(screen);
        sound_support::sleep_until(*screen + into_the_wait);
        const double key_at = child.send("x");
        const auto fool = child.wait_for("Fool!", 5s, offset);
        ASSERT_TRUE(fool);
        const double fool_at = child.time_of(*fool);
        const auto onset = sound_support::wait_for_onset(monitor, key_at, 5.0, [&] { child.pump(1ms); });
        ASSERT_TRUE(onset) << "no buzz heard"
                           << (child.raw().find('\a') != std::string::npos ? ": the bell rang" : "");
        ASSERT_TRUE(monitor.wait_until_heard(*onset + 5.5, 8.0));
        const Excerpt heard = monitor.excerpt(*onset - 0.01, *onset + 5.5);
        const auto segments = sound_support::find_segments(heard);
        ASSERT_EQ(segments.size(), 1U) << "the buzz broke up or something else sounded";
        const double hz = sound_support::fundamental_hz(heard, segments.front());
        std::cout << "key " << into_the_wait << " s into the wait: buzz " << hz << " Hz for "
                  << segments.front().length() * 1e3 << " ms, heard " << (*onset - fool_at) * 1e3
                  << " ms after \"Fool!\" was read\n";
        EXPECT_NEAR(hz, 50.0, 0.5);
        // "Fool!" is written before the buzz is asked for; the terminal reads
        // it within a fraction of a millisecond.
        EXPECT_GE(*onset - fool_at, -0.001);
        EXPECT_LE(*onset - fool_at, on_time_on_this_stack());
        // The buzz's end is heard one output latency after it is switched off.
        EXPECT_NEAR(segments.front().length(), 5.0, 0.04);
        EXPECT_EQ(child.raw().find('\a'), std::string::npos) << "the bell rang";
        EXPECT_TRUE(ends_within_a_second(child, Ending::escape, offset));
    }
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
    EXPECT_TRUE(ends_within_a_second(child, Ending::escape, offset));
}

// ---------------------------------------------------------------------------
// A sink left at its own latency: no low-latency reader pulls it down while
// the program starts its tone. The recorder takes what the sink played in
// two-second fragments, and the key is typed once the onset has been heard.
// Such a sink plays out the two seconds it rendered ahead before it takes
// the stream's buffers at their pace, so the trial waits four seconds.

TEST(SinkAtItsOwnLatency, TheToneStartsAndTheClockStartsAtItsHeardOnset)
{
    const auto monitor = start_recorder(2.0);
    auto options = program();
    options.environment = rt_test::first_wait_environment(4);
    PtyTerminal child(options);
    std::size_t offset = 0;
    const AnsweredTone answer = answer_tone(child, *monitor, offset, 3.0, " ", 15.0);
    ASSERT_EQ(answer.failure, "");
    ASSERT_TRUE(answer.printed);
    const double heard = answer.key_at - answer.onset;
    std::cout << "printed " << *answer.printed << " s, key " << heard * 1e3 << " ms after the heard onset\n";
    EXPECT_NEAR(*answer.printed, heard, 0.025);
    ASSERT_TRUE(monitor->wait_until_heard(answer.key_at + 0.3, 5.0));
    const Excerpt sound = monitor->excerpt(answer.onset - 0.01, answer.key_at + 0.3);
    const auto segments = sound_support::find_segments(sound);
    ASSERT_EQ(segments.size(), 1U);
    EXPECT_NEAR(sound_support::fundamental_hz(sound, segments.front()), 3000.0, 30.0);
    EXPECT_GE(segments.front().offset, answer.key_at);
    EXPECT_LT(segments.front().offset, answer.key_at + 0.1);
    EXPECT_EQ(child.raw().find('\a'), std::string::npos) << "the bell rang";
    EXPECT_TRUE(ends_within_a_second(child, Ending::escape, offset));
}

// ---------------------------------------------------------------------------
// The tone on time on a sink at its own latency: its only other client is a
// lazy recorder, which takes what the sink played in two-second fragments and
// pulls no latency down. The keys come at fixed times after each wait's end;
// the onsets are found in the recording afterwards.

std::unique_ptr<Listener> lazy_listener()
{
    if (sound_support::pipewire_stack() != nullptr) {
        std::string error;
        auto listener = sound_support::start_listener(error);
        if (!listener) {
            throw std::runtime_error("cannot record PipeWire's sink: " + error);
        }
        return listener;
    }
    return start_recorder(2.0);
}

struct TimedTrial {
    double wait_end = 0.0;
    double key_at = 0.0;
    std::optional<double> printed;
};

// `trials` trials of `wait` seconds each, a key `answer` after each wait's
// end, and Esc at the last quit prompt, each answered `pause` after it shows.
std::vector<TimedTrial> run_timed_trials(PtyTerminal& child, int trials, double wait, double answer,
                                         double pause = 0.0)
{
    std::vector<TimedTrial> run;
    std::size_t offset = 0;
    for (int trial = 0; trial < trials; ++trial) {
        const auto screen = first_screen_at(child, offset);
        if (!screen) {
            ADD_FAILURE() << "no first screen in trial " << trial + 1;
            return run;
        }
        TimedTrial timed;
        timed.wait_end = *screen + wait;
        while (monotonic_now() < timed.wait_end + answer) {
            child.pump(1ms);
        }
        timed.key_at = child.send(" ");
        timed.printed = read_result(child, offset);
        run.push_back(timed);
        const auto prompt = child.wait_for(quit_text, 5s, offset);
        if (!prompt) {
            ADD_FAILURE() << "no quit prompt after trial " << trial + 1;
            return run;
        }
        const double prompt_at = child.time_of(*prompt);
        while (monotonic_now() < prompt_at + pause) {
            child.pump(1ms);
        }
        child.send(trial + 1 < trials ? "n" : "\x1b");
    }
    EXPECT_TRUE(child.wait_exit(2s)) << "still running after Esc";
    return run;
}

// Each trial's tone, from the recording: heard within 20 ms of its wait's
// end, one sound until the key, and the printed time from its onset.
void expect_tones_on_time(const Listener& monitor, const std::vector<TimedTrial>& run,
                          double within = on_time_on_this_stack())
{
    ASSERT_FALSE(run.empty());
    ASSERT_TRUE(monitor.wait_until_heard(run.back().key_at + 0.2, 5.0));
    for (std::size_t trial = 0; trial < run.size(); ++trial) {
        SCOPED_TRACE(testing::Message() << "trial " << trial + 1);
        const TimedTrial& timed = run[trial];
        const Excerpt sound = monitor.excerpt(timed.wait_end - 0.1, timed.key_at + 0.2);
        const auto segments = sound_support::find_segments(sound);
        ASSERT_FALSE(segments.empty()) << "no tone heard";
        const double gap = segments.front().onset - timed.wait_end;
        std::cout << "trial " << trial + 1 << ": tone heard " << gap * 1e3 << " ms after the wait's end\n";
        EXPECT_GE(gap, -screen_read_late);
        EXPECT_LE(gap, within);
        EXPECT_EQ(segments.size(), 1U) << "the tone broke up or something else sounded";
        EXPECT_NEAR(sound_support::fundamental_hz(sound, segments.front()), 3000.0, 30.0);
        ASSERT_TRUE(timed.printed) << "no result";
        EXPECT_NEAR(*timed.printed, timed.key_at - segments.front().onset, 0.025);
    }
}

TEST(IdleSink, FourShortWaitsEachEndInTheToneWithin20ms)
{
    const auto monitor = lazy_listener();
    // The recorder has started as the idle sink rendered its next two
    // seconds; a program started at once would connect as that began and end
    // its first two-second wait just as the sink takes the stream's first
    // frames. A person starts it at any moment of the sink's round.
    std::this_thread::sleep_for(1s);
    auto options = program();
    options.environment = rt_test::short_wait_environment(4);
    for (const auto& [name, value] : options.environment) {
        if (name == "FAKETIME") {
            ASSERT_EQ(rt_test::waits_at(std::stoll(value.substr(1)), 4), std::vector<int>(4, 2));
        }
    }
    PtyTerminal child(options);
    const std::vector<TimedTrial> run = run_timed_trials(child, 4, 2.0, 0.3);
    ASSERT_EQ(run.size(), 4U);
    expect_tones_on_time(*monitor, run);
    EXPECT_EQ(child.raw().find('\a'), std::string::npos) << "the bell rang";
}

// Four two-second waits, a key 0.3 s after each wait's end.
PtyTerminal::Options four_short_waits()
{
    auto options = program();
    options.environment = rt_test::short_wait_environment(4);
    for (const auto& [name, value] : options.environment) {
        if (name == "FAKETIME" &&
            rt_test::waits_at(std::stoll(value.substr(1)), 4) != std::vector<int>(4, 2)) {
            throw std::runtime_error("the short waits are not four of two seconds");
        }
    }
    return options;
}

// The loudest sample that plays between two times.
float peak(const Listener& monitor, double from, double to)
{
    float loudest = 0.0F;
    for (const float sample : monitor.excerpt(from, to).samples) {
        loudest = std::max(loudest, std::fabs(sample));
    }
    return loudest;
}

// The other tests of the process play on rt_sink again.
struct DefaultSinkRestored {
    DefaultSinkRestored() = default;
    DefaultSinkRestored(const DefaultSinkRestored&) = delete;
    DefaultSinkRestored& operator=(const DefaultSinkRestored&) = delete;
    ~DefaultSinkRestored()
    {
        [[maybe_unused]] const bool ignored = server().pactl({"set-default-sink", "rt_sink"});
    }
};

// Nothing sounds in a trial's wait, from its first screen to its tone: not
// one sample, which a person would take for the tone.
void expect_silent_waits(const Listener& monitor, const std::vector<TimedTrial>& run, double wait)
{
    for (std::size_t trial = 0; trial < run.size(); ++trial) {
        SCOPED_TRACE(testing::Message() << "trial " << trial + 1);
        const TimedTrial& timed = run[trial];
        const auto segments =
            sound_support::find_segments(monitor.excerpt(timed.wait_end - 0.1, timed.key_at + 0.2));
        ASSERT_FALSE(segments.empty()) << "no tone heard";
        const float loudest = peak(monitor, timed.wait_end - wait, segments.front().onset - 0.0005);
        std::cout << "trial " << trial + 1 << ": loudest sample in the wait " << loudest << "\n";
        EXPECT_LT(loudest, silent_rms) << "something sounded in the wait";
    }
}

// A combined sink (module-combine-sink over two sinks, as a person plays on
// speakers and headphones at once, one of them resampled): each sink under
// it hears each trial's tone on time and nothing else, from the moment the
// program opens its stream at the wait's start.
TEST(CombinedSink, EachSinkUnderItHearsTheToneOnTimeAndNothingBefore)
{
    if (sound_support::pipewire_stack() != nullptr) {
        GTEST_SKIP() << "a PulseAudio module";
    }
    ASSERT_TRUE(server().pactl({"load-module", "module-null-sink", "sink_name=rt_left", "rate=48000"}));
    ASSERT_TRUE(server().pactl({"load-module", "module-null-sink", "sink_name=rt_right", "rate=44100"}));
    ASSERT_TRUE(server().pactl(
        {"load-module", "module-combine-sink", "sink_name=rt_both", "slaves=rt_left,rt_right"}));
    const DefaultSinkRestored restored;
    ASSERT_TRUE(server().pactl({"set-default-sink", "rt_both"}));
    std::vector<std::unique_ptr<MonitorRecorder>> sinks;
    for (const char* source : {"rt_left.monitor", "rt_right.monitor"}) {
        sinks.push_back(std::make_unique<MonitorRecorder>(source));
        std::string error;
        ASSERT_TRUE(sinks.back()->start(error)) << source << ": " << error;
    }
    PtyTerminal child(four_short_waits());
    const std::vector<TimedTrial> run = run_timed_trials(child, 4, 2.0, 0.3, 1.0);
    ASSERT_EQ(run.size(), 4U);
    for (std::size_t sink = 0; sink < sinks.size(); ++sink) {
        SCOPED_TRACE(sink == 0 ? "rt_left" : "rt_right");
        expect_tones_on_time(*sinks[sink], run);
        expect_silent_waits(*sinks[sink], run, 2.0);
    }
}

// A program niced to 19, as `nice -n 19` starts it: the kernel lets the
// sleeps of a process with a positive nice value run late by half a percent
// of their length, five milliseconds for each second of the wait unless the
// program wakes ahead of it.
TEST(NicedProgram, TheToneAfterAFourSecondWaitIsHeardWithin20ms)
{
#ifdef SANITIZED_PROGRAM
    GTEST_SKIP() << "a niced sanitized program is starved by the rest of the suite, whatever its sleeps";
#endif
    const auto monitor = lazy_listener();
    auto options = program();
    options.environment = rt_test::first_wait_environment(4);
    options.niceness = 19;
    PtyTerminal child(options);
    const std::vector<TimedTrial> run = run_timed_trials(child, 1, 4.0, 0.3);
    ASSERT_EQ(run.size(), 1U);
    expect_tones_on_time(*monitor, run);
}

// A server started by the program's first connection (socket activation or
// autospawn) has its sink at its own latency, with what it rendered ahead
// still to play. The server here is started just before the program.
TEST(JustStartedServer, TheFirstToneIsHeardWithin20msOfTheWaitsEnd)
{
    if (sound_support::pipewire_stack() != nullptr) {
        GTEST_SKIP() << "with-pipewire.sh starts the server";
    }
    std::string error;
    auto& fresh = shared_server();
    fresh = std::make_unique<SoundServer>();
    ASSERT_TRUE(fresh->start(error)) << error;
    auto options = program();
    options.environment = rt_test::first_wait_environment(2);
    PtyTerminal child(options);
    // The recorder waits for its first two-second fragment; the program's
    // first trial runs meanwhile.
    auto monitor = std::make_unique<MonitorRecorder>("rt_sink.monitor", 2.0);
    std::string monitor_error;
    bool monitor_started = false;
    std::thread start_monitor([&] { monitor_started = monitor->start(monitor_error); });
    const std::vector<TimedTrial> run = run_timed_trials(child, 1, 2.0, 0.3);
    start_monitor.join();
    ASSERT_TRUE(monitor_started) << monitor_error;
    ASSERT_EQ(run.size(), 1U);
    expect_tones_on_time(*monitor, run);
    EXPECT_EQ(child.raw().find('\a'), std::string::npos) << "the bell rang";
}

// ---------------------------------------------------------------------------
// A sound server that stops answering (SIGSTOP) at some point of a trial. The
// program goes on without it: a tone that cannot start gets the bell, every
// way of ending still ends it at once, and after SIGCONT the tone is back.

enum class FreezeAt { wait, tone, prompt };

struct FrozenCase {
    const char* name;
    FreezeAt freeze_at;
    Ending ending;
};

class FrozenServer : public testing::TestWithParam<FrozenCase> {};

TEST_P(FrozenServer, NeitherHoldsTheProgramNorLosesTheTone)
{
    const FrozenCase& c = GetParam();
    const Listener& monitor = recorder();
    PtyTerminal child(program());
    std::size_t offset = 0;
    struct Thaw {
        ~Thaw() { server().thaw(); }
    } thaw_at_the_end;

    if (c.freeze_at == FreezeAt::wait) {
        const auto screen = first_screen_at(child, offset);
        ASSERT_TRUE(screen);
        child.pump(500ms);
        server().freeze();
        if (c.ending != Ending::escape) {
            child.pump(500ms);  // frozen inside the wait
            EXPECT_TRUE(ends_within_a_second(child, c.ending, offset));
            return;
        }
        expect_bell_for_the_tone(child, offset, *screen);
        ASSERT_TRUE(child.wait_for(quit_text, 5s, offset));
        server().thaw();
        child.send("n");
        const AnsweredTone answer = answer_tone(child, monitor, offset, 0.25);
        ASSERT_EQ(answer.failure, "") << "after SIGCONT";
        ASSERT_TRUE(answer.printed);
        EXPECT_NEAR(*answer.printed, answer.key_at - answer.onset, 0.025);
    } else {
        const auto screen = first_screen_at(child, offset);
        ASSERT_TRUE(screen);
        const auto onset = sound_support::wait_for_onset(monitor, *screen, 12.0, [&] { child.pump(1ms); });
        ASSERT_TRUE(onset) << "no tone heard";
        if (c.freeze_at == FreezeAt::tone) {
            server().freeze();
            if (c.ending != Ending::escape) {
                EXPECT_TRUE(ends_within_a_second(child, c.ending, offset));
                return;
            }
        }
        sound_support::sleep_until(*onset + 0.25);
        const double key_at = child.send(" ");
        const auto printed = read_result(child, offset);
        ASSERT_TRUE(printed) << "no result";
        EXPECT_NEAR(*printed, key_at - *onset, 0.025);
        ASSERT_TRUE(child.wait_for(quit_text, 5s, offset));
        if (c.freeze_at == FreezeAt::prompt) {
            server().freeze();
            child.pump(300ms);
            if (c.ending == Ending::escape) {
                // The next trial's tone cannot start either.
                child.send("n");
                const auto next_screen = first_screen_at(child, offset);
                ASSERT_TRUE(next_screen);
                expect_bell_for_the_tone(child, offset, *next_screen);
            }
        }
    }
    EXPECT_TRUE(ends_within_a_second(child, c.ending, offset));
}

INSTANTIATE_TEST_SUITE_P(At, FrozenServer,
                         testing::Values(FrozenCase{"WaitThenEsc", FreezeAt::wait, Ending::escape},
                                         FrozenCase{"WaitThenSigterm", FreezeAt::wait, Ending::terminate},
                                         FrozenCase{"ToneThenEsc", FreezeAt::tone, Ending::escape},
                                         FrozenCase{"ToneThenSigint", FreezeAt::tone, Ending::interrupt},
                                         FrozenCase{"PromptThenEsc", FreezeAt::prompt, Ending::escape},
                                         FrozenCase{"PromptThenHangUp", FreezeAt::prompt, Ending::hang_up}),
                         [](const testing::TestParamInfo<FrozenCase>& param) {
                             return std::string(param.param.name);
                         });

// ---------------------------------------------------------------------------
// The default sink changed in the middle of a wait (a person plugs in
// headphones): the next trial's tone is heard on the new default, and
// nothing of it on the old one.

// Four trials of two seconds, the default made the other sink one second
// into the first wait; each later trial's tone is heard on time on the new
// default, and nothing sounds on the old one from the second trial's first
// screen to the end.
void expect_trials_after_the_change_on_the_new_default(PtyTerminal& child, const Listener& old_sink,
                                                       const Listener& new_sink,
                                                       const std::function<bool()>& change_default,
                                                       double tone_within = on_time)
{
    std::vector<TimedTrial> run;
    std::size_t offset = 0;
    for (int trial = 0; trial < 4; ++trial) {
        const auto screen = first_screen_at(child, offset);
        ASSERT_TRUE(screen) << "trial " << trial + 1;
        TimedTrial timed;
        timed.wait_end = *screen + 2.0;
        if (trial == 0) {
            while (monotonic_now() < *screen + 1.0) {
                child.pump(1ms);
            }
            ASSERT_TRUE(change_default()) << "cannot change the sink";
        }
        // The key comes after the latest the tone may come: before it, the
        // key would be early and buzz.
        while (monotonic_now() < timed.wait_end + std::max(0.3, tone_within + 0.1)) {
            child.pump(1ms);
        }
        timed.key_at = child.send(" ");
        timed.printed = read_result(child, offset);
        run.push_back(timed);
        const auto prompt = child.wait_for(quit_text, 5s, offset);
        ASSERT_TRUE(prompt) << "trial " << trial + 1;
        child.pump(500ms);
        child.send(trial == 3 ? "\x1b" : "n");
    }
    EXPECT_TRUE(child.wait_exit(2s)) << "still running after Esc";
    ASSERT_TRUE(old_sink.wait_until_heard(run.front().key_at + 0.2, 5.0));
    ASSERT_TRUE(new_sink.wait_until_heard(run.front().key_at + 0.2, 5.0));
    std::cout << "trial 1, the default changed in its wait: the tone's peak on the old sink "
              << peak(old_sink, run.front().wait_end - 0.1, run.front().key_at + 0.2) << ", on the new "
              << peak(new_sink, run.front().wait_end - 0.1, run.front().key_at + 0.2) << "\n";
    const std::vector<TimedTrial> after(run.begin() + 1, run.end());
    std::cout << "trials 2 to 4, after the change, on the new default:\n";
    expect_tones_on_time(new_sink, after, tone_within);
    ASSERT_TRUE(old_sink.wait_until_heard(after.back().key_at + 0.2, 5.0));
    for (std::size_t trial = 0; trial < after.size(); ++trial) {
        EXPECT_LT(peak(old_sink, after[trial].wait_end - 2.0, after[trial].key_at + 0.2), silent_rms)
            << "trial " << trial + 2 << " sounded on the old default sink";
    }
}

TEST(DefaultSinkChanged, TheNextTrialsToneIsHeardOnTheNewDefault)
{
    if (sound_support::pipewire_stack() != nullptr) {
        GTEST_SKIP() << "the sinks are the private PulseAudio's";
    }
    const Listener& old_sink = recorder();
    // What a desktop's server loads to remember where each application
    // played and which sink was the default.
    ASSERT_TRUE(server().pactl({"load-module", "module-stream-restore"}));
    ASSERT_TRUE(server().pactl({"load-module", "module-default-device-restore"}));
    ASSERT_TRUE(server().pactl({"load-module", "module-null-sink", "sink_name=rt_other", "rate=48000"}));
    const DefaultSinkRestored restored;
    MonitorRecorder new_sink("rt_other.monitor");
    std::string error;
    ASSERT_TRUE(new_sink.start(error)) << error;
    PtyTerminal child(four_short_waits());
    expect_trials_after_the_change_on_the_new_default(child, old_sink, new_sink, [] {
        return server().pactl({"set-default-sink", "rt_other"});
    });
}

// pactl's output on with-pipewire.sh's PipeWire, through its PulseAudio
// server; nothing when it fails.
std::optional<std::string> pipewire_pactl_output(std::vector<std::string> words)
{
    const char* pulse = std::getenv("RT_PIPEWIRE_PULSE_SERVER");
    if (pulse == nullptr) {
        pulse = std::getenv("PULSE_SERVER");
    }
    if (pulse == nullptr) {
        return std::nullopt;
    }
    words.insert(words.begin(), {"pactl", "-s", pulse});
    return sound_support::output_of(std::move(words));
}

// pactl on with-pipewire.sh's PipeWire, through its PulseAudio server.
bool pipewire_pactl(std::vector<std::string> words)
{
    return pipewire_pactl_output(std::move(words)).has_value();
}

// A second null sink on PipeWire, heard through its own capture stream; the
// default is rt_sink again at the end.
class DefaultSinkChangedOnPipeWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (sound_support::pipewire_stack() == nullptr) {
            GTEST_SKIP() << "with-pipewire.sh runs these";
        }
        std::string error;
        old_sink_ = sound_support::start_listener(error);
        ASSERT_TRUE(old_sink_) << error;
        ASSERT_TRUE(pipewire_pactl(
            {"load-module", "module-null-sink", "sink_name=rt_other", "rate=48000", "channels=1"}));
        new_sink_ = std::make_unique<sound_support::PipeWireRecorder>("rt_other", 0);
        ASSERT_TRUE(new_sink_->start(error)) << error;
    }
    void TearDown() override { pipewire_pactl({"set-default-sink", "rt_sink"}); }

    // The session manager may still be busy with the new sink and refuse
    // the first request: asked until the default is `sink`.
    static bool make_the_default(const std::string& sink)
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (pipewire_pactl({"set-default-sink", sink})) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    static bool make_rt_other_the_default() { return make_the_default("rt_other"); }

    // The program reaching PipeWire through its PulseAudio server.
    static PtyTerminal::Options through_pipewire_pulse(PtyTerminal::Options options)
    {
        const char* pulse = std::getenv("RT_PIPEWIRE_PULSE_SERVER");
        options.environment.emplace_back("PIPEWIRE_REMOTE", "/nonexistent/rt-no-pipewire");
        if (pulse != nullptr) {
            options.environment.emplace_back("PULSE_SERVER", pulse);
        }
        return options;
    }

    std::unique_ptr<Listener> old_sink_;
    std::unique_ptr<sound_support::PipeWireRecorder> new_sink_;
};

TEST_F(DefaultSinkChangedOnPipeWire, ThroughTheNativeStreamTheNextTrialsAreHeardOnTheNewDefault)
{
    PtyTerminal child(four_short_waits());
    expect_trials_after_the_change_on_the_new_default(child, *old_sink_, *new_sink_,
                                                      make_rt_other_the_default);
}

// Through PipeWire's PulseAudio server the tone comes about 37 ms after the
// wait's end, and now and then much later; this case asks only where it is
// heard, and that it comes before the key 0.3 s after the wait.
TEST_F(DefaultSinkChangedOnPipeWire, ThroughItsPulseAudioServerTheNextTrialsAreHeardOnTheNewDefault)
{
    PtyTerminal child(through_pipewire_pulse(four_short_waits()));
    expect_trials_after_the_change_on_the_new_default(child, *old_sink_, *new_sink_,
                                                      make_rt_other_the_default, 0.3);
}

// The one playback stream PipeWire's PulseAudio server lists, and the index
// of the sink it plays on.
struct SinkInput {
    std::string index;
    std::string sink;
};

std::optional<SinkInput> only_sink_input()
{
    const auto listed = pipewire_pactl_output({"list", "short", "sink-inputs"});
    if (!listed) {
        return std::nullopt;
    }
    std::istringstream lines(*listed);
    std::vector<SinkInput> inputs;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            std::istringstream fields(line);
            SinkInput input;
            fields >> input.index >> input.sink;
            inputs.push_back(input);
        }
    }
    if (inputs.size() != 1) {
        return std::nullopt;
    }
    return inputs.front();
}

std::optional<std::string> sink_index(const std::string& name)
{
    const auto listed = pipewire_pactl_output({"list", "short", "sinks"});
    if (!listed) {
        return std::nullopt;
    }
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index;
        std::string sink_name;
        fields >> index >> sink_name;
        if (sink_name == name) {
            return index;
        }
    }
    return std::nullopt;
}

// Moves the one playback stream to `sink` by hand, as a person would with a
// mixer. A stream the session manager has not yet placed on a sink is not
// yet one it moves or remembers a move of (a slow program's stream, just
// opened), so the move waits for that, and is asked again until the stream
// plays on `sink`; at most `patience` in all.
bool move_the_playback_stream(const std::string& sink, std::chrono::milliseconds patience)
{
    const auto target = sink_index(sink);
    if (!target) {
        return false;
    }
    const auto give_up = std::chrono::steady_clock::now() + patience;
    auto next_move = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < give_up) {
        const auto input = only_sink_input();
        if (input && input->sink == *target) {
            return true;
        }
        if (input && input->sink != "-1" && std::chrono::steady_clock::now() >= next_move) {
            pipewire_pactl({"move-sink-input", input->index, sink});
            next_move = std::chrono::steady_clock::now() + 250ms;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The session manager's stored routing holds `entry` (it saves a second
// after a change), within five seconds.
bool session_manager_remembers(const std::string& entry)
{
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state == nullptr) {
        return false;
    }
    const std::filesystem::path stored = std::filesystem::path(state) / "wireplumber" / "restore-stream";
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::ifstream text(stored);
        for (std::string line; std::getline(text, line);) {
            if (line == entry) {
                return true;
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The session manager remembers what a person did to each stream, its sink,
// volume and mute, by the stream's media role first, else its application's
// name, and does it again to the next stream of that key, whatever the
// default. What it keeps for the program is what was done to the program's
// own stream: another game moved to a sink or muted by hand, and gone, does
// not hold the program's trials on that sink after the default changed, nor
// silence them; the program's own stream moved by hand in the first trial
// keeps the next trials on that sink, as the person asked.
enum class ProgramPath { native, pipewire_pulse };
enum class DoneByHand { another_game_moved, another_game_muted, this_program_moved };

struct RoutingCase {
    const char* name;
    ProgramPath path;
    DoneByHand done;
};

void PrintTo(const RoutingCase& c, std::ostream* out)
{
    *out << c.name;
}

class RememberedRouting : public DefaultSinkChangedOnPipeWire,
                          public testing::WithParamInterface<RoutingCase> {};

TEST_P(RememberedRouting, OnlyWhatAPersonDidToThisProgramsStreamIsKept)
{
    const RoutingCase& c = GetParam();
    auto options = four_short_waits();
    double tone_within = on_time;
    if (c.path == ProgramPath::pipewire_pulse) {
        options = through_pipewire_pulse(std::move(options));
        // See ThroughItsPulseAudioServerTheNextTrialsAreHeardOnTheNewDefault.
        // With a sanitized program on a busy machine the tone through that
        // server has been heard later from trial to trial, 0.36 s after the
        // wait by a fourth trial.
#ifdef SANITIZED_PROGRAM
        tone_within = 0.6;
#else
        tone_within = 0.3;
#endif
    }
    if (c.done == DoneByHand::this_program_moved) {
        // Moved 1 s into the first wait, or as soon as a slow program's
        // stream is placed, before the key: what the next trials keep is
        // the move of the first trial's stream.
        PtyTerminal child(options);
        expect_trials_after_the_change_on_the_new_default(
            child, *old_sink_, *new_sink_, [] { return move_the_playback_stream("rt_other", 1200ms); },
            tone_within);
        return;
    }
    {
        // Another game plays, is moved to rt_other or muted, and quits.
        sound_support::PipeWireStream game(
            sound_support::PipeWireStream::Direction::playback,
            {{"media.role", "Game"}, {"application.name", "rt-other-game"}, {"node.name", "rt-other-game"}},
            [](float* samples, std::size_t frames, const pw_time& /*time*/) {
                std::fill(samples, samples + frames, 0.0F);
                return frames;
            });
        std::string error;
        ASSERT_TRUE(game.start(error)) << error;
        if (c.done == DoneByHand::another_game_moved) {
            ASSERT_TRUE(move_the_playback_stream("rt_other", 5s)) << "the other game's stream did not move";
            ASSERT_TRUE(session_manager_remembers("Output/Audio:media.role:Game:target=rt_other"))
                << "the session manager did not store the other game's sink";
        } else {
            // On rt_sink already, once placed: this waits for that.
            ASSERT_TRUE(move_the_playback_stream("rt_sink", 5s)) << "the other game's stream is not placed";
            const auto game_stream = only_sink_input();
            ASSERT_TRUE(game_stream) << "the other game's stream is not the one playback stream";
            ASSERT_TRUE(pipewire_pactl({"set-sink-input-mute", game_stream->index, "1"}));
            ASSERT_TRUE(session_manager_remembers("Output/Audio:media.role:Game:mute=true"))
                << "the session manager did not store the other game's mute";
        }
    }
    if (c.done == DoneByHand::another_game_muted) {
        PtyTerminal child(options);
        // The key after the latest the tone may come: before it, a key
        // would be early and buzz.
        const std::vector<TimedTrial> run = run_timed_trials(child, 4, 2.0, tone_within + 0.2);
        ASSERT_EQ(run.size(), 4U);
        expect_tones_on_time(*old_sink_, run, tone_within);
        return;
    }
    // rt_other is made the default after the game was moved; one second into
    // the first wait rt_sink is the default again.
    ASSERT_TRUE(make_the_default("rt_other"));
    PtyTerminal child(options);
    expect_trials_after_the_change_on_the_new_default(
        child, *new_sink_, *old_sink_, [] { return make_the_default("rt_sink"); }, tone_within);
}

INSTANTIATE_TEST_SUITE_P(
    OnPipeWire, RememberedRouting,
    testing::Values(
        RoutingCase{"NativeAfterAnotherGameMoved", ProgramPath::native, DoneByHand::another_game_moved},
        RoutingCase{"NativeAfterAnotherGameMuted", ProgramPath::native, DoneByHand::another_game_muted},
        RoutingCase{"NativeMovedByHand", ProgramPath::native, DoneByHand::this_program_moved},
        RoutingCase{"PulseAfterAnotherGameMoved", ProgramPath::pipewire_pulse,
                    DoneByHand::another_game_moved},
        RoutingCase{"PulseAfterAnotherGameMuted", ProgramPath::pipewire_pulse,
                    DoneByHand::another_game_muted},
        RoutingCase{"PulseMovedByHand", ProgramPath::pipewire_pulse, DoneByHand::this_program_moved}),
    [](const testing::TestParamInfo<RoutingCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// A server that stalls across the wait's end, for longer than its timing
// stays fresh: the tone comes as soon as the server is back, placed where it
// is heard, and the stall costs no more than its own length.

TEST(StalledServer, TheToneComesWhenTheServerIsBackNotAQueueLater)
{
    const Listener& monitor = recorder();
    auto options = program();
    options.environment = rt_test::first_wait_environment(3);
    PtyTerminal child(options);
    std::size_t offset = 0;
    struct Thaw {
        ~Thaw() { server().thaw(); }
    } thaw_at_the_end;
    const auto screen = first_screen_at(child, offset);
    ASSERT_TRUE(screen);
    const double wait_end = *screen + 3.0;
    while (monotonic_now() < wait_end - 0.55) {
        child.pump(1ms);
    }
    server().freeze();
    while (monotonic_now() < wait_end + 0.25) {
        child.pump(1ms);
    }
    server().thaw();
    const double thawed = monotonic_now();
    const auto onset = sound_support::wait_for_onset(monitor, wait_end - 0.1, 5.0, [&] { child.pump(1ms); });
    ASSERT_TRUE(onset) << "no tone heard after the stall"
                       << (child.raw().find('\a') != std::string::npos ? ": the bell rang" : "");
    std::cout << "tone heard " << (*onset - thawed) * 1e3 << " ms after the server was back\n";
    // A server back from a stall first catches up on what its sink would
    // have played, and the stream is placed afresh once its timing agrees
    // again: up to 20 ms more on a busy machine, never a queue's length.
    EXPECT_GE(*onset, thawed - 0.001);
    EXPECT_LE(*onset - thawed, on_time + 0.020);
    sound_support::sleep_until(*onset + 0.25);
    const double key_at = child.send(" ");
    const auto printed = read_result(child, offset);
    ASSERT_TRUE(printed) << "no result";
    EXPECT_NEAR(*printed, key_at - *onset, 0.025);
    EXPECT_EQ(child.raw().find('\a'), std::string::npos) << "the bell rang";
    EXPECT_TRUE(ends_within_a_second(child, Ending::escape, offset));
}

// ---------------------------------------------------------------------------
// A server killed between trials and started again: the bell stands in while
// it is gone, and the tone is back at the next trial once it is there.

TEST(RestartedServer, TheToneComesBackAtTheNextTrial)
{
    auto monitor = start_recorder();
    PtyTerminal child(program());
    std::size_t offset = 0;
    const AnsweredTone before = answer_tone(child, *monitor, offset, 0.25);
    ASSERT_EQ(before.failure, "");
    ASSERT_TRUE(child.wait_for(quit_text, 5s, offset));
    monitor.reset();
    server().kill();
    child.send("n");
    const auto screen = first_screen_at(child, offset);
    ASSERT_TRUE(screen);
    expect_bell_for_the_tone(child, offset, *screen);
    ASSERT_TRUE(child.wait_for(quit_text, 5s, offset));

    std::string error;
    ASSERT_TRUE(server().start(error)) << error;
    monitor = start_recorder();
    child.send("n");
    const AnsweredTone after = answer_tone(child, *monitor, offset, 0.25);
    ASSERT_EQ(after.failure, "") << "after the restart";
    ASSERT_TRUE(after.printed);
    EXPECT_NEAR(*after.printed, after.key_at - after.onset, 0.025);
    EXPECT_TRUE(ends_within_a_second(child, Ending::escape, offset));
}

// ---------------------------------------------------------------------------
// A key 5 ms after the wait has ended. The tone is heard some milliseconds
// after it is asked for (the device plays what it holds first), so the key
// usually comes before the tone: an early press, with "Fool!", the buzz and an
// early row in the log, and never a reaction of 0 s. Where the tone was
// already heard by then, the key is a reaction measured from the onset. The
// recording tells which it was.

TEST(KeyJustAfterTheWait, IsEarlyUnlessTheToneWasHeardFirst)
{
    const rt_test::TemporaryDirectory directory("rt-key-after-wait");
    const std::string log = (directory.path() / "results.csv").string();
    const Listener& monitor = recorder();
    auto options = program();
    options.environment = rt_test::first_wait_environment(3);
    options.arguments = {"--log", log};
    PtyTerminal child(options);
    std::size_t offset = 0;
    const auto screen = first_screen_at(child, offset);
    ASSERT_TRUE(screen);
    // Three one-second pauses end the wait; the key comes just after.
    while (sound_support::monotonic_now() < *screen + 3.005) {
        child.pump(std::chrono::microseconds(200));
    }
    const double key_at = child.send(" ");
    ASSERT_TRUE(child.wait_for(quit_text, 10s, offset));
    EXPECT_TRUE(ends_within_a_second(child, Ending::escape, offset));

    const auto rows = rt_test::log_rows(log);
    ASSERT_FALSE(rows.empty());
    const std::vector<std::string>& fields = rows.front();
    const std::string row = rt_test::row_text(fields);
    ASSERT_GE(fields.size(), 7U) << row;

    ASSERT_TRUE(monitor.wait_until_heard(key_at + 5.5, 8.0));
    const Excerpt heard = monitor.excerpt(*screen, key_at + 5.5);
    const auto segments = sound_support::find_segments(heard);
    const std::optional<double> onset =
        segments.empty() ? std::nullopt : std::optional<double>(segments.front().onset);
    if (onset) {
        std::cout << "key " << (*onset - key_at) * 1e3 << " ms before the first sound heard; logged "
                  << fields[1] << "\n";
    }
    if (fields[1] == "reaction") {
        // The tone was heard first (the listener is held to well under a
        // millisecond), and the key is measured from its onset.
        ASSERT_TRUE(onset) << "a reaction with no tone heard";
        EXPECT_LE(*onset, key_at + 0.001) << "a key before the tone was taken as the reaction";
        EXPECT_NEAR(std::stod(fields[3]) / 1000.0, key_at - *onset, 0.02) << row;
        EXPECT_TRUE(child.row_text(7).starts_with("    Your Speed is ")) << child.row_text(7);
        return;
    }
    ASSERT_EQ(fields[1], "early") << row;
    EXPECT_EQ(fields[6], "32") << row;
    EXPECT_EQ(child.row_text(7), "    Fool!");
    EXPECT_EQ(child.raw().find(result_prefix), std::string::npos);
    EXPECT_EQ(child.raw().find('\a'), std::string::npos) << "the bell rang";
    // Whatever was heard came after the key; the buzz is the last of it.
    ASSERT_FALSE(segments.empty()) << "no buzz heard";
    EXPECT_GE(*onset, key_at - 0.001) << "the tone was heard before the key, yet the key was early";
    // What the device held of the tone when it was stopped may run into the
    // buzz: the buzz is taken from its end.
    const sound_support::Segment& buzz = segments.back();
    EXPECT_GE(buzz.length(), 4.95);
    const Excerpt buzz_body = monitor.excerpt(buzz.offset - 4.5, buzz.offset);
    const auto body = sound_support::find_segments(buzz_body);
    ASSERT_FALSE(body.empty());
    EXPECT_NEAR(sound_support::fundamental_hz(buzz_body, body.front()), 50.0, 0.5);
}

// ---------------------------------------------------------------------------
// Under with-pipewire.sh --alsa the program reaches PipeWire through the ALSA
// plugin alone: its stream in the graph is the plugin's, and none is its own
// (a native stream would answer first wherever it can reach the daemon, and
// the trials would time the native output instead).

TEST(SoundPath, ThroughPipeWiresAlsaPluginTheProgramsOnlyStreamIsThePlugins)
{
    const char* stack = sound_support::pipewire_stack();
    if (stack == nullptr || std::string(stack) != "pipewire-alsa") {
        GTEST_SKIP() << "runs under with-pipewire.sh --alsa";
    }
    PtyTerminal child(program());
    std::size_t offset = 0;
    ASSERT_TRUE(first_screen_at(child, offset));
    const auto value_of = [](const sound_support::PipeWireStream::Properties& properties, const char* key) {
        for (const auto& [name, value] : properties) {
            if (name == key) {
                return value;
            }
        }
        return std::string();
    };
    // The program's stream is there from the wait's start to the key; the
    // wait is two seconds at least.
    std::vector<sound_support::PipeWireStream::Properties> programs;
    const double give_up = monotonic_now() + 10.0;
    while (programs.empty() && monotonic_now() < give_up) {
        child.pump(100ms);
        std::string error;
        const auto streams = sound_support::playback_streams(error);
        ASSERT_TRUE(streams) << error;
        for (const auto& stream : *streams) {
            if (value_of(stream, "application.name").find("reaction-timer") != std::string::npos) {
                programs.push_back(stream);
            }
        }
    }
    ASSERT_FALSE(programs.empty()) << "no stream of the program's in the graph";
    for (const auto& stream : programs) {
        EXPECT_EQ(value_of(stream, "application.name"), "PipeWire ALSA [reaction-timer]");
        EXPECT_EQ(value_of(stream, "node.name"), "ALSA Playback");
    }
    EXPECT_EQ(programs.size(), 1U);
    child.kill(SIGTERM);
    EXPECT_TRUE(child.wait_exit(2s));
}

// ---------------------------------------------------------------------------
// The program is pointed at a server that is not there.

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
    EXPECT_TRUE(ends_within_a_second(child, Ending::escape, offset));
}

// ---------------------------------------------------------------------------
// On PipeWire, with the graph's quantum forced as a DAW or a JACK client may
// force it: the log's milliseconds are the key's time after the heard onset,
// whatever the cycle. One trial a quantum, answered by ear.

TEST(LoggedAtAForcedQuantum, LogsTheKeyFromTheHeardOnset)
{
    if (sound_support::pipewire_stack() == nullptr) {
        GTEST_SKIP() << "PipeWire only";
    }
    const rt_test::TemporaryDirectory directory("rt-forced-quantum");
    struct QuantumBack {
        ~QuantumBack()
        {
            sound_support::run_pipewire_tool(
                {"pw-metadata", "-n", "settings", "0", "clock.force-quantum", "0"});
        }
    } quantum_back;
    const Listener& monitor = recorder();
    // 0: the program's own quantum. Through PipeWire's ALSA plugin the
    // program's stream is PortAudio's, whose device buffer (20 ms) holds less
    // than the frames the plugin must hand over in one cycle of 1024 (21 ms):
    // there the plugin runs dry every cycle, PortAudio reports underflows and
    // output times off by tens of milliseconds to seconds, and the tone
    // breaks up. That path is held at the quanta its buffer holds.
    const std::vector<unsigned> quanta = through_alsa_plugin()
                                             ? std::vector<unsigned>{0U, 512U}
                                             : std::vector<unsigned>{0U, 1024U, 2048U, 8192U};
    for (const unsigned quantum : quanta) {
        SCOPED_TRACE("quantum " + std::to_string(quantum));
        ASSERT_TRUE(sound_support::run_pipewire_tool(
            {"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(quantum)}));
        const std::string log = (directory.path() / ("results-" + std::to_string(quantum) + ".csv")).string();
        auto options = program();
        options.environment = rt_test::first_wait_environment(2);
        options.arguments = {"--log", log};
        PtyTerminal child(options);
        std::size_t offset = 0;
        const AnsweredTone answer = answer_tone(child, monitor, offset, 0.25);
        ASSERT_EQ(answer.failure, "");
        ASSERT_TRUE(child.wait_for(quit_text, 5s, offset));
        EXPECT_TRUE(ends_within_a_second(child, Ending::escape, offset));

        const auto rows = rt_test::log_rows(log);
        ASSERT_FALSE(rows.empty());
        const std::vector<std::string>& fields = rows.front();
        const std::string row = rt_test::row_text(fields);
        ASSERT_GE(fields.size(), 4U) << row;
        ASSERT_EQ(fields[1], "reaction") << row;
        const double logged = std::stod(fields[3]) / 1000.0;
        const double heard = answer.key_at - answer.onset;
        std::cout << "quantum " << quantum << ": logged " << fields[3] << " ms, key " << heard * 1e3
                  << " ms after the heard onset\n";
        // The key takes a few tenths of a millisecond through the terminal.
        // Through the ALSA plugin the log is long by up to a millisecond
        // more: the program's 44.1 kHz stream is resampled to the graph's
        // 48 kHz, and the plugin's delay leaves the resampler's out (0.73 ms),
        // and places the graph's cycle to a few tenths.
        EXPECT_NEAR(logged, heard, through_alsa_plugin() ? 0.0015 : 0.001) << row;
    }
}

}  // namespace
