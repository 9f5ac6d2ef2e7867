#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the plain build, then the whole
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
#   --quick   the plain build only
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
[[ "${1:-}" == "--quick" ]] && quick=1

bash scripts/setup.sh
jobs="$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)"

run_suite() {
  local dir="$1"
  shift
  bash scripts/build.sh "$dir" "$@"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

echo "== tests"
run_suite build
[[ "$quick" == "1" ]] && exit 0

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DZENTAVO_SANITIZE=address,undefined
