#!/usr/bin/env bash
# Runs the README's two commands as a new user would on a fresh machine:
# each in a minimal Debian 12 of its own, made from Debian's packages
# (debootstrap --variant=minbase), with a clean clone of this checkout's HEAD
# in /root/project, as root under systemd-nspawn (its own /proc, /run,
# /dev/shm and a tmpfs /tmp, the host's network). Only committed files count.
# First scripts/build-and-run.sh on a terminal (scripts/check-build-and-run.sh),
# then `bash .ci/run`. Prints the results and the test command's closing
# lines; exits non-zero when either failed. Not part of the test command: it
# installs every package afresh and takes a few minutes.
#
#   scripts/container-check.sh [--fresh]
#
# The debootstrapped root is kept in build/container/base and copied afresh
# for each command; --fresh makes it again. The whole outputs of the last
# run are in build/container/build-and-run.log and last-run.log. Needs root
# (or sudo), debootstrap and systemd-container, which it installs when
# missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

if [ "$(id -u)" -ne 0 ]; then
    exec sudo "$0" "$@"
fi
fresh=false
case "${1:-}" in
"") ;;
--fresh) fresh=true ;;
*)
    echo "usage: $0 [--fresh]" >&2
    exit 2
    ;;
esac

install_packages debootstrap systemd-container git

# The Debian mirror this machine's apt uses, from the one-line or the deb822
# sources; Debian's own when none is found.
debian_mirror() {
    local file
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        awk '
            /^deb / { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { if ($(i + 1) == "bookworm") { print $i; exit } break } }
            /^URIs:/ { uri = $2 }
            /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm" && uri != "") { print uri; exit } }
            /^$/ { uri = "" }
        ' "$file"
    done | head -n 1
}
mirror=$(debian_mirror)
mirror=${mirror:-http://deb.debian.org/debian}

work=$PWD/build/container
base=$work/base
mkdir -p "$work"
if $fresh || [ ! -f "$base/.complete" ]; then
    rm -rf "$base"
    echo "Making a minimal Debian 12 from $mirror"
    debootstrap --variant=minbase bookworm "$base" "$mirror" >"$work/debootstrap.log" 2>&1 || {
        tail -n 20 "$work/debootstrap.log" >&2
        echo "$0: debootstrap failed; its log: $work/debootstrap.log" >&2
        exit 1
    }
    touch "$base/.complete"
fi

# Each command in a fresh copy of its own, removed however it ends, with
# the directories nspawn leaves under /run when this made them.
run_root=""
machine=""
nspawn_run_existed=false
[ -d /run/systemd/nspawn ] && nspawn_run_existed=true
remove_run_root() {
    [ -n "$run_root" ] || return 0
    rm -rf "$run_root"
    rmdir "/run/systemd/nspawn/propagate/$machine" 2>/dev/null || true
    run_root=""
}
cleanup() {
    remove_run_root
    if ! $nspawn_run_existed; then
        rmdir /run/systemd/nspawn/propagate /run/systemd/nspawn/locks /run/systemd/nspawn 2>/dev/null || true
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

commit=$(git rev-parse HEAD)
# Runs a command as root in /root/project of a fresh container that holds a
# clean clone of HEAD there, its output in the log named first.
#
# --register=no and --keep-unit: the container is not registered with
# systemd-machined nor given a scope of its own, which work on a host
# without systemd as well. nspawn's own /tmp is a tmpfs. On a host whose /run
# is no tmpfs nspawn ends saying it will not remove the directory it made
# there, /run/systemd/nspawn/propagate/MACHINE; it is empty by then, and
# removed after it. That line is left out of the log.
in_fresh_container() {
    local log=$1 status
    shift
    run_root=$(mktemp -d "$work/run.XXXXXX")
    machine=rt-check-$(basename "$run_root" | cut -d. -f2)
    cp -a "$base/." "$run_root/"
    rm -f "$run_root/.complete"
    git clone -q --no-local --no-hardlinks "$PWD" "$run_root/root/project"
    git -C "$run_root/root/project" checkout -q --detach "$commit"
    systemd-nspawn -q -D "$run_root" --machine="$machine" --register=no --keep-unit --pipe \
        --chdir=/root/project "$@" </dev/null 2>&1 |
        grep -v '^Attempted to remove disk file system under "/run/systemd/nspawn/' >"$log"
    status=${PIPESTATUS[0]}
    remove_run_root
    return "$status"
}

echo "In fresh Debian 12 containers, on $(git log -1 --format='%h, %cd' --date=iso "$commit"):"

# The README's first command, in a container of its own: it must install
# all that it needs by itself.
started=$SECONDS
start_status=0
in_fresh_container "$work/build-and-run.log" /bin/bash scripts/check-build-and-run.sh || start_status=$?
echo
printf '=== scripts/build-and-run.sh: %s (%d s)\n' "$([ "$start_status" -eq 0 ] && echo passed || echo FAILED)" \
    $((SECONDS - started))
tail -n 1 "$work/build-and-run.log"

# The second, the test command.
started=$SECONDS
status=0
in_fresh_container "$work/last-run.log" /bin/bash .ci/run || status=$?
seconds=$((SECONDS - started))

# Each step's result and the closing lines.
echo
echo "=== bash .ci/run ($((seconds / 60)) min $((seconds % 60)) s, exit status $status)"
grep -E '^=== .*: (passed|FAILED)' "$work/last-run.log" || true
sed -n '/^steps: /,$p' "$work/last-run.log" | grep . || tail -n 20 "$work/last-run.log"
echo "The whole output: $work/last-run.log"
if [ "$start_status" -ne 0 ]; then
    echo "failed: scripts/build-and-run.sh; its output: $work/build-and-run.log"
    exit 1
fi
exit "$status"
