#!/usr/bin/env bash
# The demo and the test command configure build/ alike, so that the test command run after the
# demo (the README's order) rebuilds nothing: the CMake options each gives scripts/build.sh for
# build/ are the same. A copy of the scripts runs with stand-ins for the set-up (which does
# nothing) and for build.sh (which notes its arguments and stops the script).
# Usage: plain_build_alike_test.sh REPOSITORY
set -uo pipefail
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
mkdir -p "$scratch/repository"
cp -R "$1/scripts" "$1/CMakePresets.json" "$scratch/repository/"
printf '#!/usr/bin/env bash\nexit 0\n' >"$scratch/repository/scripts/setup.sh"
printf '#!/usr/bin/env bash\necho "$*" >>"%s/built"\nexit 1\n' "$scratch" >"$scratch/repository/scripts/build.sh"

# COMMAND...: the arguments build.sh was given, or nothing when it was not run.
build_arguments() {
  rm -f "$scratch/built"
  "$@" >/dev/null 2>&1
  cat "$scratch/built" 2>/dev/null
}
demo="$(build_arguments bash "$scratch/repository/scripts/demo.sh" "$scratch/out")"
[[ "$demo" == "build"* ]] || fail "the demo did not build build/: '$demo'"
for option in "" --quick; do
  tests="$(build_arguments bash "$scratch/repository/scripts/test.sh" $option)"
  [[ "$tests" == "$demo" ]] || fail "test.sh $option configures build/ as '$tests', the demo as '$demo'"
done
echo "plain build alike: $failures failed"
[[ "$failures" == "0" ]]
