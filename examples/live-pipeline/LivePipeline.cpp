#include "LivePipeline.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "EchoScene.h"
#include "RoomPlayback.h"

namespace zentavo::examples {
namespace {

constexpr double NEAR_TALK_PITCH_HZ = 210.0;
constexpr std::uint32_t ROOM_VARIANT = 7;
constexpr std::uint32_t TALKER_VARIANT = 11;

// Negative times count as 0, since converting a negative double to an unsigned type is undefined;
// a fraction of a sample is cut off.
std::size_t samplesIn(double seconds) {
    return static_cast<std::size_t>(std::max(0.0, seconds) * client::SAMPLE_RATE_HZ);
}

// Each figure may be missing and is then left out of the line.
std::string describe(const client::FilterStatistics& statistics) {
    std::string text = "filter statistics:";
    char item[64];
    if (statistics.echoReturnLossDb) {
        std::snprintf(item, sizeof item, " echo return loss %.1f dB", *statistics.echoReturnLossDb);
        text += item;
    }
    if (statistics.echoReturnLossEnhancementDb) {
        std::snprintf(item, sizeof item, ", its enhancement %.1f dB", *statistics.echoReturnLossEnhancementDb);
        text += item;
    }
    if (statistics.delayMs) text += ", estimated delay " + std::to_string(*statistics.delayMs) + " ms";
    return text;
}

}  // namespace

client::Result<LiveRecording> runLivePipeline(const LiveOptions& options) {
    const auto progress = [&](const std::string& line) {
        if (options.onProgress) options.onProgress(line);
    };
    const std::size_t frames = samplesIn(options.seconds) / client::FRAME_SAMPLES;
    const std::size_t length = frames * client::FRAME_SAMPLES;

    // The near end's talker, laid out over the whole run: silent outside its stretch.
    LiveRecording recording;
    recording.nearEnd.assign(length, 0.0f);
    const std::size_t talkStart = std::min(length, samplesIn(options.nearTalkStartSeconds));
    const std::size_t talkEnd = std::clamp(samplesIn(options.nearTalkEndSeconds), talkStart, length);
    const std::vector<float> talk = tools::makeSpeechLike(talkEnd - talkStart, NEAR_TALK_PITCH_HZ, TALKER_VARIANT);
    std::copy(talk.begin(), talk.end(), recording.nearEnd.begin() + static_cast<std::ptrdiff_t>(talkStart));

    using client::Result;
    RoomPlayback room(tools::makeRoomResponse(samplesIn(options.echoDelayMs / 1000.0), options.roomRt60Seconds,
                                              options.echoLevelDb, ROOM_VARIANT));

    // The filter first: once the capture runs, its frames arrive every 10 ms whether we read them
    // or not.
    client::FilterOptions filterOptions;
    filterOptions.helperPath = options.aecHelperPath;
    filterOptions.profile = options.profile;
    filterOptions.captureDelayMs = options.captureDelayMs;
    filterOptions.onStatistics = [&](const client::FilterStatistics& statistics) { progress(describe(statistics)); };
    filterOptions.onDiagnostic = [&](const std::string& line) { progress("filter: " + line); };
    client::Result<client::EchoFilterSession> filter = client::EchoFilterSession::start(filterOptions);
    if (!filter) return filter.error();

    Result<client::FramePairer> madePairer = client::FramePairer::create(options.pairing);
    if (!madePairer) return madePairer.error();
    client::FramePairer& pairer = madePairer.value();

    // Everything the computer plays except this process's own sound, as a host captures it, each
    // frame with its time.
    client::CaptureOptions captureOptions;
    captureOptions.helperPath = options.micHelperPath;
    captureOptions.excludedPids = {static_cast<std::int32_t>(::getpid())};
    captureOptions.environment = options.captureEnvironment;
    captureOptions.frameTimes = true;
    captureOptions.backlogMs = options.captureBacklogMs;
    captureOptions.onEvent = [&](const client::CaptureEvent& event) {
        if (event.kind != client::CaptureEvent::Kind::Clock) progress("capture: " + event.line);
    };
    client::Result<client::IncomingCaptureSession> capture = client::IncomingCaptureSession::start(captureOptions);
    if (!capture) return capture.error();

    // One 10 ms step per captured frame: the capture sets the pace, in real time. The room's
    // microphone hears the frame at the moment it was captured, so its frame gets that time, as
    // a host's microphone frames get theirs from their device; the pairer gives the filter each
    // microphone frame with the far end from `farLead` after it. The last microphone frame waits
    // for far end that comes with the capture's next frame.
    std::optional<std::uint64_t> firstTime;
    std::size_t paired = 0;
    for (std::size_t i = 0; paired < frames; ++i) {
        const client::Result<client::CaptureFrame> far = capture.value().readTimedFrame();
        if (!far) return far.error();
        if (!far->nanoseconds) ++recording.framesWithoutTime;
        // Without clock lines the stream's own count stands in for its time.
        if (!firstTime) firstTime = far->nanoseconds.value_or(0);
        const std::uint64_t time = far->nanoseconds.value_or(*firstTime + far->firstSample * (1'000'000'000 / client::SAMPLE_RATE_HZ));
        pairer.pushFarEnd(far->samples, time);
        if (i < frames) {
            client::Frame microphone = room.play(far->samples);
            const std::size_t at = i * client::FRAME_SAMPLES;
            for (std::size_t n = 0; n < client::FRAME_SAMPLES; ++n) microphone[n] += recording.nearEnd[at + n];
            pairer.pushNearEnd(microphone, time);
        }
        while (std::optional<client::FramePair> pair = pairer.nextPair()) {
            const client::Result<client::Frame> cleaned = filter.value().process(pair->farEnd, pair->nearEnd);
            if (!cleaned) return cleaned.error();
            recording.farEnd.insert(recording.farEnd.end(), pair->farEnd.begin(), pair->farEnd.end());
            recording.microphone.insert(recording.microphone.end(), pair->nearEnd.begin(), pair->nearEnd.end());
            recording.cleaned.insert(recording.cleaned.end(), cleaned->begin(), cleaned->end());
            recording.pairingOffsetMs = static_cast<double>(pair->offsetNanoseconds) / 1e6;
            ++paired;
        }
    }
    recording.pairing = pairer.counts();
    char pairing[160];
    std::snprintf(pairing, sizeof pairing, "pairing: the far end led the microphone by %.1f ms; %llu far samples filled, %llu dropped",
                  recording.pairingOffsetMs, static_cast<unsigned long long>(recording.pairing.farSamplesFilled),
                  static_cast<unsigned long long>(recording.pairing.farSamplesDropped));
    progress(pairing);

    const client::Result<client::CaptureEnding> captureEnding = capture.value().stop();
    if (!captureEnding) return captureEnding.error();
    const client::Result<client::FilterEnding> filterEnding = filter.value().end();
    if (!filterEnding) return filterEnding.error();
    if (filterEnding->status != client::ExitStatus::withCode(0)) {
        return client::Error{client::Error::Kind::HelperFailed, "the filter ended with " + filterEnding->status.describe()};
    }

    // Echo alone: after convergence and outside the near-end stretch. Near end: its stretch.
    const std::size_t settled = std::min(length, samplesIn(options.convergenceSeconds));
    std::vector<tools::SampleRange> echoOnly;
    if (settled < talkStart) echoOnly.push_back({settled, talkStart});
    if (std::max(settled, talkEnd) < length) echoOnly.push_back({std::max(settled, talkEnd), length});
    const std::vector<tools::SampleRange> talking = {{talkStart, talkEnd}};
    recording.echoReductionDb = tools::levelDb(recording.microphone, echoOnly) - tools::levelDb(recording.cleaned, echoOnly);
    recording.nearEndLevelChangeDb = tools::levelDb(recording.cleaned, talking) - tools::levelDb(recording.nearEnd, talking);
    return recording;
}

}  // namespace zentavo::examples
