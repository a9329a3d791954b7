// How late the program's pauses end: pause_for() of each length (the pause
// that sleep() and delay() take, and so each second of the random wait), its
// end read on the monotonic clock against the instant it was due, inside the
// process itself. Built twice: bench_pause with the event loop as the
// program has it, and bench_pause_select with the loop's portable way of
// sleeping (select() timeouts short of the deadline) instead of its timer
// descriptor; bench/pause.sh runs both, at nice 0 and at nice 19.
//
//   bench_pause [--seconds N] [--label TEXT]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "platform/time/event_loop.hpp"

int main(int argc, char** argv)
{
    int seconds = 20;
    std::string label = "pause";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--seconds") {
            seconds = std::atoi(argv[i + 1]);
        } else if (arg == "--label") {
            label = argv[i + 1];
        } else {
            bench::fail("unknown argument " + arg + " (--seconds N --label TEXT)");
        }
    }
    using namespace std::chrono_literals;
    using platform::MonotonicClock;
    struct Length {
        MonotonicClock::duration length;
        const char* name;
        int count;
    };
    const int niceness = getpriority(PRIO_PROCESS, 0);
    // About `seconds` of pauses of one second, and as many of the others as
    // fit in a quarter of that each.
    for (const Length& l : {Length{1s, "1 s", seconds}, Length{250ms, "250 ms", seconds},
                            Length{10ms, "10 ms", seconds * 25}, Length{1ms, "1 ms", seconds * 100}}) {
        std::vector<double> late;
        for (int i = 0; i < l.count; ++i) {
            const auto due = MonotonicClock::now() + l.length;
            platform::pause_for(l.length);
            late.push_back(std::chrono::duration<double, std::milli>(MonotonicClock::now() - due).count());
        }
        const bench::Stats stats = bench::stats_of(late);
        std::printf(
            "%-8s nice %2d  %6s pause x%-5zu ends late by mean %.3f ms, median %.3f ms, max %.3f ms\n",
            label.c_str(), niceness, l.name, stats.n, stats.mean, stats.median, stats.max_abs);
        std::fflush(stdout);
    }
    return 0;
}
