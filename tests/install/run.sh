#!/usr/bin/env bash
# Installs BUILD into a fresh prefix under WORK and builds the hosts beside this script against it:
# with find_package, and with pkg-config's flags alone (C++ with zentavo-client, C with
# zentavo-client-c, each built by its own language's driver with no standard chosen, so the flags
# must carry what the library needs), and a Swift host when swiftc is there. Only the bundle-like
# CMake host has the helpers beside it; the others must find them in the installation. All run on
# a simulated machine made by the installed zentavo-sim-machine.
#   run.sh BUILD WORK VERSION
set -euo pipefail
build="$1" work="$2" version="$3"
here="$(cd "$(dirname "$0")" && pwd)"
rm -rf "$work"
mkdir -p "$work/bare"
cmake --install "$build" --prefix "$work/prefix" >/dev/null

cmake -S "$here" -B "$work/host" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/host" >/dev/null

pc="$(find "$work/prefix" -name zentavo-client.pc)"
export PKG_CONFIG_PATH="$(dirname "$pc")"
helpers="$(pkg-config --variable=helperdir zentavo-client)"
test -x "$helpers/ZentavoAecHelper" && test -x "$helpers/ZentavoMicHelper"
# shellcheck disable=SC2046 # pkg-config's words are separate arguments
c++ "$here/guide_host.cpp" -o "$work/bare/pkg-config-host" $(pkg-config --cflags --libs zentavo-client)
# shellcheck disable=SC2046
cc "$here/guide_host.c" -o "$work/bare/pkg-config-host-c" $(pkg-config --cflags --libs zentavo-client-c)

unset ZENTAVO_AUDIO_SIM_LOG ZENTAVO_AUDIO_BACKEND
export ZENTAVO_AUDIO_SIM="$work/machine.json"
"$work/prefix/bin/zentavo-sim-machine" init "$ZENTAVO_AUDIO_SIM"
"$work/host/guide-host" "$version"
"$work/host/bare/guide-host-c"
"$work/bare/pkg-config-host" "$version"
"$work/bare/pkg-config-host-c"

if command -v swiftc >/dev/null 2>&1; then
  swiftc -I "$work/prefix/include/zentavo/client" -L "$(pkg-config --variable=libdir zentavo-client)" \
    "$here/guide_host.swift" -o "$work/bare/swift-host"
  "$work/bare/swift-host"
else
  echo "installed package: no swiftc here, the Swift host was not built (skipped)"
fi
