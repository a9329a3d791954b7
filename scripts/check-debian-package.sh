#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree (build/test by
# default) and checks it: its files, that the unpacked program runs, its
# Depends against what dpkg-shlibdeps finds, and lintian. The package is
# unpacked into a temporary root and run from there: the machine's own
# packages, a reaction-timer among them, are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}

rm -f "$build"/reaction-timer_*.deb
(cd "$build" && cpack -G DEB >/dev/null 2>&1)
deb=$(ls "$build"/reaction-timer_*.deb)
work=$(mktemp -d "${TMPDIR:-/tmp}/rt-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Unpacked as a package's tree is laid out while it is built, control
# files in DEBIAN/, so that dpkg-shlibdeps takes the files as its own.
root="$work/source/debian/reaction-timer"
mkdir -p "$root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$root/DEBIAN"
test -f "$root/usr/share/man/man1/reaction-timer.1.gz"

status=0
"$root/usr/bin/reaction-timer" </dev/null >/dev/null 2>"$work/not-a-tty.txt" || status=$?
if [ "$status" -ne 1 ] || ! grep -q "terminal" "$work/not-a-tty.txt"; then
    echo "the unpacked program without a terminal: status $status, said: $(cat "$work/not-a-tty.txt")"
    exit 1
fi
echo "the unpacked program runs: $(cat "$work/not-a-tty.txt")"

# What dpkg-shlibdeps finds in the binary, and PortAudio, which the
# program opens at run time.
printf 'Source: reaction-timer\n\nPackage: reaction-timer\nArchitecture: any\n' >"$work/source/debian/control"
found=$(cd "$work/source" && dpkg-shlibdeps -O debian/reaction-timer/usr/bin/reaction-timer |
    sed -n 's/^shlibs:Depends=//p')
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
echo "dpkg-shlibdeps: $found"
if [ "$(tr , '\n' <<<"libportaudio2, $found" | sed 's/^ *//' | sort)" != "$(tr , '\n' <<<"$depends" | sed 's/^ *//' | sort)" ]; then
    echo "Depends should be libportaudio2 and what dpkg-shlibdeps found"
    exit 1
fi

# lintian leaves files in its temporary directory: this check's own.
TMPDIR=$work lintian --fail-on error,warning "$deb"
echo "lintian: no errors or warnings"
