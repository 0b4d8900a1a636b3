#!/usr/bin/env bash
# Cross-builds build-windows/vx.exe for 64-bit Windows with mingw-w64, linked
# statically (C and C++ runtimes, winpthread, OpenSSL, libfyaml).
#
# OpenSSL and libfyaml come from Debian's source packages (with Debian's
# patches), built for mingw into a cache outside the clone:
#   ${VX_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vx-mingw}/<key>
# The key names both versions and a digest of the compiler's version, the
# compatibility headers (scripts/mingw-compat) and the recipe below. A cache is
# built in a temporary directory and renamed into place when complete, so an
# interrupted build never leaves one that looks whole.
#
# vx.exe itself is built by CMake from the project's own CMakeLists.txt files
# with cmake/mingw-w64.cmake, so it gets the same targets as the Linux build.
#
# Exit status: 0 built; 1 a build failure; 3 the environment is missing
# something that has nothing to do with the code (no network for the source
# packages, no deb-src entries and no way to add them).
set -euo pipefail
# Failures inside $(...) stop the script too.
shopt -s inherit_errexit

root=$(cd "$(dirname "$0")/.." && pwd)
triple=x86_64-w64-mingw32
cc=$triple-gcc-posix
cxx=$triple-g++-posix
out=${VX_WIN_BUILD:-$root/build-windows}
cache_root=${VX_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vx-mingw}
compat=$root/scripts/mingw-compat
jobs=${VX_JOBS:-2}
# The machine is shared with other builds: ours go at a lower priority.
run() { nice -n 10 "$@"; }
say() { echo "build-windows: $*" >&2; }
envfail() {
  say "$*"
  exit 3
}

for tool in "$cc" "$cxx" cmake ninja perl make; do
  command -v "$tool" >/dev/null || { say "$tool not found (run scripts/deps.sh)"; exit 1; }
done

# --- which sources ---
# Every version of a source package that apt knows, newest first.
src_versions() {
  apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u -r -V
}

# deb-src entries for the suites the machine already uses, written only when
# apt knows no source package at all.
ensure_deb_src() {
  [ -n "$(src_versions openssl)" ] && return 0
  local list=/etc/apt/sources.list.d/vx-deb-src.sources
  if [ ! -e "$list" ]; then
    local have=/etc/apt/sources.list.d/debian.sources
    [ -r "$have" ] || envfail "apt knows no source packages and $have is missing: add deb-src entries"
    [ -w /etc/apt/sources.list.d ] || envfail "apt knows no source packages; add deb-src entries (as root)"
    say "adding deb-src entries for the suites of $have ($list)"
    sed 's/^Types: deb$/Types: deb-src/' "$have" >"$list"
  fi
  apt-get update -qq >/dev/null 2>&1 || envfail "apt-get update failed (no network?)"
  [ -n "$(src_versions openssl)" ] || envfail "apt still knows no source of openssl after adding $list"
}

# The recipe: what decides the content of a cache besides the versions. Edit
# the recipe's lines below and the digest changes with them.
recipe_digest() {
  {
    "$cc" --version | sed -n 1p
    find "$compat" -type f | sort | xargs cat
    sed -n '/^# --- recipe ---$/,/^# --- end of recipe ---$/p' "$0"
  } | sha256sum | cut -c1-12
}

# --- recipe ---
# What vx does not use is left out, which also halves the build's time: vx is
# a TLS 1.2+ client that checks X.509 chains and signs with Ed25519 (Asio's TLS
# layer needs Diffie-Hellman's declarations, so that stays). -O1 rather than
# OpenSSL's -O3 saves a fifth of the compiling; the ciphers' speed is in their
# assembly, and vx signs or verifies a handful of times per command.
ossl_options=(mingw64 no-shared no-module no-tests no-engine no-comp no-srp no-ts no-cmp
              no-ct no-idea no-seed no-camellia no-aria no-bf no-cast no-md4 no-mdc2 no-rc2
              no-rc5 no-whirlpool no-gost no-dtls no-sm2 no-sm3 no-sm4
              no-cms no-ocsp no-dsa no-des no-rc4 no-ec2m no-psk no-srtp no-siphash no-blake2
              no-rmd160 no-scrypt no-ocb no-siv no-nextprotoneg no-rfc3779 no-ssl3 no-tls1
              no-tls1_1 no-async no-dso no-ui-console no-legacy -O1)

# Only the two static libraries and their headers are built and kept (not the
# command-line tool's own library, which OpenSSL's install targets build).
build_openssl() {  # srcdir prefix
  (cd "$1" &&
    run ./Configure "${ossl_options[@]}" --cross-compile-prefix="$triple-" CC=gcc-posix \
      --prefix="$2" --libdir=lib >configure.log 2>&1 &&
    run make -j"$jobs" build_generated libcrypto.a libssl.a >make.log 2>&1 &&
    mkdir -p "$2/include/openssl" "$2/lib" &&
    cp include/openssl/*.h "$2/include/openssl/" &&
    cp libcrypto.a libssl.a "$2/lib/") || {
    say "OpenSSL failed to build; the end of its log:"
    tail -20 "$1"/*.log >&2
    return 1
  }
}

# libfyaml's library sources compiled directly: its autotools build expects a
# POSIX system, and only the library is wanted. The compatibility headers give
# it the few POSIX and GNU calls mingw-w64 lacks (see scripts/mingw-compat).
build_libfyaml() {  # srcdir prefix version
  local src=$1 prefix=$2 version=$3 objs=()
  mkdir -p "$src/vx-obj" "$prefix/include" "$prefix/lib"
  printf '#define VERSION "%s"\n#define PACKAGE_VERSION "%s"\n#define HAVE_STDINT_H 1\n' \
    "$version" "$version" >"$src/vx-obj/config.h"
  local f
  for f in "$src"/src/lib/*.c "$src"/src/xxhash/xxhash.c; do objs+=("$src/vx-obj/$(basename "$f" .c).o"); done
  printf '%s\n' "$src"/src/lib/*.c "$src"/src/xxhash/xxhash.c |
    run xargs -P "$jobs" -I{} sh -c 'f=$1 o=$2; shift 2; exec "$@" -c "$f" -o "$o/$(basename "$f" .c).o"' _ {} "$src/vx-obj" \
      "$cc" -std=gnu11 -O2 -DNDEBUG -DHAVE_CONFIG_H -w -I"$src/vx-obj" -I"$compat" \
      -include "$compat/fy-mingw.h" -I"$src/include" -I"$src/src/lib" -I"$src/src/xxhash" ||
    { say "libfyaml failed to build"; return 1; }
  rm -f "$prefix/lib/libfyaml.a"
  "$triple-gcc-ar-posix" rcs "$prefix/lib/libfyaml.a" "${objs[@]}"
  cp "$src/include/libfyaml.h" "$prefix/include/"
  # libfyaml.h includes <alloca.h>.
  cp "$compat/alloca.h" "$prefix/include/"
}
# --- end of recipe ---

# Downloads and unpacks one source package (with Debian's patches applied) into
# $2/<package>; tries the versions apt knows, newest first, until one downloads
# whole (a mirror can list a version it no longer carries). Prints the version.
fetch_source() {  # package workdir
  local pkg=$1 work=$2 v
  command -v dpkg-source >/dev/null || envfail "dpkg-source not found (apt-get install dpkg-dev)"
  for v in $(src_versions "$pkg"); do
    local dl="$work/dl-$pkg"
    rm -rf "$dl" && mkdir -p "$dl"
    if (cd "$dl" && apt-get source --download-only -qq "$pkg=$v" >/dev/null 2>&1); then
      dpkg-source --no-check -x "$dl"/*.dsc "$work/$pkg" >/dev/null ||
        { say "cannot unpack $pkg $v"; return 1; }
      echo "$v"
      return 0
    fi
  done
  envfail "cannot download the source package $pkg (no network, or no version apt lists is on the mirror)"
}

deps_prefix() {
  local digest ov fv candidate
  digest=$(recipe_digest)
  mkdir -p "$cache_root"
  # A complete cache for the newest versions apt lists, if there is one.
  if [ -n "$(src_versions openssl)" ]; then
    for ov in $(src_versions openssl); do
      for fv in $(src_versions libfyaml); do
        candidate="$cache_root/openssl-$ov-libfyaml-$fv-$digest"
        [ -e "$candidate/.complete" ] && { echo "$candidate"; return 0; }
      done
    done
  else
    # Without deb-src lists: any complete cache of this recipe.
    candidate=$(ls -d "$cache_root"/openssl-*-"$digest" 2>/dev/null | sort -V | tail -1 || true)
    [ -n "$candidate" ] && [ -e "$candidate/.complete" ] && { echo "$candidate"; return 0; }
  fi
  ensure_deb_src
  # Removed on every way out; only the finished rename survives.
  work=$(mktemp -d "$cache_root/.building-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  ov=$(fetch_source openssl "$work")
  fv=$(fetch_source libfyaml "$work")
  local final="$cache_root/openssl-$ov-libfyaml-$fv-$digest"
  say "building OpenSSL $ov and libfyaml $fv for $triple into $final"
  build_openssl "$work/openssl" "$work/prefix" >&2
  build_libfyaml "$work/libfyaml" "$work/prefix" "${fv%%-*}" >&2
  printf 'openssl %s\nlibfyaml %s\ncompiler %s\n' "$ov" "$fv" "$("$cc" --version | sed -n 1p)" \
    >"$work/prefix/.complete"
  rm -rf "$final"
  mv "$work/prefix" "$final"
  rm -rf "$work"
  trap - EXIT
  echo "$final"
}

prefix=$(deps_prefix)
say "dependencies: $prefix"

cmake_args=(-S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release
            -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DVX_MINGW_PREFIX="$prefix"
            -DVX_BUILD_TESTS=OFF -DVX_WERROR="${VX_WERROR:-ON}")
# As scripts/build.sh: a fresh directory compiles each library as one file.
[ -f "$out/CMakeCache.txt" ] || cmake_args+=(-DVX_UNITY=ON)
run cmake "${cmake_args[@]}" >/dev/null
run cmake --build "$out" -j"$jobs" --target vx platform_check
say "built $out/vx.exe ($(stat -c %s "$out/vx.exe") bytes)"
