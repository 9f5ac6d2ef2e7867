import XCTest
import Zentavo

final class FramePairerTests: XCTestCase {
    /// A click in both streams, the far end's frames timed 3 ms after the near end's: paired with
    /// the 5 ms lead, the near end's click comes 2 ms (32 samples) after the far end's.
    func testTheFarEndIsHeldItsLeadAhead() throws {
        let pairer = try FramePairer()
        let n = EchoFilter.frameSamples
        let start: UInt64 = 7_000_000_000_000, frames = 50, clickAt = 2000
        func frame(_ index: Int) -> [Float] { (0..<n).map { index * n + $0 == clickAt ? 1 : 0 } }
        var farClick: Int?, nearClick: Int?, position = 0
        var offsets = Set<Int64>()
        for i in 0..<(frames + 2) {
            if i < frames { try pairer.pushNearEnd(frame(i), at: start + UInt64(i) * 10_000_000) }
            if i >= 2 { try pairer.pushFarEnd(frame(i - 2), at: start + UInt64(i - 2) * 10_000_000 + 3_000_000) }
            while let pair = pairer.next() {
                if let at = pair.frames.farEnd.firstIndex(where: { $0 > 0.5 }) { farClick = position + at }
                if let at = pair.frames.nearEnd.firstIndex(where: { $0 > 0.5 }) { nearClick = position + at }
                offsets.insert(pair.offsetNanoseconds)
                position += n
            }
        }
        XCTAssertEqual(offsets, [5_000_000])
        XCTAssertNotNil(farClick)
        XCTAssertEqual(nearClick.map { $0 - (farClick ?? 0) }, 32)
        XCTAssertEqual(pairer.statistics.pairs, UInt64(frames - 1))
        XCTAssertEqual(pairer.statistics.nearFramesHeld, 1)
    }

    func testWrongOptionsAndFramesAreMisuse() throws {
        XCTAssertThrowsError(try FramePairer(PairerOptions(farLeadMicroseconds: 200_000))) { error in
            XCTAssertEqual((error as? ZentavoError)?.kind, .misuse, "\(error)")
        }
        let pairer = try FramePairer()
        XCTAssertThrowsError(try pairer.pushNearEnd([0, 0], at: 1)) { error in
            XCTAssertEqual((error as? ZentavoError)?.kind, .misuse, "\(error)")
        }
    }
}
