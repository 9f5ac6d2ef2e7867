// The devices listed, then three seconds of what the machine plays captured and sent through the
// echo filter as a microphone would hear it (20 ms later, at half its level), one stream into the
// other.
//   swift run SwiftHost [HELPER_FOLDER]     (else ZENTAVO_HELPER_DIR, else beside the program)
import Zentavo
#if canImport(Glibc)
import Glibc
#elseif canImport(Darwin)
import Darwin
#endif

/// The energy of what went into the filter and of what came out, the first second left out while
/// the canceller converges. Used from one task only: the pairs' map runs as the loop below asks.
final class Meter: @unchecked Sendable {
    var heard = 0.0, left = 0.0, frames = 0, timed = 0
    // What the loudspeaker played in the last 20 ms: the echo the microphone hears now.
    var played = [[Float]](repeating: [Float](repeating: 0, count: EchoFilter.frameSamples), count: 2)

    func energy(_ samples: [Float]) -> Double { samples.reduce(0) { $0 + Double($1 * $1) } }
}

let given = CommandLine.arguments.dropFirst().first ?? getenv("ZENTAVO_HELPER_DIR").map { String(cString: $0) }
let helper = HelperOptions(helperFolder: given)
let steps = 300

do {
    for device in try await Devices.list(helper) { print("device \(device.id): \(device.name)") }

    let capture = try await IncomingCapture.start(CaptureOptions(helper: helper, excludedPIDs: [getpid()], frameTimes: true))
    let filter = try await EchoFilter.start(FilterOptions(helper: helper, delayMilliseconds: 60))
    let meter = Meter()
    let pairs = capture.frames.prefix(steps).map { frame -> FramePair in
        meter.played.append(frame.samples)
        let near = meter.played.removeFirst().map { 0.5 * $0 }
        if meter.frames >= 100 { meter.heard += meter.energy(near) }
        if frame.timeNanoseconds != nil { meter.timed += 1 }
        return FramePair(farEnd: frame.samples, nearEnd: near)
    }
    for try await cleaned in filter.cleaned(pairs) {
        if meter.frames >= 100 { meter.left += meter.energy(cleaned) }
        meter.frames += 1
    }
    try await capture.stop()
    let status = try await filter.end()
    let reduction = 10 * log10(meter.heard / max(meter.left, 1e-12))
    print("\(meter.frames) captured frames (\(meter.timed) with their capture time) through the filter, "
          + "echo \(Int(reduction.rounded())) dB down; filter status \(status)")
    exit(meter.frames == steps && reduction > 6 && status == 0 ? 0 : 1)
} catch {
    print("swift host: \(error)")
    exit(1)
}
