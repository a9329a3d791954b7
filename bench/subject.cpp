// A scripted subject for the reaction timer. It runs the real program on a
// pseudo-terminal, listens to the private sound server's sink through its
// monitor and, in each trial, types a key exactly D after the tone's onset as
// the sink plays it (D uniform in 0.15..0.45 s from a fixed seed). The error
// of a trial is the printed reaction time minus D.
//
// It also runs naive_tone, which starts the same tone module's tone and says
// when sound() was called and when it returned, to show how far a start that
// reads the clock as it switches the tone on lands from the heard onset.
//
// Run it under tests/support/with-sound-server.sh or
// tests/support/with-pipewire.sh; bench/run.sh does.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "log_accuracy.hpp"
#include "support/card_recorder.hpp"
#include "support/monitor_recorder.hpp"
#include "support/pipewire_recorder.hpp"
#include "support/pty_terminal.hpp"

using sound_support::Listener;
using sound_support::MonitorRecorder;
using sound_support::monotonic_now;
using namespace std::chrono_literals;
using rt_test::PtyTerminal;
using rt_test::Seconds;

using bench::fail;
using bench::first_screen;
using bench::quit_prompt;
using bench::Stats;
using bench::stats_of;
using bench::verdict;

namespace {

constexpr char result_prefix[] = "Your Speed is ";
constexpr float onset_threshold = 0.03F;

struct Options {
    std::string program;
    std::string naive;
    int trials = 60;
    int naive_count = 20;
    unsigned seed = 20240601;
    std::string csv = "trials.csv";
    std::string naive_csv = "naive.csv";
    std::string summary = "summary.txt";
    std::string kinds_csv = "kinds.csv";
    double fragment = 0.001;  // the monitor's fragment in the timed trials
    std::vector<double> naive_fragments{0.001, 0.02};
    std::string log;  // the program's --log, checked against the delays
};

struct KeyKind {
    const char* name;
    const char* bytes;
};

// Esc at the reaction point is only a key; the quit prompt is answered with
// another key so the run goes on.
constexpr KeyKind key_kinds[] = {{"space", " "}, {"letter", "k"}, {"esc", "\x1b"}, {"arrow", "\x1b[A"}};

struct Trial {
    int number = 0;
    std::string kind;
    double delay = 0.0;    // D, seconds
    double printed = 0.0;  // seconds
    double error = 0.0;    // printed - D, seconds
    double wait = 0.0;     // from the first screen to the onset
    double detected_after = 0.0;
    double key_late = 0.0;
    double tone_end_after_key = 0.0;
    bool stopped = false;
    std::string gaps;  // silences inside the tone: "at+length" in ms from the onset
    // At the card: the onset as the sink's monitor places it, minus the
    // card's (NaN when there is no monitor to ask).
    double monitor_minus_card = std::nan("");
};

struct NaiveStart {
    int number = 0;
    double called = 0.0;
    double returned = 0.0;
    double onset = 0.0;
};

std::vector<Trial> run_trials(const Options& options, const Listener& recorder,
                              const Listener* monitor = nullptr)
{
    PtyTerminal program({.program = options.program,
                         .arguments = options.log.empty() ? std::vector<std::string>{}
                                                          : std::vector<std::string>{"--log", options.log},
                         .unset_environment = {"SSH_CONNECTION"}});
    std::mt19937 random(options.seed);
    std::uniform_real_distribution<double> delays(0.15, 0.45);
    // Answering the quit prompt at once would start every trial a fixed time
    // after the last key, so the onset would fall at a phase of the program's
    // hundredths that follows from the trials before; an uneven pause makes
    // each trial's truncation error independent, as with a person.
    std::mt19937 pauses_random(options.seed + 1);
    std::uniform_real_distribution<double> pauses(0.2, 0.5);
    std::vector<Trial> trials;
    std::size_t offset = 0;
    for (int number = 1; number <= options.trials; ++number) {
        Trial trial;
        trial.number = number;
        const KeyKind& kind = key_kinds[static_cast<std::size_t>(number - 1) % std::size(key_kinds)];
        trial.kind = kind.name;
        trial.delay = delays(random);

        const auto screen = program.wait_for(first_screen, 10s, offset);
        if (!screen) {
            fail("trial " + std::to_string(number) + ": no first screen");
        }
        offset = *screen;
        const double screen_at = program.time_of(offset + std::strlen(first_screen) - 1);
        double noticed = 0.0;
        const auto onset = sound_support::wait_for_onset(
            recorder, screen_at, 12.0, [&] { program.pump(1ms); }, &noticed);
        if (!onset) {
            fail("trial " + std::to_string(number) + ": no tone heard");
        }
        trial.wait = *onset - screen_at;
        trial.detected_after = noticed - *onset;
        const double target = *onset + trial.delay;
        sound_support::sleep_until(target);
        const double before_write = monotonic_now();
        program.send(kind.bytes);
        trial.key_late = before_write - target;

        const auto result = program.wait_for(result_prefix, 5s, offset);
        if (!result || !program.wait_for(" second.", 5s, *result)) {
            fail("trial " + std::to_string(number) + ": no result line");
        }
        trial.printed = std::strtod(program.raw().c_str() + *result + std::strlen(result_prefix), nullptr);
        // D is from the onset to the key's write: a subject held up by a
        // busy machine writes late, and the program measures what it got.
        trial.error = trial.printed - (trial.delay + trial.key_late);
        offset = *result;

        // The tone should end at once: nothing of it 100 ms after the key.
        recorder.wait_until_heard(before_write + 0.15, 2.0);
        const auto after_key = recorder.excerpt(*onset - 0.001, before_write + 0.15);
        const auto segments = sound_support::find_segments(after_key, onset_threshold);
        trial.stopped = sound_support::rms(after_key, before_write + 0.1, before_write + 0.15) < 0.003;
        trial.tone_end_after_key = segments.empty() ? 0.0 : segments.back().offset - before_write;
        for (std::size_t i = 1; i < segments.size(); ++i) {
            char gap[64];
            std::snprintf(gap, sizeof gap, "%s%.1f+%.1f", trial.gaps.empty() ? "" : " ",
                          (segments[i - 1].offset - *onset) * 1e3,
                          (segments[i].onset - segments[i - 1].offset) * 1e3);
            trial.gaps += gap;
        }

        if (monitor != nullptr) {
            // The same tone on the sink's monitor, placed by the server's
            // account of when its sink plays it.
            monitor->wait_until_heard(before_write, 2.0);
            const auto heard =
                sound_support::find_segments(monitor->excerpt(screen_at, before_write), onset_threshold);
            if (!heard.empty()) {
                trial.monitor_minus_card = heard.front().onset - *onset;
            }
        }

        const auto prompt = program.wait_for(quit_prompt, 5s, offset);
        if (!prompt) {
            fail("trial " + std::to_string(number) + ": no quit prompt");
        }
        offset = *prompt;
        std::printf(
            "trial %2d %-6s D %.3f printed %.2f error %+6.1f ms (wait %.2f s, tone ended %+.1f ms after "
            "key%s%s)\n",
            number, trial.kind.c_str(), trial.delay, trial.printed, trial.error * 1e3, trial.wait,
            trial.tone_end_after_key * 1e3, trial.gaps.empty() ? "" : ", gaps at+ms: ", trial.gaps.c_str());
        std::fflush(stdout);
        trials.push_back(trial);
        program.pump(Seconds(pauses(pauses_random)));
        program.send(number == options.trials ? "\x1b" : "n");
    }
    const auto status = program.wait_exit(5s);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        fail("the program did not end cleanly after Esc at the quit prompt");
    }
    return trials;
}

// Early presses in the first trial's wait, before the device has had the
// whole wait to get going, at the times the trial loop's once-a-second poll
// makes hardest: just after the wait began and as its first second ends. Each
// gives the time from "Fool!" appearing to the buzz heard (ms).
std::vector<double> run_buzzes(const Options& options, const Listener& recorder)
{
    std::vector<double> gaps;
    for (const double into_the_wait : {0.05, 1.0}) {
        PtyTerminal program({.program = options.program, .unset_environment = {"SSH_CONNECTION"}});
        std::size_t offset = 0;
        const auto screen = program.wait_for(first_screen, 10s, offset);
        if (!screen) {
            fail("buzz: no first screen");
        }
        const double screen_at = program.time_of(*screen + std::strlen(first_screen) - 1);
        sound_support::sleep_until(screen_at + into_the_wait);
        program.send("x");
        const auto fool = program.wait_for("Fool!", 5s, offset);
        if (!fool) {
            fail("buzz: no \"Fool!\" after an early key");
        }
        const double fool_at = program.time_of(*fool);
        const auto onset =
            sound_support::wait_for_onset(recorder, fool_at - 0.01, 5.0, [&] { program.pump(1ms); });
        if (!onset) {
            fail("buzz: none heard after \"Fool!\"");
        }
        gaps.push_back((*onset - fool_at) * 1e3);
        std::printf("buzz after a key %.2f s into the wait: heard %.1f ms after \"Fool!\"\n", into_the_wait,
                    gaps.back());
        std::fflush(stdout);
        if (!program.wait_for(quit_prompt, 8s, offset)) {
            fail("buzz: no quit prompt after the buzz");
        }
        program.send("\x1b");
        program.wait_exit(5s);
    }
    return gaps;
}

std::vector<NaiveStart> run_naive(const Options& options, const Listener& recorder)
{
    PtyTerminal naive({.program = options.naive,
                       .arguments = {std::to_string(options.naive_count)},
                       .unset_environment = {"SSH_CONNECTION"}});
    std::vector<NaiveStart> starts;
    std::size_t offset = 0;
    for (int number = 0; number < options.naive_count; ++number) {
        const std::string tag = "tone " + std::to_string(number) + " ";
        const auto line = naive.wait_for(tag, 10s, offset);
        if (!line || !naive.wait_for("\r\n", 2s, *line)) {
            fail("naive_tone said nothing for tone " + std::to_string(number));
        }
        NaiveStart start;
        start.number = number;
        if (std::sscanf(naive.raw().c_str() + *line, "tone %*d call %lf return %lf", &start.called,
                        &start.returned) != 2) {
            fail("naive_tone: unreadable line");
        }
        offset = *line + tag.size();
        double noticed = 0.0;
        const auto onset = sound_support::wait_for_onset(
            recorder, start.called - 0.002, 3.0, [&] { naive.pump(1ms); }, &noticed);
        if (!onset) {
            fail("no onset heard for naive tone " + std::to_string(number));
        }
        start.onset = *onset;
        starts.push_back(start);
    }
    naive.wait_exit(5s);
    return starts;
}

// On PipeWire (under with-pipewire.sh) the listener asks for no quantum of
// its own (0), so the graph runs at the program's.
constexpr unsigned listener_quantum = 0;

// The timed trials on a PipeWire stack, heard through a native PipeWire
// capture stream: PipeWire's PulseAudio server places the samples it hands
// a recorder milliseconds off, which would hide or invent errors.
sound_support::StampCheck trials_on_pipewire(const Options& options, std::vector<Trial>& trials,
                                             std::vector<double>& buzzes)
{
    sound_support::PipeWireRecorder recorder("rt_sink", listener_quantum);
    std::string error;
    if (!recorder.start(error)) {
        fail("PipeWire listener: " + error);
    }
    trials = run_trials(options, recorder);
    buzzes = run_buzzes(options, recorder);
    if (recorder.failed()) {
        fail("PipeWire listener: the capture stream failed during the trials");
    }
    return recorder.stamp_check();
}

std::string pipewire_listener_line(const sound_support::StampCheck& stamps)
{
    char line[256];
    std::snprintf(
        line, sizeof line,
        "\nlistener: native PipeWire capture of rt_sink's monitor, asked for quantum %u, graph ran "
        "%u..%u frames; %zu buffers, stamps within %.4f ms of the sample count, %zu missed cycles\n",
        listener_quantum, stamps.quantum_min, stamps.quantum_max, stamps.buffers, stamps.deviation_max * 1e3,
        stamps.gaps);
    return line;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                fail("missing value after " + arg);
            }
            return argv[++i];
        };
        if (arg == "--program") {
            options.program = value();
        } else if (arg == "--naive") {
            options.naive = value();
        } else if (arg == "--trials") {
            options.trials = std::atoi(value().c_str());
        } else if (arg == "--naive-count") {
            options.naive_count = std::atoi(value().c_str());
        } else if (arg == "--seed") {
            options.seed = static_cast<unsigned>(std::strtoul(value().c_str(), nullptr, 10));
        } else if (arg == "--csv") {
            options.csv = value();
        } else if (arg == "--naive-csv") {
            options.naive_csv = value();
        } else if (arg == "--summary") {
            options.summary = value();
        } else if (arg == "--kinds-csv") {
            options.kinds_csv = value();
        } else if (arg == "--log") {
            options.log = value();
        } else if (arg == "--fragment") {
            options.fragment = std::atof(value().c_str());
        } else if (arg == "--naive-fragments") {
            options.naive_fragments.clear();
            std::istringstream list(value());
            for (std::string item; std::getline(list, item, ',');) {
                options.naive_fragments.push_back(std::atof(item.c_str()));
            }
        } else {
            fail("unknown argument " + arg +
                 " (--program P --naive P [--trials N] [--naive-count N] [--seed S] [--csv F] [--naive-csv F]"
                 " [--summary F] [--kinds-csv F] [--fragment SECONDS] [--naive-fragments S1,S2,...]"
                 " [--log F])");
        }
    }
    if (options.program.empty() || options.naive.empty() || options.trials < 1) {
        fail("needs --program and --naive, and at least one trial");
    }

    // The monitor's fragment sets the sink's latency (the sink renders no
    // further ahead than its most hurried reader asks), so each part of the
    // run has a recorder of its own.
    std::vector<Trial> trials;
    std::vector<double> buzzes;
    sound_support::TimingCheck check;
    bool overflowed = false;
    std::optional<sound_support::StampCheck> stamps;
    const std::string card_record = sound_support::CardRecorder::default_path();
    const char* card_stack_name = std::getenv("RT_SOUND_STACK");
    const std::string card_stack = card_record.empty() || card_stack_name == nullptr ? "" : card_stack_name;
    if (!card_stack.empty()) {
        // At the user-space card: the subject keys off the card's onsets; the
        // sink's monitor, where the stack has one, is read beside it.
        const sound_support::CardRecorder card(card_record);
        std::unique_ptr<Listener> monitor;
        std::string error;
        if (card_stack.starts_with("card-pipewire")) {
            auto made = std::make_unique<sound_support::PipeWireRecorder>("rt_card", listener_quantum);
            if (!made->start(error)) {
                fail("PipeWire listener on rt_card: " + error);
            }
            monitor = std::move(made);
        } else if (card_stack != "card-alsa") {
            auto made = std::make_unique<MonitorRecorder>("rt_card.monitor", options.fragment);
            if (!made->start(error)) {
                fail("monitor of rt_card: " + error);
            }
            monitor = std::move(made);
        }
        trials = run_trials(options, card, monitor.get());
        buzzes = run_buzzes(options, card);
    } else if (sound_support::pipewire_stack() != nullptr) {
        stamps = trials_on_pipewire(options, trials, buzzes);
    } else {
        MonitorRecorder recorder("rt_sink.monitor", options.fragment);
        std::string error;
        if (!recorder.start(error)) {
            fail("monitor: " + error);
        }
        trials = run_trials(options, recorder);
        buzzes = run_buzzes(options, recorder);
        check = recorder.timing_check();
        overflowed = recorder.overflowed();
    }
    struct NaiveRun {
        double fragment;
        std::vector<NaiveStart> starts;
        double sink_latency_max;
    };
    std::vector<NaiveRun> naive_runs;
    const bool naive_runs_wanted =
        options.naive_count > 0 && sound_support::pipewire_stack() == nullptr && card_stack.empty();
    for (const double fragment : naive_runs_wanted ? options.naive_fragments : std::vector<double>{}) {
        MonitorRecorder recorder("rt_sink.monitor", fragment);
        std::string error;
        if (!recorder.start(error)) {
            fail("monitor: " + error);
        }
        auto starts = run_naive(options, recorder);
        naive_runs.push_back({fragment, std::move(starts), recorder.timing_check().sink_latency_max});
        overflowed = overflowed || recorder.overflowed();
    }

    std::ofstream csv(options.csv);
    csv << "trial,kind,delay_ms,printed_s,error_ms,wait_s,detected_after_ms,key_late_ms,tone_end_after_key_"
           "ms,"
           "stopped,gaps,monitor_error_ms\n";
    for (const Trial& t : trials) {
        char line[320];
        char monitor_error[32] = "";
        if (!std::isnan(t.monitor_minus_card)) {
            std::snprintf(monitor_error, sizeof monitor_error, "%.3f",
                          (t.error + t.monitor_minus_card) * 1e3);
        }
        std::snprintf(line, sizeof line, "%d,%s,%.3f,%.2f,%.3f,%.3f,%.3f,%.3f,%.3f,%d,\"%s\",%s\n", t.number,
                      t.kind.c_str(), t.delay * 1e3, t.printed, t.error * 1e3, t.wait, t.detected_after * 1e3,
                      t.key_late * 1e3, t.tone_end_after_key * 1e3, t.stopped ? 1 : 0, t.gaps.c_str(),
                      monitor_error);
        csv << line;
    }
    std::ofstream naive_csv(options.naive_csv);
    naive_csv << "monitor_fragment_ms,sink_latency_max_ms,tone,onset_minus_call_ms,onset_minus_return_ms,"
                 "call_to_return_ms\n";
    for (const NaiveRun& run : naive_runs) {
        for (const NaiveStart& s : run.starts) {
            char line[200];
            std::snprintf(line, sizeof line, "%.1f,%.2f,%d,%.3f,%.3f,%.3f\n", run.fragment * 1e3,
                          run.sink_latency_max * 1e3, s.number, (s.onset - s.called) * 1e3,
                          (s.onset - s.returned) * 1e3, (s.returned - s.called) * 1e3);
            naive_csv << line;
        }
    }

    std::ostringstream out;
    char line[512];
    std::vector<double> errors;
    std::map<std::string, std::vector<double>> by_kind;
    std::vector<double> key_late;
    std::vector<double> detected;
    std::vector<double> tone_end;
    int not_stopped = 0;
    int with_gaps = 0;
    for (const Trial& t : trials) {
        with_gaps += t.gaps.empty() ? 0 : 1;
        errors.push_back(t.error * 1e3);
        by_kind[t.kind].push_back(t.error * 1e3);
        key_late.push_back(t.key_late * 1e3);
        detected.push_back(t.detected_after * 1e3);
        tone_end.push_back(t.tone_end_after_key * 1e3);
        not_stopped += t.stopped ? 0 : 1;
    }
    const Stats all = stats_of(errors);
    const bool mean_ok = std::fabs(all.mean) <= 1.5;
    const bool sd_ok = all.sd <= 4.5;
    const bool max_ok = all.max_abs <= 6.0;
    bool kinds_ok = true;
    out << "Reaction timer benchmark: scripted subject, " << trials.size() << " timed trials, seed "
        << options.seed;
    if (const char* stack = sound_support::pipewire_stack()) {
        out << ", on " << stack;
    }
    out << "\n";
    if (card_stack.empty()) {
        out << "error = printed reaction time - D, D = key write time - tone onset heard on the sink's "
               "monitor\n\n";
    } else {
        out << "error = printed reaction time - D, D = key write time - tone onset played by the user-space "
               "card ("
            << card_stack << ")\n\n";
    }
    std::snprintf(line, sizeof line, "mean error      %+7.2f ms   target |mean| <= 1.5 ms   %s\n", all.mean,
                  verdict(mean_ok));
    out << line;
    std::snprintf(line, sizeof line, "sd              %7.2f ms   target <= 4.5 ms          %s\n", all.sd,
                  verdict(sd_ok));
    out << line;
    std::snprintf(line, sizeof line, "max |error|     %7.2f ms   target <= 6 ms            %s\n", all.max_abs,
                  verdict(max_ok));
    out << line;
    std::snprintf(line, sizeof line, "median error    %+7.2f ms\n", all.median);
    out << line;
    // The random wait is whole seconds from the first screen: what the onset
    // came after them is the gap from the wait's end to the heard tone. The
    // screen is read a little after the program wrote it, so a tone on time
    // can seem a little early: up to 0.1 s early shows as a negative gap.
    std::vector<double> gaps;
    for (const Trial& t : trials) {
        gaps.push_back((t.wait - std::floor(t.wait + 0.1)) * 1e3);
    }
    const Stats gap = stats_of(gaps);
    const double gap_max = *std::max_element(gaps.begin(), gaps.end());
    std::snprintf(
        line, sizeof line,
        "tone heard after the wait's end: mean %.1f ms, sd %.1f ms, max %.1f ms   target <= 20 ms  %s\n",
        gap.mean, gap.sd, gap_max, verdict(gap_max <= 20.0));
    out << line;
    std::snprintf(line, sizeof line,
                  "buzz heard after \"Fool!\", keys 0.05 s and 1 s into the first wait: %.1f and %.1f ms   "
                  "target <= 20 ms  %s\n",
                  buzzes.at(0), buzzes.at(1), verdict(buzzes.at(0) <= 20.0 && buzzes.at(1) <= 20.0));
    out << line;
    std::ofstream kinds_csv(options.kinds_csv);
    kinds_csv << "index,kind,n,mean_ms,sd_ms\n";
    for (const KeyKind& kind : key_kinds) {
        const Stats k = stats_of(by_kind[kind.name]);
        kinds_csv << (&kind - key_kinds) + 1 << "," << kind.name << "," << k.n << "," << k.mean << "," << k.sd
                  << "\n";
        const bool ok = k.n > 0 && std::fabs(k.mean) <= 3.0;
        kinds_ok = kinds_ok && ok;
        std::snprintf(
            line, sizeof line,
            "  %-7s n=%2zu mean %+6.2f ms sd %5.2f ms max|e| %5.2f ms   target |mean| <= 3 ms  %s\n",
            kind.name, k.n, k.mean, k.sd, k.max_abs, verdict(ok));
        out << line;
    }
    std::snprintf(line, sizeof line, "first trial error %+.2f ms; later trials mean %+.2f ms\n",
                  errors.front(), stats_of({errors.begin() + 1, errors.end()}).mean);
    out << line;
    // Hundredths: each clock reading is truncated, so even a perfect program
    // shows a spread: with the onset at any phase of a hundredth both
    // readings add one, over (-10, +10) ms with sd 10/sqrt(6); with the onset
    // placed in the middle of a hundredth only the second reading does, over
    // (-5, +5] ms with sd 10/sqrt(12).
    out << "(truncation to hundredths alone: sd 4.08 ms and |error| < 10 ms with the onset at any phase of a "
           "hundredth; sd 2.89 ms and |error| <= 5 ms with the onset in the middle of one)\n";
    const Stats late = stats_of(key_late);
    const Stats seen = stats_of(detected);
    const Stats ended = stats_of(tone_end);
    std::snprintf(
        line, sizeof line,
        "key written late by mean %.3f ms (max %.3f ms); onset noticed %.2f ms after it played (max %.2f)\n",
        late.mean, late.max_abs, seen.mean, seen.max_abs);
    out << line;
    std::snprintf(
        line, sizeof line,
        "tone ended on the sink %.1f ms after the key (median; max %.1f ms); still sounding 100 ms after "
        "the key: %d trials   %s\n",
        ended.median, ended.max_abs, not_stopped, verdict(not_stopped == 0));
    out << line;
    std::snprintf(line, sizeof line, "trials whose tone had a silent gap (> 4 ms) before the key: %d\n",
                  with_gaps);
    out << line;

    for (const NaiveRun& run : naive_runs) {
        std::vector<double> from_call;
        std::vector<double> from_return;
        std::vector<double> call_to_return;
        for (const NaiveStart& s : run.starts) {
            from_call.push_back((s.onset - s.called) * 1e3);
            from_return.push_back((s.onset - s.returned) * 1e3);
            call_to_return.push_back((s.returned - s.called) * 1e3);
        }
        const Stats c = stats_of(from_call);
        const Stats r = stats_of(from_return);
        const Stats w = stats_of(call_to_return);
        std::snprintf(
            line, sizeof line,
            "\nNaive start vs onset-synchronised return: naive_tone, %zu starts of sound(3000), monitor "
            "fragment %.0f ms (sink latency <= %.1f ms)\n",
            run.starts.size(), run.fragment * 1e3, run.sink_latency_max * 1e3);
        out << line;
        std::snprintf(
            line, sizeof line,
            "  naive lag (heard onset - time sound() was called): mean %.2f ms sd %.2f ms median %.2f "
            "max %.2f ms\n",
            c.mean, c.sd, c.median, c.max_abs);
        out << line;
        std::snprintf(
            line, sizeof line,
            "  synchronised (heard onset - time sound() returned): mean %+.2f ms sd %.2f ms max|.| %.2f ms\n",
            r.mean, r.sd, r.max_abs);
        out << line;
        std::snprintf(
            line, sizeof line,
            "  sound() took mean %.2f ms; first start of the run: lag %.2f ms, synchronised %+.2f ms; "
            "later starts synchronised mean %+.2f ms\n",
            w.mean, from_call.front(), from_return.front(),
            stats_of({from_return.begin() + 1, from_return.end()}).mean);
        out << line;
    }

    std::vector<double> monitor_minus_card;
    for (const Trial& t : trials) {
        if (!std::isnan(t.monitor_minus_card)) {
            monitor_minus_card.push_back(t.monitor_minus_card * 1e3);
        }
    }
    if (!card_stack.empty()) {
        out << "\nlistener: the user-space card, frame k of a run played at its start + k/rate on "
               "CLOCK_MONOTONIC\n";
        if (!monitor_minus_card.empty()) {
            std::vector<double> monitor_errors;
            for (const Trial& t : trials) {
                if (!std::isnan(t.monitor_minus_card)) {
                    monitor_errors.push_back((t.error + t.monitor_minus_card) * 1e3);
                }
            }
            const Stats offset = stats_of(monitor_minus_card);
            const Stats by_monitor = stats_of(monitor_errors);
            std::snprintf(
                line, sizeof line,
                "beside it, the sink's monitor (%s): onset there minus the card's mean %+.3f ms, sd %.3f "
                "ms, max|.| %.3f ms over %zu trials; error by the monitor mean %+.2f ms, sd %.2f ms, "
                "max|e| %.2f ms\n",
                card_stack.starts_with("card-pipewire") ? "native PipeWire capture" : "PulseAudio monitor",
                offset.mean, offset.sd, offset.max_abs, offset.n, by_monitor.mean, by_monitor.sd,
                by_monitor.max_abs);
            out << line;
        }
    } else if (stamps) {
        out << pipewire_listener_line(*stamps);
    } else {
        std::snprintf(
            line, sizeof line,
            "\nmonitor timing in the trials (fragment %.0f ms): %zu reports, sink latency <= %.2f ms, "
            "heard-minus-arrival %.2f..%.2f ms, overflow %s\n",
            options.fragment * 1e3, check.reports, check.sink_latency_max * 1e3, check.lead_min * 1e3,
            check.lead_max * 1e3, overflowed ? "yes" : "no");
        out << line;
    }

    bool log_ok = true;
    if (!options.log.empty()) {
        std::vector<double> delays;
        for (const Trial& t : trials) {
            delays.push_back(t.delay + t.key_late);
        }
        const bench::LogAccuracy accuracy = bench::log_accuracy(options.log, delays);
        out << accuracy.report;
        log_ok = accuracy.pass;
        if (!monitor_minus_card.empty() && monitor_minus_card.size() == trials.size()) {
            // The same log held against the monitor's onsets: D by the
            // monitor is longer by how much earlier the monitor puts it.
            std::vector<double> monitor_delays;
            for (std::size_t i = 0; i < trials.size(); ++i) {
                monitor_delays.push_back(delays[i] - monitor_minus_card[i] * 1e-3);
            }
            out << "(by the sink's monitor's onsets)"
                << bench::log_accuracy(options.log, monitor_delays).report;
        }
    }

    std::fputs(out.str().c_str(), stdout);
    std::ofstream(options.summary) << out.str();
    return mean_ok && sd_ok && max_ok && kinds_ok && not_stopped == 0 && log_ok ? 0 : 3;
}
