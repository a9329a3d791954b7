// How long `reaction-timer --stats` takes on a large log: writes a log of
// N rows (a year of practice: reactions around 0.25 s, one early press in
// thirty, a malformed line in a hundred thousand), then runs the program on
// it several times with its output thrown away and prints the wall-clock and
// processor times.
//
//   bench_stats --program PATH [--rows N] [--runs N] [--log FILE]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "trial_log.hpp"

// Handed to posix_spawn so that the child gets this process's environment.
extern char** environ;

namespace {

// An empty log makes main() use a temporary file and remove it after the runs.
struct Options {
    std::string program;
    long rows = 1'000'000;
    int runs = 7;
    std::string log;
};

// The generator's seed is fixed, so runs with the same row count time the program on the same
// data.
void write_log(const Options& options)
{
    std::ofstream file(options.log, std::ios::binary | std::ios::trunc);
    file << log_header();
    std::mt19937 random(20261222);
    // The median is exp(log 0.25) = 0.25 s, and about two thirds of the draws fall between 0.21
    // and 0.30 s.
    std::lognormal_distribution<double> reaction(std::log(0.25), 0.18);
    std::uniform_int_distribution<int> wait(2, 9);
    const std::time_t start = 1'766'390'400;  // 2025-12-22
    // Whole seconds: a million rows gives 31,536,000 / 1,000,000 = 31. Above 31,536,000 rows this
    // is 0, and the max() below lifts it to 1 so that the times still advance.
    const long seconds_per_row = 365L * 86400 / options.rows;
    std::string rows;
    for (long i = 0; i < options.rows; ++i) {
        const std::time_t when = start + i * std::max(1L, seconds_per_row);
        std::tm calendar{};
        gmtime_r(&when, &calendar);
        LoggedTrial trial;
        trial.when = iso_local_time(calendar, 0);
        trial.wait_seconds = wait(random);
        trial.key = 32;
        // Tested before the early press because a row can match both: 299,999 leaves 99,999 here
        // and 29 below, and has to come out malformed.
        if (i % 100'000 == 99'999) {
            rows += trial.when + ",reaction,0.2\r\n";
            continue;
        }
        if (i % 30 == 29) {
            trial.outcome = Outcome::early;
        } else {
            const double seconds = reaction(random);
            // The shown figure is cut to hundredths while the microseconds keep the finer value:
            // 0.257512345 s gives 0.25 and 257,512.
            trial.shown = shown_seconds(static_cast<float>(std::floor(seconds * 100.0) / 100.0));
            trial.microseconds = static_cast<std::int64_t>(seconds * 1e6);
            trial.stimulus = "tone";
        }
        rows += log_row(trial);
        // Rows are written out in batches of about 1 MiB, which bounds the memory used; the write
        // after the loop takes the last, partly filled batch.
        if (rows.size() > (1 << 20)) {
            file << rows;
            rows.clear();
        }
    }
    file << rows;
}

// Times are in seconds; status is the exit code, or -1 if the child did not exit normally, for
// instance when a signal ended it.
struct Timing {
    double wall;
    double processor;
    int status;
};

// The wall time runs from just before the spawn until the child is reaped, so it includes process
// start-up.
Timing run_once(const Options& options)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> words{options.program, "--stats", options.log};
    std::vector<char*> argv;
    // argv points into the strings of words, so words must stay unchanged and alive until the
    // spawn has returned.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const auto begin = std::chrono::steady_clock::now();
    pid_t child = -1;
    if (posix_spawn(&child, options.program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        bench::fail("cannot start " + options.program);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child, where getrusage with RUSAGE_CHILDREN would add up
    // all the runs so far.
    wait4(child, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return {std::chrono::duration<double>(end - begin).count(),
            seconds(usage.ru_utime) + seconds(usage.ru_stime), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every option takes a value, so this can come before the name is looked at.
        if (i + 1 >= argc) {
            bench::fail("missing value after " + arg);
        }
        const std::string value = argv[++i];
        if (arg == "--program") {
            options.program = value;
        } else if (arg == "--rows") {
            // atol returns 0 for text that is not a number, which the check after the loop turns
            // away.
            options.rows = std::atol(value.c_str());
        } else if (arg == "--runs") {
            options.runs = std::atoi(value.c_str());
        } else if (arg == "--log") {
            options.log = value;
        } else {
            bench::fail("unknown argument " + arg + " (--program P [--rows N] [--runs N] [--log FILE])");
        }
    }
    if (options.program.empty() || options.rows < 1 || options.runs < 1) {
        bench::fail("needs --program, at least one row and one run");
    }
    // Must be noted before the path is filled in, since it also decides the removal at the end. A
    // file named with --log is overwritten and kept.
    const bool own_log = options.log.empty();
    if (own_log) {
        options.log =
            (std::filesystem::temp_directory_path() / ("rt-stats-bench-" + std::to_string(getpid()) + ".csv"))
                .string();
    }
    write_log(options);
    const auto bytes = std::filesystem::file_size(options.log);
    run_once(options);  // the file into the page cache
    std::vector<double> walls;
    std::vector<double> processors;
    for (int run = 0; run < options.runs; ++run) {
        const Timing timing = run_once(options);
        // A run that failed early would otherwise count as a fast one.
        if (timing.status != 0) {
            bench::fail("--stats ended with status " + std::to_string(timing.status));
        }
        walls.push_back(timing.wall);
        processors.push_back(timing.processor);
    }
    if (own_log) {
        std::filesystem::remove(options.log);
    }
    // The target applies to the slowest run, not the median. There is at least one run, so the
    // iterator can be dereferenced.
    const double worst = *std::max_element(walls.begin(), walls.end());
    std::printf(
        "--stats on %ld rows (%.1f MB), %d runs: wall median %.3f s, max %.3f s; processor median %.3f s"
        "   target < 1 s   %s\n",
        options.rows, static_cast<double>(bytes) / 1e6, options.runs, bench::median(walls), worst,
        bench::median(processors), bench::verdict(worst < 1.0));
    // 3 means too slow, apart from the 1 that fail() exits with.
    return worst < 1.0 ? 0 : 3;
}
