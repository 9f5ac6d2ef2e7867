// A Node host as an application writes it against the installed package: the incoming capture,
// paired with a microphone that hears it 30 ms later at half strength, through the echo filter.
// Prints what it did as one JSON line.

import { once } from "node:events";
import { finished } from "node:stream/promises";

import { EchoFilterSession, FramePairer, IncomingCaptureSession } from "zentavo-client";

const ECHO_FRAMES = 3;

async function main(machineFile: string, frames: number): Promise<void> {
  const environment = { ZENTAVO_AUDIO_SIM: machineFile };
  const capture = await IncomingCaptureSession.start({ frameTimes: true, excludedPids: [process.pid], environment });
  const filter = await EchoFilterSession.start();
  const pairer = new FramePairer();
  let cleaned = 0;
  let cleanedEnergy = 0;
  filter.on("data", (frame: Float32Array) => {
    cleaned += 1;
    for (const value of frame) cleanedEnergy += value * value;
  });
  const played: Float32Array[] = [];
  let pairs = 0;
  let nearEnergy = 0;
  for await (const frame of capture) {
    if (frame.nanoseconds === undefined) continue;
    played.push(frame.samples);
    const echo = played.length > ECHO_FRAMES ? played[played.length - 1 - ECHO_FRAMES] : new Float32Array(160);
    const near = echo.map((value) => value * 0.5);
    for (const value of near) nearEnergy += value * value;
    pairer.pushFarEnd(frame.samples, frame.nanoseconds);
    pairer.pushNearEnd(near, frame.nanoseconds);
    for (let pair = pairer.nextPair(); pair !== undefined; pair = pairer.nextPair()) {
      pairs += 1;
      if (!filter.write({ farEnd: pair.farEnd, nearEnd: pair.nearEnd })) await once(filter, "drain");
    }
    if (played.length === frames) break;
  }
  const captureEnding = await capture.stop();
  filter.end();
  await finished(filter);
  const filterEnding = await filter.ended();
  console.log(
    JSON.stringify({
      pairs,
      cleaned,
      offsetNanoseconds: String(pairer.counts().lastOffsetNanoseconds),
      nearEnergy,
      cleanedEnergy,
      captureStatus: captureEnding.status.code,
      filterStatus: filterEnding.status.code,
    }),
  );
}

main(process.argv[2], Number(process.argv[3] ?? 300)).catch((error: unknown) => {
  console.error(error);
  process.exit(1);
});
