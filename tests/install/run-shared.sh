#!/usr/bin/env bash
# The client library built shared (BUILD_SHARED_LIBS), installed into a fresh prefix under WORK: a
# host installed in the prefix's bin (its library found at $ORIGIN/../lib) and a host outside
# the prefix (its library found through LD_LIBRARY_PATH, so that only the library can tell
# where the helpers are) run on a simulated machine, then again once the prefix is moved.
# Nothing installed is rewritten: the installed library is the build's. The build is configured
# as BUILD was (its compilers, build type and dependency prefix), without tests and tools.
#   run-shared.sh SOURCE BUILD WORK VERSION
set -euo pipefail
source_dir="$1" build="$2" work="$3" version="$4"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=../../scripts/jobs.sh
. "$source_dir/scripts/jobs.sh"
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -n 1; }
rm -rf "$work"
mkdir -p "$work/bare"
cmake -S "$source_dir" -B "$work/build" --log-level=WARNING -DBUILD_SHARED_LIBS=ON -DZENTAVO_BUILD_TESTS=OFF \
  -DZENTAVO_BUILD_TOOLS=OFF -DZENTAVO_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE="$(cached CMAKE_BUILD_TYPE)" \
  -DCMAKE_C_COMPILER="$(cached CMAKE_C_COMPILER)" -DCMAKE_CXX_COMPILER="$(cached CMAKE_CXX_COMPILER)" \
  -DCMAKE_PREFIX_PATH="$(cached CMAKE_PREFIX_PATH)" >/dev/null
cmake --build "$work/build" -j "$(build_jobs)" >/dev/null
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
library="$(find "$work/prefix" -name 'libzentavo_client.so*' -type f | head -n 1)"
cmp "$(find "$work/build" -name "$(basename "$library")" -type f | head -n 1)" "$library"

export PKG_CONFIG_PATH="$(dirname "$(find "$work/prefix" -name zentavo-client.pc)")"
# shellcheck disable=SC2046 # pkg-config's words are separate arguments
c++ "$here/guide_host.cpp" -o "$work/prefix/bin/shared-host" $(pkg-config --cflags --libs zentavo-client) \
  -Wl,-rpath,'$ORIGIN/../lib'
# shellcheck disable=SC2046
c++ "$here/guide_host.cpp" -o "$work/bare/shared-host" $(pkg-config --cflags --libs zentavo-client)

unset ZENTAVO_AUDIO_SIM_LOG ZENTAVO_AUDIO_BACKEND
export ZENTAVO_AUDIO_SIM="$work/machine.json"
"$work/prefix/bin/zentavo-sim-machine" init "$ZENTAVO_AUDIO_SIM"
libdir="$(pkg-config --variable=libdir zentavo-client)"
"$work/prefix/bin/shared-host" "$version"
LD_LIBRARY_PATH="$libdir" "$work/bare/shared-host" "$version"

mv "$work/prefix" "$work/moved-prefix"
"$work/moved-prefix/bin/shared-host" "$version"
LD_LIBRARY_PATH="${libdir/$work\/prefix/$work/moved-prefix}" "$work/bare/shared-host" "$version"
