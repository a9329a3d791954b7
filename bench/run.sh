#!/usr/bin/env bash
# The latency benchmark, end to end: builds the program and the benchmark,
# starts a private PulseAudio server, and runs
#   - the scripted subject: timed reaction trials against the real program on
#     a pseudo-terminal, each key typed a random 0.15-0.45 s after the tone's
#     onset as heard on the sink's monitor, and the naive-start comparison;
#   - the start-up and idle measurements.
# Writes {summary.txt,trials.csv,kinds.csv,naive.csv,startup.csv,latency.png}
# into results/ of the build directory (build/bench), and prints the summary
# with PASS/FAIL for each target. docs/ holds a copy of one run's summary and
# plot for the README.
#
#   bench/run.sh [--trials N] [--seed S] [--build-dir DIR]
#
# The random waits make a trial 2-9 s long: a run of 60 trials takes about 7
# minutes (6 min 55 s on the 15-core build machine).
# Needs cmake, a C++20 compiler, portaudio19-dev, libpulse-dev, libvterm-dev,
# pulseaudio, pulseaudio-utils and gnuplot. Exits 3 when a target is missed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
trials=60
seed=20240601
while [ "$#" -gt 0 ]; do
    case "$1" in
        --trials) trials=$2; shift 2 ;;
        --seed) seed=$2; shift 2 ;;
        --build-dir) build=$2; shift 2 ;;
        *) echo "usage: $0 [--trials N] [--seed S] [--build-dir DIR]" >&2; exit 2 ;;
    esac
done
results="$build/results"
server="$root/tests/support/with-sound-server.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREACTION_TIMER_BENCH=ON \
    -DREACTION_TIMER_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target reaction-timer naive_tone bare_prompt bench_subject bench_startup \
    >/dev/null
mkdir -p "$results"
rm -f "$results/results-log.csv"

status=0
"$server" "$build/bench/bench_subject" \
    --program "$build/reaction-timer" --naive "$build/bench/naive_tone" \
    --trials "$trials" --seed "$seed" \
    --csv "$results/trials.csv" --kinds-csv "$results/kinds.csv" --naive-csv "$results/naive.csv" \
    --summary "$results/subject.txt" --log "$results/results-log.csv" || status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 3 ]; then
    echo "$0: the subject failed (status $status)" >&2
    exit "$status"
fi

startup_status=0
"$server" "$build/bench/bench_startup" \
    --program "$build/reaction-timer" --bare "$build/bench/bare_prompt" \
    --csv "$results/startup.csv" --summary "$results/startup.txt" || startup_status=$?
if [ "$startup_status" -ne 0 ] && [ "$startup_status" -ne 3 ]; then
    echo "$0: the start-up measurement failed (status $startup_status)" >&2
    exit "$startup_status"
fi

{
    echo "reaction-timer $(git -C "$root" describe --always --dirty 2>/dev/null || echo '(no git)'), $(date -u +%Y-%m-%dT%H:%MZ)"
    echo "machine: $(nproc) cores, $(uname -sr)"
    echo
    cat "$results/subject.txt" "$results/startup.txt"
} >"$results/summary.txt"

gnuplot -e "trials='$results/trials.csv'; kinds='$results/kinds.csv'; out='$results/latency.png'" \
    "$root/bench/latency.gp"

echo
echo "summary: $results/summary.txt   plot: $results/latency.png"
if [ "$status" -eq 3 ] || [ "$startup_status" -eq 3 ]; then
    exit 3
fi
