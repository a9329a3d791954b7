// Start-up and idle costs of the reaction timer, on a pseudo-terminal:
//  - launch to first prompt: from just before fork/exec to the read that
//    brings the prompt text, median over many launches, against a bare
//    process that prints the same line;
//  - processor time (utime + stime from /proc/PID/stat, and the tasks'
//    schedstat in nanoseconds as a finer check) over 10 s at the quit prompt
//    and during the random waits of later trials, as a percentage of one core.
//
// Run it under tests/support/with-sound-server.sh or
// tests/support/with-pipewire.sh; bench/run.sh does.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "support/monitor_recorder.hpp"
#include "support/pipewire_recorder.hpp"
#include "support/pty_terminal.hpp"

using sound_support::Listener;
using sound_support::monotonic_now;
using namespace std::chrono_literals;
using rt_test::PtyTerminal;
using rt_test::Seconds;

using bench::fail;
using bench::first_screen;
using bench::median;
using bench::quit_prompt;
using bench::verdict;

namespace {

constexpr char prompt_text[] = "Test your speed.";

struct Options {
    std::string program;
    std::string bare;
    int runs = 30;
    double idle_seconds = 10.0;
    int waits = 5;
    std::string csv = "startup.csv";
    std::string summary = "startup.txt";
};

// Seconds from launch to the prompt's last byte arriving.
double launch_to_prompt(const std::string& program)
{
    PtyTerminal child({.program = program, .unset_environment = {"SSH_CONNECTION"}});
    const auto at = child.wait_for(prompt_text, 10s);
    if (!at) {
        fail(program + " never showed its prompt");
    }
    return child.time_of(*at + std::strlen(prompt_text) - 1) - child.launched_at();
}

struct CpuTime {
    double stat = 0.0;       // utime + stime, seconds (clock-tick resolution)
    double schedstat = 0.0;  // sum over live tasks, seconds
};

CpuTime cpu_time(pid_t pid)
{
    CpuTime t;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        fail("cannot read /proc/PID/stat");
    }
    // After the command name: state is field 3, utime 14, stime 15.
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> rest;
    for (std::string field; fields >> field;) {
        rest.push_back(field);
    }
    if (rest.size() < 13) {
        fail("short /proc/PID/stat");
    }
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    t.stat = (std::stod(rest[11]) + std::stod(rest[12])) / ticks;

    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = opendir(tasks.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
            double nanoseconds = 0.0;
            if (schedstat >> nanoseconds) {
                t.schedstat += nanoseconds * 1e-9;
            }
        }
        closedir(dir);
    }
    return t;
}

// Plays one trial to the quit prompt: waits for the tone on the monitor and
// answers it. Returns the time the first screen appeared.
double play_trial(PtyTerminal& program, const Listener& recorder, std::size_t& offset, bool measure_wait,
                  CpuTime& wait_cpu, double& wait_wall, bool from_launch = false)
{
    const auto screen = program.wait_for(first_screen, 10s, offset);
    if (!screen) {
        fail("no first screen");
    }
    offset = *screen;
    const double shown = program.time_of(offset);
    if (measure_wait) {
        // The wait is at least two seconds: sample well inside it.
        const double from = shown + 0.2;
        const double to = shown + 1.9;
        program.pump(Seconds(std::max(0.0, from - monotonic_now())));
        const CpuTime a = from_launch ? CpuTime{} : cpu_time(program.pid());
        const double a_wall = from_launch ? program.launched_at() : monotonic_now();
        program.pump(Seconds(std::max(0.0, to - monotonic_now())));
        const CpuTime b = cpu_time(program.pid());
        wait_wall += monotonic_now() - a_wall;
        wait_cpu.stat += b.stat - a.stat;
        wait_cpu.schedstat += b.schedstat - a.schedstat;
    }
    // The tone: once the sink plays it, a key.
    if (!sound_support::wait_for_onset(recorder, shown, 12.0, [&] { program.pump(2ms); })) {
        fail("no tone heard");
    }
    program.pump(200ms);
    program.send(" ");
    const auto prompt = program.wait_for(quit_prompt, 7s, offset);
    if (!prompt) {
        std::string tail = program.raw().substr(offset);
        for (char& c : tail) {
            c = c == '\x1b' ? '~' : c;
        }
        fail("no quit prompt after the key; the program wrote: " + tail);
    }
    offset = *prompt;
    return shown;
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
        } else if (arg == "--bare") {
            options.bare = value();
        } else if (arg == "--runs") {
            options.runs = std::atoi(value().c_str());
        } else if (arg == "--idle-seconds") {
            options.idle_seconds = std::atof(value().c_str());
        } else if (arg == "--waits") {
            options.waits = std::atoi(value().c_str());
        } else if (arg == "--csv") {
            options.csv = value();
        } else if (arg == "--summary") {
            options.summary = value();
        } else {
            fail("unknown argument " + arg +
                 " (--program P --bare P [--runs N] [--idle-seconds S] [--waits N] [--csv F] [--summary F])");
        }
    }
    if (options.program.empty() || options.bare.empty() || options.runs < 1) {
        fail("needs --program and --bare");
    }

    // Launch to prompt, the two interleaved so that both see the same machine.
    std::vector<double> program_times;
    std::vector<double> bare_times;
    for (int run = 0; run < options.runs; ++run) {
        program_times.push_back(launch_to_prompt(options.program));
        bare_times.push_back(launch_to_prompt(options.bare));
    }
    std::ofstream csv(options.csv);
    csv << "run,program_ms,bare_ms\n";
    for (int run = 0; run < options.runs; ++run) {
        char line[96];
        std::snprintf(line, sizeof line, "%d,%.3f,%.3f\n", run + 1,
                      program_times[static_cast<std::size_t>(run)] * 1e3,
                      bare_times[static_cast<std::size_t>(run)] * 1e3);
        csv << line;
    }
    const double program_median = median(program_times);
    const double bare_median = median(bare_times);

    // Processor time, with the monitor to answer the tones. On PipeWire the
    // listener leaves the graph at the program's quantum, which a low-latency
    // listener would pull down and so wake the program more often.
    std::string error;
    const std::unique_ptr<Listener> listener = sound_support::start_listener(error);
    if (!listener) {
        fail("monitor: " + error);
    }
    const Listener& recorder = *listener;
    PtyTerminal program({.program = options.program, .unset_environment = {"SSH_CONNECTION"}});
    std::size_t offset = 0;
    CpuTime first_wait;
    double first_wait_wall = 0.0;
    play_trial(program, recorder, offset, true, first_wait, first_wait_wall, true);

    program.pump(1s);  // let the stream wind down
    const CpuTime idle_before = cpu_time(program.pid());
    const double idle_from = monotonic_now();
    program.pump(Seconds(options.idle_seconds));
    const CpuTime idle_after = cpu_time(program.pid());
    const double idle_wall = monotonic_now() - idle_from;

    CpuTime waits;
    double waits_wall = 0.0;
    for (int trial = 0; trial < options.waits; ++trial) {
        program.send("n");
        play_trial(program, recorder, offset, true, waits, waits_wall);
    }
    program.send("\x1b");
    program.wait_exit(5s);

    const auto percent = [](double cpu, double wall) { return wall > 0.0 ? 100.0 * cpu / wall : 0.0; };
    const double idle_stat = percent(idle_after.stat - idle_before.stat, idle_wall);
    const double idle_fine = percent(idle_after.schedstat - idle_before.schedstat, idle_wall);
    const double wait_stat = percent(waits.stat, waits_wall);
    const double wait_fine = percent(waits.schedstat, waits_wall);

    std::ostringstream out;
    char line[512];
    out << "\nStart-up and idle costs\n";
    std::snprintf(
        line, sizeof line,
        "launch to first prompt: program median %.2f ms, bare process %.2f ms (%.2fx; %d runs each)   "
        "target <= 2x  %s\n",
        program_median * 1e3, bare_median * 1e3, program_median / bare_median, options.runs,
        verdict(program_median <= 2.0 * bare_median));
    out << line;
    std::snprintf(
        line, sizeof line,
        "cpu at the quit prompt over %.1f s: %.3f%% of one core (stat), %.4f%% (schedstat)   target <= "
        "0.1%%  %s\n",
        idle_wall, idle_stat, idle_fine, verdict(idle_stat <= 0.1 && idle_fine <= 0.1));
    out << line;
    std::snprintf(
        line, sizeof line,
        "cpu during the random wait, %d later trials, %.1f s in all: %.3f%% (stat), %.4f%% (schedstat)   "
        "target <= 1%%  %s\n",
        options.waits, waits_wall, wait_stat, wait_fine, verdict(wait_stat <= 1.0 && wait_fine <= 1.0));
    out << line;
    std::snprintf(
        line, sizeof line,
        "  (from launch into the first wait, while the audio device opens in the background: %.2f%% "
        "over %.1f s, stat)\n",
        percent(first_wait.stat, first_wait_wall), first_wait_wall);
    out << line;
    std::fputs(out.str().c_str(), stdout);
    std::ofstream(options.summary) << out.str();
    const bool pass = program_median <= 2.0 * bare_median && idle_stat <= 0.1 && idle_fine <= 0.1 &&
                      wait_stat <= 1.0 && wait_fine <= 1.0;
    return pass ? 0 : 3;
}
