// The filter session against the real ZentavoAecHelper, and against stand-ins for a helper that
// fails, hangs or stops reading.

import { strict as assert } from "node:assert";
import { once } from "node:events";
import { finished } from "node:stream/promises";
import { test } from "node:test";

import { AEC_HELPER_NAME, EchoFilterSession, ErrorKind, FILTER_ERROR_LINE, FilterStatistics, isZentavoError, MAX_FRAMES_IN_FLIGHT, ZentavoError } from "../src/index";
import { fakeHelper, HELPER_FOLDER, noise, removeFolder, rms, withSessions, sineFrame, sleep, temporaryFolder } from "./support";

// The error the stream fails with.
async function streamError(session: EchoFilterSession): Promise<ZentavoError> {
  const [error] = await once(session, "error");
  assert.ok(isZentavoError(error), `not a ZentavoError: ${error}`);
  return error;
}

async function withFakeFilter<T>(script: string, use: (helperPath: string, keep: <S extends { stop(): Promise<unknown> }>(session: S) => S) => Promise<T>): Promise<T> {
  const folder = temporaryFolder();
  try {
    return await withSessions((keep) => use(fakeHelper(folder, AEC_HELPER_NAME, script), keep));
  } finally {
    removeFolder(folder);
  }
}

test("an echo is cleaned: one frame per near-end frame, in order, then status 0", async () => {
  await withSessions(async (keep) => {
    const session = keep(await EchoFilterSession.start({ helperFolder: HELPER_FOLDER }));
    const frames = 1000;
    const delay = 4 * 160;
    const far = noise(frames * 160, 0.3);
    const cleaned: Float32Array[] = [];
    const statistics: FilterStatistics[] = [];
    session.on("data", (frame: Float32Array) => cleaned.push(frame));
    session.on("statistics", (line) => statistics.push(line));
    for (let i = 0; i < frames; ++i) {
      // The near end hears the far end's echo 40 ms later, at half strength.
      const near = new Float32Array(160).map((_, k) => (160 * i + k >= delay ? 0.5 * far[160 * i + k - delay] : 0));
      if (!session.write({ farEnd: far.subarray(160 * i, 160 * (i + 1)), nearEnd: near })) await once(session, "drain");
      assert.ok(session.framesInFlight <= MAX_FRAMES_IN_FLIGHT);
    }
    session.end();
    await finished(session);
    const ending = await session.ended();
    assert.deepEqual(ending, { status: { code: 0, signal: null } });
    assert.equal(cleaned.length, frames);
    assert.equal(statistics.length, 2, "a statistics line every 500 near-end frames");
    assert.equal(session.lastStatistics, statistics[1]);
    const echo = rms(far.subarray(-16000)) / 2;
    const left = rms(Float32Array.from(cleaned.slice(-100).flatMap((frame) => [...frame])));
    assert.ok(left < echo / 4, `the echo is reduced: ${left} of ${echo}`);
  });
});

test("a reader that does not read holds the writer: at most the frames in flight are sent", async () => {
  await withSessions(async (keep) => {
    const session = keep(await EchoFilterSession.start({ helperFolder: HELPER_FOLDER }));
    let accepted = 0;
    const frame = sineFrame(300, 0.2, 0);
    // Writes whose callbacks have run; the reader reads nothing for now.
    const writes = Array.from({ length: 200 }, () => new Promise<void>((resolve) => session.write({ farEnd: frame, nearEnd: frame }, () => resolve(void ++accepted))));
    await sleep(300);
    const held = accepted;
    assert.ok(held < 200, `only some writes are taken while nobody reads (${held})`);
    assert.ok(session.framesInFlight <= MAX_FRAMES_IN_FLIGHT + 32, `frames owed: ${session.framesInFlight}`);
    let read = 0;
    session.on("data", () => ++read);
    await Promise.all(writes);
    session.end();
    await finished(session);
    assert.equal(read, 200);
  });
});

test("options and frames out of range are misuse", async () => {
  await withSessions(async (keep) => {
    const cases: [object, RegExp][] = [
      [{ profile: "loud" }, /no filter profile "loud"/],
      [{ captureDelayMs: 21 }, /capture alignment of 21 ms/],
      [{ captureDelayMs: -1 }, /capture alignment/],
      [{ delayMs: -5 }, /delay hint/],
      [{ replyTimeoutMs: 0 }, /replyTimeoutMs/],
      [{ environment: { "A=B": "x" } }, /cannot be set/],
    ];
    for (const [options, message] of cases) {
      await assert.rejects(EchoFilterSession.start({ helperFolder: HELPER_FOLDER, ...options }), (error: unknown) => {
        return isZentavoError(error, "Misuse") && message.test(error.message);
      });
    }
    const session = keep(await EchoFilterSession.start({ helperFolder: HELPER_FOLDER }));
    session.write({ nearEnd: new Float32Array(159) });
    const error = await streamError(session);
    assert.equal(error.kind, "Misuse");
    assert.match(error.message, /160 samples, not 159/);
  });
});

test("a helper killed from outside fails the stream with how it ended", async () => {
  await withSessions(async (keep) => {
    const session = keep(await EchoFilterSession.start({ helperFolder: HELPER_FOLDER }));
    const frame = sineFrame(300, 0.2, 0);
    session.write({ farEnd: frame, nearEnd: frame });
    await once(session, "data");
    process.kill(session.pid!, "SIGKILL");
    const error = await streamError(session);
    assert.equal(error.kind, "HelperFailed");
    assert.match(error.message, /ended with signal SIGKILL/);
    assert.deepEqual((await session.ended()).status, { code: null, signal: "SIGKILL" });
  });
});

test("start failures and helper faults carry the helper's lines and ending", async () => {
  const cases: [string, "start" | "stream", ErrorKind, RegExp][] = [
    ["echo 'loader: missing libwebrtc' >&2; exit 1", "start", "StartFailed", /closed before "started": it ended with exit status 1/],
    ["sleep 60", "start", "StartFailed", /did not report readiness within 300 ms/],
    // Started, then a bad packet: its error line and status 1.
    ["echo started >&2; head -c 8 >/dev/null; echo 'error: invalid packet or processing failure' >&2; exit 1", "stream", "HelperFailed", /exit status 1: error: invalid packet or processing failure/],
    // Started, then it stops reading (its input closed) and waits: EPIPE on the next writes.
    ["echo started >&2; exec 0<&-; sleep 60", "stream", "HelperFailed", /stopped reading frames|did not end by itself/],
    // Started, reads, never answers.
    ["echo started >&2; cat >/dev/null", "stream", "TimedOut", /no cleaned frame came within 300 ms/],
    // Started, answers with something that is not an output packet.
    ["echo started >&2; head -c 648 >/dev/null; head -c 648 /dev/zero; sleep 60", "stream", "HelperFailed", /not an output packet/],
  ];
  for (const [script, when, kind, message] of cases) {
    await withFakeFilter(script, async (helperPath, keep) => {
      const start = EchoFilterSession.start({ helperPath, startTimeoutMs: 300, replyTimeoutMs: 300 });
      if (when === "start") {
        await assert.rejects(start, (error: unknown) => isZentavoError(error, kind) && message.test(error.message));
        return;
      }
      const session = keep(await start);
      const frame = sineFrame(300, 0.2, 0);
      const failure = streamError(session);
      // Enough frames to fill a pipe, so that a helper that reads nothing is noticed.
      for (let i = 0; i < 200 && !session.destroyed; ++i) session.write({ farEnd: frame, nearEnd: frame }, () => {});
      const error = await failure;
      assert.equal(error.kind, kind, `${script}: ${error.message}`);
      assert.match(error.message, message, script);
    });
  }
});

test("the real filter's error line and status come with a bad packet's failure", async () => {
  await withSessions(async (keep) => {
    const session = keep(await EchoFilterSession.start({ helperFolder: HELPER_FOLDER }));
    // After a good frame, the stream is broken from outside: a header with a count of 159.
    const frame = sineFrame(300, 0.2, 0);
    session.write({ farEnd: frame, nearEnd: frame });
    await once(session, "data");
    (session as unknown as { helper: { child: { stdin: NodeJS.WritableStream } } }).helper.child.stdin.write(Buffer.from([2, 0, 0, 0, 159, 0, 0, 0]));
    const error = await streamError(session);
    assert.equal(error.kind, "HelperFailed");
    assert.deepEqual(await session.ended(), { status: { code: 1, signal: null }, errorLine: FILTER_ERROR_LINE });
    assert.match(error.message, /exit status 1: error: invalid packet or processing failure$/);
    assert.match(error.helperLines, /error: invalid packet or processing failure/);
  });
});

test("stop() ends the helper at once, and an abort does the same", async () => {
  await withSessions(async (keep) => {
    const session = keep(await EchoFilterSession.start({ helperFolder: HELPER_FOLDER }));
    const ending = await session.stop();
    assert.ok(ending.status.code === 0 || ending.status.signal === "SIGTERM", JSON.stringify(ending));
    const controller = new AbortController();
    const aborted = keep(await EchoFilterSession.start({ helperFolder: HELPER_FOLDER, signal: controller.signal }));
    controller.abort();
    await once(aborted, "close");
    assert.ok((await aborted.ended()).status !== undefined);
    const before = new AbortController();
    before.abort();
    await assert.rejects(EchoFilterSession.start({ helperFolder: HELPER_FOLDER, signal: before.signal }), (error: unknown) => isZentavoError(error, "Stopped"));
  });
});
