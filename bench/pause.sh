#!/usr/bin/env bash
# How late the program's pauses end, with the event loop's timer descriptor
# ("timerfd") and with the select() timeouts of its portable way ("select"),
# at nice 0 and at nice 19, where select()'s slack is five times larger.
#
#   bench/pause.sh [--seconds N] [--build-dir DIR]
#
# Builds bench_pause and bench_pause_select (in build/bench/) and prints, for
# pauses of 1 s, 250 ms, 10 ms and 1 ms, how late they ended.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
seconds=20
while [ "$#" -gt 0 ]; do
    case "$1" in
        --seconds) seconds=$2; shift 2 ;;
        --build-dir) build=$2; shift 2 ;;
        *) echo "usage: $0 [--seconds N] [--build-dir DIR]" >&2; exit 2 ;;
    esac
done

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREACTION_TIMER_BENCH=ON \
    -DREACTION_TIMER_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target bench_pause bench_pause_select >/dev/null
for niceness in 0 19; do
    nice -n "$niceness" "$build/bench/bench_pause_select" --seconds "$seconds" --label select
    nice -n "$niceness" "$build/bench/bench_pause" --seconds "$seconds" --label timerfd
done
