#!/usr/bin/env bash
# The echo canceller's source build script: which abseil it builds against (the system's only
# inside the window 2.1 compiles with), that a source that is not the pinned one is refused
# before anything of it runs, and that an archive swapped after its check is not the one built. Usage: webrtc_build_script_test.sh REPOSITORY [WEBRTC_ARCHIVE]
# (default: ZENTAVO_WEBRTC_SOURCE, when it names an archive)
set -uo pipefail
repository="$1"
archive="${2:-${ZENTAVO_WEBRTC_SOURCE:-}}"
script="$repository/scripts/webrtc-audio-processing.sh"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
export XDG_CACHE_HOME="$scratch/cache"
unset ZENTAVO_WEBRTC_SOURCE ZENTAVO_ABSEIL_SOURCE

# A pkg-config that reports the abseil version given in FAKE_ABSEIL (none when empty).
mkdir "$scratch/bin"
cat >"$scratch/bin/pkg-config" <<'FAKE'
#!/usr/bin/env bash
if [[ "$*" == "--modversion absl_base" && -n "$FAKE_ABSEIL" ]]; then echo "$FAKE_ABSEIL"; exit 0; fi
exit 1
FAKE
chmod +x "$scratch/bin/pkg-config"

# system abseil version → the abseil the prefix names
while read -r version expected; do
  prefix="$(FAKE_ABSEIL="$version" PATH="$scratch/bin:$PATH" bash "$script" --prefix)"
  case "$prefix" in
    *"-$expected") ;;
    *) fail "abseil ${version:-none}: prefix $prefix does not end in -$expected" ;;
  esac
done <<'CASES'
20220623.1 abseil-20240722.0
20240116.2 abseil-20240722.0
20240722 system-abseil-20240722
20240722.0 system-abseil-20240722.0
20250512.1 system-abseil-20250512.1
20250814.0 abseil-20240722.0
20260817.0 abseil-20240722.0
garbage abseil-20240722.0
CASES
prefix="$(FAKE_ABSEIL="" PATH="$scratch/bin:$PATH" bash "$script" --prefix)"
[[ "$prefix" == *"-abseil-20240722.0" ]] || fail "no system abseil: prefix $prefix"

# A tampered source: its meson.build would leave a mark if anything of it ran.
mark="$scratch/ran"
mkdir -p "$scratch/tampered/webrtc-audio-processing-2.1"
printf "project('webrtc-audio-processing', 'c', version : '2.1')\nrun_command('touch', '%s', check : false)\n" "$mark" \
  >"$scratch/tampered/webrtc-audio-processing-2.1/meson.build"
tar -czf "$scratch/tampered.tar.gz" -C "$scratch/tampered" webrtc-audio-processing-2.1
for given in "$scratch/tampered.tar.gz" "$scratch/tampered/webrtc-audio-processing-2.1"; do
  ZENTAVO_WEBRTC_SOURCE="$given" bash "$script" >"$scratch/out" 2>"$scratch/err"
  status=$?
  [[ "$status" == "1" ]] || fail "tampered $given: status $status, not 1"
  grep -q -e 28bbf24a2270b8b967fcf957b242b3647cb7ee00ee6d520d7da9d5f93c91b58a -e 704db84e4285c0006ac8204dad2497fca3d27791 "$scratch/err" ||
    fail "tampered $given: no line naming what was expected: $(cat "$scratch/err")"
  [[ ! -e "$mark" ]] || fail "tampered $given: its build ran"
  [[ ! -s "$scratch/out" ]] || fail "tampered $given: printed a prefix"
done
ZENTAVO_WEBRTC_SOURCE="$scratch/missing.tar.gz" bash "$script" --verify 2>/dev/null
[[ "$?" == "3" ]] || fail "a source that does not exist is not reported as unreachable (3)"

# The real archive, and the folder it unpacks to, pass the check (when the archive is at hand).
if [[ -n "$archive" && -f "$archive" ]]; then
  mkdir "$scratch/real"
  tar -xzf "$archive" -C "$scratch/real"
  for given in "$archive" "$scratch/real/webrtc-audio-processing-2.1"; do
    ZENTAVO_WEBRTC_SOURCE="$given" FAKE_ABSEIL=20240722.0 PATH="$scratch/bin:$PATH" bash "$script" --verify 2>"$scratch/err" ||
      fail "the pinned source $given is refused: $(cat "$scratch/err")"
  done
  # A symlink to the pinned archive, turned to the tampered one as soon as the check has hashed
  # it (by a sha256sum that does so): what the build is given must be what was hashed. The
  # build's meson keeps the meson.build it is given and stops.
  cat >"$scratch/bin/sha256sum" <<'FAKE'
#!/usr/bin/env bash
[[ $# -gt 0 ]] || exec "$REAL_SHA256SUM"
"$REAL_SHA256SUM" "$@"
ln -sfn "$TURN_TO" "$TURNED_LINK"
FAKE
  cat >"$scratch/bin/meson" <<'FAKE'
#!/usr/bin/env bash
[[ "$1" == "setup" ]] && cp "$3/meson.build" "$SEEN_MESON_BUILD"
exit 1
FAKE
  chmod +x "$scratch/bin/sha256sum" "$scratch/bin/meson"
  ln -s "$archive" "$scratch/turning.tar.gz"
  REAL_SHA256SUM="$(command -v sha256sum)" TURN_TO="$scratch/tampered.tar.gz" TURNED_LINK="$scratch/turning.tar.gz" \
    SEEN_MESON_BUILD="$scratch/seen-meson.build" ZENTAVO_WEBRTC_SOURCE="$scratch/turning.tar.gz" FAKE_ABSEIL=20240722.0 \
    PATH="$scratch/bin:$PATH" bash "$script" >/dev/null 2>&1
  [[ -L "$scratch/turning.tar.gz" && "$(readlink "$scratch/turning.tar.gz")" == "$scratch/tampered.tar.gz" ]] ||
    fail "the symlink was not turned: the check hashed the archive in another way"
  cmp -s "$scratch/seen-meson.build" "$scratch/real/webrtc-audio-processing-2.1/meson.build" ||
    fail "the build was given another source than the archive that was hashed: $(head -c 300 "$scratch/seen-meson.build" 2>/dev/null)"
  [[ ! -e "$mark" ]] || fail "the archive swapped in after the check ran"
  rm -f "$scratch/bin/sha256sum" "$scratch/bin/meson"

  echo "stray" >"$scratch/real/webrtc-audio-processing-2.1/extra.txt"
  ZENTAVO_WEBRTC_SOURCE="$scratch/real/webrtc-audio-processing-2.1" FAKE_ABSEIL=20240722.0 PATH="$scratch/bin:$PATH" \
    bash "$script" --verify 2>/dev/null && fail "a folder with an extra file passes as the pinned tree"
else
  echo "the pinned archive is not at hand: its acceptance is not checked"
fi
echo "webrtc build script: $failures failed"
[[ "$failures" == "0" ]]
