# Shared by the run and test scripts: installs the Debian packages that are
# missing, waiting for another package manager run to finish first.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

package_manager_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock
    /var/cache/apt/archives/lock)
lock_wait_seconds=600

# Prints "FILE (process PID)" for the first package manager lock some process
# holds, from the kernel's table of file locks; fails when none is held.
package_lock_holder() {
    local lock inode holder
    for lock in "${package_manager_locks[@]}"; do
        [ -e "$lock" ] || continue
        inode=$(stat -c %i "$lock")
        holder=$(awk -v inode="$inode" '{ split($6, id, ":"); if (id[3] == inode) { print $5; exit } }' /proc/locks)
        if [ -n "$holder" ]; then
            echo "$lock (process $holder)"
            return 0
        fi
    done
    return 1
}

wait_for_package_manager() {
    local holder waited=0
    while holder=$(package_lock_holder) && [ "$waited" -lt "$lock_wait_seconds" ]; do
        if [ $((waited % 30)) -eq 0 ]; then
            echo "Waiting for another package manager run to finish: $holder is locked (${waited} s of at most ${lock_wait_seconds} s)"
        fi
        sleep 1
        waited=$((waited + 1))
    done
}

apt_get() {
    wait_for_package_manager
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$lock_wait_seconds" "$@"
}

install_packages() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        apt_get update -qq
        apt_get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}

build_packages=(g++ cmake make pkg-config portaudio19-dev libasound2-plugins libpipewire-0.3-dev libpulse-dev)
