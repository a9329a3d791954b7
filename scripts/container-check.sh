#!/usr/bin/env bash
# Runs the test command as a new user would on a fresh machine: in a minimal
# Debian 12 made from Debian's packages (debootstrap --variant=minbase), with
# a clean clone of this checkout's HEAD in /root/project, `bash .ci/run` as
# root under systemd-nspawn (its own /proc, /run, /dev/shm and a tmpfs /tmp,
# the host's network). Only committed files count. Prints the run's closing
# lines and how long it took; exits with the run's status. Not part of the
# test command: it installs every package afresh and takes a while.
#
#   scripts/container-check.sh [--fresh]
#
# The debootstrapped root is kept in build/container/base and copied afresh
# for each run; --fresh makes it again. The whole output of the last run is
# in build/container/last-run.log. Needs root (or sudo), debootstrap and
# systemd-container, which it installs when missing.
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

# Each run in a copy of its own, removed however the run ends, with the
# directories nspawn leaves under /run when this made them.
run_root=$(mktemp -d "$work/run.XXXXXX")
machine=rt-check-$(basename "$run_root" | cut -d. -f2)
nspawn_run_existed=false
[ -d /run/systemd/nspawn ] && nspawn_run_existed=true
cleanup() {
    rm -rf "$run_root"
    rmdir "/run/systemd/nspawn/propagate/$machine" 2>/dev/null || true
    if ! $nspawn_run_existed; then
        rmdir /run/systemd/nspawn/propagate /run/systemd/nspawn/locks /run/systemd/nspawn 2>/dev/null || true
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

cp -a "$base/." "$run_root/"
rm -f "$run_root/.complete"
commit=$(git rev-parse HEAD)
git clone -q --no-local --no-hardlinks "$PWD" "$run_root/root/project"
git -C "$run_root/root/project" checkout -q --detach "$commit"
echo "Running bash .ci/run in a fresh Debian 12 ($machine) on $(git log -1 --format='%h, %cd' --date=iso "$commit")"

# --register=no and --keep-unit: the container is not registered with
# systemd-machined nor given a scope of its own, which work on a host
# without systemd as well. nspawn's own /tmp is a tmpfs. On a host whose /run
# is no tmpfs nspawn ends saying it will not remove the directory it made
# there, /run/systemd/nspawn/propagate/MACHINE; it is empty by then, and
# removed below. That line is left out of what is printed.
started=$SECONDS
status=0
systemd-nspawn -q -D "$run_root" --machine="$machine" --register=no --keep-unit --pipe \
    --chdir=/root/project /bin/bash .ci/run </dev/null >"$work/last-run.log" 2>&1 || status=$?
seconds=$((SECONDS - started))

# Each step's result and the closing lines.
echo
grep -E '^=== .*: (passed|FAILED)' "$work/last-run.log" || true
sed -n '/^steps: /,$p' "$work/last-run.log" | grep -v '^Attempted to remove disk file system under "/run/systemd/nspawn/' |
    grep . || tail -n 20 "$work/last-run.log"
printf '\nexit status %d after %d min %d s; the whole output: %s\n' "$status" $((seconds / 60)) $((seconds % 60)) \
    "$work/last-run.log"
exit "$status"
