// The device commands against the real ZentavoMicHelper on simulated machines, and against
// stand-ins for the faults a real helper never shows.

import { strict as assert } from "node:assert";
import { after, before, describe, test } from "node:test";

import { DeviceHelper, ErrorKind, isZentavoError, MIC_HELPER_NAME } from "../src/index";
import { alive, fakeHelper, HELPER_FOLDER, LOOPBACK, Machine, MICROPHONE, removeFolder, simulatedMachine, sleep, SPEAKERS, temporaryFolder } from "./support";

function rejectsWith(promise: Promise<unknown>, kind: ErrorKind, message?: RegExp): Promise<void> {
  return assert.rejects(promise, (error: unknown) => {
    assert.ok(isZentavoError(error), `not a ZentavoError: ${error}`);
    assert.equal(error.kind, kind, error.message);
    if (message) assert.match(error.message, message);
    return true;
  });
}

describe("device commands on a simulated machine", () => {
  let machine: Machine;
  let helper: DeviceHelper;
  before(() => {
    machine = simulatedMachine({
      devices: [
        { id: 70, uid: "USBMic", name: "USB Microphone", inputBuffers: 1 },
        MICROPHONE,
        LOOPBACK,
        { ...SPEAKERS, name: "Speakers / Main" },
        { id: 3000000000, uid: "HighId", name: "Größe", inputBuffers: 0 },
      ],
      defaultInput: 70,
      defaultOutput: 91,
      processes: [],
    });
    helper = new DeviceHelper({ helperFolder: HELPER_FOLDER, environment: machine.environment });
  });
  after(() => machine.remove());

  test("list, default input and real microphone are read as they are", async () => {
    assert.deepEqual(await helper.listDevices(), [
      { id: 70, uid: "USBMic", name: "USB Microphone" },
      { id: 73, uid: MICROPHONE.uid, name: MICROPHONE.name },
      { id: 80, uid: LOOPBACK.uid, name: LOOPBACK.name },
      { id: 91, uid: SPEAKERS.uid, name: "Speakers / Main" },
      { id: 3000000000, uid: "HighId", name: "Größe" },
    ]);
    assert.deepEqual(await helper.defaultInput(), { uid: "USBMic", name: "USB Microphone" });
    assert.deepEqual(await helper.realMicrophone(), { uid: MICROPHONE.uid, name: MICROPHONE.name });
  });

  test("set-input-default: done, not found, refused by the platform", async () => {
    await helper.setDefaultInput(MICROPHONE.uid);
    assert.deepEqual(await helper.defaultInput(), { uid: MICROPHONE.uid, name: MICROPHONE.name });
    await rejectsWith(helper.setDefaultInput("builtinmicrophonedevice"), "NotFound", /set-input-default: not found/);
    await assert.rejects(helper.setDefaultInput(SPEAKERS.uid), (error: unknown) => {
      return isZentavoError(error, "PlatformStatus") && error.platformStatus === 1852797029;
    });
  });

  test("the virtual microphone: created, reported, destroyed, then not found", async () => {
    assert.deepEqual(await helper.virtualMicStatus(), { exists: false });
    const id = await helper.createVirtualMic(LOOPBACK.uid);
    assert.deepEqual(await helper.virtualMicStatus(), { exists: true, deviceId: id, subDevices: [LOOPBACK.uid], mainSubDevice: LOOPBACK.uid });
    assert.ok(!(await helper.listDevices()).some((device) => device.id === id), "the virtual microphone is not listed");
    await rejectsWith(helper.createVirtualMic(LOOPBACK.uid), "PlatformStatus", /status 1852797029/);
    await helper.destroyVirtualMic();
    await rejectsWith(helper.destroyVirtualMic(), "NotFound");
  });
});

test("a machine that cannot be read is an unusable audio system, with the helper's line", async () => {
  const machine = simulatedMachine("{ not json");
  try {
    await assert.rejects(new DeviceHelper({ helperFolder: HELPER_FOLDER, environment: machine.environment }).listDevices(), (error: unknown) => {
      return isZentavoError(error, "PlatformUnavailable") && error.helperLines.includes(machine.file);
    });
  } finally {
    machine.remove();
  }
});

describe("helpers that misbehave", () => {
  let folder: string;
  before(() => {
    folder = temporaryFolder();
  });
  after(() => removeFolder(folder));

  const run = (script: string, options: { timeoutMs?: number; signal?: AbortSignal } = {}) => {
    const helperPath = fakeHelper(folder, `${MIC_HELPER_NAME}-${Math.random().toString(36).slice(2)}`, script);
    return new DeviceHelper({ helperPath, ...options }).listDevices();
  };

  test("replies that are not the command's are broken replies", async () => {
    const cases: [string, ErrorKind, RegExp][] = [
      ["printf '[]\\n[]\\n'", "BrokenReply", /not one line/],
      ["printf '[]'", "BrokenReply", /not one line/],
      ["printf '{\"success\":true}\\n'", "BrokenReply", /not an array/],
      ["printf '[1]\\n'", "BrokenReply", /not a device/],
      ["printf '%s\\n' \"$(head -c 100 /dev/zero | tr '\\0' '[')\"", "BrokenReply", /nests deeper than 16/],
      ["printf '[]\\n'; exit 3", "BrokenReply", /ended with exit status 3/],
      ["echo 'ld.so: libzentavo.so: cannot open shared object file' >&2; exit 127", "StartFailed", /could not run \(exit status 127\): ld\.so/],
      ["echo 'cannot reach the audio server' >&2; printf '[]\\n'", "PlatformUnavailable", /cannot reach the audio server/],
      ["kill -9 $$", "BrokenReply", /signal SIGKILL/],
    ];
    for (const [script, kind, message] of cases) await rejectsWith(run(script), kind, message);
  });

  test("a reply past the size limit ends the helper", async () => {
    await rejectsWith(run("exec yes '[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[['"), "BrokenReply", /larger than/);
  });

  test("a helper that does not answer is killed with its process group: TimedOut with its lines", async () => {
    const pidFile = `${folder}/child.pid`;
    await rejectsWith(
      run(`echo waiting >&2; sleep 60 & echo $! > ${pidFile}; wait`, { timeoutMs: 300 }),
      "TimedOut",
      /no reply within 300 ms/,
    );
    const child = Number(require("node:fs").readFileSync(pidFile, "utf8"));
    for (let i = 0; i < 50 && alive(child); ++i) await sleep(20);
    assert.equal(alive(child), false, "the helper's own child was killed too");
  });

  test("an abort ends a command in progress and refuses the next: Stopped", async () => {
    const controller = new AbortController();
    const pending = run("sleep 60", { signal: controller.signal });
    setTimeout(() => controller.abort(), 50);
    await rejectsWith(pending, "Stopped", /cancelled while it ran/);
    await rejectsWith(run("printf '[]\\n'", { signal: controller.signal }), "Stopped", /cancelled before it ran/);
  });

  test("a helper that is not a program cannot be started", async () => {
    const file = `${folder}/${MIC_HELPER_NAME}`;
    require("node:fs").writeFileSync(file, "\x7fELF garbage", { mode: 0o755 });
    await rejectsWith(new DeviceHelper({ helperPath: file }).listDevices(), "StartFailed");
  });
});
