#!/usr/bin/env bash
# Memory per trial where no audio output answers, for this checkout's
# program and, side by side, the program as built from another revision.
#
#   bench/trial_memory.sh [--trials N] [--against REV] [--build-dir DIR]
#
# Builds both (REV from `git archive`, in DIR/against-REV) and runs
# bench_trial_memory on them at once: N timed trials each (100 by
# default; 2-9 s of random wait a trial, about eight minutes in all) on a
# /dev/shm of its own. Without --against only this checkout's program runs.
# Exits 3 when this checkout's program grows; the other is only measured.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${RT_PRIVATE_SHM:-}" != 1 ]; then
    exec "$root/tests/support/with-private-shm.sh" "$0" "$@"
fi
build="$root/build/bench"
trials=100
against=""
while [ "$#" -gt 0 ]; do
    case "$1" in
        --trials) trials=$2; shift 2 ;;
        --against) against=$2; shift 2 ;;
        --build-dir) build=$2; shift 2 ;;
        *) echo "usage: $0 [--trials N] [--against REV] [--build-dir DIR]" >&2; exit 2 ;;
    esac
done

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREACTION_TIMER_BENCH=ON \
    -DREACTION_TIMER_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target reaction-timer bench_trial_memory >/dev/null
programs=("this=$build/reaction-timer")
if [ -n "$against" ]; then
    source="$build/against-$against"
    rm -rf "$source"
    mkdir -p "$source"
    git -C "$root" archive "$against" | tar -x -C "$source"
    cmake -G Ninja -S "$source" -B "$source/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DREACTION_TIMER_TESTS=OFF >/dev/null
    cmake --build "$source/build" -j "$(nproc)" --target reaction-timer >/dev/null
    programs=(--reference "$against=$source/build/reaction-timer" "${programs[@]}")
fi
mkdir -p "$build/results"
status=0
"$build/bench/bench_trial_memory" --trials "$trials" --csv "$build/results/trial-memory.csv" "${programs[@]}" ||
    status=$?
echo "per trial: $build/results/trial-memory.csv"
exit "$status"
