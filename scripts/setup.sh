#!/usr/bin/env bash
# Installs what the build, the tests and the demo need, and nothing more; with --bench also what
# the benchmark report needs (gnuplot for its plot).
# Idempotent: when everything is present it only checks and returns.
# Debian and Ubuntu are handled here; on macOS it prints the Homebrew line and leaves it to you.
set -euo pipefail
bench=0
[[ "${1:-}" == "--bench" ]] && bench=1

if [[ "$(uname -s)" == "Darwin" ]]; then
  echo "setup: on macOS install the dependencies with Homebrew:"
  echo "  brew install cmake pkg-config webrtc-audio-processing nlohmann-json libsndfile googletest google-benchmark speexdsp gnuplot"
  exit 0
fi

if ! command -v apt-get >/dev/null 2>&1; then
  echo "setup: this script knows Debian and Ubuntu only; install the packages listed in README.md by hand" >&2
  exit 1
fi

SUDO=""
if [[ "$(id -u)" != "0" ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  build-essential cmake pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libsndfile1-dev libspeexdsp-dev
  clang-14 libclang-rt-14-dev
)
if [[ "$bench" == "1" ]]; then PACKAGES+=(gnuplot-nox); fi

missing_packages() {
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      echo "$pkg"
    fi
  done
}

apt_updated=0
apt_update() {
  if [[ "$apt_updated" == "0" ]]; then
    # Third-party sources that cannot be reached must not stop the install from Debian's own.
    $SUDO apt-get update -qq || echo "setup: apt-get update reported problems; carrying on" >&2
    apt_updated=1
  fi
}

mapfile -t missing < <(missing_packages "${PACKAGES[@]}")
if [[ "${#missing[@]}" -gt 0 ]]; then
  echo "setup: installing ${missing[*]}"
  apt_update
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

have_webrtc() {
  pkg-config --exists webrtc-audio-processing-2 || pkg-config --exists webrtc-audio-processing-1
}

if ! have_webrtc; then
  . /etc/os-release
  if [[ "${ID:-}" == "debian" && "${VERSION_CODENAME:-}" == "bookworm" ]]; then
    # Debian 12 packages only the 0.3 series; take 1.x from Debian 13, pinned low so that
    # nothing else is upgraded from there unless this install needs it.
    echo "setup: Debian 12 has no webrtc-audio-processing 1.x; installing libwebrtc-audio-processing-dev from Debian 13 (trixie, pinned at priority 100)"
    $SUDO tee /etc/apt/sources.list.d/zentavo-trixie.sources >/dev/null <<'SOURCES'
Types: deb
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    $SUDO tee /etc/apt/preferences.d/zentavo-trixie >/dev/null <<'PIN'
Package: *
Pin: release n=trixie
Pin-Priority: 100
PIN
    apt_updated=0
    apt_update
    $SUDO apt-get install -y -qq --no-install-recommends -t trixie libwebrtc-audio-processing-dev >/dev/null
  else
    echo "setup: installing libwebrtc-audio-processing-dev"
    apt_update
    $SUDO apt-get install -y -qq --no-install-recommends libwebrtc-audio-processing-dev >/dev/null
  fi
  if ! have_webrtc; then
    echo "setup: webrtc-audio-processing 1.x or 2.x is still not found by pkg-config" >&2
    exit 1
  fi
fi
