#!/usr/bin/env bash
# Regenerates bench/RESULTS.md and its plots (erle-over-time.png, spectrogram.png): installs what is
# missing (the benchmark's tools too: gnuplot, espeak-ng, sox), builds an optimised build
# (build-release/), makes the two talkers' recordings, runs every benchmark program and gathers
# their tables into a report that opens with a summary.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --bench
bash scripts/build.sh build-release
bin=build-release/bin
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "bench: the talkers (espeak-ng, resampled to 16 kHz with sox)"
# Two different voices reading two texts: the far end's talker and the near end's.
espeak-ng -v en-us+m3 -s 160 -f bench/speech/far-talker.txt -w "$work/far-22k.wav"
espeak-ng -v en-gb+f3 -s 165 -f bench/speech/near-talker.txt -w "$work/near-22k.wav"
for talker in far near; do
  sox "$work/$talker-22k.wav" -r 16000 -c 1 -e floating-point -b 32 "$work/$talker.wav"
done

echo "bench: filter overhead (a few minutes)"
"$bin/zentavo-bench-filter-overhead" --minutes 3 --repetitions 5 --summary "$work/overhead.summary" >"$work/overhead.md"
echo "bench: echo quality on speech (a few minutes)"
mkdir -p "$work/plots"
"$bin/zentavo-bench-echo-quality" --far-talker "$work/far.wav" --near-talker "$work/near.wav" --variants 5 \
  --plot-dir "$work/plots" --summary "$work/quality.summary" >"$work/quality.md"
echo "bench: calls (drift, an hour's call and the rest; about ten minutes)"
nice "$bin/zentavo-bench-calls" --far-talker "$work/far.wav" --near-talker "$work/near.wav" --variants 4 \
  --summary "$work/calls.summary" >"$work/calls.md"
echo "bench: capture pipeline"
"$bin/zentavo-bench-capture-pipeline" >"$work/capture.md"
echo "bench: simulated audio system"
"$bin/zentavo-bench-simulated-machine" >"$work/machine.md"
echo "bench: a real PipeWire server"
"$bin/zentavo-bench-pipewire" --summary "$work/pipewire.summary" >"$work/pipewire.md"

plots="$work/plots"
gnuplot <<PLOT
set terminal pngcairo size 1000,460 font "sans,11"
set output "bench/erle-over-time.png"
set title "Microphone level over cleaned level, 0.25 s windows: one double-talk scene (office, 60 ms)"
set xlabel "time (s)"
set ylabel "dB"
set grid
set key bottom left opaque
set xrange [0:20]
load "$plots/stretches.gp"
plot "$plots/erle.dat" using 1:2 with linespoints pointtype 7 pointsize 0.5 title "ZentavoAecHelper", \
     "$plots/erle.dat" using 1:3 with linespoints pointtype 5 pointsize 0.5 title "speexdsp, residual echo suppression"
PLOT
gnuplot <<PLOT
set terminal pngcairo size 1000,640 font "sans,11"
set output "bench/spectrogram.png"
set multiplot layout 2,1 title "The same double-talk scene: microphone (above) and the helper's output (below)"
set xlabel "time (s)"
set ylabel "frequency (Hz)"
set cblabel "dBFS"
set cbrange [-110:-30]
set xrange [0:20]
set yrange [0:8000]
set palette defined (0 "black", 1 "#3b0f70", 2 "#8c2981", 3 "#de4968", 4 "#fe9f6d", 5 "#fcfdbf")
load "$plots/stretches.gp"
unset object
unset label
set title "microphone"
plot "$plots/spectrogram-mic.dat" using 1:2:3 with image notitle
set title "ZentavoAecHelper"
plot "$plots/spectrogram-cleaned.dat" using 1:2:3 with image notitle
unset multiplot
PLOT

# The headline figures, NAME=VALUE, become shell variables for the summary.
declare -A figure
while IFS="=" read -r name value; do figure[$name]="$value"; done < <(cat "$work/overhead.summary" "$work/quality.summary" "$work/calls.summary" "$work/pipewire.summary")
f() { printf "%.${2:-1}f" "${figure[$1]}"; }
greater() { awk -v a="${figure[$1]}" -v b="${figure[$2]}" 'BEGIN { exit !(a > b) }'; }

cpu="$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
memory="$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)"
os="$(. /etc/os-release && echo "$PRETTY_NAME")"
compiler="$(c++ --version | head -1)"
# The library the release build was configured with (a private source build or the system's).
webrtc="$(sed -n 's/^WEBRTC_APM_VERSION:INTERNAL=//p' build-release/CMakeCache.txt)"
speex="$(pkg-config --modversion speexdsp)"

{
  echo "# Benchmark results"
  echo
  echo "Regenerate with \`bash bench/run.sh\` (about a quarter of an hour once its optimised build exists). Generated on $(date -u +%Y-%m-%d)."
  echo
  echo "Machine: $cpu, $(nproc) cores, $memory, $os, $(uname -r); $compiler;"
  echo "webrtc-audio-processing $webrtc, speexdsp $speex, espeak-ng $(espeak-ng --version | awk '{print $4; exit}'). Optimised build (\`-DCMAKE_BUILD_TYPE=Release\`)."
  echo
  echo "## In short"
  echo
  echo "- **CPU:** one echo-cancelled stream takes $(f cpu_share_percent) % of one core (the helper's CPU time over"
  echo "  the audio's duration, driven lock-step as in a live call); the same library calls in-process take"
  echo "  $(f in_process_cpu_share_percent) %."
  echo "- **Latency:** the cleaned audio trails the microphone by $(f talk_delay_ms_default 0) ms inside the library with the"
  echo "  default (the echo canceller's own framing), $(f talk_delay_ms_duplex 0) ms with \`duplex\` (its 5 ms of capture"
  echo "  alignment on top), $(f talk_delay_ms_speex_res 0) ms with speexdsp; a 10 ms step goes through the helper's pipes and back"
  echo "  in a median $(f round_trip_median_ms 3) ms more (99th percentile $(f round_trip_p99_ms 3) ms), on top of the 10 ms frame itself."
  echo "- **Echo reduction on speech:** over ${figure[scenes]} scenes of two talkers in image-source rooms, ${figure[variants]} variants each, the"
  echo "  helper takes a median $(f helper_echo_reduction_db) dB of echo out where only the far end talks; speexdsp,"
  echo "  with a tail covering each scene's delay and reverberation and its residual echo suppressor on (denoiser on,"
  echo "  noise floor 0 dB), $(f peer_echo_reduction_db) dB ($(f peer_ec_echo_reduction_db) dB from its echo canceller"
  echo "  alone, $(f peer_ns_echo_reduction_db) dB with noise suppression at -15 dB as well). These scenes last 20 s; the"
  echo "  helper converges in a median $(f helper_convergence_s 2) s, speexdsp in $(f peer_convergence_s 2) s."
  if greater peer_segmental_snr_db helper_segmental_snr_db; then
    echo "- **Near-end talk during double talk:** here speexdsp does better. The helper's output keeps the near-end"
    echo "  talker at a segmental SNR of $(f helper_segmental_snr_db) dB and changes its level by"
    echo "  $(f helper_level_change_db) dB; speexdsp keeps $(f peer_segmental_snr_db) dB and"
    echo "  $(f peer_level_change_db) dB. The helper's echo suppressor gives up near-end level while both talk, to"
    echo "  leave far less echo; the sentences below the table go through each case."
  else
    echo "- **Near-end talk during double talk:** the helper's output keeps the near-end talker at a segmental SNR"
    echo "  of $(f helper_segmental_snr_db) dB and changes its level by $(f helper_level_change_db) dB; speexdsp keeps"
    echo "  $(f peer_segmental_snr_db) dB and $(f peer_level_change_db) dB."
  fi
  echo "- **Tunings:** with \`ZENTAVO_AEC_PROFILE=duplex\` the helper changes the near-end talker's level by a"
  echo "  median $(f helper_duplex_level_change_db) dB in double talk (default $(f helper_level_change_db) dB) and takes"
  echo "  $(f helper_duplex_echo_reduction_db) dB of echo out where the far end talks alone; with 5 ms of capture alignment"
  echo "  (\`ZENTAVO_AEC_CAPTURE_DELAY_MS=5\`) $(f helper_aligned_echo_reduction_db) dB, the scenes without latency included."
  echo "- **Calls** (the scenes of minutes to an hour below): with the microphone's clock 100 ppm off for 6 minutes"
  echo "  \`duplex\` keeps $(f duplex_microphone_clock_plus100_ppm_6_min_erle) and $(f duplex_microphone_clock_minus100_ppm_6_min_erle) dB of echo reduction (fast and slow microphone; default"
  echo "  $(f default_microphone_clock_plus100_ppm_6_min_erle) and $(f default_microphone_clock_minus100_ppm_6_min_erle), speexdsp with residual echo suppression"
  echo "  $(f speex_res_microphone_clock_plus100_ppm_6_min_erle) and $(f speex_res_microphone_clock_minus100_ppm_6_min_erle)); over an hour in a reverberant room"
  echo "  $(f duplex_60_minute_call_reverberant_living_room_rt60_0_50_s_turns_and_interruptions_erle) dB with the talker at $(f duplex_60_minute_call_reverberant_living_room_rt60_0_50_s_turns_and_interruptions_level) dB (default $(f default_60_minute_call_reverberant_living_room_rt60_0_50_s_turns_and_interruptions_erle) and"
  echo "  $(f default_60_minute_call_reverberant_living_room_rt60_0_50_s_turns_and_interruptions_level), speexdsp $(f speex_res_60_minute_call_reverberant_living_room_rt60_0_50_s_turns_and_interruptions_erle) and $(f speex_res_60_minute_call_reverberant_living_room_rt60_0_50_s_turns_and_interruptions_level)). A stream costs $(f cpu_default 2) % of a core"
  echo "  with the default, $(f cpu_duplex 2) % with \`duplex\` (its clock-drift compensator included), $(f cpu_speex_res 2) % with"
  echo "  speexdsp (the same threads, all call scenes)."
  if [[ "${figure[output_identical]}" == "yes" ]]; then
    identical="its output is bit-identical to the same library calls in-process"
  else
    identical="its output is NOT bit-identical to the same library calls in-process"
  fi
  echo "- **Memory:** the helper's peak resident set is $(f peak_rss_mib) MiB; $identical."
  echo "- **On a real PipeWire server:** a device command on a graph of $(f nodes 0) nodes takes a median"
  echo "  $(f list_median_ms) ms from start to exit; a captured impulse reaches the helper's output a median"
  echo "  $(f latency_median_ms) ms after the player wrote it; the capture takes $(f capture_peak_mib) MiB. Against pw-record"
  echo "  of the output to a pipe, each alone on the same graph: the player wakes $(f player_cycles_ratio 2)× as often, the"
  echo "  server $(f server_wakeups_ratio 2)× (beside pw-record linked as the tap is, $(f linked_recorder_server_wakeups_ratio 2)×; on PipeWire"
  echo "  0.3.65 one wake more per cycle, its own), and the helper takes $(f capture_cpu_ratio 2)× pw-record's CPU"
  echo "  ($(f capture_cpu_percent 2) against $(f reference_cpu_percent 2) % of one core; $(f capture_cpu_ratio_to_linked_recorder 2)× that of pw-record linked as the tap is)."
  [[ -f bench/pipewire-debian13.md ]] && echo "  Debian 13's figures (PipeWire 1.4, a fresh root) are in the PipeWire section's last table."
  echo "  With a microphone recorded and players coming and going it gives $(f continuity_pace 4) s of audio per wall"
  echo "  second (worst gap $(f continuity_worst_gap_ms) ms, longest wait for output $(f continuity_longest_wait_ms) ms); a 9 kHz"
  echo "  tone, above what 16 kHz audio carries, leaves its 7 kHz alias at $(f alias_db) dB."
  echo
  echo "## Echo quality on speech"
  echo
  echo "The far end's talker (espeak-ng, voice en-us+m3) plays from a loudspeaker into a shoebox room; the"
  echo "microphone picks it up through the room's image-source impulse response (every reflection up to a 60 dB"
  echo "decay, fractional delays) after the devices' latency given per scene. The near end's talker (en-gb+f3)"
  echo "talks in the double-talk scenes. Rooms: office 5 x 4 x 3 m, absorption 0.35 (RT60 0.29 s);"
  echo "living room 6 x 5 x 2.8 m, absorption 0.2 (RT60 0.56 s); echo 6 dB below what is played unless said."
  echo "Each scene is 20 s, in ${figure[variants]} variants (where the talkers start in their recordings, the loudspeaker and"
  echo "microphone moved by up to 25 cm, the noise), deterministic for each variant. Figures are the median"
  echo "over the variants with the lowest and highest in brackets."
  echo
  echo "- **Echo reduction:** the microphone's level over the cleaned level where only the far end talks,"
  echo "  after the first 2 s (and, in the delay-change scene, across the change)."
  echo "- **Near-end segmental SNR:** of the output against the clean near-end talk during double talk (20 ms"
  echo "  segments, each clamped to -10..35 dB), at the lag (0-20 ms) that fits best. The microphone row is the"
  echo "  starting point."
  echo "- **Near-end level change:** the least-squares gain of the clean near-end talk in the output during"
  echo "  double talk, so that leftover echo does not count; 0 dB keeps the talker's level."
  echo "- **Convergence:** from the start (or the delay change) to the end of the first of two 0.25 s windows"
  echo "  in a row, with the far end talking alone, in which the echo reduction reaches 10 dB."
  echo "- **speexdsp:** 160-sample frames, a tail of the scene's longest delay plus its RT60 plus 20 ms, and its"
  echo "  preprocessor. The preprocessor applies its gains, the residual echo suppressor's among them, only while"
  echo "  its denoiser is on: the row compared with has the denoiser on with its noise floor at 0 dB (residual"
  echo "  echo suppressed, noise let through); \"echo canceller alone\" has the denoiser off (no residual echo"
  echo "  suppression at all); the third row suppresses noise by -15 dB as well, and there noise removed also"
  echo "  counts as echo removed."
  echo "- **Tunings:** the helper's rows without a tuning are its default; it also runs with"
  echo "  \`ZENTAVO_AEC_PROFILE=duplex\`, with 5 ms of capture alignment (\`ZENTAVO_AEC_CAPTURE_DELAY_MS=5\`) and with both."
  echo "  \`duplex\` aligns the capture by 5 ms itself, so its two rows match."
  echo
  cat "$work/quality.md"
  echo
  echo "![Echo reduction over time](erle-over-time.png)"
  echo
  echo "In the plot the microphone's level over the output's level is only the echo reduction where the far end"
  echo "talks alone (blue); while both talk (orange) it also counts near-end talk taken out, and where the near"
  echo "end talks alone (green) 0 dB means the talk passes untouched."
  echo
  echo "![Spectrogram](spectrogram.png)"
  echo
  echo "## Calls: drifting clocks, an hour's call, moved devices, early echo"
  echo
  echo "The same talkers and rooms, through what a call goes through, each scene with the helper's default and"
  echo "\`duplex\` profiles (no other setting) beside speexdsp on the same audio, in this process through the"
  echo "helper's own EchoCanceller (the code the helper runs, without the pipes; its output is the helper's byte for"
  echo "byte). The short scenes last 30 s or a minute, in 4 variants; the drift scenes 6 minutes and the call an"
  echo "hour, one variant each, with their figures minute by minute below."
  echo
  echo "- **Clock drift:** everything the microphone hears is resampled by a Kaiser-windowed sinc (64 taps) as a"
  echo "  device whose clock is 20, 50 or 100 ppm fast or slow records it; the far end stays on the output's clock,"
  echo "  and the host pairs one far-end frame with each near-end frame as a real host does. A 5 s remark of the"
  echo "  near end every minute."
  echo "- **The call:** an hour in a living room of RT60 0.50 s (6 x 5 x 2.8 m, absorption 0.222), 60 ms of latency,"
  echo "  noise at -65 dBFS; turns of 6 to 30 s (far end) and 3 to 15 s (near end), half of the near end's turns"
  echo "  interrupting the far end by 0.5 to 2.5 s, and short remarks of the near end under the far end's turns."
  echo "- **Echo path change:** at 30 s the loudspeaker and microphone move (by up to 50 cm on each axis) and the"
  echo "  latency goes from 60 to 80 ms; the time is to the second of two 0.25 s windows in a row at 20 dB."
  echo "- **Early echo:** the microphone 34 cm from the loudspeaker and 0 to 3 ms of device latency, so that the echo"
  echo "  arrives 1 to 4 ms after its far-end frame, inside the same 10 ms; the figure is the lowest variant's."
  echo "- **Clipping:** the loudspeaker driven 10 dB harder than full scale allows and clipped; **babble:** six"
  echo "  other voices from both recordings at -45 dBFS in the microphone (babble that passes counts against the"
  echo "  echo reduction of every canceller alike)."
  echo "- The echo reduction is over all far-end-alone stretches after the first 2 s, energy over energy, so a few"
  echo "  bad seconds weigh in; the near end's level change and its delay in the output are measured as above."
  echo
  cat "$work/calls.md"
  echo
  echo "Where each is best, on these scenes:"
  echo
  echo "- **default:** the most echo removed wherever the far end talks alone, clock drift included (its short"
  echo "  filter reconverges at each step of its delay estimate), and the quickest return after the devices move;"
  echo "  it lowers the local talker by 6 to 13 dB while both talk, and misses echo that comes within 4 ms."
  echo "- **\`duplex\`:** keeps the local talker within 2 dB in the office scenes (more under a loud echo), finds"
  echo "  the early echo, and holds under drift through its compensator; it removes less echo than the default"
  echo "  and returns a little more slowly after the devices move (it finds the change from its linear filter's"
  echo "  output, whose error turns against its echo estimate, and then tells its canceller that the echo path"
  echo "  changed); it converges from the start as fast as the default (a second canceller takes over once the"
  echo "  far end's delay is placed); about twice the default's CPU and 5 ms more latency."
  echo "- **speexdsp:** keeps the talker best and removes the least echo; under clock drift its echo reduction"
  echo "  falls away. In the hour-long call the four lie close together, speexdsp's echo canceller alone among"
  echo "  them, so that figure separates them little; the talker's level separates them more."
  echo
  echo "## Filter overhead: ZentavoAecHelper against the same library calls in-process"
  echo
  echo "The helper runs as a child process fed through pipes exactly as a host does, against an in-process loop"
  echo "that creates the same module with the same configuration and hands it the same frames. Lock-step: the"
  echo "host writes a far-end and a near-end packet and waits for the output packet before the next pair (a live"
  echo "call). Streaming: the host writes ahead as fast as the pipe takes it while it reads the output (cleaning a"
  echo "recording). Wall time covers module creation to the end; helper CPU is the child's user and system time,"
  echo "in-process CPU this process's. System calls are the helper's reads and writes (/proc/PID/io) per frame pair."
  echo "The audio is a generated speech-like scene."
  echo
  cat "$work/overhead.md"
  echo
  echo "## Capture pipeline"
  echo
  echo "The resampler alone and the whole IO path of capture-incoming (rate detector, resampler, pending samples,"
  echo "one write and one flush per block) on one core. Allocations per buffer are heap allocations counted by a"
  echo "replaced operator new in steady state, after 100 buffers of warm-up. Then the only work the platform's"
  echo "audio thread does for the capture, the copy of each buffer into the capture's ring, timed call by call."
  echo
  cat "$work/capture.md"
  echo
  echo "## Simulated audio system"
  echo
  echo "ZentavoMicHelper's device commands on a large simulated machine, each run as a host runs it (process start"
  echo "to exit). The machine is read once per command and every property read is answered from it; the call log,"
  echo "when asked for, costs one write per platform call. Commands share the machine file's lock only while"
  echo "one reads the file's bytes; parsing and checking a machine of many members happens outside it, so two"
  echo "at once take less than two one after the other."
  echo
  cat "$work/machine.md"
  echo
  echo "## ZentavoMicHelper on a real PipeWire server"
  echo
  echo "A private server (PipeWire, WirePlumber, pipewire-pulse from the release's packages), grown to the"
  echo "given number of nodes with null sinks. Device commands run as a host runs them (process start to exit:"
  echo "connecting, reading the registry and every node's properties, answering). The latency runs from the"
  echo "moment a player hands the buffer holding an impulse to the server (its process callback) to the moment"
  echo "the impulse can be read from the helper's standard output: the graph carries the player's buffer to the"
  echo "tap in the same cycle, so what is measured is the helper's own path (realtime callback, the server's"
  echo "conversion to 16 kHz, the capture's ring and thread, write). How far ahead a player writes is its own"
  echo "business and is not counted. Memory is the capture's peak resident set. The players are realtime clients"
  echo "asking the graph for 100 ms, as pw-play is; the capture asks the graph for no cycle of its own (unless"
  echo "\`ZENTAVO_CAPTURE_LATENCY_MS\` names one), so the graph runs 2048-frame cycles (43 ms) while a player plays,"
  echo "as it does beside pw-record, and the output comes in steps that long."
  echo
  echo "The cost table runs the capture, pw-record of the output to a pipe (\`pw-record --target <output> -P"
  echo "'{ stream.capture.sink = true }' --rate 16000 --channels 1 -\`, read as fast as it comes, as \`| cat\`"
  echo "would) and pw-record linked by hand as the tap links itself (the player's stream into two of its four"
  echo "channels, the output's first monitor port into the fourth; to a pipe too), each alone on the same graph with"
  echo "the same player, in turns: wake-ups are voluntary context switches of all the process's threads (the"
  echo "server's, the recording process's) or the player's process callbacks; CPU is the recording process's run"
  echo "time from its threads' schedstat over the turn. On PipeWire 0.3.65 (Debian 12) the server wakes once"
  echo "more per cycle beside the capture (three times against two), and as often beside pw-record linked as the"
  echo "tap is: 0.3.65 sets a client going that another client's end of cycle releases through the server (the"
  echo "player's end wakes the server, which wakes the recorder; the recorder's end, the cycle's, wakes it again),"
  echo "where pw-record of the output is set going with the player at the cycle's start; from 0.3.71 on clients"
  echo "wake each other directly (Debian 13's figures below). The CPU figures of these light processes"
  echo "vary by a third from run to run on a shared machine. The aliasing rows play a steady 9 kHz tone and"
  echo "measure what the capture gives. The worst gap is the output's lag behind the wall clock, worst against"
  echo "least, so a stall shows with its length however the output catches up, and audio lost on the way stays in"
  echo "it; the longest wait is the longest time between two reads that found output (the reader's own scheduling"
  echo "included)."
  echo
  cat "$work/pipewire.md"
  # Figures from another release (a fresh root), kept beside this machine's run.
  if [[ -f bench/pipewire-debian13.md ]]; then
    echo
    cat bench/pipewire-debian13.md
  fi
  if [[ -f bench/fuzz-long-run.md ]]; then
    echo
    cat bench/fuzz-long-run.md
  fi
} >bench/RESULTS.md
echo "bench: wrote bench/RESULTS.md, bench/erle-over-time.png and bench/spectrogram.png"
