#!/usr/bin/env bash
# scripts/audio-server.sh start, given the address of a session bus that is gone (as an earlier
# run's environment leaves it), starts a bus of its own; and FOLDER/environment, sourced by a
# shell that has nothing else, points the programs it starts at the server and at that bus.
# Usage: audio_server_environment_test.sh REPOSITORY
set -uo pipefail
script="$1/scripts/audio-server.sh"
scratch="$(mktemp -d)"
# The server's folder holds only what the script makes; what the test writes goes beside it.
folder="$scratch/server"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
trap 'bash "$script" stop "$folder" >/dev/null 2>&1; rm -rf "$scratch"' EXIT

stale="unix:path=$folder/gone/bus"
if ! DBUS_SESSION_BUS_ADDRESS="$stale" bash "$script" start "$folder" >"$scratch/start.out" 2>"$scratch/start.err"; then
  cat "$scratch/start.err"
  fail "the server did not start beside a stale bus address"
else
  grep -q "does not answer; starting one of its own" "$scratch/start.err" || fail "no word of the stale bus: $(cat "$scratch/start.err")"
  cmp -s "$scratch/start.out" "$folder/environment" || fail "start printed other lines than it wrote"
  grep -vq "^export " "$folder/environment" && fail "a line that is not an export line: $(cat "$folder/environment")"
  # A child of a shell that sourced only the file, with no environment of its own.
  if ! env -i PATH="$PATH" HOME="$folder" bash -c '. "$1/environment" && sh -c "pactl info" >/dev/null &&
       [[ "$DBUS_SESSION_BUS_ADDRESS" != "$2" ]] &&
       sh -c "dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus org.freedesktop.DBus.GetId" >/dev/null' \
       _ "$folder" "$stale"; then
    fail "a process started after sourcing the environment reaches neither the server nor a live bus"
  fi
fi
echo "audio server environment: $failures failed"
[[ "$failures" == "0" ]]
