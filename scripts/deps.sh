#!/usr/bin/env bash
# Installs the Debian packages vx needs, by purpose:
#
#   scripts/deps.sh          building and running vx and the dev service (the demo)
#   scripts/deps.sh unit     that, plus what building the unit tests needs
#   scripts/deps.sh test     that, plus everything the tests use (end-to-end
#                            tests, fuzzing, the Windows build and Wine, a real
#                            RDP pair, the format and naming checks, the package)
#
# Does nothing when they are all present already, so it is cheap to call before
# every build.
set -euo pipefail

packages=(
  cmake ninja-build g++ lld pkg-config ccache
  libboost1.81-dev libboost-url1.81-dev libssl-dev
  nlohmann-json3-dev libfmt-dev libfyaml-dev
  python3-aiohttp python3-cryptography
  openssh-client openssh-server ca-certificates
)
case "${1:-}" in
  "") ;;
  unit | test) packages+=(libgtest-dev) ;;
  *)
    echo "usage: scripts/deps.sh [unit|test]" >&2
    exit 2
    ;;
esac
if [ "${1:-}" = test ]; then
  packages+=(
    python3-pytest python3-yaml rsync openssl groff-base man-db
    xvfb freerdp2-x11 freerdp2-shadow-x11 winpr-utils x11-apps
    g++-mingw-w64-x86-64-posix dpkg-dev wine wine64
    clang-16 libclang-rt-16-dev llvm clang-format-14 clang-tidy-16
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
