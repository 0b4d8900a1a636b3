#!/usr/bin/env bash
# The Windows build under Wine: builds build-windows/vx.exe and the platform
# layer's checks (scripts/build-windows.sh), then runs tests/e2e/test_windows.py
# against the dev service in a throwaway Wine prefix. Extra arguments go to
# pytest.
#
# Skips, saying why, when Wine is not installed or when the environment cannot
# provide the build's dependencies (no network for Debian's source packages);
# a build or test failure fails.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v wine >/dev/null 2>&1; then
  echo "test-windows-wine: skipped (Wine is not installed: apt-get install wine wine64)"
  exit 0
fi

status=0
bash "$root/scripts/build-windows.sh" || status=$?
if [ $status -eq 3 ]; then
  echo "test-windows-wine: skipped (the Windows build's dependencies could not be had; see above)"
  exit 0
fi
[ $status -eq 0 ] || exit $status

cd "$root"
VX_BIN=${VX_BIN:-$root/build/vx} /usr/bin/python3 -m pytest tests/e2e/test_windows.py -q \
  -p no:cacheprovider "$@"
