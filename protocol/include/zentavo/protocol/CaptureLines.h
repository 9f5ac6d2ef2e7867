#pragma once
// The lines `ZentavoMicHelper capture-incoming` writes to standard error, each writer beside its
// parser: the exclusion count, the tap format and "started" at the start, rate changes and a
// silence notice while it runs, and the "error: " line of a capture that cannot start or go on.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zentavo/protocol/Environment.h"
#include "zentavo/protocol/FilterLines.h"

namespace zentavo::protocol {

inline constexpr std::string_view ERROR_PREFIX = "error: ";
inline constexpr std::string_view NO_PROCESS_TAPS_LINE = "error: requires macOS 14.2+\n";
// How long the tap must have delivered nothing but exact zeros before the silence notice.
inline constexpr double SILENCE_NOTICE_SECONDS = 10.0;
inline constexpr std::string_view SILENCE_LINE =
    "silence: the tap has delivered only exact zeros for 10 s; nothing plays, or (on macOS) the host may lack the "
    "permission to record system audio\n";

// A rate in hertz as the lines write it: the shortest decimal without an exponent that reads
// back to the same double, with ".0" kept on whole numbers (48000.0, 44099.5, 192000.0). Values
// that are not finite read "nan", "inf" or "-inf".
std::string formatRate(double hertz);

// "excluding 1 of 3 pids (rest have no audio objects), mute=true\n"
std::string excludingLine(std::size_t processObjects, std::size_t pids, bool mute);
// "tap format: 48000.0 Hz, 2 ch\n"
std::string tapFormatLine(double rateHz, std::uint32_t channels);
// "capture sample rate changed: 44100.0 Hz\n"
std::string rateChangedLine(double rateHz);
// "error: " + description + "\n"
std::string errorLine(std::string_view description);
// When the aggregate's stream taken as the tap's does not have the tap's format (the capture goes
// on with it): "tap stream: stream 2 of the aggregate is 44100.0 Hz, 2 ch; the tap is 48000.0 Hz, 1 ch\n".
// A rate or channel count the platform did not report reads "unknown".
std::string tapStreamMismatchLine(std::uint32_t stream, std::optional<double> streamRateHz,
                                  std::optional<std::uint32_t> streamChannels, double tapRateHz,
                                  std::uint32_t tapChannels);
// When the host that named itself in HOST_PID_VARIABLE is no longer the capture's parent (it
// ended, or the variable named another process), just before the capture ends with status 0:
// "host gone: process 4242 is no longer this capture's parent; the capture ends\n".
std::string hostGoneLine(std::int64_t host);
// When the platform refuses to leave the output device's own inputs unused:
// "stream usage refused: 560947818; the output device's own inputs may be opened too\n".
std::string streamUsageRefusedLine(std::int32_t status);
// When a listed process that had no audio object at the start cannot be left out once it gains
// one (the platform refused to report new processes or to change the tap), once per refusal:
// "late exclusion failed: 1937010544; a listed process that starts playing later may be heard\n".
std::string lateExclusionFailedLine(std::int32_t status);
// When the capture's reader has taken audio again after falling behind by more than the capture
// holds (about 2 s), once per such stall: how much of the oldest audio was dropped. Also when the
// device went through 0.1 s or more that never reached the capture (its process was stopped).
// "dropped: 3.250 s of audio that the reader did not take in time\n".
std::string droppedLine(double seconds);
// When the capture made its device again and carries on (the output continuous across it, the
// time it took given as silence): over which output device, and why:
// "device rebuilt: over BuiltInSpeakerDevice, because the default output changed\n".
std::string deviceRebuiltLine(std::string_view outputUID, std::string_view reason);
// With CAPTURE_CLOCK_VARIABLE set to "1": the output sample `sample` (counted from the first
// sample on standard output, 0) was captured at `nanoseconds` on the system's monotonic clock
// (CLOCK_MONOTONIC on Linux, the host time base on macOS, in nanoseconds). Written when the
// capture starts streaming, about once a second, and after every gap, drop or rebuild:
// "clock: sample 16000 at 123456789012345 ns\n".
std::string clockLine(std::uint64_t sample, std::uint64_t nanoseconds);

// What a line of the capture's standard error says.
struct CaptureLine {
    enum class Kind {
        Excluding,    // "excluding N of M pids (rest have no audio objects), mute=..."
        TapFormat,    // "tap format: 48000.0 Hz, 2 ch"
        Started,      // "started"
        RateChanged,  // "capture sample rate changed: 44100.0 Hz"
        Silence,      // the silence notice
        Error,        // "error: ..."
        Dropped,      // "dropped: 3.250 s of audio ..."
        DeviceRebuilt,  // "device rebuilt: over UID, because REASON"
        Clock,        // "clock: sample N at T ns"
        Other,        // anything else (hosts pass over lines they do not know)
    };

    Kind kind = Kind::Other;
    std::string line;                  // as written, without its newline
    std::int64_t excludedObjects = 0;  // Excluding: processes left out
    std::int64_t requestedPids = 0;    // Excluding: process IDs given
    bool mute = false;                 // Excluding
    double rateHz = 0.0;               // TapFormat, RateChanged
    std::uint32_t channels = 0;        // TapFormat
    double seconds = 0.0;              // Dropped
    std::string outputUID;             // DeviceRebuilt
    std::string reason;                // DeviceRebuilt
    std::uint64_t sample = 0;          // Clock
    std::uint64_t nanoseconds = 0;     // Clock
};

// The newline may be there or not.
CaptureLine parseCaptureLine(std::string_view line);

// "Excluding", "TapFormat", ...: the kind's name.
const char* kindName(CaptureLine::Kind kind);

}  // namespace zentavo::protocol
