#!/usr/bin/env bash
# Builds vx and runs every test: the format check, unit tests (ctest), a short
# fuzz run (in CI or with VX_FUZZ_SECONDS set), the Windows compile check, and
# the end-to-end tests against the local dev service.
set -euo pipefail
cd "$(dirname "$0")/.."
# The compiler cache keys on paths inside the clone (the Windows build uses it too).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
bash scripts/build.sh
echo "== format check"
bash scripts/check-format.sh
echo "== unit tests"
(cd build && ctest --output-on-failure -j "$(nproc)")
# A short fuzz run of every parser of outside input: in CI, or when asked with
# VX_FUZZ_SECONDS (seconds per target).
if [ -n "${CI:-}" ] || [ -n "${VX_FUZZ_SECONDS:-}" ]; then
  bash scripts/fuzz.sh "${VX_FUZZ_SECONDS:-15}"
fi
# vx.exe built for real; the end-to-end tests run it under Wine
# (tests/e2e/test_windows.py). When the environment cannot provide its
# dependencies (no network for Debian's source packages while the cache is
# cold), the syntax check of every product source stands in for it.
echo "== windows build"
windows=0
bash scripts/build-windows.sh || windows=$?
if [ $windows -eq 3 ]; then
  echo "windows build: skipped (its dependencies could not be had, see above); compile check instead"
  bash scripts/check-windows.sh
elif [ $windows -ne 0 ]; then
  exit $windows
fi
echo "== end-to-end tests"
VX_BIN="$PWD/build/vx" /usr/bin/python3 -m pytest tests/e2e -q -p no:cacheprovider "$@"
