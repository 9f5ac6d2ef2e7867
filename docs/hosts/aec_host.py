#!/usr/bin/env python3
"""A host for ZentavoAecHelper in plain Python (standard library only).

Plays a generated far-end signal into a simulated echo path, streams both through the helper in
10 ms steps exactly as a host application does, and prints how much of the echo the helper took
out. Every rule of the protocol a host must keep is marked "Rule:".

    python3 aec_host.py PATH/TO/ZentavoAecHelper [--seconds S] [--require-reduction DB]
"""

import argparse
import math
import queue
import random
import struct
import subprocess
import sys
import threading

# The protocol's constants, named as the client library's protocol/ headers name them.
SAMPLE_RATE_HZ = 16000
FRAME_SAMPLES = 160                  # one 10 ms frame
FRAME_BYTES = FRAME_SAMPLES * 4      # little-endian 32-bit floats
HEADER_BYTES = 8                     # kind, three unused bytes, sample count (little-endian)
FAR_END, NEAR_END, OUTPUT, END = 1, 2, 3, 4   # packet kinds
STARTED_LINE = "started"
EXIT_OK = 0

HEADER = struct.Struct("<B3xI")
FRAME = struct.Struct(f"<{FRAME_SAMPLES}f")
assert HEADER.size == HEADER_BYTES and FRAME.size == FRAME_BYTES
START_TIMEOUT_S = 10.0


def packet(kind, samples=None):
    if samples is None:
        return HEADER.pack(kind, FRAME_SAMPLES)
    return HEADER.pack(kind, FRAME_SAMPLES) + FRAME.pack(*samples)


def read_exactly(stream, size):
    data = stream.read(size)
    if len(data) != size:
        raise RuntimeError("the helper's output ended early")
    return data


def drain(stream, lines):
    # Rule: read the helper's standard error for the whole stream, or it blocks once the pipe is
    # full of statistics lines.
    for raw in stream:
        lines.put(raw.decode("utf-8", "replace").rstrip("\n"))
    lines.put(None)


def scene(seconds):
    """Far-end talk as bursts of shaped noise, and its echo 48 ms later through a short room."""
    rng = random.Random(1)
    length = int(seconds * SAMPLE_RATE_HZ) // FRAME_SAMPLES * FRAME_SAMPLES
    far = []
    for n in range(length):
        syllable = 0.5 + 0.5 * math.sin(2 * math.pi * 3.0 * n / SAMPLE_RATE_HZ)  # about 3 syllables a second
        far.append(0.2 * syllable * rng.gauss(0.0, 1.0))
    delay = 48 * SAMPLE_RATE_HZ // 1000
    taps = [(delay, 0.5), (delay + 37, -0.2), (delay + 151, 0.1), (delay + 402, 0.05)]
    mic = [0.0] * length
    for lag, gain in taps:
        for n in range(lag, length):
            mic[n] += gain * far[n - lag]
    return far, mic


def level_db(samples):
    energy = sum(s * s for s in samples) / max(1, len(samples))
    return 10 * math.log10(energy) if energy > 0 else -200.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("helper")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--require-reduction", type=float, default=None,
                        help="exit with status 1 when the echo reduction is smaller (dB)")
    args = parser.parse_args()

    far, mic = scene(args.seconds)
    helper = subprocess.Popen([args.helper, "--delay-ms", "48"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = queue.Queue()
    threading.Thread(target=drain, args=(helper.stderr, lines), daemon=True).start()

    # Rule: write nothing before the helper says "started".
    try:
        first = lines.get(timeout=START_TIMEOUT_S)
    except queue.Empty:
        first = "(nothing in time)"
    if first != STARTED_LINE:
        helper.kill()
        print(f"aec_host: the helper did not start: {first}", file=sys.stderr)
        return 1

    cleaned = []
    try:
        for start in range(0, len(far), FRAME_SAMPLES):
            # Rule: the far-end frame of each 10 ms goes first, then the near-end frame of the same
            # 10 ms; one cleaned packet comes back per near-end packet.
            helper.stdin.write(packet(FAR_END, far[start:start + FRAME_SAMPLES]))
            helper.stdin.write(packet(NEAR_END, mic[start:start + FRAME_SAMPLES]))
            helper.stdin.flush()
            kind, count = HEADER.unpack(read_exactly(helper.stdout, HEADER_BYTES))
            if kind != OUTPUT or count != FRAME_SAMPLES:
                raise RuntimeError(f"unexpected packet kind {kind}, count {count}")
            cleaned.extend(FRAME.unpack(read_exactly(helper.stdout, FRAME_BYTES)))
        # Rule: end the stream with the end packet (closing standard input does the same).
        helper.stdin.write(packet(END))
        helper.stdin.close()
    except (BrokenPipeError, RuntimeError) as problem:
        print(f"aec_host: {problem}", file=sys.stderr)
    status = helper.wait()

    # Everything the helper wrote to standard error, after "started".
    while True:
        line = lines.get()
        if line is None:
            break
        print(f"helper: {line}")
    if status != EXIT_OK or len(cleaned) != len(mic):
        print(f"aec_host: the helper ended with status {status}", file=sys.stderr)
        return 1

    settled = 2 * SAMPLE_RATE_HZ  # the first two seconds are the canceller's to converge
    reduction = level_db(mic[settled:]) - level_db(cleaned[settled:])
    print(f"echo reduction: {reduction:.1f} dB")
    if args.require_reduction is not None and reduction < args.require_reduction:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
