import XCTest
import Zentavo
#if canImport(Glibc)
import Glibc
#elseif canImport(Darwin)
import Darwin
#endif

/// The design's demo machine: two microphones, a loopback device, speakers, and a process playing
/// a 440 Hz tone at a quarter of full scale.
let demoMachine = """
{
  "devices": [
    {"id": 73, "uid": "BuiltInMicrophoneDevice", "name": "MacBook Pro Microphone", "inputBuffers": 1},
    {"id": 80, "uid": "BlackHole2ch_UID", "name": "BlackHole 2ch", "inputBuffers": 1},
    {"id": 91, "uid": "BuiltInSpeakerDevice", "name": "MacBook Pro Speakers", "inputBuffers": 0}
  ],
  "defaultInput": 73,
  "defaultOutput": 91,
  "processes": [
    {"pid": 501, "object": 200, "tone": 440.0, "amplitude": 0.25},
    {"pid": 777}
  ],
  "tap": {"rate": 48000.0, "actualRate": 48000.0, "channels": 1, "framesPerBuffer": 480},
  "processTaps": true
}
"""

/// A machine file of its own for one test, in a fresh folder, and the helpers of the project's
/// build: ZENTAVO_HELPER_DIR, else the build's `bin` beside this package.
struct SimulatedMachine {
    let folder: String
    let file: String

    init(_ contents: String = demoMachine) throws {
        var template = Array("\(NSTemporaryDirectoryOrTmp())/zentavo-swift-XXXXXX".utf8CString)
        guard let made = mkdtemp(&template) else { throw XCTSkip("no temporary folder") }
        folder = String(cString: made)
        file = folder + "/machine.json"
        guard let out = fopen(file, "w") else { throw XCTSkip("cannot write \(file)") }
        fputs(contents, out)
        fclose(out)
    }

    func remove() {
        unlink(file)
        rmdir(folder)
    }

    var helper: HelperOptions { HelperOptions(helperFolder: helperFolder(), environment: ["ZENTAVO_AUDIO_SIM": file]) }
}

func NSTemporaryDirectoryOrTmp() -> String {
    if let dir = getenv("TMPDIR"), dir.pointee != 0 { return String(cString: dir) }
    return "/tmp"
}

func helperFolder() -> String {
    if let dir = getenv("ZENTAVO_HELPER_DIR"), dir.pointee != 0 { return String(cString: dir) }
    // swift/Tests/ZentavoTests/SimulatedMachine.swift -> the project's build/bin
    var path = "\(#filePath)"
    for _ in 0..<4 { path = String(path[..<(path.lastIndex(of: "/") ?? path.startIndex)]) }
    return path + "/build/bin"
}
