// Pairs the far end with the microphone by their times: the host hands over each microphone
// frame with the monotonic time of its first sample (process.hrtime.bigint() when it was
// captured, or its device's own time on the same clock), and each far-end frame the same way
// (capture frames with frameTimes on carry theirs); the pairer hands back (far end, near end)
// pairs of the same moment, in the microphone's order, ready to be written to the filter.
//
// The echo of a far-end sample reaches the microphone after the sample was played, never before,
// and the canceller finds only echo that follows its far end. Times carry errors (device
// latencies that no clock line sees), so the far end is held a little ahead: the near frame
// captured at t is paired with the far end captured from t + farLead on. A far end whose times
// are up to farLead late still reaches the filter no later than its echo.
//
// The far end comes later than the microphone (the capture's own latency): a near frame waits
// until its far end has come, at most maxNearHold (by the microphone's own times, so the pairer
// needs no clock of its own), after which it is paired with what there is and silence for the
// rest. Far end that no near frame asks for is dropped; far end that is missing (a gap, a drop,
// a stalled capture) is filled with silence; both are counted.

import { FRAME_SAMPLES, Frame, frameSizeText, isFrame, NANOSECONDS_PER_FRAME, NANOSECONDS_PER_SAMPLE } from "./audio";
import { ZentavoError } from "./errors";

export const MAX_FAR_LEAD_MS = 100;
export const MIN_NEAR_HOLD_MS = 10;
export const MAX_NEAR_HOLD_MS = 2000;
export const MAX_FAR_BACKLOG_MS = 10000;
// Times that differ from the running count by no more than this are continuous: a clock's
// jitter is no gap.
export const PAIRING_TOLERANCE_NANOSECONDS = 1_000_000n;

export interface PairerOptions {
  farLeadMs?: number; // 0 to MAX_FAR_LEAD_MS; 5 unless given
  maxNearHoldMs?: number; // MIN_NEAR_HOLD_MS to MAX_NEAR_HOLD_MS; 200 unless given
  maxFarBacklogMs?: number; // far end kept for near frames still to come; maxNearHoldMs to MAX_FAR_BACKLOG_MS; 2000 unless given
}

export interface FramePair {
  farEnd: Frame;
  nearEnd: Frame;
  nearNanoseconds: bigint; // the near frame's time
  offsetNanoseconds: bigint; // the far end's time minus the near end's: farLead, give or take the tolerance
  farSamplesFilled: number; // samples of farEnd that are silence standing in for missing far end
}

export interface PairerCounts {
  pairs: number;
  farSamplesFilled: number; // silence given where the far end was missing
  farSamplesDropped: number; // far end that no pair took (skipped, overlapping, or past the backlog)
  realignments: number; // times the far end was placed anew because a stream's times jumped
  nearFramesHeld: number; // waiting for their far end now
  lastOffsetNanoseconds: bigint;
}

function checked(name: string, value: number | undefined, fallback: number, min: number, max: number): number {
  if (value === undefined) return fallback;
  if (!Number.isInteger(value) || value < min || value > max) {
    throw new ZentavoError("Misuse", `${name} of ${value} ms (a whole number from ${min} to ${max})`);
  }
  return value;
}

const MS = 1_000_000n;

// (to - from) in samples, rounded to the nearest.
function samplesBetween(from: bigint, to: bigint): number {
  const difference = to - from;
  const half = NANOSECONDS_PER_SAMPLE / 2n;
  const rounded = difference >= 0n ? (difference + half) / NANOSECONDS_PER_SAMPLE : -((-difference + half) / NANOSECONDS_PER_SAMPLE);
  return Number(rounded);
}

function absolute(value: bigint): bigint {
  return value < 0n ? -value : value;
}

export class FramePairer {
  readonly farLead: bigint;
  readonly maxNearHold: bigint;
  private readonly maxFarSamples: number;

  // The far end held: samples[head, head + length), contiguous, the first captured at farStart.
  private samples = new Float32Array(0);
  private filled = new Uint8Array(0); // 1 where a sample is silence standing in for missing far end
  private head = 0;
  private length = 0;
  private farStart = 0n;
  private farKnown = false;

  private readonly near: { frame: Frame; nanoseconds: bigint }[] = [];
  private newestNear: bigint | undefined;
  // Where the previous pair's near frame and far window were, so that a near frame that follows
  // continuously takes the far end that follows continuously.
  private previousNear: bigint | undefined;
  private previousFarEnd = 0n;
  private readonly tally: PairerCounts = {
    pairs: 0,
    farSamplesFilled: 0,
    farSamplesDropped: 0,
    realignments: 0,
    nearFramesHeld: 0,
    lastOffsetNanoseconds: 0n,
  };

  // Misuse for options out of their ranges.
  constructor(options: PairerOptions = {}) {
    const lead = checked("farLeadMs", options.farLeadMs, 5, 0, MAX_FAR_LEAD_MS);
    const hold = checked("maxNearHoldMs", options.maxNearHoldMs, 200, MIN_NEAR_HOLD_MS, MAX_NEAR_HOLD_MS);
    const backlog = checked("maxFarBacklogMs", options.maxFarBacklogMs, Math.max(2000, hold), hold, MAX_FAR_BACKLOG_MS);
    this.farLead = BigInt(lead) * MS;
    this.maxNearHold = BigInt(hold) * MS;
    this.maxFarSamples = backlog * 16;
  }

  counts(): PairerCounts {
    return { ...this.tally, nearFramesHeld: this.near.length };
  }

  // A far-end frame (any whole number of samples; capture frames hold 160) and the time of its
  // first sample.
  pushFarEnd(samples: Float32Array, nanoseconds: bigint): void {
    if (!(samples instanceof Float32Array)) throw new ZentavoError("Misuse", "far end is a Float32Array");
    if (!this.farKnown) {
      this.farKnown = true;
      this.farStart = nanoseconds;
    } else {
      const expected = this.farStart + BigInt(this.length) * NANOSECONDS_PER_SAMPLE;
      const difference = nanoseconds - expected;
      if (difference > PAIRING_TOLERANCE_NANOSECONDS && samplesBetween(expected, nanoseconds) <= this.maxFarSamples) {
        // A gap: the far end that never came is silence.
        this.append(new Float32Array(samplesBetween(expected, nanoseconds)), 1);
      } else if (absolute(difference) > PAIRING_TOLERANCE_NANOSECONDS) {
        // The far end's times jumped (back, or further ahead than is kept): it starts anew.
        this.dropFront(this.length, true);
        this.farStart = nanoseconds;
        this.tally.realignments += 1;
      }
    }
    this.append(samples, 0);
    if (this.length > this.maxFarSamples) this.dropFront(this.length - this.maxFarSamples, true);
  }

  // A microphone frame (FRAME_SAMPLES samples) and the time of its first sample.
  pushNearEnd(frame: Frame, nanoseconds: bigint): void {
    if (!isFrame(frame)) throw new ZentavoError("Misuse", frameSizeText(frame));
    this.near.push({ frame, nanoseconds });
    if (this.newestNear === undefined || nanoseconds > this.newestNear) this.newestNear = nanoseconds;
  }

  // The oldest near frame with its far end, once its far end has come (or it was held long
  // enough); none yet otherwise.
  nextPair(): FramePair | undefined {
    const oldest = this.near[0];
    if (oldest === undefined) return undefined;
    let want = oldest.nanoseconds + this.farLead;
    if (
      this.previousNear !== undefined &&
      absolute(oldest.nanoseconds - (this.previousNear + NANOSECONDS_PER_FRAME)) <= PAIRING_TOLERANCE_NANOSECONDS &&
      absolute(this.previousFarEnd - want) <= PAIRING_TOLERANCE_NANOSECONDS
    ) {
      want = this.previousFarEnd;
    } else if (this.previousNear !== undefined) {
      this.tally.realignments += 1;
    }
    const windowEnd = want + NANOSECONDS_PER_FRAME;
    const farEnd = this.farStart + BigInt(this.length) * NANOSECONDS_PER_SAMPLE;
    const arrived = this.farKnown && farEnd + NANOSECONDS_PER_SAMPLE / 2n >= windowEnd;
    const heldLongEnough = this.newestNear! - oldest.nanoseconds >= this.maxNearHold;
    if (!arrived && !heldLongEnough) return undefined;
    this.near.shift();

    const farFrame = new Float32Array(FRAME_SAMPLES);
    let filledHere = 0;
    const first = this.farKnown ? samplesBetween(this.farStart, want) : -FRAME_SAMPLES;
    for (let k = 0; k < FRAME_SAMPLES; ++k) {
      const j = first + k;
      if (j >= 0 && j < this.length) {
        farFrame[k] = this.samples[this.head + j];
        filledHere += this.filled[this.head + j];
      } else {
        filledHere += 1;
      }
    }
    if (this.farKnown) {
      // What lies before the window no pair will take; the window itself is taken.
      const skipped = Math.min(Math.max(first, 0), this.length);
      this.dropFront(skipped, true);
      this.dropFront(Math.min(Math.max(first + FRAME_SAMPLES, 0), this.length + skipped) - skipped, false);
    }
    this.previousNear = oldest.nanoseconds;
    this.previousFarEnd = windowEnd;
    const offset = want - oldest.nanoseconds;
    this.tally.pairs += 1;
    this.tally.farSamplesFilled += filledHere;
    this.tally.lastOffsetNanoseconds = offset;
    return {
      farEnd: farFrame,
      nearEnd: oldest.frame,
      nearNanoseconds: oldest.nanoseconds,
      offsetNanoseconds: offset,
      farSamplesFilled: filledHere,
    };
  }

  private append(values: Float32Array, filled: 0 | 1): void {
    if (values.length === 0) return;
    if (this.head + this.length + values.length > this.samples.length) {
      const capacity = Math.max(2 * (this.length + values.length), 4096);
      const samples = new Float32Array(capacity);
      const flags = new Uint8Array(capacity);
      samples.set(this.samples.subarray(this.head, this.head + this.length));
      flags.set(this.filled.subarray(this.head, this.head + this.length));
      this.samples = samples;
      this.filled = flags;
      this.head = 0;
    }
    this.samples.set(values, this.head + this.length);
    this.filled.fill(filled, this.head + this.length, this.head + this.length + values.length);
    this.length += values.length;
  }

  // Drops `count` samples off the front, moving the far end's start time on; `counted`: no pair
  // took them.
  private dropFront(count: number, counted: boolean): void {
    if (count <= 0) return;
    if (counted) {
      for (let i = 0; i < count; ++i) if (this.filled[this.head + i] === 0) this.tally.farSamplesDropped += 1;
    }
    this.head += count;
    this.length -= count;
    this.farStart += BigInt(count) * NANOSECONDS_PER_SAMPLE;
    if (this.length === 0) this.head = 0;
  }
}
