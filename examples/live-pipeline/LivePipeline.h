#pragma once
// The whole host pipeline, live: ZentavoMicHelper's capture-incoming gives what the computer
// plays, a generated room turns it into the echo a microphone picks up (with a stretch of
// near-end talk), and ZentavoAecHelper cleans the microphone signal, one 10 ms step at a time as
// the capture delivers it. The capture gives every frame its time (clock lines), the microphone
// frame made of it is given the same time, and the frame pairer hands both to the filter as a
// host's own microphone would need them: the far end a little ahead of its echo. The three
// signals are kept for WAV files and the echo reduction.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zentavo/client/EchoFilterSession.h"
#include "zentavo/client/FramePairer.h"
#include "zentavo/client/IncomingCaptureSession.h"
#include "zentavo/client/Result.h"

namespace zentavo::examples {

struct LiveOptions {
    std::string micHelperPath;  // ZentavoMicHelper
    std::string aecHelperPath;  // ZentavoAecHelper
    double seconds = 10.0;
    double nearTalkStartSeconds = 5.0;
    double nearTalkEndSeconds = 7.0;
    // Loudspeaker to microphone, device latency included. The filter sees it plus the pairer's
    // lead: 55 ms. (Against this scene's steady tones the canceller's double-talk handling is
    // fragile at some lags: at 45 and 65 ms in all it takes the near-end talker down by 27 to 33
    // dB, elsewhere from 20 to 100 ms by 4 to 12.)
    double echoDelayMs = 50.0;
    double roomRt60Seconds = 0.25;
    double echoLevelDb = -6.0;   // echo energy relative to what is played
    double convergenceSeconds = 2.0;  // left out of the echo reduction
    std::map<std::string, std::string> captureEnvironment;  // added to the capture's (ZENTAVO_AUDIO_SIM, say)
    std::optional<std::string> profile;   // the filter's tuning: "default" or "duplex"
    std::optional<int> captureDelayMs;    // the filter's capture alignment, 0 to 20 ms
    client::PairerOptions pairing;        // how far the far end leads, how long the microphone waits
    int captureBacklogMs = 500;           // the most audio the capture holds for this host
    // Progress for the user: the capture's and the filter's lines, as they come.
    std::function<void(const std::string&)> onProgress;
};

struct LiveRecording {
    std::vector<float> farEnd;      // what the capture delivered
    std::vector<float> microphone;  // echo plus near-end talk
    std::vector<float> cleaned;     // what the filter gave back
    std::vector<float> nearEnd;     // the near-end talk alone
    // Microphone level minus cleaned level where only the far end plays, after convergence.
    double echoReductionDb = 0.0;
    // Cleaned level minus near-end level while the near end talks (0: all of it kept).
    double nearEndLevelChangeDb = 0.0;
    // The pairing: the far end's time minus the microphone's in the pairs (the lead it used),
    // and what it had to fill or drop to hold it.
    double pairingOffsetMs = 0.0;
    client::PairerCounts pairing;
    std::size_t framesWithoutTime = 0;  // capture frames that came without a time (a capture without clock lines)
};

client::Result<LiveRecording> runLivePipeline(const LiveOptions& options);

}  // namespace zentavo::examples
