#!/usr/bin/env bash
# Installs what is missing, builds, and shows both programs at work:
# ZentavoAecHelper cleaning a generated echo scene through the reference host.
# Files go to the folder given (default: out/demo).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-out/demo}"

bash scripts/setup.sh
bash scripts/build.sh build
bin=build/bin
scene="$out/echo-scene"

echo
echo "== ZentavoAecHelper: echo cancelling a generated scene"
"$bin/zentavo-echo-scene" generate "$scene"
"$bin/zentavo-aec-host" --far "$scene/far.wav" --mic "$scene/mic.wav" --out "$scene/cleaned.wav"
"$bin/zentavo-echo-scene" measure "$scene" "$scene/cleaned.wav"
echo "  listen: $scene/mic.wav (before) and $scene/cleaned.wav (after)"
