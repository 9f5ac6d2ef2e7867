#!/usr/bin/env bash
# Configures and builds the project into the folder given (default: build), passing any further
# arguments to CMake. A folder that a configure preset of CMakePresets.json builds into (build:
# plain, build-NAME: NAME) is configured with that preset, so a script's build and a developer's
# `cmake --preset NAME` are the same build; any other folder is configured with CMake's defaults.
# Compiler lines are left out: a line for every tenth of the work done says how far it has come, and the
# compiler's warnings and errors show. A source build of webrtc-audio-processing 2.1 made by the
# set-up is used when there is one (else the system's package), and the build says which series
# it uses.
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
preset=""
case "$dir" in
  build) preset=plain ;;
  build-*) preset="${dir#build-}" ;;
esac
configure=(-S . -B "$dir")
if [[ -n "$preset" ]] && cmake --list-presets=configure 2>/dev/null | grep -q "^  \"$preset\" "; then
  configure=(--preset "$preset")
else
  preset=""
fi
cmake "${configure[@]}" --log-level=WARNING ${prefix_path[@]+"${prefix_path[@]}"} "$@" >/dev/null
series="$(sed -n 's/^WEBRTC_APM_VERSION:INTERNAL=//p' "$dir/CMakeCache.txt")"
origin="the system's package"
if [[ "$(sed -n 's/^WEBRTC_APM_PREFIX:INTERNAL=//p' "$dir/CMakeCache.txt")" == "${webrtc_prefix:-none}" ]]; then
  origin="built from source in $webrtc_prefix"
fi
echo "build: $dir${preset:+ (preset $preset)} uses webrtc-audio-processing $series ($origin)"
set +e
cmake --build "$dir" -j "$jobs" 2>&1 |
  awk -v dir="$dir" '
    /^\[ *[0-9]+%\] / {
      percent = substr($0, 2, index($0, "%") - 2) + 0
      if ($0 ~ /%\] (Building|Linking|Generating) / && percent >= shown + 10) {
        shown = percent - percent % 10
        printf "build: %s %d%%\n", dir, shown
        fflush()
      }
      next
    }
    /^(g?make)(\[[0-9]+\])?: (Entering|Leaving) directory|^Consolidate compiler generated dependencies/ { next }
    { print; fflush() }'
status="${PIPESTATUS[0]}"
set -e
if [[ "$status" != "0" ]]; then
  echo "build: failed in $dir" >&2
  exit 1
fi
echo "build: $dir is up to date"
