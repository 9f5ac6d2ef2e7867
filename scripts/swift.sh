#!/usr/bin/env bash
# The Swift package's tests (swift test) and its example host (examples/swift-host, which takes
# the package as a dependency), against the helpers of a CMake build, on the simulated machine.
# Where there is no Swift toolchain (Debian 12 has no swiftlang; Debian 13's is enough) it says so
# and skips them.
#   bash scripts/swift.sh [BUILD_DIR]     (default: build; its helpers are in BUILD_DIR/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:-build}" && pwd)"
if ! command -v swift >/dev/null 2>&1; then
  echo "skipped: no swift here, the Swift package was not built or tested (Debian 13: apt-get install swiftlang)"
  exit 0
fi
export ZENTAVO_HELPER_DIR="$build/bin"
# SwiftPM's own build goes inside the CMake build folder, which git ignores. Warnings are errors,
# as in every other build here.
strict=(-Xswiftc -warnings-as-errors -Xcc -Werror)
swift test --scratch-path "$build/swift/package" "${strict[@]}"

machine="$build/swift/host-machine.json"
rm -f "$machine"
"$build/bin/zentavo-sim-machine" init "$machine" >/dev/null
(cd examples/swift-host && ZENTAVO_AUDIO_SIM="$machine" swift run --scratch-path "$build/swift/host" "${strict[@]}" SwiftHost)
