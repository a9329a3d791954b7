#!/usr/bin/env bash
# Runs a command with the user-space sound card (card/rt_card.c, built into
# the build tree) as what plays, on one of the stacks people have:
#
#   tests/support/with-card.sh PLUGIN STACK [--rate HZ] [--channels N] [--quantum N] [--no-rewind] CMD [ARG...]
#
#   PLUGIN  the built plugin, libasound_module_pcm_rtcard.so
#   STACK   alsa          no sound server: ALSA's default PCM is the card
#           pulse-tsched  a private PulseAudio, module-alsa-sink on the card
#                         with timer-based scheduling
#           pulse-irq     the same with period interrupts (4 x 25 ms)
#           pipewire      a private PipeWire (with-pipewire.sh) whose default
#                         sink is an ALSA sink node on the card
#           pipewire-alsa the same, the command reaching PipeWire through its
#                         ALSA plugin (with-pipewire.sh --alsa DIR; needs
#                         --alsa-dir DIR)
#           pipewire-pulse the same, the command reaching PipeWire through its
#                         PulseAudio server only (with-pipewire.sh --pulse)
#
# The card records into RT_CARD_RECORD (read it with CardRecorder). The
# card's PCM is `rtcard` in a private ALSA configuration named by
# ALSA_CONFIG_PATH; --rate and --channels make it take only those (one
# to 8 channels, 8 to 192 kHz, unless told; the servers ask for two). On PipeWire --rate also forces the graph's
# rate, and --quantum its quantum (clock.force-rate, clock.force-quantum). The
# command sees RT_SOUND_STACK=card-STACK. --no-rewind makes the card take
# nothing back from PulseAudio's sink (card/no_rewind.c), as a device that
# allows no rewinds; the command then sees RT_CARD_NO_REWIND=1. Everything is
# stopped and removed when the command ends; its exit status is passed on.
set -u
. "$(dirname "$0")/stop-process.sh"

if [ "$#" -lt 3 ]; then
    echo "usage: $0 PLUGIN alsa|pulse-tsched|pulse-irq|pipewire|pipewire-alsa|pipewire-pulse [--rate HZ] [--channels N]" \
        "[--quantum N] [--no-rewind] [--alsa-dir DIR] CMD [ARG...]" >&2
    exit 2
fi
plugin=$1
stack=$2
shift 2
card_rate=""
card_channels=""
pipewire_alsa_dir=""
no_rewind=""
while :; do
    case "${1:-}" in
    --rate) card_rate=$2; shift 2 ;;
    --channels) card_channels=$2; shift 2 ;;
    --quantum) export RT_CARD_QUANTUM=$2; shift 2 ;;
    --alsa-dir) pipewire_alsa_dir=$2; shift 2 ;;
    --no-rewind) no_rewind="$(dirname "$plugin")/librt_no_rewind.so"; export RT_CARD_NO_REWIND=1; shift ;;
    *) break ;;
    esac
done
if [ ! -f "$plugin" ]; then
    echo "$0: no card plugin at $plugin" >&2
    exit 1
fi
plugin=$(realpath "$plugin")  # ALSA looks for a relative one in its own directory

card_dir=$(mktemp -d "${TMPDIR:-/tmp}/rt-card.XXXXXX")
server=""
stop_all() {
    if [ -n "$server" ]; then
        stop_process "$server"
    fi
    rm -rf "$card_dir"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

{
    echo "pcm_type.rtcard { lib \"$plugin\" }"
    echo "pcm.rtcard {"
    echo "    type rtcard"
    echo "    record \"$card_dir/record\""
    [ -n "$card_rate" ] && echo "    rate $card_rate"
    [ -n "$card_channels" ] && echo "    channels $card_channels"
    echo "    hint { show on description \"reaction-timer test card\" }"
    echo "}"
    [ "$stack" = alsa ] && echo "pcm.!default rtcard"
} >"$card_dir/asoundrc"
export ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:$card_dir/asoundrc"
export RT_CARD_RECORD="$card_dir/record"
export RT_SOUND_STACK="card-$stack"

case "$stack" in
alsa)
    # No server answers: the program falls back to ALSA, whose default is
    # the card (ALSA's pulse hook leaves it alone when no server answers).
    export PULSE_SERVER="unix:$card_dir/no-pulse-server"
    export PIPEWIRE_REMOTE="$card_dir/no-pipewire"
    export PULSE_CLIENTCONFIG=/dev/null
    ;;
pulse-tsched | pulse-irq)
    preload=""
    if [ "$stack" = pulse-tsched ]; then
        sink_args="tsched=1"
        # Inside a virtual machine the sink turns timer scheduling off; it
        # is told it is not in one (card/force_tsched.c).
        preload="$(dirname "$plugin")/librt_force_tsched.so"
    else
        sink_args="tsched=0 fragments=4 fragment_size=$((${card_rate:-48000} / 40 * ${card_channels:-2} * 2))"
    fi
    if [ -n "$no_rewind" ]; then
        preload="${preload:+$preload:}$(realpath "$no_rewind")"
    fi
    LD_PRELOAD="$preload" XDG_RUNTIME_DIR="$card_dir" HOME="$card_dir" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
        --use-pid-file=no --disallow-exit --log-target=stderr --log-level=info \
        -L "module-alsa-sink device=rtcard sink_name=rt_card rate=${card_rate:-48000} channels=${card_channels:-2} $sink_args" \
        -L "module-native-protocol-unix socket=$card_dir/native auth-anonymous=1" \
        >"$card_dir/server.log" 2>&1 &
    server=$!
    export PULSE_SERVER="unix:$card_dir/native"
    export PULSE_CLIENTCONFIG=/dev/null
    export PULSE_COOKIE="$card_dir/cookie"
    export PIPEWIRE_REMOTE="$card_dir/no-pipewire"
    ready=0
    for _ in $(seq 100); do
        kill -0 "$server" 2>/dev/null || break
        if pactl list short sinks 2>/dev/null | grep -q rt_card; then
            ready=1
            break
        fi
        sleep 0.1
    done
    if [ "$ready" -ne 1 ]; then
        echo "$0: PulseAudio did not start on the card; its log:" >&2
        grep -v -e 'Native client' -e 'authenticated anonymously' -e '"pactl"' -e 'Connection died' \
            "$card_dir/server.log" | tail -n 40 >&2
        exit 1
    fi
    pactl set-default-sink rt_card >/dev/null
    export RT_PULSE_LOG="$card_dir/server.log"
    ;;
pipewire | pipewire-alsa | pipewire-pulse)
    # PipeWire's ALSA sink node on the card, made the default sink; the
    # command runs inside with-pipewire.sh's servers.
    export RT_CARD_GRAPH_RATE="$card_rate"
    way_in=()
    if [ "$stack" = pipewire-alsa ]; then
        if [ -z "$pipewire_alsa_dir" ]; then
            echo "$0: pipewire-alsa needs --alsa-dir DIR" >&2
            exit 2
        fi
        way_in=(--alsa "$pipewire_alsa_dir")
    elif [ "$stack" = pipewire-pulse ]; then
        way_in=(--pulse)
    fi
    "$(dirname "$0")/with-pipewire.sh" "${way_in[@]}" "$(dirname "$0")/card-sink-on-pipewire.sh" "$@"
    exit $?
    ;;
*)
    echo "$0: unknown stack $stack" >&2
    exit 2
    ;;
esac

"$@"
status=$?
exit "$status"
