// A helper process in use by a session: spawned in a process group of its own (so that a kill
// at a timeout reaches whatever it started too), its standard-error lines read for as long as it
// runs and the last of them kept for error messages, and its ending, which never waits long:
// asked to end, a helper that does not is killed after a grace period.
//
// Writes to a helper that has stopped reading fail with EPIPE on its standard input; Node never
// raises SIGPIPE in the host, and the error is taken here (an unhandled one would end the host).
// The helper itself starts with every signal at its default action, SIGPIPE included.

import { ChildProcess, spawn } from "node:child_process";

import { describeExit, ErrorKind, ExitStatus, ZentavoError } from "./errors";
import { KeptLines, LineSplitter } from "./lineSplitter";
import { ERROR_PREFIX } from "./captureLines";

// How long standard error is still read after the helper has ended (what it wrote last); a
// stream that a process of the helper's own keeps open is not waited for longer.
const DRAIN_GRACE_MS = 200;
// How long a killed helper is waited for (SIGKILL cannot be held off; this only bounds the wait).
const KILLED_WAIT_MS = 5000;

export interface SpawnRequest {
  program: string; // the name errors give it ("ZentavoMicHelper capture-incoming")
  file: string;
  args: string[];
  environment: Record<string, string>;
  stdin: "pipe" | "ignore";
}

// Why `environment` cannot be handed to a child as it is, or nothing.
export function environmentMisuse(environment: Record<string, string>, args: string[]): string | undefined {
  for (const [name, value] of Object.entries(environment)) {
    if (name === "" || name.includes("=") || name.includes("\0")) return `the environment name "${name}" cannot be set`;
    if (typeof value !== "string") return `the environment variable ${name} is not a string`;
    if (value.includes("\0")) return `the environment variable ${name} holds a NUL byte`;
  }
  for (const arg of args) if (arg.includes("\0")) return "an argument holds a NUL byte";
  return undefined;
}

// How a helper ended: its exit status, and its error line if it wrote one.
export interface HelperEnding {
  status: ExitStatus;
  errorLine?: string;
}

export class RunningHelper {
  readonly program: string;
  readonly child: ChildProcess;
  private readonly kept = new KeptLines();
  private lastErrorLine: string | undefined;
  private status: ExitStatus | undefined;
  private killedHere = false;
  private spawnError: Error | undefined;
  private stderrEnded = false;
  private stdoutEnded = false;
  private readonly exitWaiters: (() => void)[] = [];
  private readonly stderrWaiters: (() => void)[] = [];
  private readonly stdoutWaiters: (() => void)[] = [];
  // Every standard-error line, in order, without its newline.
  onLine: (line: string) => void = () => {};

  constructor(request: SpawnRequest) {
    this.program = request.program;
    this.child = spawn(request.file, request.args, {
      env: { ...process.env, ...request.environment },
      stdio: [request.stdin, "pipe", "pipe"],
      detached: true,
    });
    this.child.on("error", (error) => {
      // Spawning failed (no such file, not executable); there is no process to wait for.
      this.spawnError ??= error;
      if (this.child.pid === undefined) this.settle({ code: null, signal: null });
    });
    this.child.on("exit", (code, signal) => this.settle({ code, signal }));
    this.child.stdin?.on("error", () => {
      // EPIPE: the helper stopped reading; the session sees it as the write's failure.
    });
    const splitter = new LineSplitter();
    this.child.stderr?.on("data", (chunk: Buffer) => {
      for (const line of splitter.push(chunk)) this.take(line);
    });
    const stderrDone = (): void => {
      if (this.stderrEnded) return;
      const rest = splitter.finish();
      if (rest !== undefined) this.take(rest);
      this.stderrEnded = true;
      for (const waiter of this.stderrWaiters.splice(0)) waiter();
    };
    const stdoutDone = (): void => {
      this.stdoutEnded = true;
      for (const waiter of this.stdoutWaiters.splice(0)) waiter();
    };
    this.child.stdout?.on("end", stdoutDone);
    this.child.stdout?.on("close", stdoutDone);
    this.child.stderr?.on("end", stderrDone);
    this.child.stderr?.on("close", stderrDone);
    this.child.stderr?.on("error", stderrDone);
  }

  get pid(): number | undefined {
    return this.child.pid;
  }

  get running(): boolean {
    return this.status === undefined;
  }

  get exitStatus(): ExitStatus | undefined {
    return this.status;
  }

  // Why the helper could not be started at all (ENOENT, EACCES), once known.
  get startError(): Error | undefined {
    return this.spawnError;
  }

  get errorLine(): string | undefined {
    return this.lastErrorLine;
  }

  // How the helper ended so far: its exit status (none yet: both null), and its error line if it
  // wrote one.
  get ending(): HelperEnding {
    const status = this.status ?? { code: null, signal: null };
    return this.lastErrorLine === undefined ? { status } : { status, errorLine: this.lastErrorLine };
  }

  get helperLines(): string {
    return this.kept.text();
  }

  private take(line: string): void {
    this.kept.keep(line);
    if (line.startsWith(ERROR_PREFIX)) this.lastErrorLine = line;
    this.onLine(line);
  }

  private settle(status: ExitStatus): void {
    if (this.status !== undefined) return;
    this.status = status;
    for (const waiter of this.exitWaiters.splice(0)) waiter();
  }

  // Resolves once the helper has ended (or `ms` have passed); whether it has ended.
  waitForExit(ms: number): Promise<boolean> {
    if (this.status !== undefined) return Promise.resolve(true);
    return new Promise((resolve) => {
      const timer = setTimeout(() => resolve(this.status !== undefined), ms);
      this.exitWaiters.push(() => {
        clearTimeout(timer);
        resolve(true);
      });
    });
  }

  // Resolves once the helper has ended.
  whenExited(): Promise<void> {
    if (this.status !== undefined) return Promise.resolve();
    return new Promise((resolve) => this.exitWaiters.push(resolve));
  }

  // Resolves once the helper has ended and what it wrote last on standard error has been read.
  async whenSettled(): Promise<void> {
    await this.whenExited();
    await this.waitForEnd(() => this.stderrEnded, this.stderrWaiters, DRAIN_GRACE_MS);
  }

  // Resolves once the stream has ended (`ended` says so, `waiters` hears of it), or `ms` have passed.
  private waitForEnd(ended: () => boolean, waiters: (() => void)[], ms: number): Promise<void> {
    if (ended()) return Promise.resolve();
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, ms);
      waiters.push(() => {
        clearTimeout(timer);
        resolve();
      });
    });
  }

  // Sends `signal` to the helper's process group, while the helper has not been reaped (after
  // that its process ID may be another's).
  signal(signal: NodeJS.Signals): void {
    const pid = this.child.pid;
    if (pid === undefined || this.status !== undefined) return;
    try {
      process.kill(-pid, signal);
    } catch {
      try {
        this.child.kill(signal);
      } catch {
        // It has ended meanwhile.
      }
    }
  }

  // Closes its standard input, sends `signal` (none: nothing is sent) and waits for it to end,
  // at most `graceMs` (then it is killed); then reads what it wrote last, taking at most
  // `outputGraceMs` for its standard output.
  async finish(signal: NodeJS.Signals | undefined, graceMs: number, outputGraceMs = DRAIN_GRACE_MS): Promise<ExitStatus> {
    if (this.status === undefined) {
      this.child.stdin?.end();
      if (signal !== undefined) this.signal(signal);
      if (!(await this.waitForExit(graceMs))) {
        this.signal("SIGKILL");
        this.killedHere = true;
        await this.waitForExit(KILLED_WAIT_MS);
      }
    }
    // What it wrote last is read: its standard error, and its standard output where the session
    // still reads it (a reader that holds the output back has asked for no more).
    const reading = this.child.stdout !== null && !this.child.stdout.isPaused();
    await Promise.all([
      this.waitForEnd(() => this.stderrEnded, this.stderrWaiters, DRAIN_GRACE_MS),
      reading ? this.waitForEnd(() => this.stdoutEnded, this.stdoutWaiters, outputGraceMs) : Promise.resolve(),
    ]);
    this.child.stdout?.destroy();
    this.child.stderr?.destroy();
    return this.status ?? { code: null, signal: "SIGKILL" };
  }

  // An error naming the program, with its last lines attached.
  error(kind: ErrorKind, message: string): ZentavoError {
    return new ZentavoError(kind, `${this.program}: ${message}`, { helperLines: this.helperLines, exitStatus: this.status });
  }

  // "<program>: ended with exit status 1: <its error line>" as an error of `kind`; for a helper
  // this package had to kill, `cause` (what the session saw) and that it was killed, so that the
  // package's own SIGKILL never reads like a kill from outside.
  endingError(kind: ErrorKind, cause: string): ZentavoError {
    const killed = this.killedHere && this.status?.signal === "SIGKILL";
    let text: string;
    if (this.spawnError !== undefined && this.child.pid === undefined) text = `could not be started: ${this.spawnError.message}`;
    else if (killed) text = `${cause}; it did not end by itself, so this package killed it`;
    else if (this.status !== undefined) text = `${cause}: it ended with ${describeExit(this.status)}`;
    else text = cause;
    return this.error(kind, this.lastErrorLine !== undefined ? `${text}: ${this.lastErrorLine}` : text);
  }
}
