// The numbers of the helpers' lines, read as the helpers write them (the "C" locale's forms).

const DECIMAL = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;
const SPECIAL = /^[+-]?(?:inf|infinity|nan)$/i;
const DIGITS = /^\d+$/;

// strtod's decimal syntax, the whole text and nothing after it.
export function parseDecimal(text: string): number | undefined {
  if (DECIMAL.test(text)) return Number(text);
  if (SPECIAL.test(text)) {
    const negative = text.startsWith("-");
    if (/nan/i.test(text)) return NaN;
    return negative ? -Infinity : Infinity;
  }
  return undefined;
}

// A whole decimal number, digits only, at most `max`.
export function parseDigits(text: string, max: bigint): bigint | undefined {
  if (!DIGITS.test(text)) return undefined;
  const value = BigInt(text);
  return value <= max ? value : undefined;
}

export const UINT32_MAX = 0xffff_ffffn;
export const UINT64_MAX = 0xffff_ffff_ffff_ffffn;
export const INT64_MAX = 0x7fff_ffff_ffff_ffffn;
export const SAFE_INTEGER_MAX = BigInt(Number.MAX_SAFE_INTEGER);
