import CZentavoClient

/// How the frame pairer holds its streams; nil: its defaults.
public struct PairerOptions: Sendable {
    /// How far ahead the far end is held, so that it never reaches the filter after its echo
    /// (nil: 5000 µs; up to 100000).
    public var farLeadMicroseconds: Int?
    /// How long a near frame waits for its far end, then gets silence (nil: 200 ms; 10 to 2000).
    public var maxNearHoldMilliseconds: Int?
    /// Far end kept for near frames still to come (nil: 2000 ms; the hold to 10000).
    public var maxFarBacklogMilliseconds: Int?

    public init(farLeadMicroseconds: Int? = nil, maxNearHoldMilliseconds: Int? = nil, maxFarBacklogMilliseconds: Int? = nil) {
        self.farLeadMicroseconds = farLeadMicroseconds
        self.maxNearHoldMilliseconds = maxNearHoldMilliseconds
        self.maxFarBacklogMilliseconds = maxFarBacklogMilliseconds
    }
}

/// A near-end frame with the far end of its moment.
public struct PairedFrames: Sendable {
    public let frames: FramePair
    public let nearTimeNanoseconds: UInt64
    /// The far end's time minus the near end's: the lead it used.
    public let offsetNanoseconds: Int64
    /// Samples of silence in the far end where it was missing.
    public let farSamplesFilled: Int

    init(_ pair: zentavo_pair) {
        frames = FramePair(farEnd: withUnsafeBytes(of: pair.far_end) { Array($0.bindMemory(to: Float.self)) },
                           nearEnd: withUnsafeBytes(of: pair.near_end) { Array($0.bindMemory(to: Float.self)) })
        nearTimeNanoseconds = pair.near_time_ns
        offsetNanoseconds = pair.offset_ns
        farSamplesFilled = pair.far_samples_filled
    }
}

public struct PairerStatistics: Equatable, Sendable {
    public let pairs: UInt64
    public let farSamplesFilled: UInt64
    public let farSamplesDropped: UInt64
    /// A stream's times jumped, and the far end was found anew.
    public let realignments: UInt64
    public let nearFramesHeld: Int
    public let lastOffsetNanoseconds: Int64

    init(_ s: zentavo_pairer_statistics) {
        pairs = s.pairs
        farSamplesFilled = s.far_samples_filled
        farSamplesDropped = s.far_samples_dropped
        realignments = s.realignments
        nearFramesHeld = s.near_frames_held
        lastOffsetNanoseconds = s.last_offset_ns
    }
}

/// Microphone frames and the capture's frames, each with its time on `CaptureClock`'s clock, in;
/// (far end, near end) pairs of the same moment out, for the filter. No helper and no thread:
/// used from one task at a time.
public final class FramePairer {
    private let handle: OpaquePointer

    public init(_ options: PairerOptions = PairerOptions()) throws {
        var c = zentavo_pairer_options()
        c.far_lead_us = Int32(clamping: options.farLeadMicroseconds ?? 0)
        c.max_near_hold_ms = Int32(clamping: options.maxNearHoldMilliseconds ?? 0)
        c.max_far_backlog_ms = Int32(clamping: options.maxFarBacklogMilliseconds ?? 0)
        var made: OpaquePointer?
        var error = zentavo_error()
        try check(zentavo_pairer_new(&c, &made, &error), error)
        handle = made!
    }

    deinit { zentavo_pairer_free(handle) }

    /// The far end's next frame (a capture frame's samples) and its first sample's time.
    public func pushFarEnd(_ samples: [Float], at timeNanoseconds: UInt64) throws {
        try push(samples, timeNanoseconds, zentavo_pairer_push_far_end)
    }

    /// The microphone's next frame and its first sample's time.
    public func pushNearEnd(_ samples: [Float], at timeNanoseconds: UInt64) throws {
        try push(samples, timeNanoseconds, zentavo_pairer_push_near_end)
    }

    /// The oldest near frame with its far end, or nil while its far end has not come.
    public func next() -> PairedFrames? {
        var pair = zentavo_pair()
        return zentavo_pairer_next(handle, &pair) == ZENTAVO_OK ? PairedFrames(pair) : nil
    }

    public var statistics: PairerStatistics {
        var s = zentavo_pairer_statistics()
        _ = zentavo_pairer_get_statistics(handle, &s)
        return PairerStatistics(s)
    }

    private func push(_ samples: [Float], _ time: UInt64,
                      _ call: (OpaquePointer?, UnsafePointer<Float>?, UInt64) -> zentavo_status) throws {
        guard samples.count == EchoFilter.frameSamples else {
            throw ZentavoError(kind: .misuse, message: "a frame is \(EchoFilter.frameSamples) samples, not \(samples.count)")
        }
        try check(call(handle, samples, time), zentavo_error())
    }
}
