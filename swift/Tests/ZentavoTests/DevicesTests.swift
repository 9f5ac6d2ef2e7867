import XCTest
import Zentavo

final class DevicesTests: XCTestCase {
    func testCommandsReadAndChangeTheMachine() async throws {
        let machine = try SimulatedMachine()
        defer { machine.remove() }
        let at = machine.helper

        let devices = try await Devices.list(at)
        XCTAssertEqual(devices.map(\.id), [73, 80, 91])
        XCTAssertEqual(devices.first?.uid, "BuiltInMicrophoneDevice")
        let firstDefault = try await Devices.defaultInput(at)
        XCTAssertEqual(firstDefault, DeviceName(uid: "BuiltInMicrophoneDevice", name: "MacBook Pro Microphone"))

        let microphone = try await Devices.realMicrophone(at)
        XCTAssertEqual(microphone.uid, "BuiltInMicrophoneDevice")

        try await Devices.setDefaultInput(uid: "BlackHole2ch_UID", at)
        let newDefault = try await Devices.defaultInput(at)
        XCTAssertEqual(newDefault.uid, "BlackHole2ch_UID")

        let before = try await Devices.virtualMicStatus(at)
        XCTAssertFalse(before.exists)
        let id = try await Devices.createVirtualMic(loopbackUID: "BlackHole2ch_UID", at)
        let status = try await Devices.virtualMicStatus(at)
        XCTAssertTrue(status.exists)
        XCTAssertEqual(status.deviceID, id)
        XCTAssertEqual(status.mainSubDevice, "BlackHole2ch_UID")
        XCTAssertEqual(status.subDevices, ["BlackHole2ch_UID"])
        XCTAssertEqual(status.subDeviceCount, 1)

        await XCTAssertThrowsKind(.platformStatus) { _ = try await Devices.createVirtualMic(loopbackUID: "BlackHole2ch_UID", at) }
        try await Devices.destroyVirtualMic(at)
        await XCTAssertThrowsKind(.notFound) { try await Devices.destroyVirtualMic(at) }
    }

    func testFailuresCarryTheirKindAndTheHelpersLines() async throws {
        let broken = try SimulatedMachine("{ not json")
        defer { broken.remove() }
        let cases: [(String, HelperOptions, ZentavoError.Kind, String)] = [
            ("a machine that cannot be read", broken.helper, .platformUnavailable, broken.file),
            ("no helper there", HelperOptions(helperPath: broken.folder + "/missing"), .startFailed, ""),
        ]
        for (what, options, kind, line) in cases {
            do {
                _ = try await Devices.list(options)
                XCTFail("\(what): listed")
            } catch let error as ZentavoError {
                XCTAssertEqual(error.kind, kind, "\(what): \(error)")
                if !line.isEmpty {
                    XCTAssertTrue(error.helperLines.contains { $0.contains(line) }, "\(what): \(error.helperLines)")
                }
            }
        }
    }

    func testACancelledCommandThrowsCancellation() async throws {
        let machine = try SimulatedMachine()
        defer { machine.remove() }
        let command = Task { try await Devices.list(machine.helper) }
        command.cancel()
        do {
            _ = try await command.value
            XCTFail("a cancelled command answered")
        } catch is CancellationError {
        }
    }
}

func XCTAssertThrowsKind(_ kind: ZentavoError.Kind, file: StaticString = #filePath, line: UInt = #line,
                         _ body: () async throws -> Void) async {
    do {
        try await body()
        XCTFail("no \(kind) thrown", file: file, line: line)
    } catch let error as ZentavoError {
        XCTAssertEqual(error.kind, kind, "\(error)", file: file, line: line)
    } catch {
        XCTFail("\(error) thrown", file: file, line: line)
    }
}
