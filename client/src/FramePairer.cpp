/*
 * Lines up two streams of audio frames by their capture times, giving for each near-end frame the
 * far-end samples that belong to it. Far-end frames are flattened into one run of samples in which
 * only the front's time is stored, while near-end frames wait whole in a queue. Pairing takes the
 * oldest near frame, cuts the matching stretch out of the far run and puts silence where there is
 * none. Callers push both sides and then ask for pairs until none comes back. Nothing here locks,
 * so calls from several threads must be serialised outside.
 */
#include "zentavo/client/FramePairer.h"

#include <algorithm>
#include <string>

#include "SampleTimes.h"

namespace zentavo::client {

namespace {

// Coarser durations convert on the way in, so 10 ms arrives here as 10000000.
std::int64_t nanosecondsOf(std::chrono::nanoseconds duration) { return static_cast<std::int64_t>(duration.count()); }

}  // namespace

Result<FramePairer> FramePairer::create(PairerOptions options) {
    if (options.farLead < std::chrono::microseconds(0) || options.farLead > MAX_FAR_LEAD) {
        return Error{Error::Kind::Misuse,
                     "a far-end lead of " + std::to_string(options.farLead.count()) + " us (0 to " +
                         std::to_string(std::chrono::microseconds(MAX_FAR_LEAD).count()) + ")",
                     0, {}};
    }
    if (options.maxNearHold < std::chrono::milliseconds(10) || options.maxNearHold > MAX_NEAR_HOLD) {
        return Error{Error::Kind::Misuse,
                     "a near-end hold of " + std::to_string(options.maxNearHold.count()) + " ms (10 to " +
                         std::to_string(MAX_NEAR_HOLD.count()) + ")",
                     0, {}};
    }
    // A backlog shorter than the hold would trim far-end samples that a waiting near frame could
    // still need.
    if (options.maxFarBacklog < options.maxNearHold || options.maxFarBacklog > std::chrono::milliseconds(10000)) {
        return Error{Error::Kind::Misuse,
                     "a far-end backlog of " + std::to_string(options.maxFarBacklog.count()) +
                         " ms (the near-end hold to 10000)",
                     0, {}};
    }
    return FramePairer(options);
}

FramePairer::FramePairer(PairerOptions options) : settings(options) {}

// Moves the start time along with the front, so that sample i stays at the start plus i sample
// lengths. Silence put in for a gap is not counted as dropped, as it was never captured.
void FramePairer::dropFarFront(std::size_t count, bool counted) {
    count = std::min(count, far.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (counted && !far.front().filled) ++tally.farSamplesDropped;
        far.pop_front();
    }
    farStartNanoseconds += count * NANOSECONDS_PER_SAMPLE;
}

void FramePairer::pushFarEnd(const Frame& frame, std::uint64_t nanoseconds) {
    std::size_t skip = 0;  // samples at the frame's front that are already held
    if (!farKnown) {
        farKnown = true;
        farStartNanoseconds = nanoseconds;
    } else {
        // The time at which the next far-end sample is due if the stream has no break.
        const std::uint64_t expected = farStartNanoseconds + far.size() * NANOSECONDS_PER_SAMPLE;
        const std::int64_t late = signedDifference(nanoseconds, expected);
        const std::int64_t tolerance = nanosecondsOf(PAIRING_TOLERANCE);
        const std::int64_t backlog = nanosecondsOf(settings.maxFarBacklog);
        if (late > tolerance && late <= backlog) {
            // Far end that never came (the capture dropped it, or its device stalled): silence,
            // so that what follows keeps its place in time.
            const std::int64_t missing = samplesIn(late);
            // The silence is marked as filled, so pairs using it report it as missing far end.
            for (std::int64_t i = 0; i < missing; ++i) far.push_back({0.0f, true});
        } else if (late < -tolerance && samplesIn(-late) <= static_cast<std::int64_t>(FRAME_SAMPLES)) {
            // An overlap of at most one frame keeps the samples already held and skips the same
            // stretch of the new frame: 40 samples early means its first 40 are left out.
            skip = static_cast<std::size_t>(samplesIn(-late));
            tally.farSamplesDropped += skip;
        } else if (late > tolerance || late < -tolerance) {
            // A jump no gap explains: the far end starts anew at this frame.
            dropFarFront(far.size(), true);
            // Must follow the drop, which itself moves the start time.
            farStartNanoseconds = nanoseconds;
            ++tally.realignments;
        }
    }
    for (std::size_t i = skip; i < frame.size(); ++i) far.push_back({frame[i], false});
    const std::size_t kept = static_cast<std::size_t>(samplesIn(nanosecondsOf(settings.maxFarBacklog)));
    // The oldest samples go first, which bounds the run even when no near end comes.
    if (far.size() > kept) dropFarFront(far.size() - kept, true);
}

void FramePairer::pushNearEnd(const Frame& frame, std::uint64_t nanoseconds) {
    near.push_back({frame, nanoseconds});
    // A stamp that goes backwards does not lower the newest time, which measures how long frames
    // have waited.
    if (!newestNearNanoseconds || signedDifference(nanoseconds, *newestNearNanoseconds) > 0) newestNearNanoseconds = nanoseconds;
}

std::optional<FramePair> FramePairer::nextPair() {
    if (near.empty()) return std::nullopt;
    const NearFrame& next = near.front();
    const std::int64_t tolerance = nanosecondsOf(PAIRING_TOLERANCE);
    const bool continuous =
        previousNearNanoseconds &&
        std::abs(signedDifference(next.nanoseconds, *previousNearNanoseconds + FRAME_NANOSECONDS)) <= tolerance;
    // The far end's time for this near frame: where the last pair left off when the microphone
    // went on without a break, so that jitter in its times never cuts the far end.
    const std::uint64_t farTime =
        continuous ? nextFarNanoseconds : next.nanoseconds + static_cast<std::uint64_t>(nanosecondsOf(settings.farLead));
    // Waiting is measured in near-end stamps, not by a clock: a frame lacking far end is released
    // only once a later one is far enough ahead.
    const bool heldLongEnough = signedDifference(*newestNearNanoseconds, next.nanoseconds) >= nanosecondsOf(settings.maxNearHold);
    // Negative when the frame begins before the held far end: at -5 its first 5 samples become
    // silence.
    const std::int64_t first = farKnown ? samplesIn(signedDifference(farTime, farStartNanoseconds)) : 0;
    const std::int64_t held = static_cast<std::int64_t>(far.size());
    const bool farCame = farKnown && first + static_cast<std::int64_t>(FRAME_SAMPLES) <= held;
    if (!farCame && !heldLongEnough) return std::nullopt;

    FramePair pair;
    pair.nearEnd = next.samples;
    pair.nearNanoseconds = next.nanoseconds;
    pair.offsetNanoseconds = signedDifference(farTime, next.nanoseconds);
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
        const std::int64_t at = first + static_cast<std::int64_t>(i);
        if (farKnown && at >= 0 && at < held) {
            const FarSample& sample = far[static_cast<std::size_t>(at)];
            pair.farEnd[i] = sample.value;
            if (sample.filled) ++pair.farSamplesFilled;
        } else {
            pair.farEnd[i] = 0.0f;
            ++pair.farSamplesFilled;
        }
    }
    if (farKnown) {
        const std::int64_t end = first + static_cast<std::int64_t>(FRAME_SAMPLES);
        // Clamping keeps both counts within the run. With 100 held and a frame beginning at 120,
        // skipped is 100 and used is 0.
        const std::size_t skipped = static_cast<std::size_t>(std::clamp<std::int64_t>(first, 0, held));
        const std::size_t used = static_cast<std::size_t>(std::clamp<std::int64_t>(end, 0, held)) - skipped;
        // Far end before the first pair is the capture's head start, not a loss.
        dropFarFront(skipped, tally.pairs > 0);
        dropFarFront(used, false);
    }
    if (previousNearNanoseconds && !continuous) ++tally.realignments;
    // Stored as stamped, while the far position advances by exactly one frame, so a near frame
    // stamped 3 us late within the tolerance shows up as an offset 3 us smaller.
    previousNearNanoseconds = next.nanoseconds;
    nextFarNanoseconds = farTime + FRAME_NANOSECONDS;
    // Ends the life of what next refers to, so it comes after the last use.
    near.pop_front();
    ++tally.pairs;
    tally.farSamplesFilled += pair.farSamplesFilled;
    tally.lastOffsetNanoseconds = pair.offsetNanoseconds;
    return pair;
}

PairerCounts FramePairer::counts() const {
    PairerCounts counts = tally;
    // Filled in on the copy, from the queue as it is now.
    counts.nearFramesHeld = near.size();
    return counts;
}

}  // namespace zentavo::client
