// The host guide's step of a host, built against the installed package, with no helper path
// given: the helpers are found beside this program (copied there from their imported locations,
// as a bundle has them) or, built with pkg-config's flags alone, in the installation.
#include <zentavo/client/DeviceHelper.h>
#include <zentavo/client/EchoFilterSession.h>
#include <zentavo/client/FramePairer.h>
#include <zentavo/client/IncomingCaptureSession.h>
#include <zentavo/client/MonotonicClock.h>
#include <zentavo/client/Version.h>
#include <zentavo/protocol/Audio.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

using namespace zentavo::client;

namespace {

constexpr int STEPS = 300;  // 3 s

// Counts the frames that went through both capture and filter. It ends the loop in runCall, sets
// the position in the microphone's tone and tells main whether the run was complete.
int stepsDone = 0;
bool callIsOn() { return stepsDone < STEPS; }

// 10 ms from the microphone, with the time its first sample was captured at: here a tone, its
// last sample captured now.
struct MicrophoneFrame {
    Frame samples;
    std::uint64_t nanoseconds;
};

std::uint64_t microphoneFrames = 0;
MicrophoneFrame nextMicrophoneFrame() {
    Frame frame{};
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const double t = static_cast<double>(microphoneFrames * frame.size() + i) / zentavo::protocol::SAMPLE_RATE_HZ;
        frame[i] = static_cast<float>(0.1 * std::sin(2.0 * M_PI * 300.0 * t));
    }
    ++microphoneFrames;
    return {frame, monotonicNanoseconds() - 10'000'000};
}

void sendOn(const Frame&) { ++stepsDone; }

int runCall() {
    Result<EchoFilterSession> filter = EchoFilterSession::start({.delayMs = 60});
    if (!filter) {
        std::fprintf(stderr, "echo filter: %s\n", filter.error().message.c_str());
        return 1;
    }
    // Frame times, and at most 500 ms of old audio for a host that stalls.
    Result<IncomingCaptureSession> capture =
        IncomingCaptureSession::start({.excludedPids = {getpid()}, .frameTimes = true, .backlogMs = 500});
    if (!capture) {
        std::fprintf(stderr, "capture (%s): %s\n", kindName(capture.error().kind), capture.error().message.c_str());
        return 1;
    }
    FramePairer pairer = FramePairer::create().value();   // the far end 5 ms ahead of its echo
    while (callIsOn()) {
        Result<CaptureFrame> far = capture->readTimedFrame();   // 10 ms of what the computer plays
        if (!far || !far->nanoseconds) break;
        pairer.pushFarEnd(far->samples, *far->nanoseconds);
        const MicrophoneFrame microphone = nextMicrophoneFrame();
        pairer.pushNearEnd(microphone.samples, microphone.nanoseconds);
        while (callIsOn()) {
            std::optional<FramePair> pair = pairer.nextPair();
            if (!pair) break;
            Result<Frame> cleaned = filter->process(pair->farEnd, pair->nearEnd);
            if (!cleaned) return 1;
            sendOn(*cleaned);
        }
    }
    capture->stop();
    Result<FilterEnding> ending = filter->end();
    return ending && ending->status.exited && ending->status.code == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], ZENTAVO_VERSION_STRING) != 0) {
        std::fprintf(stderr, "installed version %s, expected %s\n", ZENTAVO_VERSION_STRING, argc == 2 ? argv[1] : "?");
        return 1;
    }
    const Result<std::vector<Device>> devices = DeviceHelper().listDevices();
    if (!devices || devices->empty()) {
        std::fprintf(stderr, "list: %s\n", devices ? "no devices" : devices.error().message.c_str());
        return 1;
    }
    const int status = runCall();
    std::printf("%d devices; %d steps of 10 ms through capture and filter; status %d\n",
                static_cast<int>(devices->size()), stepsDone, status);
    // The status alone is not enough: if a read failed at step 120, the filter could still end
    // with code 0, and only the count shows the missing 180 steps.
    return status == 0 && stepsDone == STEPS ? 0 : 1;
}
