// The echo filter's C calls over EchoFilterSession.

#include <algorithm>

#include "CInterfaceSupport.h"
#include "zentavo/client/EchoFilterSession.h"

// Wraps one echo filter session in a handle that C code can hold, from start to free. A caller
// either exchanges frames in step through process, or sends far and near frames separately and
// collects the cleaned ones through receive. Samples go in as views of the caller's buffers and
// come back as copies, written only on success. Ending or stopping the session leaves the handle
// allocated, so statistics and the final free still have something to work on; free must come
// last.
struct zentavo_filter {
    zentavo::client::EchoFilterSession session;
};

namespace {

using namespace zentavo::client;
using namespace zentavo::client::c;

constexpr const char* NO_FRAME = "a handle or frame is missing";

// A view, not a copy: the pointer must lead to ZENTAVO_FRAME_SAMPLES readable floats that stay in
// place for the whole call. The length cannot be checked here.
std::span<const float> frameOf(const float* samples) { return {samples, ZENTAVO_FRAME_SAMPLES}; }

}  // namespace

extern "C" {

zentavo_status zentavo_filter_start(const zentavo_filter_options* given, zentavo_filter** filter, zentavo_error* error) {
    if (!filter) return fail(error, ZENTAVO_MISUSE, "no place for the filter handle");
    *filter = nullptr;
    // The handle was set to null just before, so after any failure below the caller holds null,
    // which free accepts, and not a stale pointer.
    return guarded(error, [&] {
        const zentavo_filter_options defaults{};
        // Null options are read as an all-zero record, and the code below treats zero or null
        // fields as "keep the default", so both routes give the same session.
        const zentavo_filter_options& options = given ? *given : defaults;
        CallOptions read;
        if (const std::optional<std::string> misuse = readOptions(&options.helper, read)) return fail(error, ZENTAVO_MISUSE, *misuse);
        if (options.delay_ms < 0) return fail(error, ZENTAVO_MISUSE, "a negative delay hint (0 is the helper's default)");
        FilterOptions session;
        session.helperPath = read.helperPath;
        session.environment = read.environment;
        // Timeouts are assigned only when the caller gave them; otherwise the values FilterOptions
        // starts with stay in force.
        if (read.startTimeout) session.startTimeout = *read.startTimeout;
        if (read.replyTimeout) session.replyTimeout = *read.replyTimeout;
        session.cancel = read.cancel;
        if (options.delay_ms > 0) session.delayMs = options.delay_ms;
        if (options.profile) session.profile = std::string(options.profile);
        // Unlike delay_ms, a negative value is not refused here but passed on to the session's
        // start; only 0 means unset.
        if (options.capture_delay_ms != 0) session.captureDelayMs = options.capture_delay_ms;
        auto started = EchoFilterSession::start(std::move(session));
        if (!started) return fail(error, started.error());
        *filter = new zentavo_filter{std::move(*started)};
        return succeed(error);
    });
}

zentavo_status zentavo_filter_process(zentavo_filter* filter, const float* farEnd, const float* nearEnd, float* cleaned,
                                      zentavo_error* error) {
    if (!filter || !farEnd || !nearEnd || !cleaned) return fail(error, ZENTAVO_MISUSE, NO_FRAME);
    return guarded(error, [&] {
        const Result<Frame> frame = filter->session.process(frameOf(farEnd), frameOf(nearEnd));
        if (!frame) return fail(error, frame.error());
        // The output is filled after process has returned, so cleaned may be the same buffer as
        // farEnd or nearEnd.
        std::copy(frame->begin(), frame->end(), cleaned);
        return succeed(error);
    });
}

zentavo_status zentavo_filter_send_far_end(zentavo_filter* filter, const float* farEnd, zentavo_error* error) {
    if (!filter || !farEnd) return fail(error, ZENTAVO_MISUSE, NO_FRAME);
    return guarded(error, [&] {
        const Result<> sent = filter->session.sendFarEnd(frameOf(farEnd));
        return sent ? succeed(error) : fail(error, sent.error());
    });
}

zentavo_status zentavo_filter_send_near_end(zentavo_filter* filter, const float* nearEnd, zentavo_error* error) {
    if (!filter || !nearEnd) return fail(error, ZENTAVO_MISUSE, NO_FRAME);
    return guarded(error, [&] {
        const Result<> sent = filter->session.sendNearEnd(frameOf(nearEnd));
        return sent ? succeed(error) : fail(error, sent.error());
    });
}

zentavo_status zentavo_filter_receive(zentavo_filter* filter, float* cleaned, int timeoutMs, zentavo_error* error) {
    if (!filter || !cleaned) return fail(error, ZENTAVO_MISUSE, NO_FRAME);
    return guarded(error, [&] {
        // A zero timeout polls: having no frame yet is reported as ZENTAVO_NOT_READY, apart from
        // real failures, and cleaned is left untouched.
        if (timeoutMs == 0) {
            const Result<std::optional<Frame>> ready = filter->session.tryReceiveCleaned();
            if (!ready) return fail(error, ready.error());
            if (!*ready) return fail(error, ZENTAVO_NOT_READY, "no cleaned frame has come yet");
            std::copy((*ready)->begin(), (*ready)->end(), cleaned);
            return succeed(error);
        }
        // A positive timeout, say 20, gives a deadline 20 ms from now. A negative one gives no
        // deadline, which selects the overload that applies the session's own limit.
        const std::optional<Clock::time_point> deadline = deadlineIn(timeoutMs);
        const Result<Frame> frame = deadline ? filter->session.receiveCleaned(*deadline) : filter->session.receiveCleaned();
        if (!frame) return fail(error, frame.error());
        std::copy(frame->begin(), frame->end(), cleaned);
        return succeed(error);
    });
}

zentavo_status zentavo_filter_get_statistics(const zentavo_filter* filter, zentavo_filter_statistics* statistics) {
    if (!filter || !statistics) return ZENTAVO_MISUSE;
    *statistics = zentavo_filter_statistics{};
    statistics->lines = filter->session.statisticsLines();
    // Until a first statistics record exists, the fields set in this block stay zero. Afterwards
    // each has_ flag separates a measured 0 from a missing value: delay_ms 0 counts as a
    // measurement only when has_delay is set.
    if (const std::optional<FilterStatistics> latest = filter->session.lastStatistics()) {
        statistics->has_echo_return_loss = latest->echoReturnLossDb.has_value();
        statistics->echo_return_loss_db = latest->echoReturnLossDb.value_or(0.0);
        statistics->has_echo_return_loss_enhancement = latest->echoReturnLossEnhancementDb.has_value();
        statistics->echo_return_loss_enhancement_db = latest->echoReturnLossEnhancementDb.value_or(0.0);
        statistics->has_delay = latest->delayMs.has_value();
        statistics->delay_ms = latest->delayMs.value_or(0);
        statistics->has_residual_echo_likelihood = latest->residualEchoLikelihood.has_value();
        statistics->residual_echo_likelihood = latest->residualEchoLikelihood.value_or(0.0);
    }
    statistics->late_frames_dropped = filter->session.lateFramesDropped();
    statistics->frames_in_flight = filter->session.framesInFlight();
    return ZENTAVO_OK;
}

zentavo_status zentavo_filter_end(zentavo_filter* filter, int* exitCode, zentavo_error* error) {
    if (!filter) return fail(error, ZENTAVO_MISUSE, "no filter handle");
    return guarded(error, [&] {
        const Result<FilterEnding> ending = filter->session.end();
        if (!ending) return fail(error, ending.error());
        // A helper that did not exit with a code is reported as -1 while the call itself succeeds,
        // so the caller has to look at exitCode as well as the status.
        if (exitCode) *exitCode = ending->status.exited ? ending->status.code : -1;
        return succeed(error);
    });
}

// Stops the session but does not release the handle; zentavo_filter_free is still needed.
void zentavo_filter_stop(zentavo_filter* filter) {
    if (filter) filter->session.stop();
}

int zentavo_filter_pid(const zentavo_filter* filter) { return filter ? static_cast<int>(filter->session.pid()) : -1; }

void zentavo_filter_free(zentavo_filter* filter) { delete filter; }

}  // extern "C"
