#!/usr/bin/env bash
# How many parallel jobs the build scripts run: ZENTAVO_JOBS when set (anything but a positive
# whole number refused before anything is built), else the CPUs the process may run on, so that
# a build pinned to one CPU runs one job. scripts/build.sh and the echo canceller's source build
# are run against stand-ins for the tools that would build, which note the -j they are given.
# Usage: build_jobs_test.sh REPOSITORY
set -uo pipefail
repository="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
export XDG_CACHE_HOME="$scratch/cache" JOBS_SEEN="$scratch/jobs-seen" FAKE_ABSEIL=20240722.0
unset ZENTAVO_WEBRTC_SOURCE ZENTAVO_ABSEIL_SOURCE ZENTAVO_JOBS
commit="$(sed -n 's/^WEBRTC_COMMIT=//p' "$repository/scripts/webrtc-audio-processing.sh")"

mkdir "$scratch/bin"
# cmake: configures into an empty cache; a build notes its -j.
cat >"$scratch/bin/cmake" <<'FAKE'
#!/usr/bin/env bash
if [[ "$1" == "--build" ]]; then echo "$4" >"$JOBS_SEEN"; exit 0; fi
while [[ $# -gt 0 ]]; do if [[ "$1" == "-B" ]]; then mkdir -p "$2" && : >"$2/CMakeCache.txt"; fi; shift; done
FAKE
# ninja notes its -j and fails, so the source build stops there; meson sets up and names one
# installed target; git "fetches" the pinned commit into an empty folder; pkg-config reports the
# system abseil FAKE_ABSEIL, so that abseil is not built.
cat >"$scratch/bin/ninja" <<'FAKE'
#!/usr/bin/env bash
echo "$4" >"$JOBS_SEEN"
exit 1
FAKE
cat >"$scratch/bin/meson" <<'FAKE'
#!/usr/bin/env bash
[[ "$1" == "introspect" ]] && echo '[{"installed": true, "filename": ["'"$3"'/libwebrtc.a"]}]'
exit 0
FAKE
cat >"$scratch/bin/git" <<FAKE
#!/usr/bin/env bash
[[ "\$1" == "rev-parse" ]] && echo "$commit"
exit 0
FAKE
cat >"$scratch/bin/pkg-config" <<'FAKE'
#!/usr/bin/env bash
if [[ "$*" == "--modversion absl_base" ]]; then echo "$FAKE_ABSEIL"; exit 0; fi
exit 1
FAKE
chmod +x "$scratch/bin/"*

# SCRIPT JOBS [taskset CPU]: the -j that SCRIPT (build or webrtc) gave its build tool, or "refused".
jobs_of() {
  local script="$1" given="$2" pin=() status
  [[ -z "${3:-}" ]] || pin=(taskset -c "$3")
  rm -f "$JOBS_SEEN"
  case "$script" in
    build) ZENTAVO_JOBS="$given" PATH="$scratch/bin:$PATH" ${pin[@]+"${pin[@]}"} bash "$repository/scripts/build.sh" "$scratch/build" \
             >/dev/null 2>"$scratch/err" ;;
    webrtc) ZENTAVO_JOBS="$given" PATH="$scratch/bin:$PATH" ${pin[@]+"${pin[@]}"} bash "$repository/scripts/webrtc-audio-processing.sh" \
             >/dev/null 2>"$scratch/err" ;;
  esac
  status=$?
  if [[ -f "$JOBS_SEEN" ]]; then cat "$JOBS_SEEN"; elif [[ "$status" != "0" ]] && grep -q ZENTAVO_JOBS "$scratch/err"; then echo refused; else echo "none (status $status: $(head -c 300 "$scratch/err"))"; fi
}

# One CPU of those this test may run on: pinned to it, a build runs one job.
cpu="$(sed -n 's/^Cpus_allowed_list:[[:space:]]*\([0-9]*\).*/\1/p' /proc/self/status 2>/dev/null)"
while read -r script given expected; do
  [[ "$given" == "-" ]] && given=""
  for pinned in "" "$cpu"; do
    want="$expected"
    if [[ "$expected" == "cpus" ]]; then
      [[ -n "$pinned" ]] || continue
      command -v taskset >/dev/null 2>&1 || { echo "no taskset: the pinned count is not checked"; continue; }
      want=1
    fi
    got="$(jobs_of "$script" "$given" "$pinned")"
    [[ "$got" == "$want" ]] || fail "$script with ZENTAVO_JOBS='$given'${pinned:+ pinned to CPU $pinned}: $got, not $want"
  done
done <<'CASES'
build - cpus
build 3 3
build 1 1
build 0 refused
build -2 refused
build abc refused
build 2x refused
webrtc - cpus
webrtc 3 3
webrtc many refused
CASES
echo "build jobs: $failures failed"
[[ "$failures" == "0" ]]
