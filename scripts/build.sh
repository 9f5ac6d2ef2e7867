#!/usr/bin/env bash
# Configures and builds the project into the folder given (default: build), passing any further
# arguments to CMake. Progress lines are left out; the compiler's warnings and errors show.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
jobs="$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)"
cmake -S . -B "$dir" --log-level=WARNING "$@" >/dev/null
set +e
cmake --build "$dir" -j "$jobs" 2>&1 |
  grep -v -E '^\[ *[0-9]+%\] (Building|Linking|Built target|Generating)|^(g?make)(\[[0-9]+\])?: (Entering|Leaving) directory|^Consolidate compiler generated dependencies'
status="${PIPESTATUS[0]}"
set -e
if [[ "$status" != "0" ]]; then
  echo "build: failed in $dir" >&2
  exit 1
fi
echo "build: $dir is up to date"
