#!/usr/bin/env bash
# A private PipeWire audio server for the tests and the demo: PipeWire, WirePlumber and
# pipewire-pulse (and a session bus of its own when none is there), in a fresh runtime folder,
# with null devices in place of hardware. It never touches the user's own audio server,
# configuration or state: everything it starts reads and writes only under its folders.
#
#   scripts/audio-server.sh start FOLDER   starts it; FOLDER (made if missing) keeps its records
#   scripts/audio-server.sh stop FOLDER    stops exactly the processes that `start` started
#
# The script owns only what it made: each folder it makes or adopts (FOLDER, FOLDER/config,
# FOLDER/state and the runtime folder) holds its marker, .zentavo-audio-server. `start` adopts
# FOLDER only when it is new or empty, and refuses (status 1) a FOLDER that already holds files
# without its marker, or a FOLDER/config or FOLDER/state it did not make; `stop` touches nothing
# in a FOLDER without the marker.
#
# `stop` signals a process listed in FOLDER/pids only while it is still the one `start` started:
# same PID, start time and boot, its program the server binary `start` ran (pipewire,
# wireplumber, pipewire-pulse or dbus-daemon) and its XDG_RUNTIME_DIR the recorded runtime
# folder; and it removes that runtime folder, and trusts those records at all, only when the
# folder is one that `start` made for this FOLDER (under /tmp, owned by this user, its marker
# naming this FOLDER and the token kept in the records). Records left by an interrupted run,
# after a reboot, a PID reused by another process, or copied from another server's FOLDER make
# it stop and delete nothing of anyone else's.
#
# `start` prints the environment that reaches the server as export lines, and writes the same to
# FOLDER/environment (`. FOLDER/environment` then points what runs after it at the server). The
# session bus in the environment is used only if it answers; otherwise the server gets its own.
# The devices:
#   test-speakers     "Test Speakers"        a null sink, the default output
#   test-builtin-mic  "Built-in Microphone"  a test source (a quiet tone), the default input
#   test-usb-mic      "USB Microphone"       a test source
#   test-loopback     "Test Loopback"        a null sink in the loopback driver's role
# WirePlumber's hardware monitors (ALSA, Bluetooth, cameras) are off: a private server must not
# open the machine's real devices.
set -euo pipefail

READY_TIMEOUT_SECONDS=15

usage() { echo "usage: scripts/audio-server.sh start|stop FOLDER" >&2; exit 2; }
[[ $# -eq 2 ]] || usage
action="$1"
folder="$2"

# Whether process `pid` still runs: a zombie (ended, not yet reaped by whoever adopted it) does not.
running() {
  local state
  kill -0 "$1" 2>/dev/null || return 1
  state="$(sed -n 's/^[0-9]* (.*) \([A-Za-z]\).*/\1/p' "/proc/$1/stat" 2>/dev/null || true)"
  [[ "$state" != "Z" ]]
}

# When process `pid` started, in clock ticks after boot (the 22nd field of its stat, counted after
# the command name, which may hold spaces); nothing when it is not running.
start_time() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  stat="${stat##*) }"
  echo "$stat" | cut -d' ' -f20
}
boot_id() { cat /proc/sys/kernel/random/boot_id 2>/dev/null || echo unknown; }
# The programs it starts; a recorded process running anything else is not one of its own.
SERVER_PROGRAMS="pipewire wireplumber pipewire-pulse dbus-daemon"
MARKER=.zentavo-audio-server

# The token in FOLDER's marker, or nothing when FOLDER holds no marker of this script.
folder_token() {
  local token=""
  if [[ -f "$folder/$MARKER" && ! -L "$folder/$MARKER" ]]; then read -r token <"$folder/$MARKER" || true; fi
  [[ "$token" =~ ^[0-9a-f]{32}$ ]] && echo "$token"
  return 0
}
new_token() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; echo; }
# Whether SUBFOLDER of FOLDER is one that start made there (its marker holds FOLDER's token).
made_here() {
  local path="$folder/$1" token=""
  if [[ -d "$path" && ! -L "$path" && -f "$path/$MARKER" ]]; then read -r token <"$path/$MARKER" || true; fi
  [[ -n "$token" && "$token" == "$(folder_token)" ]]
}

# Records a process that start started: PID, start time, boot, and the program it runs.
record_pid() { echo "$1 $(start_time "$1") $(boot_id) $2" >>"$folder/pids"; }
program_of() { readlink -f "$(command -v "$1")"; }

# The runtime folder recorded in FOLDER, when it is one that start made for this FOLDER.
own_runtime() {
  local path token marker=""
  [[ -n "$(folder_token)" && -f "$folder/runtime-folder" ]] || return 0
  read -r path token <"$folder/runtime-folder" || true
  [[ "$path" =~ ^/tmp/zentavo-audio\.[A-Za-z0-9]{6}$ && -d "$path" && ! -L "$path" && -O "$path" && -n "$token" ]] || return 0
  if [[ -f "$path/$MARKER" ]]; then marker="$(cat "$path/$MARKER" 2>/dev/null || true)"; fi
  [[ "$marker" == "$token $folder" ]] && echo "$path"
  return 0
}

# Whether process `pid`, recorded as running `program`, is one this FOLDER's start started.
is_own_process() {  # PID STARTED BOOT PROGRAM RUNTIME
  local pid="$1" started="$2" boot="$3" program="$4" runtime="$5"
  [[ "$pid" =~ ^[0-9]+$ && -n "$started" && "$boot" == "$(boot_id)" && "$(start_time "$pid")" == "$started" ]] || return 1
  [[ " $SERVER_PROGRAMS " == *" $(basename "$program") "* && "$(readlink "/proc/$pid/exe" 2>/dev/null)" == "$program" ]] || return 1
  tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$runtime"
}

# The recorded processes that are still the ones start started.
own_pids() {
  local pid started boot program runtime
  runtime="$(own_runtime)"
  [[ -n "$runtime" && -f "$folder/pids" ]] || return 0
  while read -r pid started boot program; do
    if is_own_process "$pid" "$started" "$boot" "$program" "$runtime"; then echo "$pid"; fi
  done <"$folder/pids"
}

stop_server() {
  local pid own runtime path
  [[ -d "$folder" ]] || return 0
  if [[ -z "$(folder_token)" ]]; then
    echo "audio-server: leaving $folder alone: it holds no $MARKER, so this script did not make it" >&2
    return 0
  fi
  own="$(own_pids)"
  for pid in $own; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    local alive=0
    for pid in $own; do running "$pid" && alive=1; done
    [[ "$alive" == "0" ]] && break
    sleep 0.1
  done
  # Only those that are still the same processes: a PID freed in the meantime may be reused.
  for pid in $(own_pids); do kill -KILL "$pid" 2>/dev/null || true; done
  if [[ -f "$folder/runtime-folder" ]]; then
    runtime="$(own_runtime)"
    if [[ -n "$runtime" ]]; then
      rm -rf "$runtime"
    else
      read -r path _ <"$folder/runtime-folder" || true
      echo "audio-server: leaving ${path:-the recorded runtime folder} and the processes recorded in $folder alone: not a runtime folder this script made for $folder" >&2
    fi
  fi
  rm -f "$folder/pids" "$folder/runtime-folder" "$folder/environment"
}

case "$action" in
  stop)
    if [[ -d "$folder" ]]; then folder="$(cd "$folder" && pwd -P)"; fi
    stop_server
    exit 0 ;;
  start) ;;
  *) usage ;;
esac

for tool in pipewire wireplumber pipewire-pulse pw-cli; do
  command -v "$tool" >/dev/null 2>&1 || { echo "audio-server: $tool is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
done
if [[ -e "$folder" && ! -d "$folder" ]]; then
  echo "audio-server: $folder is not a folder" >&2
  exit 1
fi
mkdir -p "$folder"
folder="$(cd "$folder" && pwd -P)"
if [[ -z "$(folder_token)" ]]; then
  if [[ -n "$(ls -A "$folder")" ]]; then
    echo "audio-server: $folder already holds files that this script did not make (it has no $MARKER); give a new or empty folder" >&2
    exit 1
  fi
  new_token >"$folder/$MARKER"
fi
# A server left by an earlier run that did not stop it is stopped first.
stop_server
# Its configuration and state are made afresh, but only over folders that it made itself.
for made in config state; do
  if [[ -e "$folder/$made" || -L "$folder/$made" ]]; then
    if ! made_here "$made"; then
      echo "audio-server: leaving $folder/$made alone: it is not one this script made; remove it or give another folder" >&2
      exit 1
    fi
    rm -rf "${folder:?}/$made"
  fi
  mkdir "$folder/$made"
  folder_token >"$folder/$made/$MARKER"
done
config="$folder/config"
state="$folder/state"
mkdir -p "$config/pipewire/pipewire.conf.d" "$config/wireplumber/main.lua.d" "$config/wireplumber/bluetooth.lua.d" \
         "$config/wireplumber/wireplumber.conf.d"
# Sockets live in the runtime folder, whose path must stay short (a socket's path is at most 107
# bytes), so it is made under /tmp rather than in FOLDER.
runtime="$(mktemp -d /tmp/zentavo-audio.XXXXXX)"
chmod 700 "$runtime"
# Its marker names FOLDER and a token also kept in FOLDER's records: stop then knows that the
# folder is still this one, and that it belongs to this FOLDER rather than to another server's.
token="$(new_token)"
echo "$token $folder" >"$runtime/$MARKER"
echo "$runtime $token" >"$folder/runtime-folder"
: >"$folder/pids"
trap 'status=$?; if [[ $status -ne 0 ]]; then stop_server; fi' EXIT

# Sinks are null sinks; the microphones are test sources that hear a quiet tone, and say what a
# sound card's microphone says of itself (its API and bus), so that they count as hardware.
device() {  # FACTORY NAME DESCRIPTION CLASS PRIORITY EXTRA
  printf '  { factory = adapter args = { factory.name = %s node.name = "%s" node.description = "%s"\n' "$1" "$2" "$3"
  printf '      media.class = "%s" priority.session = %s priority.driver = %s %s object.linger = true } }\n' "$4" "$5" "$5" "$6"
}
{
  echo "context.spa-libs = { audiotestsrc = audiotestsrc/libspa-audiotestsrc }"
  echo "context.objects = ["
  device support.null-audio-sink test-speakers "Test Speakers" Audio/Sink 2000 "audio.position = [ FL FR ] monitor.channel-volumes = true"
  device audiotestsrc test-builtin-mic "Built-in Microphone" Audio/Source 2000 "live = true volume = 0.05 audio.position = [ MONO ] device.api = alsa device.bus = pci"
  device audiotestsrc test-usb-mic "USB Microphone" Audio/Source 1500 "live = true volume = 0.05 audio.position = [ MONO ] device.api = alsa device.bus = usb"
  device support.null-audio-sink test-loopback "Test Loopback" Audio/Sink 1000 "audio.position = [ FL FR ] monitor.channel-volumes = true"
  echo "]"
} >"$config/pipewire/pipewire.conf.d/50-zentavo-test-devices.conf"
# WirePlumber 0.4 reads Lua fragments, 0.5 SPA-JSON ones; each ignores the other's.
printf 'alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n' \
  >"$config/wireplumber/main.lua.d/60-zentavo-private-server.lua"
printf 'bluez_monitor.enabled = false\n' >"$config/wireplumber/bluetooth.lua.d/60-zentavo-private-server.lua"
printf 'wireplumber.profiles = {\n  main = {\n    monitor.alsa = disabled\n    monitor.alsa-midi = disabled\n    monitor.bluez = disabled\n    monitor.bluez-midi = disabled\n    monitor.v4l2 = disabled\n    monitor.libcamera = disabled\n  }\n}\n' \
  >"$config/wireplumber/wireplumber.conf.d/60-zentavo-private-server.conf"

export XDG_RUNTIME_DIR="$runtime" XDG_CONFIG_HOME="$config" XDG_STATE_HOME="$state"
unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR PULSE_SERVER
# The session bus named in the environment is used only when it answers: an address left from an
# earlier run (its bus long gone) would leave WirePlumber and pipewire-pulse without one.
bus_answers() {
  timeout 3 dbus-send --session --dest=org.freedesktop.DBus --type=method_call --print-reply \
    /org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1
}
if [[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && ! bus_answers; then
  echo "audio-server: the session bus $DBUS_SESSION_BUS_ADDRESS does not answer; starting one of its own" >&2
  unset DBUS_SESSION_BUS_ADDRESS
fi
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  command -v dbus-daemon >/dev/null 2>&1 || { echo "audio-server: dbus-daemon is not installed" >&2; exit 1; }
  bus="$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 --address="unix:path=$runtime/bus")"
  export DBUS_SESSION_BUS_ADDRESS="$(sed -n 1p <<<"$bus")"
  record_pid "$(sed -n 2p <<<"$bus")" "$(program_of dbus-daemon)"
fi

launch() {  # NAME COMMAND...: starts it in the background with its output in FOLDER/NAME.log
  local name="$1"
  shift
  "$@" >"$folder/$name.log" 2>&1 </dev/null &
  record_pid "$!" "$(program_of "$1")"
}
wait_for() {  # DESCRIPTION CONDITION...
  local what="$1"
  shift
  local pid
  for _ in $(seq $((READY_TIMEOUT_SECONDS * 10))); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    while read -r pid _; do
      if ! running "$pid"; then
        echo "audio-server: a process it started (pid $pid) ended before $what; see the logs in $folder" >&2
        exit 1
      fi
    done <"$folder/pids"
    sleep 0.1
  done
  echo "audio-server: $what did not happen within $READY_TIMEOUT_SECONDS s; see the logs in $folder" >&2
  exit 1
}
# The defaults are configured as a user would (wpctl set-default writes the same), so that every
# session manager version ends up with the same ones; then the effective defaults are awaited.
configure_default() {  # KIND NODE
  pw-metadata -n default 0 "default.configured.audio.$1" "{ \"name\": \"$2\" }" Spa:String:JSON >/dev/null 2>&1
}
default_is() {  # KIND NODE
  pw-metadata -n default 0 "default.audio.$1" 2>/dev/null | grep -q "\"$2\""
}
defaults_set() {
  default_is sink test-speakers && default_is source test-builtin-mic && return 0
  configure_default sink test-speakers
  configure_default source test-builtin-mic
  return 1
}

launch pipewire pipewire
wait_for "the PipeWire server's start" test -S "$runtime/pipewire-0"
launch wireplumber wireplumber
launch pipewire-pulse pipewire-pulse
wait_for "WirePlumber's choice of the default devices" defaults_set
wait_for "pipewire-pulse's start" test -S "$runtime/pulse/native"

# export lines with single-quoted values ('\'' for a quote): `. FOLDER/environment` gives them to
# every program started after it, and programs read them back without a shell.
quoted() { local value="$1"; printf "'%s'" "${value//\'/\'\\\'\'}"; }
{
  echo "export XDG_RUNTIME_DIR=$(quoted "$runtime")"
  echo "export PULSE_SERVER=$(quoted "unix:$runtime/pulse/native")"
  echo "export DBUS_SESSION_BUS_ADDRESS=$(quoted "$DBUS_SESSION_BUS_ADDRESS")"
} >"$folder/environment"
cat "$folder/environment"
