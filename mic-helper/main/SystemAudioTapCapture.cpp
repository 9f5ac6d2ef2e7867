/*
 * Sets up a tap on other processes' audio in a chain of steps, each needing the one before:
 * process objects go into the tap description, the created tap reports its format, that format
 * shapes the pipeline and the ring, and an aggregate device carries the tap to an IO block. Once
 * the device runs, audio passes from handleInput into the ring and from takeBuffers into the
 * pipeline, so the ring is where the two threads meet. A failed step throws and ends the chain,
 * while trouble with late exclusions, stream format or stream usage is only written as a line.
 */
#include "SystemAudioTapCapture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "DeviceQueries.h"
#include "zentavo/protocol/CaptureLines.h"

namespace zentavo::mic {

namespace {

constexpr std::int64_t NO_DEFAULT_OUTPUT = -1;
// Rates above this (the platform's highest) do not make the ring larger.
constexpr double MAX_RING_RATE = 768000.0;

}  // namespace

std::optional<hw::AudioObjectID> translatePIDToProcessObject(std::int32_t pid) {
    hw::AudioObjectID object = hw::kAudioObjectUnknown;
    std::uint32_t size = sizeof object;
    const hw::OSStatus status =
        hw::AudioObjectGetPropertyData(hw::kAudioObjectSystemObject, globalAddress(hw::kAudioHardwarePropertyTranslatePIDToProcessObject),
                                       sizeof pid, &pid, size, &object);
    // The lookup can succeed and still give the unknown object for a process without audio, so
    // both are checked; start() puts such a PID on the waiting list.
    if (status != hw::kAudioHardwareNoError || object == hw::kAudioObjectUnknown) return std::nullopt;
    return object;
}

std::optional<hw::AudioObjectID> defaultOutputDevice() {
    hw::AudioObjectID device = hw::kAudioObjectUnknown;
    std::uint32_t size = sizeof device;
    const hw::OSStatus status = hw::AudioObjectGetPropertyData(
        hw::kAudioObjectSystemObject, globalAddress(hw::kAudioHardwarePropertyDefaultOutputDevice), 0, nullptr, size, &device);
    if (status != hw::kAudioHardwareNoError || device == hw::kAudioObjectUnknown) return std::nullopt;
    return device;
}

std::uint32_t chooseTapStream(const std::vector<std::uint32_t>& streamChannels, std::uint32_t deviceInputStreams,
                              std::uint32_t tapChannels) {
    if (streamChannels.empty()) return 0;
    const auto last = static_cast<std::uint32_t>(streamChannels.size() - 1);
    // Counting down with the decrement in the test lets the loop reach stream 0 without the
    // unsigned index wrapping inside the body. With channels {1, 2}, one device input and a mono
    // tap, only stream 1 is tried; it does not match, and the last stream is returned rather than
    // stream 0, the device's own mono input.
    for (std::uint32_t stream = last + 1; stream-- > deviceInputStreams;) {
        if (streamChannels[stream] == tapChannels || streamChannels[stream] == 0) return stream;
    }
    return last;
}

const hw::AudioBuffer* tapStreamBuffer(const hw::AudioBufferList* list, std::uint32_t tapStream) {
    // The list is variable-length: mNumberBuffers buffers follow its count.
    if (list == nullptr || tapStream >= list->mNumberBuffers) return nullptr;
    const hw::AudioBuffer* buffer = &list->mBuffers[tapStream];
    // A buffer without data counts as absent, so handleInput never hands the ring a null pointer.
    return buffer->mData != nullptr ? buffer : nullptr;
}

std::uint64_t captureTime(const hw::AudioTimeStamp* inputTime, std::uint64_t handledAt) {
    if (inputTime == nullptr || (inputTime->mFlags & hw::kAudioTimeStampHostTimeValid) == 0) return handledAt;
    return hw::hostTimeToNanoseconds(inputTime->mHostTime);
}

std::unique_ptr<CaptureRing> ringForTap(double rate, std::uint32_t channels) {
    // std::clamp would let a NaN through, and converting that to an integer below is undefined, so
    // a rate that is not finite becomes the minimum first.
    const double ringRate = std::isfinite(rate) ? std::clamp(rate, RING_MIN_RATE, MAX_RING_RATE) : RING_MIN_RATE;
    // At 48000 Hz two seconds are 96000 frames, so the floor of 131072 applies; at 192000 Hz they
    // are 384000. At 768000 Hz with 11 channels, 16896000 samples would be needed and the byte
    // limit cuts them to 16777216. Zero channels count as one, so the ring does not come out
    // empty.
    const auto frames = std::max(static_cast<std::size_t>(RING_SECONDS * ringRate), RING_MIN_FRAMES);
    const std::size_t samples = std::min(frames * std::max<std::size_t>(channels, 1), RING_MAX_BYTES / sizeof(float));
    const std::size_t buffers = std::min(samples / RING_SAMPLES_PER_BUFFER, RING_MAX_BYTES / CaptureRing::BUFFER_RECORD_BYTES);
    return std::make_unique<CaptureRing>(samples, buffers);
}

SystemAudioTapCapture::SystemAudioTapCapture(std::shared_ptr<CaptureOutput> output)
    : ioQueue(TAP_QUEUE_LABEL), output(std::move(output)) {}

SystemAudioTapCapture::~SystemAudioTapCapture() {
    // The flag has to fall before the join, or takeBuffers would loop on. The thread uses this
    // object through a plain `this`, so it must have ended before the members go; it is not
    // joinable when start() failed before creating it.
    taking = false;
    if (taker.joinable()) taker.join();
}

void SystemAudioTapCapture::start(const std::vector<std::int32_t>& excludingPIDs, bool muteOriginal) {
    std::vector<hw::AudioObjectID> objects;
    for (const std::int32_t pid : excludingPIDs) {
        if (const std::optional<hw::AudioObjectID> object = translatePIDToProcessObject(pid)) objects.push_back(*object);
        else waitingPIDs.push_back(pid);
    }
    output->writeLine(protocol::excludingLine(objects.size(), excludingPIDs.size(), muteOriginal));
    // Kept because a later update gives the tap its whole exclusion list again, not just the
    // additions.
    excludedObjects = objects;
    tapDescription = createTapDescription(objects, muteOriginal);
    createTap(*tapDescription);
    // Ahead of startDevice, because the IO block and the capture's thread use the ring and the
    // pipeline without checking that they exist.
    configureAudioProcessing(readTapFormat());
    createAggregate(*tapDescription);
    startDevice();
    // Last, since it changes the description of an existing tap; with all PIDs already translated
    // no listener is needed.
    if (!waitingPIDs.empty()) followLateProcesses();
}

void SystemAudioTapCapture::end() {
    if (tapID != hw::kAudioObjectUnknown) hw::AudioHardwareDestroyProcessTap(tapID);
    tapID = hw::kAudioObjectUnknown;
}

void SystemAudioTapCapture::followLateProcesses() {
    const std::weak_ptr<SystemAudioTapCapture> weakSelf = weak_from_this();
    // Registered before the first look: a process that gained its object between a look and a
    // later registration would go unnoticed until the next list change.
    const hw::OSStatus status = hw::AudioObjectAddPropertyListenerBlock(
        hw::kAudioObjectSystemObject, globalAddress(hw::kAudioHardwarePropertyProcessObjectList),
        [weakSelf](std::uint32_t, const hw::AudioObjectPropertyAddress*) {
            if (const std::shared_ptr<SystemAudioTapCapture> self = weakSelf.lock()) self->excludeLateProcesses();
        });
    if (status != hw::kAudioHardwareNoError) output->writeLine(protocol::lateExclusionFailedLine(status));
    excludeLateProcesses();
}

void SystemAudioTapCapture::excludeLateProcesses() {
    bool gained = false;
    for (auto pid = waitingPIDs.begin(); pid != waitingPIDs.end();) {
        const std::optional<hw::AudioObjectID> object = translatePIDToProcessObject(*pid);
        if (!object) {
            ++pid;
            continue;
        }
        // Two waiting PIDs can lead to one object, for instance when a PID is listed twice; the
        // object is added once, but both PIDs stop waiting.
        if (std::find(excludedObjects.begin(), excludedObjects.end(), *object) == excludedObjects.end()) {
            excludedObjects.push_back(*object);
            gained = true;
        }
        pid = waitingPIDs.erase(pid);
    }
    // The process list also changes for processes nobody listed; the tap is then left alone.
    if (!gained) return;
    tapDescription->setProcesses(excludedObjects);
    const hw::OSStatus status = hw::AudioTapSetDescription(tapID, *tapDescription);
    if (status != hw::kAudioHardwareNoError) output->writeLine(protocol::lateExclusionFailedLine(status));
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
    output->writeLine(protocol::tapFormatLine(format.mSampleRate, format.mChannelsPerFrame));
    // Needed later: findTapStream compares the aggregate's stream with it, and takeBuffers turns
    // lost samples into seconds with its rate.
    tapFormat = format;
    return format;
}

void SystemAudioTapCapture::createAggregate(const hw::CATapDescription& description) {
    const std::optional<hw::AudioObjectID> outputDevice = defaultOutputDevice();
    const std::optional<std::string> outputUID =
        outputDevice ? stringProperty(*outputDevice, hw::kAudioDevicePropertyDeviceUID) : std::nullopt;
    if (!outputUID) throw CaptureError("default output uid", NO_DEFAULT_OUTPUT);
    const nlohmann::json aggregate = buildAggregateDescription(*outputUID, description.UUIDString());
    const hw::OSStatus status = hw::AudioHardwareCreateAggregateDevice(aggregate, aggregateID);
    if (status != hw::kAudioHardwareNoError) throw tapError("create aggregate", status);
    findTapStream(*outputDevice);
}

void SystemAudioTapCapture::findTapStream(hw::AudioObjectID outputDevice) {
    // The tap's stream follows the input streams of the device the aggregate carries. Its format is
    // checked, not assumed: a stream of another format is still read (it is the best there is), but
    // the host learns why the audio may be wrong.
    const std::vector<std::uint32_t> channels = inputStreamChannels(aggregateID);
    inputStreams = channels.empty() ? inputStreamCount(aggregateID) : static_cast<std::uint32_t>(channels.size());
    tapStream = channels.empty() ? (inputStreams > 0 ? inputStreams - 1 : 0)
                                 : chooseTapStream(channels, inputStreamCount(outputDevice), tapFormat.mChannelsPerFrame);
    // A count of 0 means not reported, so it becomes absent and is not taken for a mismatch.
    const std::optional<std::uint32_t> streamChannels =
        tapStream < channels.size() && channels[tapStream] != 0 ? std::optional(channels[tapStream]) : std::nullopt;
    const std::optional<double> streamRate = nominalSampleRate(aggregateID);
    if ((streamChannels && *streamChannels != tapFormat.mChannelsPerFrame) ||
        (streamRate && *streamRate != tapFormat.mSampleRate)) {
        output->writeLine(protocol::tapStreamMismatchLine(tapStream, streamRate, streamChannels, tapFormat.mSampleRate,
                                                          tapFormat.mChannelsPerFrame));
    }
}

nlohmann::json SystemAudioTapCapture::buildAggregateDescription(const std::string& outputUID,
                                                                const std::string& tapUID) const {
    using nlohmann::json;
    // The output device is both the only sub-device and the `master` whose clock the aggregate
    // follows; `drift` asks for the tap to be kept in step with that clock.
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
    // A strong reference in the block, which the platform keeps, would hold the capture alive and
    // its destructor would not run.
    const std::weak_ptr<SystemAudioTapCapture> weakSelf = weak_from_this();
    hw::AudioDeviceIOBlock block = [weakSelf](const hw::AudioTimeStamp*, const hw::AudioBufferList* inputData,
                                              const hw::AudioTimeStamp* inputTime, hw::AudioBufferList*,
                                              const hw::AudioTimeStamp*) {
        if (const std::shared_ptr<SystemAudioTapCapture> self = weakSelf.lock()) self->handleInput(inputData, inputTime);
    };
    hw::AudioDeviceIOProcID procID = nullptr;
    const hw::OSStatus status = hw::AudioDeviceCreateIOProcIDWithBlock(procID, aggregateID, ioQueue, std::move(block));
    if (procID != nullptr) ioProcID = procID;
    if (status != hw::kAudioHardwareNoError || !ioProcID) throw tapError("create ioproc", status);
    if (inputStreams > 1) {
        // The device's own inputs are not the IO procedure's business: left unused they are not
        // read, and where the platform can help it not opened (no microphone prompt, no switch of
        // a Bluetooth headset to its call profile). A refusal changes nothing about what is read.
        std::vector<bool> used(inputStreams, false);
        // In range because findTapStream chose the index from these same streams; with two streams
        // and the tap second the flags are {false, true}.
        used[tapStream] = true;
        const hw::OSStatus refused = hw::AudioDeviceSetInputStreamUsage(aggregateID, *ioProcID, used);
        if (refused != hw::kAudioHardwareNoError) output->writeLine(protocol::streamUsageRefusedLine(refused));
    }
    // Set before the thread exists, since takeBuffers returns as soon as it reads false. The
    // thread runs ahead of the device so that the first buffers find a taker; if the device then
    // fails to start, the destructor ends the thread.
    taking = true;
    taker = std::thread([this] { takeBuffers(); });
    const hw::OSStatus started = hw::AudioDeviceStart(aggregateID, *ioProcID);
    if (started != hw::kAudioHardwareNoError) throw tapError("device start", started);
}

CaptureError SystemAudioTapCapture::tapError(const std::string& step, hw::OSStatus status) {
    return CaptureError(step, static_cast<std::int64_t>(status));
}

void SystemAudioTapCapture::configureAudioProcessing(const hw::AudioStreamBasicDescription& format) {
    pipeline.emplace(format.mSampleRate, static_cast<std::int64_t>(format.mChannelsPerFrame), *output);
    ring = ringForTap(format.mSampleRate, format.mChannelsPerFrame);
}

void SystemAudioTapCapture::handleInput(const hw::AudioBufferList* inputData, const hw::AudioTimeStamp* inputTime) {
    const hw::AudioBuffer* buffer = tapStreamBuffer(inputData, tapStream);
    if (buffer == nullptr) return;
    // The buffer's own channel count, not the one the tap had at the start: a tap's format can change.
    const bool sampleTimeValid = inputTime != nullptr && (inputTime->mFlags & hw::kAudioTimeStampSampleTimeValid) != 0;
    // When it arrived, for the capture's thread to know when the next is due. Both systems hand
    // their clocks to processes in shared memory (Linux's vDSO, macOS's commpage): no system call.
    const std::uint64_t arrived = hw::uptimeNanoseconds();
    // The size counts samples of all channels together, not frames: 4096 bytes of stereo are 1024
    // samples, or 512 frames. A missing sample time goes in as absent, because 0 is a possible
    // position.
    ring->push(static_cast<const float*>(buffer->mData), buffer->mDataByteSize / sizeof(float), buffer->mNumberChannels,
               captureTime(inputTime, arrived), arrived,
               sampleTimeValid ? std::optional<double>(inputTime->mSampleTime) : std::nullopt);
}

void SystemAudioTapCapture::takeBuffers() {
    TakeSchedule schedule;
    while (taking) {
        // Before any buffer is taken wait() gives TAKE_INTERVAL. `taking` is looked at once a
        // round, so stopping can take one wait and one take.
        std::this_thread::sleep_for(schedule.wait(hw::uptimeNanoseconds()));
        ring->take(
            [this, &schedule](const RingBuffer& buffer) {
                pipeline->handleBuffer(buffer.samples.data(), static_cast<std::int64_t>(buffer.samples.size()),
                                       buffer.atNanoseconds, buffer.channels, buffer.sampleTime);
                // 512 mono frames at 48000 Hz give about 10.7 ms as the buffer's length. Without a
                // usable rate 0 is passed, which the schedule treats as unknown.
                const double rate = pipeline->sourceRate();
                const auto frames = static_cast<double>(buffer.samples.size()) / static_cast<double>(pipeline->channels());
                schedule.taken(buffer.arrivedNanoseconds, rate > 0.0 ? frames / rate : 0.0);
            },
            [this](std::uint64_t lost) {
                // Found as audio is taken again after a stall: all that the stall cost.
                const double rate =
                    tapFormat.mSampleRate > 0.0 && std::isfinite(tapFormat.mSampleRate) ? tapFormat.mSampleRate : RING_MIN_RATE;
                // `lost` counts samples of all channels: 96000 at 48000 Hz stereo are reported as
                // 1 second. The lower bound of one channel keeps the divisor above zero.
                const double samplesPerSecond = rate * static_cast<double>(std::max<std::int64_t>(pipeline->channels(), 1));
                output->writeLine(protocol::droppedLine(static_cast<double>(lost) / samplesPerSecond));
            });
    }
}

}  // namespace zentavo::mic
