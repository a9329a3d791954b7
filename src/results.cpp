#include "results.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/keyboard.hpp"
#include "platform/plain_output.hpp"
#include "platform/system/log_file.hpp"
#include "platform/terminal/session.hpp"
#include "platform/tone.hpp"
#include "program_output.hpp"
#include "statistics.hpp"
#include "trial_log.hpp"

namespace {

struct Run {
    Options options;
    bool logging = false;
    std::vector<double> reaction_seconds;
    std::size_t early_presses = 0;
};
Run run;

std::string_view stimulus_name(platform::Stimulus stimulus)
{
    static_assert(stimulus_names.size() == static_cast<std::size_t>(platform::Stimulus::bell) + 1);
    return stimulus_names[static_cast<std::size_t>(stimulus)];
}

void record(LoggedTrial trial)
{
    if (!run.logging) {
        return;
    }
    const platform::LocalTime now = platform::local_time_now();
    trial.when = iso_local_time(now.calendar, now.utc_offset_seconds);
    if (const auto problem = platform::append_to_log(log_row(trial))) {
        run.logging = false;
        platform::show_on_last_line("Log " + visible(run.options.log_path) + ": " + *problem +
                                    "; no further trials are logged.");
    }
}

}  // namespace

std::optional<int> start_run(const Options& options)
{
    run = Run{};
    run.options = options;
    // What the terminal session would refuse is refused here already, before
    // a log is created for a run that cannot take place.
    if (const char* refusal = platform::why_no_terminal_session()) {
        platform::print_error(program_name + ": " + refusal + "\n");
        return 1;
    }
    if (!run.options.log_path.empty()) {
        if (const auto problem = platform::open_log(
                run.options.log_path, {log_header(), classify_log_start},
                [] {
                    // The program's own pause: the signals, a stop and a
                    // resize are answered while another program holds the log.
                    platform::delay(10);
                },
                // The terminal session, started next, answers them.
                platform::SignalsOnceReady::held)) {
            platform::print_error(program_name + ": " + run.options.log_path + ": " + *problem + "\n");
            return 2;
        }
        run.logging = true;
    }
    return std::nullopt;
}

void record_reaction(float seconds, int waits, int key)
{
    if (!run.logging && !run.options.summary) {
        return;
    }
    const platform::Onset onset = platform::last_onset();
    const auto microseconds =
        std::chrono::round<std::chrono::microseconds>(platform::last_key_arrival() - onset.at).count();
    // The trial loop took a key that came before the onset as an early press,
    // so the time is never negative here; past a day --stats would not read
    // the row back as a reaction, and the summary leaves it out the same.
    if (timing_of(static_cast<double>(microseconds) / 1000.0) == Timing::beyond_a_day) {
        if (run.logging) {
            platform::show_on_last_line("Not logged: more than a day passed between the tone and the key.");
        }
        return;
    }
    run.reaction_seconds.push_back(static_cast<double>(microseconds) / 1e6);
    LoggedTrial trial;
    trial.shown = shown_seconds(seconds);
    trial.microseconds = microseconds;
    trial.stimulus = stimulus_name(onset.stimulus);
    trial.wait_seconds = waits;
    trial.key = key;
    record(trial);
}

void record_early(int waits, int key)
{
    ++run.early_presses;
    LoggedTrial trial;
    trial.outcome = Outcome::early;
    trial.wait_seconds = waits;
    trial.key = key;
    record(trial);
}

int finish_run()
{
    if (!run.options.summary) {
        return 0;
    }
    platform::end_terminal_session();
    return printed(summary_line(run.reaction_seconds, run.early_presses) + "\n");
}
