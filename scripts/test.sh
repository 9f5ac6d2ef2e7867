#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the plain build and, where swift is
# installed, the Swift package; then the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the capture and PipeWire tests under ThreadSanitizer, then every
# fuzz target for a short bounded time, then the npm package (client/node) on Node's test runner
# against the plain build's helpers, then, when a macOS SDK is given (ZENTAVO_MACOS_SDK) or cached
# by an earlier cross-build, the macOS cross-build with its binary checks. Every build treats
# compiler warnings as errors.
#   --quick   the plain build, the Swift package and the npm package only, without the hour of
#             audio through the filter
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
[[ "${1:-}" == "--quick" ]] && quick=1

. scripts/jobs.sh
. scripts/build-options.sh
jobs="$(build_jobs)" || exit 1
bash scripts/setup.sh

# run_suite DIR [CMake arguments] [-L LABEL | -LE LABEL]: builds into DIR and runs its tests (only
# those with LABEL, or all but those).
run_suite() {
  local dir="$1"
  shift
  local cmake_args=() ctest_args=()
  while [[ $# -gt 0 ]]; do
    if [[ "$1" == "-L" || "$1" == "-LE" ]]; then ctest_args+=("$1" "$2"); shift 2; else cmake_args+=("$1"); shift; fi
  done
  bash scripts/build.sh "$dir" "${BUILD_OPTIONS[@]}" ${cmake_args[@]+"${cmake_args[@]}"}
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "${ctest_args[@]}")
}

echo "== tests"
if [[ "$quick" == "1" ]]; then
  run_suite build -LE long
  echo "== the Swift package"
  bash scripts/swift.sh build
  echo "== npm package"
  bash scripts/test-node-package.sh build
  exit 0
fi
run_suite build

echo "== the Swift package (where swift is installed)"
bash scripts/swift.sh build

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer (all but the hour-long run)"
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DZENTAVO_SANITIZE=address,undefined -DZENTAVO_BUILD_BENCHMARKS=OFF -LE long

echo "== capture and PipeWire tests under ThreadSanitizer"
# halt_on_error: a race ends the helper at once, so the test that started it fails. The PipeWire
# tests run the PipeWire backend's capture thread beside the server's own; CTest adds the private
# server's start and stop, which they require, by itself.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug -DZENTAVO_SANITIZE=thread -DZENTAVO_BUILD_BENCHMARKS=OFF -L 'capture|pipewire'

echo "== fuzz targets, a short run each"
bash scripts/fuzz.sh "${BUILD_OPTIONS[@]}"

echo "== npm package"
bash scripts/test-node-package.sh build

echo "== macOS cross-build"
cached_sdk="${XDG_CACHE_HOME:-$HOME/.cache}/zentavo/macos-sdk/MacOSX.sdk"
if [[ -n "${ZENTAVO_MACOS_SDK:-}" || -d "$cached_sdk" ]]; then
  bash scripts/cross-macos.sh
else
  echo "skipped: no macOS SDK given (ZENTAVO_MACOS_SDK) or cached; see the README's \"On macOS\""
fi
