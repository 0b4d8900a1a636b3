#!/usr/bin/env bash
# Builds vx and runs every test: the format check, unit tests (ctest), a short
# fuzz run (in CI or with VX_FUZZ_SECONDS set), the Windows compile check, and
# the end-to-end tests against the local dev service.
set -euo pipefail
cd "$(dirname "$0")/.."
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
if [ -x scripts/check-windows.sh ]; then
  echo "== windows compile check"
  bash scripts/check-windows.sh
fi
echo "== end-to-end tests"
VX_BIN="$PWD/build/vx" /usr/bin/python3 -m pytest tests/e2e -q -p no:cacheprovider "$@"
