/*
 * Records the sound of other processes through a process tap. start() works in a fixed order: PIDs
 * become process objects, the tap is created to exclude them, its format sets up the pipeline, an
 * aggregate device joins the tap to the default output, and an IO procedure is started on that
 * device. From then on buffers arrive on ioQueue, and handleInput passes them to the pipeline.
 * Each step leaves its result in a member (tapID, pipeline, aggregateID, ioProcID) that later work
 * depends on.
 */
#include "ZentavoSystemAudioCapture.h"

#include <nlohmann/json.hpp>

#include "DeviceQueries.h"
#include "RateText.h"

namespace zentavo::mic {

namespace {

// The code reported when the default output or its UID is absent, as there is no platform status
// to pass on: the message ends in "failed: -1".
constexpr std::int64_t NO_DEFAULT_OUTPUT = -1;

}  // namespace

std::optional<hw::AudioObjectID> translatePIDToProcessObject(std::int32_t pid) {
    hw::AudioObjectID object = hw::kAudioObjectUnknown;
    std::uint32_t size = sizeof object;
    // The PID goes in as the qualifier, the extra input of a property read, and the object comes
    // back as the data.
    const hw::OSStatus status =
        hw::AudioObjectGetPropertyData(hw::kAudioObjectSystemObject, globalAddress(hw::kAudioHardwarePropertyTranslatePIDToProcessObject),
                                       sizeof pid, &pid, size, &object);
    // The read can succeed and still give kAudioObjectUnknown for a process without an audio
    // object, so both are tested.
    if (status != hw::kAudioHardwareNoError || object == hw::kAudioObjectUnknown) return std::nullopt;
    return object;
}

std::optional<std::string> defaultOutputDeviceUID() {
    hw::AudioObjectID device = hw::kAudioObjectUnknown;
    std::uint32_t size = sizeof device;
    const hw::OSStatus status = hw::AudioObjectGetPropertyData(
        hw::kAudioObjectSystemObject, globalAddress(hw::kAudioHardwarePropertyDefaultOutputDevice), 0, nullptr, size, &device);
    if (status != hw::kAudioHardwareNoError || device == hw::kAudioObjectUnknown) return std::nullopt;
    return getCFString(device, hw::kAudioDevicePropertyDeviceUID);
}

const hw::AudioBuffer* firstBufferWithData(const hw::AudioBufferList* list) {
    if (list == nullptr) return nullptr;
    // The list is variable-length: mNumberBuffers buffers follow its count.
    for (std::uint32_t i = 0; i < list->mNumberBuffers; ++i) {
        // With two buffers of which the first has null data, the second is returned. The result
        // points into the caller's list and is valid only as long as that list.
        if (list->mBuffers[i].mData != nullptr) return &list->mBuffers[i];
    }
    return nullptr;
}

SystemAudioTapCapture::SystemAudioTapCapture(std::shared_ptr<CaptureOutput> output)
    : ioQueue(TAP_QUEUE_LABEL), output(std::move(output)) {}

void SystemAudioTapCapture::start(const std::vector<std::int32_t>& excludingPIDs, bool muteOriginal) {
    std::vector<hw::AudioObjectID> objects;
    for (const std::int32_t pid : excludingPIDs) {
        // PIDs without an object drop out here, so `objects` can be the shorter list: 5 PIDs with
        // 2 objects are logged as "excluding 2 of 5".
        if (const std::optional<hw::AudioObjectID> object = translatePIDToProcessObject(pid)) objects.push_back(*object);
    }
    output->writeLine("excluding " + std::to_string(objects.size()) + " of " + std::to_string(excludingPIDs.size()) +
              " pids (rest have no audio objects), mute=" + (muteOriginal ? "true" : "false") + "\n");
    // One description serves both the tap and the aggregate, because the aggregate refers to the
    // tap by this description's UUID.
    const hw::CATapDescription description = createTapDescription(objects, muteOriginal);
    createTap(description);
    // Needs tapID from createTap, and must come before startDevice: handleInput uses the pipeline
    // without checking that it exists.
    configureAudioProcessing(readTapFormat());
    createAggregate(description);
    startDevice();
}

hw::CATapDescription SystemAudioTapCapture::createTapDescription(const std::vector<hw::AudioObjectID>& processes,
                                                                 bool muteOriginal) const {
    hw::CATapDescription description = hw::CATapDescription::monoGlobalTapButExcludeProcesses(processes);
    description.setName(TAP_NAME);
    description.setPrivate(true);
    description.setMuteBehavior(muteOriginal ? hw::CATapMutedWhenTapped : hw::CATapUnmuted);
    return description;
}

void SystemAudioTapCapture::createTap(const hw::CATapDescription& description) {
    const hw::OSStatus status = hw::AudioHardwareCreateProcessTap(description, tapID);
    if (status != hw::kAudioHardwareNoError) throw tapError("AudioHardwareCreateProcessTap", status);
}

hw::AudioStreamBasicDescription SystemAudioTapCapture::readTapFormat() {
    hw::AudioStreamBasicDescription format{};
    std::uint32_t size = sizeof format;
    const hw::OSStatus status =
        hw::AudioObjectGetPropertyData(tapID, globalAddress(hw::kAudioTapPropertyFormat), 0, nullptr, size, &format);
    if (status != hw::kAudioHardwareNoError) throw tapError("get tap format", status);
    output->writeLine("tap format: " + formatRate(format.mSampleRate) + " Hz, " + std::to_string(format.mChannelsPerFrame) + " ch\n");
    return format;
}

void SystemAudioTapCapture::createAggregate(const hw::CATapDescription& description) {
    const std::optional<std::string> outputUID = defaultOutputDeviceUID();
    if (!outputUID) throw CaptureError("default output uid", NO_DEFAULT_OUTPUT);
    const nlohmann::json aggregate = buildAggregateDescription(*outputUID, description.UUIDString());
    const hw::OSStatus status = hw::AudioHardwareCreateAggregateDevice(aggregate, aggregateID);
    if (status != hw::kAudioHardwareNoError) throw tapError("create aggregate", status);
}

nlohmann::json SystemAudioTapCapture::buildAggregateDescription(const std::string& outputUID,
                                                                const std::string& tapUID) const {
    using nlohmann::json;
    // "master" names the device whose clock the aggregate follows, so the same UID is also listed
    // as its sub-device. "drift" asks for the tap to be kept in step with that clock, and
    // "private" hides the aggregate from other processes.
    return {{"name", TAP_AGGREGATE_NAME},
            {"uid", TAP_AGGREGATE_UID},
            {"master", outputUID},
            {"private", true},
            {"stacked", false},
            {"tapautostart", true},
            {"subdevices", json::array({{{"uid", outputUID}}})},
            {"taps", json::array({{{"drift", true}, {"uid", tapUID}}})}};
}

void SystemAudioTapCapture::startDevice() {
    // Weak, so that the block held by the device does not keep the capture alive. lock() keeps it
    // alive for one call, and a call after its end does nothing. Without an owning shared_ptr this
    // pointer is empty, and every buffer would be dropped silently.
    const std::weak_ptr<SystemAudioTapCapture> weakSelf = weak_from_this();
    hw::AudioDeviceIOBlock block = [weakSelf](const hw::AudioTimeStamp*, const hw::AudioBufferList* inputData,
                                              const hw::AudioTimeStamp*, hw::AudioBufferList*, const hw::AudioTimeStamp*) {
        if (const std::shared_ptr<SystemAudioTapCapture> self = weakSelf.lock()) self->handleInput(inputData);
    };
    hw::AudioDeviceIOProcID procID = nullptr;
    const hw::OSStatus status = hw::AudioDeviceCreateIOProcIDWithBlock(procID, aggregateID, ioQueue, std::move(block));
    // Stored only when an ID was really given, so the next test catches an error status as well as
    // a success without an ID.
    if (procID != nullptr) ioProcID = procID;
    if (status != hw::kAudioHardwareNoError || !ioProcID) throw tapError("create ioproc", status);
    const hw::OSStatus started = hw::AudioDeviceStart(aggregateID, *ioProcID);
    if (started != hw::kAudioHardwareNoError) throw tapError("device start", started);
}

CaptureError SystemAudioTapCapture::tapError(const std::string& step, hw::OSStatus status) {
    return CaptureError(step, static_cast<std::int64_t>(status));
}

void SystemAudioTapCapture::configureAudioProcessing(const hw::AudioStreamBasicDescription& format) {
    pipeline.emplace(format.mSampleRate, static_cast<std::int64_t>(format.mChannelsPerFrame), *output);
}

void SystemAudioTapCapture::handleInput(const hw::AudioBufferList* inputData) {
    const hw::AudioBuffer* buffer = firstBufferWithData(inputData);
    if (buffer == nullptr) return;
    // The size is in bytes and the pipeline takes a count of floats over all channels: 4096 bytes
    // are 1024 floats, or 512 stereo frames.
    pipeline->handleBuffer(static_cast<const float*>(buffer->mData), buffer->mDataByteSize / sizeof(float),
                           hw::uptimeNanoseconds());
}

}  // namespace zentavo::mic
