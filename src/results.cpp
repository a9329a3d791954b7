#include "results.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "log_stats.hpp"
#include "options.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/keyboard.hpp"
#include "platform/log_file.hpp"
#include "platform/plain_output.hpp"
#include "platform/terminal_session.hpp"
#include "platform/tone.hpp"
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

const std::string program_name = "reaction-timer";

int print_stats(const std::string& path)
{
    std::string error;
    const auto log = platform::read_whole_file(path, error);
    if (!log) {
        platform::print_error(program_name + ": " + path + ": " + error + "\n");
        return 1;
    }
    const LogReport report = log_report(*log, platform::output_columns());
    platform::print_out(report.text);
    if (report.malformed > 0) {
        platform::print_error(program_name + ": " + path + ": " + std::to_string(report.malformed) +
                              " malformed " + (report.malformed == 1 ? "row" : "rows") +
                              " skipped, the first on line " + std::to_string(report.first_malformed_line) +
                              "\n");
    }
    return 0;
}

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
        platform::show_on_last_line("Log " + run.options.log_path + ": " + *problem +
                                    "; no further trials are logged.");
    }
}

}  // namespace

std::optional<int> take_options(int argc, char** argv)
{
    run = Run{};
    run.options = parse_options({argv + (argc > 0 ? 1 : 0), argv + argc});
    switch (run.options.command) {
        case Command::run:
            break;
        case Command::help:
            platform::print_out(help_text());
            return 0;
        case Command::version:
            platform::print_out(version_text());
            return 0;
        case Command::stats:
            return print_stats(run.options.stats_path);
        case Command::mistake:
            platform::print_error(program_name + ": " + run.options.mistake + "\n" + usage_text());
            return 2;
    }
    if (!run.options.log_path.empty()) {
        if (const auto problem = platform::open_log(run.options.log_path)) {
            platform::print_error(program_name + ": " + run.options.log_path + ": " + *problem + "\n");
            return 2;
        }
        run.logging = true;
    }
    return std::nullopt;
}

void record_reaction(float counttime, int n, int key)
{
    if (!run.logging && !run.options.summary) {
        return;
    }
    const platform::Onset onset = platform::last_onset();
    const auto microseconds =
        std::chrono::round<std::chrono::microseconds>(platform::last_key_arrival() - onset.at).count();
    run.reaction_seconds.push_back(static_cast<double>(microseconds) / 1e6);
    LoggedTrial trial;
    trial.shown = shown_seconds(counttime);
    trial.microseconds = microseconds;
    trial.stimulus = stimulus_name(onset.stimulus);
    trial.wait_seconds = n;
    trial.key = key;
    record(trial);
}

void record_early(int n, int key)
{
    ++run.early_presses;
    LoggedTrial trial;
    trial.outcome = Outcome::early;
    trial.wait_seconds = n;
    trial.key = key;
    record(trial);
}

void finish_run()
{
    if (!run.options.summary) {
        return;
    }
    platform::end_terminal_session();
    platform::print_out(summary_line(run.reaction_seconds, run.early_presses) + "\n");
}
