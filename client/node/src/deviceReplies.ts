// The replies of ZentavoMicHelper's device commands, one compact JSON line each, read back into
// values. A reply's "error" is either "not_found" or the platform's 32-bit status; the commands of
// the "success" shape say {"success":false,"error":...}, the others {"error":...}.

export const NOT_FOUND_ERROR = "not_found";
// Replies nested deeper than this are no reply of the helper's.
export const MAX_REPLY_NESTING = 16;
const EXCERPT_BYTES = 200;

export interface Device {
  id: number;
  name: string;
  uid: string;
}

export interface DeviceIdentity {
  uid: string;
  name: string;
}

export interface VirtualMicStatus {
  exists: boolean;
  deviceId?: number; // the rest only when it exists
  subDevices?: string[]; // UIDs
  mainSubDevice?: string; // UID
}

// What a reply said: the command's answer, its failure (no status: "not_found"), or why the text
// is no reply of the command.
export type DeviceReply<T> = { answer: T } | { failure: { status?: number } } | { broken: string };

// The start of a text for a message: at most 200 characters, control characters as spaces, "..."
// where it was cut.
export function replyExcerpt(text: string): string {
  // eslint-disable-next-line no-control-regex
  const start = text.slice(0, EXCERPT_BYTES).replace(/[\u0000-\u001f]/g, " ");
  return text.length > EXCERPT_BYTES ? `${start}...` : start;
}

// The deepest nesting of arrays and objects in a JSON text (brackets inside strings do not
// count), counted up to `limit` + 1.
export function jsonNestingDepth(text: string, limit: number): number {
  let depth = 0;
  let deepest = 0;
  let inString = false;
  let escaped = false;
  for (const c of text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c === "\\") escaped = true;
      else if (c === '"') inString = false;
    } else if (c === '"') {
      inString = true;
    } else if (c === "[" || c === "{") {
      deepest = Math.max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if (c === "]" || c === "}") {
      --depth;
    }
  }
  return deepest;
}

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
type JsonObject = { [key: string]: Json };

function describe(value: Json | undefined): string {
  return replyExcerpt(JSON.stringify(value) ?? "undefined");
}

function broken<T>(why: string, value: Json | undefined): DeviceReply<T> {
  return { broken: `${why}: ${describe(value)}` };
}

function isObject(value: Json | undefined): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isDeviceId(value: Json | undefined): value is number {
  return typeof value === "number" && Number.isInteger(value) && value >= 0 && value <= 0xffffffff;
}

function isPlatformStatus(value: Json | undefined): value is number {
  return typeof value === "number" && Number.isInteger(value) && value >= -2147483648 && value <= 2147483647;
}

function isString(object: JsonObject, key: string): boolean {
  return typeof object[key] === "string";
}

function parsed(line: string): { value: Json } | { broken: string } {
  try {
    return { value: JSON.parse(line) as Json };
  } catch {
    return { broken: `the reply is not JSON: ${replyExcerpt(line)}` };
  }
}

function failureOf<T>(reply: JsonObject): DeviceReply<T> {
  const error = reply.error;
  if (error === NOT_FOUND_ERROR) return { failure: {} };
  if (isPlatformStatus(error)) return { failure: { status: error } };
  return broken('an error that is neither "not_found" nor a 32-bit status', error);
}

// A reply of the "success" shape: the reply when it says it succeeded, else its failure.
function successShaped<T>(line: string, answer: (reply: JsonObject) => DeviceReply<T>): DeviceReply<T> {
  const reply = parsed(line);
  if ("broken" in reply) return reply;
  const value = reply.value;
  if (!isObject(value) || typeof value.success !== "boolean") return broken('no "success" member', value);
  if (value.success) return answer(value);
  if (!("error" in value)) return broken('a failure without "error"', value);
  return failureOf(value);
}

function identityOf(reply: JsonObject): DeviceReply<DeviceIdentity> {
  if (!isString(reply, "uid") || !isString(reply, "name")) return broken("no uid or name", reply);
  return { answer: { uid: reply.uid as string, name: reply.name as string } };
}

export function parseListReply(line: string): DeviceReply<Device[]> {
  const reply = parsed(line);
  if ("broken" in reply) return reply;
  if (!Array.isArray(reply.value)) return broken("not an array", reply.value);
  const devices: Device[] = [];
  for (const entry of reply.value) {
    if (!isObject(entry) || !isDeviceId(entry.id) || !isString(entry, "name") || !isString(entry, "uid")) {
      return broken("an entry that is not a device", entry);
    }
    devices.push({ id: entry.id, name: entry.name as string, uid: entry.uid as string });
  }
  return { answer: devices };
}

export function parseSucceededReply(line: string): DeviceReply<void> {
  return successShaped<void>(line, () => ({ answer: undefined }));
}

export function parseCreatedReply(line: string): DeviceReply<number> {
  return successShaped<number>(line, (reply) =>
    isDeviceId(reply.deviceId) ? { answer: reply.deviceId } : broken("no deviceId", reply),
  );
}

export function parseDefaultInputReply(line: string): DeviceReply<DeviceIdentity> {
  return successShaped(line, identityOf);
}

export function parseRealMicReply(line: string): DeviceReply<DeviceIdentity> {
  const reply = parsed(line);
  if ("broken" in reply) return reply;
  if (!isObject(reply.value)) return broken("not an object", reply.value);
  if ("error" in reply.value) return failureOf(reply.value);
  return identityOf(reply.value);
}

export function parseStatusReply(line: string): DeviceReply<VirtualMicStatus> {
  const reply = parsed(line);
  if ("broken" in reply) return reply;
  const value = reply.value;
  if (!isObject(value) || typeof value.exists !== "boolean") return broken('no "exists" member', value);
  if (!value.exists) return { answer: { exists: false } };
  if (!isDeviceId(value.deviceId) || !Array.isArray(value.subDevices) || !isString(value, "mainSubDevice")) {
    return broken("an incomplete status", value);
  }
  const subDevices: string[] = [];
  for (const uid of value.subDevices) {
    if (typeof uid !== "string") return broken("a sub-device that is not a UID", uid);
    subDevices.push(uid);
  }
  return { answer: { exists: true, deviceId: value.deviceId, subDevices, mainSubDevice: value.mainSubDevice as string } };
}
