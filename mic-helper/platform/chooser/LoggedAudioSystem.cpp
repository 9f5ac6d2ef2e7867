#include "LoggedAudioSystem.h"

#include <cstring>

#include "kit/TapDescription.h"

namespace zentavo::platform {

using hw::AudioObjectID;
using hw::OSStatus;
using json = nlohmann::ordered_json;

namespace {

json addressLine(const char* op, AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                 std::uint32_t qualifierSize, const void* qualifier) {
    // A braced list of pairs that each start with a string becomes a JSON object, and ordered_json
    // keeps the keys in the order written, so "op" stays first as CallLog::append expects.
    json line = {{"op", op},
                 {"object", object},
                 {"selector", hw::fourCCText(address.mSelector)},
                 {"scope", hw::fourCCText(address.mScope)},
                 {"element", address.mElement}};
    // Only a four-byte qualifier is shown, read as a signed number. With any other size, or none,
    // the "qualifier" key is left out rather than set to null.
    if (qualifier && qualifierSize == sizeof(std::int32_t)) {
        std::int32_t value = 0;
        std::memcpy(&value, qualifier, sizeof value);
        line["qualifier"] = value;
    }
    return line;
}

// What a successful read of `selector` handed back in `data`, as the log shows it; absent for
// data the log does not show.
std::optional<json> describeReadValue(hw::PropertyCode selector, const void* data, std::uint32_t dataSize) {
    // Copies the bytes out because an untyped buffer promises no alignment. Index 2 reads bytes 8
    // to 11. There is no bounds check here, so each case must compare dataSize first.
    const auto readId = [data](std::size_t index) {
        AudioObjectID id = 0;
        std::memcpy(&id, static_cast<const char*>(data) + index * sizeof(AudioObjectID), sizeof(AudioObjectID));
        return id;
    };
    switch (selector) {
        case hw::kAudioHardwarePropertyDevices:
        case hw::kAudioAggregateDevicePropertyActiveSubDeviceList: {
            // Starts as an explicit array so that a successful read of no devices is logged as []
            // and not as null.
            json ids = json::array();
            // The division drops an incomplete last id: 10 bytes give two ids, and 3 bytes give
            // none.
            for (std::size_t i = 0; i < dataSize / sizeof(AudioObjectID); ++i) ids.push_back(readId(i));
            return ids;
        }
        case hw::kAudioHardwarePropertyDefaultInputDevice:
        case hw::kAudioHardwarePropertyDefaultOutputDevice:
        case hw::kAudioHardwarePropertyTranslatePIDToProcessObject:
        case hw::kAudioDevicePropertyTransportType:
            // These values are all four bytes wide, so one reader serves them. The transport type
            // is therefore logged as a plain number, not as four-character text like the selector.
            if (dataSize < sizeof(AudioObjectID)) return std::nullopt;
            return readId(0);
        case hw::kAudioDevicePropertyStreamConfiguration: {
            // Only the count at the front of the buffer list is needed, so four bytes are enough
            // and the buffers behind it are not logged.
            if (dataSize < sizeof(std::uint32_t)) return std::nullopt;
            std::uint32_t buffers = 0;
            std::memcpy(&buffers, data, sizeof buffers);
            return json{{"mNumberBuffers", buffers}};
        }
        case hw::kAudioTapPropertyFormat: {
            // The whole structure must be there before it is copied, even though only two of its
            // fields are logged.
            if (dataSize < sizeof(hw::AudioStreamBasicDescription)) return std::nullopt;
            hw::AudioStreamBasicDescription format{};
            std::memcpy(&format, data, sizeof format);
            return json{{"mSampleRate", format.mSampleRate}, {"mChannelsPerFrame", format.mChannelsPerFrame}};
        }
        // The call is still logged for other selectors, just without a "value" key. A selector
        // added above needs its own size check.
        default:
            return std::nullopt;
    }
}

// A tap description as the log writes it.
json tapLine(const hw::CATapDescription& description) {
    // Shared by createProcessTap and setTapDescription, so a tap has the same keys in both lines.
    const hw::CATapDescription::Platform& tap = description.platform();
    return {{"name", tap.name}, {"private", tap.isPrivate}, {"muteBehavior", tap.muteBehavior}, {"exclude", tap.excludedProcesses}};
}

}  // namespace

OSStatus LoggedAudioSystem::getPropertyDataSize(AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                                std::uint32_t qualifierSize, const void* qualifier,
                                                std::uint32_t& dataSize) {
    const OSStatus status = backend->getPropertyDataSize(object, address, qualifierSize, qualifier, dataSize);
    // Skips building the line when there is no log. Operations without this check rely on append
    // to drop the line.
    if (!log.enabled()) return status;
    json line = addressLine("AudioObjectGetPropertyDataSize", object, address, qualifierSize, qualifier);
    line["status"] = status;
    // Here "size" is what the backend left in dataSize; in the lines of the two read operations it
    // is the size the caller asked with.
    line["size"] = dataSize;
    log.append(line);
    return status;
}

OSStatus LoggedAudioSystem::getPropertyData(AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                            std::uint32_t qualifierSize, const void* qualifier,
                                            std::uint32_t& dataSize, void* data) {
    // dataSize goes in as the buffer's size and may come back changed, so the asked size is saved
    // before the call. If a caller offers 64 bytes and the backend returns 8 for a device list,
    // the line says size 64 and shows two ids.
    const std::uint32_t askedSize = dataSize;
    const OSStatus status = backend->getPropertyData(object, address, qualifierSize, qualifier, dataSize, data);
    if (!log.enabled()) return status;
    json line = addressLine("AudioObjectGetPropertyData", object, address, qualifierSize, qualifier);
    line["size"] = askedSize;
    line["status"] = status;
    // After a failure the buffer may hold nothing meaningful, so it is decoded only on success,
    // and then only up to the returned dataSize.
    if (status == hw::kAudioHardwareNoError) {
        if (const std::optional<json> value = describeReadValue(address.mSelector, data, dataSize)) line["value"] = *value;
    }
    log.append(line);
    return status;
}

OSStatus LoggedAudioSystem::getStringProperty(AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                              std::uint32_t& dataSize, std::optional<std::string>& value) {
    const std::uint32_t askedSize = dataSize;
    const OSStatus status = backend->getStringProperty(object, address, dataSize, value);
    if (!log.enabled()) return status;
    // Logged under the same op as getPropertyData, so a reader of the log sees one kind of
    // property read.
    json line = addressLine("AudioObjectGetPropertyData", object, address, 0, nullptr);
    line["size"] = askedSize;
    line["status"] = status;
    // A successful read without a string logs null, while a failed read has no "value" key at all.
    if (status == hw::kAudioHardwareNoError) line["value"] = value ? json(*value) : json();
    log.append(line);
    return status;
}

OSStatus LoggedAudioSystem::setPropertyData(AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                            std::uint32_t qualifierSize, const void* qualifier,
                                            std::uint32_t dataSize, const void* data) {
    const OSStatus status = backend->setPropertyData(object, address, qualifierSize, qualifier, dataSize, data);
    if (!log.enabled()) return status;
    json line = addressLine("AudioObjectSetPropertyData", object, address, qualifierSize, qualifier);
    // Data of exactly four bytes is shown as an unsigned number. Anything else, such as an
    // eight-byte value, is logged as null, so the "data" key is present either way.
    if (data && dataSize == sizeof(AudioObjectID)) {
        AudioObjectID id = 0;
        std::memcpy(&id, data, sizeof id);
        line["data"] = id;
    } else {
        line["data"] = nullptr;
    }
    line["status"] = status;
    log.append(line);
    return status;
}

OSStatus LoggedAudioSystem::createAggregateDevice(const nlohmann::json& description, AudioObjectID& outDeviceID) {
    const OSStatus status = backend->createAggregateDevice(description, outDeviceID);
    // After a failure the output id may never have been set, so the unknown-object id is logged in
    // its place.
    log.append({{"op", "AudioHardwareCreateAggregateDevice"},
                {"description", json(description)},
                {"status", status},
                {"id", status == hw::kAudioHardwareNoError ? outDeviceID : hw::kAudioObjectUnknown}});
    return status;
}

OSStatus LoggedAudioSystem::destroyAggregateDevice(AudioObjectID deviceID) {
    const OSStatus status = backend->destroyAggregateDevice(deviceID);
    // The "id" key matches the one in the creation line, so the two can be paired in the log.
    log.append({{"op", "AudioHardwareDestroyAggregateDevice"}, {"id", deviceID}, {"status", status}});
    return status;
}

OSStatus LoggedAudioSystem::createProcessTap(const hw::CATapDescription& description, AudioObjectID& outTapID) {
    const OSStatus status = backend->createProcessTap(description, outTapID);
    // As with aggregate devices, the output id is logged only on success.
    log.append({{"op", "AudioHardwareCreateProcessTap"},
                {"tap", tapLine(description)},
                {"status", status},
                {"id", status == hw::kAudioHardwareNoError ? outTapID : hw::kAudioObjectUnknown}});
    return status;
}

OSStatus LoggedAudioSystem::destroyProcessTap(AudioObjectID tapID) {
    const OSStatus status = backend->destroyProcessTap(tapID);
    log.append({{"op", "AudioHardwareDestroyProcessTap"}, {"id", tapID}, {"status", status}});
    return status;
}

OSStatus LoggedAudioSystem::createIOProc(hw::AudioDeviceIOProcID& outIOProcID, AudioObjectID deviceID,
                                         const hw::DispatchQueue& queue, hw::AudioDeviceIOBlock block) {
    // The block is moved into the backend and must not be used after this call. The line
    // identifies the procedure by its device and queue label, not by outIOProcID.
    const OSStatus status = backend->createIOProc(outIOProcID, deviceID, queue, std::move(block));
    log.append({{"op", "AudioDeviceCreateIOProcIDWithBlock"}, {"device", deviceID}, {"queue", queue.label()}, {"status", status}});
    return status;
}

OSStatus LoggedAudioSystem::startDevice(AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) {
    const OSStatus status = backend->startDevice(deviceID, procID);
    log.append({{"op", "AudioDeviceStart"}, {"device", deviceID}, {"status", status}});
    return status;
}

OSStatus LoggedAudioSystem::stopDevice(AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) {
    const OSStatus status = backend->stopDevice(deviceID, procID);
    log.append({{"op", "AudioDeviceStop"}, {"device", deviceID}, {"status", status}});
    return status;
}

OSStatus LoggedAudioSystem::destroyIOProc(AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) {
    const OSStatus status = backend->destroyIOProc(deviceID, procID);
    log.append({{"op", "AudioDeviceDestroyIOProcID"}, {"device", deviceID}, {"status", status}});
    return status;
}

OSStatus LoggedAudioSystem::setInputStreamUsage(AudioObjectID deviceID, hw::AudioDeviceIOProcID procID,
                                               const std::vector<bool>& streamIsOn) {
    const OSStatus status = backend->setInputStreamUsage(deviceID, procID, streamIsOn);
    // Logged as the property write it is on the platform, with the streams as its data.
    json line = addressLine("AudioObjectSetPropertyData", deviceID,
                            {hw::kAudioDevicePropertyIOProcStreamUsage, hw::kAudioObjectPropertyScopeInput,
                             hw::kAudioObjectPropertyElementMain},
                            0, nullptr);
    // Becomes an array of booleans in stream order: a first stream on and a second off give
    // [true,false].
    line["data"] = streamIsOn;
    line["status"] = status;
    log.append(line);
    return status;
}

OSStatus LoggedAudioSystem::setTapDescription(AudioObjectID tapID, const hw::CATapDescription& description) {
    const OSStatus status = backend->setTapDescription(tapID, description);
    // Logged as the property write it is on the platform, with the description as its data.
    json line = addressLine("AudioObjectSetPropertyData", tapID,
                            {hw::kAudioTapPropertyDescription, hw::kAudioObjectPropertyScopeGlobal, hw::kAudioObjectPropertyElementMain},
                            0, nullptr);
    // The description goes under "tap", the key createProcessTap uses, not under "data".
    line["tap"] = tapLine(description);
    line["status"] = status;
    log.append(line);
    return status;
}

OSStatus LoggedAudioSystem::addPropertyListener(AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                                hw::AudioObjectPropertyListenerBlock listener) {
    // Only the registration is logged; the listener is handed over unwrapped, so its later calls
    // leave no line.
    const OSStatus status = backend->addPropertyListener(object, address, std::move(listener));
    json line = addressLine("AudioObjectAddPropertyListenerBlock", object, address, 0, nullptr);
    line["status"] = status;
    log.append(line);
    return status;
}

bool LoggedAudioSystem::processTapsAvailable() { return backend->processTapsAvailable(); }

bool LoggedAudioSystem::ioBlockMayWrite(hw::AudioObjectID deviceID) { return backend->ioBlockMayWrite(deviceID); }

// Waiting for news is not an operation of the platform's: not logged.
int LoggedAudioSystem::notificationDescriptor() { return backend->notificationDescriptor(); }

OSStatus LoggedAudioSystem::deliverNotifications() { return backend->deliverNotifications(); }

}  // namespace zentavo::platform
