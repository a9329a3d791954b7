#!/usr/bin/env bash
# Inside with-pipewire.sh (run by with-card.sh pipewire): makes PipeWire's
# ALSA sink node on the user-space card, rt_card, and the default sink, then
# runs the command. The node lives in the daemon (object.linger), so the
# daemon's ALSA configuration, ALSA_CONFIG_PATH, names the card.
# RT_CARD_GRAPH_RATE and RT_CARD_QUANTUM, when set, force the graph's rate
# and quantum.
#
#   tests/support/card-sink-on-pipewire.sh CMD [ARG...]
set -u
# Under --alsa, with-pipewire.sh keeps ALSA's pulse hook off PipeWire's
# PulseAudio server; the node is made default through that server here.
pactl() {
    PULSE_SERVER=${RT_PIPEWIRE_PULSE_SERVER:-$PULSE_SERVER} command pactl "$@"
}
# And the daemon's own socket is named to PipeWire's tools.
remote=()
if [ -n "${RT_PIPEWIRE_REMOTE:-}" ]; then
    remote=(-r "$RT_PIPEWIRE_REMOTE")
fi
pw-cli "${remote[@]}" create-node adapter "{ factory.name = api.alsa.pcm.sink node.name = rt_card
    node.description = \"reaction-timer test card\" media.class = Audio/Sink
    api.alsa.path = rtcard audio.channels = 2 audio.position = [ FL FR ] object.linger = true priority.driver = 3000 priority.session = 3000 }" \
    >/dev/null 2>&1 || {
    echo "$0: cannot make the card's sink node" >&2
    exit 1
}
made=0
for _ in $(seq 100); do
    if pactl set-default-sink rt_card 2>/dev/null && [ "$(pactl get-default-sink 2>/dev/null)" = rt_card ]; then
        made=1
        break
    fi
    sleep 0.1
done
if [ "$made" -ne 1 ]; then
    echo "$0: the card's sink node did not become the default" >&2
    pactl list short sinks >&2
    exit 1
fi
if [ -n "${RT_CARD_GRAPH_RATE:-}" ]; then
    pw-metadata "${remote[@]}" -n settings 0 clock.force-rate "$RT_CARD_GRAPH_RATE" >/dev/null || exit 1
fi
if [ -n "${RT_CARD_QUANTUM:-}" ]; then
    pw-metadata "${remote[@]}" -n settings 0 clock.force-quantum "$RT_CARD_QUANTUM" >/dev/null || exit 1
fi
case "${RT_SOUND_STACK:-}" in
pipewire-alsa | pipewire-pulse) export RT_SOUND_STACK="card-$RT_SOUND_STACK" ;;
*) export RT_SOUND_STACK=card-pipewire ;;
esac
exec "$@"
