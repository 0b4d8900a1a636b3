#!/usr/bin/env bash
# Builds the Windows platform layer with mingw-w64 and runs its checks
# (src/platform/test/platform_check_windows.cpp) under Wine. Skips, with a
# note, when Wine is not installed: it is not among the project's packages.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cxx=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
wine=""
for w in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$w" >/dev/null 2>&1; then wine=$w; break; fi
done
if [ -z "$wine" ]; then
  echo "test-windows-wine: skipped (no wine64; apt-get install wine64 to run it)"
  exit 0
fi
command -v "$cxx" >/dev/null || { echo "test-windows-wine: $cxx not found (run scripts/deps.sh)" >&2; exit 1; }

out=${VX_WINE_BUILD:-$root/build-wine}
mkdir -p "$out/obj" "$out/inc"
# Header-only libraries through links to their own folders, never /usr/include.
for d in fmt nlohmann; do ln -sfn "/usr/include/$d" "$out/inc/$d"; done

cd "$root"
srcs=(src/platform/test/platform_check_windows.cpp src/platform/platform_windows.cpp
      src/platform/platform_common.cpp src/base/error.cpp src/base/encoding.cpp src/base/text.cpp)
objs=()
stale=()
for s in "${srcs[@]}"; do
  o="$out/obj/$(echo "$s" | tr / _).o"
  objs+=("$o")
  if [ ! "$o" -nt "$s" ] || [ -n "$(find src -name '*.h' -newer "$o" | head -1)" ]; then stale+=("$s"); fi
done
if [ ${#stale[@]} -gt 0 ]; then
  # Two at a time: the machine is shared.
  printf '%s\n' "${stale[@]}" |
    xargs -P 2 -I{} sh -c 'o="$1/obj/$(echo "{}" | tr / _).o"; shift; "$@" -c "{}" -o "$o"' _ \
      "$out" "$cxx" -std=c++23 -O0 -Wall -Wextra -D_WIN32_WINNT=0x0A00 -DFMT_HEADER_ONLY -I src -I "$out/inc"
fi
# GCC 12 in C++23 mode emits std::type_info::operator== inline, and the static
# libstdc++ has its own copy: let the linker keep one.
"$cxx" "${objs[@]}" -static -Wl,--allow-multiple-definition -lbcrypt -luserenv -lshell32 \
  -o "$out/platform_check.exe"

export WINEPREFIX=${WINEPREFIX:-$out/wineprefix} WINEDEBUG=-all
timeout 300 "$wine" "$out/platform_check.exe" 2> >(grep -v '^wine: ' >&2)
