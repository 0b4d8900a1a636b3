#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ (clang with libFuzzer, AddressSanitizer and
# UBSan) into build-fuzz/ and runs each for a bounded time on its seed corpus.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# Targets are the folders of fuzz/corpus/ (all of them by default). The run
# fails when any target crashes, leaks, runs out of memory or time, or breaks
# one of its expectations; the input that did it is kept in build-fuzz/artifacts/
# and can be replayed with `build-fuzz/fuzz/fuzz_<target> <file>`. Inputs found
# along the way collect in build-fuzz/corpus/<target>, so later runs start there.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
bash scripts/deps.sh test

dir=build-fuzz
cxx=clang++-16
CXX=$cxx cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g" -DVX_FUZZ=ON -DVX_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" --target fuzz -j "$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

# Answers nested far past any sensible depth: generated here rather than kept
# in the repository (300 KB each).
extra="$dir/generated"
mkdir -p "$extra/envelope"
/usr/bin/python3 - "$extra/envelope" <<'EOF'
import sys
n = 150_000
out = sys.argv[1]
open(f"{out}/data-deep-{n}", "w").write('{"success":true,"data":' + "[" * n + "]" * n + "}")
open(f"{out}/error-deep-{n}", "w").write(
    '{"success":false,"message":"deep","error":' + '{"e":' * n + "null" + "}" * n + "}")
EOF

for s in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$s" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH
    ASAN_SYMBOLIZER_PATH=$(command -v "$s")
    break
  fi
done

mkdir -p "$dir/artifacts"
failed=()
summary=()
for t in "${targets[@]}"; do
  bin="$dir/fuzz/fuzz_$t"
  [ -x "$bin" ] || { echo "fuzz.sh: no target $t" >&2; exit 2; }
  work="$dir/corpus/$t"
  log="$dir/artifacts/$t.log"
  mkdir -p "$work"
  seeds=("fuzz/corpus/$t")
  [ -d "$extra/$t" ] && seeds+=("$extra/$t")
  echo "== fuzz_$t (${seconds}s)"
  # New inputs go to the first folder only; the seed folders stay as they are.
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$t-" "$work" "${seeds[@]}" >"$log" 2>&1; then
    status=ok
  else
    status=FAILED
    failed+=("$t")
    grep -E -A30 "ERROR: |fuzz: expectation|==[0-9]+== ?ERROR|Test unit written" "$log" | head -60 >&2 ||
      tail -40 "$log" >&2
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  summary+=("$(printf '%-14s %-6s %10s runs %8s/s' "$t" "$status" "${runs:-?}" "${rate:-?}")")
done

echo "== fuzz summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: crashed: ${failed[*]} (inputs and logs in $dir/artifacts/)" >&2
  exit 1
fi
