#!/usr/bin/env bash
# What the terminal adds to every reaction: the time from a key press in the
# display server to its byte's arrival on the pty inside the terminal. Each
# terminal runs on a headless display server of its own run; a key is pressed
# through the server (XTest under X, the virtual-keyboard protocol under
# Wayland), stamped on CLOCK_MONOTONIC right after the request was flushed,
# and a raw-mode reader inside the terminal stamps each read of the pty. The
# difference, PRESSES times after WARMUP presses left out, gives each row's
# median, max and min. Two references first: the reader on a pty written
# directly (the instrument's own cost), and the X server delivering the
# press to a window of the injector's own (no terminal).
#
#   bench/terminal_latency/run.sh [--presses N] [--warmup N] [--only NAME,...]
#
# Installs the Debian packages it needs (Xvfb, the terminals, sway for foot,
# libxtst-dev). Everything else it writes goes to a temporary directory: the
# terminals get a home, configuration and runtime directory of their own.
# Prints a Markdown table; the log of each terminal goes to the temporary
# directory, which is kept when a terminal failed; then it exits 1.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
presses=60
warmup=5
only=
while [ "$#" -gt 0 ]; do
    case "$1" in
        --presses) presses=$2; shift 2 ;;
        --warmup) warmup=$2; shift 2 ;;
        --only) only=$2; shift 2 ;;
        *) echo "usage: $0 [--presses N] [--warmup N] [--only NAME,...]" >&2; exit 2 ;;
    esac
done

# shellcheck source=../../scripts/common.sh
. "$root/scripts/common.sh"
install_packages gcc libc6-dev libx11-dev libxtst-dev libwayland-dev libxkbcommon-dev wayland-protocols xvfb xauth \
    xfonts-base fonts-dejavu-core libgl1-mesa-dri dbus dbus-x11 xterm rxvt-unicode stterm kitty \
    alacritty xfce4-terminal konsole foot sway tmux screen

work=$(mktemp -d /tmp/terminal-latency.XXXXXX)
failed=0
xvfb_pid=
sway_pid=
cleanup() {
    [ -n "$sway_pid" ] && kill "$sway_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    wait 2>/dev/null || true
    if [ "$failed" = 0 ]; then
        rm -rf "$work"
    else
        echo "logs kept in $work" >&2
    fi
}
trap cleanup EXIT

cc -O2 -Wall -Wextra -I"$here/.." -o "$work/key_reader" "$here/key_reader.c"
cc -O2 -Wall -Wextra -I"$here/.." -o "$work/pty_reference" "$here/pty_reference.c" -lutil
cc -O2 -Wall -Wextra -I"$here/.." -o "$work/x_injector" "$here/x_injector.c" -lXtst -lX11
wayland-scanner client-header "$here/virtual-keyboard-unstable-v1.xml" "$work/virtual-keyboard-client.h"
wayland-scanner private-code "$here/virtual-keyboard-unstable-v1.xml" "$work/virtual-keyboard.c"
cc -O2 -Wall -Wextra -I"$here/.." -I"$work" -o "$work/wl_injector" "$here/wl_injector.c" "$work/virtual-keyboard.c" \
    -lwayland-client -lxkbcommon

# The terminals' own files, and the multiplexers' sockets, stay in here.
mkdir -p "$work/home" "$work/run" "$work/screen"
chmod 700 "$work/run" "$work/screen"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" \
    XDG_DATA_HOME="$work/home/.local/share" XDG_RUNTIME_DIR="$work/run" TMUX_TMPDIR="$work/run" \
    SCREENDIR="$work/screen" TERM=xterm-256color
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS TMUX STY

wanted() {
    [ -z "$only" ] || [[ ",$only," == *",$1,"* ]]
}

# Ends what was started for one terminal: its process group, if it has not
# ended by itself after the reader's 'q'.
end_group() {
    local pid=$1 waited=0
    while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 50 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -TERM -- "-$pid" 2>/dev/null || true
        sleep 0.5
        kill -KILL -- "-$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
}

# measure KEY LABEL INJECTOR DIRECTORY COMMAND...: COMMAND, given the reader
# and its FIFO (in DIRECTORY) as its last words, runs in a process group of
# its own while INJECTOR presses the keys.
measure() {
    local key=$1 label=$2 injector=$3 directory=$4
    shift 4
    wanted "$key" || return 0
    local fifo="$directory/$key.fifo" log="$work/$key.log" row
    rm -f "$fifo"
    mkfifo -m 666 "$fifo"  # the reader may run as another user
    setsid "$@" "$work/key_reader" "$fifo" >"$log" 2>&1 &
    local pid=$!
    if ! row=$("$injector" terminal "$label" "$fifo" "$presses" "$warmup" 2>>"$log"); then
        failed=1
    fi
    echo "${row:-| $label | failed: see $key.log | | | 0 | |}"
    end_group "$pid"
}

echo "| terminal | median ms | max ms | min ms | presses | left out |"
echo "| --- | --- | --- | --- | --- | --- |"
if wanted reference; then
    mkfifo "$work/reference.fifo"
    "$work/pty_reference" "$work/key_reader" "$work/reference.fifo" "$presses" "$warmup" || failed=1
fi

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
if wanted x-alone; then
    "$work/x_injector" self "X server alone, no terminal" "$presses" "$warmup" || failed=1
fi

# GL terminals draw with Mesa's software renderer on a server without a GPU.
soft_gl=(env LIBGL_ALWAYS_SOFTWARE=1)
x_run() {
    measure "$1" "$2" "$work/x_injector" "$work" "${@:3}"
}
x_run xterm xterm xterm -e
x_run urxvt rxvt-unicode urxvt -e
x_run st "st (stterm)" stterm -e
x_run kitty kitty "${soft_gl[@]}" kitty --config NONE
x_run alacritty alacritty "${soft_gl[@]}" alacritty -e
x_run vte "xfce4-terminal (VTE)" dbus-run-session -- xfce4-terminal --disable-server -x
x_run konsole konsole dbus-run-session -- env QT_QPA_PLATFORM=xcb konsole --nofork -e
x_run tmux "tmux in xterm" xterm -e tmux -f /dev/null -L latency new-session
x_run screen "GNU screen in xterm" xterm -e screen -c /dev/null -S latency

# foot under sway's headless backend, rendering in software, the keys from
# the virtual-keyboard protocol. Sway refuses to run as root, so the
# compositor and the terminal run as nobody, in a runtime directory of that
# user's; the injector, as root, reaches its socket all the same.
if wanted foot; then
    nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    wayland="$work/wayland"
    mkdir -p "$wayland"
    chown 65534:65534 "$wayland"
    chmod 700 "$wayland"
    chmod 711 "$work"
    printf 'output * bg #000000 solid_color\n' >"$work/sway.conf"
    chmod 644 "$work/sway.conf"
    XDG_RUNTIME_DIR="$wayland" HOME="$wayland" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 \
        WLR_RENDERER=pixman "${nobody[@]}" sway -c "$work/sway.conf" >"$work/sway.log" 2>&1 &
    sway_pid=$!
    socket=
    for _ in $(seq 50); do
        socket=$(find "$wayland" -maxdepth 1 -type s -name 'wayland-*' -printf '%f\n' | head -n 1)
        [ -n "$socket" ] && break
        sleep 0.1
    done
    XDG_RUNTIME_DIR="$wayland" HOME="$wayland" WAYLAND_DISPLAY="${socket:-wayland-1}" \
        measure foot foot "$work/wl_injector" "$wayland" "${nobody[@]}" foot
fi
exit "$failed"
