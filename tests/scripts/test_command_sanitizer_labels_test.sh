#!/usr/bin/env bash
# The test command's ThreadSanitizer stage runs the PipeWire tests as well as the capture tests:
# the labels it gives CTest in build-tsan select both. A copy of the scripts runs with stand-ins
# for the set-up, the build and the Swift package's stage (which do nothing), for CTest (which
# notes its arguments) and for the fuzz stage (which stops the script there).
# Usage: test_command_sanitizer_labels_test.sh REPOSITORY
set -uo pipefail
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
mkdir -p "$scratch/repository" "$scratch/bin"
cp -R "$1/scripts" "$scratch/repository/"
printf '#!/usr/bin/env bash\nexit 0\n' >"$scratch/repository/scripts/setup.sh"
printf '#!/usr/bin/env bash\nmkdir -p "$1"\n' >"$scratch/repository/scripts/build.sh"
printf '#!/usr/bin/env bash\nexit 1\n' >"$scratch/repository/scripts/fuzz.sh"
printf '#!/usr/bin/env bash\nexit 0\n' >"$scratch/repository/scripts/swift.sh"
printf '#!/usr/bin/env bash\necho "$(basename "$PWD") $*" >>"%s/ctest-runs"\n' "$scratch" >"$scratch/bin/ctest"
chmod +x "$scratch/bin/ctest"
PATH="$scratch/bin:$PATH" bash "$scratch/repository/scripts/test.sh" >/dev/null 2>&1

# The -L pattern of the run in build-tsan (CTest matches it against each label as a regex).
labels="$(sed -n 's/^build-tsan .*-L \([^ ]*\).*/\1/p' "$scratch/ctest-runs" 2>/dev/null)"
[[ -n "$labels" ]] || fail "no ThreadSanitizer run with a label: $(cat "$scratch/ctest-runs" 2>/dev/null)"
for label in capture pipewire; do
  [[ -n "$labels" && "$label" =~ $labels ]] || fail "the ThreadSanitizer stage's labels '$labels' leave out the $label tests"
done
echo "test command sanitizer labels: $failures failed"
[[ "$failures" == "0" ]]
