#!/usr/bin/env bash
# Builds webrtc-audio-processing 2.1, the series macOS ships and the tests use, from its pinned
# upstream commit into a private prefix under the user's cache, and prints that prefix (point
# CMake at it with -DCMAKE_PREFIX_PATH=PREFIX). Nothing is installed system-wide and nothing
# needs root. A finished prefix is reused: the second run prints it at once.
#
#   scripts/webrtc-audio-processing.sh            build when needed, print the prefix
#   scripts/webrtc-audio-processing.sh --cached   print the prefix of a finished build, or fail
#
# The source: ZENTAVO_WEBRTC_SOURCE (a folder, or an archive such as a `git archive` tarball of
# the pinned commit) when set, else the upstream git, fetched at the pinned commit and checked.
# The library is built with meson and ninja, as static libraries, against abseil 20240722 or
# later: the system's (pkg-config) where it is that new; on Debian 12, whose abseil is older,
# Debian 13's abseil source package, fetched with apt-get under a private configuration (which
# changes nothing on the system) and built into the same prefix.
#
# Exit statuses: 0 built or found; 3 no source can be reached; 4 no abseil 20240722 or later can
# be had here; 1 anything else failed. Progress goes to standard error.
#
# Written for bash 3.2 too (macOS).
set -euo pipefail

WEBRTC_VERSION=2.1
WEBRTC_COMMIT=846fe90a289f58b7c9303a635142aa2c7caa93e5
WEBRTC_GIT=https://gitlab.freedesktop.org/pulseaudio/webrtc-audio-processing.git
ABSEIL_MINIMUM=20240722

say() { echo "webrtc-audio-processing: $*" >&2; }

cached_only=0
case "${1:-}" in
  "") ;;
  --cached) cached_only=1 ;;
  -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "usage: scripts/webrtc-audio-processing.sh [--cached]" >&2; exit 2 ;;
esac

cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/zentavo"
# The abseil the library is built against is part of what was built: a system abseil (and its
# version) or the private one.
system_abseil=""
if command -v pkg-config >/dev/null 2>&1 && pkg-config --atleast-version="$ABSEIL_MINIMUM" absl_base 2>/dev/null; then
  system_abseil="$(pkg-config --modversion absl_base)"
  prefix="$cache_root/webrtc-audio-processing-$WEBRTC_VERSION-${WEBRTC_COMMIT:0:12}-system-abseil"
else
  prefix="$cache_root/webrtc-audio-processing-$WEBRTC_VERSION-${WEBRTC_COMMIT:0:12}-private-abseil"
fi
stamp="$prefix/.zentavo-complete"
expected_stamp="commit=$WEBRTC_COMMIT abseil=${system_abseil:-private}"

finished() { [[ -f "$stamp" && "$(cat "$stamp")" == "$expected_stamp" ]]; }

if finished; then
  echo "$prefix"
  exit 0
fi
if [[ "$cached_only" == "1" ]]; then exit 1; fi

jobs="$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)"
mkdir -p "$cache_root"
# One build at a time per cache; a second set-up waits for the first and then finds its prefix.
if command -v flock >/dev/null 2>&1; then
  exec 9>"$cache_root/.webrtc-build.lock"
  flock 9
  if finished; then
    echo "$prefix"
    exit 0
  fi
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/zentavo-webrtc.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The source tree of the pinned release, in $work/source.
fetch_source() {
  local given="${ZENTAVO_WEBRTC_SOURCE:-}"
  if [[ -n "$given" ]]; then
    if [[ -d "$given" ]]; then
      ln -s "$(cd "$given" && pwd)" "$work/source"
    elif [[ -f "$given" ]]; then
      mkdir "$work/unpacked"
      tar -xf "$given" -C "$work/unpacked" || { say "cannot unpack ZENTAVO_WEBRTC_SOURCE=$given"; exit 1; }
      # An archive of one top folder (as `git archive --prefix` makes) or of the tree itself.
      local entries
      entries="$(ls -A "$work/unpacked")"
      if [[ "$(echo "$entries" | wc -l)" -eq 1 && -d "$work/unpacked/$entries" ]]; then
        mv "$work/unpacked/$entries" "$work/source"
      else
        mv "$work/unpacked" "$work/source"
      fi
    else
      say "ZENTAVO_WEBRTC_SOURCE=$given is neither a folder nor an archive"
      exit 3
    fi
    say "source: $given"
  else
    say "fetching $WEBRTC_GIT at $WEBRTC_COMMIT"
    mkdir "$work/source"
    if ! (cd "$work/source" && git init -q && git fetch -q --depth 1 "$WEBRTC_GIT" "$WEBRTC_COMMIT" &&
          git -c advice.detachedHead=false checkout -q FETCH_HEAD) >"$work/git.log" 2>&1; then
      say "the upstream git ($WEBRTC_GIT) cannot be reached and ZENTAVO_WEBRTC_SOURCE is not set: give the 2.1 source as a folder or archive in ZENTAVO_WEBRTC_SOURCE"
      exit 3
    fi
    local head
    head="$(cd "$work/source" && git rev-parse HEAD)"
    if [[ "$head" != "$WEBRTC_COMMIT" ]]; then
      say "the upstream git gave commit $head instead of $WEBRTC_COMMIT; not building it"
      exit 1
    fi
  fi
  if ! grep -q "version : '$WEBRTC_VERSION'" "$work/source/meson.build" 2>/dev/null; then
    say "the source at hand is not webrtc-audio-processing $WEBRTC_VERSION (its meson.build says otherwise)"
    exit 1
  fi
}

# The first URI that the machine's own apt configuration uses for Debian 12 (deb822 .sources and
# one-line .list files), so that a local mirror serves Debian 13's source package too.
debian_mirror() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$file" ]] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        uris = ""; suites = ""; enabled = 1
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/) { sub(/^URIs:[ \t]*/, "", $i); uris = $i }
          else if ($i ~ /^Suites:/) { sub(/^Suites:[ \t]*/, "", $i); suites = $i }
          else if ($i ~ /^Enabled:[ \t]*[Nn][Oo]/) enabled = 0
        }
        if (enabled && index(" " suites " ", " bookworm ")) { split(uris, u, /[ \t]+/); print u[1] }
      }' "$file"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$file" ]] || continue
    awk '$1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == "bookworm") print $i
      }' "$file"
  done
}

# Debian 13's abseil, from its source package (with Debian's patches and security fixes), built
# as static libraries into the prefix.
build_private_abseil() {
  local release=""
  if [[ -f /etc/os-release ]]; then release="$(. /etc/os-release && echo "${ID:-}-${VERSION_CODENAME:-}")"; fi
  if [[ "$release" != "debian-bookworm" ]] || ! command -v apt-get >/dev/null 2>&1; then
    say "abseil $ABSEIL_MINIMUM or later is not installed (pkg-config absl_base); install it (Homebrew: abseil; Debian 13, Ubuntu 24.10 and later: libabsl-dev)"
    exit 4
  fi
  local mirror
  mirror="$(debian_mirror | head -n 1)"
  if [[ -z "$mirror" ]]; then
    say "no apt source for Debian 12 is configured here, so Debian 13's abseil source cannot be fetched"
    exit 4
  fi
  local apt="$work/apt" keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  mkdir -p "$apt/sources.list.d" "$apt/preferences.d" "$apt/lists/partial" "$apt/archives/partial"
  : >"$apt/sources.list"
  {
    printf 'Types: deb-src\nURIs: %s\nSuites: trixie trixie-updates\nComponents: main\nSigned-By: %s\n' "$mirror" "$keyring"
    if [[ "$mirror" == */debian ]]; then
      printf '\nTypes: deb-src\nURIs: %s-security\nSuites: trixie-security\nComponents: main\nSigned-By: %s\n' "$mirror" "$keyring"
    fi
  } >"$apt/sources.list.d/trixie-source.sources"
  local private=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts="$apt/sources.list.d"
                 -o Dir::Etc::PreferencesParts="$apt/preferences.d" -o Dir::State::Lists="$apt/lists"
                 -o Dir::State::Status=/var/lib/dpkg/status -o Dir::Cache::Archives="$apt/archives"
                 -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o Debug::NoLocking=1
                 -o APT::Sandbox::User="$(id -un)")
  say "fetching Debian 13's abseil source package from $mirror (private apt configuration)"
  apt-get "${private[@]}" update -qq >"$work/apt.log" 2>&1 || say "apt-get update reported problems; carrying on"
  mkdir "$work/abseil"
  if ! (cd "$work/abseil" && apt-get "${private[@]}" source -qq abseil) >>"$work/apt.log" 2>&1; then
    cat "$work/apt.log" >&2
    say "Debian 13's abseil source package cannot be fetched"
    exit 4
  fi
  local tree
  tree="$(find "$work/abseil" -mindepth 1 -maxdepth 1 -type d -name 'abseil-*' | head -n 1)"
  local version="${tree##*/abseil-}"
  if [[ -z "$tree" || "${version%%.*}" -lt "$ABSEIL_MINIMUM" ]]; then
    say "Debian 13's abseil source package is not $ABSEIL_MINIMUM or later"
    exit 4
  fi
  say "building abseil $version into $prefix"
  cmake -S "$tree" -B "$work/abseil-build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_STANDARD=17 \
        -DABSL_PROPAGATE_CXX_STD=ON -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
        -DBUILD_TESTING=OFF -DABSL_BUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_INSTALL_LIBDIR=lib >"$work/abseil.log" 2>&1 &&
    ninja -C "$work/abseil-build" -j "$jobs" install >>"$work/abseil.log" 2>&1 ||
    { tail -40 "$work/abseil.log" >&2; say "building abseil failed"; exit 1; }
}

for tool in meson ninja; do
  command -v "$tool" >/dev/null 2>&1 || { say "$tool is not installed (scripts/setup.sh installs it)"; exit 1; }
done
fetch_source
rm -rf "$prefix"
started="$(date +%s)"
if [[ -z "$system_abseil" ]]; then
  command -v cmake >/dev/null 2>&1 || { say "cmake is not installed"; exit 1; }
  build_private_abseil
  export PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
fi

say "building $WEBRTC_VERSION into $prefix"
# Static libraries: the filter then carries the library in itself and needs nothing from this
# cache at run time. --wrap-mode=nofallback: abseil must come from above, never downloaded.
meson setup "$work/build" "$work/source" --prefix="$prefix" --libdir=lib --buildtype=release \
      -Ddefault_library=static -Db_staticpic=true --wrap-mode=nofallback >"$work/meson.log" 2>&1 &&
  ninja -C "$work/build" -j "$jobs" install >>"$work/meson.log" 2>&1 ||
  { tail -40 "$work/meson.log" >&2; say "building webrtc-audio-processing failed"; exit 1; }
echo "$expected_stamp" >"$stamp"
say "built in $(( $(date +%s) - started )) s"
echo "$prefix"
