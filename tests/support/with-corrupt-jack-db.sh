#!/usr/bin/env bash
# Runs a command with a damaged JACK metadata database, /dev/shm/jack_db-<uid>,
# on a private /dev/shm (with-private-shm.sh), so that the JACK client
# library PortAudio loads meets garbage where its Berkeley DB environment
# should be. The machine's /dev/shm is not touched. Fails when the library
# never read the damaged files, as the command then proves nothing.
#
#   tests/support/with-corrupt-jack-db.sh CMD [ARG...]
set -u

if [ "$#" -eq 0 ]; then
    echo "usage: $0 CMD [ARG...]" >&2
    exit 2
fi
if [ "${RT_PRIVATE_SHM:-}" != 1 ]; then
    exec "$(dirname "$0")/with-private-shm.sh" --required "$0" "$@"
fi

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
