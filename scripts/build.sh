#!/usr/bin/env bash
# Configures and builds the project into the folder given (default: build), passing any further
# arguments to CMake. Progress lines are left out; the compiler's warnings and errors show. A
# source build of webrtc-audio-processing 2.1 made by the set-up is used when there is one (else
# the system's package), and the build says which series it uses.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
. scripts/jobs.sh
jobs="$(build_jobs)" || exit 1
prefix_path=()
if webrtc_prefix="$(bash scripts/webrtc-audio-processing.sh --cached)"; then
  prefix_path=(-DCMAKE_PREFIX_PATH="$webrtc_prefix")
fi
cmake -S . -B "$dir" --log-level=WARNING ${prefix_path[@]+"${prefix_path[@]}"} "$@" >/dev/null
series="$(sed -n 's/^WEBRTC_APM_VERSION:INTERNAL=//p' "$dir/CMakeCache.txt")"
origin="the system's package"
if [[ "$(sed -n 's/^WEBRTC_APM_PREFIX:INTERNAL=//p' "$dir/CMakeCache.txt")" == "${webrtc_prefix:-none}" ]]; then
  origin="built from source in $webrtc_prefix"
fi
echo "build: $dir uses webrtc-audio-processing $series ($origin)"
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
