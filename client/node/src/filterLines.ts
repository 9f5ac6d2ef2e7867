// The lines ZentavoAecHelper writes to standard error: the readiness line, the statistics line
// (every 500th near-end frame, 5 s of audio) and the one error line.

import { parseDecimal } from "./numbers";

export const STARTED_LINE = "started";
export const FILTER_ERROR_LINE = "error: invalid packet or processing failure";
export const STATISTICS_INTERVAL_FRAMES = 500;

// The items of the echo canceller's statistics that the line reports, each possibly absent.
export interface FilterStatistics {
  echoReturnLossDb?: number;
  echoReturnLossEnhancementDb?: number;
  delayMs?: number; // the delay the echo canceller estimates
  residualEchoLikelihood?: number;
}

const INT32_MIN = -2147483648;
const INT32_MAX = 2147483647;

// The statistics of a line such as "stats erl=12.30 erle=25.04 delay_ms=64" (the newline may be
// there or not). Absent when the line is not one: another start, an item without "=", a value
// that is not a number, a delay that is not a whole number in the 32-bit range. Labels it does
// not know are passed over.
export function parseStatisticsLine(line: string): FilterStatistics | undefined {
  if (line.endsWith("\n")) line = line.slice(0, -1);
  if (!line.startsWith("stats")) return undefined;
  let rest = line.slice(5);
  const statistics: FilterStatistics = {};
  while (rest.length > 0) {
    if (rest[0] !== " ") return undefined;
    rest = rest.slice(1);
    const space = rest.indexOf(" ");
    const item = space < 0 ? rest : rest.slice(0, space);
    rest = rest.slice(item.length);
    const equals = item.indexOf("=");
    if (equals < 0) return undefined;
    const label = item.slice(0, equals);
    const text = item.slice(equals + 1);
    if (label === "delay_ms") {
      if (!/^-?\d+$/.test(text)) return undefined;
      const delay = Number(text);
      if (delay < INT32_MIN || delay > INT32_MAX) return undefined;
      statistics.delayMs = delay;
      continue;
    }
    const value = parseDecimal(text);
    if (value === undefined) return undefined;
    if (label === "erl") statistics.echoReturnLossDb = value;
    else if (label === "erle") statistics.echoReturnLossEnhancementDb = value;
    else if (label === "residual") statistics.residualEchoLikelihood = value;
  }
  return statistics;
}
