#include "AecHostSession.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "PacketFormat.h"

namespace zentavo::tools {

namespace {

using aec::FRAME_SAMPLES;
using aec::HEADER_BYTES;
using aec::PacketKind;
using aec::PAYLOAD_BYTES;

// Copies frame `index` of `signal` into `frame`, with silence past its end.
void takeFrame(const std::vector<float>& signal, std::size_t index, aec::Frame& frame) {
    frame.fill(0.0f);
    const std::size_t start = index * FRAME_SAMPLES;
    if (start >= signal.size()) return;
    const std::size_t count = std::min(FRAME_SAMPLES, signal.size() - start);
    std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(start), count, frame.begin());
}

bool sendPacket(ChildProcess& helper, PacketKind kind, const aec::Frame& frame) {
    const aec::HeaderBytes header = aec::makeHeader(kind);
    return helper.writeAll(header.data(), HEADER_BYTES) && helper.writeAll(frame.data(), PAYLOAD_BYTES);
}

}  // namespace

HostSessionResult runHostSession(const std::string& helperPath, const std::vector<float>& farEnd,
                                 const std::vector<float>& microphone, std::optional<int> delayMs,
                                 const std::function<void(const std::string&)>& onHelperLine) {
    ignoreBrokenPipeSignal();
    HostSessionResult result;
    ChildOptions options;
    options.arguments = {helperPath};
    if (delayMs) options.arguments.insert(options.arguments.end(), {"--delay-ms", std::to_string(*delayMs)});
    std::optional<ChildProcess> helper = ChildProcess::start(options, result.error);
    if (!helper) return result;

    const std::optional<std::string> firstLine = helper->readErrLine();
    if (firstLine != "started\n") {
        result.error = "helper did not report readiness: " + firstLine.value_or("(no output)");
        helper->closeStdin();
        result.status = helper->wait();
        return result;
    }
    std::thread errForwarder([&helper, &onHelperLine] {
        while (std::optional<std::string> line = helper->readErrLine()) {
            if (onHelperLine) onHelperLine(*line);
        }
    });

    const std::size_t frames = (microphone.size() + FRAME_SAMPLES - 1) / FRAME_SAMPLES;
    result.cleaned.reserve(frames * FRAME_SAMPLES);
    aec::Frame frame{};
    aec::HeaderBytes outputHeader{};
    for (std::size_t i = 0; i < frames && result.error.empty(); ++i) {
        takeFrame(farEnd, i, frame);
        bool sent = sendPacket(*helper, PacketKind::FarEnd, frame);
        takeFrame(microphone, i, frame);
        sent = sent && sendPacket(*helper, PacketKind::NearEnd, frame);
        if (!sent || !helper->readExactly(helper->stdoutFd(), outputHeader.data(), HEADER_BYTES) ||
            !helper->readExactly(helper->stdoutFd(), frame.data(), PAYLOAD_BYTES)) {
            result.error = "helper stopped at frame " + std::to_string(i);
        } else if (outputHeader != aec::OUTPUT_HEADER) {
            result.error = "unexpected output header at frame " + std::to_string(i);
        } else {
            result.cleaned.insert(result.cleaned.end(), frame.begin(), frame.end());
        }
    }
    if (result.error.empty()) {
        const aec::HeaderBytes end = aec::makeHeader(PacketKind::End);
        helper->writeAll(end.data(), HEADER_BYTES);
    }
    helper->closeStdin();
    result.status = helper->wait();
    errForwarder.join();
    if (result.error.empty() && result.status != ExitStatus::withCode(0)) {
        result.error = "helper ended with " + result.status.describe();
    }
    result.cleaned.resize(std::min(result.cleaned.size(), microphone.size()));
    return result;
}

}  // namespace zentavo::tools
