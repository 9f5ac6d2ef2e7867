#pragma once
// Captures what every other process plays: a mono process tap over all processes but the
// excluded ones, carried by a private aggregate device over the default output device, whose IO
// procedure streams the tapped audio as mono 16 kHz floats on standard output.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "AudioHardware.h"
#include "InputSampleRateDetector.h"
#include "MonoResampler.h"

namespace zentavo::mic {

inline constexpr char TAP_NAME[] = "Zentavo Incoming Tap";
inline constexpr char TAP_AGGREGATE_NAME[] = "Zentavo Tap";
inline constexpr char TAP_AGGREGATE_UID[] = "com.zentavo.tap";
inline constexpr char TAP_QUEUE_LABEL[] = "com.zentavo.tap.io";
inline constexpr std::size_t FLUSH_THRESHOLD_SAMPLES = 160;  // 10 ms of output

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

// The UID of the current default output device, if there is one and it can be read.
std::optional<std::string> defaultOutputDeviceUID();

class SystemAudioTapCapture : public std::enable_shared_from_this<SystemAudioTapCapture> {
public:
    // Samples go to `out`, messages to `err`. Must be owned by a std::shared_ptr before start():
    // the IO block holds the capture only weakly.
    explicit SystemAudioTapCapture(std::FILE* out = stdout, std::FILE* err = stderr);

    // Builds the tap, the aggregate device and the IO procedure, and starts the device. Throws
    // CaptureError at the first step that fails; nothing created before is undone.
    void start(const std::vector<std::int32_t>& excludingPIDs, bool muteOriginal);

private:
    friend struct SystemAudioTapCaptureTestAccess;

    hw::CATapDescription createTapDescription(const std::vector<hw::AudioObjectID>& processes, bool muteOriginal) const;
    void createTap(const hw::CATapDescription& description);
    hw::AudioStreamBasicDescription readTapFormat();
    void configureAudioProcessing(const hw::AudioStreamBasicDescription& format);
    void createAggregate(const hw::CATapDescription& description);
    nlohmann::json buildAggregateDescription(const std::string& outputUID, const std::string& tapUID) const;
    void startDevice();
    static CaptureError tapError(const std::string& step, hw::OSStatus status);

    // The IO path, on ioQueue only.
    void handleInput(const hw::AudioBufferList* inputData);
    void updateSampleRate(std::int64_t frames);
    void flushPendingSamples();

    void writeLine(const std::string& line) const;

    hw::AudioObjectID tapID = hw::kAudioObjectUnknown;
    hw::AudioObjectID aggregateID = hw::kAudioObjectUnknown;
    std::optional<hw::AudioDeviceIOProcID> ioProcID;
    std::optional<MonoResampler> resampler;
    std::optional<InputSampleRateDetector> rateDetector;
    std::int64_t channelCount = 1;
    std::vector<float> pending;
    hw::DispatchQueue ioQueue;
    std::FILE* out;
    std::FILE* err;
};

}  // namespace zentavo::mic
