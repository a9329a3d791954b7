#!/usr/bin/env bash
# What the person sees in each terminal, read from the pixels the display
# server holds (never from the pty's bytes). Each terminal, with its default
# settings, runs a launcher that waits for "go" and then starts the program
# with its first wait fixed at two seconds (libfaketime sets the calendar
# time the generator is seeded with) and no audio output at all (no sound
# server, an empty runtime directory, ALSA with no device), so that at the
# tone the program falls back to the bell and the flash. The sampler reads
# the first screen's colours and, as fast as the server answers, two pixel
# rows across the screen until the flash is over, then checks that the
# screen came back as it was. First the sampler is held against windows of
# its own painted for known lengths.
#
#   bench/terminal_look/run.sh [--program PATH [--name TEXT]] [--only NAME,...] [--keep]
#
# Without --program it builds the program from this tree in build/terminal-look;
# --name says in the first line of the output what the program was built from.
# Installs the Debian packages it needs. Everything else it writes goes to a
# temporary directory, kept (with each terminal's log and screenshots) with
# --keep or when a terminal failed to run; then it exits 1. Prints a
# Markdown table.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program=
name=
only=
keep=0
while [ "$#" -gt 0 ]; do
    case "$1" in
        --program) program=$(realpath "$2"); shift 2 ;;
        --name) name=$2; shift 2 ;;
        --only) only=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        *) echo "usage: $0 [--program PATH [--name TEXT]] [--only NAME,...] [--keep]" >&2; exit 2 ;;
    esac
done

# shellcheck source=../../scripts/common.sh
. "$root/scripts/common.sh"
install_packages gcc g++ libc6-dev libx11-dev libwayland-dev wayland-protocols xvfb xauth xfonts-base \
    fonts-dejavu-core libgl1-mesa-dri dbus dbus-x11 xterm rxvt-unicode stterm kitty alacritty \
    xfce4-terminal konsole foot sway tmux screen libfaketime cmake ninja-build

if [ -z "$program" ]; then
    cmake -G Ninja -S "$root" -B "$root/build/terminal-look" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$root/build/terminal-look" -j4 --target reaction-timer >/dev/null
    program="$root/build/terminal-look/reaction-timer"
    # What the program is built from: the last commit that changed src/.
    name="this tree, src/ as of $(git -C "$root" log -1 --format=%h -- src 2>/dev/null || echo '(no git)')"
    git -C "$root" diff --quiet HEAD -- src 2>/dev/null || name="$name, changed since"
fi

work=$(mktemp -d /tmp/terminal-look.XXXXXX)
failed=0
xvfb_pid=
sway_pid=
cleanup() {
    [ -n "$sway_pid" ] && kill "$sway_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    wait 2>/dev/null || true
    if [ "$failed" = 0 ] && [ "$keep" = 0 ]; then
        rm -rf "$work"
    else
        echo "logs kept in $work" >&2
    fi
}
trap cleanup EXIT

faketime_library=$(dpkg -L libfaketime | grep '/libfaketime\.so\.1$' | head -n 1)
cc -O2 -Wall -Wextra -I"$here/.." -o "$work/x_look" "$here/x_look.c" -lX11 -lm
cc -O2 -Wall -Wextra -I"$here/.." -o "$work/painter" "$here/painter.c"
c++ -std=c++20 -O1 -I"$root/src" -I"$root/tests" -DFAKE_CLOCK_PRELOAD="\"$faketime_library\"" \
    -o "$work/first_wait" "$here/first_wait.cpp" "$root/tests/support/short_waits.cpp" \
    "$root/src/platform/generator.cpp"
wayland-scanner client-header "$here/wlr-screencopy-unstable-v1.xml" "$work/screencopy-client.h"
wayland-scanner private-code "$here/wlr-screencopy-unstable-v1.xml" "$work/screencopy.c"
cc -O2 -Wall -Wextra -I"$here/.." -I"$work" -o "$work/wl_look" "$here/wl_look.c" "$work/screencopy.c" -lwayland-client -lm

# The launcher: waits for "go" on the FIFO named first, then runs the program
# with the fake calendar time (or the command that follows the FIFO without
# it), with nothing to play sound on. The program gets a /dev/shm of its own:
# libfaketime leaves its shared memory there when the program ends by a
# signal, as it does when its terminal is closed.
mkdir -p "$work/home" "$work/run" "$work/screen" "$work/no-sound" "$work/reports"
chmod 700 "$work/run" "$work/screen"
chmod 777 "$work/no-sound" "$work/reports"
# ALSA's only devices name a card that is not there (an empty configuration
# makes the program abort at start).
printf 'pcm.!default { type hw card 63 }\nctl.!default { type hw card 63 }\n' >"$work/no-alsa.conf"
chmod 644 "$work/no-alsa.conf"
{
    echo '#!/bin/sh'
    echo 'read -r _ <"$1"'
    echo 'shift'
    printf '[ "$#" -gt 0 ] || set -- %q env' "$root/tests/support/with-private-shm.sh"
    while IFS= read -r variable; do printf ' %q' "$variable"; done < <("$work/first_wait")
    printf ' %q\n' "$program"
    printf 'exec env PULSE_SERVER=unix:%q JACK_NO_START_SERVER=1 ALSA_CONFIG_PATH=%q XDG_RUNTIME_DIR=%q "$@"\n' \
        "$work/no-sound/none" "$work/no-alsa.conf" "$work/no-sound"
} >"$work/launch.sh"
chmod 755 "$work/launch.sh"
launch="$work/launch.sh"

# The terminals' own files, and the multiplexers' sockets, stay in here. No
# colour depth is passed down from the shell that runs this: each terminal
# says its own.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" \
    XDG_DATA_HOME="$work/home/.local/share" XDG_RUNTIME_DIR="$work/run" TMUX_TMPDIR="$work/run" \
    SCREENDIR="$work/screen" TERM=xterm-256color
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS TMUX STY COLORTERM

wanted() {
    [ -z "$only" ] || [[ ",$only," == *",$1,"* ]]
}

# Ends what was started for one terminal: its process group.
end_group() {
    local pid=$1
    kill -TERM -- "-$pid" 2>/dev/null || true
    for _ in $(seq 30); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# check_terminal KEY LABEL SAMPLER DIRECTORY COMMAND...: COMMAND, given the launcher and
# its FIFO (in DIRECTORY) as its last words, runs in a process group of its
# own while SAMPLER reads the screen. With PAINT set to a length in ms (and
# "ansi" for the ANSI colours), the launcher runs the painter instead of the
# program, and the row is followed by what the painter sent.
check_terminal() {
    local key=$1 label=$2 sampler=$3 directory=$4
    shift 4
    wanted "$key" || return 0
    local fifo="$directory/$key.fifo" log="$work/$key.log" row instead=()
    if [ -n "${PAINT:-}" ]; then
        # shellcheck disable=SC2206 # the length and the colours, as words
        instead=("$work/painter" "$work/reports/$key.txt" $PAINT)
    fi
    rm -f "$fifo"
    mkfifo -m 666 "$fifo" # the launcher may run as another user
    setsid "$@" "$launch" "$fifo" "${instead[@]}" >"$log" 2>&1 &
    local pid=$!
    if ! row=$(LOOK_SHOTS="$work/$key" "$sampler" terminal "$label" "$fifo" 2>>"$log"); then
        failed=1
    fi
    echo "${row:-| $label | failed: see $key.log | | | | | | | | |}"
    if [ -n "${PAINT:-}" ]; then
        echo "|   painted $(cat "$work/reports/$key.txt" 2>/dev/null || echo '?') ms between the two writes | | | | | | | | | |"
    fi
    grep -h '^[^|]*: [0-9]* samples' "$log" >>"$work/details.txt" || true
    end_group "$pid"
}

# A headless X server on a display number it picks free itself.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 50); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
export DISPLAY=":$(cat "$work/display")"

echo "reaction-timer from ${name:-$program}, $(date -u +%Y-%m-%dT%H:%MZ)"
echo "machine: $(nproc) cores, $(uname -sr); Xvfb 1280x800x24, sway headless 1280x720 at 1000 Hz"
echo
echo "| terminal | background | text | contrast | green on blue | flash seen | flash ms | restored | sample period ms (median / max) | targets |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
if wanted reference; then
    for ms in 80 100 150; do
        "$work/x_look" reference "own X window, ${ms} ms" "$work/reference-$ms.fifo" "$ms" \
            2>>"$work/details.txt" || failed=1
    done
    "$work/x_look" reference "own X window, left swapped" "$work/reference-left.fifo" 0 \
        2>>"$work/details.txt" || failed=1
fi

# GL terminals draw with Mesa's software renderer on a server without a GPU.
soft_gl=(env LIBGL_ALWAYS_SOFTWARE=1)
x_look() {
    wanted "$1" || return 0
    "$work/x_look" clear 2>>"$work/$1.log" || failed=1
    check_terminal "$1" "$2" "$work/x_look" "$work" "${@:3}"
}
x_look xterm xterm xterm -e
x_look urxvt rxvt-unicode urxvt -e
x_look st "st (stterm)" stterm -e
x_look kitty kitty "${soft_gl[@]}" kitty --config NONE
x_look alacritty alacritty "${soft_gl[@]}" alacritty -e
x_look vte "xfce4-terminal (VTE)" dbus-run-session -- xfce4-terminal --disable-server -x
x_look konsole konsole dbus-run-session -- env QT_QPA_PLATFORM=xcb konsole --nofork -e
x_look tmux "tmux in xterm" xterm -e tmux -f /dev/null -L look new-session
if wanted tmux; then tmux -L look kill-server 2>/dev/null || true; fi
x_look screen "GNU screen in xterm" xterm -e screen -c /dev/null -S look
if wanted screen; then screen -S look -X quit >/dev/null 2>&1 || true; fi
x_look screen-alacritty "GNU screen in alacritty" "${soft_gl[@]}" alacritty -e screen -c /dev/null -S look-alacritty
if wanted screen-alacritty; then screen -S look-alacritty -X quit >/dev/null 2>&1 || true; fi
PAINT=100 x_look painter-xterm "painter in xterm, 100 ms" xterm -e
PAINT="100 ansi" x_look painter-screen "painter in GNU screen in xterm, 100 ms" xterm -e screen -c /dev/null -S look-painter
if wanted painter-screen; then screen -S look-painter -X quit >/dev/null 2>&1 || true; fi

# foot under sway's headless backend, rendering in software, read through
# the compositor's screencopy protocol. Sway refuses to run as root, so the
# compositor and the terminal run as nobody, in a runtime directory of that
# user's; the sampler, as root, reaches its socket all the same.
if wanted foot || wanted painter-foot; then
    nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    wayland="$work/wayland"
    mkdir -p "$wayland"
    chown 65534:65534 "$wayland"
    chmod 700 "$wayland"
    chmod 711 "$work"
    chmod 755 "$work/launch.sh"
    printf 'output * bg #000000 solid_color\noutput * mode --custom 1280x720@1000Hz\n' >"$work/sway.conf"
    chmod 644 "$work/sway.conf"
    # No X display and no session bus for anything under sway: a client
    # that looked for a bus would start one of its own through X.
    no_x_no_bus=(env -u DISPLAY DBUS_SESSION_BUS_ADDRESS=disabled:)
    XDG_RUNTIME_DIR="$wayland" HOME="$wayland" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 \
        WLR_RENDERER=pixman "${no_x_no_bus[@]}" "${nobody[@]}" sway -c "$work/sway.conf" >"$work/sway.log" 2>&1 &
    sway_pid=$!
    socket=
    for _ in $(seq 50); do
        socket=$(find "$wayland" -maxdepth 1 -type s -name 'wayland-*' -printf '%f\n' | head -n 1)
        [ -n "$socket" ] && break
        sleep 0.1
    done
    XDG_RUNTIME_DIR="$wayland" HOME="$wayland" WAYLAND_DISPLAY="${socket:-wayland-1}" \
        check_terminal foot "foot (sway headless)" "$work/wl_look" "$wayland" "${no_x_no_bus[@]}" "${nobody[@]}" foot
    XDG_RUNTIME_DIR="$wayland" HOME="$wayland" WAYLAND_DISPLAY="${socket:-wayland-1}" PAINT=100 \
        check_terminal painter-foot "painter in foot, 100 ms" "$work/wl_look" "$wayland" "${no_x_no_bus[@]}" "${nobody[@]}" foot
fi
{
    echo
    echo "Per run: the samples, their period, the runs of change and when the first came after the first screen."
    sed 's/^/    /' "$work/details.txt"
} >&2
exit "$failed"
