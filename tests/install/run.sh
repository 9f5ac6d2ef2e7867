#!/usr/bin/env bash
# Installs BUILD into a fresh prefix under WORK and builds the hosts beside this script against it:
# with find_package, and with pkg-config's flags alone (C++ with zentavo-client, C with
# zentavo-client-c, each built by its own language's driver with no standard chosen, so the flags
# must carry what the library needs), and a Swift host when swiftc is there. Only the bundle-like
# CMake host has the helpers beside it; the C host of the CMake build, in a folder of its own,
# finds them through the package's helper folder, and the hosts of pkg-config's flags are
# installed in the prefix's bin, where they find them as an installation lays them out. Then the
# prefix is moved, and the installed hosts run again from there. Nothing installed is rewritten:
# the installed library is the build's. All run on a simulated machine made by the installed
# zentavo-sim-machine.
#   run.sh BUILD WORK VERSION
set -euo pipefail
build="$1" work="$2" version="$3"
here="$(cd "$(dirname "$0")" && pwd)"
rm -rf "$work"
mkdir -p "$work/bare"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
built_library="$(find "$build" -name libzentavo_client.a -not -path "*/installed-package/*" | head -n 1)"
cmp "$built_library" "$(find "$work/prefix" -name libzentavo_client.a)"

cmake -S "$here" -B "$work/host" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/host" >/dev/null

pc="$(find "$work/prefix" -name zentavo-client.pc)"
export PKG_CONFIG_PATH="$(dirname "$pc")"
helpers="$(pkg-config --variable=helperdir zentavo-client)"
test -x "$helpers/ZentavoAecHelper" && test -x "$helpers/ZentavoMicHelper"
# shellcheck disable=SC2046 # pkg-config's words are separate arguments
c++ "$here/guide_host.cpp" -o "$work/prefix/bin/pkg-config-host" $(pkg-config --cflags --libs zentavo-client)
# shellcheck disable=SC2046
cc "$here/guide_host.c" -o "$work/prefix/bin/pkg-config-host-c" $(pkg-config --cflags --libs zentavo-client-c)

unset ZENTAVO_AUDIO_SIM_LOG ZENTAVO_AUDIO_BACKEND
export ZENTAVO_AUDIO_SIM="$work/machine.json"
"$work/prefix/bin/zentavo-sim-machine" init "$ZENTAVO_AUDIO_SIM"
"$work/host/guide-host" "$version"
"$work/host/bare/guide-host-c"
"$work/prefix/bin/pkg-config-host" "$version"
"$work/prefix/bin/pkg-config-host-c"

installed_hosts=(pkg-config-host pkg-config-host-c)
if command -v swiftc >/dev/null 2>&1; then
  swiftc -I "$work/prefix/include/zentavo/client" -L "$(pkg-config --variable=libdir zentavo-client)" \
    "$here/guide_host.swift" -o "$work/prefix/bin/swift-host"
  "$work/prefix/bin/swift-host"
  installed_hosts+=(swift-host)
else
  echo "installed package: no swiftc here, the Swift host was not built (skipped)"
fi

# The prefix moved elsewhere: its installed hosts still find its helpers.
mv "$work/prefix" "$work/moved-prefix"
for host in "${installed_hosts[@]}"; do
  "$work/moved-prefix/bin/$host" "$version"
done
