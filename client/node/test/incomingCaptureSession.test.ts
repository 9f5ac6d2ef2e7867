// The capture session against the real ZentavoMicHelper on simulated machines.

import { strict as assert } from "node:assert";
import { once } from "node:events";
import { test } from "node:test";

import { CaptureEvent, CaptureFrame, DeviceRebuiltEvent, DroppedEvent, IncomingCaptureSession, isZentavoError, NANOSECONDS_PER_FRAME, RateChangedEvent } from "../src/index";
import { spawn } from "node:child_process";
import * as fs from "node:fs";
import * as path from "node:path";

import { alive, HELPER_FOLDER, playingMachine, rms, simulatedMachine, sleep, withSessions } from "./support";

type Keep = <S extends { stop(): Promise<unknown> }>(session: S) => S;

// A machine of the test's own; every capture the test keeps is stopped before it goes.
async function withMachine<T>(content: object, use: (environment: Record<string, string>, keep: Keep) => Promise<T>): Promise<T> {
  const machine = simulatedMachine(content);
  try {
    return await withSessions((keep) => use(machine.environment, keep));
  } finally {
    machine.remove();
  }
}

// The next `count` frames of the stream.
async function take(session: IncomingCaptureSession, count: number): Promise<CaptureFrame[]> {
  const frames: CaptureFrame[] = [];
  for await (const frame of session.iterator({ destroyOnReturn: false }) as AsyncIterable<CaptureFrame>) {
    frames.push(frame);
    if (frames.length === count) break;
  }
  return frames;
}

test("frames come in order with their times from the clock lines, and stop() ends with status 0", async () => {
  await withMachine(playingMachine(), async (environment, keep) => {
    const before = process.hrtime.bigint();
    const session = keep(await IncomingCaptureSession.start({ helperFolder: HELPER_FOLDER, environment, frameTimes: true, excludedPids: [process.pid] }));
    // (A clock line may come before "started": the capture streams as soon as it can.)
    assert.deepEqual(session.startEvents.map((event) => event.kind).filter((kind) => kind !== "clock"), ["excluding", "tapFormat"]);
    const clocks: CaptureEvent[] = [];
    session.on("clock", (event) => clocks.push(event));
    const frames = await take(session, 150);
    const ending = await session.stop();
    assert.deepEqual(ending, { status: { code: 0, signal: null } });
    frames.forEach((frame, i) => assert.equal(frame.firstSample, 160 * i));
    const times = frames.map((frame) => frame.nanoseconds);
    assert.ok(times.every((time) => time !== undefined), "every frame has its time");
    assert.ok(times[0]! >= before && times[0]! <= process.hrtime.bigint(), "the times are this process's monotonic clock");
    for (let i = 1; i < times.length; ++i) assert.equal(times[i]! - times[i - 1]!, NANOSECONDS_PER_FRAME, `frame ${i}`);
    assert.ok(clocks.length >= 1, "a clock line about once a second");
    assert.ok(session.tally.clockLines >= 1);
    // The 440 Hz player at a quarter of full scale: a sine's RMS is its amplitude over root 2.
    const level = rms(Float32Array.from(frames.slice(10).flatMap((frame) => [...frame.samples])));
    assert.ok(Math.abs(level - 0.25 / Math.SQRT2) < 0.02, `level ${level}`);
  });
});

test("without frameTimes there are no clock lines and frames carry no time", async () => {
  await withMachine(playingMachine(), async (environment, keep) => {
    const session = keep(await IncomingCaptureSession.start({ helperFolder: HELPER_FOLDER, environment }));
    const frames = await take(session, 20);
    await session.stop();
    assert.ok(frames.every((frame) => frame.nanoseconds === undefined));
    assert.equal(session.tally.clockLines, 0);
  });
});

test("the excluded player is not heard, and a rate the tap does not keep is followed", async () => {
  await withMachine(playingMachine({ rate: 48000.0, actualRate: 44100.0 }), async (environment, keep) => {
    const session = keep(await IncomingCaptureSession.start({ helperFolder: HELPER_FOLDER, environment }));
    const change = once(session, "rateChanged") as Promise<[RateChangedEvent]>;
    const reading = take(session, 100);
    const [event] = await change;
    assert.equal(event.rateHz, 44100);
    await reading;
    await session.stop();
  });
  await withMachine(playingMachine(), async (environment, keep) => {
    const session = keep(await IncomingCaptureSession.start({ helperFolder: HELPER_FOLDER, environment, excludedPids: [501] }));
    assert.equal((session.startEvents[0] as { excludedObjects: number }).excludedObjects, 1);
    const frames = await take(session, 50);
    await session.stop();
    assert.equal(rms(Float32Array.from(frames.flatMap((frame) => [...frame.samples]))), 0);
  });
});

test("a reader that stalls past the bound gets a drop event and the newest audio after it", async () => {
  await withMachine(playingMachine(), async (environment, keep) => {
    const session = keep(await IncomingCaptureSession.start({ helperFolder: HELPER_FOLDER, environment, backlogMs: 200, frameTimes: true }));
    await take(session, 5);
    const dropped = once(session, "dropped") as Promise<[DroppedEvent]>;
    // The reader takes nothing for ten times the bound.
    await sleep(2000);
    const reading = take(session, 300);
    const [event] = await dropped;
    const frames = await reading;
    await session.stop();
    assert.ok(event.seconds > 0.5, `dropped ${event.seconds} s`);
    assert.ok(session.tally.dropped >= 1);
    // The frames after the drop carry the times of the audio they hold: the stream's times jump by
    // what was dropped, once.
    const jumps = frames.slice(1).map((frame, i) => frame.nanoseconds! - frames[i].nanoseconds! - NANOSECONDS_PER_FRAME);
    const jump = jumps.reduce((a, b) => (b > a ? b : a), 0n);
    assert.ok(Math.abs(Number(jump) / 1e9 - event.seconds) < 0.02, `a jump of ${jump} ns for ${event.seconds} s dropped`);
    // (A clock line may move the times by its rounding, a nanosecond or so; that is no jump.)
    assert.equal(jumps.filter((value) => value > 1_000_000n || value < -1_000_000n).length, 1);
  });
});

test("a new default output rebuilds the capture's device: one event, and the stream goes on", async () => {
  const headphones = { id: 92, uid: "Headphones", name: "Headphones", inputBuffers: 0 };
  const content = playingMachine();
  (content as { devices: object[] }).devices.push(headphones);
  await withMachine(content, async (environment, keep) => {
    const session = keep(await IncomingCaptureSession.start({ helperFolder: HELPER_FOLDER, environment, frameTimes: true }));
    await take(session, 5);
    const rebuilt = once(session, "deviceRebuilt") as Promise<[DeviceRebuiltEvent]>;
    // The user switches the output, as tools change the machine: a new file renamed over it.
    const file = environment.ZENTAVO_AUDIO_SIM;
    fs.writeFileSync(`${file}.new`, JSON.stringify({ ...content, defaultOutput: headphones.id }));
    fs.renameSync(`${file}.new`, file);
    const reading = take(session, 200);
    const [event] = await rebuilt;
    const frames = await reading;
    await session.stop();
    assert.deepEqual([event.outputUid, event.reason], ["Headphones", "the default output changed"]);
    assert.equal(session.tally.rebuilds, 1);
    assert.ok(frames.every((frame, i) => i === 0 || frame.firstSample === frames[i - 1].firstSample + 160));
  });
});

test("captures that cannot start give StartFailed with the helper's error line and status", async () => {
  const cases: [object, RegExp][] = [
    [playingMachine({}, { failures: { AudioHardwareCreateAggregateDevice: 1852797029 } }), /exit status 1: error: create aggregate failed: 1852797029/],
    [playingMachine({}, { processTaps: false }), /error: requires macOS 14\.2\+/],
  ];
  for (const [machine, message] of cases) {
    await withMachine(machine, async (environment) => {
      await assert.rejects(IncomingCaptureSession.start({ helperFolder: HELPER_FOLDER, environment }), (error: unknown) => {
        return isZentavoError(error, "StartFailed") && message.test(error.message) && error.exitStatus?.code === 1 && error.helperLines.includes("error: ");
      });
    });
  }
});

test("a capture killed from outside fails the stream with how it ended", async () => {
  await withMachine(playingMachine(), async (environment, keep) => {
    const session = keep(await IncomingCaptureSession.start({ helperFolder: HELPER_FOLDER, environment }));
    await take(session, 3);
    process.kill(session.pid!, "SIGKILL");
    session.resume();
    const [error] = await once(session, "error");
    assert.ok(isZentavoError(error, "HelperFailed"), String(error));
    assert.match(error.message, /its output ended: it ended with signal SIGKILL/);
  });
});

test("a host that dies leaves no capture running", async () => {
  await withMachine(playingMachine(), async (environment) => {
    // A host of its own, killed once its capture runs: nothing stops the capture but its watch on
    // the host named in its environment.
    const script = `
      const { IncomingCaptureSession } = require(${JSON.stringify(path.resolve(__dirname, "..", "src", "index.js"))});
      IncomingCaptureSession.start({ helperFolder: ${JSON.stringify(HELPER_FOLDER)}, environment: ${JSON.stringify(environment)} })
        .then((capture) => { capture.resume(); console.log(capture.pid); });`;
    const host = spawn(process.execPath, ["-e", script], { stdio: ["ignore", "pipe", "inherit"] });
    try {
      const [line] = (await once(host.stdout!, "data")) as [Buffer];
      const capturePid = Number(line.toString().trim());
      assert.ok(alive(capturePid));
      host.kill("SIGKILL");
      // The capture looks every 2 s; it is given ten times that under a loaded machine.
      for (let i = 0; i < 400 && alive(capturePid); ++i) await sleep(50);
      assert.equal(alive(capturePid), false, "the capture ended by itself");
    } finally {
      host.kill("SIGKILL");
    }
  });
});

test("options out of range are misuse; an abort stops the start or the capture", async () => {
  const cases: [object, RegExp][] = [
    [{ backlogMs: 99 }, /backlog of 99 ms/],
    [{ backlogMs: 10001 }, /backlog of 10001 ms/],
    [{ backlogMs: 150.5 }, /backlog/],
    [{ excludedPids: [2147483648] }, /not a 32-bit integer/],
    [{ frameTimeoutMs: -1 }, /frameTimeoutMs/],
  ];
  for (const [options, message] of cases) {
    await assert.rejects(IncomingCaptureSession.start({ helperFolder: HELPER_FOLDER, ...options }), (error: unknown) => {
      return isZentavoError(error, "Misuse") && message.test(error.message);
    });
  }
  await withMachine(playingMachine(), async (environment, keep) => {
    const controller = new AbortController();
    const session = keep(await IncomingCaptureSession.start({ helperFolder: HELPER_FOLDER, environment, signal: controller.signal }));
    session.resume();
    controller.abort();
    await once(session, "close");
    assert.deepEqual((await session.ended()).status, { code: 0, signal: null });
  });
});
