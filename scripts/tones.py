#!/usr/bin/env python3
"""Test tones for the demo: writes them as WAV files for players, and measures them in what
capture-incoming streamed (raw mono 32-bit float at 16 kHz).

  tones.py write FILE FREQUENCY [--rate 48000] [--seconds 30] [--amplitude 0.25]
  tones.py levels FILE.raw FREQUENCY...   prints each tone's level in dBFS over the last second
"""
import argparse
import array
import math
import struct
import sys
import wave

CAPTURE_RATE = 16000
SILENCE_DBFS = -120


def write(path, frequency, rate, seconds, amplitude):
    frames = int(rate * seconds)
    with wave.open(path, "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(rate)
        data = bytearray()
        for n in range(frames):
            value = int(32767 * amplitude * math.sin(2 * math.pi * frequency * n / rate))
            data += struct.pack("<hh", value, value)
        out.writeframes(bytes(data))


def level_dbfs(samples, frequency, rate):
    """Amplitude of one frequency (Goertzel), in dB relative to a full-scale sine."""
    coefficient = 2 * math.cos(2 * math.pi * frequency / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + coefficient * s1 - s2, s1
    power = max(s1 * s1 + s2 * s2 - coefficient * s1 * s2, 0.0)
    amplitude = 2 * math.sqrt(power) / len(samples)
    return 20 * math.log10(max(amplitude, 1e-10))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    writer = commands.add_parser("write")
    writer.add_argument("file")
    writer.add_argument("frequency", type=float)
    writer.add_argument("--rate", type=int, default=48000)
    writer.add_argument("--seconds", type=float, default=30.0)
    writer.add_argument("--amplitude", type=float, default=0.25)
    levels = commands.add_parser("levels")
    levels.add_argument("file")
    levels.add_argument("frequencies", type=float, nargs="+")
    arguments = parser.parse_args()
    if arguments.command == "write":
        write(arguments.file, arguments.frequency, arguments.rate, arguments.seconds, arguments.amplitude)
        return 0
    samples = array.array("f")
    with open(arguments.file, "rb") as captured:
        samples.frombytes(captured.read())
    if len(samples) < CAPTURE_RATE:
        print(f"tones.py: {arguments.file} holds less than a second of audio", file=sys.stderr)
        return 1
    last_second = samples[-CAPTURE_RATE:]
    for frequency in arguments.frequencies:
        level = level_dbfs(last_second, frequency, CAPTURE_RATE)
        print(f"  {frequency:g} Hz: " + (f"{level:.1f} dBFS" if level > SILENCE_DBFS else f"not there (below {SILENCE_DBFS} dBFS)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
