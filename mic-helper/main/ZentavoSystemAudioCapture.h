#pragma once
// Captures what every other process plays: a mono process tap over all processes but the
// excluded ones, carried by a private aggregate device over the default output device, whose IO
// procedure streams the tapped audio as mono 16 kHz floats on standard output.
//
// Listed processes that have no audio object at the start (they have not played yet) are left out
// as soon as they gain one: the capture listens for changes of the process object list and gives
// the tap its description again with their objects added.
//
// Threads: start() and everything in it run on the main thread, and so does the listener of the
// process object list (from the main run loop). The platform then calls the IO
// block on ioQueue, a serial queue, one buffer at a time; the block reaches the pipeline, which
// was made before the IO procedure was registered and is touched by nothing else afterwards.
// The output (standard output and standard error for the command) is shared by both threads:
// the main thread writes start-up lines to it, the IO queue samples and rate-change lines.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "AudioHardware.h"
#include "CaptureOutput.h"
#include "CapturePipeline.h"

namespace zentavo::mic {

inline constexpr char TAP_NAME[] = "Zentavo Incoming Tap";
inline constexpr char TAP_AGGREGATE_NAME[] = "Zentavo Tap";
inline constexpr char TAP_AGGREGATE_UID[] = "com.zentavo.tap";
inline constexpr char TAP_QUEUE_LABEL[] = "com.zentavo.tap.io";

// The one error of the capture's start-up: which step failed and the status it gave.
class CaptureError : public std::runtime_error {
public:
    CaptureError(const std::string& step, std::int64_t code)
        : std::runtime_error(step + " failed: " + std::to_string(code)), errorCode(code) {}
    const char* domain() const { return "ZentavoMicHelper"; }
    std::int64_t code() const { return errorCode; }
    std::string description() const { return what(); }

private:
    std::int64_t errorCode;
};

// The platform's process object for a process ID; absent when it has none or is not running.
std::optional<hw::AudioObjectID> translatePIDToProcessObject(std::int32_t pid);

// The current default output device, if there is one.
std::optional<hw::AudioObjectID> defaultOutputDevice();

// Which of the aggregate's input streams is the tap's. The aggregate lists the inputs of the
// device it carries (`deviceInputStreams` of them) first and the tap's stream after them: of the
// streams past the device's own, the last whose channel count is the tap's (or is not reported),
// else the last stream of all. 0 for an empty list.
std::uint32_t chooseTapStream(const std::vector<std::uint32_t>& streamChannels, std::uint32_t deviceInputStreams,
                              std::uint32_t tapChannels);

// The tap's buffer in `list`: the one at `tapStream`, when the list has it and it holds data;
// null otherwise (or with no list).
const hw::AudioBuffer* tapStreamBuffer(const hw::AudioBufferList* list, std::uint32_t tapStream);

// When a buffer was captured, in nanoseconds of the uptime clock: its input time stamp when the
// platform gives a valid host time, else `handledAt` (when the IO block handles it).
std::uint64_t captureTime(const hw::AudioTimeStamp* inputTime, std::uint64_t handledAt);

class SystemAudioTapCapture : public std::enable_shared_from_this<SystemAudioTapCapture> {
public:
    // Samples and messages go to `output`. Must be owned by a std::shared_ptr before start():
    // the IO block holds the capture only weakly.
    explicit SystemAudioTapCapture(std::shared_ptr<CaptureOutput> output);

    // Builds the tap, the aggregate device and the IO procedure, and starts the device. Throws
    // CaptureError at the first step that fails; nothing created before is undone.
    void start(const std::vector<std::int32_t>& excludingPIDs, bool muteOriginal);
    // Ends the tap, if there is one, so that what it muted is heard again where it was heard
    // before; the process ends right after. On the main thread.
    void end();

private:
    hw::CATapDescription createTapDescription(const std::vector<hw::AudioObjectID>& processes, bool muteOriginal) const;
    void createTap(const hw::CATapDescription& description);
    hw::AudioStreamBasicDescription readTapFormat();
    void configureAudioProcessing(const hw::AudioStreamBasicDescription& format);
    void createAggregate(const hw::CATapDescription& description);
    void findTapStream(hw::AudioObjectID outputDevice);
    nlohmann::json buildAggregateDescription(const std::string& outputUID, const std::string& tapUID) const;
    void startDevice();
    // Listens for processes that gain audio objects, then looks once at once (a process may have
    // gained its object since the start).
    void followLateProcesses();
    // On the main thread: the waiting PIDs that have an audio object now join the tap's
    // excluded processes.
    void excludeLateProcesses();
    static CaptureError tapError(const std::string& step, hw::OSStatus status);

    // The IO block's work, on ioQueue only: the tap's buffer goes through the pipeline, timed by
    // its input time stamp.
    void handleInput(const hw::AudioBufferList* inputData, const hw::AudioTimeStamp* inputTime);

    hw::AudioObjectID tapID = hw::kAudioObjectUnknown;
    std::optional<hw::CATapDescription> tapDescription;
    std::vector<hw::AudioObjectID> excludedObjects;
    std::vector<std::int32_t> waitingPIDs;  // listed, without an audio object so far
    hw::AudioStreamBasicDescription tapFormat{};
    hw::AudioObjectID aggregateID = hw::kAudioObjectUnknown;
    // Which of the aggregate's input streams is the tap's: one after the inputs of the device it
    // carries (a headset's microphone, say), which the capture never reads.
    std::uint32_t tapStream = 0;
    std::uint32_t inputStreams = 0;
    std::optional<hw::AudioDeviceIOProcID> ioProcID;
    std::optional<CapturePipeline> pipeline;
    hw::DispatchQueue ioQueue;
    std::shared_ptr<CaptureOutput> output;
};

}  // namespace zentavo::mic
