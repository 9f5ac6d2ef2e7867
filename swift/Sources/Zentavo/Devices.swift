import CZentavoClient

/// An audio device as the device helper names it.
public struct Device: Equatable, Sendable {
    public let id: UInt32
    public let uid: String
    public let name: String

    init(_ device: zentavo_device) {
        id = device.id
        uid = cText(device.uid)
        name = cText(device.name)
    }
}

/// A device named by a command that answers with its UID and name only.
public struct DeviceName: Equatable, Sendable {
    public let uid: String
    public let name: String

    public init(uid: String, name: String) {
        self.uid = uid
        self.name = name
    }

    init(_ device: zentavo_device) {
        uid = cText(device.uid)
        name = cText(device.name)
    }
}

/// The virtual microphone: whether it exists, and what it is made of when it does.
public struct VirtualMicStatus: Equatable, Sendable {
    public let exists: Bool
    public let deviceID: UInt32
    public let mainSubDevice: String
    /// How many sub-devices it has; the first ones (at most 8) are in `subDevices`.
    public let subDeviceCount: Int
    public let subDevices: [String]

    init(_ status: zentavo_virtual_mic_status) {
        exists = status.exists != 0
        deviceID = status.device_id
        mainSubDevice = cText(status.main_sub_device)
        subDeviceCount = status.sub_device_count
        subDevices = withUnsafeBytes(of: status.sub_devices) { bytes in
            let each = Int(ZENTAVO_TEXT_BYTES)
            return (0..<min(status.sub_device_count, Int(ZENTAVO_MAX_SUB_DEVICES))).map { index in
                String(decoding: bytes[(index * each)..<((index + 1) * each)].prefix(while: { $0 != 0 }), as: UTF8.self)
            }
        }
    }
}

/// The device commands (ZentavoMicHelper), one helper run each. A cancelled task ends its
/// command's helper and throws CancellationError.
public enum Devices {
    public static func list(_ options: HelperOptions = HelperOptions()) async throws -> [Device] {
        try await command(options) { c, error in
            var capacity = 64
            while true {
                var devices = [zentavo_device](repeating: zentavo_device(), count: capacity)
                var count = 0
                try check(zentavo_devices_list(&c, &devices, capacity, &count, &error), error)
                if count <= capacity { return devices.prefix(count).map(Device.init) }
                capacity = count  // more came than fit: ask again with room for all
            }
        }
    }

    public static func defaultInput(_ options: HelperOptions = HelperOptions()) async throws -> DeviceName {
        try await command(options) { c, error in
            var device = zentavo_device()
            try check(zentavo_devices_default_input(&c, &device, &error), error)
            return DeviceName(device)
        }
    }

    public static func setDefaultInput(uid: String, _ options: HelperOptions = HelperOptions()) async throws {
        try await command(options) { c, error in
            try check(zentavo_devices_set_default_input(&c, uid, &error), error)
        }
    }

    public static func realMicrophone(_ options: HelperOptions = HelperOptions()) async throws -> DeviceName {
        try await command(options) { c, error in
            var device = zentavo_device()
            try check(zentavo_devices_real_microphone(&c, &device, &error), error)
            return DeviceName(device)
        }
    }

    /// Makes the virtual microphone over the loopback device `loopbackUID`; its device id.
    @discardableResult
    public static func createVirtualMic(loopbackUID: String, _ options: HelperOptions = HelperOptions()) async throws -> UInt32 {
        try await command(options) { c, error in
            var id: UInt32 = 0
            try check(zentavo_devices_create_virtual_mic(&c, loopbackUID, &id, &error), error)
            return id
        }
    }

    public static func destroyVirtualMic(_ options: HelperOptions = HelperOptions()) async throws {
        try await command(options) { c, error in
            try check(zentavo_devices_destroy_virtual_mic(&c, &error), error)
        }
    }

    public static func virtualMicStatus(_ options: HelperOptions = HelperOptions()) async throws -> VirtualMicStatus {
        try await command(options) { c, error in
            var status = zentavo_virtual_mic_status()
            try check(zentavo_devices_virtual_mic_status(&c, &status, &error), error)
            return VirtualMicStatus(status)
        }
    }

    private static func command<T>(_ options: HelperOptions,
                                   _ body: @escaping (inout zentavo_options, inout zentavo_error) throws -> T) async throws -> T {
        try await cancellable {
            try await CancelToken.run(on: commandQueue) { token in
                try options.withC(helper: HelperOptions.deviceHelper, cancel: token) { c in
                    var c = c
                    var error = zentavo_error()
                    return try body(&c, &error)
                }
            }
        }
    }
}
