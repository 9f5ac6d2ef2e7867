#!/usr/bin/env bash
# Installs BUILD into a fresh prefix under WORK, builds the host project beside this script
# against it (find_package, and the C program again with pkg-config's flags alone), and runs both
# hosts on a fresh simulated machine.
#   run.sh BUILD WORK VERSION
set -euo pipefail
build="$1" work="$2" version="$3"
here="$(cd "$(dirname "$0")" && pwd)"
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null

cmake -S "$here" -B "$work/host" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/host" >/dev/null

pc="$(find "$work/prefix" -name zentavo-client.pc)"
export PKG_CONFIG_PATH="$(dirname "$pc")"
helpers="$(pkg-config --variable=helperdir zentavo-client)"
test -x "$helpers/ZentavoAecHelper" && test -x "$helpers/ZentavoMicHelper"
# shellcheck disable=SC2046 # pkg-config's words are separate arguments
# Compiled as C, linked by the C++ driver: the library needs the C++ runtime (libstdc++ or libc++).
c++ -x c -std=c11 "$here/guide_host.c" -x none -o "$work/host/pkg-config-host" $(pkg-config --cflags --libs zentavo-client) -lm

export XDG_STATE_HOME="$work/state" ZENTAVO_AUDIO_BACKEND=simulated
unset ZENTAVO_AUDIO_SIM ZENTAVO_AUDIO_SIM_LOG
"$work/host/guide-host" "$version"
"$work/host/guide-host-c"
"$work/host/pkg-config-host"
