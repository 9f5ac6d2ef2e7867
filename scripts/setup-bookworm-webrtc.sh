#!/usr/bin/env bash
# The Debian 12 route to webrtc-audio-processing, run by setup.sh when nothing else provides it.
# Debian 12 packages only the library's 0.3 series; 1.x comes from Debian 13, added as an apt
# source (with its security suite, so that what it upgrades keeps receiving fixes) pinned at
# priority 100, so that nothing else is taken from there unless this install needs it. The
# library needs Debian 13's C and C++ runtime, so installing it upgrades some base packages.
# Before changing anything it lists them, from a simulated install against a private copy of
# the package lists; with a terminal on standard input it asks first.
#
# Argument: 1 to go ahead without asking.
set -euo pipefail
assume_yes="${1:-0}"
SUDO=""
if [[ "$(id -u)" != "0" ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

SOURCES_FILE=/etc/apt/sources.list.d/zentavo-trixie.sources
PIN_FILE=/etc/apt/preferences.d/zentavo-trixie
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg

# The first URI that the machine's own apt configuration uses for `suite` (deb822 .sources files
# and one-line .list files), so that a local mirror is used for Debian 13 too.
source_uri() {
  local suite="$1" file found=()
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$file" ]] || continue
    mapfile -t -O "${#found[@]}" found < <(awk -v suite="$suite" '
      BEGIN { RS = ""; FS = "\n" }
      {
        uris = ""; suites = ""; enabled = 1
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/) { sub(/^URIs:[ \t]*/, "", $i); uris = $i }
          else if ($i ~ /^Suites:/) { sub(/^Suites:[ \t]*/, "", $i); suites = $i }
          else if ($i ~ /^Enabled:[ \t]*[Nn][Oo]/) enabled = 0
        }
        if (enabled && index(" " suites " ", " " suite " ")) { split(uris, u, /[ \t]+/); print u[1] }
      }' "$file")
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$file" ]] || continue
    mapfile -t -O "${#found[@]}" found < <(awk -v suite="$suite" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == suite) print $i
      }' "$file")
  done
  [[ "${#found[@]}" -gt 0 ]] && echo "${found[0]}"
}

mirror="$(source_uri bookworm || true)"
security="$(source_uri bookworm-security || true)"
# A machine without a security source for Debian 12 (a fresh debootstrap root, say) still gets
# one for Debian 13 if its mirror carries one beside itself, as Debian's own does; the private
# update below shows whether it does.
if [[ -z "$security" && "$mirror" == */debian ]]; then security="$mirror-security"; fi
if [[ -z "$mirror" ]]; then
  echo "setup: no apt source for Debian 12 (bookworm) is configured here, so Debian 13 cannot be added beside it;" >&2
  echo "setup: install webrtc-audio-processing 1.x or later by hand (see README.md)" >&2
  exit 1
fi

sources() {
  printf 'Types: deb\nURIs: %s\nSuites: trixie\nComponents: main\nSigned-By: %s\n' "$mirror" "$KEYRING"
  if [[ -n "$security" ]]; then
    printf '\nTypes: deb\nURIs: %s\nSuites: trixie-security\nComponents: main\nSigned-By: %s\n' "$security" "$KEYRING"
  fi
}

pins() {
  printf 'Package: *\nPin: release n=trixie\nPin-Priority: 100\n\nPackage: *\nPin: release n=trixie-security\nPin-Priority: 100\n'
}

# A simulated install against a private copy of the apt configuration and lists: nothing of the
# system's changes.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sources.list.d" "$work/preferences.d" "$work/lists/partial"
cp /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list "$work/sources.list.d/" 2>/dev/null || true
cp /etc/apt/preferences.d/* "$work/preferences.d/" 2>/dev/null || true
if [[ -f /etc/apt/sources.list ]]; then cp /etc/apt/sources.list "$work/sources.list"; else : >"$work/sources.list"; fi
sources >"$work/sources.list.d/zentavo-trixie.sources"
pins >"$work/preferences.d/zentavo-trixie"
private=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts="$work/sources.list.d"
         -o Dir::Etc::PreferencesParts="$work/preferences.d" -o Dir::State::Lists="$work/lists"
         -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o APT::Sandbox::User=root)
echo "setup: Debian 12 packages only webrtc-audio-processing 0.3; the echo filter needs 1.x or later, which Debian 13 packages."
echo "setup: reading the package lists of Debian 13 ($mirror) to see what installing it from there would change"
$SUDO apt-get "${private[@]}" update -qq || echo "setup: apt-get update reported problems; carrying on" >&2
if [[ -n "$security" ]] && ! compgen -G "$work/lists/*trixie-security*Release" >/dev/null; then
  echo "setup: $security carries no Debian 13 security suite" >&2
  security=""
fi
plan="$($SUDO apt-get "${private[@]}" -s -t trixie install --no-install-recommends libwebrtc-audio-processing-dev)"
upgrades="$(awk '$1 == "Inst" && $3 ~ /^\[/ { old = $3; gsub(/[][]/, "", old); new = $4; sub(/^\(/, "", new); printf "  %s %s -> %s\n", $2, old, new }' <<<"$plan")"
additions="$(awk '$1 == "Inst" && $3 !~ /^\[/ { new = $3; sub(/^\(/, "", new); printf "  %s %s\n", $2, new }' <<<"$plan")"

echo
echo "setup: the Debian 12 route will"
if [[ -n "$security" ]]; then
  echo "  - add Debian 13 (trixie) as an apt source in $SOURCES_FILE, with its security suite ($security),"
else
  echo "  - add Debian 13 (trixie) as an apt source in $SOURCES_FILE, WITHOUT a security suite (none was found),"
  echo "    so what it upgrades receives no security fixes until you add one,"
fi
echo "  - pin both at priority 100 in $PIN_FILE, so that nothing else comes from Debian 13 unless asked for,"
echo "  - install libwebrtc-audio-processing-dev from Debian 13, which needs Debian 13's C and C++ runtime."
if [[ -n "$upgrades" ]]; then
  echo "setup: these installed packages are upgraded to Debian 13's versions ($(wc -l <<<"$upgrades")):"
  echo "$upgrades"
fi
if [[ -n "$additions" ]]; then
  echo "setup: these packages are newly installed ($(wc -l <<<"$additions")):"
  echo "$additions"
fi
echo "setup: on a workstation, Debian 13 or Ubuntu 24.04 (which package the library themselves) spare you this."
if [[ "$assume_yes" != "1" && -t 0 ]]; then
  read -r -p "setup: go ahead? [y/N] " answer
  if [[ ! "$answer" =~ ^[Yy]([Ee][Ss])?$ ]]; then
    echo "setup: nothing changed" >&2
    exit 1
  fi
fi

sources | $SUDO tee "$SOURCES_FILE" >/dev/null
pins | $SUDO tee "$PIN_FILE" >/dev/null
$SUDO apt-get update -qq || echo "setup: apt-get update reported problems; carrying on" >&2
$SUDO apt-get install -y -q --no-install-recommends -t trixie libwebrtc-audio-processing-dev
