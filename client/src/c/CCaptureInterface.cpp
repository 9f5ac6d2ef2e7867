// The incoming capture's C calls over IncomingCaptureSession. Its events wait in a queue of the
// handle's own for the host to take, so that no call of the host's code comes from the
// session's thread.

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

#include "CInterfaceSupport.h"
#include "zentavo/client/IncomingCaptureSession.h"

namespace {

using namespace zentavo::client;
using namespace zentavo::client::c;

// The events of a capture, newest last, at most ZENTAVO_MAX_QUEUED_EVENTS.
class EventQueue {
public:
    void push(const CaptureEvent& event) {
        std::lock_guard lock(mutex);
        if (events.size() == ZENTAVO_MAX_QUEUED_EVENTS) {
            events.pop_front();
            ++letGo;
        }
        events.push_back(event);
    }
    std::optional<CaptureEvent> pop() {
        std::lock_guard lock(mutex);
        if (events.empty()) return std::nullopt;
        CaptureEvent event = std::move(events.front());
        events.pop_front();
        return event;
    }
    std::uint64_t eventsLetGo() const {
        std::lock_guard lock(mutex);
        return letGo;
    }

private:
    mutable std::mutex mutex;
    std::deque<CaptureEvent> events;
    std::uint64_t letGo = 0;
};

zentavo_capture_event_kind kindOf(CaptureEvent::Kind kind) {
    switch (kind) {
        case CaptureEvent::Kind::Excluding: return ZENTAVO_EVENT_EXCLUDING;
        case CaptureEvent::Kind::TapFormat: return ZENTAVO_EVENT_TAP_FORMAT;
        case CaptureEvent::Kind::Started: return ZENTAVO_EVENT_STARTED;
        case CaptureEvent::Kind::RateChanged: return ZENTAVO_EVENT_RATE_CHANGED;
        case CaptureEvent::Kind::Silence: return ZENTAVO_EVENT_SILENCE;
        case CaptureEvent::Kind::Error: return ZENTAVO_EVENT_ERROR;
        case CaptureEvent::Kind::Dropped: return ZENTAVO_EVENT_DROPPED;
        case CaptureEvent::Kind::DeviceRebuilt: return ZENTAVO_EVENT_DEVICE_REBUILT;
        case CaptureEvent::Kind::Clock: return ZENTAVO_EVENT_CLOCK;
        case CaptureEvent::Kind::Other: return ZENTAVO_EVENT_OTHER;
    }
    return ZENTAVO_EVENT_OTHER;
}

void fillFrame(const CaptureFrame& read, zentavo_capture_frame* frame) {
    std::copy(read.samples.begin(), read.samples.end(), frame->samples);
    frame->first_sample = read.firstSample;
    frame->has_time = read.nanoseconds.has_value();
    frame->time_ns = read.nanoseconds.value_or(0);
}

}  // namespace

struct zentavo_capture {
    IncomingCaptureSession session;
    std::shared_ptr<EventQueue> events;
};

extern "C" {

zentavo_status zentavo_capture_start(const zentavo_capture_options* given, zentavo_capture** capture, zentavo_error* error) {
    if (!capture) return fail(error, ZENTAVO_MISUSE, "no place for the capture handle");
    *capture = nullptr;
    const zentavo_capture_options defaults{};
    const zentavo_capture_options& options = given ? *given : defaults;
    if (options.excluded_count > 0 && !options.excluded_pids) return fail(error, ZENTAVO_MISUSE, "the PID list is missing");
    return guarded(error, [&] {
        CallOptions read;
        if (const std::optional<std::string> misuse = readOptions(&options.helper, read)) return fail(error, ZENTAVO_MISUSE, *misuse);
        CaptureOptions session;
        session.helperPath = read.helperPath;
        session.environment = read.environment;
        if (read.startTimeout) session.startTimeout = *read.startTimeout;
        if (read.replyTimeout) session.frameTimeout = *read.replyTimeout;
        session.cancel = read.cancel;
        session.excludedPids.assign(options.excluded_pids, options.excluded_pids + options.excluded_count);
        session.mute = options.mute != 0;
        session.frameTimes = options.frame_times != 0;
        if (options.backlog_ms != 0) session.backlogMs = options.backlog_ms;
        auto events = std::make_shared<EventQueue>();
        session.onEvent = [events](const CaptureEvent& event) { events->push(event); };
        auto started = IncomingCaptureSession::start(std::move(session));
        if (!started) return fail(error, started.error());
        *capture = new zentavo_capture{std::move(*started), std::move(events)};
        return succeed(error);
    });
}

zentavo_status zentavo_capture_read(zentavo_capture* capture, zentavo_capture_frame* frame, int timeoutMs, zentavo_error* error) {
    if (!capture || !frame) return fail(error, ZENTAVO_MISUSE, "a handle or frame is missing");
    return guarded(error, [&] {
        if (timeoutMs == 0) {
            const Result<std::optional<CaptureFrame>> ready = capture->session.tryReadTimedFrame();
            if (!ready) return fail(error, ready.error());
            if (!*ready) return fail(error, ZENTAVO_NOT_READY, "no whole frame has come yet");
            fillFrame(**ready, frame);
            return succeed(error);
        }
        const std::optional<Clock::time_point> deadline = deadlineIn(timeoutMs);
        const Result<CaptureFrame> read = deadline ? capture->session.readTimedFrame(*deadline) : capture->session.readTimedFrame();
        if (!read) return fail(error, read.error());
        fillFrame(*read, frame);
        return succeed(error);
    });
}

zentavo_status zentavo_capture_next_event(zentavo_capture* capture, zentavo_capture_event* event) {
    if (!capture || !event) return ZENTAVO_MISUSE;
    try {
        const std::optional<CaptureEvent> next = capture->events->pop();
        if (!next) return ZENTAVO_NOT_READY;
        *event = zentavo_capture_event{};
        event->kind = kindOf(next->kind);
        copyText(next->line, event->line, sizeof event->line);
        event->excluded_objects = next->excludedObjects;
        event->requested_pids = next->requestedPids;
        event->mute = next->mute ? 1 : 0;
        event->rate_hz = next->rateHz;
        event->channels = next->channels;
        event->seconds = next->seconds;
        copyText(next->outputUID, event->output_uid, sizeof event->output_uid);
        copyText(next->reason, event->reason, sizeof event->reason);
        event->sample = next->sample;
        event->time_ns = next->nanoseconds;
        return ZENTAVO_OK;
    } catch (...) {
        return ZENTAVO_HELPER_FAILED;
    }
}

zentavo_status zentavo_capture_get_statistics(const zentavo_capture* capture, zentavo_capture_statistics* statistics) {
    if (!capture || !statistics) return ZENTAVO_MISUSE;
    const CaptureCounts counts = capture->session.counts();
    *statistics = zentavo_capture_statistics{};
    statistics->frames_read = counts.framesRead;
    statistics->drops = counts.drops;
    statistics->dropped_seconds = counts.droppedSeconds;
    statistics->rebuilds = counts.rebuilds;
    statistics->clock_lines = counts.clockLines;
    statistics->events_let_go = capture->events->eventsLetGo();
    return ZENTAVO_OK;
}

zentavo_status zentavo_capture_stop(zentavo_capture* capture, zentavo_error* error) {
    if (!capture) return fail(error, ZENTAVO_MISUSE, "no capture handle");
    return guarded(error, [&] {
        const Result<CaptureEnding> ending = capture->session.stop();
        if (!ending) return fail(error, ending.error());
        return succeed(error);
    });
}

int zentavo_capture_pid(const zentavo_capture* capture) { return capture ? static_cast<int>(capture->session.pid()) : -1; }

void zentavo_capture_free(zentavo_capture* capture) { delete capture; }

}  // extern "C"
