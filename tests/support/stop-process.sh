# Sourced by the wrappers that run the sound tests' servers: ends one of
# their processes, five seconds after SIGTERM with SIGKILL, and reaps it.
stop_process() {
    local pid=$1
    if kill "$pid" 2>/dev/null; then
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
}
