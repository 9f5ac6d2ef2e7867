import CZentavoClient
import Dispatch

/// Runs a C call that blocks (a start, a frame, a device command) on `queue`, off Swift's
/// cooperative threads, and resumes with what it returned.
func blocking<T>(on queue: DispatchQueue, _ body: @escaping () throws -> T) async throws -> T {
    try await withCheckedThrowingContinuation { (continuation: CheckedContinuation<T, Error>) in
        queue.async { continuation.resume(with: Result { try body() }) }
    }
}

/// A C cancel token that the calling task's cancellation triggers: a start or a device command
/// given it returns at once, its helper ended.
final class CancelToken: @unchecked Sendable {
    let handle: OpaquePointer

    init() throws {
        guard let made = zentavo_cancel_new() else { throw ZentavoError(kind: .helperFailed, message: "out of memory") }
        handle = made
    }

    deinit { zentavo_cancel_free(handle) }

    func trigger() { zentavo_cancel_trigger(handle) }

    /// Runs `body` (blocking, on `queue`) with this token, triggered when the calling task is cancelled.
    static func run<T>(on queue: DispatchQueue, _ body: @escaping (OpaquePointer) throws -> T) async throws -> T {
        let token = try CancelToken()
        return try await withTaskCancellationHandler {
            try await blocking(on: queue) { try body(token.handle) }
        } onCancel: {
            token.trigger()
        }
    }
}

/// Shared by the device commands, which block for at most their reply timeout.
let commandQueue = DispatchQueue(label: "zentavo.device-commands", attributes: .concurrent)
