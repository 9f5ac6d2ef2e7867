// The host guide's Swift host: the devices listed, then the guide's scene (a far end the
// microphone hears at half its level) filtered, through the C interface that the installed
// module map imports as ZentavoClient. No helper is beside it: the library finds them in the
// installation.
//   swiftc -I PREFIX/include/zentavo/client -L PREFIX/lib guide_host.swift -o swift-host
import ZentavoClient
#if canImport(Glibc)
import Glibc
#else
import Darwin
#endif

// A fixed-size C text (a tuple of CChar in Swift) as a String.
func text<T>(_ value: T) -> String {
    var copy = value
    return withUnsafeBytes(of: &copy) { String(cString: $0.bindMemory(to: CChar.self).baseAddress!) }
}

func fail(_ what: String, _ error: zentavo_error) -> Never {
    fputs("\(what): \(String(cString: zentavo_status_name(error.status))): \(text(error.message))\n", stderr)
    exit(1)
}

var error = zentavo_error()
var devices = [zentavo_device](repeating: zentavo_device(), count: 32)
var count = 0
guard zentavo_devices_list(nil, &devices, devices.count, &count, &error) == ZENTAVO_OK else { fail("list", error) }
for device in devices.prefix(min(count, devices.count)) { print("device \(device.id): \(text(device.name))") }

let samples = Int(ZENTAVO_FRAME_SAMPLES)
let steps = 300
var filter: OpaquePointer?
var filterOptions = zentavo_filter_options()
filterOptions.delay_ms = 60
guard zentavo_filter_start(&filterOptions, &filter, &error) == ZENTAVO_OK else { fail("filter", error) }
var farEnd = [Float](repeating: 0, count: samples)
var nearEnd = [Float](repeating: 0, count: samples)
var cleaned = [Float](repeating: 0, count: samples)
var heard = 0.0, left = 0.0  // the energy of the last second, before and after the filter
for step in 0..<steps {
    for i in 0..<samples {
        farEnd[i] = 0.2 * Float(sin(0.05 * Double(step * samples + i)))
        nearEnd[i] = 0.5 * farEnd[i]
    }
    guard zentavo_filter_process(filter, farEnd, nearEnd, &cleaned, &error) == ZENTAVO_OK else {
        zentavo_filter_free(filter)
        fail("process", error)
    }
    if step >= steps - 100 {
        for i in 0..<samples {
            heard += Double(nearEnd[i] * nearEnd[i])
            left += Double(cleaned[i] * cleaned[i])
        }
    }
}
var exitCode: Int32 = -1
let ended = zentavo_filter_end(filter, &exitCode, &error)
zentavo_filter_free(filter)
let reduction = 10 * log10(heard / max(left, 1e-12))
print("\(count) devices; \(steps) steps through the filter, echo \(Int(reduction.rounded())) dB down; status \(exitCode)")
exit(ended == ZENTAVO_OK && exitCode == 0 ? 0 : 1)
