#!/usr/bin/env bash
# Configures and builds vx into build/ (the executable is build/vx).
#
#   scripts/build.sh           vx, its unit tests and the install files, with
#                              the packages building them needs
#   scripts/build.sh vx        vx alone, with only the packages building needs
set -euo pipefail
cd "$(dirname "$0")/.."
type=${VX_BUILD_TYPE:-Release}
extra=()
[ -n "${CI:-}" ] && extra+=(-DVX_WERROR=ON)
# A fresh build directory compiles each library as one file (VX_UNITY), which
# is what a new clone wants; one configured already keeps its own setting
# (`cmake -S . -B build -DVX_UNITY=OFF` compiles file by file, for editing).
[ -f build/CMakeCache.txt ] || extra+=(-DVX_UNITY=ON)
# The compiler cache keys on paths relative to the clone, so another clone of
# the same sources (CI makes a fresh one) can use what an earlier one built.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
if [ "${1:-}" = vx ]; then
  bash scripts/deps.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$type" -DVX_BUILD_TESTS=OFF "${extra[@]}" >/dev/null
  cmake --build build -j "$(nproc)" --target vx
else
  bash scripts/deps.sh unit
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$type" -DVX_BUILD_TESTS=ON "${extra[@]}" >/dev/null
  cmake --build build -j "$(nproc)"
fi
