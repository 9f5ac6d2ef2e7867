#!/usr/bin/env bash
# Installs what is missing, builds, and shows both programs at work:
# ZentavoAecHelper cleaning a generated echo scene through the reference host, ZentavoMicHelper's
# device commands and incoming capture on the simulated machine, and the live example joining
# both through the client library.
# Files go to the folder given (default: out/demo).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-out/demo}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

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

echo
echo "== ZentavoMicHelper: device commands on the default simulated machine"
# A fresh default machine for the demo: the simulated system writes its demo machine to
# $XDG_STATE_HOME/zentavo/audio-sim.json when that file does not exist yet.
export XDG_STATE_HOME="$out/state"
rm -rf "$XDG_STATE_HOME"
unset ZENTAVO_AUDIO_SIM ZENTAVO_AUDIO_SIM_LOG
mic() {
  echo "\$ ZentavoMicHelper $*"
  "$bin/ZentavoMicHelper" "$@"
}
mic list
mic get-input-default
mic get-real-mic
mic create BlackHole2ch_UID
mic status
mic list
mic destroy
mic destroy
echo "  the simulated machine: $XDG_STATE_HOME/zentavo/audio-sim.json"

echo
echo "== ZentavoMicHelper: three seconds of incoming audio"
# On the demo machine process 501 plays 440 Hz and process 502 plays 660 Hz. Excluding 502 (as
# the host excludes its own process) leaves the 440 Hz tone.
echo "\$ ZentavoMicHelper capture-incoming 502 > $out/incoming.raw   (stopped with SIGTERM after 3 s)"
"$bin/ZentavoMicHelper" capture-incoming 502 >"$out/incoming.raw" &
capture=$!
sleep 3
kill -TERM "$capture"
wait "$capture" && echo "  ended with status 0"
"$bin/zentavo-raw-to-wav" "$out/incoming.raw" "$out/incoming.wav"
echo "  listen: $out/incoming.wav"

echo
echo "== The whole host pipeline, live: incoming capture, a room, the echo filter"
echo "\$ zentavo-live-example --out $out/live"
"$bin/zentavo-live-example" --out "$out/live"
