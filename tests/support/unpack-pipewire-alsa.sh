#!/usr/bin/env bash
# Unpacks Debian's pipewire-alsa, of the installed PipeWire's version, into a
# directory of our own (once) and prints the directory of its ALSA plugins,
# for with-pipewire.sh --alsa. Installing the package instead would remove
# PulseAudio (it conflicts with it) and make PipeWire the default of every ALSA
# program on the machine.
#
#   tests/support/unpack-pipewire-alsa.sh DIR
set -euo pipefail

if [ "$#" -ne 1 ]; then
    echo "usage: $0 DIR" >&2
    exit 2
fi
mkdir -p "$1"
dir=$(cd "$1" && pwd)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
plugins="$dir/root/usr/lib/$multiarch/alsa-lib"
version=$(dpkg-query -W -f='${Version}' libpipewire-0.3-0)

# Where pipewire-alsa is installed already, its plugins serve as they are.
if [ -f "/usr/lib/$multiarch/alsa-lib/libasound_module_pcm_pipewire.so" ]; then
    echo "/usr/lib/$multiarch/alsa-lib"
    exit 0
fi
exec 9>"$dir/lock"
flock 9
if [ ! -f "$dir/version" ] || [ "$(cat "$dir/version")" != "$version" ] ||
    [ ! -f "$plugins/libasound_module_pcm_pipewire.so" ]; then
    rm -rf "$dir/root" "$dir"/*.deb
    # apt's download user may not write here; the download is then unsandboxed.
    (cd "$dir" && apt-get download -q "pipewire-alsa=$version" 2>&1 | grep -v 'unsandboxed' >&2 || true)
    deb=$(ls "$dir"/pipewire-alsa_*.deb)
    dpkg-deb -x "$deb" "$dir/root"
    echo "$version" >"$dir/version"
fi
echo "$plugins"
