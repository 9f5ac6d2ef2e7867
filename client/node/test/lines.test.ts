// The helpers' lines and replies as this package reads them, case by case.

import { strict as assert } from "node:assert";
import { test } from "node:test";

import {
  jsonNestingDepth,
  parseCaptureLine,
  parseCreatedReply,
  parseDefaultInputReply,
  parseListReply,
  parseRealMicReply,
  parseStatisticsLine,
  parseStatusReply,
  parseSucceededReply,
  SILENCE_LINE,
} from "../src/index";
import { LineSplitter, MAX_LINE_BYTES } from "../src/lineSplitter";
import { endPacket, isOutputHeader, PACKET_BYTES, PacketKind, writePacket } from "../src/packet";

test("capture lines become typed events", () => {
  const cases: [string, object][] = [
    ["excluding 1 of 3 pids (rest have no audio objects), mute=true", { kind: "excluding", excludedObjects: 1, requestedPids: 3, mute: true }],
    ["excluding 0 of 0 pids (rest have no audio objects), mute=false\n", { kind: "excluding", excludedObjects: 0, requestedPids: 0, mute: false }],
    ["tap format: 48000.0 Hz, 2 ch", { kind: "tapFormat", rateHz: 48000, channels: 2 }],
    ["tap format: 44099.5 Hz, 1 ch", { kind: "tapFormat", rateHz: 44099.5, channels: 1 }],
    ["started", { kind: "started" }],
    ["capture sample rate changed: 44100.0 Hz", { kind: "rateChanged", rateHz: 44100 }],
    [SILENCE_LINE, { kind: "silence" }],
    ["error: create aggregate failed: 1852797029", { kind: "error", description: "create aggregate failed: 1852797029" }],
    ["dropped: 3.250 s of audio that the reader did not take in time", { kind: "dropped", seconds: 3.25 }],
    ["device rebuilt: over BuiltInSpeakerDevice, because the default output changed", { kind: "deviceRebuilt", outputUid: "BuiltInSpeakerDevice", reason: "the default output changed" }],
    ["device rebuilt: over a, because b, because c", { kind: "deviceRebuilt", outputUid: "a", reason: "b, because c" }],
    ["clock: sample 16000 at 123456789012345 ns", { kind: "clock", sample: 16000, nanoseconds: 123456789012345n }],
    ["clock: sample 0 at 18446744073709551615 ns", { kind: "clock", sample: 0, nanoseconds: 18446744073709551615n }],
    // Not the lines they look like: passed over as "other".
    ["clock: sample 1 at 18446744073709551616 ns", { kind: "other" }],
    ["clock: sample -1 at 5 ns", { kind: "other" }],
    ["clock: sample 1 at 5ns", { kind: "other" }],
    ["dropped: -1.000 s of audio that the reader did not take in time", { kind: "other" }],
    ["tap format: fast Hz, 2 ch", { kind: "other" }],
    ["tap format: 48000.0 Hz, 4294967296 ch", { kind: "other" }],
    ["excluding 1 of 3 pids (rest have no audio objects), mute=yes", { kind: "other" }],
    ["device rebuilt: over , because x", { kind: "other" }],
    ["host gone: process 4242 is no longer this capture's parent; the capture ends", { kind: "other" }],
    ["Started", { kind: "other" }],
  ];
  for (const [line, expected] of cases) {
    const event = parseCaptureLine(line) as unknown as Record<string, unknown>;
    const want = expected as Record<string, unknown>;
    for (const [key, value] of Object.entries(want)) assert.deepEqual(event[key], value, `${line}: ${key}`);
    assert.equal(event.line, line.replace(/\n$/, ""));
  }
});

test("statistics lines are read item by item", () => {
  const cases: [string, object | undefined][] = [
    ["stats erl=12.30 erle=25.04 delay_ms=64", { echoReturnLossDb: 12.3, echoReturnLossEnhancementDb: 25.04, delayMs: 64 }],
    ["stats erl=-30.00 erle=0.18\n", { echoReturnLossDb: -30, echoReturnLossEnhancementDb: 0.18 }],
    ["stats", {}],
    ["stats residual=0.10 future=7", { residualEchoLikelihood: 0.1 }],
    ["stats delay_ms=2147483648", undefined],
    ["stats delay_ms=6.5", undefined],
    ["stats erl=abc", undefined],
    ["stats erl", undefined],
    ["stats  erl=1", undefined],
    ["statistics erl=1", undefined],
    ["started", undefined],
  ];
  for (const [line, expected] of cases) assert.deepEqual(parseStatisticsLine(line), expected, line);
});

test("device replies become values, failures or broken replies", () => {
  const cases: [(line: string) => unknown, string, unknown][] = [
    [parseListReply, '[{"id":73,"name":"Mic \\/ USB","uid":"u"}]', { answer: [{ id: 73, name: "Mic / USB", uid: "u" }] }],
    [parseListReply, "[]", { answer: [] }],
    [parseListReply, '[{"id":4294967296,"name":"n","uid":"u"}]', "broken"],
    [parseListReply, '[{"id":-1,"name":"n","uid":"u"}]', "broken"],
    [parseListReply, '{"error":"not_found"}', "broken"],
    [parseSucceededReply, '{"success":true}', { answer: undefined }],
    [parseSucceededReply, '{"success":false,"error":"not_found"}', { failure: {} }],
    [parseSucceededReply, '{"success":false,"error":-50}', { failure: { status: -50 } }],
    [parseSucceededReply, '{"success":false,"error":2147483648}', "broken"],
    [parseSucceededReply, '{"success":false}', "broken"],
    [parseSucceededReply, '{"success":"yes"}', "broken"],
    [parseSucceededReply, "not json", "broken"],
    [parseCreatedReply, '{"success":true,"deviceId":4294967295}', { answer: 4294967295 }],
    [parseCreatedReply, '{"success":true}', "broken"],
    [parseDefaultInputReply, '{"success":true,"uid":"u","name":""}', { answer: { uid: "u", name: "" } }],
    [parseDefaultInputReply, '{"success":true,"uid":"u"}', "broken"],
    [parseRealMicReply, '{"uid":"u","name":"n"}', { answer: { uid: "u", name: "n" } }],
    [parseRealMicReply, '{"error":"not_found"}', { failure: {} }],
    [parseRealMicReply, '{"error":"other"}', "broken"],
    [parseStatusReply, '{"exists":false}', { answer: { exists: false } }],
    [parseStatusReply, '{"exists":true,"deviceId":99,"subDevices":["a"],"mainSubDevice":"a"}', { answer: { exists: true, deviceId: 99, subDevices: ["a"], mainSubDevice: "a" } }],
    [parseStatusReply, '{"exists":true,"deviceId":99,"subDevices":[1],"mainSubDevice":"a"}', "broken"],
    [parseStatusReply, '{"exists":true,"deviceId":99}', "broken"],
  ];
  for (const [parse, line, expected] of cases) {
    const reply = parse(line) as Record<string, unknown>;
    if (expected === "broken") assert.equal(typeof reply.broken, "string", line);
    else assert.deepEqual(reply, expected, line);
  }
});

test("nesting is measured outside strings and stops past its limit", () => {
  assert.equal(jsonNestingDepth('[{"a":"[[[["}]', 16), 2);
  assert.equal(jsonNestingDepth('"\\"[["', 16), 0);
  assert.equal(jsonNestingDepth("[".repeat(100000), 16), 17);
});

test("standard error is cut into lines, over-long ones cut once", () => {
  const splitter = new LineSplitter();
  assert.deepEqual(splitter.push(Buffer.from("one\ntw")), ["one"]);
  assert.deepEqual(splitter.push(Buffer.from("o\n\nthree")), ["two", ""]);
  assert.equal(splitter.finish(), "three");
  assert.equal(splitter.finish(), undefined);
  const long = "x".repeat(MAX_LINE_BYTES * 3);
  assert.deepEqual(splitter.push(Buffer.from(long)), ["x".repeat(MAX_LINE_BYTES)]);
  assert.deepEqual(splitter.push(Buffer.from("tail\nnext\n")), ["next"]);
  // A line split inside a multi-byte character comes whole.
  const word = Buffer.from("größe\n");
  assert.deepEqual(splitter.push(word.subarray(0, 3)), []);
  assert.deepEqual(splitter.push(word.subarray(3)), ["größe"]);
});

test("packets are laid out as the filter reads them", () => {
  const frame = new Float32Array(160).map((_, i) => i / 160 - 0.5);
  const bytes = Buffer.alloc(PACKET_BYTES);
  writePacket(bytes, 0, PacketKind.NearEnd, frame);
  assert.deepEqual([...bytes.subarray(0, 8)], [2, 0, 0, 0, 160, 0, 0, 0]);
  assert.equal(bytes.readFloatLE(8 + 4 * 159), frame[159]);
  assert.deepEqual([...endPacket()], [4, 0, 0, 0, 160, 0, 0, 0]);
  const output = Buffer.from([3, 0, 0, 0, 160, 0, 0, 0]);
  assert.equal(isOutputHeader(output, 0), true);
  for (const index of [0, 1, 4, 5]) {
    const wrong = Buffer.from(output);
    wrong[index] ^= 1;
    assert.equal(isOutputHeader(wrong, 0), false, `byte ${index}`);
  }
});
