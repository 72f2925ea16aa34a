#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Lint every C++ source with warnings as errors:
#   tools/lint.sh [BUILD_DIR [JOBS]]
# clang-format (the repo's .clang-format) over every .cpp/.h in the tree;
# clang-tidy (the repo's .clang-tidy) over every file the build compiles,
# as listed in BUILD_DIR/compile_commands.json.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${2:-2}

mapfile -t sources < <(find . \( -path './build*' -o -path "./$build" -o -path ./.git \) -prune \
  -o \( -name '*.cpp' -o -name '*.h' \) -print | sort)
echo "clang-format: ${#sources[@]} files"
clang-format --dry-run -Werror "${sources[@]}"

db="$build/compile_commands.json"
if [ ! -f "$db" ]; then
  echo "lint: $db is missing (configure the build first)" >&2
  exit 2
fi
mapfile -t units < <(python3 -c 'import json, sys
print("\n".join(sorted({e["file"] for e in json.load(sys.stdin)})))' < "$db")
echo "clang-tidy: ${#units[@]} files"
# clang reports "N warnings generated." for the warnings of system headers it
# then filters out; drop that noise, keep everything else.
printf '%s\0' "${units[@]}" |
  xargs -0 -P "$jobs" -n 1 clang-tidy -p "$build" --quiet --warnings-as-errors='*' 2>&1 |
  grep -v '^[0-9]* warnings\? generated\.$' || [ "${PIPESTATUS[1]}" -eq 0 ]
echo "lint: clean"
