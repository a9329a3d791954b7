#!/usr/bin/env bash
# Runs a command with a damaged JACK metadata database, /dev/shm/jack_db-<uid>,
# on a private /dev/shm (with-private-shm.sh), where the JACK client library
# PortAudio loads would meet garbage in place of its Berkeley DB environment
# if it were asked for a server. The machine's /dev/shm is not touched. The
# program answers PortAudio's JACK probe itself: fails when anything read
# the damaged files.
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

if [ "$(stat -c %X "$database/__db.001")" -ge "$(date -d 2020-01-01 +%s)" ]; then
    echo "$0: $database/__db.001 was read: the JACK library was asked for a server" >&2
    exit 1
fi
exit "$status"
