#!/usr/bin/env bash
# Installs what the tests need and runs the whole suite: formatting and
# clang-tidy, the tests, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, a short fuzzing run, the manual page and the
# Debian package.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
install_packages "${build_packages[@]}" libgtest-dev libgmock-dev libvterm-dev \
    pulseaudio pulseaudio-utils libpulse-dev clang clang-format clang-tidy libclang-rt-14-dev \
    man-db groff-base dpkg-dev file
# PipeWire for the sound tests on PipeWire: tests/support/with-pipewire.sh
# runs a private daemon, session manager, PulseAudio server and session bus.
# Its ALSA plugin, pipewire-alsa, is unpacked by the tests into the build
# directory, never installed: it conflicts with pulseaudio.
install_packages pipewire wireplumber pipewire-pulse pipewire-bin dbus
jobs=$(nproc)
step() { printf '\n=== %s\n' "$*"; }

step "formatting"
git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

step "build"
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test -j"$jobs"

step "clang-tidy"
git ls-files 'src/*.cpp' | xargs -P "$jobs" -n 1 clang-tidy -p build/test --quiet --warnings-as-errors='*'

step "tests"
ctest --test-dir build/test -j"$jobs" --output-on-failure

step "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DREACTION_TIMER_SANITIZE=address,undefined >/dev/null
cmake --build build/asan -j"$jobs"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build/asan -j"$jobs" --output-on-failure

step "fuzzing the key decoder"
fuzz/run.sh 60 "$(( jobs < 4 ? jobs : 4 ))"

step "manual page"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l docs/reaction-timer.1 2>&1 >/dev/null)
if [ -n "$warnings" ]; then echo "$warnings"; exit 1; fi
echo "renders without warnings"

step "install and Debian package"
rm -rf build/stage && DESTDIR="$PWD/build/stage" cmake --install build/test --prefix /usr >/dev/null
test -x build/stage/usr/bin/reaction-timer
test -f build/stage/usr/share/man/man1/reaction-timer.1
(cd build/test && cpack -G DEB >/dev/null)
deb=$(ls build/test/reaction-timer_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
grep -q libportaudio2 <<<"$depends"
dpkg-deb -c "$deb" | grep -q './usr/share/man/man1/reaction-timer.1'
as_root dpkg -i "$deb" >/dev/null
status=0
/usr/bin/reaction-timer </dev/null >/dev/null 2>build/test/not-a-tty.txt || status=$?
as_root dpkg -r reaction-timer >/dev/null
[ "$status" -eq 1 ] && grep -q "terminal" build/test/not-a-tty.txt
echo "package installs under /usr and runs"
echo
echo "steps: 9 passed, 0 failed"
