#!/usr/bin/env bash
# The latency benchmark, end to end: builds the program and the benchmark,
# and on each sound stack, with a private server of its own, runs the
# scripted subject: timed reaction trials against the real program on a
# pseudo-terminal, each key typed a random 0.15-0.45 s after the tone's onset
# as heard on the sink's monitor. The stacks:
#   pulse-low      PulseAudio, the monitor read in 1 ms fragments, which pulls
#                  the sink's latency down to a millisecond or two
#   pulse-default  PulseAudio, the monitor read in 50 ms fragments: the sink
#                  runs at the latency the program's own stream asks for
#   pulse-load     as pulse-low, with stress-ng taking every core at the
#                  normal priority for the whole run
#   pipewire       a private PipeWire (tests/support/with-pipewire.sh), the
#                  program through its own native PipeWire output
#   pipewire-pulse the same PipeWire, the program through its PulseAudio
#                  server (pipewire-pulse), its native output finding no daemon
#   pipewire-alsa  the same PipeWire through its ALSA plugin, named the default
#                  in a private ~/.asoundrc, with no PulseAudio server and no
#                  daemon for the native output
#   pipewire-load  as pipewire, with stress-ng taking every core at the
#                  normal priority for the whole run
# On PipeWire the listener is a native PipeWire capture stream, as a recorder
# through its PulseAudio server is itself milliseconds off there.
# Then the same at the user-space card (tests/support/with-card.sh), whose
# frame k plays at its start + k/rate, so no server's account of its latency
# places the onset; the sink's monitor is read beside it:
#   card-alsa          the program's own ALSA path, no server
#   card-pulse-tsched  PulseAudio's ALSA sink on the card, timer scheduling
#   card-pulse-irq     the same by period interrupts (4 x 25 ms)
#   card-pulse-load    as card-pulse-tsched under stress-ng
#   card-pipewire      PipeWire's ALSA sink node on the card
#   card-pipewire-1024 the same at a forced quantum of 1024 frames
#   card-pipewire-alsa the same, the program through PipeWire's ALSA plugin
#   card-pipewire-load as card-pipewire under stress-ng
# Plain ALSA needs a sound card; where there is none (a container without
# snd-aloop) it is left out. Then the naive-start comparison and the start-up
# and idle measurements, on pulse-low and on PipeWire.
# Writes {summary.txt,trials.csv,kinds.csv,naive.csv,startup.csv,latency.png}
# into results/ of the build directory (build/bench), and prints the summary
# with PASS/FAIL for each target. docs/ holds a copy of one run's summary and
# plot for docs/accuracy.md.
#
#   bench/run.sh [--trials N] [--seed S] [--build-dir DIR] [--pipewire-stacks LIST] [--card-stacks LIST]
#
# N trials on each stack (20 by default). The random waits make a trial 2-9
# s long: the whole run takes about 15 minutes. LIST is a comma-separated
# choice of pipewire, pipewire-pulse, pipewire-alsa and pipewire-load (all four
# by default; empty for none), and LIST of --card-stacks of the card's (all by
# default; empty for none). Needs cmake, a C++20 compiler, portaudio19-dev, libpulse-dev,
# libvterm-dev, pulseaudio, pulseaudio-utils, gnuplot and stress-ng, and for
# PipeWire libpipewire-0.3-dev, pipewire, wireplumber, pipewire-pulse and
# dbus. Exits 3 when a target is missed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# On a /dev/shm of its own: the program's audio libraries leave their
# databases there, and the machine's stays as it was.
if [ "${RT_PRIVATE_SHM:-}" != 1 ]; then
    exec "$root/tests/support/with-private-shm.sh" "$0" "$@"
fi
build="$root/build/bench"
trials=20
seed=20240601
pipewire_stacks="pipewire,pipewire-pulse,pipewire-alsa,pipewire-load"
all_card_stacks="card-alsa,card-pulse-tsched,card-pulse-irq,card-pulse-load,card-pipewire,card-pipewire-1024,card-pipewire-alsa,card-pipewire-load"
card_stacks=$all_card_stacks
while [ "$#" -gt 0 ]; do
    case "$1" in
        --trials) trials=$2; shift 2 ;;
        --seed) seed=$2; shift 2 ;;
        --build-dir) build=$2; shift 2 ;;
        --pipewire-stacks) pipewire_stacks=$2; shift 2 ;;
        --card-stacks) card_stacks=$2; shift 2 ;;
        *) echo "usage: $0 [--trials N] [--seed S] [--build-dir DIR] [--pipewire-stacks LIST] [--card-stacks LIST]" >&2
           exit 2 ;;
    esac
done
results="$build/results"
server="$root/tests/support/with-sound-server.sh"
IFS=, read -r -a pipewire_stacks <<<"$pipewire_stacks"
IFS=, read -r -a card_stacks <<<"$card_stacks"
for stack in "${card_stacks[@]}"; do
    case ",$all_card_stacks," in
        *",$stack,"*) ;;
        *) echo "$0: no card stack named $stack" >&2; exit 2 ;;
    esac
done
for stack in "${pipewire_stacks[@]}"; do
    case "$stack" in
        pipewire | pipewire-pulse | pipewire-alsa | pipewire-load) ;;
        *) echo "$0: no PipeWire stack named $stack" >&2; exit 2 ;;
    esac
done

# Sets `around` to what runs a stack's server around a command.
server_of() {
    case "$1" in
        pipewire | pipewire-load) around=("$root/tests/support/with-pipewire.sh") ;;
        pipewire-pulse) around=("$root/tests/support/with-pipewire.sh" --pulse) ;;
        pipewire-alsa) around=("$root/tests/support/with-pipewire.sh" --alsa "$build/pipewire-alsa") ;;
        card-*)
            local card=("$root/tests/support/with-card.sh" "$build/card/libasound_module_pcm_rtcard.so")
            case "$1" in
                card-alsa) around=("${card[@]}" alsa) ;;
                card-pulse-tsched | card-pulse-load) around=("${card[@]}" pulse-tsched) ;;
                card-pulse-irq) around=("${card[@]}" pulse-irq) ;;
                card-pipewire | card-pipewire-load) around=("${card[@]}" pipewire) ;;
                card-pipewire-1024) around=("${card[@]}" pipewire --quantum 1024) ;;
                card-pipewire-alsa) around=("${card[@]}" pipewire-alsa --alsa-dir "$build/pipewire-alsa") ;;
            esac
            ;;
        *) around=("$server") ;;
    esac
}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREACTION_TIMER_BENCH=ON \
    -DREACTION_TIMER_TESTS=OFF >/dev/null
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target reaction-timer naive_tone bare_prompt bench_subject bench_startup rtcard rt_force_tsched \
    >/dev/null
mkdir -p "$results"

# One stack's timed trials into $results/STACK/; the naive-start comparison
# runs on the first stack only.
run_stack() {
    local stack=$1 naive_count=$2
    shift 2
    mkdir -p "$results/$stack"
    rm -f "$results/$stack/results-log.csv"
    local stack_status=0
    local around=()
    server_of "$stack"
    "${around[@]}" "$build/bench/bench_subject" \
        --program "$build/reaction-timer" --naive "$build/bench/naive_tone" --naive-count "$naive_count" \
        --trials "$trials" --seed "$seed" \
        --csv "$results/$stack/trials.csv" --kinds-csv "$results/$stack/kinds.csv" \
        --naive-csv "$results/$stack/naive.csv" --summary "$results/$stack/subject.txt" \
        --log "$results/$stack/results-log.csv" "$@" || stack_status=$?
    if [ "$stack_status" -ne 0 ] && [ "$stack_status" -ne 3 ]; then
        echo "$0: the subject failed on $stack (status $stack_status)" >&2
        exit "$stack_status"
    fi
    [ "$stack_status" -eq 0 ] || status=3
}

# Mean, standard deviation and largest |error| of a stack's trials, in ms, and
# the gap from the random wait's end to the heard onset: the wait is whole
# seconds from the first screen, so the gap is what the onset came after them
# (read a little late, a screen can make a tone on time seem up to 0.1 s early).
# On the card's stacks the figures are the card's, and the last column is the
# mean error as the sink's monitor would have it.
stack_row() {
    awk -F, -v stack="$1" 'NR > 1 { n++; s += $5; ss += $5 * $5; a = $5 < 0 ? -$5 : $5; if (a > m) m = a
              g = ($6 - int($6 + 0.1)) * 1000; gs += g; if (g > gm) gm = g
              if ($NF != "" && $NF !~ /"/) { mn++; ms += $NF } }
        END { mean = s / n; sd = n > 1 ? sqrt((ss - n * mean * mean) / (n - 1)) : 0
              monitor = mn > 0 ? sprintf("%+6.2f ms", ms / mn) : "     -   "
              printf "| %-18s | %3d | %+6.2f ms | %5.2f ms | %5.2f ms | %5.1f ms | %5.1f ms | %s |\n", stack, n, mean,
                  sd, m, gs / n, gm, monitor }' \
        "$results/$1/trials.csv"
}

# A stack's trials with every core taken by processor hogs at the normal
# priority.
# The hogs go when the stack is done, or when a failed subject ends the run.
run_stack_under_load() {
    stress-ng --cpu 0 --quiet &
    load=$!
    trap 'kill "$load" 2>/dev/null || true' EXIT
    run_stack "$@"
    kill "$load"
    wait "$load" 2>/dev/null || true
    trap - EXIT
}

status=0
stacks=(pulse-low pulse-default pulse-load)
run_stack pulse-low 20
run_stack pulse-default 0 --fragment 0.05
run_stack_under_load pulse-load 0
for stack in "${pipewire_stacks[@]}"; do
    stacks+=("$stack")
    if [ "$stack" = pipewire-load ]; then
        run_stack_under_load "$stack" 0
    else
        run_stack "$stack" 0
    fi
done
for stack in "${card_stacks[@]}"; do
    stacks+=("$stack")
    case "$stack" in
        *-load) run_stack_under_load "$stack" 0 ;;
        *) run_stack "$stack" 0 ;;
    esac
done
cp "$results/pulse-low/trials.csv" "$results/pulse-low/kinds.csv" "$results/pulse-low/naive.csv" "$results/"

startup_status=0
"$server" "$build/bench/bench_startup" \
    --program "$build/reaction-timer" --bare "$build/bench/bare_prompt" \
    --csv "$results/startup.csv" --summary "$results/startup.txt" || startup_status=$?
if [ "$startup_status" -ne 0 ] && [ "$startup_status" -ne 3 ]; then
    echo "$0: the start-up measurement failed (status $startup_status)" >&2
    exit "$startup_status"
fi
# The same on PipeWire, where the program plays through its own PipeWire
# output.
if [ "${#pipewire_stacks[@]}" -gt 0 ]; then
    pipewire_startup_status=0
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
    echo "| stack              |   n | mean error | sd       | max abs  | gap mean | gap max  | by monitor |"
    echo "| ---                | --- | ---        | ---      | ---      | ---      | ---      | ---        |"
    for stack in "${stacks[@]}"; do
        stack_row "$stack"
    done
    echo "(targets on every stack: mean within +-1.5 ms, max |error| within 6 ms; gap: the heard onset after"
    echo " the random wait's end, at most 20 ms; card-*: heard at the user-space card, \"by monitor\" the mean"
    echo " error with the onset as the sink's monitor places it)"
    for stack in "${stacks[@]}"; do
        echo
        echo "--- $stack"
        cat "$results/$stack/subject.txt"
    done
    echo
    cat "$results/startup.txt"
    if [ "${#pipewire_stacks[@]}" -gt 0 ]; then
        echo
        echo "On PipeWire (the program's native output):"
        cat "$results/startup-pipewire.txt"
    fi
} >"$results/summary.txt"

gnuplot -e "trials='$results/trials.csv'; kinds='$results/kinds.csv'; out='$results/latency.png'" \
    "$root/bench/latency.gp"

echo
echo "summary: $results/summary.txt   plot: $results/latency.png"
if [ "$status" -eq 3 ] || [ "$startup_status" -eq 3 ]; then
    exit 3
fi
