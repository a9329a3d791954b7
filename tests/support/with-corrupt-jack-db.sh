#!/usr/bin/env bash
# Runs a command with a damaged JACK metadata database, /dev/shm/jack_db-<uid>,
# on a /dev/shm of its own (a tmpfs in a private mount namespace), so that the
# JACK client library PortAudio loads meets garbage where its Berkeley DB
# environment should be. The machine's /dev/shm is not touched. Fails when
# the library never read the damaged files, as the command then proves nothing.
#
#   tests/support/with-corrupt-jack-db.sh CMD [ARG...]
set -u

if [ "$#" -eq 0 ]; then
    echo "usage: $0 CMD [ARG...]" >&2
    exit 2
fi

if [ "${RT_PRIVATE_SHM:-}" != 1 ]; then
    namespace=(--mount)
    [ "$(id -u)" -eq 0 ] || namespace+=(--map-root-user)
    RT_PRIVATE_SHM=1 exec unshare "${namespace[@]}" --propagation private "$0" "$@"
fi

mount -t tmpfs -o mode=1777 rt-shm /dev/shm || exit 1
database="/dev/shm/jack_db-$(id -u)"
mkdir -m 0770 "$database"
head -c 20000 /dev/urandom >"$database/__db.001"
head -c 12288 /dev/urandom >"$database/metadata.db"
# Old enough that any read brings the access time forward.
touch -d 2000-01-01 "$database"/*

"$@"
status=$?

if [ "$(stat -c %X "$database/__db.001")" -lt "$(date -d 2020-01-01 +%s)" ]; then
    echo "$0: the JACK library never read $database/__db.001" >&2
    exit 1
fi
exit "$status"
