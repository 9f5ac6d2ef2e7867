import XCTest
import Zentavo
#if canImport(Glibc)
import Glibc
#elseif canImport(Darwin)
import Darwin
#endif

/// Frame pairs of an echo scene: a far end of noise (a steady tone would leave the canceller
/// guessing which period is the echo's) that the microphone hears 20 ms later at half its level.
struct EchoScene: AsyncSequence {
    typealias Element = FramePair
    static let echoDelayFrames = 2
    let steps: Int

    struct AsyncIterator: AsyncIteratorProtocol {
        let steps: Int
        var step = 0
        var seed: UInt32 = 12345
        var played: [[Float]] = Array(repeating: [Float](repeating: 0, count: EchoFilter.frameSamples), count: EchoScene.echoDelayFrames)

        mutating func next() async -> FramePair? {
            guard step < steps else { return nil }
            step += 1
            let far = (0..<EchoFilter.frameSamples).map { _ -> Float in
                seed = seed &* 1_664_525 &+ 1_013_904_223
                return 0.2 * (Float(seed >> 8) / Float(1 << 24) - 0.5)
            }
            played.append(far)
            return FramePair(farEnd: far, nearEnd: played.removeFirst().map { 0.5 * $0 })
        }
    }

    func makeAsyncIterator() -> AsyncIterator { AsyncIterator(steps: steps) }
}

final class EchoFilterTests: XCTestCase {
    func testTheEchoIsCleanedAndStatisticsCome() async throws {
        let filter = try await EchoFilter.start(FilterOptions(helper: HelperOptions(helperFolder: helperFolder()), delayMilliseconds: 60))
        let watched = Task { () -> [FilterStatistics] in
            var seen: [FilterStatistics] = []
            for await statistics in filter.statisticsUpdates() { seen.append(statistics) }
            return seen
        }
        let steps = 700  // 7 s of audio: one statistics line
        var heard = 0.0, left = 0.0
        var step = 0
        var scene = EchoScene(steps: steps).makeAsyncIterator()
        for try await cleaned in filter.cleaned(EchoScene(steps: steps)) {
            let near = await scene.next()!.nearEnd
            if step >= 200 {  // once the canceller has converged
                heard += near.reduce(0) { $0 + Double($1 * $1) }
                left += cleaned.reduce(0) { $0 + Double($1 * $1) }
            }
            step += 1
        }
        XCTAssertEqual(step, steps)
        let exitCode = try await filter.end()
        XCTAssertEqual(exitCode, 0)
        XCTAssertGreaterThan(10 * log10(heard / max(left, 1e-12)), 10, "the echo was not taken out")

        let seen = await watched.value
        XCTAssertFalse(seen.isEmpty, "no statistics line came")
        XCTAssertEqual(seen.map(\.lines), Array(1...UInt64(seen.count)))
        XCTAssertNotNil(seen.last?.echoReturnLossEnhancementDB)
        XCTAssertEqual(filter.statistics.lines, seen.last?.lines)
    }

    func testAStepInPartsGivesEachNearFrameItsOwn() async throws {
        let filter = try await EchoFilter.start(FilterOptions(helper: HelperOptions(helperFolder: helperFolder())))
        await XCTAssertThrowsKind(.misuse) { _ = try await filter.receive(timeoutMilliseconds: 0) }  // nothing sent
        var heard = 0.0, left = 0.0
        var scene = EchoScene(steps: 400).makeAsyncIterator()
        var step = 0
        while let pair = await scene.next() {
            try await filter.send(farEnd: pair.farEnd)
            try await filter.send(nearEnd: pair.nearEnd)
            let cleaned = try await filter.receive()
            XCTAssertEqual(cleaned?.count, EchoFilter.frameSamples)
            if step >= 200 {
                heard += pair.nearEnd.reduce(0) { $0 + Double($1 * $1) }
                left += (cleaned ?? []).reduce(0) { $0 + Double($1 * $1) }
            }
            step += 1
        }
        XCTAssertEqual(filter.statistics.framesInFlight, 0)
        XCTAssertGreaterThan(10 * log10(heard / max(left, 1e-12)), 10, "the echo was not taken out")
        let exitCode = try await filter.end()
        XCTAssertEqual(exitCode, 0)
    }

    func testMisuseAndAStoppedFilterThrow() async throws {
        let filter = try await EchoFilter.start(FilterOptions(helper: HelperOptions(helperFolder: helperFolder())))
        let frame = [Float](repeating: 0, count: EchoFilter.frameSamples)
        await XCTAssertThrowsKind(.misuse) { _ = try await filter.process(farEnd: [0], nearEnd: frame) }
        _ = try await filter.process(farEnd: frame, nearEnd: frame)
        filter.stop()
        await XCTAssertThrowsKind(.stopped) { _ = try await filter.process(farEnd: frame, nearEnd: frame) }
    }

    func testNoHelperGivenIsNeverTakenFromTheCurrentDirectory() async throws {
        // A program in the current directory with the helper's name: a build without an
        // installation looks beside the running program only, and says where it looked.
        let scratch = try SimulatedMachine()
        defer { scratch.remove() }
        let impostor = scratch.folder + "/ZentavoAecHelper"
        let out = fopen(impostor, "w")!
        fputs("#!/bin/sh\nexit 0\n", out)
        fclose(out)
        chmod(impostor, 0o755)
        defer { unlink(impostor) }
        var previous = [CChar](repeating: 0, count: 4096)
        XCTAssertNotNil(getcwd(&previous, previous.count))
        XCTAssertEqual(chdir(scratch.folder), 0)
        defer { chdir(previous) }
        do {
            _ = try await EchoFilter.start()
            XCTFail("a filter started from the current directory")
        } catch let error as ZentavoError {
            XCTAssertEqual(error.kind, .startFailed, "\(error)")
            XCTAssertTrue(error.message.contains("found in none of"), "\(error)")
        }
    }

    func testAFilterThatCannotStartSaysWhy() async throws {
        await XCTAssertThrowsKind(.startFailed) {
            _ = try await EchoFilter.start(FilterOptions(helper: HelperOptions(helperPath: "/nonexistent/ZentavoAecHelper")))
        }
        await XCTAssertThrowsKind(.misuse) {
            _ = try await EchoFilter.start(FilterOptions(helper: HelperOptions(helperFolder: helperFolder()), profile: "loud"))
        }
    }
}
