#!/bin/sh
# Builds the key decoder fuzzer with clang and runs it.
#   fuzz/run.sh [seconds (60)] [workers (1)]
# New inputs go to a scratch directory, not into fuzz/corpus; merge the useful
# ones with: key_decoder_fuzzer -merge=1 fuzz/corpus <scratch>/new
set -eu
seconds=${1:-60}
workers=${2:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/fuzz}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DREACTION_TIMER_FUZZ=ON -DREACTION_TIMER_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target key_decoder_fuzzer
fuzzer=$build/fuzz/key_decoder_fuzzer

work=$(mktemp -d "${TMPDIR:-/tmp}/key_decoder_fuzz.XXXXXX")
mkdir "$work/new"
cd "$work"
status=0
"$fuzzer" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -timeout=5 \
    -jobs="$workers" -workers="$workers" new "$root/fuzz/corpus" >/dev/null 2>&1 || status=$?

runs=$(cat fuzz-*.log | sed -n 's/^Done \([0-9]*\) runs.*/\1/p' | awk '{ s += $1 } END { print s + 0 }')
cov=$(cat fuzz-*.log | sed -n 's/.*DONE *cov: \([0-9]*\).*/\1/p' | sort -n | tail -n 1)
echo "executions: $runs in ${seconds}s with $workers worker(s); edges covered: ${cov:-?}"
echo "logs and new inputs: $work"
failed=0
for input in crash-* leak-* timeout-* oom-*; do
    if [ -e "$input" ]; then
        [ "$failed" = 1 ] || echo "FAILING INPUTS:"
        echo "$work/$input"
        failed=1
    fi
done
if [ "$failed" = 1 ]; then
    grep -h "invariant broken\|ERROR:\|runtime error" fuzz-*.log | sort -u || true
    exit 1
fi
exit "$status"
