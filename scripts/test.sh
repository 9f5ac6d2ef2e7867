#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the plain build and, where swift is
# installed, the Swift package; then the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the capture and PipeWire tests under ThreadSanitizer, then every
# fuzz target over its corpus and for a short bounded time, then the npm package (client/node) on
# Node's test runner against the plain build's helpers, then, when a macOS SDK is given
# (ZENTAVO_MACOS_SDK) or cached by an earlier cross-build, the macOS cross-build with its binary
# checks. Each build is a preset of CMakePresets.json (plain, asan, tsan, fuzz), and each treats
# compiler warnings as errors.
#   --quick   the plain build, the Swift package and the npm package only, without the hour of
#             audio through the filter
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
[[ "${1:-}" == "--quick" ]] && quick=1

. scripts/jobs.sh
jobs="$(build_jobs)" || exit 1
bash scripts/setup.sh

# run_suite DIR TEST-PRESET: builds DIR (with the configure preset it belongs to) and runs the
# tests the test preset selects.
run_suite() {
  bash scripts/build.sh "$1"
  ctest --preset "$2" -j "$jobs"
}

echo "== tests"
if [[ "$quick" == "1" ]]; then
  run_suite build quick
  echo "== the Swift package"
  bash scripts/swift.sh build
  echo "== npm package"
  bash scripts/test-node-package.sh build
  exit 0
fi
run_suite build plain

echo "== the Swift package (where swift is installed)"
bash scripts/swift.sh build

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer (all but the hour-long run)"
run_suite build-asan asan

echo "== capture and PipeWire tests under ThreadSanitizer"
# The preset's TSAN_OPTIONS has halt_on_error: a race ends the helper at once, so the test that
# started it fails. The PipeWire tests run the PipeWire backend's capture thread beside the
# server's own; CTest adds the private server's start and stop, which they require, by itself.
run_suite build-tsan tsan

echo "== fuzz targets, over their corpora and a short run each"
bash scripts/fuzz.sh

echo "== npm package"
bash scripts/test-node-package.sh build

echo "== macOS cross-build"
cached_sdk="${XDG_CACHE_HOME:-$HOME/.cache}/zentavo/macos-sdk/MacOSX.sdk"
if [[ -n "${ZENTAVO_MACOS_SDK:-}" || -d "$cached_sdk" ]]; then
  bash scripts/cross-macos.sh
else
  echo "skipped: no macOS SDK given (ZENTAVO_MACOS_SDK) or cached; see docs/macos.md"
fi
