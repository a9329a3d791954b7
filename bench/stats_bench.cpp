// How long `reaction-timer --stats` takes on a large log, and how much memory
// it holds: writes a log of N rows over D days (by default a year of
// practice: reactions around 0.25 s, one early press in thirty, a malformed
// line in a hundred thousand), then runs the program on it several times with
// its output thrown away and prints the wall-clock and processor times and
// the largest resident set. With --baseline, another build of the program
// runs on the same log, its runs taking turns with the program's, and is
// printed beside it.
//
//   bench_stats --program PATH [--baseline PATH] [--rows N] [--days D] [--runs N] [--log FILE]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_common.hpp"
#include "trial_log.hpp"

// Handed to posix_spawn so that the child gets this process's environment.
extern char** environ;

namespace {

struct Options {
    std::string program;
    std::string baseline;
    long rows = 1'000'000;
    long days = 365;
    int runs = 7;
    std::string log;
};

void write_log(const Options& options)
{
    std::ofstream file(options.log, std::ios::binary | std::ios::trunc);
    file << log_header();
    std::mt19937 random(20261222);
    std::lognormal_distribution<double> reaction(std::log(0.25), 0.18);
    std::uniform_int_distribution<int> wait(2, 9);
    const std::time_t start = 1'766'390'400;  // 2025-12-22
    const long seconds_per_row = options.days * 86400 / options.rows;
    std::string rows;
    for (long i = 0; i < options.rows; ++i) {
        const std::time_t when = start + i * std::max(1L, seconds_per_row);
        std::tm calendar{};
        gmtime_r(&when, &calendar);
        LoggedTrial trial;
        trial.when = iso_local_time(calendar, 0);
        trial.wait_seconds = wait(random);
        trial.key = 32;
        if (i % 100'000 == 99'999) {
            rows += trial.when + ",reaction,0.2\r\n";
            continue;
        }
        if (i % 30 == 29) {
            trial.outcome = Outcome::early;
        } else {
            const double seconds = reaction(random);
            // As the screen shows a tone's time: rounded to hundredths, half up.
            trial.microseconds = static_cast<std::int64_t>(seconds * 1e6);
            trial.shown = shown_seconds(
                static_cast<float>(static_cast<double>((trial.microseconds + 5'000) / 10'000) / 100.0));
            trial.stimulus = "tone";
        }
        rows += log_row(trial);
        if (rows.size() > (1 << 20)) {
            file << rows;
            rows.clear();
        }
    }
    file << rows;
}

struct RunTiming {
    double wall;
    double processor;
    double megabytes;  // the largest resident set
    int status;
};

RunTiming run_once(const Options& options, const std::string& program)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> words{program, "--stats", options.log};
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const auto begin = std::chrono::steady_clock::now();
    pid_t child = -1;
    if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        bench::fail("cannot start " + program);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    struct rusage usage {};
    wait4(child, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return {std::chrono::duration<double>(end - begin).count(),
            seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_maxrss) / 1024.0,
            WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

struct Runs {
    std::vector<double> walls;
    std::vector<double> processors;
    std::vector<double> megabytes;
};

void print_runs(const char* name, const std::string& program, const Runs& runs, const char* verdict)
{
    const double worst = *std::max_element(runs.walls.begin(), runs.walls.end());
    const double largest = *std::max_element(runs.megabytes.begin(), runs.megabytes.end());
    std::printf("  %-8s wall median %.3f s, max %.3f s; processor median %.3f s; RSS max %.1f MB  %s  (%s)\n",
                name, bench::median(runs.walls), worst, bench::median(runs.processors), largest, verdict,
                program.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            bench::fail("missing value after " + arg);
        }
        const std::string value = argv[++i];
        if (arg == "--program") {
            options.program = value;
        } else if (arg == "--baseline") {
            options.baseline = value;
        } else if (arg == "--days") {
            options.days = std::atol(value.c_str());
        } else if (arg == "--rows") {
            options.rows = std::atol(value.c_str());
        } else if (arg == "--runs") {
            options.runs = std::atoi(value.c_str());
        } else if (arg == "--log") {
            options.log = value;
        } else {
            bench::fail("unknown argument " + arg +
                        " (--program P [--baseline P] [--rows N] [--days D] [--runs N] [--log FILE])");
        }
    }
    if (options.program.empty() || options.rows < 1 || options.days < 1 || options.runs < 1) {
        bench::fail("needs --program, at least one row, one day and one run");
    }
    const bool own_log = options.log.empty();
    if (own_log) {
        options.log =
            (std::filesystem::temp_directory_path() / ("rt-stats-bench-" + std::to_string(getpid()) + ".csv"))
                .string();
    }
    write_log(options);
    const auto bytes = std::filesystem::file_size(options.log);
    run_once(options, options.program);  // the file into the page cache
    Runs program;
    Runs baseline;
    for (int run = 0; run < options.runs; ++run) {
        for (auto [path, runs] :
             {std::pair{&options.program, &program}, std::pair{&options.baseline, &baseline}}) {
            if (path->empty()) {
                continue;
            }
            const RunTiming timing = run_once(options, *path);
            if (timing.status != 0) {
                bench::fail(*path + " --stats ended with status " + std::to_string(timing.status));
            }
            runs->walls.push_back(timing.wall);
            runs->processors.push_back(timing.processor);
            runs->megabytes.push_back(timing.megabytes);
        }
    }
    if (own_log) {
        std::filesystem::remove(options.log);
    }
    std::printf("--stats on %ld rows over %ld days (%.1f MB), %d runs each:\n", options.rows, options.days,
                static_cast<double>(bytes) / 1e6, options.runs);
    // Targets: under 100 MB resident, under a second for up to a million
    // rows, and, beside a baseline, no slower than it.
    const double worst = *std::max_element(program.walls.begin(), program.walls.end());
    const double largest = *std::max_element(program.megabytes.begin(), program.megabytes.end());
    const bool small_log = options.rows <= 1'000'000;
    const bool pass =
        largest < 100.0 && (!small_log || worst < 1.0) &&
        (options.baseline.empty() || bench::median(program.walls) <= bench::median(baseline.walls));
    std::string targets = "target RSS < 100 MB";
    targets += small_log ? ", wall < 1 s" : "";
    targets += options.baseline.empty() ? "" : ", median no slower than the baseline's";
    targets += std::string("   ") + bench::verdict(pass);
    print_runs("program", options.program, program, targets.c_str());
    if (!options.baseline.empty()) {
        print_runs("baseline", options.baseline, baseline, "");
    }
    return pass ? 0 : 3;
}
