#!/usr/bin/env bash
# Checks that every C++ source and header is formatted as .clang-format says
# (clang-format 14, the version the tree was formatted with). With --fix,
# formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=${CLANG_FORMAT:-clang-format-14}
command -v "$fmt" >/dev/null || { echo "check-format: $fmt not found (run scripts/deps.sh)" >&2; exit 1; }
files=()
while IFS= read -r f; do files+=("$f"); done < <(find src fuzz -name '*.cpp' -o -name '*.h' | sort)
if [ "${1:-}" = --fix ]; then
  "$fmt" -i "${files[@]}"
  exit 0
fi
"$fmt" --dry-run --Werror "${files[@]}"
echo "check-format: ${#files[@]} files OK"
