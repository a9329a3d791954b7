#!/usr/bin/env bash
# Runs a command against a private PipeWire: a session bus of its own,
# pipewire, wireplumber and pipewire-pulse under a temporary runtime directory
# that is also the command's HOME, and one null sink, rt_sink (48 kHz mono),
# made the default, whose monitor the sound tests and the benchmark record.
# Everything is stopped and removed when the command ends; the command's exit
# status is passed on.
#
#   tests/support/with-pipewire.sh [--alsa DIR] CMD [ARG...]
#
# With --alsa the command reaches PipeWire through its ALSA plugin instead of
# its PulseAudio server: pipewire-alsa is unpacked privately into DIR (once,
# see unpack-pipewire-alsa.sh), a private ~/.asoundrc makes the plugin ALSA's
# default, and PULSE_SERVER points at no server so that ALSA's pulse hook
# leaves the default alone. The pipewire-pulse socket stays available to the
# command as RT_PIPEWIRE_PULSE_SERVER. RT_SOUND_STACK tells the command which
# of the two it is run on: pipewire-pulse or pipewire-alsa; RT_PIPEWIRE_PID
# is the daemon's process, for tests that freeze it.
set -u

alsa_plugin=""
if [ "${1:-}" = "--alsa" ]; then
    alsa_plugin=$("$(dirname "$0")/unpack-pipewire-alsa.sh" "${2:?--alsa needs a directory}") || {
        echo "$0: cannot unpack pipewire-alsa into $2" >&2
        exit 1
    }
    shift 2
fi
if [ "$#" -eq 0 ]; then
    echo "usage: $0 [--alsa DIR] CMD [ARG...]" >&2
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

stop_all() {
    local pid
    # The clients first, the daemon last, each given five seconds.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        pid=${pids[$i]}
        kill "$pid" 2>/dev/null || continue
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$runtime"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    echo "$0: $1; the logs:" >&2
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

dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile --nosyslog \
    >"$logs/dbus.log" 2>&1 &
pids+=($!)
wait_for "${pids[-1]}" test -S "$runtime/bus" || fail "the session bus did not start"

pipewire >"$logs/pipewire.log" 2>&1 &
pids+=($!)
export RT_PIPEWIRE_PID=$!
wait_for "${pids[-1]}" test -S "$runtime/pipewire-0" || fail "pipewire did not start"

wireplumber >"$logs/wireplumber.log" 2>&1 &
pids+=($!)

pipewire-pulse >"$logs/pipewire-pulse.log" 2>&1 &
pids+=($!)
export PULSE_SERVER="unix:$runtime/pulse/native"
export PULSE_CLIENTCONFIG=/dev/null
export PULSE_COOKIE="$runtime/cookie"
wait_for "${pids[-1]}" pactl info || fail "pipewire-pulse did not answer"

pactl load-module module-null-sink sink_name=rt_sink rate=48000 channels=1 \
    >"$logs/null-sink-module" 2>&1 || fail "cannot load the null sink"
# The session manager must have seen the sink before it can be the default.
wait_for "${pids[0]}" sh -c 'pactl list short sinks | grep -q rt_sink' || fail "the null sink did not appear"
# On a busy machine the session manager can still be busy with the new sink
# and refuse the first request: it is asked until the default is rt_sink.
wait_for "${pids[0]}" sh -c 'pactl set-default-sink rt_sink && [ "$(pactl get-default-sink)" = rt_sink ]' ||
    fail "cannot make rt_sink the default"

if [ -n "$alsa_plugin" ]; then
    cat >"$HOME/.asoundrc" <<EOF
pcm_type.pipewire { lib "$alsa_plugin/libasound_module_pcm_pipewire.so" }
ctl_type.pipewire { lib "$alsa_plugin/libasound_module_ctl_pipewire.so" }
pcm.!default { type pipewire }
ctl.!default { type pipewire }
EOF
    export RT_PIPEWIRE_PULSE_SERVER="$PULSE_SERVER"
    export PULSE_SERVER="unix:$runtime/no-pulse-server"
    export RT_SOUND_STACK=pipewire-alsa
else
    export RT_SOUND_STACK=pipewire-pulse
fi

"$@"
status=$?
exit "$status"
