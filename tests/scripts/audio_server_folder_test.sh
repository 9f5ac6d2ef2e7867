#!/usr/bin/env bash
# scripts/audio-server.sh owns only the folders it made: start refuses a FOLDER of the user's (its
# config, state and environment stay as they were) and a FOLDER/config it did not make; and stop,
# given records copied from another running server's FOLDER, leaves that server's processes and
# runtime folder alone, which that server's own stop then ends and removes.
# Usage: audio_server_folder_test.sh REPOSITORY
set -uo pipefail
script="$1/scripts/audio-server.sh"
scratch="$(mktemp -d)"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
servers=("$scratch/a" "$scratch/b")
trap 'for server in "${servers[@]}"; do bash "$script" stop "$server" >/dev/null 2>&1; done; rm -rf "$scratch"' EXIT

# Whether process PID runs (a zombie does not).
alive() { [[ -r "/proc/$1/stat" && "$(sed -n 's/^[0-9]* (.*) \([A-Za-z]\).*/\1/p' "/proc/$1/stat")" != "Z" ]]; }
# A fingerprint of a folder's files and their contents.
fingerprint() { (cd "$1" && find . -type f | sort | xargs sha256sum); }

# FOLDER is the user's: config and state of their own, an environment file.
user="$scratch/user"
mkdir -p "$user/config/pipewire" "$user/state"
echo "mine" >"$user/config/pipewire/pipewire.conf"
echo "mine" >"$user/state/history"
echo "export MINE=1" >"$user/environment"
before="$(fingerprint "$user")"
servers+=("$user")
if bash "$script" start "$user" >/dev/null 2>"$scratch/err"; then
  fail "start took a folder holding the user's files"
else
  grep -q "did not make" "$scratch/err" || fail "start refused the user's folder without saying why: $(cat "$scratch/err")"
fi
[[ "$(fingerprint "$user")" == "$before" ]] || fail "start changed the user's folder: $(cd "$user" && find . | sort | tr '\n' ' ')"

# Two servers; then A's records replaced by B's.
for server in "$scratch/a" "$scratch/b"; do
  bash "$script" start "$server" >/dev/null 2>"$scratch/err" || { cat "$scratch/err"; fail "the server in $server did not start"; }
done
read -r runtime_b _ <"$scratch/b/runtime-folder"
pids_b="$(cut -d' ' -f1 "$scratch/b/pids")"
mkdir "$scratch/a-records"
cp "$scratch/a/pids" "$scratch/a/runtime-folder" "$scratch/a-records/"
cp "$scratch/b/pids" "$scratch/b/runtime-folder" "$scratch/a/"
bash "$script" stop "$scratch/a" 2>/dev/null || fail "stop with B's records in A failed"
for pid in $pids_b; do alive "$pid" || fail "stop of A ended B's process $pid"; done
[[ -d "$runtime_b" ]] || fail "stop of A deleted B's runtime folder $runtime_b"

# A's own records back: each stop ends its own server and removes its runtime folder.
cp "$scratch/a-records/pids" "$scratch/a-records/runtime-folder" "$scratch/a/"
read -r runtime_a _ <"$scratch/a/runtime-folder"
pids_a="$(cut -d' ' -f1 "$scratch/a/pids")"
for server in "$scratch/a" "$scratch/b"; do bash "$script" stop "$server" 2>/dev/null || fail "stop of $server failed"; done
for pid in $pids_a $pids_b; do ! alive "$pid" || fail "process $pid still runs after its server's stop"; done
[[ ! -e "$runtime_a" && ! -e "$runtime_b" ]] || fail "a runtime folder is left after its server's stop"

# A FOLDER the script made, whose config the user has since replaced by their own.
rm -rf "$scratch/a/config"
mkdir "$scratch/a/config"
echo "mine" >"$scratch/a/config/notes"
bash "$script" start "$scratch/a" >/dev/null 2>&1 && fail "start took a config folder that it did not make"
[[ "$(cat "$scratch/a/config/notes" 2>/dev/null)" == "mine" ]] || fail "start deleted a config folder that it did not make"

echo "audio server folder: $failures failed"
[[ "$failures" == "0" ]]
