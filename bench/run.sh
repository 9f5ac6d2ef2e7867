#!/usr/bin/env bash
# Regenerates bench/RESULTS.md and bench/erle-over-time.png: installs what is missing, builds an
# optimised build (build-release/), runs every benchmark program and gathers their tables.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --bench
bash scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release
bin=build-release/bin
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "bench: filter overhead (a few minutes)"
"$bin/zentavo-bench-filter-overhead" --minutes 3 --repetitions 5 >"$work/overhead.md"
echo "bench: echo quality"
"$bin/zentavo-bench-echo-quality" --plot-data "$work/erle.dat" >"$work/quality.md"
echo "bench: capture pipeline"
"$bin/zentavo-bench-capture-pipeline" >"$work/capture.md"
echo "bench: simulated audio system"
"$bin/zentavo-bench-simulated-machine" >"$work/machine.md"

gnuplot <<PLOT
set terminal pngcairo size 960,480 font "sans,11"
set output "bench/erle-over-time.png"
set title "Echo return loss enhancement, 0.5 s windows: echo delay jumps from 60 to 200 ms at 10 s"
set xlabel "time (s)"
set ylabel "ERLE (dB)"
set grid
set key bottom right
set arrow from 10, graph 0 to 10, graph 1 nohead dashtype 2
plot "$work/erle.dat" using 1:2 with linespoints title "ZentavoAecHelper", \
     "$work/erle.dat" using 1:3 with linespoints title "speexdsp (200 ms tail, preprocessor)"
PLOT

cpu="$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
memory="$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)"
os="$(. /etc/os-release && echo "$PRETTY_NAME")"
compiler="$(c++ --version | head -1)"
webrtc="$(pkg-config --modversion webrtc-audio-processing-2 2>/dev/null || pkg-config --modversion webrtc-audio-processing-1)"
speex="$(pkg-config --modversion speexdsp)"

{
  echo "# Benchmark results"
  echo
  echo "Regenerate with \`bash bench/run.sh\` (about three minutes). Generated on $(date -u +%Y-%m-%d)."
  echo
  echo "Machine: $cpu, $(nproc) cores, $memory, $os, $(uname -r); $compiler;"
  echo "webrtc-audio-processing $webrtc, speexdsp $speex. Optimised build (\`-DCMAKE_BUILD_TYPE=Release\`)."
  echo
  echo "## Filter overhead: ZentavoAecHelper against the same library calls in-process"
  echo
  echo "The helper runs as a child process fed through pipes exactly as a host does, against an in-process loop"
  echo "that creates the same module with the same configuration and hands it the same frames. Lock-step: the"
  echo "host writes a far-end and a near-end packet and waits for the output packet before the next pair (a live"
  echo "call). Streaming: the host writes ahead as fast as the pipe takes it while it reads the output (cleaning a"
  echo "recording). Wall time covers module creation to the end; helper CPU is the child's user and system time,"
  echo "in-process CPU this process's. System calls are the helper's reads and writes (/proc/PID/io) per frame pair."
  echo
  cat "$work/overhead.md"
  echo
  echo "## Echo quality on generated scenes"
  echo
  echo "Scenes of 20 s: a speech-like far end played into a room (exponentially decaying diffuse tail) and"
  echo "picked up after the given delay. ERLE is the level of the microphone signal over the level of the"
  echo "cleaned signal where only the far end talks, after the first 2 s. Near-end preservation is the"
  echo "segmental SNR (20 ms segments, clamped to -10..35 dB) of the signal against the clean near-end talk"
  echo "during double talk, each compared at the delay (0-20 ms) at which it fits best, shown in brackets;"
  echo "the microphone column is the starting point. speexdsp runs with 160-sample frames, a 200 ms tail and"
  echo "its preprocessor with echo suppression on (its noise suppression is on by default)."
  echo
  cat "$work/quality.md"
  echo
  echo "![ERLE over time](erle-over-time.png)"
  echo
  echo "## Capture pipeline"
  echo
  echo "The resampler alone and the whole IO path of capture-incoming (rate detector, resampler, pending samples,"
  echo "one write and one flush per block) on one core. Allocations per buffer are heap allocations counted by a"
  echo "replaced operator new in steady state, after 100 buffers of warm-up."
  echo
  cat "$work/capture.md"
  echo
  echo "## Simulated audio system"
  echo
  echo "ZentavoMicHelper's device commands on a large simulated machine, each run as a host runs it (process start"
  echo "to exit). The machine is read once per command and every property read is answered from it; the call log,"
  echo "when asked for, costs one write per platform call."
  echo
  cat "$work/machine.md"
  if [[ -f bench/fuzz-long-run.md ]]; then
    echo
    cat bench/fuzz-long-run.md
  fi
} >bench/RESULTS.md
echo "bench: wrote bench/RESULTS.md and bench/erle-over-time.png"
