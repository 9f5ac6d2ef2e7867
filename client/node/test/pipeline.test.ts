// The sessions as streams that Node's pipeline() joins: the capture, a step that makes each
// frame a far end and its half-strength copy the near end, the filter, and a slow consumer; the
// whole of it ends when the capture is stopped.

import { strict as assert } from "node:assert";
import { Transform, Writable } from "node:stream";
import { pipeline } from "node:stream/promises";
import { test } from "node:test";

import { CaptureFrame, EchoFilterSession, FilterStep, IncomingCaptureSession } from "../src/index";
import { HELPER_FOLDER, playingMachine, simulatedMachine, sleep, withSessions } from "./support";

test("capture, filter and a slow consumer in one pipeline, ended by stopping the capture", async () => {
  const machine = simulatedMachine(playingMachine());
  try {
    await withSessions(async (keep) => {
    const capture = keep(await IncomingCaptureSession.start({ helperFolder: HELPER_FOLDER, environment: machine.environment }));
    const filter = keep(await EchoFilterSession.start({ helperFolder: HELPER_FOLDER }));
    let captured = 0;
    const steps = new Transform({
      objectMode: true,
      transform(frame: CaptureFrame, _encoding, done) {
        captured += 1;
        const step: FilterStep = { farEnd: frame.samples, nearEnd: frame.samples.map((value) => value * 0.5) };
        done(null, step);
      },
    });
    let cleaned = 0;
    const consumer = new Writable({
      objectMode: true,
      highWaterMark: 1,
      write(frame: Float32Array, _encoding, done) {
        assert.equal(frame.length, 160);
        cleaned += 1;
        // A consumer slower than real time at first: the capture waits in its backlog.
        if (cleaned < 20) setTimeout(done, 15);
        else done();
        if (cleaned === 150) void capture.stop();
      },
    });
    await pipeline(capture, steps, filter, consumer);
    assert.equal(cleaned, captured, "every captured frame came back cleaned");
    assert.ok(cleaned >= 150);
    assert.deepEqual((await filter.ended()).status, { code: 0, signal: null });
    assert.deepEqual((await capture.ended()).status, { code: 0, signal: null });
    });
  } finally {
    machine.remove();
  }
  await sleep(0);
});
