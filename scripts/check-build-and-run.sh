#!/usr/bin/env bash
# Checks the first of the README's two commands as a user would meet it: on
# a terminal of its own (script(1) makes one), scripts/build-and-run.sh
# installs what it needs, builds and starts the program; that is sent a key
# before the tone, which must get "Fool!", then Esc at the quit prompt, which
# must end it with status 0. Prints the last lines the terminal showed, with
# its control sequences left out. Run it in a fresh clone; the container
# check runs it in a fresh Debian.
set -u
cd "$(dirname "$0")/.."
work=$(mktemp -d "${TMPDIR:-/tmp}/rt-start-check.XXXXXX")
feeder=""
trap '[ -z "$feeder" ] || kill "$feeder" 2>/dev/null; rm -rf "$work"' EXIT
typescript=$work/typescript
: >"$typescript"
mkfifo "$work/keys"

# Waits up to $2 seconds for the terminal to have shown $1.
shown() {
    local _
    for _ in $(seq $(($2 * 10))); do
        grep -aqF "$1" "$typescript" && return 0
        sleep 0.1
    done
    return 1
}

(
    exec 3>"$work/keys"
    # Installing and building come first.
    shown "Press any key when you hear a sound" 600 || exit
    sleep 1
    printf x >&3
    # A key that came before the trial began is flushed: another one, a
    # reaction then.
    shown "to quit" 15 || printf x >&3
    shown "to quit" 15 && printf '\033' >&3
    sleep 10
) &
feeder=$!

status=0
timeout 900 script -qefc scripts/build-and-run.sh "$typescript" <"$work/keys" >/dev/null || status=$?
sed 's/\x1b\[[0-9;?>=<]*[A-Za-z~]//g; s/\x1b[()][0-9A-Z]//g; s/\x1b[=>]//g' "$typescript" | tr -s '\r\n ' '\n\n ' |
    grep -a '[[:graph:]]' | sed 's/^ //' | tail -n 8
if [ "$status" -ne 0 ]; then
    echo "scripts/build-and-run.sh ended with status $status"
    exit 1
fi
if ! grep -aqF 'Fool!' "$typescript"; then
    echo "scripts/build-and-run.sh quit with status 0, but the program never said Fool!"
    exit 1
fi
echo "scripts/build-and-run.sh built and started the program; it said Fool! and quit on Esc with status 0"
