#!/usr/bin/env bash
# Installs what the tests need and runs the whole suite: formatting and
# clang-tidy, the tests, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the sound and end-to-end tests under
# ThreadSanitizer, a short fuzzing run, the manual page, the
# install layout and the Debian package. Every step runs even when one before
# it failed; the closing line counts them, and the exit status is 1 when any
# failed. Writes nothing outside the checkout and temporary directories,
# besides installing packages.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
install_packages "${build_packages[@]}" ninja-build git clang-format clang-tidy libgtest-dev libgmock-dev libvterm-dev \
    pulseaudio pulseaudio-utils libpulse-dev clang libclang-rt-14-dev faketime libfaketime util-linux mount \
    man-db groff-base dpkg-dev file lintian || exit 1
# PipeWire for the sound tests on PipeWire: tests/support/with-pipewire.sh
# runs a private daemon, session manager, PulseAudio server and session bus.
# Its ALSA plugin, pipewire-alsa, is unpacked by the tests into the build
# directory, never installed: it conflicts with pulseaudio.
install_packages pipewire wireplumber pipewire-pulse pipewire-bin dbus || exit 1
# The user-space sound card the sound tests listen at is an alsa-lib plugin
# built in the build tree; aplay is what it is first checked with.
install_packages libasound2-dev alsa-utils || exit 1
jobs=$(nproc)
# The tests mostly wait: on the program's pauses, on real audio and on
# servers starting. Three to a processor keeps the processors far from full.
test_jobs=$((3 * jobs))

# The checkout's files matching git pathspecs ('*.cpp', 'src/*.cpp'); in a
# release tarball, with no git repository, the same found on disk.
source_files() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -- "$@"
        return
    fi
    local pattern patterns=()
    for pattern in "$@"; do
        patterns+=(${patterns[@]:+-o} -path "./$pattern")
    done
    find . \( -path './build*' -o -path ./.git \) -prune -o -type f \( "${patterns[@]}" \) \
        -print | sed 's|^\./||' | sort
}

formatting() {
    source_files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror
}

# Each build tree with Ninja; one made by another generator is made afresh.
configure() {
    local dir=$1
    shift
    if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
        rm -rf "$dir"
    fi
    cmake -G Ninja -S . -B "$dir" "$@" >/dev/null
}

configuration() {
    configure build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
    configure build/asan -DCMAKE_BUILD_TYPE=Debug -DREACTION_TIMER_SANITIZE=address,undefined
    configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DREACTION_TIMER_SANITIZE=thread
}

build() {
    cmake --build build/test -j"$jobs"
}

tidy() {
    source_files 'src/*.cpp' | xargs -P "$jobs" -n 1 clang-tidy -p build/test --quiet --warnings-as-errors='*'
}

# ctest, where a test that fails is run once more: the sound tests time real
# audio through private servers on a machine shared with the rest of the
# suite, where a server's missed cycle can break one take. A fault of the
# program fails both takes. Every failed take is printed, and named again in
# the closing lines.
failed_takes=$PWD/build/failed-takes
run_ctest() {
    local output status=0
    output=$(mktemp "${TMPDIR:-/tmp}/rt-ctest.XXXXXX")
    ctest "$@" --output-on-failure --repeat until-pass:2 | tee "$output" || status=$?
    sed -n 's/^.*Test *#[0-9]*: \([^ ]*\) .*\*\*\*\(Failed\|Timeout\|Exception\).*/\1/p' "$output" |
        sed "s|\$| ($(basename "$2"))|" >>"$failed_takes"
    rm -f "$output"
    return "$status"
}

tests() {
    run_ctest --test-dir build/test -j"$test_jobs"
}

sanitizer_builds() {
    cmake --build build/asan -j"$jobs"
    cmake --build build/tsan -j"$jobs" --target reaction-timer sound_tests card_tests e2e_tests e2e_terminal_tests e2e_command_line_tests e2e_limit_tests
}

sanitized_tests() {
    export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    run_ctest --test-dir build/asan -j"$test_jobs"
}

# The program's threads under ThreadSanitizer, in the sound and end-to-end
# tests. Reports go to files, since the program hides its standard error
# while it has the screen. ThreadSanitizer hands a signal to its handler only
# at calls it intercepts, which select() is not, so the program cannot answer
# signals under it (google/sanitizers#838): the cases that send it signals,
# the checks of the listeners' own clocks, and the cases that need a program
# at full speed, run in the other steps only.
thread_sanitized_tests() {
    # In the build tree, beside what they report on; each run starts afresh.
    local reports=$PWD/build/tsan/reports
    rm -rf "$reports" && mkdir -p "$reports"
    TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp:log_path=$reports/report:atexit_sleep_ms=0" \
        run_ctest --test-dir build/tsan -j"$test_jobs" -L 'sound|e2e' -LE 'signals|listener_clock|full_speed'
    local status=$?
    if compgen -G "$reports/report.*" >/dev/null; then
        cat "$reports"/report.*
        status=1
    fi
    rm -rf "$reports"
    return "$status"
}

# Its logs and new inputs stay in the build tree, from the last run only.
fuzzing() {
    rm -rf build/fuzz-runs
    mkdir -p build/fuzz-runs
    TMPDIR=$PWD/build/fuzz-runs fuzz/run.sh 60 "$((jobs < 4 ? jobs : 4))"
}

manual_page() {
    local warnings
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l docs/reaction-timer.1 2>&1 >/dev/null)
    if [ -n "$warnings" ]; then
        echo "$warnings"
        return 1
    fi
    echo "renders without warnings"
}

install_layout() {
    rm -rf build/stage
    DESTDIR="$PWD/build/stage" cmake --install build/test --prefix /usr >/dev/null
    local file
    for file in bin/reaction-timer share/man/man1/reaction-timer.1.gz share/doc/reaction-timer/copyright \
        share/doc/reaction-timer/changelog.gz; do
        test -f "build/stage/usr/$file" || { echo "not installed: /usr/$file"; return 1; }
    done
    echo "installs the program, its manual page, copyright and change log under /usr"
}

debian_package() {
    scripts/check-debian-package.sh build/test
}

passed=()
failed=()
tell() {
    local name=$1 status=$2 seconds=$3
    if [ "$status" -eq 0 ]; then
        passed+=("$name")
        printf '=== %s: passed (%d s)\n' "$name" "$seconds"
    else
        failed+=("$name")
        printf '=== %s: FAILED with status %d (%d s)\n' "$name" "$status" "$seconds"
    fi
}

step() {
    local name=$1 started=$SECONDS
    printf '\n=== %s\n' "$name"
    (set -e; "${@:2}")
    tell "$name" $? $((SECONDS - started))
}

# Steps that run side by side, each one's output kept until
# finish_side_by_side prints them in turn.
side_names=()
side_pids=()
side_outputs=()
side_by_side() {
    local output
    output=$(mktemp "${TMPDIR:-/tmp}/rt-step.XXXXXX")
    (
        started=$SECONDS
        (set -e; "${@:2}")
        status=$?
        echo $((SECONDS - started)) >"$output.seconds"
        exit "$status"
    ) >"$output" 2>&1 &
    side_names+=("$1")
    side_pids+=("$!")
    side_outputs+=("$output")
}

finish_side_by_side() {
    local i status
    for i in "${!side_pids[@]}"; do
        wait "${side_pids[i]}"
        status=$?
        printf '\n=== %s (side by side)\n' "${side_names[i]}"
        cat "${side_outputs[i]}"
        tell "${side_names[i]}" "$status" "$(cat "${side_outputs[i]}.seconds" 2>/dev/null || echo 0)"
        rm -f "${side_outputs[i]}" "${side_outputs[i]}.seconds"
    done
    side_names=()
    side_pids=()
    side_outputs=()
}

mkdir -p build
: >"$failed_takes"
step "formatting" formatting
step "configuration" configuration
# The builds, clang-tidy and the fuzzer share the machine; the tests, which
# time the program, come after them, one run at a time.
side_by_side "build" build
side_by_side "sanitizer builds" sanitizer_builds
side_by_side "clang-tidy" tidy
side_by_side "fuzzing the key decoder" fuzzing
finish_side_by_side
step "tests" tests
step "tests under AddressSanitizer and UndefinedBehaviorSanitizer" sanitized_tests
step "sound and end-to-end tests under ThreadSanitizer" thread_sanitized_tests
step "manual page" manual_page
step "install layout" install_layout
step "Debian package" debian_package

echo
echo "steps: ${#passed[@]} passed, ${#failed[@]} failed"
if [ -s "$failed_takes" ]; then
    echo "failed takes, each run once more: $(sort "$failed_takes" | uniq | paste -sd, - | sed 's/,/, /g')"
fi
if [ "${#failed[@]}" -gt 0 ]; then
    printf 'failed: %s\n' "${failed[@]}"
    exit 1
fi
