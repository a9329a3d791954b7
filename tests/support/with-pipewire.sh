#!/usr/bin/env bash
# Runs a command against a private PipeWire: a session bus of its own,
# pipewire, wireplumber and pipewire-pulse under a temporary runtime directory
# that is also the command's HOME, and one null sink, rt_sink (48 kHz mono),
# made the default, whose monitor the sound tests and the benchmark record.
# Everything is stopped and removed when the command ends; the command's exit
# status is passed on.
#
#   tests/support/with-pipewire.sh [--alsa DIR | --pulse] CMD [ARG...]
#
# Without an option the command's native PipeWire clients find the daemon
# where they look by default, and the program plays through its own PipeWire
# output.
#
# With --alsa the command reaches PipeWire through its ALSA plugin only:
# pipewire-alsa is unpacked privately into DIR (once, see
# unpack-pipewire-alsa.sh), and a private ~/.asoundrc makes the plugin ALSA's
# default, naming the daemon's socket by its full path (the plugin's `server`).
# Every other way in finds nothing: PULSE_SERVER points at no server (ALSA's
# pulse hook then leaves the default alone too), and PIPEWIRE_RUNTIME_DIR at
# an empty directory, where a native client looks for the daemon's socket
# by its default name (PIPEWIRE_REMOTE stays unset: it would override the
# plugin's `server`, and a listener's remote.name).
#
# With --pulse the command reaches PipeWire through its PulseAudio server
# only: PIPEWIRE_RUNTIME_DIR points at an empty directory as with --alsa, and
# PULSE_SERVER stays the server's socket, so the program's native output finds
# no daemon and its PulseAudio output plays.
#
# The sockets stay available to the command's own tools as
# RT_PIPEWIRE_PULSE_SERVER and RT_PIPEWIRE_REMOTE (the full path, for a
# native client's remote.name or pw-cli's and pw-metadata's -r).
# RT_SOUND_STACK tells the command which of the three it is run on:
# pipewire (native), pipewire-pulse or pipewire-alsa; RT_PIPEWIRE_PID is the
# daemon's process, for tests that freeze it.
set -u
. "$(dirname "$0")/stop-process.sh"

alsa_plugin=""
through_pulse=false
if [ "${1:-}" = "--alsa" ]; then
    alsa_plugin=$("$(dirname "$0")/unpack-pipewire-alsa.sh" "${2:?--alsa needs a directory}") || {
        echo "$0: cannot unpack pipewire-alsa into $2" >&2
        exit 1
    }
    shift 2
elif [ "${1:-}" = "--pulse" ]; then
    through_pulse=true
    shift
fi
if [ "$#" -eq 0 ]; then
    echo "usage: $0 [--alsa DIR | --pulse] CMD [ARG...]" >&2
    exit 2
fi
for tool in dbus-daemon pipewire wireplumber pipewire-pulse pactl; do
    if ! command -v "$tool" >/dev/null; then
        echo "$0: $tool is not installed" >&2
        exit 1
    fi
done

runtime=$(mktemp -d "${TMPDIR:-/tmp}/rt-pipewire.XXXXXX")
chmod 700 "$runtime"
logs="$runtime/logs"
mkdir "$logs"
pids=()
names=()

stop_all() {
    # The clients first, the daemon last, each given five seconds.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        stop_process "${pids[$i]}"
    done
    rm -rf "$runtime"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts a server in the background, its output in its own log.
start() {
    local name=$1
    shift
    "$@" >"$logs/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
}

# The message, which of the servers have ended and how, and their logs.
fail() {
    local i status ended=()
    for i in "${!pids[@]}"; do
        if ! kill -0 "${pids[$i]}" 2>/dev/null; then
            status=0
            wait "${pids[$i]}" 2>/dev/null || status=$?
            if [ "$status" -gt 128 ]; then
                ended+=("${names[$i]} was killed by signal $((status - 128))")
            else
                ended+=("${names[$i]} exited with status $status")
            fi
        fi
    done
    if [ "${#ended[@]}" -gt 0 ]; then
        local IFS=,
        echo "$0: $1: ${ended[*]}; the logs:" >&2
    else
        echo "$0: $1, with every server still running; the logs:" >&2
    fi
    for log in "$logs"/*; do
        echo "--- $(basename "$log")" >&2
        tail -n 40 "$log" >&2
    done
    exit 1
}

# Waits up to ten seconds for a command to succeed while the process lives.
wait_for() {
    local pid=$1
    shift
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || return 1
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

export XDG_RUNTIME_DIR="$runtime"
export HOME="$runtime"
# Nothing from the machine's or a user's configuration beyond the packaged one.
export XDG_CONFIG_HOME="$runtime/config"
export XDG_STATE_HOME="$runtime/state"
export XDG_DATA_HOME="$runtime/data"
unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR PULSE_SERVER DISPLAY WAYLAND_DISPLAY
export DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus"

start dbus dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile --nosyslog
wait_for "${pids[-1]}" test -S "$runtime/bus" || fail "the session bus did not start"

start pipewire pipewire
export RT_PIPEWIRE_PID=${pids[-1]}
wait_for "${pids[-1]}" test -S "$runtime/pipewire-0" || fail "pipewire did not start"

# The session manager without its Bluetooth monitor: the tests need none, and
# that monitor asks systemd-logind which user owns the seat. Where logind has
# never run (a fresh container: no /run/systemd/seats to watch) that question
# fails, and the session manager gives up and exits.
mkdir -p "$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d"
echo 'bluez_monitor.enabled = false' >"$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d/80-no-bluetooth.lua"
start wireplumber wireplumber
wireplumber_pid=${pids[-1]}

start pipewire-pulse pipewire-pulse
export PULSE_SERVER="unix:$runtime/pulse/native"
export PULSE_CLIENTCONFIG=/dev/null
export PULSE_COOKIE="$runtime/cookie"
wait_for "${pids[-1]}" pactl info || fail "pipewire-pulse did not answer"

pactl load-module module-null-sink sink_name=rt_sink rate=48000 channels=1 \
    >"$logs/null-sink-module" 2>&1 || fail "cannot load the null sink"
# The session manager must have seen the sink before it can be the default.
wait_for "$wireplumber_pid" sh -c 'pactl list short sinks | grep -q rt_sink' || fail "the null sink did not appear"
# On a busy machine the session manager can still be busy with the new sink
# and refuse the first request: it is asked until the default is rt_sink.
wait_for "$wireplumber_pid" sh -c 'pactl set-default-sink rt_sink && [ "$(pactl get-default-sink)" = rt_sink ]' ||
    fail "cannot make rt_sink the default"
# Every server still up: one that ended while the sink was made is named.
for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || fail "a server ended while rt_sink was made"
done

if [ -n "$alsa_plugin" ] || [ "$through_pulse" = true ]; then
    # A native client that finds no socket where it looks tries PipeWire's
    # system-wide one next: where that runs, the program would reach it natively.
    if [ -e /run/pipewire/pipewire-0 ]; then
        echo "$0: a system-wide PipeWire (/run/pipewire/pipewire-0) would answer the program natively" >&2
        exit 1
    fi
    export RT_PIPEWIRE_PULSE_SERVER="$PULSE_SERVER"
    export RT_PIPEWIRE_REMOTE="$runtime/pipewire-0"
    mkdir "$runtime/no-pipewire"
    export PIPEWIRE_RUNTIME_DIR="$runtime/no-pipewire"
fi
if [ -n "$alsa_plugin" ]; then
    cat >"$HOME/.asoundrc" <<EOF
pcm_type.pipewire { lib "$alsa_plugin/libasound_module_pcm_pipewire.so" }
ctl_type.pipewire { lib "$alsa_plugin/libasound_module_ctl_pipewire.so" }
pcm.!default { type pipewire server "$runtime/pipewire-0" }
ctl.!default { type pipewire server "$runtime/pipewire-0" }
EOF
    export PULSE_SERVER="unix:$runtime/no-pulse-server"
    export RT_SOUND_STACK=pipewire-alsa
elif [ "$through_pulse" = true ]; then
    export RT_SOUND_STACK=pipewire-pulse
else
    export RT_SOUND_STACK=pipewire
fi

"$@"
status=$?
exit "$status"
