#!/usr/bin/env bash
# Checks the C++ sources and headers of src/ and fuzz/:
#   - formatting: as .clang-format says (clang-format 14, the version the tree
#     was formatted with);
#   - names: the naming rule of .clang-tidy (clang-tidy 16), over every
#     translation unit of build/compile_commands.json (tests included) and the
#     fuzz targets (a build compiled one file per library is checked through
#     those files, each parsed once per library; the network library's files
#     are always parsed together, as one unit). It needs a configured
#     build/ (scripts/build.sh, or
#     `cmake -S . -B build -G Ninja`); the Windows-only files are not in that
#     database. It parses every file, so it takes minutes.
#
#   scripts/check-format.sh                 both checks
#   scripts/check-format.sh --format-only   formatting alone (fast)
#   scripts/check-format.sh --names-only    names alone
#   scripts/check-format.sh --fix           formats the files in place
#   scripts/check-format.sh --fix-names     renames what breaks the naming rule
#                                           (declarations and every use), then formats
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}
case "$mode" in
  all | --format-only | --names-only | --fix | --fix-names) ;;
  *)
    echo "usage: scripts/check-format.sh [--format-only|--names-only|--fix|--fix-names]" >&2
    exit 2
    ;;
esac

fmt=${CLANG_FORMAT:-clang-format-14}
files=()
while IFS= read -r f; do files+=("$f"); done < <(find src fuzz -name '*.cpp' -o -name '*.h' | sort)

format() {
  command -v "$fmt" >/dev/null || { echo "check-format: $fmt not found (run scripts/deps.sh test)" >&2; exit 1; }
  if [ "$1" = fix ]; then
    "$fmt" -i "${files[@]}"
  else
    "$fmt" --dry-run --Werror "${files[@]}"
    echo "check-format: ${#files[@]} files formatted"
  fi
}

names() {
  local tidy=${CLANG_TIDY:-clang-tidy-16} runner=run-clang-tidy-16
  local apply=clang-apply-replacements-16
  for tool in "$tidy" "$runner" "$apply"; do
    command -v "$tool" >/dev/null || { echo "check-format: $tool not found (run scripts/deps.sh test)" >&2; exit 1; }
  done
  if [ ! -f build/compile_commands.json ]; then
    echo "check-format: the naming check reads build/compile_commands.json; configure build/ first" \
      "(scripts/build.sh, or cmake -S . -B build -G Ninja)" >&2
    exit 1
  fi
  # The build's database for clang: without the units that build precompiled
  # headers, and with each such header included from a copy (clang would
  # otherwise load GCC's compiled form beside it, which it cannot read); plus
  # the fuzz targets (built only by the fuzz configuration), which need only src/.
  local db=build/naming
  mkdir -p "$db"
  /usr/bin/python3 - build/compile_commands.json "$db" "$PWD" <<'EOF'
import glob, json, os, re, shutil, sys
src, out, root = sys.argv[1:]
copies = {}
def copy(m):
    header = m.group(1)
    if header not in copies:
        copies[header] = os.path.join(os.path.abspath(out), f"pch{len(copies)}.hxx")
        shutil.copyfile(header, copies[header])
    return "-include " + copies[header]
db = []
net = []
for e in json.load(open(src)):
    if "cmake_pch" in e["file"]:
        continue
    e["command"] = re.sub(r"-include (\S+/cmake_pch\.hxx)(?=\s)", copy, e["command"])
    # boost_impl.cpp only includes Asio's and Beast's implementation: no name of ours.
    if e["file"].endswith("/src/net/boost_impl.cpp"):
        continue
    # The network library is compiled file by file even in a build of one file
    # per library; its files are parsed together here all the same (a unit
    # that includes each), with the command of one that loads Asio's headers.
    if re.search(r"/src/net/[^/]+\.cpp$", e["file"]):
        net.append(e)
        continue
    db.append(e)
if net:
    unit = os.path.join(os.path.abspath(out), "net_unit.cpp")
    with open(unit, "w") as f:
        f.writelines(f'#include "{e["file"]}"\n' for e in net)
    base = next((e for e in net if "-include" in e["command"]), net[0])
    db.append({"directory": base["directory"], "file": unit,
               "command": base["command"].replace(base["file"], unit)})
for f in sorted(glob.glob(os.path.join(root, "fuzz", "*.cpp"))):
    db.append({"directory": root, "file": f, "command": f"c++ -I{root}/src -std=c++23 -c {f}"})
json.dump(db, open(os.path.join(out, "compile_commands.json"), "w"), indent=1)
EOF
  # Compiler warnings stay warnings (the build has its own -Werror); clang 16
  # knows C++23 as c++2b, and it must be told that it implements
  # concepts in full, or libstdc++ 12 hides std::expected from it.
  local args=(-quiet -j "${VX_TIDY_JOBS:-$(nproc)}" -p "$db" -clang-tidy-binary "$tidy" -extra-arg=-Wno-error
    -extra-arg=-std=c++2b -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L)
  # A build compiled one file per library (VX_UNITY) lists its generated unity
  # files, which include the library's sources: their names are checked there
  # (the network library's through the unit written above).
  local files="$PWD/(src|fuzz)/|/Unity/unity_[0-9]+_cxx\.cxx\$|/naming/net_unit\.cpp\$"
  local log rc=0
  log=$(mktemp)
  if [ "$1" = fix ]; then
    "$runner" "${args[@]}" -fix -clang-apply-replacements-binary "$apply" "$files" >"$log" 2>&1 || true
    rm -f "$log"
    return
  fi
  "$runner" "${args[@]}" "$files" >"$log" 2>&1 || rc=$?
  if [ $rc -ne 0 ]; then
    # One line per name (a header's names are reported by every unit that includes it).
    grep -E 'error: ' "$log" | sort -u >&2 || cat "$log" >&2
    rm -f "$log"
    echo "check-format: names break the rule of .clang-tidy (scripts/check-format.sh --fix-names renames them)" >&2
    exit 1
  fi
  rm -f "$log"
  echo "check-format: names follow .clang-tidy"
}

case "$mode" in
  all) format check && names check ;;
  --format-only) format check ;;
  --names-only) names check ;;
  --fix) format fix ;;
  --fix-names) names fix && format fix ;;
esac
