// What the lines of `ZentavoMicHelper capture-incoming`'s standard error say, one typed event
// per line: the exclusion count, the tap format and "started" at the start; rate changes, the
// silence notice, drops, device rebuilds and clock lines while it runs; the "error: " line of a
// capture that cannot start or go on. Lines it does not know are "other": hosts pass over them.

import { parseDecimal, parseDigits, SAFE_INTEGER_MAX, UINT32_MAX, UINT64_MAX, INT64_MAX } from "./numbers";

export const ERROR_PREFIX = "error: ";
export const SILENCE_LINE =
  "silence: the tap has delivered only exact zeros for 10 s; nothing plays, or (on macOS) the host may lack the " +
  "permission to record system audio";

interface LineOf<K extends string> {
  kind: K;
  line: string; // as written, without its newline
}

// "excluding 1 of 3 pids (rest have no audio objects), mute=true"
export interface ExcludingEvent extends LineOf<"excluding"> {
  excludedObjects: number; // processes left out
  requestedPids: number; // process IDs given
  mute: boolean;
}
// "tap format: 48000.0 Hz, 2 ch"
export interface TapFormatEvent extends LineOf<"tapFormat"> {
  rateHz: number;
  channels: number;
}
export type StartedEvent = LineOf<"started">;
// "capture sample rate changed: 44100.0 Hz"
export interface RateChangedEvent extends LineOf<"rateChanged"> {
  rateHz: number;
}
export type SilenceEvent = LineOf<"silence">;
// "error: ..."
export interface ErrorLineEvent extends LineOf<"error"> {
  description: string;
}
// "dropped: 3.250 s of audio that the reader did not take in time"
export interface DroppedEvent extends LineOf<"dropped"> {
  seconds: number;
}
// "device rebuilt: over UID, because REASON"
export interface DeviceRebuiltEvent extends LineOf<"deviceRebuilt"> {
  outputUid: string;
  reason: string;
}
// "clock: sample N at T ns": output sample N (counted from the first sample on standard output,
// 0) was captured at T on the system's monotonic clock (CLOCK_MONOTONIC on Linux, the host time
// base on macOS; process.hrtime.bigint() reads the same clock).
export interface ClockEvent extends LineOf<"clock"> {
  sample: number;
  nanoseconds: bigint;
}
export type OtherEvent = LineOf<"other">;

export type CaptureEvent =
  | ExcludingEvent
  | TapFormatEvent
  | StartedEvent
  | RateChangedEvent
  | SilenceEvent
  | ErrorLineEvent
  | DroppedEvent
  | DeviceRebuiltEvent
  | ClockEvent
  | OtherEvent;

export type CaptureEventKind = CaptureEvent["kind"];

const EXCLUDING = /^excluding (\d+) of (\d+) pids \(rest have no audio objects\), mute=(true|false)$/;
const TAP_FORMAT = /^tap format: ([^ ]+) Hz, (\d+) ch$/;
const RATE_CHANGED = /^capture sample rate changed: ([^ ]+) Hz$/;
const DROPPED = /^dropped: (.*) s of audio that the reader did not take in time$/;
const REBUILT = /^device rebuilt: over (.+?), because (.*)$/s;
const CLOCK = /^clock: sample (\d+) at (\d+) ns$/;

function parseLine(line: string): CaptureEvent {
  if (line === "started") return { kind: "started", line };
  if (line === SILENCE_LINE) return { kind: "silence", line };
  if (line.startsWith(ERROR_PREFIX)) return { kind: "error", line, description: line.slice(ERROR_PREFIX.length) };
  let match = EXCLUDING.exec(line);
  if (match) {
    const objects = parseDigits(match[1], INT64_MAX);
    const pids = parseDigits(match[2], INT64_MAX);
    if (objects !== undefined && pids !== undefined) {
      return { kind: "excluding", line, excludedObjects: Number(objects), requestedPids: Number(pids), mute: match[3] === "true" };
    }
  }
  if ((match = TAP_FORMAT.exec(line))) {
    const rateHz = parseDecimal(match[1]);
    const channels = parseDigits(match[2], UINT32_MAX);
    if (rateHz !== undefined && channels !== undefined) return { kind: "tapFormat", line, rateHz, channels: Number(channels) };
  }
  if ((match = RATE_CHANGED.exec(line))) {
    const rateHz = parseDecimal(match[1]);
    if (rateHz !== undefined) return { kind: "rateChanged", line, rateHz };
  }
  if ((match = DROPPED.exec(line))) {
    const seconds = match[1].startsWith("-") ? undefined : parseDecimal(match[1]);
    if (seconds !== undefined) return { kind: "dropped", line, seconds };
  }
  if ((match = REBUILT.exec(line))) return { kind: "deviceRebuilt", line, outputUid: match[1], reason: match[2] };
  if ((match = CLOCK.exec(line))) {
    const sample = parseDigits(match[1], UINT64_MAX);
    const nanoseconds = parseDigits(match[2], UINT64_MAX);
    // Sample counts past 2^53 (28 000 years of audio) are no count a capture reaches.
    if (sample !== undefined && nanoseconds !== undefined && sample <= SAFE_INTEGER_MAX) {
      return { kind: "clock", line, sample: Number(sample), nanoseconds };
    }
  }
  return { kind: "other", line };
}

// The newline may be there or not.
export function parseCaptureLine(line: string): CaptureEvent {
  return parseLine(line.endsWith("\n") ? line.slice(0, -1) : line);
}
