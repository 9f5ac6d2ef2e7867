// zentavo-client: ZentavoAecHelper and ZentavoMicHelper driven from Node and Electron.

export * from "./audio";
export * from "./errors";
export * from "./helperLocation";
export * from "./filterLines";
export * from "./captureLines";
export * from "./deviceReplies";
export { DeviceHelper, DeviceHelperOptions, DEFAULT_COMMAND_TIMEOUT_MS, MAX_REPLY_BYTES } from "./deviceHelper";
export {
  EchoFilterSession,
  FilterOptions,
  FilterStep,
  FilterEnding,
  FilterProfile,
  FILTER_PROFILES,
  MAX_FRAMES_IN_FLIGHT,
  MAX_CAPTURE_DELAY_MS,
} from "./echoFilterSession";
export * from "./incomingCaptureSession";
export * from "./framePairer";
export { PacketKind, HEADER_BYTES, PACKET_BYTES } from "./packet";
