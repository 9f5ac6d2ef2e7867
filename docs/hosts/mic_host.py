#!/usr/bin/env python3
"""A host for ZentavoMicHelper in plain Python (standard library only).

Runs the device commands a host needs (list the devices, find the real microphone, make, inspect
and remove the virtual microphone), then captures a second of incoming audio without this
process's own sound, cut into 10 ms frames ready for ZentavoAecHelper, each with the monotonic
time it was captured at (from the capture's clock lines), holding at most --backlog-ms of audio
for this host. --stall S stops reading for S seconds half-way, as a host that hangs does. Every
rule of the protocol a host must keep is marked "Rule:".

    python3 mic_host.py PATH/TO/ZentavoMicHelper [--loopback UID] [--seconds S] [--backlog-ms MS] [--stall S]
"""

import argparse
import json
import math
import os
import select
import signal
import struct
import subprocess
import sys
import time

# The protocol's constants, named as the client library's protocol/ headers name them.
SAMPLE_RATE_HZ = 16000
FRAME_SAMPLES = 160                  # 10 ms; the capture stream has no framing of its own
FRAME_BYTES = FRAME_SAMPLES * 4      # mono little-endian 32-bit floats
STARTED_LINE = "started"
ERROR_PREFIX = "error: "
CLOCK_PREFIX = "clock: sample "      # "clock: sample 16000 at 123456789012345 ns"
DROPPED_PREFIX = "dropped: "         # "dropped: 1.250 s of audio that the reader did not take in time"
CAPTURE_CLOCK_VARIABLE = "ZENTAVO_CAPTURE_CLOCK"
CAPTURE_BACKLOG_VARIABLE = "ZENTAVO_CAPTURE_BACKLOG_MS"
NANOSECONDS_PER_SAMPLE = 1_000_000_000 // SAMPLE_RATE_HZ
EXIT_OK = 0

FRAME = struct.Struct(f"<{FRAME_SAMPLES}f")
START_TIMEOUT_S = 10.0


class CommandFailed(Exception):
    pass


def command(helper, *words):
    """One device command: its reply as a JSON value, or CommandFailed."""
    run = subprocess.run([helper, *words], capture_output=True, timeout=30)
    # Rule: a device command writes to standard error only when it could not use the audio
    # system; its reply ("[]", say) then describes no real machine.
    if run.stderr.strip():
        problem = run.stderr.decode("utf-8", "replace").strip().splitlines()[-1]
        raise CommandFailed(f"{' '.join(words)}: the audio system could not be used: {problem}")
    try:
        reply = json.loads(run.stdout)
    except ValueError:
        raise CommandFailed(f"{' '.join(words)}: no JSON reply (status {run.returncode})")
    # Rule: "error" is the text "not_found" or the platform's status as a number; a command that
    # was not understood also exits with status 1.
    if isinstance(reply, dict) and (reply.get("success") is False or "error" in reply):
        error = reply.get("error")
        if error == "not_found":
            raise CommandFailed(f"{' '.join(words)}: not found")
        if isinstance(error, int):
            raise CommandFailed(f"{' '.join(words)}: the platform refused with status {error}")
        raise CommandFailed(f"{' '.join(words)}: {error}")
    return reply


def device_commands(helper, loopback):
    for device in command(helper, "list"):
        print(f"device {device['id']}: {device['name']} ({device['uid']})")
    microphone = command(helper, "get-real-mic")
    print(f"real microphone: {microphone['name']}")
    created = command(helper, "create", loopback)
    print(f"virtual microphone created: device {created['deviceId']}")
    status = command(helper, "status")
    print(f"virtual microphone over {', '.join(status['subDevices'])}, main {status['mainSubDevice']}")
    command(helper, "destroy")
    print(f"virtual microphone exists after destroy: {command(helper, 'status')['exists']}")


class ErrorLines:
    """The capture's standard error, read without a thread: what has come, cut into lines."""

    def __init__(self, stream):
        self.fd = stream.fileno()
        self.pending = b""
        self.ended = False

    def read(self, timeout):
        """The whole lines that have come, waiting at most `timeout` seconds for the first."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        while ready and not self.ended:
            chunk = os.read(self.fd, 65536)
            if not chunk:
                self.ended = True
                break
            self.pending += chunk
            ready, _, _ = select.select([self.fd], [], [], 0)
        *lines, self.pending = self.pending.split(b"\n")
        if self.ended and self.pending:
            lines.append(self.pending)
            self.pending = b""
        return [line.decode("utf-8", "replace") for line in lines]


class CaptureClock:
    """The clock lines: which output sample was captured when (time.monotonic_ns()'s clock)."""

    def __init__(self):
        self.anchors = []  # (sample, nanoseconds), in order

    def note(self, line):
        # "clock: sample N at T ns"
        words = line[len(CLOCK_PREFIX):].split()
        if len(words) == 4 and words[1] == "at" and words[3] == "ns" and words[0].isdigit() and words[2].isdigit():
            self.anchors.append((int(words[0]), int(words[2])))

    def time_of(self, sample):
        # Rule: a sample's time is the newest clock line at or before it, counted on at 16 kHz; a
        # line after a drop, a gap or a rebuild starts the count anew (the stream has no break
        # there, but time has moved on).
        anchors = [anchor for anchor in self.anchors if anchor[0] <= sample] or self.anchors[:1]
        if not anchors:
            return None
        anchor_sample, anchor_ns = anchors[-1]
        return anchor_ns + (sample - anchor_sample) * NANOSECONDS_PER_SAMPLE


def capture(helper, seconds, backlog_ms, stall):
    # Rule: leave this process's own audio out (a comma-separated PID list, here just ours).
    # Clock lines and the bound are asked for in the capture's environment.
    environment = dict(os.environ, **{CAPTURE_CLOCK_VARIABLE: "1", CAPTURE_BACKLOG_VARIABLE: str(backlog_ms)})
    capture = subprocess.Popen([helper, "capture-incoming", str(os.getpid())],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
    errors = ErrorLines(capture.stderr)
    clock = CaptureClock()
    drops = []

    def take(line):
        if line.startswith(CLOCK_PREFIX):
            clock.note(line)  # one a second and after every drop: not for the log
            return
        if line.startswith(DROPPED_PREFIX):
            drops.append(line)
        print(f"capture: {line}")

    # Rule: audio counts from "started"; an "error: ..." line and status 1 mean it never will.
    deadline = time.monotonic() + START_TIMEOUT_S
    started = False
    while not started:
        if errors.ended:
            raise CommandFailed(f"capture-incoming ended with status {capture.wait()}")
        if time.monotonic() > deadline:
            capture.kill()
            raise CommandFailed("capture-incoming did not start in time")
        for line in errors.read(max(0.0, deadline - time.monotonic())):
            take(line)
            if line.startswith(ERROR_PREFIX):
                raise CommandFailed(f"capture-incoming failed ({line[len(ERROR_PREFIX):]}), "
                                    f"status {capture.wait()}")
            started = started or line == STARTED_LINE

    # Rule: the stream has no framing; cut it into 160-sample frames yourself.
    frames, times = [], []
    wanted = int(seconds * SAMPLE_RATE_HZ) // FRAME_SAMPLES
    for index in range(wanted):
        if stall and index == wanted // 2:
            time.sleep(stall)  # a host that hangs: the capture keeps at most the bound for it
        data = capture.stdout.read(FRAME_BYTES)
        if len(data) != FRAME_BYTES:
            break
        # Rule: keep reading its standard error while it runs (here before every frame). The clock
        # line of a sample is written before the sample, so once a frame has come the lines that
        # speak of it are there.
        for line in errors.read(0):
            take(line)
        frames.append(FRAME.unpack(data))
        times.append(clock.time_of(index * FRAME_SAMPLES))
    read_at = time.monotonic_ns()
    # Rule: stop it with SIGTERM (or SIGINT); it ends with status 0.
    capture.send_signal(signal.SIGTERM)
    status = capture.wait()
    while not errors.ended:
        for line in errors.read(1.0):
            take(line)  # "capture sample rate changed: ..." or "dropped: ..." lines, if any
    samples = [s for frame in frames for s in frame]
    energy = sum(s * s for s in samples) / max(1, len(samples))
    level = 10 * math.log10(energy) if energy > 0 else -200.0
    print(f"captured {len(frames)} frames at {level:.1f} dBFS; the capture ended with status {status}")
    if status != EXIT_OK or len(frames) != wanted:
        raise CommandFailed("the capture did not deliver the audio asked for")
    if None in times:
        raise CommandFailed("a frame came before any clock line")
    jumps = [(later - earlier) / 1e9 - FRAME_SAMPLES / SAMPLE_RATE_HZ for earlier, later in zip(times, times[1:])]
    print(f"first frame captured at {times[0]} ns; the last {(read_at - times[-1]) / 1e6:.1f} ms before the reading ended; "
          f"{len(drops)} drops, the largest jump in the frames' times {max(jumps, default=0.0):.3f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("helper")
    parser.add_argument("--loopback", default="BlackHole2ch_UID", help="the loopback device's UID")
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--backlog-ms", type=int, default=500, help="the most audio the capture holds (100 to 10000)")
    parser.add_argument("--stall", type=float, default=0.0, help="seconds to stop reading half-way")
    args = parser.parse_args()
    try:
        device_commands(args.helper, args.loopback)
        capture(args.helper, args.seconds, args.backlog_ms, args.stall)
    except (CommandFailed, OSError, subprocess.TimeoutExpired) as problem:
        print(f"mic_host: {problem}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
