// Memory per trial where no audio output answers: programs run side by side
// on pseudo-terminals of their own, each through the same timed trials (a
// key right after the tone, the terminal bell here), and the resident set
// (VmRSS of /proc/PID/status, and its anonymous part, RssAnon) is read at
// each quit prompt. The growth per trial is the median of the slopes
// between every two trials after the first few, which still map the audio
// libraries and their configuration: a leak shows as its steady slope,
// while a heap that steps up once or twice in a hundred trials does not
// pass for one.
//
//   bench_trial_memory [--trials N] [--skip N] [--csv FILE] [--reference NAME=PROGRAM] NAME=PROGRAM...
//
// No sound server is reached: each program gets a home of its own and
// sound server addresses where none listens. Exits 3 when a program's
// growth is not within noise (a tenth of a page a trial) of zero; a
// reference (an older build, say) is measured beside them but not judged.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_common.hpp"
#include "support/pty_terminal.hpp"

using namespace std::chrono_literals;
using rt_test::PtyTerminal;

namespace {

struct Subject {
    std::string name;
    std::string program;
    bool reference = false;
    std::vector<long> rss_kb;  // at each trial's quit prompt
    std::vector<long> anonymous_kb;
    std::string failure;
};

// A "Name:   N kB" field of /proc/PID/status; -1 when there is none.
long status_kb(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ':', 0) == 0) {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

void run_trials(Subject& subject, int trials)
{
    char pattern[] = "/tmp/rt-memory.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        subject.failure = "cannot make a home";
        return;
    }
    const std::string home = pattern;
    {
        PtyTerminal t({.program = subject.program,
                       .environment = {{"HOME", home},
                                       {"XDG_RUNTIME_DIR", home},
                                       {"XDG_CONFIG_HOME", home + "/config"},
                                       {"PULSE_SERVER", "unix:" + home + "/no-sound-server"},
                                       {"PIPEWIRE_REMOTE", home + "/no-pipewire"},
                                       {"JACK_NO_START_SERVER", "1"}},
                       .unset_environment = {"SSH_CONNECTION"}});
        for (int n = 1; n <= trials && subject.failure.empty(); ++n) {
            if (!t.wait_until([&] { return t.bells() >= n; }, 20s)) {
                subject.failure = "no tone in trial " + std::to_string(n);
                break;
            }
            t.send("x");
            const auto prompts = static_cast<std::size_t>(n);
            if (!t.wait_until([&] { return t.count_in_raw(bench::quit_prompt) >= prompts; }, 10s)) {
                subject.failure = "no quit prompt in trial " + std::to_string(n);
                break;
            }
            subject.rss_kb.push_back(status_kb(t.pid(), "VmRSS"));
            subject.anonymous_kb.push_back(status_kb(t.pid(), "RssAnon"));
            t.send(" ");
        }
        t.send("\x1b");
        t.wait_exit(5s);
    }
    std::filesystem::remove_all(home);
}

// The median of the slopes between every two of the values from `skip`
// on, per trial.
double slope(const std::vector<long>& values, std::size_t skip)
{
    std::vector<double> slopes;
    for (std::size_t i = skip; i < values.size(); ++i) {
        for (std::size_t j = i + 1; j < values.size(); ++j) {
            slopes.push_back(static_cast<double>(values[j] - values[i]) / static_cast<double>(j - i));
        }
    }
    return bench::median(std::move(slopes));
}

}  // namespace

int main(int argc, char** argv)
{
    int trials = 100;
    std::size_t skip = 5;
    std::string csv;
    std::vector<Subject> subjects;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--trials" && i + 1 < argc) {
            trials = std::atoi(argv[++i]);
        } else if (arg == "--skip" && i + 1 < argc) {
            skip = static_cast<std::size_t>(std::atoi(argv[++i]));
        } else if (arg == "--csv" && i + 1 < argc) {
            csv = argv[++i];
        } else {
            const bool reference = arg == "--reference" && i + 1 < argc;
            const std::string named = reference ? argv[++i] : arg;
            const auto equals = named.find('=');
            if (equals == std::string::npos) {
                bench::fail(
                    "usage: bench_trial_memory [--trials N] [--skip N] [--csv FILE] [--reference "
                    "NAME=PROGRAM] "
                    "NAME=PROGRAM...");
            }
            subjects.push_back({named.substr(0, equals), named.substr(equals + 1), reference, {}, {}, {}});
        }
    }
    if (subjects.empty() || trials <= static_cast<int>(skip) + 1) {
        bench::fail("needs a program and more trials than are skipped");
    }

    std::vector<std::thread> runs;
    runs.reserve(subjects.size());
    for (Subject& subject : subjects) {
        runs.emplace_back(run_trials, std::ref(subject), trials);
    }
    for (std::thread& run : runs) {
        run.join();
    }

    if (!csv.empty()) {
        std::ofstream out(csv);
        out << "trial";
        for (const Subject& s : subjects) {
            out << ',' << s.name << "_rss_kb," << s.name << "_anonymous_kb";
        }
        out << '\n';
        for (int n = 0; n < trials; ++n) {
            out << n + 1;
            for (const Subject& s : subjects) {
                out << ',';
                if (static_cast<std::size_t>(n) < s.rss_kb.size()) {
                    out << s.rss_kb[static_cast<std::size_t>(n)] << ','
                        << s.anonymous_kb[static_cast<std::size_t>(n)];
                } else {
                    out << ',';
                }
            }
            out << '\n';
        }
    }

    // A page is 4 kB; growth below a tenth of one a trial is noise.
    constexpr double noise_kb_per_trial = 0.4;
    bool all_flat = true;
    std::printf("Memory per trial with no audio output, %d trials (growth over trials %zu-%d):\n", trials,
                skip + 1, trials);
    std::printf(
        "| program  | RSS at trial %zu | RSS at trial %d | anonymous at %d | growth per trial | flat |\n",
        skip + 1, trials, trials);
    std::printf(
        "| ---      | ---            | ---             | ---             | ---              | ---  |\n");
    for (const Subject& s : subjects) {
        if (!s.failure.empty()) {
            std::printf("| %-8s | %s |\n", s.name.c_str(), s.failure.c_str());
            all_flat = false;
            continue;
        }
        const double growth = slope(s.rss_kb, skip);
        const bool flat = growth < noise_kb_per_trial;
        if (!s.reference) {
            all_flat = all_flat && flat;
        }
        std::printf("| %-8s | %8ld kB    | %8ld kB     | %8ld kB     | %+9.2f kB     | %s |\n",
                    s.name.c_str(), s.rss_kb[skip], s.rss_kb.back(), s.anonymous_kb.back(), growth,
                    s.reference ? "(reference)" : bench::verdict(flat));
    }
    std::printf(
        "(flat: growth per trial, the median of the slopes between every two trials, under %.1f kB,\n"
        " a tenth of a page; each trial's figures in the CSV)\n",
        noise_kb_per_trial);
    return all_flat ? 0 : 3;
}
