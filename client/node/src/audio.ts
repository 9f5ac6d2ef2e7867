// The audio both helpers speak: mono 32-bit little-endian floats at 16000 Hz, in 10 ms frames of
// 160 samples (the filter's frames; the capture stream is the same format without framing).

export const SAMPLE_RATE_HZ = 16000;
export const FRAME_SAMPLES = 160;
export const FRAME_BYTES = FRAME_SAMPLES * 4;
// One sample's span on the monotonic clock, and one frame's.
export const NANOSECONDS_PER_SAMPLE = 62_500n;
export const NANOSECONDS_PER_FRAME = NANOSECONDS_PER_SAMPLE * BigInt(FRAME_SAMPLES);

// One frame of audio: FRAME_SAMPLES samples, full scale -1.0 to +1.0.
export type Frame = Float32Array;

// A frame read from `bytes` at `offset` (little-endian whatever the host's byte order).
export function frameFromBytes(bytes: Buffer, offset = 0): Frame {
  const frame = new Float32Array(FRAME_SAMPLES);
  for (let i = 0; i < FRAME_SAMPLES; ++i) frame[i] = bytes.readFloatLE(offset + 4 * i);
  return frame;
}

// Whether `value` is a frame: a Float32Array of exactly FRAME_SAMPLES samples.
export function isFrame(value: unknown): value is Frame {
  return value instanceof Float32Array && value.length === FRAME_SAMPLES;
}

export function frameSizeText(value: unknown): string {
  if (value instanceof Float32Array) return `a frame holds ${FRAME_SAMPLES} samples, not ${value.length}`;
  return `a frame is a Float32Array of ${FRAME_SAMPLES} samples`;
}
