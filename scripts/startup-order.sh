#!/usr/bin/env bash
# Writes cmake/startup-order.txt: every function vx runs to start, to print
# its version and to answer a cached `vx kube token`, the two things started
# most often (kubectl starts the second on every request). The link puts these
# functions first and together, so that a start reads a few neighbouring pages
# of the program instead of one page here and there across all of it; on a
# virtual machine each page fault costs as much as thousands of instructions.
#
# The list is the functions' link names, sorted. Names that a later change
# removes are skipped by the linker, and new ones simply land elsewhere, so a
# stale list costs start-up time and nothing else: run this again after
# changes to start-up, then bench/startup.
#
# usage: scripts/startup-order.sh [path/to/vx]   (default build/vx; needs valgrind)
set -euo pipefail
cd "$(dirname "$0")/.."
vx=$(realpath "${1:-build/vx}")
command -v valgrind >/dev/null || { echo "startup-order.sh: valgrind is needed" >&2; exit 1; }
[[ -x $vx ]] || { echo "startup-order.sh: $vx is not an executable (build first)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A cached pass, as bench/kube-token lays it out: the command answers from it
# without a request.
/usr/bin/python3 - "$work" <<'PY'
import hashlib, json, os, sys, time
cfg = os.path.join(sys.argv[1], "config")
name = hashlib.sha256(b"https://api.bench.invalid\nbench-token\nc-bench").hexdigest()[:32]
os.makedirs(os.path.join(cfg, "kube"), mode=0o700)
with open(os.path.join(cfg, "kube", name + ".json"), "w") as fh:
    json.dump({"token": "pass", "expiresAt": int((time.time() + 3600) * 1000)}, fh)
PY

run() {
  local out=$1
  shift
  env VX_NO_UPDATE_CHECK=1 VX_CONFIG_DIR="$work/config" VX_API_URL=https://api.bench.invalid \
    VX_SERVICE_TOKEN=bench-token valgrind -q --tool=callgrind --demangle=no \
    --callgrind-out-file="$work/$out" "$vx" "$@" >/dev/null
}
run version.out version
run token.out kube token c-bench

# Callgrind names each function it saw as `fn=(id) name` or `cfn=(id) name` at
# its first mention. Addresses without a name and valgrind's own entries are
# not link names.
cat "$work"/*.out | sed -nE 's/^c?fn=\([0-9]+\) ([_A-Za-z][_A-Za-z0-9.$]*)$/\1/p' |
  LC_ALL=C sort -u >"$work/order.txt"
mv "$work/order.txt" cmake/startup-order.txt
echo "cmake/startup-order.txt: $(wc -l <cmake/startup-order.txt) functions"
