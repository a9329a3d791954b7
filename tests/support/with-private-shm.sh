#!/usr/bin/env bash
# Runs a command with a /dev/shm of its own: a tmpfs in a private mount
# namespace, gone when the command ends. What the program under test and
# the libraries it loads leave there (the JACK client library's database,
# libfaketime's semaphores and shared memory of a program killed by a
# signal) never reaches the machine's /dev/shm. Where no mount namespace can
# be made, the command runs as it is, unless --required is given.
#
#   tests/support/with-private-shm.sh [--required] CMD [ARG...]
set -u

required=0
if [ "${1:-}" = --required ]; then
    required=1
    shift
fi
if [ "$#" -eq 0 ]; then
    echo "usage: $0 [--required] CMD [ARG...]" >&2
    exit 2
fi

if [ "${RT_PRIVATE_SHM:-}" = 1 ]; then
    exec "$@"
fi

namespace=(--mount)
[ "$(id -u)" -eq 0 ] || namespace+=(--map-root-user)
# In a chroot the root is no mount point and cannot be made private; the
# mount holding /dev/shm is made private inside instead.
if unshare "${namespace[@]}" --propagation private true 2>/dev/null; then
    namespace+=(--propagation private)
elif unshare "${namespace[@]}" --propagation unchanged true 2>/dev/null; then
    namespace+=(--propagation unchanged)
elif [ "$required" -eq 1 ]; then
    echo "$0: cannot make a mount namespace" >&2
    exit 1
else
    exec "$@"
fi

# shellcheck disable=SC2016
exec unshare "${namespace[@]}" bash -c '
    mount --make-rprivate "$(findmnt -n -f -o TARGET --target /dev/shm)" &&
        mount -t tmpfs -o mode=1777 rt-shm /dev/shm || exit 1
    RT_PRIVATE_SHM=1 exec "$@"' "$0" "$@"
