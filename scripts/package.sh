#!/usr/bin/env bash
# Builds the Debian package of vx from a finished build: the files that
# `cmake --install` lays out (stripped), the manual page and changelog
# compressed, and Depends taken from what the executable really loads.
# usage: scripts/package.sh [build-dir] [out-dir]        (build and dist by default)
# Runs lintian on the result when it is installed (VX_PACKAGE_LINTIAN=0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=${2:-dist}
if [ ! -x "$build/vx" ]; then
  echo "package.sh: $build/vx is missing: build first (scripts/build.sh)" >&2
  exit 1
fi
version=$(tr -d '[:space:]' <VERSION)
arch=$(dpkg --print-architecture)
maintainer=${VX_MAINTAINER:-Orvanta <support@orvanta.dev>}
# The date of the last commit, so that a package built twice is the same.
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/vx
umask 022
cmake --install "$build" --prefix "$root/usr" --strip >/dev/null
gzip -9n "$root/usr/share/man/man1/vx.1"

doc=$root/usr/share/doc/vx
install -d "$doc"
cat >"$doc/copyright" <<COPYRIGHT
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: vx
Comment: The command-line client of the Orvanta service. OpenSSL, libfyaml,
 Boost, fmt, JSON for Modern C++ and the C++ runtime are built into the
 executable; their licences follow.

Files: *
Copyright: $(date -u -d "@$epoch" +%Y) Orvanta
License: proprietary
 All rights reserved.

Files: usr/bin/vx
Copyright: The OpenSSL Project Authors; Pantelis Antoniou; Boost authors;
 Victor Zverovich; Niels Lohmann; Free Software Foundation, Inc.
License: Apache-2.0 and MIT and BSL-1.0 and GPL-3+ with GCC-exception-3.1
 OpenSSL 3 is under the Apache License 2.0, found on Debian systems in
 /usr/share/common-licenses/Apache-2.0. libfyaml, fmt and JSON for Modern C++
 are under the MIT licence, Boost under the Boost Software License 1.0.
 The GNU C++ library is under the GNU General Public License 3 or later with
 the GCC Runtime Library Exception 3.1; the GPL is found on Debian systems in
 /usr/share/common-licenses/GPL-3.
COPYRIGHT
{
  echo "vx ($version) unstable; urgency=medium"
  echo
  echo "  * Release $version."
  echo
  echo " -- $maintainer  $(LC_ALL=C date -u -R -d "@$epoch")"
} | gzip -9n >"$doc/changelog.gz"

# vx is linked without PIE and statically on purpose (see CMakeLists.txt):
# lintian is told so.
install -d "$root/usr/share/lintian/overrides"
cat >"$root/usr/share/lintian/overrides/vx" <<OVERRIDES
# No PIE and no shared library: the loader then has nothing to load or
# relocate, which is most of the start-up time of vx, and ssh and kubectl
# start it for every use.
vx: hardening-no-pie [usr/bin/vx]
vx: statically-linked-binary [usr/bin/vx]
OVERRIDES

# vx links OpenSSL, libfyaml, libstdc++ and (in a Linux build) the C library
# statically: they are no dependency. What it loads at run time becomes one,
# with the lowest C library version its symbols ask for. ssh is started by
# vx ssh and the generated SSH configuration.
depends=()
for lib in $(objdump -p "$root/usr/bin/vx" | awk '$1 == "NEEDED" {print $2}'); do
  # awk reads to the end: leaving early would end ldconfig with SIGPIPE, which
  # pipefail turns into a failure of the whole script.
  path=$(ldconfig -p | awk -v l="$lib" '$1 == l && p == "" {p = $NF} END {print p}')
  # dpkg knows a library by the path its package ships, which on a merged /usr
  # may be the link or its target.
  pkg=
  for p in "$path" "$(readlink -f "$path")"; do
    [ -n "$pkg" ] || pkg=$( (dpkg -S "$p" 2>/dev/null || true) | awk -F: 'NR == 1 {print $1}')
  done
  if [ -z "$pkg" ]; then
    echo "package.sh: no Debian package ships $lib" >&2
    exit 1
  fi
  if [ "$pkg" = libc6 ]; then
    glibc=$(objdump -T "$root/usr/bin/vx" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' |
      sort -uV | tail -1)
    pkg="libc6 (>= $glibc)"
  fi
  [[ " ${depends[*]-} " == *" $pkg"* ]] || depends+=("$pkg")
done
depends+=(openssh-client)

install -d "$root/DEBIAN"
{
  echo "Package: vx"
  echo "Version: $version"
  echo "Architecture: $arch"
  echo "Maintainer: $maintainer"
  echo "Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)"
  echo "Depends: $(IFS=,; echo "${depends[*]}" | sed 's/,/, /g')"
  echo "Section: net"
  echo "Priority: optional"
  echo "Description: command-line client of the Orvanta service"
  echo " vx signs in to Orvanta, lists, starts and stops cloud GPU workspaces and"
  echo " connects to them with the OpenSSH client, directly or as a ProxyCommand"
  echo " for scp, rsync and editors. It opens terminals and serial consoles on"
  echo " shared hosts and hands kubectl the credentials of Kubernetes clusters."
} >"$root/DEBIAN/control"
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
find "$root" -exec touch -h -d "@$epoch" {} +

mkdir -p "$out"
deb=$out/vx_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"

if [ "${VX_PACKAGE_LINTIAN:-1}" != 0 ] && command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb"
fi
