// A helper's standard error cut into lines as its bytes come (without their newlines). A line
// longer than any the helpers write is handed out cut to its first MAX_LINE_BYTES bytes and the
// rest of it dropped, so a flood without newlines holds no more than that.

export const MAX_LINE_BYTES = 4096;
// How many of a helper's last standard-error lines an error carries.
export const KEPT_LINES = 8;

export class LineSplitter {
  private pending: Buffer = Buffer.alloc(0);
  private dropping = false; // the rest of an over-long line is being dropped

  constructor(private readonly maxLine = MAX_LINE_BYTES) {}

  // The lines that `chunk` completes.
  push(chunk: Buffer): string[] {
    const lines: string[] = [];
    let bytes = this.pending.length === 0 ? chunk : Buffer.concat([this.pending, chunk]);
    for (;;) {
      const newline = bytes.indexOf(0x0a);
      if (newline >= 0) {
        if (!this.dropping) lines.push(bytes.subarray(0, Math.min(newline, this.maxLine)).toString("utf8"));
        this.dropping = false;
        bytes = bytes.subarray(newline + 1);
        continue;
      }
      if (bytes.length >= this.maxLine) {
        if (!this.dropping) lines.push(bytes.subarray(0, this.maxLine).toString("utf8"));
        this.dropping = true;
        bytes = Buffer.alloc(0);
      }
      break;
    }
    this.pending = Buffer.from(bytes);
    return lines;
  }

  // At the stream's end: what is left of the last line, if anything.
  finish(): string | undefined {
    const rest = this.pending;
    this.pending = Buffer.alloc(0);
    const dropping = this.dropping;
    this.dropping = false;
    return rest.length === 0 || dropping ? undefined : rest.toString("utf8");
  }
}

// The last KEPT_LINES lines of a stream, for error messages.
export class KeptLines {
  private readonly lines: string[] = [];

  keep(line: string): void {
    this.lines.push(line);
    if (this.lines.length > KEPT_LINES) this.lines.shift();
  }

  text(): string {
    return this.lines.join("\n");
  }
}
