// The host guide's step of a host, built against the installed package, with no helper path
// given: the helpers are found beside this program (copied there from their imported locations,
// as a bundle has them) or, built with pkg-config's flags alone, in the installation.
#include <zentavo/client/DeviceHelper.h>
#include <zentavo/client/EchoFilterSession.h>
#include <zentavo/client/IncomingCaptureSession.h>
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

Frame nextMicrophoneFrame() {
    Frame frame{};
    for (std::size_t i = 0; i < frame.size(); ++i) {
        // The sample index runs on from frame to frame: frame 2 begins at 2 * frame.size(), right
        // after the last sample of frame 1, so the sine continues without a jump.
        const double t = static_cast<double>(stepsDone * frame.size() + i) / zentavo::protocol::SAMPLE_RATE_HZ;
        frame[i] = static_cast<float>(0.1 * std::sin(2.0 * M_PI * 300.0 * t));
    }
    return frame;
}

void sendOn(const Frame&) { ++stepsDone; }

int runCall() {
    Result<EchoFilterSession> filter = EchoFilterSession::start({.delayMs = 60});
    if (!filter) {
        std::fprintf(stderr, "echo filter: %s\n", filter.error().message.c_str());
        return 1;
    }
    // The program puts its own process on the list of those left out of the capture.
    Result<IncomingCaptureSession> capture = IncomingCaptureSession::start({.excludedPids = {getpid()}});
    if (!capture) {
        std::fprintf(stderr, "capture (%s): %s\n", kindName(capture.error().kind), capture.error().message.c_str());
        return 1;
    }
    while (callIsOn()) {
        Result<Frame> far = capture->readFrame();
        // A failed read or filter step only leaves the loop, so the capture is still stopped and
        // the filter still ended below.
        if (!far) break;
        Frame microphone = nextMicrophoneFrame();
        Result<Frame> cleaned = filter->process(*far, microphone);
        if (!cleaned) break;
        sendOn(*cleaned);
    }
    capture->stop();
    Result<FilterEnding> ending = filter->end();
    // Success needs all three: an ending was obtained, the filter process exited by itself, and
    // its code was 0.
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
