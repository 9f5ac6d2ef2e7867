// Every failure of this package is a ZentavoError: its kind says what went wrong, as the C++
// client library's Error::Kind does, and it carries the helper's last standard-error lines.

export type ErrorKind =
  | "Misuse" // the call itself was wrong: a frame of the wrong size, a write after the end
  | "StartFailed" // the helper could not be started, failed at start, or did not report readiness in time
  | "HelperFailed" // the helper ended, or broke its protocol, while it was in use
  | "TimedOut" // the helper did not answer within the time given
  | "Stopped" // the session or command was stopped (an AbortSignal, stop()) while it waited
  | "NotFound" // a device command answered "not_found"
  | "PlatformStatus" // a device command answered with the platform's status (platformStatus)
  | "PlatformUnavailable" // the device helper could not use the audio system (its lines say why)
  | "BrokenReply"; // a device command's reply is not what the command answers

// How a helper process ended: its exit code, or the signal that ended it.
export interface ExitStatus {
  code: number | null;
  signal: NodeJS.Signals | null;
}

export function describeExit(status: ExitStatus): string {
  return status.signal !== null ? `signal ${status.signal}` : `exit status ${status.code}`;
}

export interface ErrorDetails {
  // The last lines the helper wrote to standard error before the failure, newest last.
  helperLines?: string;
  platformStatus?: number;
  exitStatus?: ExitStatus;
}

export class ZentavoError extends Error {
  readonly kind: ErrorKind;
  readonly helperLines: string;
  // PlatformStatus only: the status the platform refused with.
  readonly platformStatus?: number;
  // How the helper ended, where it had ended.
  readonly exitStatus?: ExitStatus;

  constructor(kind: ErrorKind, message: string, details: ErrorDetails = {}) {
    super(message);
    this.name = "ZentavoError";
    this.kind = kind;
    this.helperLines = details.helperLines ?? "";
    if (details.platformStatus !== undefined) this.platformStatus = details.platformStatus;
    if (details.exitStatus !== undefined) this.exitStatus = details.exitStatus;
  }
}

export function isZentavoError(value: unknown, kind?: ErrorKind): value is ZentavoError {
  return value instanceof ZentavoError && (kind === undefined || value.kind === kind);
}

// "1500 ms".
export function millisecondsText(milliseconds: number): string {
  return `${milliseconds} ms`;
}
