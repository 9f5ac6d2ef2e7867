#!/usr/bin/env python3
"""A host for ZentavoMicHelper in plain Python (standard library only).

Runs the device commands a host needs (list the devices, find the real microphone, make, inspect
and remove the virtual microphone), then captures a second of incoming audio without this
process's own sound, cut into 10 ms frames ready for ZentavoAecHelper. Every rule of the protocol
a host must keep is marked "Rule:".

    python3 mic_host.py PATH/TO/ZentavoMicHelper [--loopback UID] [--seconds S]
"""

import argparse
import json
import math
import os
import queue
import signal
import struct
import subprocess
import sys
import threading

# The protocol's constants, named as the client library's protocol/ headers name them.
SAMPLE_RATE_HZ = 16000
FRAME_SAMPLES = 160                  # 10 ms; the capture stream has no framing of its own
FRAME_BYTES = FRAME_SAMPLES * 4      # mono little-endian 32-bit floats
STARTED_LINE = "started"
ERROR_PREFIX = "error: "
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


def forward_lines(stream, lines):
    for raw in stream:
        lines.put(raw.decode("utf-8", "replace").rstrip("\n"))
    lines.put(None)


def capture(helper, seconds):
    # Rule: leave this process's own audio out (a comma-separated PID list, here just ours).
    capture = subprocess.Popen([helper, "capture-incoming", str(os.getpid())],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = queue.Queue()
    threading.Thread(target=forward_lines, args=(capture.stderr, lines), daemon=True).start()
    # Rule: audio counts from "started"; an "error: ..." line and status 1 mean it never will.
    while True:
        try:
            line = lines.get(timeout=START_TIMEOUT_S)
        except queue.Empty:
            capture.kill()
            raise CommandFailed("capture-incoming did not start in time")
        if line is None:
            raise CommandFailed(f"capture-incoming ended with status {capture.wait()}")
        print(f"capture: {line}")
        if line == STARTED_LINE:
            break
        if line.startswith(ERROR_PREFIX):
            raise CommandFailed(f"capture-incoming failed ({line[len(ERROR_PREFIX):]}), "
                                f"status {capture.wait()}")

    # Rule: the stream has no framing; cut it into 160-sample frames yourself.
    frames = []
    wanted = int(seconds * SAMPLE_RATE_HZ) // FRAME_SAMPLES
    for _ in range(wanted):
        data = capture.stdout.read(FRAME_BYTES)
        if len(data) != FRAME_BYTES:
            break
        frames.append(FRAME.unpack(data))
    # Rule: stop it with SIGTERM (or SIGINT); it ends with status 0.
    capture.send_signal(signal.SIGTERM)
    status = capture.wait()
    while (line := lines.get()) is not None:
        print(f"capture: {line}")  # "capture sample rate changed: ..." lines, if any
    samples = [s for frame in frames for s in frame]
    energy = sum(s * s for s in samples) / max(1, len(samples))
    level = 10 * math.log10(energy) if energy > 0 else -200.0
    print(f"captured {len(frames)} frames at {level:.1f} dBFS; the capture ended with status {status}")
    if status != EXIT_OK or len(frames) != wanted:
        raise CommandFailed("the capture did not deliver the audio asked for")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("helper")
    parser.add_argument("--loopback", default="BlackHole2ch_UID", help="the loopback device's UID")
    parser.add_argument("--seconds", type=float, default=1.0)
    args = parser.parse_args()
    try:
        device_commands(args.helper, args.loopback)
        capture(args.helper, args.seconds)
    except (CommandFailed, OSError, subprocess.TimeoutExpired) as problem:
        print(f"mic_host: {problem}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
