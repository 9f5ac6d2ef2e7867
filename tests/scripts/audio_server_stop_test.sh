#!/usr/bin/env bash
# scripts/audio-server.sh stop kills and deletes only what start made: records that name a foreign
# process (by PID alone, or with another start time or boot) and foreign folders (one of the
# user's, one that looks like a runtime folder but lacks the token) leave all of them in place;
# so do records in a folder that carries the script's marker and name a foreign process with its
# true start time and boot (another program, or a program named like the server's that runs for
# another runtime folder); and a folder without the marker keeps its files.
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

# Records as start writes them, in a folder with the marker, beside a runtime folder whose marker
# names that folder: only the processes themselves are not the server's.
cp "$(command -v sleep)" "$scratch/pipewire"
XDG_RUNTIME_DIR="$scratch" "$scratch/pipewire" 300 &
namesake=$!
marked="$(cd "$(mktemp -d "$scratch/marked.XXXXXX")" && pwd -P)"
token="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
for planted in "$foreign $started $boot" "$foreign $started $boot $(readlink -f "$(command -v sleep)")" "$foreign $started $boot /usr/bin/pipewire" \
               "$namesake $(cut -d' ' -f22 "/proc/$namesake/stat") $boot $scratch/pipewire"; do
  od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$marked/.zentavo-audio-server"
  echo >>"$marked/.zentavo-audio-server"
  runtime="$(mktemp -d /tmp/zentavo-audio.XXXXXX)"
  echo "$token $marked" >"$runtime/.zentavo-audio-server"
  echo "$runtime $token" >"$marked/runtime-folder"
  echo "$planted" >"$marked/pids"
  bash "$script" stop "$marked" 2>/dev/null || fail "stop failed with records '$planted' in a marked folder"
  rm -rf "$runtime"
  pid="${planted%% *}"
  kill -0 "$pid" 2>/dev/null || { fail "stop killed a process it did not start ('$planted', marked folder)"; break; }
done

# A folder without the marker: stop leaves its files, the environment file among them.
mkdir "$scratch/user"
echo "export PRECIOUS=1" >"$scratch/user/environment"
echo "12345 1 $boot" >"$scratch/user/pids"
bash "$script" stop "$scratch/user" 2>/dev/null || fail "stop failed in a folder without the marker"
[[ -f "$scratch/user/environment" && -f "$scratch/user/pids" ]] || fail "stop removed files from a folder it did not make"

kill "$foreign" "$namesake" 2>/dev/null
wait "$foreign" "$namesake" 2>/dev/null
rm -rf "$scratch" "$lookalike"
echo "audio server stop: $failures failed"
[[ "$failures" == "0" ]]
