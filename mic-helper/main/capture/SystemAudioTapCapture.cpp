#include "SystemAudioTapCapture.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "CaptureBacklog.h"
#include "DeviceQueries.h"
#include "ThreadName.h"
#include "zentavo/protocol/CaptureLines.h"

namespace zentavo::mic {

namespace {

// The thread that takes the tap's buffers from the ring and writes the stream.
constexpr char OUTPUT_THREAD_NAME[] = "capture-output";

constexpr std::int64_t NO_DEFAULT_OUTPUT = -1;
constexpr std::int64_t NO_TAP_STREAM = -1;
constexpr hw::OSStatus STATUS_NOT_RUNNING = static_cast<hw::OSStatus>(hw::fourCC("stop"));
constexpr char TAP_IO_STEP[] = "tap IO";
// Rates above this (the platform's highest) do not make the ring larger.
constexpr double MAX_RING_RATE = 768000.0;

}  // namespace

std::optional<hw::AudioObjectID> translatePIDToProcessObject(std::int32_t pid) {
    hw::AudioObjectID object = hw::kAudioObjectUnknown;
    std::uint32_t size = sizeof object;
    const hw::OSStatus status =
        hw::AudioObjectGetPropertyData(hw::kAudioObjectSystemObject, globalAddress(hw::kAudioHardwarePropertyTranslatePIDToProcessObject),
                                       sizeof pid, &pid, size, &object);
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
    for (std::uint32_t stream = last + 1; stream-- > deviceInputStreams;) {
        if (streamChannels[stream] == tapChannels || streamChannels[stream] == 0) return stream;
    }
    return last;
}

const hw::AudioBuffer* tapStreamBuffer(const hw::AudioBufferList* list, std::uint32_t tapStream) {
    // The list is variable-length: mNumberBuffers buffers follow its count.
    if (list == nullptr || tapStream >= list->mNumberBuffers) return nullptr;
    const hw::AudioBuffer* buffer = &list->mBuffers[tapStream];
    return buffer->mData != nullptr ? buffer : nullptr;
}

std::uint64_t captureTime(const hw::AudioTimeStamp* inputTime, std::uint64_t handledAt) {
    if (inputTime == nullptr || (inputTime->mFlags & hw::kAudioTimeStampHostTimeValid) == 0) return handledAt;
    return hw::hostTimeToNanoseconds(inputTime->mHostTime);
}

std::string tapAggregateUID(std::int64_t pid, std::uint32_t made) {
    return std::string(TAP_AGGREGATE_UID) + "." + std::to_string(pid) + "." + std::to_string(made);
}

bool tapStreamListed(std::uint32_t streamCount, std::uint32_t deviceInputStreams) { return streamCount > deviceInputStreams; }

std::unique_ptr<CaptureRing> ringForTap(double rate, std::uint32_t channels, double boundSeconds) {
    const double ringRate = std::isfinite(rate) ? std::clamp(rate, RING_MIN_RATE, MAX_RING_RATE) : RING_MIN_RATE;
    const double seconds = std::isfinite(boundSeconds) ? std::max(RING_SECONDS, boundSeconds + RING_BEYOND_BOUND_SECONDS) : RING_SECONDS;
    const auto frames = std::max(static_cast<std::size_t>(seconds * ringRate), RING_MIN_FRAMES);
    const std::size_t samples = std::min(frames * std::max<std::size_t>(channels, 1), RING_MAX_BYTES / sizeof(float));
    const std::size_t buffers = std::min(samples / RING_SAMPLES_PER_BUFFER, RING_MAX_BYTES / CaptureRing::BUFFER_RECORD_BYTES);
    return std::make_unique<CaptureRing>(samples, buffers);
}

SystemAudioTapCapture::SystemAudioTapCapture(std::shared_ptr<CaptureOutput> output, CaptureOptions options)
    : ioQueue(TAP_QUEUE_LABEL), output(std::move(output)), handover(*this->output), options(options) {}

SystemAudioTapCapture::~SystemAudioTapCapture() {
    taking = false;
    takerWrites.store(1, std::memory_order_release);
    takerWrites.notify_one();
    if (taker.joinable()) taker.join();
}

void SystemAudioTapCapture::start(const std::vector<std::int32_t>& excludingPIDs, bool muteOriginal) {
    std::vector<hw::AudioObjectID> objects;
    for (const std::int32_t pid : excludingPIDs) {
        if (const std::optional<hw::AudioObjectID> object = translatePIDToProcessObject(pid)) objects.push_back(*object);
        else waitingPIDs.push_back(pid);
    }
    output->writeLine(protocol::excludingLine(objects.size(), excludingPIDs.size(), muteOriginal));
    excludedObjects = objects;
    tapDescription = createTapDescription(objects, muteOriginal);
    createTap(*tapDescription);
    configureAudioProcessing(readTapFormat());
    createAggregate(*tapDescription);
    took.keep = keepNanoseconds(options.backlogMilliseconds, options.pipeSeconds);
    took.resume = resumeNanoseconds(took.keep);
    // Where the IO block may write and the output can without waiting, the IO thread writes what
    // it brings itself (one thread woken a cycle, as a recorder is), and the capture's thread only
    // while the reader is behind or a line waits.
    ioWrites = hw::ioBlockMayWrite(aggregateID) && handover.offerWritingWithoutWaiting();
    if (ioWrites) handover.setWaiting(false);
    takerWrites.store(ioWrites ? 0 : 1, std::memory_order_release);
    taking = true;
    taker = startNamedThread(OUTPUT_THREAD_NAME, [this] { takeBuffers(); });
    startDevice();
    if (!waitingPIDs.empty()) followLateProcesses();
    followOutput();
}

void SystemAudioTapCapture::followOutput() {
    const std::weak_ptr<SystemAudioTapCapture> weakSelf = weak_from_this();
    for (const hw::PropertyCode selector : {hw::kAudioHardwarePropertyDefaultOutputDevice, hw::kAudioHardwarePropertyDevices}) {
        // A system that cannot report them leaves the stall check to notice a device that stops.
        hw::AudioObjectAddPropertyListenerBlock(hw::kAudioObjectSystemObject, globalAddress(selector),
                                                [weakSelf](std::uint32_t, const hw::AudioObjectPropertyAddress*) {
                                                    if (const auto self = weakSelf.lock()) self->outputsChanged = true;
                                                });
    }
}

std::optional<std::string> SystemAudioTapCapture::outputChangeReason() const {
    const std::optional<hw::AudioObjectID> now = defaultOutputDevice();
    if (now && *now != outputDevice) return "the default output changed";
    const std::vector<hw::AudioObjectID> devices = allDeviceIDs();
    if (std::find(devices.begin(), devices.end(), outputDevice) == devices.end()) return "its output device went away";
    if (!now) return "the default output went away";
    return std::nullopt;
}

std::optional<CaptureError> SystemAudioTapCapture::check() {
    const std::uint64_t now = hw::uptimeNanoseconds();
    // A loop that did not run for a while (the process was stopped) has not watched the tap then:
    // the buffers that come now are given their chance first.
    const bool loopWasAway = lastCheck != 0 && now - lastCheck >= STALL_NANOSECONDS;
    lastCheck = now;
    if (!ioProcID) return std::nullopt;
    std::optional<std::string> reason;
    if (outputsChanged) {
        outputsChanged = false;
        reason = outputChangeReason();
    }
    const std::uint64_t arrived = lastArrival.load(std::memory_order_relaxed);
    if (arrived > deviceStartedAt) silentRebuilds = 0;
    const std::uint64_t heard = std::max(arrived, deviceStartedAt);
    const std::uint64_t buffer = lastBufferNanoseconds.load(std::memory_order_relaxed);
    const std::uint64_t patience = arrived == 0 ? FIRST_BUFFER_NANOSECONDS : std::max(STALL_NANOSECONDS, 2 * buffer);
    if (!reason && !loopWasAway && now > heard && now - heard >= patience) {
        if (++silentRebuilds > MAX_SILENT_REBUILDS) return CaptureError(TAP_IO_STEP, STATUS_NOT_RUNNING);
        reason = "no audio came from the tap for 1 s";
    }
    if (!reason) return std::nullopt;
    return rebuild(*reason);
}

std::optional<CaptureError> SystemAudioTapCapture::rebuild(const std::string& reason) {
    stopDevice();
    try {
        createAggregate(*tapDescription);
        startDevice();
    } catch (const CaptureError& error) {
        return error;
    }
    output->writeLine(protocol::deviceRebuiltLine(outputUID, reason));
    return std::nullopt;
}

void SystemAudioTapCapture::stopDevice() {
    if (ioProcID) {
        hw::AudioDeviceStop(aggregateID, *ioProcID);
        hw::AudioDeviceDestroyIOProcID(aggregateID, *ioProcID);
        ioProcID.reset();
    }
    if (aggregateID != hw::kAudioObjectUnknown) hw::AudioHardwareDestroyAggregateDevice(aggregateID);
    aggregateID = hw::kAudioObjectUnknown;
}

void SystemAudioTapCapture::end() {
    if (tapID != hw::kAudioObjectUnknown) hw::AudioHardwareDestroyProcessTap(tapID);
    tapID = hw::kAudioObjectUnknown;
}

void SystemAudioTapCapture::followLateProcesses() {
    const std::weak_ptr<SystemAudioTapCapture> weakSelf = weak_from_this();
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
        if (std::find(excludedObjects.begin(), excludedObjects.end(), *object) == excludedObjects.end()) {
            excludedObjects.push_back(*object);
            gained = true;
        }
        pid = waitingPIDs.erase(pid);
    }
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
    tapFormat = format;
    return format;
}

void SystemAudioTapCapture::createAggregate(const hw::CATapDescription& description) {
    const std::optional<hw::AudioObjectID> outputDevice = defaultOutputDevice();
    const std::optional<std::string> outputUID =
        outputDevice ? stringProperty(*outputDevice, hw::kAudioDevicePropertyDeviceUID) : std::nullopt;
    if (!outputUID) throw CaptureError("default output uid", NO_DEFAULT_OUTPUT);
    this->outputDevice = *outputDevice;
    this->outputUID = *outputUID;
    ++devicesMade;
    const nlohmann::json aggregate = buildAggregateDescription(*outputUID, description.UUIDString());
    const hw::OSStatus status = hw::AudioHardwareCreateAggregateDevice(aggregate, aggregateID);
    if (status != hw::kAudioHardwareNoError) throw tapError("create aggregate", status);
    findTapStream(*outputDevice);
}

void SystemAudioTapCapture::findTapStream(hw::AudioObjectID outputDevice) {
    // The tap's stream follows the input streams of the device the aggregate carries. Its format is
    // checked, not assumed: a stream of another format is still read (it is the best there is), but
    // the host learns why the audio may be wrong.
    // The platform may publish the tap's stream a moment after the aggregate: until it does, the
    // last stream is the device's own (a headset's microphone), which must never be read.
    const std::uint32_t deviceInputs = inputStreamCount(outputDevice);
    std::vector<std::uint32_t> channels;
    for (const auto deadline = std::chrono::steady_clock::now() + TAP_STREAM_WAIT;;
         std::this_thread::sleep_for(TAP_STREAM_LOOK)) {
        channels = inputStreamChannels(aggregateID);
        inputStreams = channels.empty() ? inputStreamCount(aggregateID) : static_cast<std::uint32_t>(channels.size());
        if (tapStreamListed(inputStreams, deviceInputs)) break;
        if (std::chrono::steady_clock::now() >= deadline) throw CaptureError("tap stream", NO_TAP_STREAM);
    }
    tapStream = channels.empty() ? inputStreams - 1 : chooseTapStream(channels, deviceInputs, tapFormat.mChannelsPerFrame);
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
    return {{"name", TAP_AGGREGATE_NAME},
            {"uid", tapAggregateUID(::getpid(), devicesMade)},
            {"master", outputUID},
            {"private", true},
            {"stacked", false},
            // Off: with it on, starting the device waits until a tapped process plays, and a
            // capture on a quiet machine would not start in time.
            {"tapautostart", false},
            {"subdevices", json::array({{{"uid", outputUID}}})},
            {"taps", json::array({{{"drift", true}, {"uid", tapUID}}})}};
}

void SystemAudioTapCapture::startDevice() {
    const std::weak_ptr<SystemAudioTapCapture> weakSelf = weak_from_this();
    // Each device's block knows which device it serves and where its tap's stream is: nothing
    // that a later device changes is read on the IO thread.
    const std::uint32_t device = devicesMade;
    const std::uint32_t stream = tapStream;
    hw::AudioDeviceIOBlock block = [weakSelf, device, stream](const hw::AudioTimeStamp*, const hw::AudioBufferList* inputData,
                                                              const hw::AudioTimeStamp* inputTime, hw::AudioBufferList*,
                                                              const hw::AudioTimeStamp*) {
        if (const std::shared_ptr<SystemAudioTapCapture> self = weakSelf.lock()) {
            self->handleInput(inputData, inputTime, device, stream);
        }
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
        used[tapStream] = true;
        const hw::OSStatus refused = hw::AudioDeviceSetInputStreamUsage(aggregateID, *ioProcID, used);
        if (refused != hw::kAudioHardwareNoError) output->writeLine(protocol::streamUsageRefusedLine(refused));
    }
    deviceStartedAt = hw::uptimeNanoseconds();
    const hw::OSStatus started = hw::AudioDeviceStart(aggregateID, *ioProcID);
    if (started != hw::kAudioHardwareNoError) throw tapError("device start", started);
}

CaptureError SystemAudioTapCapture::tapError(const std::string& step, hw::OSStatus status) {
    return CaptureError(step, static_cast<std::int64_t>(status));
}

void SystemAudioTapCapture::configureAudioProcessing(const hw::AudioStreamBasicDescription& format) {
    pipeline.emplace(format.mSampleRate, static_cast<std::int64_t>(format.mChannelsPerFrame), handover, options.clockLines);
    ring = ringForTap(format.mSampleRate, format.mChannelsPerFrame, options.backlogMilliseconds / 1000.0);
}

void SystemAudioTapCapture::handleInput(const hw::AudioBufferList* inputData, const hw::AudioTimeStamp* inputTime,
                                        std::uint32_t device, std::uint32_t stream) {
    const hw::AudioBuffer* buffer = tapStreamBuffer(inputData, stream);
    if (buffer == nullptr) return;
    // The buffer's own channel count, not the one the tap had at the start: a tap's format can change.
    const bool sampleTimeValid = inputTime != nullptr && (inputTime->mFlags & hw::kAudioTimeStampSampleTimeValid) != 0;
    // When it arrived, for the capture's thread to know when the next is due. Both systems hand
    // their clocks to processes in shared memory (Linux's vDSO, macOS's commpage): no system call.
    const std::uint64_t arrived = hw::uptimeNanoseconds();
    lastArrival.store(arrived, std::memory_order_relaxed);
    const double frames = static_cast<double>(buffer->mDataByteSize / sizeof(float)) /
                          static_cast<double>(std::max<std::uint32_t>(buffer->mNumberChannels, 1));
    const double seconds = tapFormat.mSampleRate > 0.0 ? frames / tapFormat.mSampleRate : 0.0;
    lastBufferNanoseconds.store(seconds > 0.0 && seconds < 60.0 ? static_cast<std::uint64_t>(seconds * 1e9) : 0,
                                std::memory_order_relaxed);
    ring->push(static_cast<const float*>(buffer->mData), buffer->mDataByteSize / sizeof(float), buffer->mNumberChannels,
               captureTime(inputTime, arrived), arrived,
               sampleTimeValid ? std::optional<double>(inputTime->mSampleTime) : std::nullopt, device);
    if (ioWrites && takerWrites.load(std::memory_order_acquire) == 0) writeOnIoThread();
}

void SystemAudioTapCapture::takeBuffers() {
    while (taking) {
        if (ioWrites) {
            if (takerWrites.load(std::memory_order_acquire) == 0) {
                // The IO thread writes; this thread sleeps until it hands the writing over (its
                // reader fell behind) or the capture ends.
                takerWrites.wait(0, std::memory_order_acquire);
                continue;
            }
            // Waiting for the reader, and first for what the IO thread could not write.
            handover.setWaiting(true);
        }
        std::this_thread::sleep_for(took.schedule.wait(hw::uptimeNanoseconds()));
        takeAvailable();
        if (ioWrites) {
            // All written: the IO thread writes again from its next buffer on (what came
            // meanwhile waits in the ring for it).
            handover.setWaiting(false);
            takerWrites.store(0, std::memory_order_release);
        }
    }
}

void SystemAudioTapCapture::writeOnIoThread() {
    takeAvailable();
    if (handover.caughtUp()) return;
    // The reader is behind, or a line waits: the capture's thread takes over, so that the IO
    // thread never waits for either stream.
    takerWrites.store(1, std::memory_order_release);
    takerWrites.notify_one();
}

void SystemAudioTapCapture::takeAvailable() {
    ring->take(
        [&](const RingBuffer& buffer) {
            if (took.lastDevice && *took.lastDevice != buffer.device) {
                // The first buffer of a device made again: the stretch between the two devices'
                // buffers, on the clock, is silence.
                const double gap = (static_cast<double>(buffer.atNanoseconds) - static_cast<double>(took.lastAt)) / 1e9 - took.lastSeconds;
                if (gap > MAX_SILENCE_FILL_SECONDS) handover.writeLine(protocol::droppedLine(gap));
                pipeline->giveSilence(gap <= MAX_SILENCE_FILL_SECONDS ? gap : 0.0);
            }
            const auto channels = static_cast<std::size_t>(std::max<std::int64_t>(
                buffer.channels > 0 ? buffer.channels : pipeline->channels(), 1));
            // Its age now: the previous buffer's write may have waited for the host. Once one
            // buffer is too old for the bound, the capture drops until one is young enough.
            const std::uint64_t now = hw::uptimeNanoseconds();
            const std::uint64_t age = now > buffer.arrivedNanoseconds ? now - buffer.arrivedNanoseconds : 0;
            took.dropping = age > (took.dropping ? took.resume : took.keep);
            if (took.dropping) {
                pipeline->dropOld(static_cast<std::int64_t>(buffer.samples.size() / channels));
            } else {
                pipeline->handleBuffer(buffer.samples.data(), static_cast<std::int64_t>(buffer.samples.size()),
                                       buffer.atNanoseconds, buffer.channels, buffer.sampleTime);
            }
            const double rate = pipeline->sourceRate();
            const auto frames = static_cast<double>(buffer.samples.size()) / static_cast<double>(channels);
            took.lastDevice = buffer.device;
            took.lastAt = buffer.atNanoseconds;
            took.lastSeconds = rate > 0.0 ? frames / rate : 0.0;
            took.schedule.taken(buffer.arrivedNanoseconds, took.lastSeconds);
        },
        [this](std::uint64_t lost) {
            // Found as audio is taken again after a stall: written over in the ring, it is
            // reported with what the bound drops after it, in one line.
            const auto channels = std::max<std::int64_t>(pipeline->channels(), 1);
            pipeline->dropOld(static_cast<std::int64_t>(lost) / channels);
        });
}

}  // namespace zentavo::mic
