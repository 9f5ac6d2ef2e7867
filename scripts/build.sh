#!/usr/bin/env bash
# Configures and builds the project into the folder given (default: build), passing any further
# arguments to CMake. Quiet when all goes well; shows the compiler's output when it does not.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
jobs="$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)"
if ! { cmake -S . -B "$dir" "$@" && cmake --build "$dir" -j "$jobs"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "build: failed in $dir" >&2
  exit 1
fi
echo "build: $dir is up to date"
