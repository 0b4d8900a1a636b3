#!/usr/bin/env bash
# Syntax-checks the Windows build with the mingw-w64 cross compiler: every
# product source (all of src/ but the *_posix.cpp files and the tests).
# Nothing is linked; this catches Win32 API misuse and non-portable code on a
# Linux machine.
#
# A file that passed is not checked again until it, a project header or the
# flags change (stamps in build-check-windows/; VX_CHECK_ALL=1 checks all).
# VX_WERROR=1 turns warnings into errors.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cxx=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
command -v "$cxx" >/dev/null || { echo "check-windows: $cxx not found (run scripts/deps.sh)" >&2; exit 1; }

# The cross compiler must never see /usr/include (glibc headers), so the
# header-only libraries are reached through a directory of links to their own
# folders (Boost and OpenSSL for the network code). libfyaml's header asks for <alloca.h>, which mingw spells <malloc.h>.
inc=$(mktemp -d)
trap 'rm -rf "$inc"' EXIT
for d in fmt nlohmann boost; do ln -s "/usr/include/$d" "$inc/$d"; done
ln -s /usr/include/libfyaml.h "$inc/libfyaml.h"
# OpenSSL's headers are split between its own folder and the per-architecture one.
mkdir "$inc/openssl"
ln -s /usr/include/openssl/* /usr/include/x86_64-linux-gnu/openssl/* "$inc/openssl/"
printf '#pragma once\n#include <malloc.h>\n' >"$inc/alloca.h"

# fmt's compiled part is one source of ours (src/base/fmt.cpp), checked with the rest.
# Asio and Beast are compiled separately in the real build (one source file
# includes their implementations); the Beast sources insist on the define.
flags=(-std=c++23 -fsyntax-only -Wall -Wextra -D_WIN32_WINNT=0x0A00
       -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION -I src -I "$inc")
[ "${VX_WERROR:-0}" = 1 ] && flags+=(-Werror)

cd "$root"
files=()
while IFS= read -r f; do files+=("$f"); done < <(
  find src -name '*.cpp' ! -name '*_posix.cpp' ! -path '*/test/*' ! -path '*/testing/*' | sort)

stamps=${VX_CHECK_CACHE:-$root/build-check-windows}
mkdir -p "$stamps"
[ "${VX_CHECK_ALL:-0}" = 1 ] && rm -f "$stamps"/*.ok
# What every file depends on: the compiler, the flags (without the temporary
# directory's name) and all project headers.
common=$( { "$cxx" --version | sed -n 1p; printf '%s\n' "${flags[@]}" | grep -v "^$inc\$"
            find src -name '*.h' | sort | xargs cat; } | sha256sum | cut -c1-64)

todo=()
for f in "${files[@]}"; do
  key=$( { echo "$common"; cat "$f"; } | sha256sum | cut -c1-32)
  [ -e "$stamps/$key.ok" ] || todo+=("$f:$key")
done

check() {  # file:key
  local f=${1%:*} key=${1##*:}
  if "$cxx" "${flags[@]}" "$f"; then
    touch "$stamps/$key.ok"
  else
    echo "check-windows: $f failed" >&2
    return 1
  fi
}
export -f check
export cxx stamps
status=0
if [ ${#todo[@]} -gt 0 ]; then
  # Two at a time: the machine is shared.
  printf '%s\n' "${todo[@]}" |
    xargs -P 2 -I{} bash -c 'flags=("${@:1}"); check "{}"' _ "${flags[@]}" || status=1
fi
[ $status -eq 0 ] || exit 1
echo "check-windows: ${#files[@]} files OK (${#todo[@]} compiled)"
