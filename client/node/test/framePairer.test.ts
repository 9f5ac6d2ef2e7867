// The frame pairer on streams whose times the tests set: the far end is a ramp of its own sample
// numbers and the near end holds, in each sample, the number of the far-end sample whose echo it
// is, so that a pair shows exactly which far end went with which echo.

import { strict as assert } from "node:assert";
import { test } from "node:test";

import { FramePair, FramePairer, isZentavoError, NANOSECONDS_PER_SAMPLE } from "../src/index";

const MS = 1_000_000n;
const START = 5_000_000_000n; // an uptime of 5 s

// Far-end frame `index` of the ramp: its samples are their own numbers.
function farFrame(index: number): Float32Array {
  return new Float32Array(160).map((_, k) => 160 * index + k);
}

// Near-end frame `index`: the echo of the far end `echoSamples` samples before each sample.
function nearFrame(index: number, echoSamples: number): Float32Array {
  return new Float32Array(160).map((_, k) => 160 * index + k - echoSamples);
}

function timeOf(frame: number, shift = 0n): bigint {
  return START + BigInt(160 * frame) * NANOSECONDS_PER_SAMPLE + shift;
}

function drain(pairer: FramePairer): FramePair[] {
  const pairs: FramePair[] = [];
  for (let pair = pairer.nextPair(); pair !== undefined; pair = pairer.nextPair()) pairs.push(pair);
  return pairs;
}

// Runs both streams for `frames` frames, the far end `farShift` late on the clock and `farDelay`
// frames behind the microphone in arriving; the pairs in order.
function run(options: { farLeadMs?: number }, frames: number, farShift: bigint, farDelay: number, echoSamples = 0): FramePair[] {
  const pairer = new FramePairer(options);
  const pairs: FramePair[] = [];
  for (let i = 0; i < frames + farDelay; ++i) {
    if (i < frames) pairer.pushNearEnd(nearFrame(i, echoSamples), timeOf(i));
    if (i >= farDelay) pairer.pushFarEnd(farFrame(i - farDelay), timeOf(i - farDelay, farShift));
    pairs.push(...drain(pairer));
  }
  return pairs;
}

test("each near frame goes with the far end from farLead after it, never a later one", () => {
  // Far end reported 3 ms after its true time (a latency no clock line sees), echo with no delay
  // at all: the worst case. The default lead of 5 ms still puts every far sample ahead of its echo.
  const cases: [number | undefined, bigint, number][] = [
    [undefined, 3n * MS, 2 * 16], // 5 ms lead less the 3 ms error: 2 ms ahead
    [5, 0n, 5 * 16],
    [0, 0n, 0],
    [0, 3n * MS, -3 * 16], // no lead: the far end is 3 ms later than its echo
    [20, -2n * MS, 22 * 16],
  ];
  for (const [lead, shift, ahead] of cases) {
    const pairs = run({ farLeadMs: lead }, 200, shift, 3);
    assert.ok(pairs.length >= 190, `pairs: ${pairs.length}`);
    pairs.forEach((pair, i) => {
      assert.equal(pair.nearNanoseconds, timeOf(i));
      // (The first pair may ask for far end from before the far stream began.)
      if (i === 0) return;
      assert.equal(pair.farSamplesFilled, 0, `pair ${i}`);
      for (let k = 0; k < 160; ++k) assert.equal(pair.farEnd[k] - pair.nearEnd[k], ahead, `lead ${lead}, shift ${shift}: pair ${i}, sample ${k}`);
    });
  }
});

test("a near frame waits for its far end, up to maxNearHold, then takes silence", () => {
  const pairer = new FramePairer({ maxNearHoldMs: 50 });
  for (let i = 0; i < 5; ++i) pairer.pushNearEnd(nearFrame(i, 0), timeOf(i));
  assert.equal(pairer.nextPair(), undefined, "held: no far end yet, and not held long enough");
  for (let i = 5; i < 8; ++i) pairer.pushNearEnd(nearFrame(i, 0), timeOf(i));
  // Frames 0 to 2 have been held 50 ms or more (by the microphone's own times).
  const pairs = drain(pairer);
  assert.deepEqual(pairs.map((pair) => pair.nearNanoseconds), [timeOf(0), timeOf(1), timeOf(2)]);
  assert.ok(pairs.every((pair) => pair.farSamplesFilled === 160 && pair.farEnd.every((value) => value === 0)));
  assert.equal(pairer.counts().farSamplesFilled, 480);
  assert.equal(pairer.counts().nearFramesHeld, 5);
});

test("far end missing in a gap is silence, counted; far end nobody asks for is dropped, counted", () => {
  const pairer = new FramePairer({ farLeadMs: 0 });
  const pairs: FramePair[] = [];
  for (let i = 0; i < 40; ++i) {
    pairer.pushNearEnd(nearFrame(i, 0), timeOf(i));
    // Far frames 10 to 14 never come (a drop in the capture).
    if (i < 10 || i >= 15) pairer.pushFarEnd(farFrame(i), timeOf(i));
    pairs.push(...drain(pairer));
  }
  assert.equal(pairs.length, 40);
  pairs.forEach((pair, i) => {
    const missing = i >= 10 && i < 15;
    assert.equal(pair.farSamplesFilled, missing ? 160 : 0, `pair ${i}`);
    if (!missing) assert.deepEqual(pair.farEnd, farFrame(i));
  });
  assert.equal(pairer.counts().farSamplesFilled, 800);
  assert.equal(pairer.counts().farSamplesDropped, 0);

  // The far end starts 100 ms before the microphone: the 10 frames before it are nobody's.
  const early = new FramePairer({ farLeadMs: 0 });
  for (let i = 0; i < 20; ++i) early.pushFarEnd(farFrame(i), timeOf(i));
  early.pushNearEnd(nearFrame(10, 0), timeOf(10));
  const [pair] = drain(early);
  assert.deepEqual(pair.farEnd, farFrame(10));
  assert.equal(early.counts().farSamplesDropped, 1600);
});

test("the far end's times jumping back or far ahead place it anew", () => {
  const pairer = new FramePairer({ farLeadMs: 0 });
  for (let i = 0; i < 10; ++i) pairer.pushFarEnd(farFrame(i), timeOf(i));
  // The next far frames are stamped 300 ms later than they follow on (a drop the capture reported):
  // within the backlog, that is a gap, filled with silence, not a jump.
  for (let i = 10; i < 30; ++i) pairer.pushFarEnd(farFrame(i), timeOf(i + 30));
  pairer.pushNearEnd(nearFrame(15, 0), timeOf(15));
  pairer.pushNearEnd(nearFrame(40, 0), timeOf(40));
  const [inGap, after] = drain(pairer);
  assert.equal(inGap.farSamplesFilled, 160);
  assert.deepEqual(after.farEnd, farFrame(10));
  assert.equal(pairer.counts().realignments, 1, "the near frames' own jump places the far end anew");
  const back = new FramePairer({ farLeadMs: 0 });
  for (let i = 0; i < 10; ++i) back.pushFarEnd(farFrame(i), timeOf(i));
  back.pushFarEnd(farFrame(10), timeOf(3));
  assert.equal(back.counts().realignments, 1);
  assert.equal(back.counts().farSamplesDropped, 1600);
  back.pushNearEnd(nearFrame(3, 0), timeOf(3));
  assert.deepEqual(back.nextPair()!.farEnd, farFrame(10));
});

test("a far end held longer than its backlog loses its oldest", () => {
  const pairer = new FramePairer({ maxNearHoldMs: 100, maxFarBacklogMs: 100 });
  for (let i = 0; i < 30; ++i) pairer.pushFarEnd(farFrame(i), timeOf(i));
  assert.equal(pairer.counts().farSamplesDropped, 20 * 160);
});

test("options out of range and frames of the wrong size are misuse", () => {
  for (const options of [{ farLeadMs: -1 }, { farLeadMs: 101 }, { farLeadMs: 2.5 }, { maxNearHoldMs: 9 }, { maxNearHoldMs: 2001 }, { maxNearHoldMs: 500, maxFarBacklogMs: 400 }]) {
    assert.throws(() => new FramePairer(options), (error: unknown) => isZentavoError(error, "Misuse"), JSON.stringify(options));
  }
  const pairer = new FramePairer();
  assert.throws(() => pairer.pushNearEnd(new Float32Array(161), START), (error: unknown) => isZentavoError(error, "Misuse"));
});
