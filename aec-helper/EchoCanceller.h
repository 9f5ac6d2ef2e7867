#pragma once
// The audio processing module as the filter uses it: echo canceller and high-pass filter on,
// 10 ms mono 16 kHz frames processed in place, and the statistics line every 500th near-end frame.

#include <cstdint>
#include <cstdio>
#include <optional>

#include "ClockDriftCompensator.h"
#include "EchoPathChangeDetector.h"
#include "zentavo/protocol/Audio.h"
#include "zentavo/protocol/FilterLines.h"
#include "FilterTuning.h"
#include "WebRtcApm.h"

namespace zentavo::aec {

// The configuration the filter applies: a default Config with the high-pass filter and the echo
// canceller switched on.
webrtc::AudioProcessing::Config filterConfig();

// Owns the module for the life of the stream. Move-only: a copy would share the module and its
// frame count. Single-threaded: the module must not be called from two threads at once. Samples
// that are not finite numbers reach the module as silence, in both directions.
class EchoCanceller {
public:
    // Creates the module and applies filterConfig(); absent if the library gives no module. A
    // tuning other than the default gives the module its echo canceller configured for it; the
    // caller passes only what tuningFromEnvironment() accepted for this build.
    static std::optional<EchoCanceller> create(int delayHintMs, const FilterTuning& tuning = {});

    EchoCanceller(EchoCanceller&&) noexcept = default;
    EchoCanceller& operator=(EchoCanceller&&) noexcept = default;
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    // Runs one far-end (render) frame through the module (after the clock-drift compensator, when
    // there is one); returns the module's status.
    int processFarEnd(protocol::Frame& frame);

    // Sets the delay hint, runs one near-end (capture) frame through the module in place and, on
    // every 500th frame processed without error, writes the statistics line to `statisticsOut`.
    // Returns the module's status; a failed frame is not counted.
    int processNearEnd(protocol::Frame& frame, std::FILE* statisticsOut);

    protocol::FilterStatistics statistics();

    // How often the echo path was found to have changed under the module (duplex only).
    std::int64_t echoPathChanges() const { return pathChangesSeen; }

private:
    EchoCanceller(apm::ModuleHandle module, apm::ModuleHandle waiting, int delayHintMs, const FilterTuning& tuning);

    // A new module on the compensator's new timing, and the one adapted so far kept on the timing
    // before; a status other than 0 when the library gives no module or one rejects a frame.
    int startModuleAfterJump();

    apm::ModuleHandle module;
    FilterTuning tuning;  // what a module started after a jump is configured with
    // Brings the far end onto the microphone's clock before the module sees it; absent in the
    // default, whose module sees exactly the frames it is given.
    std::optional<ClockDriftCompensator> drift;
    // After a jump of the compensator's far-end delay: the module adapted to the timing before,
    // which goes on with it and gives the output until the new one (`module`) has converged.
    apm::ModuleHandle outgoing;
    std::int64_t jumpsSeen = 0;
    int framesSinceJump = 0;
    protocol::Frame farEndBefore{}, outgoingFrame{};
    // Until the far end's delay is placed (duplex, the first ClockDriftCompensator::
    // MOST_FRAMES_UNPLACED frames at most): a module that is given the microphone with a silent
    // far end, as a canceller that waits for the placement has them. At the placement it becomes
    // the module on the new timing, so that from there on it cancels as such a canceller does
    // (its figures in bench/RESULTS.md) while the one that had the far end at its own timing
    // gives the output. It runs beside `module` for those first seconds rather than catching up
    // at the placement, which would be up to 300 frames' work inside one frame's time.
    apm::ModuleHandle waiting;
    protocol::Frame waitingFrame{};
    // Duplex: watches `module`'s linear filter for a change of the echo path (see
    // EchoPathChangeDetector) and, at one, tells the module that the echo path's gain changed
    // (through the analog level it is given, which nothing else reads here). The module then
    // forgets how much echo its linear filter removed, so its suppressor takes the echo that no
    // longer fits the filter for echo instead of for near-end talk, until the filter has
    // fitted the new path. Started again with each new `module`.
    struct PathWatch {
        ModuleCaptureReplica replica;
        EchoPathChangeDetector detector;
        protocol::Frame microphone{}, seen{}, linearOutput{};
    };
    std::optional<PathWatch> pathWatch;
    std::size_t captureAlignmentSamples = 0;
    int analogLevel = 0;
    std::int64_t pathChangesSeen = 0;
    void watchModule();
    void watchPath();
    webrtc::StreamConfig streamConfig;
    int delayHintMs;
    // Wide enough that it never overflows, however long a stream runs.
    std::int64_t nearEndFrames = 0;
};

}  // namespace zentavo::aec
