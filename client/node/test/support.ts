// What the tests share: the helpers built in the project's build folder, simulated machines in
// temporary folders, and stand-in helpers (shell scripts) for faults the real ones never show.

import * as fs from "node:fs";
import * as os from "node:os";
import * as path from "node:path";

// The folder holding the built ZentavoAecHelper and ZentavoMicHelper: ZENTAVO_TEST_HELPER_FOLDER,
// else build/bin of the project this package sits in.
export const HELPER_FOLDER = process.env.ZENTAVO_TEST_HELPER_FOLDER ?? path.resolve(__dirname, "..", "..", "..", "..", "build", "bin");

export function temporaryFolder(): string {
  return fs.mkdtempSync(path.join(os.tmpdir(), "zentavo-node-test-"));
}

export function removeFolder(folder: string): void {
  fs.rmSync(folder, { recursive: true, force: true });
}

export interface Machine {
  folder: string;
  file: string;
  environment: Record<string, string>;
  remove(): void;
}

// A simulated machine of the test's own (the design's machine file).
export function simulatedMachine(content: object | string): Machine {
  const folder = temporaryFolder();
  const file = path.join(folder, "machine.json");
  fs.writeFileSync(file, typeof content === "string" ? content : JSON.stringify(content));
  return { folder, file, environment: { ZENTAVO_AUDIO_SIM: file }, remove: () => removeFolder(folder) };
}

export const MICROPHONE = { id: 73, uid: "BuiltInMicrophoneDevice", name: "MacBook Pro Microphone", inputBuffers: 1 };
export const LOOPBACK = { id: 80, uid: "BlackHole2ch_UID", name: "BlackHole 2ch", inputBuffers: 1 };
export const SPEAKERS = { id: 91, uid: "BuiltInSpeakerDevice", name: "MacBook Pro Speakers", inputBuffers: 0 };

// A machine whose one player plays a tone into a tap of `tap`'s form.
export function playingMachine(tap: object = {}, extra: object = {}): object {
  return {
    devices: [MICROPHONE, LOOPBACK, SPEAKERS],
    defaultInput: 73,
    defaultOutput: 91,
    processes: [{ pid: 501, object: 200, tone: 440.0, amplitude: 0.25 }],
    tap: { rate: 48000.0, actualRate: 48000.0, channels: 2, framesPerBuffer: 480, ...tap },
    processTaps: true,
    ...extra,
  };
}

// A stand-in helper: a shell script named `name` in `folder`.
export function fakeHelper(folder: string, name: string, script: string): string {
  const file = path.join(folder, name);
  fs.writeFileSync(file, `#!/bin/sh\n${script}\n`, { mode: 0o755 });
  return file;
}

// Whether process `pid` still runs (a zombie that nobody has reaped yet does not).
export function alive(pid: number): boolean {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    if (fs.existsSync("/proc/self/stat")) return false;
  }
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// A 10 ms frame of a sine at `hz`, continuing from sample `start`.
export function sineFrame(hz: number, amplitude: number, start: number): Float32Array {
  const frame = new Float32Array(160);
  for (let i = 0; i < 160; ++i) frame[i] = amplitude * Math.sin((2 * Math.PI * hz * (start + i)) / 16000);
  return frame;
}

export function rms(samples: Float32Array): number {
  let sum = 0;
  for (const value of samples) sum += value * value;
  return Math.sqrt(sum / Math.max(samples.length, 1));
}

export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Noise from a fixed seed (a linear congruential generator), the same on every run.
export function noise(samples: number, amplitude: number, seed = 12345): Float32Array {
  const out = new Float32Array(samples);
  let state = seed >>> 0;
  for (let i = 0; i < samples; ++i) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    out[i] = amplitude * (state / 2 ** 31 - 1);
  }
  return out;
}

interface Stoppable {
  stop(): Promise<unknown>;
}

// Runs `body` with `keep`, which notes each session it starts; every session noted is stopped at
// the end, also when the body fails, so that a failed test leaves no helper running (its pipes
// would keep the test file's process alive).
export async function withSessions<T>(body: (keep: <S extends Stoppable>(session: S) => S) => Promise<T>): Promise<T> {
  const kept: Stoppable[] = [];
  try {
    return await body((session) => {
      kept.push(session);
      return session;
    });
  } finally {
    for (const session of kept) await session.stop().catch(() => undefined);
  }
}
