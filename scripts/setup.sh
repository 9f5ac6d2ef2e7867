#!/usr/bin/env bash
# Installs what the build, the tests and the demo need, and nothing more; with --bench also what
# the benchmark report needs. Idempotent: when everything is present it only checks and returns.
# Debian 12 and 13 and Ubuntu 24.04 and later are handled here; on macOS it prints the Homebrew
# line and leaves it to you.
#
#   --bench   also the benchmark report's tools (gnuplot, text-to-speech voices, sox)
#   --yes     do not ask before the Debian 12 route changes the system (without a terminal on
#             standard input it never asks)
set -euo pipefail
bench=0
assume_yes=0
for argument in "$@"; do
  case "$argument" in
    --bench) bench=1 ;;
    --yes) assume_yes=1 ;;
    *) echo "usage: scripts/setup.sh [--bench] [--yes]" >&2; exit 2 ;;
  esac
done

if [[ "$(uname -s)" == "Darwin" ]]; then
  echo "setup: on macOS install the dependencies with Homebrew:"
  echo "  brew install cmake pkg-config webrtc-audio-processing nlohmann-json libsndfile googletest speexdsp gnuplot"
  exit 0
fi

if ! command -v apt-get >/dev/null 2>&1; then
  echo "setup: this script knows Debian and Ubuntu only; install the packages listed in README.md by hand" >&2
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
packages=(build-essential cmake pkg-config git python3 googletest libgtest-dev nlohmann-json3-dev libsndfile1-dev libspeexdsp-dev)
read -r -a clang < <(clang_packages)
packages+=("${clang[@]}")
if [[ "$bench" == "1" ]]; then packages+=(gnuplot-nox espeak-ng sox); fi

missing=()
for package in "${packages[@]}"; do installed "$package" || missing+=("$package"); done
if [[ "${#missing[@]}" -gt 0 ]]; then
  echo "setup: installing ${missing[*]}"
  apt_update
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

have_webrtc() { pkg-config --exists webrtc-audio-processing-2 || pkg-config --exists webrtc-audio-processing-1; }
if have_webrtc; then exit 0; fi

. /etc/os-release
if [[ "${ID:-}" != "debian" || "${VERSION_CODENAME:-}" != "bookworm" ]]; then
  echo "setup: installing libwebrtc-audio-processing-dev"
  apt_update
  $SUDO apt-get install -y -qq --no-install-recommends libwebrtc-audio-processing-dev >/dev/null
  have_webrtc || { echo "setup: webrtc-audio-processing 1.x or 2.x is still not found by pkg-config" >&2; exit 1; }
  exit 0
fi

bash "$(dirname "$0")/setup-bookworm-webrtc.sh" "$assume_yes"
have_webrtc || { echo "setup: webrtc-audio-processing 1.x or 2.x is still not found by pkg-config" >&2; exit 1; }
