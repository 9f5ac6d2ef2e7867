#!/usr/bin/env bash
# Installs what is missing, builds, and shows both programs at work:
# ZentavoAecHelper cleaning a generated echo scene through the reference host, ZentavoMicHelper's
# device commands and incoming capture on the simulated machine and on a private PipeWire server
# with two real players, and the live example joining both through the client library.
# Files go to the folder given (default: out/demo); the last lines list them.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-out/demo}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

echo "== Setting up and building (the first time takes several minutes; later runs reuse both)"
bash scripts/setup.sh
# The plain preset, as the test command builds it: whichever runs second finds build/ up to date.
bash scripts/build.sh build
bin=build/bin
scene="$out/echo-scene"

# The filter's statistics lines, for a newcomer: the line that only holds the canceller's
# starting values (before it has found the echo; the host guide's "erl=-30.00 erle=0.18") is left
# out, in the filter's own form and in the live example's.
without_starting_values() {
  grep -v -e 'stats erl=-30.00 erle=0.18 ' -e 'echo return loss -30.0 dB, its enhancement 0.2 dB' || true
}

echo
echo "== ZentavoAecHelper: echo cancelling a generated scene"
"$bin/zentavo-echo-scene" generate "$scene"
echo "  the filter's statistics every 5 s of audio: erl is the echo return loss, erle what the filter"
echo "  adds to it (both in dB), delay_ms the echo's delay as it estimates it"
"$bin/zentavo-aec-host" --far "$scene/far.wav" --mic "$scene/mic.wav" --out "$scene/cleaned.wav" 2>&1 |
  without_starting_values
"$bin/zentavo-echo-scene" measure "$scene" "$scene/cleaned.wav"
echo "  listen: $scene/mic.wav (before) and $scene/cleaned.wav (after)"

echo
echo "== ZentavoMicHelper: device commands on the default simulated machine"
# A fresh default machine for the demo: the simulated system writes its demo machine to
# $XDG_STATE_HOME/zentavo/audio-sim.json when that file does not exist yet.
export XDG_STATE_HOME="$out/state" ZENTAVO_AUDIO_BACKEND=simulated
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

unset ZENTAVO_AUDIO_BACKEND XDG_STATE_HOME

echo
echo "== ZentavoMicHelper on a real audio server: a private PipeWire with two players"
# Its own PipeWire, WirePlumber and pipewire-pulse in a fresh runtime folder, with null devices;
# the machine's own audio server, if any, is left alone.
# Not "audio-server": demo folders made by earlier versions hold one without the script's marker.
server="$out/pipewire-server"
players=()
finish() {
  for player in "${players[@]}"; do kill "$player" 2>/dev/null || true; done
  bash scripts/audio-server.sh stop "$server"
}
trap finish EXIT
bash scripts/audio-server.sh start "$server" >/dev/null
. "$server/environment"
mic list
mic get-input-default
mic get-real-mic
mic set-input-default test-usb-mic
echo "  the server's default source now: $(pactl get-default-source)"
mic set-input-default test-builtin-mic
mic create test-loopback
mic status
echo "  the server's view: $(pw-dump | python3 -c 'import json, sys; print(", ".join(o["info"]["props"]["node.name"] + " (" + o["info"]["props"]["media.class"] + ")" for o in json.load(sys.stdin) if o["type"].endswith("Node") and "zentavo" in o["info"]["props"].get("node.name", "")))')"
mic destroy

python3 scripts/tones.py write "$out/440.wav" 440
python3 scripts/tones.py write "$out/660.wav" 660 --amplitude 0.2
pw-play "$out/440.wav" &
players+=("$!")
pw-play "$out/660.wav" &
excluded=$!
players+=("$excluded")
sleep 1
echo "\$ ZentavoMicHelper capture-incoming $excluded > $out/pipewire-incoming.raw   (the 660 Hz player is excluded; stopped after 3 s)"
"$bin/ZentavoMicHelper" capture-incoming "$excluded" >"$out/pipewire-incoming.raw" &
capture=$!
sleep 3
kill -TERM "$capture"
wait "$capture" && echo "  ended with status 0"
echo "  what it heard in its last second:"
python3 scripts/tones.py levels "$out/pipewire-incoming.raw" 440 660
"$bin/zentavo-raw-to-wav" "$out/pipewire-incoming.raw" "$out/pipewire-incoming.wav"
echo "  listen: $out/pipewire-incoming.wav (440 Hz alone)"

echo
echo "== The whole host pipeline, live: incoming capture, a room, the echo filter"
echo "\$ zentavo-live-example --out $out/live   (on the private server, with both players playing)"
echo "  It excludes its own process from the capture, as a host does. It plays nothing, so the"
echo "  capture's \"excluding 0 of 1 pids\" means that nothing had to be left out."
"$bin/zentavo-live-example" --out "$out/live" | without_starting_values
echo "  This far end is two steady tones, which the filter learns almost completely; the first"
echo "  scene's is speech-like and changes all the time, so more of its echo is left."

echo
echo "== Files the demo wrote, under $out"
(cd "$out" && find . -type f \( -name '*.wav' -o -name '*.raw' -o -name 'audio-sim.json' \) | sed 's|^\./|  |' | sort)
