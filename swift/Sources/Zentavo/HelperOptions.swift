import CZentavoClient
#if canImport(Glibc)
import Glibc
#elseif canImport(Darwin)
import Darwin
#endif

/// How a helper runs: where it is, what it adds to its environment, how long the library waits.
public struct HelperOptions: Sendable {
    /// The helper's path. nil: `helperFolder`'s helper, else the one beside the running program,
    /// else the installation's.
    public var helperPath: String?
    /// A folder holding both helpers (the build's `bin`, an application's helper folder).
    public var helperFolder: String?
    /// Added to the helper's environment (`ZENTAVO_AUDIO_SIM`, say); it inherits this process's.
    public var environment: [String: String]
    /// A session's wait for its start; nil: 10 s.
    public var startTimeoutMilliseconds: Int?
    /// A filter's frame and end, a capture's frame (nil: 2 s); a device command's whole run (nil: 5 s).
    public var replyTimeoutMilliseconds: Int?

    public init(helperPath: String? = nil, helperFolder: String? = nil, environment: [String: String] = [:],
                startTimeoutMilliseconds: Int? = nil, replyTimeoutMilliseconds: Int? = nil) {
        self.helperPath = helperPath
        self.helperFolder = helperFolder
        self.environment = environment
        self.startTimeoutMilliseconds = startTimeoutMilliseconds
        self.replyTimeoutMilliseconds = replyTimeoutMilliseconds
    }

    static let filterHelper = "ZentavoAecHelper"
    static let deviceHelper = "ZentavoMicHelper"

    func path(of helper: String) -> String? {
        if let helperPath, !helperPath.isEmpty { return helperPath }
        if let helperFolder, !helperFolder.isEmpty { return helperFolder.hasSuffix("/") ? helperFolder + helper : helperFolder + "/" + helper }
        return nil
    }

    /// Calls `body` with these options as the C interface takes them, valid during the call only.
    func withC<R>(helper: String, cancel: OpaquePointer?, _ body: (zentavo_options) throws -> R) throws -> R {
        let entries = environment.sorted { $0.key < $1.key }.map { strdup("\($0.key)=\($0.value)") }
        let path = self.path(of: helper).map { strdup($0) }
        defer {
            entries.forEach { free($0) }
            path.map { free($0) }
        }
        var list: [UnsafePointer<CChar>?] = entries.map { UnsafePointer($0) }
        list.append(nil)
        return try list.withUnsafeBufferPointer { buffer in
            var options = zentavo_options()
            options.helper_path = path.map { UnsafePointer($0) } ?? nil
            options.environment = buffer.baseAddress
            options.start_timeout_ms = Int32(clamping: startTimeoutMilliseconds ?? 0)
            options.reply_timeout_ms = Int32(clamping: replyTimeoutMilliseconds ?? 0)
            options.cancel = cancel
            return try body(options)
        }
    }
}
