#!/usr/bin/env bash
# Configures and builds vx into build/ (the executable is build/vx).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
type=${VX_BUILD_TYPE:-Release}
extra=()
[ -n "${CI:-}" ] && extra+=(-DVX_WERROR=ON)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$type" "${extra[@]}" >/dev/null
cmake --build build -j "$(nproc)"
