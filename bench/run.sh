#!/usr/bin/env bash
# The latency benchmark, end to end: builds the program and the benchmark,
# starts a private PulseAudio server, and runs
#   - the scripted subject: timed reaction trials against the real program on
#     a pseudo-terminal, each key typed a random 0.15-0.45 s after the tone's
#     onset as heard on the sink's monitor, and the naive-start comparison;
#   - the start-up and idle measurements.
# Then the same subject on PipeWire (a private pipewire, wireplumber and
# pipewire-pulse, tests/support/with-pipewire.sh): through its PulseAudio
# server and through its ALSA plugin, heard through a native PipeWire capture
# stream; each stack's figures go to subject-STACK.txt and trials-STACK.csv.
# Writes {summary.txt,trials.csv,kinds.csv,naive.csv,startup.csv,latency.png}
# into results/ of the build directory (build/bench), and prints the summary
# with PASS/FAIL for each target and the stacks side by side. docs/ holds a
# copy of one run's summary and plot for the README.
#
#   bench/run.sh [--trials N] [--seed S] [--build-dir DIR] [--pipewire-stacks LIST]
#
# The random waits make a trial 2-9 s long: 60 trials take about 8 minutes a
# stack. LIST is a comma-separated choice of pipewire-pulse and pipewire-alsa
# (both by default; empty for none).
# Needs cmake, a C++20 compiler, portaudio19-dev, libpulse-dev, libvterm-dev,
# pulseaudio, pulseaudio-utils, gnuplot, and for PipeWire libpipewire-0.3-dev,
# pipewire, wireplumber, pipewire-pulse and dbus. Exits 3 when a target is
# missed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
trials=60
seed=20240601
pipewire_stacks=pipewire-pulse,pipewire-alsa
while [ "$#" -gt 0 ]; do
    case "$1" in
        --trials) trials=$2; shift 2 ;;
        --seed) seed=$2; shift 2 ;;
        --build-dir) build=$2; shift 2 ;;
        --pipewire-stacks) pipewire_stacks=$2; shift 2 ;;
        *) echo "usage: $0 [--trials N] [--seed S] [--build-dir DIR] [--pipewire-stacks LIST]" >&2; exit 2 ;;
    esac
done
results="$build/results"
server="$root/tests/support/with-sound-server.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREACTION_TIMER_BENCH=ON \
    -DREACTION_TIMER_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target reaction-timer naive_tone bare_prompt bench_subject bench_startup \
    >/dev/null
mkdir -p "$results"

status=0
"$server" "$build/bench/bench_subject" \
    --program "$build/reaction-timer" --naive "$build/bench/naive_tone" \
    --trials "$trials" --seed "$seed" \
    --csv "$results/trials.csv" --kinds-csv "$results/kinds.csv" --naive-csv "$results/naive.csv" \
    --summary "$results/subject.txt" || status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 3 ]; then
    echo "$0: the subject failed (status $status)" >&2
    exit "$status"
fi

# The subject on a PipeWire stack, the native PipeWire listener its reference.
run_on_pipewire() {
    local stack=$1
    local wrapper=("$root/tests/support/with-pipewire.sh")
    case "$stack" in
        pipewire-pulse) ;;
        pipewire-alsa) wrapper+=(--alsa "$build/pipewire-alsa") ;;
        *) echo "$0: no PipeWire stack named $stack" >&2; exit 2 ;;
    esac
    echo
    echo "=== $stack"
    local stack_status=0
    "${wrapper[@]}" "$build/bench/bench_subject" \
        --program "$build/reaction-timer" --naive "$build/bench/naive_tone" \
        --trials "$trials" --seed "$seed" \
        --csv "$results/trials-$stack.csv" --kinds-csv "$results/kinds-$stack.csv" --naive-csv /dev/null \
        --summary "$results/subject-$stack.txt" || stack_status=$?
    if [ "$stack_status" -ne 0 ] && [ "$stack_status" -ne 3 ]; then
        echo "$0: the subject failed on $stack (status $stack_status)" >&2
        exit "$stack_status"
    fi
    [ "$stack_status" -eq 0 ] || status=3
}
IFS=, read -r -a stacks <<<"$pipewire_stacks"
for stack in "${stacks[@]}"; do
    run_on_pipewire "$stack"
done

startup_status=0
"$server" "$build/bench/bench_startup" \
    --program "$build/reaction-timer" --bare "$build/bench/bare_prompt" \
    --csv "$results/startup.csv" --summary "$results/startup.txt" || startup_status=$?
if [ "$startup_status" -ne 0 ] && [ "$startup_status" -ne 3 ]; then
    echo "$0: the start-up measurement failed (status $startup_status)" >&2
    exit "$startup_status"
fi

# The processor use on PipeWire, where the program plays through its own
# PipeWire output.
pipewire_startup_status=0
if [ "${#stacks[@]}" -gt 0 ]; then
    "$root/tests/support/with-pipewire.sh" "$build/bench/bench_startup" \
        --program "$build/reaction-timer" --bare "$build/bench/bare_prompt" \
        --csv "$results/startup-pipewire.csv" --summary "$results/startup-pipewire.txt" ||
        pipewire_startup_status=$?
    if [ "$pipewire_startup_status" -ne 0 ] && [ "$pipewire_startup_status" -ne 3 ]; then
        echo "$0: the start-up measurement on PipeWire failed (status $pipewire_startup_status)" >&2
        exit "$pipewire_startup_status"
    fi
    [ "$pipewire_startup_status" -eq 0 ] || startup_status=3
fi

{
    echo "reaction-timer $(git -C "$root" describe --always --dirty 2>/dev/null || echo '(no git)'), $(date -u +%Y-%m-%dT%H:%MZ)"
    echo "machine: $(nproc) cores, $(uname -sr)"
    echo
    cat "$results/subject.txt" "$results/startup.txt"
    for stack in "${stacks[@]}"; do
        echo
        cat "$results/subject-$stack.txt"
    done
    if [ "${#stacks[@]}" -gt 0 ]; then
        echo
        echo "On PipeWire (pipewire-pulse):"
        cat "$results/startup-pipewire.txt"
    fi
    echo
    echo "Stacks side by side (error = printed - D, ms; targets: |mean| <= 1.5, max |error| <= 6)"
    printf '%-16s %6s %8s %7s %8s\n' stack trials mean sd 'max|e|'
    for stack in pulseaudio "${stacks[@]}"; do
        csv="$results/trials-$stack.csv"
        [ "$stack" = pulseaudio ] && csv="$results/trials.csv"
        awk -F, -v stack="$stack" 'NR > 1 { n++; s += $5; q += $5 * $5; a = $5 < 0 ? -$5 : $5; if (a > m) m = a }
            END { sd = n > 1 ? sqrt((q - s * s / n) / (n - 1)) : 0
                  printf "%-16s %6d %+8.2f %7.2f %8.2f\n", stack, n, s / n, sd, m }' "$csv"
    done
} >"$results/summary.txt"

gnuplot -e "trials='$results/trials.csv'; kinds='$results/kinds.csv'; out='$results/latency.png'" \
    "$root/bench/latency.gp"

echo
echo "summary: $results/summary.txt   plot: $results/latency.png"
if [ "$status" -eq 3 ] || [ "$startup_status" -eq 3 ]; then
    exit 3
fi
