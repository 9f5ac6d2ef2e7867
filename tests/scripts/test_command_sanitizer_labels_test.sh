#!/usr/bin/env bash
# The test command's ThreadSanitizer stage runs the PipeWire tests as well as the capture tests:
# it runs CTest with the tsan test preset, whose labels select both and whose build is the one the
# stage made. A copy of the scripts runs with stand-ins for the set-up, the build and the Swift
# package's stage (which do nothing), for CTest (which notes its arguments) and for the fuzz stage
# (which stops the script there); the labels are read from CMakePresets.json.
# Usage: test_command_sanitizer_labels_test.sh REPOSITORY
set -uo pipefail
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
mkdir -p "$scratch/repository" "$scratch/bin"
cp -R "$1/scripts" "$1/CMakePresets.json" "$scratch/repository/"
printf '#!/usr/bin/env bash\nexit 0\n' >"$scratch/repository/scripts/setup.sh"
printf '#!/usr/bin/env bash\necho "$1" >>"%s/builds"\n' "$scratch" >"$scratch/repository/scripts/build.sh"
printf '#!/usr/bin/env bash\nexit 1\n' >"$scratch/repository/scripts/fuzz.sh"
printf '#!/usr/bin/env bash\nexit 0\n' >"$scratch/repository/scripts/swift.sh"
printf '#!/usr/bin/env bash\necho "$*" >>"%s/ctest-runs"\n' "$scratch" >"$scratch/bin/ctest"
chmod +x "$scratch/bin/ctest"
PATH="$scratch/bin:$PATH" bash "$scratch/repository/scripts/test.sh" >/dev/null 2>&1

grep -q -- '--preset tsan' "$scratch/ctest-runs" 2>/dev/null ||
  fail "no CTest run with the tsan preset: $(cat "$scratch/ctest-runs" 2>/dev/null)"
grep -qx build-tsan "$scratch/builds" 2>/dev/null || fail "build-tsan was not built: $(cat "$scratch/builds" 2>/dev/null)"
# The tsan test preset: its configure preset builds into build-tsan, and its label pattern (CTest
# matches it against each label as a regex).
read -r folder labels < <(python3 - "$scratch/repository/CMakePresets.json" <<'PY'
import json, sys
presets = json.load(open(sys.argv[1]))
test = next(p for p in presets["testPresets"] if p["name"] == "tsan")
configure = next(p for p in presets["configurePresets"] if p["name"] == test["configurePreset"])
print(configure["binaryDir"].replace("${sourceDir}/", ""), test.get("filter", {}).get("include", {}).get("label", ""))
PY
)
[[ "$folder" == build-tsan ]] || fail "the tsan test preset runs the tests of '$folder', not build-tsan"
[[ -n "$labels" ]] || fail "the tsan test preset selects no label"
for label in capture pipewire; do
  [[ -n "$labels" && "$label" =~ $labels ]] || fail "the ThreadSanitizer stage's labels '$labels' leave out the $label tests"
done
echo "test command sanitizer labels: $failures failed"
[[ "$failures" == "0" ]]
