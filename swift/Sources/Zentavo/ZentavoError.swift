import CZentavoClient

/// A failure of the client library or of a helper: what kind it is, why, and what the helper last
/// wrote to its standard error (a loader's message, the audio system's complaint) when it tells why.
public struct ZentavoError: Error, Equatable, CustomStringConvertible, Sendable {
    public enum Kind: String, Sendable {
        case misuse                // the call itself was wrong
        case startFailed           // the helper could not be started, or did not get ready in time
        case helperFailed          // the helper ended, or broke its protocol, while in use
        case timedOut              // the helper did not answer in time (it still runs)
        case stopped               // the session was stopped
        case notFound              // a device command answered "not_found"
        case platformStatus        // a device command answered with the platform's status
        case platformUnavailable   // the device helper could not use the audio system
        case brokenReply           // a device command's reply is not what the command answers
        case lostStep              // the filter session lost its step: end it and start a new one
    }

    public let kind: Kind
    /// The library's message (which names the helper's last lines too, where they tell why).
    public let message: String
    /// The platform's status, for `.platformStatus`; 0 otherwise.
    public let platformStatus: Int64
    /// The helper's last lines of standard error before the failure, newest last.
    public let helperLines: [String]

    public init(kind: Kind, message: String, platformStatus: Int64 = 0, helperLines: [String] = []) {
        self.kind = kind
        self.message = message
        self.platformStatus = platformStatus
        self.helperLines = helperLines
    }

    public var description: String { "\(kind.rawValue): \(message)" }

    init(_ error: zentavo_error) {
        self.init(kind: Kind(error.status), message: cText(error.message), platformStatus: error.platform_status,
                  helperLines: cText(error.helper_lines).split(separator: "\n", omittingEmptySubsequences: true).map(String.init))
    }
}

extension ZentavoError.Kind {
    init(_ status: zentavo_status) {
        switch status {
        case ZENTAVO_MISUSE: self = .misuse
        case ZENTAVO_START_FAILED: self = .startFailed
        case ZENTAVO_TIMED_OUT: self = .timedOut
        case ZENTAVO_STOPPED: self = .stopped
        case ZENTAVO_NOT_FOUND: self = .notFound
        case ZENTAVO_PLATFORM_STATUS: self = .platformStatus
        case ZENTAVO_PLATFORM_UNAVAILABLE: self = .platformUnavailable
        case ZENTAVO_BROKEN_REPLY: self = .brokenReply
        case ZENTAVO_LOST_STEP: self = .lostStep
        default: self = .helperFailed
        }
    }
}

/// Throws the call's failure, if it failed.
func check(_ status: zentavo_status, _ error: zentavo_error) throws {
    if status == ZENTAVO_OK { return }
    var failure = error
    if failure.status != status {
        // The call gave a status without filling the record (the calls that take none).
        failure = zentavo_error()
        failure.status = status
    }
    throw ZentavoError(failure)
}

/// Runs `body`, and throws CancellationError, as Swift's own cancellable calls do, when it failed
/// with `.stopped` because its task was cancelled.
func cancellable<T>(_ body: () async throws -> T) async throws -> T {
    do {
        return try await body()
    } catch let error as ZentavoError where error.kind == .stopped && Task.isCancelled {
        throw CancellationError()
    }
}
