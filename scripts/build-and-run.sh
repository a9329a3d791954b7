#!/usr/bin/env bash
# Installs what the program needs, builds it and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
install_packages "${build_packages[@]}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DREACTION_TIMER_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
exec build/reaction-timer
