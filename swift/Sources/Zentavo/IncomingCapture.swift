import CZentavoClient
import Dispatch

/// How the incoming capture (ZentavoMicHelper capture-incoming) runs.
public struct CaptureOptions: Sendable {
    public var helper: HelperOptions
    /// Processes left out of the capture, typically this one's own.
    public var excludedPIDs: [Int32]
    /// The captured processes are muted while capturing.
    public var mute: Bool
    /// Clock lines, and every frame's capture time.
    public var frameTimes: Bool
    /// The most audio the capture holds for a host that does not read, 100 to 10000 ms; past it
    /// the oldest goes (a `.dropped` event says how much). nil: 2000.
    public var backlogMilliseconds: Int?

    public init(helper: HelperOptions = HelperOptions(), excludedPIDs: [Int32] = [], mute: Bool = false,
                frameTimes: Bool = false, backlogMilliseconds: Int? = nil) {
        self.helper = helper
        self.excludedPIDs = excludedPIDs
        self.mute = mute
        self.frameTimes = frameTimes
        self.backlogMilliseconds = backlogMilliseconds
    }
}

/// 10 ms of captured audio.
public struct CaptureFrame: Equatable, Sendable {
    public let samples: [Float]
    /// Its place in the stream, counted from 0.
    public let firstSample: UInt64
    /// Its first sample's capture time in nanoseconds on `CaptureClock.nowNanoseconds()`'s clock; with
    /// `frameTimes`, once the capture's first clock line has come.
    public let timeNanoseconds: UInt64?

    init(_ frame: zentavo_capture_frame) {
        samples = withUnsafeBytes(of: frame.samples) { Array($0.bindMemory(to: Float.self)) }
        firstSample = frame.first_sample
        timeNanoseconds = frame.has_time != 0 ? frame.time_ns : nil
    }
}

/// A line of the capture's standard error, read.
public struct CaptureEvent: Equatable, Sendable {
    public enum Kind: Sendable {
        case excluding(excludedObjects: Int64, requestedPIDs: Int64, mute: Bool)
        case tapFormat(rateHz: Double, channels: UInt32)
        case started
        case rateChanged(rateHz: Double)
        case silence                                  // only exact zeros for 10 s
        case error                                    // the "error: " line
        case dropped(seconds: Double)                 // audio went: the host did not read in time, or the device skipped
        case deviceRebuilt(outputUID: String, reason: String)
        case clock(sample: UInt64, timeNanoseconds: UInt64)
        case other                                    // a line this library does not know
    }

    public let kind: Kind
    /// As written, without its newline.
    public let line: String

    init(_ e: zentavo_capture_event) {
        line = cText(e.line)
        switch e.kind {
        case ZENTAVO_EVENT_EXCLUDING: kind = .excluding(excludedObjects: e.excluded_objects, requestedPIDs: e.requested_pids, mute: e.mute != 0)
        case ZENTAVO_EVENT_TAP_FORMAT: kind = .tapFormat(rateHz: e.rate_hz, channels: e.channels)
        case ZENTAVO_EVENT_STARTED: kind = .started
        case ZENTAVO_EVENT_RATE_CHANGED: kind = .rateChanged(rateHz: e.rate_hz)
        case ZENTAVO_EVENT_SILENCE: kind = .silence
        case ZENTAVO_EVENT_ERROR: kind = .error
        case ZENTAVO_EVENT_DROPPED: kind = .dropped(seconds: e.seconds)
        case ZENTAVO_EVENT_DEVICE_REBUILT: kind = .deviceRebuilt(outputUID: cText(e.output_uid), reason: cText(e.reason))
        case ZENTAVO_EVENT_CLOCK: kind = .clock(sample: e.sample, timeNanoseconds: e.time_ns)
        default: kind = .other
        }
    }
}

extension CaptureEvent.Kind: Equatable {}

/// The capture's counts.
public struct CaptureStatistics: Equatable, Sendable {
    public let framesRead: UInt64
    public let drops: UInt64
    public let droppedSeconds: Double
    public let rebuilds: UInt64
    public let clockLines: UInt64
    /// Events that nobody took before the queue of them was full.
    public let eventsLetGo: UInt64

    init(_ s: zentavo_capture_statistics) {
        framesRead = s.frames_read
        drops = s.drops
        droppedSeconds = s.dropped_seconds
        rebuilds = s.rebuilds
        clockLines = s.clock_lines
        eventsLetGo = s.events_let_go
    }
}

/// The audio the machine plays, as the device helper captures it: `frames` is the sequence of its
/// 10 ms frames, read as they are asked for (what is not read waits in the capture's backlog).
/// The sequence ends after `stop()`; a cancelled task reading it stops the capture and throws
/// CancellationError.
public final class IncomingCapture: @unchecked Sendable {
    private let handle: OpaquePointer
    private let reads = DispatchQueue(label: "zentavo.incoming-capture")

    private init(handle: OpaquePointer) { self.handle = handle }

    deinit { zentavo_capture_free(handle) }

    /// Starts the capture and waits for it to be ready.
    public static func start(_ options: CaptureOptions = CaptureOptions()) async throws -> IncomingCapture {
        try await cancellable {
            try await CancelToken.run(on: DispatchQueue.global()) { token in
                try options.helper.withC(helper: HelperOptions.deviceHelper, cancel: token) { helper in
                    try options.excludedPIDs.withUnsafeBufferPointer { pids in
                        var c = zentavo_capture_options()
                        c.helper = helper
                        c.excluded_pids = pids.baseAddress
                        c.excluded_count = pids.count
                        c.mute = options.mute ? 1 : 0
                        c.frame_times = options.frameTimes ? 1 : 0
                        c.backlog_ms = Int32(clamping: options.backlogMilliseconds ?? 0)
                        var capture: OpaquePointer?
                        var error = zentavo_error()
                        try check(zentavo_capture_start(&c, &capture, &error), error)
                        return IncomingCapture(handle: capture!)
                    }
                }
            }
        }
    }

    public var pid: Int32 { zentavo_capture_pid(handle) }

    public var frames: CaptureFrames { CaptureFrames(capture: self) }

    /// The next frame, waiting at most the reply timeout; nil once the capture was stopped.
    public func read() async throws -> CaptureFrame? {
        let handle = self.handle
        do {
            return try await cancellable {
                try await withTaskCancellationHandler {
                    try await blocking(on: reads) { () throws -> CaptureFrame in
                        var frame = zentavo_capture_frame()
                        var error = zentavo_error()
                        try check(zentavo_capture_read(handle, &frame, -1, &error), error)
                        return CaptureFrame(frame)
                    }
                } onCancel: {
                    // Stopping waits for the helper to end: not on the cancelling thread.
                    DispatchQueue.global().async { _ = zentavo_capture_stop(self.handle, nil) }
                }
            }
        } catch let error as ZentavoError where error.kind == .stopped {
            return nil
        }
    }

    /// The oldest event not yet taken (every line of the capture's standard error, the start-up
    /// lines included), or nil. Never waits.
    public func nextEvent() -> CaptureEvent? {
        var event = zentavo_capture_event()
        return zentavo_capture_next_event(handle, &event) == ZENTAVO_OK ? CaptureEvent(event) : nil
    }

    public var statistics: CaptureStatistics {
        var s = zentavo_capture_statistics()
        _ = zentavo_capture_get_statistics(handle, &s)
        return CaptureStatistics(s)
    }

    /// Stops the capture and waits for its helper to end; a read waiting ends the frames.
    public func stop() async throws {
        let handle = self.handle
        try await blocking(on: DispatchQueue.global()) {
            var error = zentavo_error()
            try check(zentavo_capture_stop(handle, &error), error)
        }
    }
}

/// The frames of an incoming capture (IncomingCapture.frames).
public struct CaptureFrames: AsyncSequence {
    public typealias Element = CaptureFrame

    let capture: IncomingCapture

    public struct AsyncIterator: AsyncIteratorProtocol {
        let capture: IncomingCapture

        public func next() async throws -> CaptureFrame? { try await capture.read() }
    }

    public func makeAsyncIterator() -> AsyncIterator { AsyncIterator(capture: capture) }
}

/// The clock the capture's frame times are on (CLOCK_MONOTONIC on Linux, the host time base on
/// macOS): the one to give microphone frames their times on.
public enum CaptureClock {
    public static func nowNanoseconds() -> UInt64 { zentavo_now_ns() }
}
