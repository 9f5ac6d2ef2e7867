// ZentavoMicHelper's device commands, one promise each, their JSON replies turned into values.
// A reply's "error" is either "not_found" (kind NotFound) or the platform's status (kind
// PlatformStatus, with platformStatus); anything that is not the command's reply is a broken
// reply (BrokenReply). The device commands write nothing to standard error unless the audio
// system itself could not be used (a machine file that cannot be read, an audio server that
// cannot be reached): then the promise fails with PlatformUnavailable and those lines, however
// the reply looks, so that an empty list from a broken system is never taken for an empty
// machine. A helper that could not run at all gives StartFailed; one that does not answer within
// the time limit is killed with its process group and gives TimedOut.

import { ZentavoError, describeExit, millisecondsText } from "./errors";
import { findHelper, HelperLocationOptions, MIC_HELPER_NAME } from "./helperLocation";
import { environmentMisuse, RunningHelper } from "./runningHelper";
import {
  Device,
  DeviceIdentity,
  DeviceReply,
  jsonNestingDepth,
  MAX_REPLY_NESTING,
  parseCreatedReply,
  parseDefaultInputReply,
  parseListReply,
  parseRealMicReply,
  parseStatusReply,
  parseSucceededReply,
  replyExcerpt,
  VirtualMicStatus,
} from "./deviceReplies";

// Replies larger than this are no reply of the helper's.
export const MAX_REPLY_BYTES = 16 << 20;
export const DEFAULT_COMMAND_TIMEOUT_MS = 5000;
// Exit statuses of a program that could not be run: not executable, not found, or its loader
// failed (a missing library, say).
const CANNOT_EXECUTE = 126;
const NOT_FOUND = 127;
// How long a helper that has ended may keep its standard output open (a background child of its
// own holding it, say) before the command stops reading it.
const EXITED_STREAM_GRACE_MS = 200;

export interface DeviceHelperOptions extends HelperLocationOptions {
  environment?: Record<string, string>; // added to the helper's (ZENTAVO_AUDIO_SIM, say)
  timeoutMs?: number; // for each command; DEFAULT_COMMAND_TIMEOUT_MS unless given
  signal?: AbortSignal; // aborted: the command in progress and every later one give Stopped
}

interface CompletedRun {
  out: Buffer;
  helper: RunningHelper;
  timedOut: boolean;
  aborted: boolean;
  overflowed: boolean;
}

function run(helper: RunningHelper, timeoutMs: number, signal: AbortSignal | undefined): Promise<CompletedRun> {
  return new Promise((resolve) => {
    const chunks: Buffer[] = [];
    let size = 0;
    let settled = false;
    const result: CompletedRun = { out: Buffer.alloc(0), helper, timedOut: false, aborted: false, overflowed: false };
    const stdout = helper.child.stdout!;
    let outEnded = false;
    const done = (): void => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
      result.out = Buffer.concat(chunks, size);
      void helper.finish("SIGKILL", 0).then(() => resolve(result));
    };
    const kill = (): void => {
      helper.signal("SIGKILL");
      done();
    };
    const onAbort = (): void => {
      result.aborted = true;
      kill();
    };
    const timer = setTimeout(() => {
      result.timedOut = true;
      kill();
    }, timeoutMs);
    signal?.addEventListener("abort", onAbort);
    stdout.on("data", (chunk: Buffer) => {
      chunks.push(chunk);
      size += chunk.length;
      if (size > MAX_REPLY_BYTES) {
        result.overflowed = true;
        kill();
      }
    });
    const finishIfBoth = (): void => {
      if (outEnded && !helper.running) done();
    };
    stdout.on("end", () => {
      outEnded = true;
      finishIfBoth();
    });
    stdout.on("error", () => {
      outEnded = true;
      finishIfBoth();
    });
    void (async () => {
      while (helper.running && !settled) await helper.waitForExit(timeoutMs);
      if (settled) return;
      if (outEnded) return done();
      // Ended, with its standard output still held open by another process.
      setTimeout(done, EXITED_STREAM_GRACE_MS);
      stdout.once("end", done);
    })();
  });
}

export class DeviceHelper {
  private readonly options: DeviceHelperOptions;

  constructor(options: DeviceHelperOptions = {}) {
    this.options = { ...options };
  }

  // Runs one command and gives its one-line reply.
  private async reply(command: string[]): Promise<string> {
    const word = command[0];
    const prefix = `${MIC_HELPER_NAME} ${word}: `;
    const file = findHelper(MIC_HELPER_NAME, this.options);
    const environment = this.options.environment ?? {};
    const misuse = environmentMisuse(environment, command);
    if (misuse !== undefined) throw new ZentavoError("Misuse", prefix + misuse);
    const timeoutMs = this.options.timeoutMs ?? DEFAULT_COMMAND_TIMEOUT_MS;
    if (!(timeoutMs > 0)) throw new ZentavoError("Misuse", `${prefix}a time limit of ${timeoutMs} ms`);
    if (this.options.signal?.aborted) throw new ZentavoError("Stopped", `${prefix}cancelled before it ran`);
    const helper = new RunningHelper({ program: `${MIC_HELPER_NAME} ${word}`, file, args: command, environment, stdin: "ignore" });
    const completed = await run(helper, timeoutMs, this.options.signal);
    const lines = helper.helperLines;
    const details = { helperLines: lines, exitStatus: helper.exitStatus };
    if (helper.startError !== undefined && helper.pid === undefined) {
      throw new ZentavoError("StartFailed", `${prefix}could not be started: ${helper.startError.message}`, details);
    }
    if (completed.aborted) throw new ZentavoError("Stopped", `${prefix}cancelled while it ran`, details);
    if (completed.timedOut) throw new ZentavoError("TimedOut", `${prefix}no reply within ${millisecondsText(timeoutMs)}`, details);
    if (completed.overflowed) throw new ZentavoError("BrokenReply", `${prefix}a reply larger than ${MAX_REPLY_BYTES} bytes`, details);
    const status = helper.exitStatus ?? { code: null, signal: null };
    const out = completed.out.toString("utf8");
    if (out === "" && (status.code === CANNOT_EXECUTE || status.code === NOT_FOUND)) {
      throw new ZentavoError("StartFailed", `${prefix}could not run (${describeExit(status)})${lines ? `: ${lines}` : ""}`, details);
    }
    if (status.code !== 0) {
      throw new ZentavoError("BrokenReply", `${prefix}ended with ${describeExit(status)}${out ? `: ${replyExcerpt(out)}` : ""}`, details);
    }
    if (lines !== "") throw new ZentavoError("PlatformUnavailable", `${prefix}the audio system could not be used: ${lines}`, details);
    if (!out.endsWith("\n") || out.indexOf("\n") !== out.length - 1) throw new ZentavoError("BrokenReply", `${prefix}the reply is not one line`);
    if (out.includes("\0")) throw new ZentavoError("BrokenReply", `${prefix}the reply holds a NUL byte`);
    if (jsonNestingDepth(out, MAX_REPLY_NESTING) > MAX_REPLY_NESTING) {
      throw new ZentavoError("BrokenReply", `${prefix}the reply nests deeper than ${MAX_REPLY_NESTING} levels`);
    }
    return out;
  }

  // Runs one command and reads its reply with `parse`.
  private async ask<T>(command: string[], parse: (line: string) => DeviceReply<T>): Promise<T> {
    const reply = parse(await this.reply(command));
    const prefix = `${MIC_HELPER_NAME} ${command[0]}: `;
    if ("answer" in reply) return reply.answer;
    if ("broken" in reply) throw new ZentavoError("BrokenReply", prefix + reply.broken);
    if (reply.failure.status === undefined) throw new ZentavoError("NotFound", `${prefix}not found`);
    throw new ZentavoError("PlatformStatus", `${prefix}the platform refused with status ${reply.failure.status}`, {
      platformStatus: reply.failure.status,
    });
  }

  // Every device but the virtual microphone.
  listDevices(): Promise<Device[]> {
    return this.ask(["list"], parseListReply);
  }

  defaultInput(): Promise<DeviceIdentity> {
    return this.ask(["get-input-default"], parseDefaultInputReply);
  }

  setDefaultInput(uid: string): Promise<void> {
    return this.ask(["set-input-default", uid], parseSucceededReply);
  }

  // The built-in or other physical microphone.
  realMicrophone(): Promise<DeviceIdentity> {
    return this.ask(["get-real-mic"], parseRealMicReply);
  }

  // The virtual microphone over the loopback device `loopbackUid`; its device ID.
  createVirtualMic(loopbackUid: string): Promise<number> {
    return this.ask(["create", loopbackUid], parseCreatedReply);
  }

  destroyVirtualMic(): Promise<void> {
    return this.ask(["destroy"], parseSucceededReply);
  }

  virtualMicStatus(): Promise<VirtualMicStatus> {
    return this.ask(["status"], parseStatusReply);
  }
}
