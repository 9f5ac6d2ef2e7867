#!/usr/bin/env bash
# Builds the project for macOS here, on Linux, and links it: abseil 20240722.0 and
# webrtc-audio-processing 2.1 from their pinned sources (scripts/webrtc-audio-processing.sh
# --cross), then the whole project configured for Apple (the CoreAudio backend) for arm64 and
# x86-64 with macOS 12.0 as the oldest system, warnings as errors, with clang and lld's Mach-O
# linker against the macOS SDK's frameworks. The linked helpers are then checked
# (scripts/check-macos-binaries.sh): architecture, minimum system, no strong import newer than 12.0.
#
#   scripts/cross-macos.sh [SDK_DIR]
#
# SDK_DIR is a macOS SDK (usr/include, System/Library/Frameworks), or a checkout of the public
# repository mitchellh/zig-build-macos-sdk (include/, Frameworks/, lib/). It is copied into
# ${XDG_CACHE_HOME:-~/.cache}/zentavo/macos-sdk, laid out as an SDK, and later runs (and the test
# command) use that copy when no SDK_DIR is given; ZENTAVO_MACOS_SDK may name one too.
#
# An SDK copy without the C and C++ runtime's link stubs (libSystem, libc++) gets stand-ins made
# from the symbols the helpers import that no framework of the SDK exports: each helper is first
# linked with those left to the loader, then each left-over name is looked up
# (scripts/macos-runtime-origins.sh): one a header of the SDK declares, one the compiler emits, or
# the compiler runtime's availability check (libclang_rt.osx.a, which a Mac link adds and Debian
# does not ship) goes into the stand-ins; any other name, such as a Linux-only call, stops the
# build with one line naming it, as does one that looks like a framework's. The helpers are then
# linked again against the stand-ins. That proves every framework symbol resolves against the SDK
# and every runtime name is one a Mac has; it does not prove the runtime's own behaviour. Where
# each runtime symbol comes from is written to build-macos/ARCH/runtime-origins.txt and summed up.
#
# ZENTAVO_JOBS (a positive integer, default: nproc) limits the project build's parallel jobs; the
# pinned libraries' build (scripts/webrtc-audio-processing.sh) sizes its own.
#
# The tools (which need libsndfile, not built for macOS here), the benchmarks and the tests are
# not part of the cross-build; the client library and the protocol library are.
# Output: build-macos/ARCH/bin. Exit status 0 when everything built, linked and passed the checks.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
say() { echo "cross-macos: $*" >&2; }

cache="${XDG_CACHE_HOME:-$HOME/.cache}/zentavo"
sdk="$cache/macos-sdk/MacOSX.sdk"
given="${1:-${ZENTAVO_MACOS_SDK:-}}"
if [[ $# -gt 1 || "$given" == -* ]]; then
  echo "usage: scripts/cross-macos.sh [SDK_DIR]" >&2
  exit 2
fi

# The SDK, copied and laid out in the cache.
if [[ -n "$given" ]]; then
  [[ -d "$given" ]] || { say "$given is not a folder"; exit 2; }
  given="$(cd "$given" && pwd)"
  if [[ "$given" != "$sdk" ]]; then
    rm -rf "$sdk.new"
    mkdir -p "$sdk.new/usr" "$sdk.new/System/Library"
    if [[ -d "$given/usr/include" ]]; then
      cp -R "$given/." "$sdk.new/"
    elif [[ -d "$given/include" && -d "$given/Frameworks" ]]; then
      cp -R "$given/include" "$sdk.new/usr/include"
      cp -R "$given/Frameworks" "$sdk.new/System/Library/Frameworks"
      if [[ -d "$given/lib" ]]; then cp -R "$given/lib" "$sdk.new/usr/lib"; else mkdir "$sdk.new/usr/lib"; fi
    else
      say "$given is neither an SDK (usr/include) nor the zig-build-macos-sdk layout (include/, Frameworks/)"
      exit 2
    fi
    rm -rf "$sdk"
    mv "$sdk.new" "$sdk"
  fi
fi
if [[ ! -f "$sdk/System/Library/Frameworks/CoreAudio.framework/Headers/CATapDescription.h" ]]; then
  say "no macOS SDK with the process-tap headers (14.2 or later) given or cached; see docs/macos.md"
  exit 2
fi
# The SDK's version, for the binaries' build-version command: the newest macOS its headers know.
if [[ ! -f "$sdk/SDKSettings.json" ]]; then
  version="$(grep -o 'MAC_OS_VERSION_[0-9]*_[0-9]*' "$sdk/usr/include/AvailabilityVersions.h" |
             sed 's/MAC_OS_VERSION_//; s/_/./' | sort -t. -k1,1n -k2,2n | tail -n 1)"
  printf '{"Version": "%s", "MaximumDeploymentTarget": "%s.99", "CanonicalName": "macosx%s", "DisplayName": "macOS %s"}\n' \
    "$version" "$version" "$version" "$version" >"$sdk/SDKSettings.json"
fi

command -v clang >/dev/null 2>&1 || { say "clang is not installed (Debian: clang lld llvm)"; exit 2; }
# Debian keeps lld's Mach-O linker in LLVM's own folder, beside clang.
llvm_bin="$(dirname "$(readlink -f "$(command -v clang)")")"
export PATH="$PATH:$llvm_bin"
for tool in clang++ ld64.lld llvm-ar llvm-ranlib llvm-nm llvm-objdump llvm-install-name-tool llvm-cxxfilt cmake meson ninja pkg-config git; do
  command -v "$tool" >/dev/null 2>&1 ||
    { say "$tool is not installed (Debian: clang lld llvm cmake meson ninja-build pkg-config git)"; exit 2; }
done

# The header-only JSON library of this machine, alone in an include folder (the SDK stands in for
# every other system header), with a CMake package of its own pointing there.
json_header="$(echo '#include <nlohmann/json.hpp>' | c++ -x c++ -E -H - 2>&1 >/dev/null | sed -n 's/^\. //p' | head -n 1)"
[[ -n "$json_header" ]] || { say "nlohmann-json is not installed (run scripts/setup.sh)"; exit 2; }
json_version="$(sed -n 's/^#define NLOHMANN_JSON_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)/\2/p' \
                "$(dirname "$json_header")/detail/abi_macros.hpp" "$json_header" 2>/dev/null | head -n 3 | paste -sd.)"
deps="$cache/macos-cross/deps"
mkdir -p "$deps/include" "$deps/nlohmann_json"
ln -sfn "$(dirname "$json_header")" "$deps/include/nlohmann"
cat >"$deps/nlohmann_json/nlohmann_jsonConfig.cmake" <<EOF
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$deps/include")
EOF
cat >"$deps/nlohmann_json/nlohmann_jsonConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION "${json_version:-3.11.0}")
set(PACKAGE_VERSION_COMPATIBLE TRUE)
EOF

# nproc counts the processors this process may run on (its CPU affinity), not all of them.
jobs="${ZENTAVO_JOBS:-$(nproc 2>/dev/null || echo 2)}"
if [[ ! "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  say "ZENTAVO_JOBS must be a positive integer, not '$jobs'"
  exit 2
fi
# The runtime's link stubs: the SDK's own where it has them, else stand-ins (see above).
have_runtime=0
[[ -f "$sdk/usr/lib/libSystem.tbd" || -f "$sdk/usr/lib/libSystem.B.tbd" ]] && have_runtime=1

# write_stub FILE INSTALL_NAME ARCH SYMBOL...: a text-based stub exporting the symbols.
write_stub() {
  local file="$1" install_name="$2" arch="$3"
  shift 3
  {
    echo "--- !tapi-tbd"
    echo "tbd-version:     4"
    echo "targets:         [ $arch-macos ]"
    echo "install-name:    '$install_name'"
    echo "exports:"
    echo "  - targets:         [ $arch-macos ]"
    echo "    symbols:         [ $(printf "'%s', " "$@" | sed 's/, $//') ]"
    echo "..."
  } >"$file"
}

failed=0
binaries=()
for arch in arm64 x86_64; do
  triple="$arch-apple-macos12.0"
  name="macos12.0-$arch"
  work="$cache/macos-cross/$arch"
  stubs="$work/runtime-stubs"
  mkdir -p "$work" "$stubs"
  if [[ "$have_runtime" == "0" ]]; then
    # To begin with, only what the loader itself needs: enough for the compilers' checks.
    write_stub "$stubs/libSystem.tbd" /usr/lib/libSystem.B.dylib "$arch" dyld_stub_binder
    write_stub "$stubs/libc++.tbd" /usr/lib/libc++.1.dylib "$arch" dyld_stub_binder
  fi
  flags="-target $triple -isysroot $sdk"
  cat >"$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR $arch)
set(CMAKE_OSX_ARCHITECTURES $arch)
set(CMAKE_OSX_DEPLOYMENT_TARGET 12.0)
set(CMAKE_OSX_SYSROOT "$sdk")
set(CMAKE_C_COMPILER "$(command -v clang)")
set(CMAKE_CXX_COMPILER "$(command -v clang++)")
set(CMAKE_OBJCXX_COMPILER "$(command -v clang++)")
set(CMAKE_C_COMPILER_TARGET $triple)
set(CMAKE_CXX_COMPILER_TARGET $triple)
set(CMAKE_OBJCXX_COMPILER_TARGET $triple)
set(CMAKE_AR "$(command -v llvm-ar)")
set(CMAKE_RANLIB "$(command -v llvm-ranlib)")
set(CMAKE_INSTALL_NAME_TOOL "$(command -v llvm-install-name-tool)")
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_OBJCXX_FLAGS_INIT "-stdlib=libc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -L$stubs")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -L$stubs")
# The checks compile without linking: what they would link against is what is being proved.
# Libraries, headers and packages come from the SDK and the pinned libraries' prefix alone
# (CMAKE_FIND_ROOT_PATH), never from this machine.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
  meson_cpu="$arch"
  meson_family="$arch"
  [[ "$arch" == "arm64" ]] && meson_family=aarch64
  cat >"$work/cross.ini" <<EOF
[binaries]
c = 'clang'
cpp = 'clang++'
objc = 'clang'
objcpp = 'clang++'
ar = '$(command -v llvm-ar)'
strip = '$(command -v llvm-strip || echo strip)'
pkgconfig = 'pkg-config'

[built-in options]
c_args = [$(printf "'%s', " $flags)'-mmacosx-version-min=12.0']
cpp_args = [$(printf "'%s', " $flags)'-mmacosx-version-min=12.0', '-stdlib=libc++']
c_link_args = [$(printf "'%s', " $flags)'-fuse-ld=lld', '-L$stubs']
cpp_link_args = [$(printf "'%s', " $flags)'-fuse-ld=lld', '-L$stubs', '-stdlib=libc++']

[host_machine]
system = 'darwin'
cpu_family = '$meson_family'
cpu = '$meson_cpu'
endian = 'little'
EOF

  say "$arch: abseil and webrtc-audio-processing from their pinned sources"
  prefix="$(bash scripts/webrtc-audio-processing.sh --cross "$name" "$work/toolchain.cmake" "$work/cross.ini")"

  build="$root/build-macos/$arch"
  configure() {
    PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH="" \
      cmake -S "$root" -B "$build" -G Ninja --log-level=WARNING -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DZENTAVO_WERROR=ON -DZENTAVO_BUILD_TOOLS=OFF -DZENTAVO_BUILD_BENCHMARKS=OFF \
        -DZENTAVO_BUILD_TESTS=OFF -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_ROOT_PATH="$sdk;$prefix" \
        -Dnlohmann_json_DIR="$deps/nlohmann_json" "$@" >/dev/null
  }
  helpers=("$build/bin/ZentavoAecHelper" "$build/bin/ZentavoMicHelper")
  if [[ "$have_runtime" == "0" ]]; then
    # First link: what no framework exports is left to the loader, and so shows what the runtime
    # must export.
    configure -DCMAKE_EXE_LINKER_FLAGS="-fuse-ld=lld -L$stubs -Wl,-undefined,dynamic_lookup"
    say "$arch: building the project (first link)"
    ninja -C "$build" -j "$jobs" >"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; say "$arch: the build failed"; exit 1; }
    llvm-nm -m -u "${helpers[@]}" | grep -F '(dynamically looked up)' | awk '{ print $3 }' | sort -u >"$work/runtime-symbols"
    if grep -E '^_(kAudio|Audio|CF|kCF|NS|CA|OBJC_|objc_)' "$work/runtime-symbols" >"$work/unresolved"; then
      say "$arch: framework symbols that the SDK does not export: $(tr '\n' ' ' <"$work/unresolved")"
      exit 1
    fi
    # Only names a Mac has enter the stand-ins: each one's origin, or one line per refused name.
    origins="$build/runtime-origins.txt"
    if ! bash scripts/macos-runtime-origins.sh "$sdk" "$arch" "$work/runtime-symbols" >"$origins" 2>"$work/refused"; then
      while IFS= read -r refused; do say "$arch: $refused"; done <"$work/refused"
      exit 1
    fi
    mapfile -t cxx < <(awk -F '\t' '$2 == "libc++" { print $1 }' "$origins")
    mapfile -t system < <(awk -F '\t' '$2 == "libSystem" { print $1 }' "$origins")
    write_stub "$stubs/libSystem.tbd" /usr/lib/libSystem.B.dylib "$arch" dyld_stub_binder ${system[@]+"${system[@]}"}
    write_stub "$stubs/libc++.tbd" /usr/lib/libc++.1.dylib "$arch" ${cxx[@]+"${cxx[@]}"}
    say "$arch: the SDK has no C or C++ runtime stubs; stand-ins export the ${#system[@]} libSystem and ${#cxx[@]} libc++ symbols the helpers import, each one a Mac has (this proves the names, not the runtime's behaviour):"
    say "$arch:   libSystem, declared in the SDK's headers: $(sed -n 's/^[^\t]*\tlibSystem\tdeclared in //p' "$origins" | sort | uniq -c | awk '{ printf "%s%s %d", sep, $2, $1; sep = ", " }')"
    say "$arch:   emitted by the compiler: $(awk -F '\t' '$3 ~ /^emitted/ { printf "%s (%s) ", $1, $2 }' "$origins")"
    say "$arch:   libc++: $(grep -c 'C++ standard library' "$origins" || true) of the C++ standard library, $(grep -c 'C++ ABI' "$origins" || true) of the C++ ABI (c++/v1/cxxabi.h)"
    while IFS=$'\t' read -r symbol _ origin; do say "$arch:   $symbol: $origin"; done < <(grep 'compiler runtime' "$origins" || true)
    say "$arch:   each symbol's origin: $origins"
  fi
  configure -DCMAKE_EXE_LINKER_FLAGS="-fuse-ld=lld -L$stubs"
  say "$arch: building the project"
  ninja -C "$build" -j "$jobs" >"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; say "$arch: the build failed"; exit 1; }
  for library in libzentavo_client.a libzentavo_protocol.a; do
    found="$(find "$build" -name "$library" | head -n 1)"
    [[ -n "$found" ]] || { say "$arch: $library was not built"; failed=1; }
  done
  binaries+=("${helpers[@]}")
done

bash scripts/check-macos-binaries.sh "$sdk" "${binaries[@]}" || failed=1

# The check must be able to fail: a program that imports the tap description class strongly, as
# the device helper once did, is refused.
control="$cache/macos-cross/strong-import"
mkdir -p "$control"
cat >"$control/strong-import.m" <<'EOF'
#import <CoreAudio/CATapDescription.h>
int main(void) { return [[CATapDescription alloc] init] == nil; }
EOF
if clang -target arm64-apple-macos12.0 -isysroot "$sdk" -fobjc-arc -fuse-ld=lld -L "$cache/macos-cross/arm64/runtime-stubs" \
     -framework Foundation -framework CoreAudio -lobjc -Wl,-undefined,dynamic_lookup \
     "$control/strong-import.m" -o "$control/strong-import" 2>"$control/link.log" &&
   ! bash scripts/check-macos-binaries.sh "$sdk" "$control/strong-import" >/dev/null 2>&1; then
  say "the binary check refuses a program with a strong import newer than 12.0, as it must"
else
  say "the binary check did not refuse a program with a strong import newer than 12.0"
  failed=1
fi
exit "$failed"
