#!/usr/bin/env bash
# Builds vx and runs every test: the format and naming checks, unit tests
# (ctest), a short fuzz run (in CI or with VX_FUZZ_SECONDS set), the Windows
# compile check, and the end-to-end tests against the local dev service.
set -euo pipefail
cd "$(dirname "$0")/.."
# The compiler cache keys on paths inside the clone (the Windows build uses it too).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
# What the build needs is installed first; the rest of the tests' packages
# (Wine, mingw-w64, clang, an RDP pair: mostly downloading and unpacking) while
# it compiles.
bash scripts/deps.sh unit
deps_log=$(mktemp)
(bash scripts/deps.sh test >"$deps_log" 2>&1; echo $? >"$deps_log.rc") &
deps_pid=$!
trap 'kill $deps_pid 2>/dev/null || true; rm -f "$deps_log" "$deps_log.rc"' EXIT
bash scripts/build.sh
wait $deps_pid || true
cat "$deps_log"
deps=$(cat "$deps_log.rc" 2>/dev/null || echo 1)
[ "$deps" -eq 0 ] || exit "$deps"
echo "== format check"
bash scripts/check-format.sh --format-only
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
# The Windows build is mostly compiling and the end-to-end tests mostly wait on
# processes and sockets, so the build runs in the background (at a lower
# priority) while the tests that do not need it run; the Wine tests come last.
# The naming check parses every file (minutes of compiling work), so it too
# runs in the background beside the end-to-end tests.
echo "== windows build and naming check (in the background) and end-to-end tests"
win_log=$(mktemp)
(bash scripts/build-windows.sh >"$win_log" 2>&1; echo $? >"$win_log.rc") &
win_pid=$!
names_log=$(mktemp)
(nice bash scripts/check-format.sh --names-only >"$names_log" 2>&1; echo $? >"$names_log.rc") &
names_pid=$!
trap 'kill $win_pid $names_pid 2>/dev/null || true; rm -f "$deps_log" "$deps_log.rc" "$win_log" "$win_log.rc" "$names_log" "$names_log.rc"' EXIT
pytest() {
  VX_BIN="$PWD/build/vx" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$@"
}
pytest tests/e2e --ignore=tests/e2e/test_windows.py "$@"
wait $names_pid || true
echo "== naming check"
cat "$names_log"
names=$(cat "$names_log.rc" 2>/dev/null || echo 1)
[ "$names" -eq 0 ] || exit "$names"
wait $win_pid || true
echo "== windows build"
cat "$win_log"
windows=$(cat "$win_log.rc" 2>/dev/null || echo 1)
if [ "$windows" -eq 3 ]; then
  echo "windows build: skipped (its dependencies could not be had, see above); compile check instead"
  bash scripts/check-windows.sh
elif [ "$windows" -ne 0 ]; then
  exit "$windows"
fi
echo "== windows end-to-end tests"
# 5: the arguments given select none of these tests.
rc=0
pytest tests/e2e/test_windows.py "$@" || rc=$?
[ $rc -eq 0 ] || [ $rc -eq 5 ] || exit $rc
