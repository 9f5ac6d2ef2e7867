// ZentavoMicHelper's capture-incoming as a Node Readable stream in object mode: CaptureFrames of
// 160 samples, ready to be far-end frames of the echo filter, each with its place in the stream
// and, with frameTimes on, the monotonic time of its first sample. Every standard-error line
// comes as a typed event: "line" for all, and one event per kind ("rateChanged", "dropped",
// "deviceRebuilt", "clock", "silence", "helperError", ...).
//
// Backpressure: a reader that does not read stops this session reading the capture's output; the
// capture then holds at most backlogMs of audio (ZENTAVO_CAPTURE_BACKLOG_MS) and drops the
// oldest, which a "dropped" event reports. The capture is stopped with stop() (SIGTERM); it also
// ends by itself once this process is gone. While the reader reads, a frame must come within
// frameTimeoutMs, else the capture is stopped and the stream fails with TimedOut.

import { Readable } from "node:stream";

import { FRAME_BYTES, FRAME_SAMPLES, Frame, frameFromBytes, NANOSECONDS_PER_SAMPLE } from "./audio";
import { CaptureEvent, CaptureEventKind, ClockEvent, DeviceRebuiltEvent, DroppedEvent, ErrorLineEvent, ExcludingEvent, OtherEvent, parseCaptureLine, RateChangedEvent, SilenceEvent, TapFormatEvent } from "./captureLines";
import { millisecondsText, ZentavoError } from "./errors";
import { findHelper, HelperLocationOptions, MIC_HELPER_NAME } from "./helperLocation";
import { environmentMisuse, HelperEnding, RunningHelper } from "./runningHelper";
import { awaitStarted } from "./echoFilterSession";

export const HOST_PID_VARIABLE = "ZENTAVO_HOST_PID";
export const CAPTURE_CLOCK_VARIABLE = "ZENTAVO_CAPTURE_CLOCK";
export const CAPTURE_BACKLOG_VARIABLE = "ZENTAVO_CAPTURE_BACKLOG_MS";
export const CAPTURE_BACKLOG_DEFAULT_MS = 2000;
export const CAPTURE_BACKLOG_MIN_MS = 100;
export const CAPTURE_BACKLOG_MAX_MS = 10000;

// How long a capture asked to stop may take to end before it is killed.
const STOP_GRACE_MS = 1000;
// How long a capture whose output ended is given to end by itself, so that its own status and
// error line are what is reported.
const FAILURE_GRACE_MS = 1000;
// Clock lines kept for frames still to come.
const MAX_CLOCK_ANCHORS = 64;

export interface CaptureOptions extends HelperLocationOptions {
  excludedPids?: number[]; // processes whose audio is left out (in Electron: the renderers playing the call)
  mute?: boolean; // mute the captured processes while capturing
  frameTimes?: boolean; // clock lines on (ZENTAVO_CAPTURE_CLOCK=1): frames carry their times
  backlogMs?: number; // the capture's bound on audio held for a reader that does not read, 100 to 10000
  startTimeoutMs?: number; // for "started"; 10000 unless given
  frameTimeoutMs?: number; // for a frame while the reader reads (one comes every 10 ms); 2000 unless given
  environment?: Record<string, string>; // added to the helper's (ZENTAVO_AUDIO_SIM, say)
  signal?: AbortSignal; // aborted: the start gives Stopped; a started capture stops
}

export interface CaptureFrame {
  samples: Frame;
  // The stream's sample number of samples[0], counted from the first sample, 0.
  firstSample: number;
  // The time samples[0] was captured, on the monotonic clock of the clock lines (the clock of
  // process.hrtime.bigint()); only with frameTimes, once the first clock line has come.
  nanoseconds?: bigint;
}

// How the capture ended: its exit status (0 when stopped), and its error line if it wrote one.
export type CaptureEnding = HelperEnding;

// The events named for each kind of line; "error" lines come as "helperError", since "error" is
// the stream's own failure.
export interface CaptureEventMap {
  line: CaptureEvent;
  excluding: ExcludingEvent;
  tapFormat: TapFormatEvent;
  rateChanged: RateChangedEvent;
  silence: SilenceEvent;
  helperError: ErrorLineEvent;
  dropped: DroppedEvent;
  deviceRebuilt: DeviceRebuiltEvent;
  clock: ClockEvent;
  other: OtherEvent;
}

const EVENT_OF_KIND: Record<CaptureEventKind, keyof CaptureEventMap> = {
  excluding: "excluding",
  tapFormat: "tapFormat",
  started: "line",
  rateChanged: "rateChanged",
  silence: "silence",
  error: "helperError",
  dropped: "dropped",
  deviceRebuilt: "deviceRebuilt",
  clock: "clock",
  other: "other",
};

export interface IncomingCaptureSession {
  on<E extends keyof CaptureEventMap>(event: E, listener: (event: CaptureEventMap[E]) => void): this;
  on(event: "data", listener: (frame: CaptureFrame) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once<E extends keyof CaptureEventMap>(event: E, listener: (event: CaptureEventMap[E]) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
  [Symbol.asyncIterator](): AsyncIterableIterator<CaptureFrame>;
}

function misuse(message: string): ZentavoError {
  return new ZentavoError("Misuse", message);
}

function pidList(pids: number[]): string {
  for (const pid of pids) {
    if (!Number.isInteger(pid) || pid < -2147483648 || pid > 2147483647) throw misuse(`the process ID ${pid} is not a 32-bit integer`);
  }
  return pids.join(",");
}

export class IncomingCaptureSession extends Readable {
  private readonly helper: RunningHelper;
  private readonly frameTimeoutMs: number;
  private readonly startLines: CaptureEvent[];
  private incoming: Buffer = Buffer.alloc(0);
  private nextSample = 0;
  private readonly anchors: ClockEvent[] = [];
  private readerWaits = false;
  private watchdog: NodeJS.Timeout | undefined;
  private stopping = false;
  private failed = false;
  private endPushed = false; // the stream's end has been pushed
  private endingPromise: Promise<CaptureEnding> | undefined;
  private abortCleanup: (() => void) | undefined;
  private readonly counts = { dropped: 0, droppedSeconds: 0, rebuilds: 0, clockLines: 0 };

  // Starts the capture and waits until it reports "started", at most options.startTimeoutMs; a
  // capture that cannot start gives StartFailed with its error line and exit status.
  static async start(options: CaptureOptions = {}): Promise<IncomingCaptureSession> {
    const args = ["capture-incoming", pidList(options.excludedPids ?? [])];
    if (options.mute) args.push("mute");
    const environment: Record<string, string> = { ...(options.environment ?? {}) };
    // This process is the capture's host: named, the capture ends once this process is gone, even
    // if it died before the capture could look at its parent.
    environment[HOST_PID_VARIABLE] ??= String(process.pid);
    if (options.frameTimes) environment[CAPTURE_CLOCK_VARIABLE] = "1";
    if (options.backlogMs !== undefined) {
      const bound = options.backlogMs;
      if (!Number.isInteger(bound) || bound < CAPTURE_BACKLOG_MIN_MS || bound > CAPTURE_BACKLOG_MAX_MS) {
        throw misuse(`a backlog of ${bound} ms (a whole number from ${CAPTURE_BACKLOG_MIN_MS} to ${CAPTURE_BACKLOG_MAX_MS})`);
      }
      environment[CAPTURE_BACKLOG_VARIABLE] = String(bound);
    }
    for (const [name, value] of [
      ["startTimeoutMs", options.startTimeoutMs],
      ["frameTimeoutMs", options.frameTimeoutMs],
    ] as const) {
      if (value !== undefined && !(value > 0)) throw misuse(`${name} of ${value} ms`);
    }
    const problem = environmentMisuse(environment, args);
    if (problem !== undefined) throw misuse(problem);
    const file = findHelper(MIC_HELPER_NAME, options);
    if (options.signal?.aborted) throw new ZentavoError("Stopped", `${MIC_HELPER_NAME}: the start was cancelled`);
    const helper = new RunningHelper({ program: `${MIC_HELPER_NAME} capture-incoming`, file, args, environment, stdin: "ignore" });
    const startLines: CaptureEvent[] = [];
    await awaitStarted(helper, options.startTimeoutMs ?? 10000, options.signal, "did not start", (line) => {
      startLines.push(parseCaptureLine(line));
    });
    const session = new IncomingCaptureSession(helper, options.frameTimeoutMs ?? 2000, startLines);
    if (options.signal !== undefined) {
      const signal = options.signal;
      const onAbort = (): void => void session.stop();
      signal.addEventListener("abort", onAbort);
      session.abortCleanup = () => signal.removeEventListener("abort", onAbort);
    }
    return session;
  }

  private constructor(helper: RunningHelper, frameTimeoutMs: number, startLines: CaptureEvent[]) {
    super({ objectMode: true, highWaterMark: 16 });
    this.helper = helper;
    this.frameTimeoutMs = frameTimeoutMs;
    this.startLines = startLines;
    // Clock lines written before the capture started streaming stand for the frames to come.
    for (const event of startLines) if (event.kind === "clock") this.anchors.push(event);
    helper.onLine = (line) => this.takeLine(parseCaptureLine(line));
    const stdout = helper.child.stdout!;
    stdout.on("data", (chunk: Buffer) => {
      // Frames are timed once the lines written before them have been read: the capture writes a
      // clock line before the samples it speaks of, and both pipes are read in the same turn.
      stdout.pause();
      setImmediate(() => {
        this.takeOutput(chunk);
        if (!this.readerWaits && !this.stopping && !this.failed) stdout.resume();
      });
    });
    stdout.on("end", () => setImmediate(() => this.outputEnded()));
    stdout.on("error", () => setImmediate(() => this.outputEnded()));
    this.armWatchdog();
  }

  get pid(): number | undefined {
    return this.helper.pid;
  }

  // The lines up to "started": the exclusion count and the tap format.
  get startEvents(): readonly CaptureEvent[] {
    return this.startLines;
  }

  // Drops and rebuilds reported so far, and clock lines read.
  get tally(): { dropped: number; droppedSeconds: number; rebuilds: number; clockLines: number } {
    return { ...this.counts };
  }

  // How the capture ended, once it has.
  ended(): Promise<CaptureEnding> {
    this.endingPromise ??= this.helper.whenSettled().then(() => this.helper.ending);
    return this.endingPromise;
  }


  // Stops the capture with SIGTERM and waits for it to end (killed if it has not after a short
  // grace); the stream ends. Frames not yet read are still there to read.
  async stop(): Promise<CaptureEnding> {
    if (!this.stopping && !this.failed) {
      this.stopping = true;
      this.clearWatchdog();
      await this.helper.finish("SIGTERM", STOP_GRACE_MS);
      if (!this.endPushed && !this.destroyed) {
        this.endPushed = true;
        this.push(null);
      }
    }
    await this.helper.whenExited();
    this.abortCleanup?.();
    return this.helper.ending;
  }

  private takeLine(event: CaptureEvent): void {
    if (event.kind === "clock") {
      this.counts.clockLines += 1;
      this.anchors.push(event);
      if (this.anchors.length > MAX_CLOCK_ANCHORS) this.anchors.shift();
    } else if (event.kind === "dropped") {
      this.counts.dropped += 1;
      this.counts.droppedSeconds += event.seconds;
    } else if (event.kind === "deviceRebuilt") {
      this.counts.rebuilds += 1;
    }
    this.emit("line", event);
    const named = EVENT_OF_KIND[event.kind];
    if (named !== "line") this.emit(named, event);
  }

  // The time of sample `sample`: from the latest clock line at or before it (the first one for
  // samples before any).
  private timeOf(sample: number): bigint | undefined {
    let anchor: ClockEvent | undefined;
    for (const candidate of this.anchors) {
      if (candidate.sample <= sample) anchor = candidate;
      else break;
    }
    anchor ??= this.anchors[0];
    if (anchor === undefined) return undefined;
    // Clock lines older than the one used serve no later frame.
    while (this.anchors.length > 1 && this.anchors[0] !== anchor && this.anchors[1].sample <= sample) this.anchors.shift();
    return anchor.nanoseconds + BigInt(sample - anchor.sample) * NANOSECONDS_PER_SAMPLE;
  }

  private takeOutput(chunk: Buffer): void {
    // Output read while the capture stopped: the stream has ended, and what is left of it is dropped.
    if (this.destroyed || this.endPushed) return;
    this.incoming = this.incoming.length === 0 ? chunk : Buffer.concat([this.incoming, chunk]);
    let offset = 0;
    while (this.incoming.length - offset >= FRAME_BYTES) {
      const frame: CaptureFrame = { samples: frameFromBytes(this.incoming, offset), firstSample: this.nextSample };
      const time = this.timeOf(this.nextSample);
      if (time !== undefined) frame.nanoseconds = time;
      offset += FRAME_BYTES;
      this.nextSample += FRAME_SAMPLES;
      if (!this.push(frame)) this.readerWaits = true;
    }
    this.incoming = Buffer.from(this.incoming.subarray(offset));
    this.armWatchdog();
  }

  override _read(): void {
    if (!this.readerWaits) return;
    this.readerWaits = false;
    if (!this.stopping && !this.failed) this.helper.child.stdout?.resume();
    this.armWatchdog();
  }

  private armWatchdog(): void {
    this.clearWatchdog();
    if (this.stopping || this.failed || this.readerWaits) return;
    this.watchdog = setTimeout(() => {
      this.watchdog = undefined;
      if (this.stopping || this.failed) return;
      this.failed = true;
      void this.helper.finish("SIGTERM", STOP_GRACE_MS);
      this.destroy(this.helper.error("TimedOut", `no frame came within ${millisecondsText(this.frameTimeoutMs)}`));
    }, this.frameTimeoutMs);
  }

  private clearWatchdog(): void {
    if (this.watchdog !== undefined) clearTimeout(this.watchdog);
    this.watchdog = undefined;
  }

  private outputEnded(): void {
    if (this.stopping || this.failed) return;
    this.failed = true;
    this.clearWatchdog();
    void this.helper.finish(undefined, FAILURE_GRACE_MS).then(() => {
      if (!this.destroyed) this.destroy(this.helper.endingError("HelperFailed", "its output ended"));
    });
  }

  override _destroy(error: Error | null, callback: (error?: Error | null) => void): void {
    this.clearWatchdog();
    this.abortCleanup?.();
    if (this.helper.running) {
      this.stopping = true;
      void this.helper.finish("SIGTERM", STOP_GRACE_MS);
    }
    callback(error);
  }
}
