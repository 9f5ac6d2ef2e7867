#!/usr/bin/env bash
# Compiles every source of ZentavoMicHelper for macOS with the CoreAudio backend, the protocol
# library, and the client library for host applications (its C interface also from C and as the
# clang module Swift imports), for x86-64 and arm64 with macOS 12.0 as the oldest system, against
# a macOS SDK, with every warning an error
# (unguarded use of newer APIs included). It proves that the helper compiles for its target
# platform; only a Mac can show that it links, starts and hears a real tap.
#
#   scripts/check-macos.sh SDK_DIR
#
# SDK_DIR is a macOS SDK (usr/include, System/Library/Frameworks), or a checkout of the public
# repository mitchellh/zig-build-macos-sdk (include/, Frameworks/), which is laid out as an SDK
# in a scratch folder. Nothing of the SDK enters this repository.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $# -ne 1 || ! -d "$1" ]]; then
  cat >&2 <<'USAGE'
usage: scripts/check-macos.sh SDK_DIR
  SDK_DIR: a macOS SDK with the process-tap headers (macOS 14.2 or later: CoreAudio with
  AudioHardwareTapping.h and CATapDescription.h, Foundation, libc++), for example Xcode's
  (xcrun --show-sdk-path), or the files of the public repository mitchellh/zig-build-macos-sdk
  (its include/ and Frameworks/ are laid out as an SDK here).
USAGE
  exit 2
fi
given="$(cd "$1" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

sdk="$given"
if [[ ! -d "$given/usr/include" && -d "$given/include" && -d "$given/Frameworks" ]]; then
  sdk="$scratch/MacOSX.sdk"
  mkdir -p "$sdk/usr" "$sdk/System/Library"
  ln -s "$given/include" "$sdk/usr/include"
  ln -s "$given/Frameworks" "$sdk/System/Library/Frameworks"
fi
if [[ ! -f "$sdk/System/Library/Frameworks/CoreAudio.framework/Headers/CATapDescription.h" ]]; then
  echo "check-macos: $given has no CoreAudio CATapDescription.h: not a macOS 14.2 SDK or later" >&2
  exit 2
fi

# The header-only JSON library from this machine, alone in an include folder of its own (the SDK
# stands in for every other system header).
json_header="$(echo '#include <nlohmann/json.hpp>' | c++ -x c++ -E -H - 2>&1 >/dev/null | sed -n 's/^\. //p' | head -n 1)"
[[ -n "$json_header" ]] || { echo "check-macos: nlohmann-json is not installed (run scripts/setup.sh)" >&2; exit 2; }
mkdir -p "$scratch/include"
ln -s "$(dirname "$json_header")" "$scratch/include/nlohmann"

if command -v clang++ >/dev/null 2>&1; then
  clang=clang++
else
  clang="clang++-$(compgen -c clang++- | sed -n 's/^clang++-\([0-9][0-9]*\)$/\1/p' | sort -rn | head -n 1)"
fi

sources=(mic-helper/main/*/*.cpp mic-helper/platform/AudioHardware.cpp mic-helper/platform/coreaudio/*.cpp
         mic-helper/platform/coreaudio/*.mm protocol/src/*.cpp client/src/*.cpp client/src/c/*.cpp)
common=(-isysroot "$sdk" -stdlib=libc++ -std=c++20 -fblocks -Wall -Wextra -Wpedantic -Werror
        -Wunguarded-availability-new -I mic-helper/main/front-end -I mic-helper/main/devices
        -I mic-helper/main/capture -I mic-helper/platform
        -I mic-helper/platform/coreaudio -I protocol/include -I client/include -I client/src
        -DZENTAVO_INSTALLED_HELPER_FOLDER=\"/usr/local/libexec/zentavo\"
        -DZENTAVO_HELPERS_FROM_LIBRARY=\"../libexec/zentavo\" -DZENTAVO_HELPERS_FROM_PROGRAMS=\"../libexec/zentavo\"
        -isystem "$scratch/include" -c)
failed=0
for target in x86_64-apple-macos12.0 arm64-apple-macos12.0; do
  compiled=0
  for source in "${sources[@]}"; do
    language=(-x c++)
    [[ "$source" == *.mm ]] && language=(-x objective-c++ -fobjc-arc)
    if "$clang" -target "$target" "${language[@]}" "${common[@]}" "$source" -o "$scratch/object.o"; then
      compiled=$((compiled + 1))
    else
      echo "check-macos: $source does not compile for $target" >&2
      failed=1
    fi
  done
  # The C interface as C hosts and Swift see it: a C translation unit (as the CMake package
  # builds one, with its helper folder), and the module the module map describes (Swift imports
  # the same clang module).
  printf '#include <zentavo/client/zentavo_client.h>\nint main(void) { return zentavo_status_name(ZENTAVO_OK) == 0; }\n' \
    >"$scratch/c_host.c"
  printf '@import ZentavoClient;\nint main(void) { return zentavo_status_name(ZENTAVO_OK) == 0; }\n' >"$scratch/module_host.m"
  if "${clang%++}" -target "$target" -isysroot "$sdk" -std=c11 -Wall -Wextra -Wpedantic -Werror -I client/include \
       -DZENTAVO_PACKAGE_HELPER_FOLDER=\"/opt/zentavo/libexec/zentavo\" -c "$scratch/c_host.c" -o "$scratch/c_host.o" &&
     mkdir -p "$scratch/module" &&
     cp client/include/zentavo/client/zentavo_client.h client/include/zentavo/client/PackageHelperFolder.h "$scratch/module/" &&
     sed 's/@ZENTAVO_CXX_RUNTIME@/c++/' client/module.modulemap.in >"$scratch/module/module.modulemap" &&
     "${clang%++}" -target "$target" -isysroot "$sdk" -fmodules -fmodules-cache-path="$scratch/modules" -Werror \
       -fmodule-map-file="$scratch/module/module.modulemap" -c "$scratch/module_host.m" -o "$scratch/module_host.o"; then
    echo "check-macos: the C interface compiles from C and imports as the module ZentavoClient for $target"
  else
    echo "check-macos: the C interface does not compile from C or as a module for $target" >&2
    failed=1
  fi
  kind=""
  if command -v file >/dev/null 2>&1 && [[ -f "$scratch/object.o" ]]; then kind=" ($(file -b "$scratch/object.o" | cut -d, -f1))"; fi
  echo "check-macos: $compiled of ${#sources[@]} sources compiled for $target$kind"
done
exit "$failed"
