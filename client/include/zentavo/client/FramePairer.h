#pragma once
// Pairs the far end with the microphone by their times: the host hands over each microphone
// frame with the monotonic time its first sample was captured at, and each far-end frame (from
// the capture, with its frame time) the same way; the pairer hands back (far end, near end)
// pairs of the same moment, in the microphone's order, ready for EchoFilterSession::process().
//
// The echo of a far-end sample reaches the microphone after the sample was played, never
// before, and the canceller only finds echo that follows its far end. Times carry errors (device
// latencies that no clock line sees), so the pairer holds the far end a little ahead: the near
// frame captured at t is paired with the far end that played from t + farLead. A far end whose
// times come up to farLead late is still given to the filter no later than its echo.
//
// The far end arrives later than the microphone (the capture's own latency): a near frame is
// held until its far end has come, at most maxNearHold (measured by the microphone's own times,
// so the pairer needs no clock of its own), after which it is paired with what there is and
// silence for the rest. Far end that no near frame asks for is dropped; far end that is missing
// (a gap, a drop in the capture, a stalled capture) is filled with silence; both are counted.
//
// Threads: none of its own; used from one thread (or guarded by the host).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "zentavo/client/Audio.h"
#include "zentavo/client/Result.h"

namespace zentavo::client {

// The longest lead and hold the pairer takes: more would only be latency.
inline constexpr std::chrono::milliseconds MAX_FAR_LEAD{100};
inline constexpr std::chrono::milliseconds MAX_NEAR_HOLD{2000};
// Times that differ from the running count by no more than this are taken as continuous: a
// clock's jitter is not a gap.
inline constexpr std::chrono::microseconds PAIRING_TOLERANCE{1000};

struct PairerOptions {
    std::chrono::microseconds farLead{5000};         // 0 to MAX_FAR_LEAD
    std::chrono::milliseconds maxNearHold{200};      // 10 ms to MAX_NEAR_HOLD
    std::chrono::milliseconds maxFarBacklog{2000};   // far end kept for near frames still to come; at least maxNearHold
};

struct FramePair {
    Frame farEnd{};
    Frame nearEnd{};
    std::uint64_t nearNanoseconds = 0;  // the near frame's time
    std::int64_t offsetNanoseconds = 0;  // the far end's time minus the near end's (farLead, give or take the tolerance)
    std::size_t farSamplesFilled = 0;    // samples of farEnd that are silence standing in for missing far end
};

struct PairerCounts {
    std::uint64_t pairs = 0;
    std::uint64_t farSamplesFilled = 0;   // silence given where the far end was missing
    std::uint64_t farSamplesDropped = 0;  // far end that no pair took (skipped, overlapping, or past the backlog)
    std::uint64_t realignments = 0;       // times the far end was found anew because a stream's times jumped
    std::size_t nearFramesHeld = 0;       // waiting for their far end now
    std::int64_t lastOffsetNanoseconds = 0;
};

class FramePairer {
public:
    // Misuse for options out of their ranges.
    static Result<FramePairer> create(PairerOptions options = {});

    // Frames of each stream in their order, each with the time of its first sample on the
    // monotonic clock the clock lines use (CLOCK_MONOTONIC on Linux, the host time on macOS).
    void pushFarEnd(const Frame& frame, std::uint64_t nanoseconds);
    void pushNearEnd(const Frame& frame, std::uint64_t nanoseconds);

    // The oldest near frame with its far end, once its far end has come (or it was held long
    // enough); none yet otherwise.
    std::optional<FramePair> nextPair();

    PairerCounts counts() const;
    const PairerOptions& options() const { return settings; }

private:
    explicit FramePairer(PairerOptions options);

    struct FarSample {
        float value;
        bool filled;  // silence standing in for far end that never came
    };
    struct NearFrame {
        Frame samples;
        std::uint64_t nanoseconds;
    };

    // Drops `count` samples from the front of the far end held, moving its start time on.
    void dropFarFront(std::size_t count, bool counted);

    PairerOptions settings;
    std::deque<FarSample> far;               // far end held, contiguous at SAMPLE_RATE_HZ
    std::uint64_t farStartNanoseconds = 0;   // the time of far.front(), while farKnown
    bool farKnown = false;                   // a far frame has come
    std::deque<NearFrame> near;
    std::optional<std::uint64_t> newestNearNanoseconds;
    // Where the previous pair ended, so that a near frame that follows it continuously takes the
    // far end that follows continuously.
    std::optional<std::uint64_t> previousNearNanoseconds;
    std::uint64_t nextFarNanoseconds = 0;
    PairerCounts tally;
};

}  // namespace zentavo::client
