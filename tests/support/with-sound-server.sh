#!/usr/bin/env bash
# Runs a command against a private PulseAudio server with one null sink,
# rt_sink (48 kHz mono), whose monitor the sound tests and the benchmark
# record. The server lives in a temporary runtime directory and is stopped
# when the command ends; the command's exit status is passed on.
#
#   tests/support/with-sound-server.sh CMD [ARG...]
set -u
. "$(dirname "$0")/stop-process.sh"

if [ "$#" -eq 0 ]; then
    echo "usage: $0 CMD [ARG...]" >&2
    exit 2
fi

runtime=$(mktemp -d "${TMPDIR:-/tmp}/rt-pulse.XXXXXX")
log="$runtime/server.log"

# Root gets a warning from pulseaudio but is allowed with --system=no.
XDG_RUNTIME_DIR="$runtime" HOME="$runtime" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --disallow-exit --log-target=stderr \
    -L "module-null-sink sink_name=rt_sink rate=48000 channels=1" \
    -L "module-native-protocol-unix socket=$runtime/native auth-anonymous=1" \
    >"$log" 2>&1 &
server=$!

stop_server() {
    stop_process "$server"
    rm -rf "$runtime"
}
trap stop_server EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

export PULSE_SERVER="unix:$runtime/native"
# Keep the clients off any user configuration and cookie.
export PULSE_CLIENTCONFIG=/dev/null
export PULSE_COOKIE="$runtime/cookie"
# The program plays to a PipeWire daemon directly where one answers; a
# desktop's own must not take the tone from this server.
export PIPEWIRE_REMOTE="$runtime/no-pipewire"

ready=0
for _ in $(seq 100); do
    if ! kill -0 "$server" 2>/dev/null; then
        break
    fi
    if pactl info >/dev/null 2>&1; then
        ready=1
        break
    fi
    sleep 0.1
done
if [ "$ready" -ne 1 ]; then
    echo "$0: the sound server did not start; its log:" >&2
    cat "$log" >&2
    exit 1
fi
pactl set-default-sink rt_sink >/dev/null 2>&1

"$@"
status=$?
exit "$status"
