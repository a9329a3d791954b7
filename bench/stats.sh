#!/usr/bin/env bash
# Times `reaction-timer --stats` on a generated log of a million rows, and
# measures the memory it holds.
#
#   bench/stats.sh [--rows N] [--days D] [--runs N] [--build-dir DIR] [--baseline PROGRAM]
#
# Builds the program and bench_stats (in build/bench/) and prints the wall-clock
# and processor times and the largest resident set, beside those of another
# build of the program with --baseline; exits 3 when a run takes a second or
# more on up to a million rows, holds 100 MB or more, or is slower than the
# baseline.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
rows=1000000
runs=7
days=365
baseline=()
while [ "$#" -gt 0 ]; do
    case "$1" in
        --rows) rows=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --days) days=$2; shift 2 ;;
        --baseline) baseline=(--baseline "$2"); shift 2 ;;
        --build-dir) build=$2; shift 2 ;;
        *) echo "usage: $0 [--rows N] [--days D] [--runs N] [--build-dir DIR] [--baseline PROGRAM]" >&2; exit 2 ;;
    esac
done

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREACTION_TIMER_BENCH=ON \
    -DREACTION_TIMER_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target reaction-timer bench_stats >/dev/null
"$build/bench/bench_stats" --program "$build/reaction-timer" "${baseline[@]}" --rows "$rows" --days "$days" \
    --runs "$runs"
