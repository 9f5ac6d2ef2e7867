#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (the fuzz preset, build-fuzz/), runs each over its corpus
# in fuzz/corpus/ (`ctest --preset fuzz`), and then fuzzes each, starting from that corpus. The
# targets are those fuzz/CMakeLists.txt lists. New inputs go to a scratch folder, never into the
# repository.
#   (no option)  every target for a short bounded time (FUZZ_SECONDS, default 20)
#   --long       10 million inputs of the packet loop and 2 minutes of every other target, with
#                the figures written to bench/fuzz-long-run.md (about 50 minutes)
set -euo pipefail
cd "$(dirname "$0")/.."
mode="short"
if [[ "${1:-}" == "--long" ]]; then mode="--long"; shift; fi

bash scripts/setup.sh
# Whichever clang is installed: the release's default one, else the newest versioned one.
if command -v clang++ >/dev/null 2>&1; then
  cxx=clang++
else
  version="$(compgen -c clang++- | sed -n 's/^clang++-\([0-9][0-9]*\)$/\1/p' | sort -rn | head -n 1)"
  [[ -n "$version" ]] || { echo "fuzz: no clang++ found; run scripts/setup.sh" >&2; exit 1; }
  cxx="clang++-$version"
fi
bash scripts/build.sh build-fuzz -DCMAKE_CXX_COMPILER="$cxx" "$@"
. scripts/jobs.sh
jobs="$(build_jobs)" || exit 1
ctest --preset fuzz -j "$jobs"
mapfile -t targets <build-fuzz/fuzz-targets.txt
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# run_target NAME LIBFUZZER-OPTIONS...: prints the final statistics; fails on any crash or report.
run_target() {
  local name="$1"
  shift
  mkdir -p "$scratch/$name"
  local log="$scratch/$name.log"
  if ! (cd "$scratch" && "$OLDPWD/build-fuzz/bin/${name}_fuzzer" -print_final_stats=1 -timeout=10 "$@" \
        "$scratch/$name" "$OLDPWD/fuzz/corpus/$name") >"$log" 2>&1; then
    tail -40 "$log" >&2
    echo "fuzz: $name failed; the input that failed is in the log above" >&2
    exit 1
  fi
  local runs seconds coverage features
  runs="$(sed -n 's/^stat::number_of_executed_units: //p' "$log")"
  seconds="$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | awk '{print $5}')"
  coverage="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}')"
  features="$(grep -o 'ft: [0-9]*' "$log" | tail -1 | awk '{print $2}')"
  echo "| $name | $runs | $seconds | $((runs / (seconds > 0 ? seconds : 1))) | $coverage | $features | none |"
}

header="| Target | inputs run | seconds | inputs per second | coverage (edges) | features | crashes, hangs, sanitizer reports |
|---|---:|---:|---:|---:|---:|---|"

if [[ "$mode" == "--long" ]]; then
  rows="$(run_target packet_loop -runs=10000000 -max_len=4096)"
  for name in "${targets[@]}"; do
    [[ "$name" == packet_loop ]] || rows+=$'\n'"$(run_target "$name" -max_total_time=120)"
  done
  {
    echo "## Fuzzing: the long run"
    echo
    echo "\`bash scripts/fuzz.sh --long\` on $(date -u +%Y-%m-%d): libFuzzer ($("$cxx" --version | head -n 1)) with AddressSanitizer and"
    echo "UndefinedBehaviorSanitizer, starting from the corpora in fuzz/corpus/. The packet loop runs with the real"
    echo "echo-cancelling module (one module for the whole run) and inputs of up to 4096 bytes."
    echo
    echo "$header"
    echo "$rows"
  } >bench/fuzz-long-run.md
  cat bench/fuzz-long-run.md
else
  echo "$header"
  for name in "${targets[@]}"; do run_target "$name" -max_total_time="${FUZZ_SECONDS:-20}"; done
fi
