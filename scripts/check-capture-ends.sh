#!/usr/bin/env bash
# Starts real captures of the device helper and checks how each one streams and ends, as a host
# sees it: `capture-incoming ''` writes "started" on standard error within 10 s, streams for 3 s
# (some bytes, a whole number of 4-byte samples; silence is fine, as a machine that has not
# granted the permission to record hears only silence), and ends with status 0 within 1 s of
# SIGTERM, and again of SIGINT; a capture whose parent is killed (kill -9) ends by itself within
# 3 s. Prints one line per check; exit status 1 when any fails.
#
#   scripts/check-capture-ends.sh HELPER [SCRATCH_DIR]
#
# Written for macOS's own bash 3.2 as well (the macOS workflow runs it on its runner).
set -uo pipefail
if [[ $# -lt 1 || ! -x "$1" ]]; then
  echo "usage: scripts/check-capture-ends.sh HELPER [SCRATCH_DIR]" >&2
  exit 2
fi
helper="$1"
scratch="${2:-$(mktemp -d)}"
mkdir -p "$scratch"
STREAM_SECONDS=3
started_pids=()
failed=0
say() { echo "capture-check: $*"; }
fail() {
  # On a hosting service's runner the line is also an annotation of the run.
  if [[ -n "${GITHUB_ACTIONS:-}" ]]; then echo "::error title=Capture check::$*"; fi
  say "FAIL: $*"
  failed=1
}
# Only the helpers and parents this script started are stopped, each by its own PID.
cleanup() {
  local pid
  for pid in ${started_pids[@]+"${started_pids[@]}"}; do ended "$pid" || kill -9 "$pid" 2>/dev/null; done
}
trap cleanup EXIT

# ended PID: the process is gone, or has ended and waits to be reaped.
ended() {
  local state
  state="$(ps -p "$1" -o stat= 2>/dev/null | tr -d ' ')"
  [[ -z "$state" || "$state" == Z* ]]
}
# ends_within PID TENTHS: whether the process ends within that many tenths of a second.
ends_within() {
  local pid="$1" tenths="$2" i=0
  while [[ "$i" -lt "$tenths" ]]; do
    ended "$pid" && return 0
    sleep 0.1
    i=$((i + 1))
  done
  ended "$pid"
}
# wait_started PID ERR_FILE WHAT: "started" on its standard error within 10 s, else a failure.
wait_started() {
  local pid="$1" err="$2" what="$3" i=0
  while [[ "$i" -lt 100 ]]; do
    grep -qx started "$err" 2>/dev/null && return 0
    if ended "$pid"; then
      fail "$what: ended before \"started\"; its standard error: $(tr '\n' '|' <"$err")"
      return 1
    fi
    sleep 0.1
    i=$((i + 1))
  done
  fail "$what: no \"started\" within 10 s; its standard error: $(tr '\n' '|' <"$err")"
  return 1
}
# check_stream OUT_FILE WHAT: some bytes, a whole number of 32-bit samples.
check_stream() {
  local bytes
  bytes="$(wc -c <"$1" | tr -d ' ')"
  if [[ "$bytes" -eq 0 ]]; then
    fail "$2: no bytes on standard output"
  elif [[ $((bytes % 4)) -ne 0 ]]; then
    fail "$2: $bytes bytes, not a whole number of 4-byte samples"
  else
    say "$2: $bytes bytes ($((bytes / 4)) samples)"
  fi
}

for signal in TERM INT; do
  what="capture stopped by SIG$signal"
  out="$scratch/capture-$signal.f32"
  err="$scratch/capture-$signal.err"
  "$helper" capture-incoming '' >"$out" 2>"$err" &
  pid=$!
  started_pids+=("$pid")
  wait_started "$pid" "$err" "$what" || continue
  sleep "$STREAM_SECONDS"
  kill "-$signal" "$pid"
  if ends_within "$pid" 10; then
    status=0
    wait "$pid" || status=$?
    if [[ "$status" -eq 0 ]]; then say "$what: ended within 1 s with status 0"; else fail "$what: status $status, not 0"; fi
  else
    fail "$what: still running 1 s after the signal"
    kill -9 "$pid" 2>/dev/null
  fi
  check_stream "$out" "$what"
done

# A parent that is killed: the helper, left to the system, ends by itself.
what="capture whose parent was killed"
out="$scratch/capture-orphan.f32"
err="$scratch/capture-orphan.err"
pid_file="$scratch/capture-orphan.pid"
rm -f "$pid_file"
bash -c '"$0" capture-incoming "" >"$1" 2>"$2" & echo $! >"$3"; exec sleep 30' "$helper" "$out" "$err" "$pid_file" &
parent=$!
started_pids+=("$parent")
i=0
while [[ ! -s "$pid_file" && "$i" -lt 50 ]]; do sleep 0.1; i=$((i + 1)); done
if [[ -s "$pid_file" ]]; then
  pid="$(cat "$pid_file")"
  started_pids+=("$pid")
  if wait_started "$pid" "$err" "$what"; then
    kill -9 "$parent"
    wait "$parent" 2>/dev/null
    if ends_within "$pid" 30; then
      say "$what: ended within 3 s"
    else
      fail "$what: still running 3 s after its parent was killed"
      kill -9 "$pid" 2>/dev/null
    fi
    check_stream "$out" "$what"
  fi
else
  fail "$what: its parent never started it"
fi

if [[ "$failed" -eq 0 ]]; then say "every capture streamed and ended as it must"; fi
exit "$failed"
