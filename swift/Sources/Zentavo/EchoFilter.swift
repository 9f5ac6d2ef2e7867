import CZentavoClient
import Dispatch

/// How the echo filter runs.
public struct FilterOptions: Sendable {
    public var helper: HelperOptions
    /// The delay hint; nil: the helper's default (80 ms).
    public var delayMilliseconds: Int?
    /// nil: the helper's default; "default" or "duplex".
    public var profile: String?
    /// 0 to 20 ms of capture alignment.
    public var captureDelayMilliseconds: Int

    public init(helper: HelperOptions = HelperOptions(), delayMilliseconds: Int? = nil, profile: String? = nil,
                captureDelayMilliseconds: Int = 0) {
        self.helper = helper
        self.delayMilliseconds = delayMilliseconds
        self.profile = profile
        self.captureDelayMilliseconds = captureDelayMilliseconds
    }
}

/// The helper's latest statistics line and the session's counts.
public struct FilterStatistics: Equatable, Sendable {
    /// Statistics lines so far (one per 5 s of audio); the measures come from the first on.
    public let lines: UInt64
    public let echoReturnLossDB: Double?
    public let echoReturnLossEnhancementDB: Double?
    /// The delay the canceller estimates.
    public let delayMilliseconds: Int?
    public let residualEchoLikelihood: Double?
    /// Cleaned frames of timed-out steps, dropped when they came.
    public let lateFramesDropped: UInt64
    /// Near-end frames sent whose cleaned frames are still to come.
    public let framesInFlight: Int

    init(_ s: zentavo_filter_statistics) {
        lines = s.lines
        echoReturnLossDB = s.has_echo_return_loss != 0 ? s.echo_return_loss_db : nil
        echoReturnLossEnhancementDB = s.has_echo_return_loss_enhancement != 0 ? s.echo_return_loss_enhancement_db : nil
        delayMilliseconds = s.has_delay != 0 ? Int(s.delay_ms) : nil
        residualEchoLikelihood = s.has_residual_echo_likelihood != 0 ? s.residual_echo_likelihood : nil
        lateFramesDropped = s.late_frames_dropped
        framesInFlight = s.frames_in_flight
    }
}

/// A far-end frame and the near-end (microphone) frame of the same moment.
public struct FramePair: Sendable {
    public var farEnd: [Float]
    public var nearEnd: [Float]

    public init(farEnd: [Float], nearEnd: [Float]) {
        self.farEnd = farEnd
        self.nearEnd = nearEnd
    }
}

/// The echo filter (ZentavoAecHelper): 10 ms steps of `frameSamples` mono samples at 16 kHz, each
/// a far-end and a near-end frame in and the near-end frame's cleaned frame out. Its calls are
/// taken one at a time, in order; `stop()` may come from anywhere. A cancelled task stops the
/// filter (its call throws CancellationError); a new one is started to go on.
public final class EchoFilter: @unchecked Sendable {
    public static let sampleRate = Int(ZENTAVO_SAMPLE_RATE_HZ)
    public static let frameSamples = Int(ZENTAVO_FRAME_SAMPLES)

    private let handle: OpaquePointer
    // The session's calls, one at a time (the C session is used from one thread at a time).
    private let calls = DispatchQueue(label: "zentavo.echo-filter")
    private let watchers = StatisticsWatchers()

    private init(handle: OpaquePointer) { self.handle = handle }

    deinit {
        watchers.finish()
        zentavo_filter_free(handle)
    }

    /// Starts the helper and waits for it to be ready.
    public static func start(_ options: FilterOptions = FilterOptions()) async throws -> EchoFilter {
        try await cancellable {
            try await CancelToken.run(on: DispatchQueue.global()) { token in
                try options.helper.withC(helper: HelperOptions.filterHelper, cancel: token) { helper in
                    try withOptionalCString(options.profile) { profile in
                        var c = zentavo_filter_options()
                        c.helper = helper
                        c.delay_ms = Int32(clamping: options.delayMilliseconds ?? 0)
                        c.profile = profile
                        c.capture_delay_ms = Int32(clamping: options.captureDelayMilliseconds)
                        var filter: OpaquePointer?
                        var error = zentavo_error()
                        try check(zentavo_filter_start(&c, &filter, &error), error)
                        return EchoFilter(handle: filter!)
                    }
                }
            }
        }
    }

    public var pid: Int32 { zentavo_filter_pid(handle) }

    /// One step: the near-end frame's cleaned frame.
    public func process(farEnd: [Float], nearEnd: [Float]) async throws -> [Float] {
        try checkFrame(farEnd)
        try checkFrame(nearEnd)
        return try await call { handle, error in
            var cleaned = [Float](repeating: 0, count: Self.frameSamples)
            try check(zentavo_filter_process(handle, farEnd, nearEnd, &cleaned, &error), error)
            return cleaned
        }
    }

    /// A step in parts, for a host whose far end and microphone come on their own: a far-end frame.
    public func send(farEnd: [Float]) async throws {
        try checkFrame(farEnd)
        try await call { handle, error in try check(zentavo_filter_send_far_end(handle, farEnd, &error), error) }
    }

    /// A near-end frame; at most 32 may wait for their cleaned frames.
    public func send(nearEnd: [Float]) async throws {
        try checkFrame(nearEnd)
        try await call { handle, error in try check(zentavo_filter_send_near_end(handle, nearEnd, &error), error) }
    }

    /// The cleaned frame of the oldest near-end frame not yet received, waiting at most
    /// `timeoutMilliseconds` (nil: the reply timeout; 0: never waits, nil when it has not come yet).
    /// `.misuse` when no near-end frame waits for its cleaned frame.
    public func receive(timeoutMilliseconds: Int? = nil) async throws -> [Float]? {
        try await call { handle, error in
            var cleaned = [Float](repeating: 0, count: Self.frameSamples)
            let status = zentavo_filter_receive(handle, &cleaned, Int32(clamping: timeoutMilliseconds ?? -1), &error)
            if status == ZENTAVO_NOT_READY { return nil }
            try check(status, error)
            return cleaned
        }
    }

    private func checkFrame(_ frame: [Float]) throws {
        guard frame.count == Self.frameSamples else {
            throw ZentavoError(kind: .misuse, message: "a frame is \(Self.frameSamples) samples, not \(frame.count)")
        }
    }

    /// The cleaned frames of `pairs`, one step each, as they are asked for.
    public func cleaned<Pairs: AsyncSequence>(_ pairs: Pairs) -> CleanedFrames<Pairs> where Pairs.Element == FramePair {
        CleanedFrames(filter: self, pairs: pairs)
    }

    /// The latest statistics and counts.
    public var statistics: FilterStatistics {
        var s = zentavo_filter_statistics()
        _ = zentavo_filter_get_statistics(handle, &s)
        return FilterStatistics(s)
    }

    /// Each statistics line as it comes (the helper writes one per 5 s of audio), until the filter ends.
    public func statisticsUpdates() -> AsyncStream<FilterStatistics> {
        AsyncStream { continuation in watchers.add(continuation) }
    }

    /// Ends the stream and waits for the helper; its exit status (-1: a signal ended it).
    @discardableResult
    public func end() async throws -> Int32 {
        defer { watchers.finish() }
        return try await call { handle, error in
            var exitCode: Int32 = -1
            try check(zentavo_filter_end(handle, &exitCode, &error), error)
            return exitCode
        }
    }

    /// Ends the helper at once; a call waiting on it throws `.stopped`.
    public func stop() {
        zentavo_filter_stop(handle)
        watchers.finish()
    }

    private func call<T>(_ body: @escaping (OpaquePointer, inout zentavo_error) throws -> T) async throws -> T {
        let handle = self.handle
        return try await cancellable {
            try await withTaskCancellationHandler {
                try await blocking(on: calls) { () throws -> T in
                    var error = zentavo_error()
                    defer { self.watchers.offer(self.statistics) }
                    return try body(handle, &error)
                }
            } onCancel: {
                self.stop()
            }
        }
    }
}

/// The cleaned frames of a sequence of frame pairs (EchoFilter.cleaned).
public struct CleanedFrames<Pairs: AsyncSequence>: AsyncSequence where Pairs.Element == FramePair {
    public typealias Element = [Float]

    let filter: EchoFilter
    let pairs: Pairs

    public struct AsyncIterator: AsyncIteratorProtocol {
        let filter: EchoFilter
        var pairs: Pairs.AsyncIterator

        public mutating func next() async throws -> [Float]? {
            guard let pair = try await pairs.next() else { return nil }
            return try await filter.process(farEnd: pair.farEnd, nearEnd: pair.nearEnd)
        }
    }

    public func makeAsyncIterator() -> AsyncIterator { AsyncIterator(filter: filter, pairs: pairs.makeAsyncIterator()) }
}

/// Who waits for statistics lines, and the last count given them.
private final class StatisticsWatchers: @unchecked Sendable {
    private let guarding = DispatchQueue(label: "zentavo.echo-filter.statistics")
    private var continuations: [Int: AsyncStream<FilterStatistics>.Continuation] = [:]
    private var nextKey = 0
    private var lastLines: UInt64 = 0
    private var finished = false

    func add(_ continuation: AsyncStream<FilterStatistics>.Continuation) {
        let added: Bool = guarding.sync {
            if finished { return false }
            let key = nextKey
            nextKey += 1
            continuations[key] = continuation
            continuation.onTermination = { [weak self] _ in self?.remove(key) }
            return true
        }
        if !added { continuation.finish() }
    }

    private func remove(_ key: Int) {
        guarding.async { self.continuations[key] = nil }
    }

    /// Gives `statistics` to every watcher when a new line has come.
    func offer(_ statistics: FilterStatistics) {
        let waiting: [AsyncStream<FilterStatistics>.Continuation] = guarding.sync {
            guard !finished, statistics.lines > lastLines else { return [] }
            lastLines = statistics.lines
            return Array(continuations.values)
        }
        waiting.forEach { $0.yield(statistics) }
    }

    func finish() {
        let waiting: [AsyncStream<FilterStatistics>.Continuation] = guarding.sync {
            finished = true
            defer { continuations = [:] }
            return Array(continuations.values)
        }
        waiting.forEach { $0.finish() }
    }
}

func withOptionalCString<R>(_ text: String?, _ body: (UnsafePointer<CChar>?) throws -> R) throws -> R {
    guard let text else { return try body(nil) }
    return try text.withCString { try body($0) }
}

extension CleanedFrames: Sendable where Pairs: Sendable {}
