// The framed stream between a host and ZentavoAecHelper: an 8-byte header (kind byte, three
// unused bytes, little-endian 32-bit sample count) followed, but for the end packet, by one frame.

import { FRAME_BYTES, FRAME_SAMPLES, Frame } from "./audio";

export const HEADER_BYTES = 8;
export const PACKET_BYTES = HEADER_BYTES + FRAME_BYTES;

export enum PacketKind {
  FarEnd = 1, // host to filter: what the computer plays
  NearEnd = 2, // host to filter: what the microphone hears
  Output = 3, // filter to host: one cleaned near-end frame
  End = 4, // host to filter: header alone, the stream ends
}

function writeHeader(target: Buffer, offset: number, kind: PacketKind): void {
  target.fill(0, offset, offset + HEADER_BYTES);
  target[offset] = kind;
  target.writeUInt32LE(FRAME_SAMPLES, offset + 4);
}

// A far-end or near-end packet, written into `target` at `offset`.
export function writePacket(target: Buffer, offset: number, kind: PacketKind, frame: Frame): void {
  writeHeader(target, offset, kind);
  for (let i = 0; i < FRAME_SAMPLES; ++i) target.writeFloatLE(frame[i], offset + HEADER_BYTES + 4 * i);
}

export function endPacket(): Buffer {
  const header = Buffer.alloc(HEADER_BYTES);
  writeHeader(header, 0, PacketKind.End);
  return header;
}

// Whether the header at `offset` is that of every output packet: kind 3, zero padding, count 160.
export function isOutputHeader(bytes: Buffer, offset: number): boolean {
  return (
    bytes[offset] === PacketKind.Output &&
    bytes[offset + 1] === 0 &&
    bytes[offset + 2] === 0 &&
    bytes[offset + 3] === 0 &&
    bytes.readUInt32LE(offset + 4) === FRAME_SAMPLES
  );
}
