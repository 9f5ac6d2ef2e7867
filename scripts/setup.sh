#!/usr/bin/env bash
# Installs what the build, the tests and the demo need, and nothing more; with --bench also what
# the benchmark report needs. Idempotent: when everything is present it only checks and returns.
# Debian 12 and 13 and Ubuntu 24.04 and later are handled here, from each release's own packages;
# on macOS it prints the Homebrew line for what is missing.
#
# PipeWire's library, server and tools are installed for the device helper's PipeWire backend and
# the private server that the tests and the demo run (scripts/audio-server.sh).
#
# webrtc-audio-processing 2.1 is built from its pinned source into a private prefix under the
# user's cache (scripts/webrtc-audio-processing.sh), never installed system-wide, against the
# release's abseil where it lies in the window 2.1 compiles with, else against abseil 20240722.0
# built from its pinned source into the same prefix. Where no source can be reached (no network
# to the upstream gits and no ZENTAVO_WEBRTC_SOURCE or ZENTAVO_ABSEIL_SOURCE), Debian 13 and
# Ubuntu use their packaged 1.x; Debian 12, which packages no 1.x, stops with a message.
#
# Node.js and npm are installed for the npm package (client/node) and its tests: the release's
# own, unless a node and an npm are there already (another source's nodejs brings its own npm,
# which the release's npm package would conflict with).
#
# lld and LLVM's tools are installed for the macOS cross-build (scripts/cross-macos.sh), which the
# test command runs when a macOS SDK is given or cached.
#
#   --bench   also the benchmark report's tools (gnuplot, text-to-speech voices, sox)
set -euo pipefail
cd "$(dirname "$0")/.."
bench=0
for argument in "$@"; do
  case "$argument" in
    --bench) bench=1 ;;
    *) echo "usage: scripts/setup.sh [--bench]" >&2; exit 2 ;;
  esac
done

if [[ "$(uname -s)" == "Darwin" ]]; then
  formulae=(cmake pkg-config meson ninja nlohmann-json libsndfile googletest speexdsp node)
  if [[ "$bench" == "1" ]]; then formulae+=(gnuplot); fi
  missing=()
  for formula in "${formulae[@]}"; do brew list --versions "$formula" >/dev/null 2>&1 || missing+=("$formula"); done
  if [[ "${#missing[@]}" -gt 0 ]]; then
    echo "setup: on macOS install the dependencies with Homebrew, then run this again:"
    echo "  brew install ${missing[*]}"
    exit 1
  fi
  bash scripts/webrtc-audio-processing.sh >/dev/null
  exit 0
fi

if ! command -v apt-get >/dev/null 2>&1; then
  echo "setup: this script knows Debian and Ubuntu only; install the packages listed in docs/setup.md by hand" >&2
  exit 1
fi

SUDO=""
if [[ "$(id -u)" != "0" ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

apt_updated=0
apt_update() {
  if [[ "$apt_updated" == "0" ]]; then
    # Third-party sources that cannot be reached must not stop the install from the system's own.
    $SUDO apt-get update -qq || echo "setup: apt-get update reported problems; carrying on" >&2
    apt_updated=1
  fi
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
known() { apt-cache show --no-all-versions "$1" >/dev/null 2>&1; }

# clang with its sanitizer and fuzzer runtime, for the fuzz targets: the release's default
# (unversioned) packages where it has them, else the newest versioned pair it has.
clang_packages() {
  if known clang && known libclang-rt-dev; then
    echo "clang libclang-rt-dev"
    return
  fi
  local version
  for version in $(apt-cache pkgnames clang- | sed -n 's/^clang-\([0-9][0-9]*\)$/\1/p' | sort -rn); do
    if known "libclang-rt-$version-dev"; then
      echo "clang-$version libclang-rt-$version-dev"
      return
    fi
  done
  echo "setup: the package lists hold no clang with its runtime" >&2
  return 1
}

# A fresh machine may have no package lists yet.
known build-essential || apt_update
packages=(build-essential cmake pkg-config git ca-certificates meson ninja-build python3 googletest libgtest-dev
          nlohmann-json3-dev libsndfile1-dev libspeexdsp-dev
          libpipewire-0.3-dev pipewire pipewire-bin wireplumber pipewire-pulse pulseaudio-utils dbus-daemon lld llvm locales)
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi
read -r -a clang < <(clang_packages)
packages+=("${clang[@]}")
# The echo canceller's source build takes the release's abseil where it lies in the window 2.1
# compiles with (20240722 up to, not including, 20250814: Debian 13); elsewhere it builds the
# pinned abseil itself, and the release's is not needed.
abseil="$(apt-cache policy libabsl-dev 2>/dev/null | awk '/Candidate:/ { print $2 }')"
if [[ -n "$abseil" && "$abseil" != "(none)" ]] && dpkg --compare-versions "$abseil" ge 20240722 &&
   dpkg --compare-versions "$abseil" lt 20250814; then
  packages+=(libabsl-dev)
fi
if [[ "$bench" == "1" ]]; then packages+=(gnuplot-nox espeak-ng sox); fi

install_missing() {
  local missing=() package
  for package in "$@"; do installed "$package" || missing+=("$package"); done
  if [[ "${#missing[@]}" -gt 0 ]]; then
    echo "setup: installing ${missing[*]}"
    apt_update
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}
install_missing "${packages[@]}"

# The echo canceller: 2.1 from source, else the release's packaged 1.x.
status=0
prefix="$(bash scripts/webrtc-audio-processing.sh)" || status=$?
if [[ "$status" == "0" ]]; then
  echo "setup: webrtc-audio-processing 2.1, built from source, in $prefix"
  exit 0
fi
if [[ "$status" != "3" ]]; then exit "$status"; fi
if known libwebrtc-audio-processing-dev && dpkg --compare-versions \
     "$(apt-cache policy libwebrtc-audio-processing-dev | awk '/Candidate:/ { print $2 }')" ge 1; then
  echo "setup: no 2.1 source at hand; using this release's packaged webrtc-audio-processing 1.x instead"
  install_missing libwebrtc-audio-processing-dev
  exit 0
fi
echo "setup: this release packages no webrtc-audio-processing 1.x or later either; set ZENTAVO_WEBRTC_SOURCE and ZENTAVO_ABSEIL_SOURCE (see docs/setup.md) and run again" >&2
exit 1
