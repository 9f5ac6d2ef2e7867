// The frame pairer's C calls over FramePairer.

#include <algorithm>

#include "CInterfaceSupport.h"
#include "zentavo/client/FramePairer.h"

// Gives C code a handle on a FramePairer, which takes far-end and near-end frames with their times
// and gives back pairs. The caller pushes frames from both sides, then calls next until it answers
// ZENTAVO_NOT_READY. Frames are copied both ways, so no caller buffer is held after a call. Only
// creation fills an error record; the later calls report through their status alone.
struct zentavo_pairer {
    zentavo::client::FramePairer pairer;
};

namespace {

using namespace zentavo::client;
using namespace zentavo::client::c;

// Reads exactly ZENTAVO_FRAME_SAMPLES floats, so the caller's buffer must hold at least that many.
Frame frameOf(const float* samples) {
    Frame frame{};
    std::copy(samples, samples + ZENTAVO_FRAME_SAMPLES, frame.begin());
    return frame;
}

}  // namespace

extern "C" {

zentavo_status zentavo_pairer_new(const zentavo_pairer_options* given, zentavo_pairer** pairer, zentavo_error* error) {
    if (!pairer) return fail(error, ZENTAVO_MISUSE, "no place for the pairer handle");
    *pairer = nullptr;
    return guarded(error, [&] {
        const zentavo_pairer_options defaults{};
        const zentavo_pairer_options& options = given ? *given : defaults;
        PairerOptions chosen;
        // Zero keeps the pairer's default for each of these three options, so an explicit 0 cannot
        // be asked for. Other values, negative ones included, go to create, whose refusal is
        // returned as an error.
        if (options.far_lead_us != 0) chosen.farLead = std::chrono::microseconds(options.far_lead_us);
        if (options.max_near_hold_ms != 0) chosen.maxNearHold = std::chrono::milliseconds(options.max_near_hold_ms);
        if (options.max_far_backlog_ms != 0) chosen.maxFarBacklog = std::chrono::milliseconds(options.max_far_backlog_ms);
        Result<FramePairer> made = FramePairer::create(chosen);
        if (!made) return fail(error, made.error());
        *pairer = new zentavo_pairer{std::move(*made)};
        return succeed(error);
    });
}

zentavo_status zentavo_pairer_push_far_end(zentavo_pairer* pairer, const float* farEnd, uint64_t timeNs) {
    if (!pairer || !farEnd) return ZENTAVO_MISUSE;
    // With no error record to fill, the push does not use guarded; it catches everything itself
    // and reports only ZENTAVO_HELPER_FAILED.
    try {
        pairer->pairer.pushFarEnd(frameOf(farEnd), timeNs);
        return ZENTAVO_OK;
    } catch (...) {
        return ZENTAVO_HELPER_FAILED;
    }
}

zentavo_status zentavo_pairer_push_near_end(zentavo_pairer* pairer, const float* nearEnd, uint64_t timeNs) {
    if (!pairer || !nearEnd) return ZENTAVO_MISUSE;
    try {
        pairer->pairer.pushNearEnd(frameOf(nearEnd), timeNs);
        return ZENTAVO_OK;
    } catch (...) {
        return ZENTAVO_HELPER_FAILED;
    }
}

zentavo_status zentavo_pairer_next(zentavo_pairer* pairer, zentavo_pair* pair) {
    if (!pairer || !pair) return ZENTAVO_MISUSE;
    const std::optional<FramePair> next = pairer->pairer.nextPair();
    // Not a failure: no pair can be given yet, and the caller's pair is left unwritten.
    if (!next) return ZENTAVO_NOT_READY;
    std::copy(next->farEnd.begin(), next->farEnd.end(), pair->far_end);
    std::copy(next->nearEnd.begin(), next->nearEnd.end(), pair->near_end);
    pair->near_time_ns = next->nearNanoseconds;
    pair->offset_ns = next->offsetNanoseconds;
    // This count belongs to the one pair, while the statistics call takes its figure from the
    // pairer's own counts.
    pair->far_samples_filled = next->farSamplesFilled;
    return ZENTAVO_OK;
}

zentavo_status zentavo_pairer_get_statistics(const zentavo_pairer* pairer, zentavo_pairer_statistics* statistics) {
    if (!pairer || !statistics) return ZENTAVO_MISUSE;
    const PairerCounts counts = pairer->pairer.counts();
    *statistics = zentavo_pairer_statistics{};
    statistics->pairs = counts.pairs;
    statistics->far_samples_filled = counts.farSamplesFilled;
    statistics->far_samples_dropped = counts.farSamplesDropped;
    statistics->realignments = counts.realignments;
    statistics->near_frames_held = counts.nearFramesHeld;
    statistics->last_offset_ns = counts.lastOffsetNanoseconds;
    return ZENTAVO_OK;
}

// Deleting null does nothing, so a handle left null by a failed zentavo_pairer_new can be passed
// here.
void zentavo_pairer_free(zentavo_pairer* pairer) { delete pairer; }

}  // extern "C"
