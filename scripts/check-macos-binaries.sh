#!/usr/bin/env bash
# Checks linked macOS binaries: for each architecture in each binary, that it is built for macOS
# with 12.0 as its oldest system, and that no symbol it imports strongly is newer than macOS 12.0
# (such an import stops the loader on an older system before main runs: the helper would not
# start at all). Which symbols are newer is asked of the SDK's own declarations: each strongly
# imported symbol is named in a probe compiled for macOS 12.0, and clang says which of them are
# only available later (plus the few the SDK declares older than they are, listed below). A probe
# that does not compile fails the check: a strong import that no header of the SDK declares (a name
# no Mac exports, or one whose header the probe lacks) is named, and any other error is shown; only
# the names the compiler itself emits (the C++ runtime's, the double-underscore builtins, the
# loader's, and automatic reference counting's entry points) are not probed. Prints one summary
# line per binary and architecture; exit status 1 when any check fails.
#
#   scripts/check-macos-binaries.sh SDK_DIR BINARY...
#
# Runs on Linux (clang, llvm-nm, llvm-objdump) and on macOS (Xcode's tools).
set -euo pipefail
if [[ $# -lt 2 || ! -d "$1" ]]; then
  echo "usage: scripts/check-macos-binaries.sh SDK_DIR BINARY..." >&2
  exit 2
fi
sdk="$1"
shift
minimum=12.0
# Symbols of the process-tap API that the SDK declares older than the API itself: the class that
# describes a tap is marked 12.0 in CATapDescription.h, but process taps arrived with macOS 14.2
# and nothing promises the class to systems before it. Treated as 14.2.
declared_older=(_OBJC_CLASS_\$_CATapDescription _OBJC_METACLASS_\$_CATapDescription)

tool() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then echo "$name"; return; fi
  done
  echo "check-macos: none of $* is installed" >&2
  exit 2
}
nm_tool="$(tool llvm-nm llvm-nm-19 llvm-nm-16 llvm-nm-14 nm)"
objdump_tool="$(tool llvm-objdump llvm-objdump-19 llvm-objdump-16 llvm-objdump-14 objdump)"
clang_tool="$(tool clang clang-19 clang-16 clang-14)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# The headers that declare what the helpers import: the frameworks they link and the C runtime.
# An SDK newer than the compiler names the minimum system by a macro only newer clangs define;
# without it the headers' version tests see 0.
probe_headers='#if !defined(__ENVIRONMENT_OS_VERSION_MIN_REQUIRED__) && defined(__ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__)
#define __ENVIRONMENT_OS_VERSION_MIN_REQUIRED__ __ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__
#endif
#import <Foundation/Foundation.h>
#import <CoreFoundation/CoreFoundation.h>
#import <CoreAudio/CoreAudio.h>
#import <CoreAudio/AudioHardwareTapping.h>
#import <CoreAudio/CATapDescription.h>
#import <objc/runtime.h>
#import <objc/message.h>
#include <Block.h>
#include <dispatch/dispatch.h>
#include <mach-o/dyld.h>
#include <mach/mach_time.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <dlfcn.h>
#include <math.h>
#include <locale.h>
#include <xlocale.h>
#include <sys/time.h>
#include <unwind.h>
#include <errno.h>'

# The architectures of a binary, as the target triple names them.
architectures() {
  "$objdump_tool" --macho --arch=all --private-header "$1" 2>/dev/null |
    awk '/^ *MH_MAGIC/ { print $2 }' | sed 's/^ARM64$/arm64/; s/^X86_64$/x86_64/' | sort -u
}

failed=0
for binary in "$@"; do
  name="$(basename "$binary")"
  archs="$(architectures "$binary")"
  if [[ -z "$archs" ]]; then
    echo "check-macos: $name: not a Mach-O binary" >&2
    failed=1
    continue
  fi
  for arch in $archs; do
    problems=()
    headers="$("$objdump_tool" --macho --arch="$arch" --private-headers "$binary")"
    platform="$(echo "$headers" | awk '/cmd LC_BUILD_VERSION/ { found = 1 } found && $1 == "platform" { print $2; exit }')"
    minos="$(echo "$headers" | awk '/cmd LC_BUILD_VERSION/ { found = 1 } found && $1 == "minos" { print $2; exit }')"
    [[ "$platform" == "1" || "$platform" == "MACOS" || "$platform" == "macos" ]] || problems+=("platform $platform is not macOS")
    [[ "$minos" == "$minimum" ]] || problems+=("minimum macOS $minos, not $minimum")

    # Every import: "(undefined) [weak] external SYMBOL (from LIBRARY)".
    "$nm_tool" -m -u --arch="$arch" "$binary" >"$scratch/imports" 2>/dev/null || "$nm_tool" -m -u -arch "$arch" "$binary" >"$scratch/imports"
    total="$(grep -c . "$scratch/imports" || true)"
    weak="$(grep -c '(undefined) weak ' "$scratch/imports" || true)"
    grep -v '(undefined) weak ' "$scratch/imports" | awk '{ print $3 }' | sort -u >"$scratch/strong"
    # One probe line per strong import with a C or Objective-C name (C++ symbols are the C++
    # runtime's, whose availability the compiler checks where the project is built).
    { echo "$probe_headers"
      echo "#pragma clang diagnostic warning \"-Wunguarded-availability\""
      echo "#pragma clang diagnostic warning \"-Wunguarded-availability-new\""
      echo "#pragma clang diagnostic ignored \"-Wdeprecated-declarations\""
      probe=0
      while read -r symbol; do
        probe=$((probe + 1))
        case "$symbol" in
          _OBJC_CLASS_\$_*|_OBJC_METACLASS_\$_*) echo "void probe$probe(void) { (void)[${symbol#*\$_} class]; } // $symbol" ;;
          __Z*|___*|dyld_stub_binder) ;;
          _objc_alloc*|_objc_retain*|_objc_release|_objc_autorelease*|_objc_storeStrong|_objc_*Weak|_objc_*ClaimAutoreleasedReturnValue|_objc_claimAutoreleasedReturnValue|_objc_opt_*) ;;
          # A variant name (fstat$INODE64, an assembler label of the SDK's headers) is probed
          # by the name before its "$".
          _*) base="${symbol%%\$*}"; echo "void probe$probe(void) { (void)&${base#_}; } // $symbol" ;;
        esac
      done <"$scratch/strong"
    } >"$scratch/probe.m"
    probe_failed=0
    "$clang_tool" -target "$arch-apple-macos$minimum" -isysroot "$sdk" -x objective-c -fsyntax-only -fblocks \
      -ferror-limit=0 -Wno-unused-value "$scratch/probe.m" >"$scratch/probe.log" 2>&1 || probe_failed=1
    undeclared=()
    other_errors=()
    while IFS= read -r line; do
      number="${line#*probe.m:}"
      number="${number%%:*}"
      symbol="$(sed -n "${number}p" "$scratch/probe.m" | sed -n 's#.*// ##p')"
      if [[ -n "$symbol" && "$line" == *"use of undeclared identifier"* ]]; then
        undeclared+=("$symbol")
      else
        other_errors+=("${line#"$scratch/"}")
      fi
    done < <(grep -E ': (fatal )?error: ' "$scratch/probe.log" || true)
    if [[ "${#undeclared[@]}" -gt 0 ]]; then
      problems+=("strong imports no header of the SDK declares: $(printf '%s\n' "${undeclared[@]}" | sort -u | tr '\n' ' ')")
    fi
    if [[ "${#other_errors[@]}" -gt 0 ]]; then
      problems+=("the probe of the SDK's declarations does not compile: ${other_errors[0]}")
    elif [[ "$probe_failed" == "1" && "${#undeclared[@]}" -eq 0 ]]; then
      problems+=("the probe of the SDK's declarations failed: $(tail -n 1 "$scratch/probe.log")")
    fi
    newer=()
    while IFS= read -r line; do
      number="${line#*probe.m:}"
      number="${number%%:*}"
      newer+=("$(sed -n "${number}p" "$scratch/probe.m" | sed 's#.*// ##')")
    done < <(grep -E 'probe\.m:[0-9]+:[0-9]+: warning: .* is only available on macOS' "$scratch/probe.log")
    for symbol in "${declared_older[@]}"; do
      if grep -qxF "$symbol" "$scratch/strong"; then newer+=("$symbol"); fi
    done
    if [[ "${#newer[@]}" -gt 0 ]]; then
      problems+=("strong imports newer than $minimum: $(printf '%s\n' "${newer[@]}" | sort -u | tr '\n' ' ')")
    fi
    if [[ "${#problems[@]}" -eq 0 ]]; then
      echo "check-macos: $name: $arch, minimum macOS $minos, $total imports ($weak weak), no strong import newer than $minimum"
    else
      echo "check-macos: $name: $arch: $(printf '%s; ' "${problems[@]}")" >&2
      failed=1
    fi
  done
done
exit "$failed"
