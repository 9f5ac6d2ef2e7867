#!/usr/bin/env bash
# scripts/audio-server.sh stop kills and deletes only what start made: records that name a foreign
# process (by PID alone, or with another start time or boot) and foreign folders (one of the
# user's, one that looks like a runtime folder but lacks the token) leave all of them in place.
# Usage: audio_server_stop_test.sh REPOSITORY
set -uo pipefail
script="$1/scripts/audio-server.sh"
scratch="$(mktemp -d)"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

sleep 300 &
foreign=$!
keep="$scratch/keep"
mkdir "$keep"
echo "precious" >"$keep/file"
lookalike="$(mktemp -d /tmp/zentavo-audio.XXXXXX)"
boot="$(cat /proc/sys/kernel/random/boot_id)"
started="$(cut -d' ' -f22 "/proc/$foreign/stat")"

records="$scratch/records"
for planted in "$foreign" "$foreign 12345 $boot" "$foreign $started another-boot"; do
  for runtime in "$keep" "$lookalike some-token" "$keep $(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"; do
    mkdir -p "$records"
    echo "$planted" >"$records/pids"
    echo "$runtime" >"$records/runtime-folder"
    bash "$script" stop "$records" 2>/dev/null || fail "stop failed with records '$planted' / '$runtime'"
    kill -0 "$foreign" 2>/dev/null || { fail "stop killed a process it did not start ('$planted')"; break 2; }
    [[ -f "$keep/file" ]] || { fail "stop deleted a folder it did not make ('$runtime')"; break 2; }
    [[ -d "$lookalike" ]] || { fail "stop deleted a look-alike folder without its token"; break 2; }
  done
done

kill "$foreign" 2>/dev/null
wait "$foreign" 2>/dev/null
rm -rf "$scratch" "$lookalike"
echo "audio server stop: $failures failed"
[[ "$failures" == "0" ]]
