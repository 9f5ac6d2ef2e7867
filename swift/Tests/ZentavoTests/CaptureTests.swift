import XCTest
import Zentavo

final class CaptureTests: XCTestCase {
    func testFramesComeInOrderWithTheirTimesAndTheTone() async throws {
        let machine = try SimulatedMachine()
        defer { machine.remove() }
        let capture = try await IncomingCapture.start(CaptureOptions(helper: machine.helper, excludedPIDs: [777], frameTimes: true))
        var frames: [CaptureFrame] = []
        for try await frame in capture.frames {
            frames.append(frame)
            if frames.count == 100 { break }
        }
        try await capture.stop()
        let after = try await capture.read()
        XCTAssertNil(after, "frames after the stop")

        XCTAssertEqual(frames.map(\.firstSample), (0..<100).map { UInt64($0 * EchoFilter.frameSamples) })
        XCTAssertTrue(frames.allSatisfy { $0.samples.count == EchoFilter.frameSamples })
        // The tone, a quarter of full scale, is what was captured.
        let peak = frames.suffix(50).flatMap(\.samples).map(abs).max() ?? 0
        XCTAssertEqual(peak, 0.25, accuracy: 0.05)
        // Once timed, each frame is 10 ms after the one before on the capture's clock, and in the past.
        let timed = frames.compactMap { frame in frame.timeNanoseconds.map { (frame.firstSample, $0) } }
        XCTAssertFalse(timed.isEmpty, "no frame has a time")
        for (earlier, later) in zip(timed, timed.dropFirst()) {
            let expected = Double(later.0 - earlier.0) * 1e9 / Double(EchoFilter.sampleRate)
            XCTAssertEqual(Double(later.1) - Double(earlier.1), expected, accuracy: 1e6)
        }
        XCTAssertLessThanOrEqual(timed.last!.1, CaptureClock.nowNanoseconds())

        var kinds: [CaptureEvent.Kind] = []
        while let event = capture.nextEvent() { kinds.append(event.kind) }
        XCTAssertEqual(kinds.first, .excluding(excludedObjects: 0, requestedPIDs: 1, mute: false), "\(kinds)")
        XCTAssertTrue(kinds.contains(.started), "\(kinds)")
        XCTAssertTrue(kinds.contains { if case .clock = $0 { return true } else { return false } }, "\(kinds)")
        XCTAssertEqual(capture.statistics.framesRead, 100)
    }

    func testACancelledReaderStopsTheCapture() async throws {
        let machine = try SimulatedMachine()
        defer { machine.remove() }
        let capture = try await IncomingCapture.start(CaptureOptions(helper: machine.helper))
        let reader = Task { () -> Int in
            var count = 0
            for try await _ in capture.frames {
                count += 1
                if count == 10 { withUnsafeCurrentTask { $0?.cancel() } }
            }
            return count
        }
        do {
            let count = try await reader.value
            XCTFail("the reader ended after \(count) frames instead of being cancelled")
        } catch is CancellationError {
        }
        // The capture was stopped: nothing more comes.
        let after = try await capture.read()
        XCTAssertNil(after)
    }
}
