// One stream through ZentavoAecHelper as a Node Duplex stream in object mode: write FilterSteps
// (each 10 ms: the far-end frame, then the near-end frame of the same 10 ms), read one cleaned
// frame (a Float32Array of 160 samples) per near-end frame, in order. The helper's standard error
// is read for as long as it runs; its statistics lines come as "statistics" events, any other
// line as a "diagnostic" event. end() sends the end packet and waits for the helper to end.
//
// Backpressure, both ways: a write's callback waits while MAX_FRAMES_IN_FLIGHT near-end frames
// await their cleaned frames or the helper's input pipe is full; a reader that does not read
// stops this session reading the helper's output, so the helper waits, and so do the writes.
//
// Deadlines: while frames are owed and the reader reads, a cleaned frame (or room in the helper's
// input) must come within replyTimeoutMs, else the helper is killed and the stream fails with
// TimedOut: a late frame is never taken for the next step's. A helper that ends or breaks its
// protocol fails the stream with HelperFailed, its exit status and its error line.

import { Duplex } from "node:stream";

import { FRAME_SAMPLES, Frame, frameFromBytes, frameSizeText, isFrame } from "./audio";
import { ZentavoError, millisecondsText } from "./errors";
import { AEC_HELPER_NAME, findHelper, HelperLocationOptions } from "./helperLocation";
import { endPacket, HEADER_BYTES, isOutputHeader, PACKET_BYTES, PacketKind, writePacket } from "./packet";
import { environmentMisuse, HelperEnding, RunningHelper } from "./runningHelper";
import { FilterStatistics, parseStatisticsLine, STARTED_LINE } from "./filterLines";

export const MAX_FRAMES_IN_FLIGHT = 32;
export const MAX_CAPTURE_DELAY_MS = 20;
export const FILTER_PROFILES = ["default", "duplex"] as const;
export type FilterProfile = (typeof FILTER_PROFILES)[number];

// How long a helper whose streams ended is given to end by itself, so that its own exit status
// and error line are what is reported, not this package's kill.
const FAILURE_GRACE_MS = 500;
// How long a helper asked to stop may take before it is killed.
const STOP_GRACE_MS = 300;

export interface FilterOptions extends HelperLocationOptions {
  delayMs?: number; // --delay-ms; absent: the helper's 80
  // The helper's tuning (ZENTAVO_AEC_PROFILE and ZENTAVO_AEC_CAPTURE_DELAY_MS; they override
  // `environment`); other values are refused as misuse.
  profile?: FilterProfile;
  captureDelayMs?: number; // 0 to MAX_CAPTURE_DELAY_MS
  startTimeoutMs?: number; // for "started"; 10000 unless given
  replyTimeoutMs?: number; // for a cleaned frame, and for the end; 2000 unless given
  environment?: Record<string, string>; // added to the helper's
  signal?: AbortSignal; // aborted: the start gives Stopped; a started session stops
}

// One 10 ms step: the far-end frame (what the computer plays) and the near-end frame (what the
// microphone heard), either of which may be left out; each near-end frame gives one cleaned frame.
export interface FilterStep {
  farEnd?: Frame;
  nearEnd?: Frame;
}

// How the helper ended: its exit status, and its error line if it wrote one.
export type FilterEnding = HelperEnding;

export interface EchoFilterSession {
  on(event: "statistics", listener: (statistics: FilterStatistics) => void): this;
  on(event: "diagnostic", listener: (line: string) => void): this;
  on(event: "data", listener: (cleaned: Frame) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: "statistics", listener: (statistics: FilterStatistics) => void): this;
  once(event: "diagnostic", listener: (line: string) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
}

function misuse(message: string): ZentavoError {
  return new ZentavoError("Misuse", message);
}

function checkedOptions(options: FilterOptions): string[] {
  const args: string[] = [];
  if (options.profile !== undefined && !FILTER_PROFILES.includes(options.profile)) {
    throw misuse(`no filter profile "${options.profile}" (default or duplex)`);
  }
  if (options.captureDelayMs !== undefined) {
    const delay = options.captureDelayMs;
    if (!Number.isInteger(delay) || delay < 0 || delay > MAX_CAPTURE_DELAY_MS) {
      throw misuse(`capture alignment of ${delay} ms (0 to ${MAX_CAPTURE_DELAY_MS})`);
    }
  }
  if (options.delayMs !== undefined) {
    if (!Number.isInteger(options.delayMs) || options.delayMs < 0 || options.delayMs > 2147483647) {
      throw misuse(`a delay hint of ${options.delayMs} ms (a whole number from 0)`);
    }
    args.push("--delay-ms", String(options.delayMs));
  }
  for (const [name, value] of [
    ["startTimeoutMs", options.startTimeoutMs],
    ["replyTimeoutMs", options.replyTimeoutMs],
  ] as const) {
    if (value !== undefined && !(value > 0)) throw misuse(`${name} of ${value} ms`);
  }
  return args;
}

export class EchoFilterSession extends Duplex {
  private readonly helper: RunningHelper;
  private readonly replyTimeoutMs: number;
  private inFlight = 0;
  private incoming: Buffer = Buffer.alloc(0);
  private heldWrite: (() => void) | undefined; // a write's callback, waiting for room
  private stdinFull = false;
  private readerWaits = false; // the reader has stopped reading: no deadline runs
  private watchdog: NodeJS.Timeout | undefined;
  private ending = false; // end() is under way: output goes to the reader whatever it reads
  private failed = false;
  private outputDone = false; // the helper's output has ended
  private endingPromise: Promise<FilterEnding> | undefined;
  private latest: FilterStatistics | undefined;
  private abortCleanup: (() => void) | undefined;

  // Starts the helper and waits for its readiness line, at most options.startTimeoutMs.
  static async start(options: FilterOptions = {}): Promise<EchoFilterSession> {
    const args = checkedOptions(options);
    const file = findHelper(AEC_HELPER_NAME, options);
    const environment: Record<string, string> = { ...(options.environment ?? {}) };
    if (options.profile !== undefined) environment.ZENTAVO_AEC_PROFILE = options.profile;
    if (options.captureDelayMs !== undefined) environment.ZENTAVO_AEC_CAPTURE_DELAY_MS = String(options.captureDelayMs);
    const problem = environmentMisuse(environment, args);
    if (problem !== undefined) throw misuse(problem);
    if (options.signal?.aborted) throw new ZentavoError("Stopped", `${AEC_HELPER_NAME}: the start was cancelled`);
    const helper = new RunningHelper({ program: AEC_HELPER_NAME, file, args, environment, stdin: "pipe" });
    const diagnostics: string[] = [];
    await awaitStarted(helper, options.startTimeoutMs ?? 10000, options.signal, "did not report readiness", (line) => {
      diagnostics.push(line);
    });
    const session = new EchoFilterSession(helper, options.replyTimeoutMs ?? 2000);
    // Lines before "started" (the library's own) come once the host can listen.
    process.nextTick(() => {
      for (const line of diagnostics) session.emit("diagnostic", line);
    });
    if (options.signal !== undefined) {
      const signal = options.signal;
      const onAbort = (): void => void session.stop();
      signal.addEventListener("abort", onAbort);
      session.abortCleanup = () => signal.removeEventListener("abort", onAbort);
    }
    return session;
  }

  private constructor(helper: RunningHelper, replyTimeoutMs: number) {
    super({ objectMode: true, readableHighWaterMark: MAX_FRAMES_IN_FLIGHT, writableHighWaterMark: 1 });
    this.helper = helper;
    this.replyTimeoutMs = replyTimeoutMs;
    helper.onLine = (line) => {
      const statistics = parseStatisticsLine(line);
      if (statistics !== undefined) {
        this.latest = statistics;
        this.emit("statistics", statistics);
      } else {
        this.emit("diagnostic", line);
      }
    };
    const stdout = helper.child.stdout!;
    stdout.on("data", (chunk: Buffer) => this.takeOutput(chunk));
    stdout.on("end", () => this.outputEnded());
    stdout.on("error", () => this.outputEnded());
    stdout.on("close", () => this.outputEnded());
    helper.child.stdin!.on("drain", () => {
      this.stdinFull = false;
      this.armWatchdog();
      this.releaseWrite();
    });
    helper.child.stdin!.on("error", () => this.fail("it stopped reading frames"));
    helper.child.on("exit", () => {
      if (!this.ending) this.fail("it ended while in use");
    });
  }

  get pid(): number | undefined {
    return this.helper.pid;
  }

  // Near-end frames sent whose cleaned frames have not come.
  get framesInFlight(): number {
    return this.inFlight;
  }

  // The latest statistics line, if one has come.
  get lastStatistics(): FilterStatistics | undefined {
    return this.latest;
  }

  // How the helper ended, once it has (after end(), stop(), or a failure).
  ended(): Promise<FilterEnding> {
    this.endingPromise ??= this.helper.whenSettled().then(() => this.helper.ending);
    return this.endingPromise;
  }


  // Ends the helper at once (SIGTERM, then SIGKILL after a short grace) and the stream with it,
  // without an error; a write or read that waits is abandoned.
  async stop(): Promise<FilterEnding> {
    this.ending = true;
    this.clearWatchdog();
    const status = this.helper.finish("SIGTERM", STOP_GRACE_MS);
    if (!this.destroyed) this.destroy();
    await status;
    return this.helper.ending;
  }

  override _write(step: FilterStep, _encoding: BufferEncoding, callback: (error?: Error | null) => void): void {
    if (typeof step !== "object" || step === null) return callback(misuse("write a FilterStep: { farEnd?, nearEnd? }"));
    const frames: [PacketKind, Frame][] = [];
    for (const [kind, frame] of [
      [PacketKind.FarEnd, step.farEnd],
      [PacketKind.NearEnd, step.nearEnd],
    ] as const) {
      if (frame === undefined) continue;
      if (!isFrame(frame)) return callback(misuse(frameSizeText(frame)));
      frames.push([kind, frame]);
    }
    if (this.failed || !this.helper.running) return callback(misuse("the stream has ended"));
    if (frames.length === 0) return callback();
    const packets = Buffer.alloc(frames.length * PACKET_BYTES);
    frames.forEach(([kind, frame], i) => writePacket(packets, i * PACKET_BYTES, kind, frame));
    if (step.nearEnd !== undefined) this.inFlight += 1;
    const taken = this.helper.child.stdin!.write(packets);
    if (!taken) this.stdinFull = true;
    this.armWatchdog();
    this.heldWrite = () => callback();
    this.releaseWrite();
  }

  // A held write's callback runs once the helper has room and fewer frames are owed than allowed.
  private releaseWrite(): void {
    if (this.heldWrite === undefined || this.stdinFull || this.inFlight >= MAX_FRAMES_IN_FLIGHT) return;
    const release = this.heldWrite;
    this.heldWrite = undefined;
    release();
  }

  override _read(): void {
    if (!this.readerWaits) return;
    this.readerWaits = false;
    this.helper.child.stdout?.resume();
    this.armWatchdog();
  }

  private takeOutput(chunk: Buffer): void {
    this.incoming = this.incoming.length === 0 ? chunk : Buffer.concat([this.incoming, chunk]);
    let offset = 0;
    while (this.incoming.length - offset >= PACKET_BYTES) {
      if (!isOutputHeader(this.incoming, offset)) {
        this.helper.signal("SIGKILL");
        return this.fail("it wrote a packet that is not an output packet");
      }
      if (this.inFlight === 0) {
        this.helper.signal("SIGKILL");
        return this.fail("it wrote a cleaned frame for no near-end frame");
      }
      const cleaned = frameFromBytes(this.incoming, offset + HEADER_BYTES);
      offset += PACKET_BYTES;
      this.inFlight -= 1;
      const more = this.push(cleaned);
      if (!more && !this.ending) {
        this.readerWaits = true;
        this.helper.child.stdout?.pause();
      }
    }
    this.incoming = Buffer.from(this.incoming.subarray(offset));
    this.armWatchdog();
    this.releaseWrite();
  }

  // The deadline runs while frames are owed (or a write waits for room) and the reader reads.
  private armWatchdog(): void {
    this.clearWatchdog();
    if (this.failed || this.readerWaits) return;
    if (this.inFlight === 0 && !this.stdinFull) return;
    this.watchdog = setTimeout(() => {
      this.watchdog = undefined;
      const what = this.inFlight > 0 ? "no cleaned frame came" : "it took no frame";
      this.helper.signal("SIGKILL");
      void this.helper.finish(undefined, 0);
      this.failWith(this.helper.error("TimedOut", `${what} within ${millisecondsText(this.replyTimeoutMs)}`));
    }, this.replyTimeoutMs);
  }

  private clearWatchdog(): void {
    if (this.watchdog !== undefined) clearTimeout(this.watchdog);
    this.watchdog = undefined;
  }

  private outputEnded(): void {
    if (this.outputDone) return;
    this.outputDone = true;
    if (this.ending) {
      if (this.incoming.length !== 0 && !this.failed) {
        this.failWith(this.helper.error("HelperFailed", "its output ended inside a packet"));
        return;
      }
      if (!this.destroyed) this.push(null);
      return;
    }
    this.fail("its output ended");
  }

  // The helper has ended or broken its protocol: it is given a moment to end by itself, and the
  // stream fails with its ending.
  private fail(cause: string): void {
    if (this.failed || this.ending) return;
    this.failed = true;
    this.clearWatchdog();
    void this.helper.finish(undefined, FAILURE_GRACE_MS).then(() => {
      this.destroyWith(this.helper.endingError("HelperFailed", cause));
    });
  }

  private failWith(error: ZentavoError): void {
    if (this.failed) return;
    this.failed = true;
    this.clearWatchdog();
    this.destroyWith(error);
  }

  private destroyWith(error: ZentavoError): void {
    const held = this.heldWrite;
    this.heldWrite = undefined;
    if (!this.destroyed) this.destroy(error);
    held?.();
  }

  // The end packet, then the cleaned frames still owed (handed to the reader), then the
  // helper's ending, at most replyTimeoutMs.
  override _final(callback: (error?: Error | null) => void): void {
    if (this.failed) return callback();
    this.ending = true;
    this.clearWatchdog();
    this.helper.child.stdout?.resume();
    this.readerWaits = false;
    this.helper.child.stdin!.end(endPacket());
    void (async () => {
      const ended = await this.helper.waitForExit(this.replyTimeoutMs);
      if (!ended) {
        await this.helper.finish("SIGKILL", 0);
        this.failed = true;
        return callback(this.helper.error("TimedOut", `it did not end within ${millisecondsText(this.replyTimeoutMs)} of the end packet`));
      }
      // The cleaned frames it wrote last are handed to the reader before the stream ends.
      await this.helper.finish(undefined, 0, this.replyTimeoutMs);
      const status = this.helper.exitStatus!;
      if (status.code !== 0) {
        this.failed = true;
        this.ending = false;
        return callback(this.helper.endingError("HelperFailed", "it failed at the end"));
      }
      callback();
    })();
  }

  override _destroy(error: Error | null, callback: (error?: Error | null) => void): void {
    // Its ending from here on is this session's doing, not a failure to report.
    this.ending = true;
    this.clearWatchdog();
    this.abortCleanup?.();
    if (this.helper.running) {
      // Nobody reads its output any more: the end packet, and a kill if it does not end soon.
      const stdin = this.helper.child.stdin;
      if (stdin && !stdin.writableEnded) stdin.end(endPacket());
      void this.helper.finish(undefined, STOP_GRACE_MS);
    }
    callback(error);
  }
}

// Reads standard-error lines until "started", the stream's end, the deadline or the abort; a
// start that fails ends the helper and throws StartFailed (or Stopped) with its lines.
export async function awaitStarted(
  helper: RunningHelper,
  timeoutMs: number,
  signal: AbortSignal | undefined,
  notReady: string,
  onLine: (line: string) => void,
): Promise<void> {
  const outcome = await new Promise<"ready" | "ended" | "timedOut" | "aborted">((resolve) => {
    const timer = setTimeout(() => resolve("timedOut"), timeoutMs);
    const onAbort = (): void => resolve("aborted");
    signal?.addEventListener("abort", onAbort);
    const settle = (outcome: "ready" | "ended"): void => {
      clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
      resolve(outcome);
    };
    helper.onLine = (line) => {
      if (line === STARTED_LINE) return settle("ready");
      onLine(line);
    };
    helper.child.stderr!.once("close", () => settle("ended"));
    void helper.whenExited().then(() => {
      // A helper that could not be spawned has no stream to close.
      if (helper.pid === undefined) settle("ended");
    });
  });
  helper.onLine = () => {};
  if (outcome === "ready") return;
  if (outcome === "timedOut") {
    await helper.finish("SIGKILL", 0);
    throw helper.error("StartFailed", `${notReady} within ${millisecondsText(timeoutMs)}`);
  }
  if (outcome === "aborted") {
    await helper.finish("SIGTERM", STOP_GRACE_MS);
    throw helper.error("Stopped", "the start was cancelled");
  }
  await helper.finish("SIGTERM", 2000);
  throw helper.endingError("StartFailed", 'its standard error closed before "started"');
}

export { FRAME_SAMPLES };
