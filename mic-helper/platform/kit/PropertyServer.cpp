/*
 * Turns a property read into a lookup and a copy. lookupProperty picks the system object, a
 * device, a tap or a process object and fills a PropertyValue, which knows its kind and its size.
 * propertyDataSize reports that size, propertyData copies the value into the caller's buffer, and
 * stringProperty hands out text, which propertyData refuses. checkDefaultDeviceChange validates a
 * write without performing it. Nothing is kept between calls, so a size asked for earlier may no
 * longer match the models at the next read.
 */
#include "PropertyServer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "Statuses.h"

namespace zentavo::platform {

using hw::AudioObjectID;
using hw::OSStatus;

namespace {

constexpr std::uint32_t ID_SIZE = sizeof(AudioObjectID);
// The bytes ahead of the first buffer entry, so that a list of no buffers has this size and not
// that of the whole struct.
constexpr std::uint32_t BUFFER_LIST_HEADER_SIZE = offsetof(hw::AudioBufferList, mBuffers);

// A property's value, before it is copied out in the platform's layout.
struct PropertyValue {
    // Tells which field below holds the value; a single id travels as the one element of ids,
    // where propertyData reads it.
    enum class Kind { Ids, Id, String, BufferList, StreamFormat } kind = Kind::Id;
    std::vector<AudioObjectID> ids;
    std::optional<std::string> text;
    std::uint32_t bufferCount = 0;
    hw::AudioStreamBasicDescription format{};

    // The size in the platform's layout, not that of this struct: with four-byte identifiers,
    // three ids take 12 bytes and an empty list takes 0.
    std::uint32_t byteSize() const {
        switch (kind) {
            case Kind::Ids: return static_cast<std::uint32_t>(ids.size()) * ID_SIZE;
            case Kind::Id: return ID_SIZE;
            // A string counts as one reference whatever its length, and even when it holds no
            // text.
            case Kind::String: return hw::STRING_REFERENCE_SIZE;
            case Kind::BufferList: return BUFFER_LIST_HEADER_SIZE + bufferCount * sizeof(hw::AudioBuffer);
            case Kind::StreamFormat: return sizeof(hw::AudioStreamBasicDescription);
        }
        return 0;
    }

    static PropertyValue ofIds(std::vector<AudioObjectID> ids) { return {Kind::Ids, std::move(ids), {}, 0, {}}; }
    static PropertyValue ofId(AudioObjectID id) { return {Kind::Id, {id}, {}, 0, {}}; }
    static PropertyValue ofText(std::optional<std::string> text) { return {Kind::String, {}, std::move(text), 0, {}}; }
    static PropertyValue ofBuffers(std::uint32_t count) { return {Kind::BufferList, {}, {}, count, {}}; }
    static PropertyValue ofFormat(const hw::AudioStreamBasicDescription& format) {
        return {Kind::StreamFormat, {}, {}, 0, format};
    }
};

OSStatus systemProperty(const ModelLayers& models, const hw::AudioObjectPropertyAddress& address,
                        std::uint32_t qualifierSize, const void* qualifier, PropertyValue& value) {
    switch (address.mSelector) {
        case hw::kAudioHardwarePropertyDevices: {
            std::vector<AudioObjectID> ids;
            ids.reserve(models.system.devices.size() + models.local.devices.size());
            // System devices come before the process's own, and each layer keeps its own order.
            for (const DeviceModel* model : {&models.system, &models.local}) {
                for (const ModelDevice& device : model->devices) ids.push_back(device.id);
            }
            value = PropertyValue::ofIds(std::move(ids));
            return hw::kAudioHardwareNoError;
        }
        // Defaults and processes are read from the system layer alone; the local layer adds only
        // devices to the list above.
        case hw::kAudioHardwarePropertyDefaultInputDevice:
            value = PropertyValue::ofId(models.system.defaultInput);
            return hw::kAudioHardwareNoError;
        case hw::kAudioHardwarePropertyDefaultOutputDevice:
            value = PropertyValue::ofId(models.system.defaultOutput);
            return hw::kAudioHardwareNoError;
        case hw::kAudioHardwarePropertyTranslatePIDToProcessObject: {
            // The process id arrives as the qualifier and has to be exactly one 32-bit integer.
            if (!qualifier || qualifierSize != sizeof(std::int32_t)) return STATUS_BAD_PROPERTY_SIZE;
            std::int32_t pid = 0;
            // Copied and not cast, since an untyped pointer need not be aligned for an integer.
            std::memcpy(&pid, qualifier, sizeof pid);
            const ModelProcess* process = models.system.findProcess(pid);
            // A process without an object is a successful read of kAudioObjectUnknown, so a caller
            // has to check the id as well as the status.
            value = PropertyValue::ofId(process ? process->object : hw::kAudioObjectUnknown);
            return hw::kAudioHardwareNoError;
        }
        default:
            return STATUS_UNKNOWN_PROPERTY;
    }
}

// A missing text cannot be read; a readable one may hold no string.
OSStatus textProperty(const ModelText& text, PropertyValue& value) {
    if (!text.readable) return STATUS_UNKNOWN_PROPERTY;
    value = PropertyValue::ofText(text.value);
    return hw::kAudioHardwareNoError;
}

OSStatus deviceProperty(const ModelDevice& device, const hw::AudioObjectPropertyAddress& address,
                        PropertyValue& value) {
    switch (address.mSelector) {
        case hw::kAudioDevicePropertyDeviceUID: return textProperty(device.uid, value);
        case hw::kAudioObjectPropertyName: return textProperty(device.name, value);
        case hw::kAudioAggregateDevicePropertyMainSubDevice:
            // An ordinary device is refused before the text is looked at; an aggregate whose text
            // is readable but absent succeeds with no string.
            return device.isAggregate ? textProperty(device.mainSubDevice, value) : STATUS_UNKNOWN_PROPERTY;
        case hw::kAudioDevicePropertyStreamConfiguration:
            // Any scope but input reports zero buffers, so an output query succeeds with a bare
            // header.
            value = PropertyValue::ofBuffers(address.mScope == hw::kAudioObjectPropertyScopeInput ? device.inputBuffers : 0);
            return hw::kAudioHardwareNoError;
        case hw::kAudioAggregateDevicePropertyActiveSubDeviceList:
            if (!device.isAggregate) return STATUS_UNKNOWN_PROPERTY;
            value = PropertyValue::ofIds(device.subDevices);
            return hw::kAudioHardwareNoError;
        case hw::kAudioDevicePropertyTransportType:
            if (!device.transportType) return STATUS_UNKNOWN_PROPERTY;
            // The transport type is a code and not an object, but it shares ofId because it too is
            // handed out as one value of ID_SIZE bytes.
            value = PropertyValue::ofId(*device.transportType);
            return hw::kAudioHardwareNoError;
        default:
            return STATUS_UNKNOWN_PROPERTY;
    }
}

// Tries the system object, then devices, then taps; the qualifier matters to systemProperty alone.
OSStatus lookupProperty(const ModelLayers& models, AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                        std::uint32_t qualifierSize, const void* qualifier, PropertyValue& value) {
    if (object == hw::kAudioObjectSystemObject) return systemProperty(models, address, qualifierSize, qualifier, value);
    if (const ModelDevice* device = models.findDevice(object)) return deviceProperty(*device, address, value);
    if (const ModelTap* tap = models.findTap(object)) {
        if (address.mSelector != hw::kAudioTapPropertyFormat) return STATUS_UNKNOWN_PROPERTY;
        value = PropertyValue::ofFormat(tap->format);
        return hw::kAudioHardwareNoError;
    }
    // A process object exists but has no property to read here, so it is told apart from an id
    // that no model knows.
    return models.system.hasProcessObject(object) ? STATUS_UNKNOWN_PROPERTY : STATUS_BAD_OBJECT;
}

}  // namespace

// dataSize is written on success alone; a refused query leaves the caller's number as it was.
OSStatus propertyDataSize(const ModelLayers& models, AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                          std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& dataSize) {
    PropertyValue value;
    const OSStatus status = lookupProperty(models, object, address, qualifierSize, qualifier, value);
    if (status == hw::kAudioHardwareNoError) dataSize = value.byteSize();
    return status;
}

// Looks the value up afresh and then applies a size rule by kind: id lists are cut to fit, while
// single values and buffer lists are refused whole when the buffer is too small.
OSStatus propertyData(const ModelLayers& models, AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                      std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& dataSize, void* data) {
    PropertyValue value;
    if (const OSStatus status = lookupProperty(models, object, address, qualifierSize, qualifier, value);
        status != hw::kAudioHardwareNoError) {
        return status;
    }
    switch (value.kind) {
        case PropertyValue::Kind::Ids: {
            // The division drops a partial entry: with four-byte ids, three ids and room for 10
            // bytes give a count of 2 and a dataSize of 8.
            const std::size_t count = std::min<std::size_t>(value.ids.size(), dataSize / ID_SIZE);
            // memcpy may not be given a null pointer even for zero bytes, and the data of an empty
            // vector can be null.
            if (count > 0) std::memcpy(data, value.ids.data(), count * ID_SIZE);
            dataSize = static_cast<std::uint32_t>(count * ID_SIZE);
            return hw::kAudioHardwareNoError;
        }
        case PropertyValue::Kind::Id:
            if (dataSize < ID_SIZE) return STATUS_BAD_PROPERTY_SIZE;
            std::memcpy(data, value.ids.data(), ID_SIZE);
            dataSize = ID_SIZE;
            return hw::kAudioHardwareNoError;
        case PropertyValue::Kind::BufferList:
            if (dataSize < value.byteSize()) return STATUS_BAD_PROPERTY_SIZE;
            // PropertyValue carries just the number of buffers, so the entries go out zeroed
            // behind the count.
            std::memset(data, 0, value.byteSize());
            std::memcpy(data, &value.bufferCount, sizeof value.bufferCount);
            dataSize = value.byteSize();
            return hw::kAudioHardwareNoError;
        case PropertyValue::Kind::StreamFormat:
            if (dataSize < sizeof value.format) return STATUS_BAD_PROPERTY_SIZE;
            std::memcpy(data, &value.format, sizeof value.format);
            dataSize = sizeof value.format;
            return hw::kAudioHardwareNoError;
        case PropertyValue::Kind::String:
            break;
    }
    return STATUS_BAD_PROPERTY_SIZE;  // a string is read as a string reference only
}

// Dumping with the replace handler makes the substitution; parsing the result then takes off the
// quotes and escapes that dumping added.
std::string validUtf8(const std::string& text) {
    // What the platform's strings can hold: the bytes that are not UTF-8 replaced by U+FFFD, as
    // the platform's own conversion leaves them.
    return nlohmann::json::parse(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        .get<std::string>();
}

// Looks up without a qualifier, and touches text and dataSize only once the checks have passed.
OSStatus stringProperty(const ModelLayers& models, AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                        std::uint32_t& dataSize, std::optional<std::string>& text) {
    PropertyValue value;
    if (const OSStatus status = lookupProperty(models, object, address, 0, nullptr, value);
        status != hw::kAudioHardwareNoError) {
        return status;
    }
    // A property of another kind is answered with a bad size, the mirror of what propertyData
    // answers for a string.
    if (value.kind != PropertyValue::Kind::String || dataSize < hw::STRING_REFERENCE_SIZE) return STATUS_BAD_PROPERTY_SIZE;
    // Success with an empty optional means that the property exists but holds no string.
    text = value.text ? std::optional(validUtf8(*value.text)) : std::nullopt;
    dataSize = hw::STRING_REFERENCE_SIZE;
    return hw::kAudioHardwareNoError;
}

// Checks go from the address to the size to the device, and change is assigned last, so a refusal
// leaves it untouched.
OSStatus checkDefaultDeviceChange(const ModelLayers& models, AudioObjectID object,
                                  const hw::AudioObjectPropertyAddress& address, std::uint32_t dataSize,
                                  const void* data, DefaultDeviceChange& change) {
    const bool isDefaultInput = address.mSelector == hw::kAudioHardwarePropertyDefaultInputDevice;
    const bool isDefaultOutput = address.mSelector == hw::kAudioHardwarePropertyDefaultOutputDevice;
    if (object != hw::kAudioObjectSystemObject || !(isDefaultInput || isDefaultOutput)) {
        return object == hw::kAudioObjectSystemObject || models.findDevice(object) ? STATUS_UNKNOWN_PROPERTY
                                                                                   : STATUS_BAD_OBJECT;
    }
    // Exactly one identifier: unlike in a read, a larger buffer is refused too.
    if (!data || dataSize != ID_SIZE) return STATUS_BAD_PROPERTY_SIZE;
    AudioObjectID id = hw::kAudioObjectUnknown;
    std::memcpy(&id, data, ID_SIZE);
    const ModelDevice* device = models.findDevice(id);
    if (!device) return STATUS_BAD_DEVICE;
    // Only an input is held to its buffers; an output change needs no more than a known device.
    if (isDefaultInput && device->inputBuffers == 0) return STATUS_ILLEGAL_OPERATION;
    change = {isDefaultInput, id};
    return hw::kAudioHardwareNoError;
}

}  // namespace zentavo::platform
