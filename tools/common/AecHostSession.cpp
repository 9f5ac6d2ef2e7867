/*
 * Feeds two whole signals through one filter session in step, a far-end and a microphone frame at
 * a time, and joins the cleaned frames. The microphone signal sets the number of frames, so a
 * longer far end is cut off. A failure returns no samples and a message, even when earlier frames
 * succeeded.
 */
#include "AecHostSession.h"

#include <algorithm>

namespace zentavo::tools {

namespace {

using client::FRAME_SAMPLES;

// Frame `index` of `signal`, with silence past its end.
client::Frame frameAt(const std::vector<float>& signal, std::size_t index) {
    // The braces zero the frame, so what the copy below does not reach is silence.
    client::Frame frame{};
    const std::size_t start = index * FRAME_SAMPLES;
    if (start >= signal.size()) return frame;
    const std::size_t count = std::min(FRAME_SAMPLES, signal.size() - start);
    std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(start), count, frame.begin());
    return frame;
}

}  // namespace

HostSessionResult runHostSession(client::FilterOptions options, const std::vector<float>& farEnd,
                                 const std::vector<float>& microphone) {
    HostSessionResult result;
    client::Result<client::EchoFilterSession> session = client::EchoFilterSession::start(std::move(options));
    if (!session) return {{}, session.error().message};

    // Rounds up to keep a partial last frame: with 160-sample frames, 250 samples make 2 frames.
    const std::size_t frames = (microphone.size() + FRAME_SAMPLES - 1) / FRAME_SAMPLES;
    result.cleaned.reserve(frames * FRAME_SAMPLES);
    for (std::size_t i = 0; i < frames; ++i) {
        const client::Result<client::Frame> cleaned = session.value().process(frameAt(farEnd, i), frameAt(microphone, i));
        if (!cleaned) return {{}, "frame " + std::to_string(i) + ": " + cleaned.error().message};
        result.cleaned.insert(result.cleaned.end(), cleaned->begin(), cleaned->end());
    }
    // The helper can still fail while ending, after its last frame came back, so its exit status
    // decides too.
    const client::Result<client::FilterEnding> ending = session.value().end();
    if (!ending) return {{}, ending.error().message};
    if (ending->status != client::ExitStatus::withCode(0)) {
        return {{}, "ZentavoAecHelper ended with " + ending->status.describe()};
    }
    // Drops the last frame's padding, in that example from 320 samples back to 250.
    result.cleaned.resize(microphone.size());
    return result;
}

}  // namespace zentavo::tools
