#pragma once
// The capture's IO path, apart from the platform: tapped buffers in, mono 16 kHz samples out.
//
// Threads: the pipeline is made on the main thread during start-up, before the platform is told
// about the IO procedure; from then on only the capture's own thread calls it, one buffer at
// a time, so it needs no lock. It owns the rate detector, the resampler and the pending samples;
// the output it writes to belongs to its caller and must outlive it.

#include <cstdint>
#include <optional>
#include <vector>

#include "CaptureOutput.h"
#include "InputSampleRateDetector.h"
#include "MonoResampler.h"

namespace zentavo::mic {

// Pending samples are written once there are at least this many: 10 ms of output.
inline constexpr std::size_t FLUSH_THRESHOLD_SAMPLES = static_cast<std::size_t>(OUTPUT_SAMPLE_RATE) / 100;
// Frames that the device went through and that never reached the pipeline, from this much on,
// are reported as dropped.
inline constexpr double DROP_NOTICE_SECONDS = 0.1;
// With clock lines on, one is written at least this often (on the capture's own clock).
inline constexpr std::uint64_t CLOCK_LINE_NANOSECONDS = 1000000000;

class CapturePipeline {
public:
    // For a tap stream of `sourceRate` Hz and `channelCount` interleaved channels (0 and below
    // count as 1). The rate is taken as it is; the resampler gives nothing for a rate it cannot use.
    // With `clockLines`, the pipeline says which output sample was captured when
    // (protocol::clockLine): at the first buffer, about once a second, and at the first buffer
    // after anything that moves the output against the device's time (a gap, a drop, silence
    // given for a rebuild, a new rate or channel count).
    CapturePipeline(double sourceRate, std::int64_t channelCount, CaptureOutput& output, bool clockLines = false);

    // One tapped buffer of `sampleCount` interleaved floats (all channels counted), captured at
    // `atNanoseconds` on the uptime clock: the detector observes its frames (and a confirmed new
    // rate is announced and switches the resampler before this buffer is converted), the
    // resampler appends its output to the pending samples, and once at least
    // FLUSH_THRESHOLD_SAMPLES are pending all of them are written in one block. After the first
    // buffers it allocates nothing.
    // Once the tap has delivered nothing but exact zeros for SILENCE_NOTICE_SECONDS, the silence
    // line is written, once per capture.
    // `bufferChannels` is the buffer's own channel count, where the platform gives one (0: the
    // count the pipeline has): a buffer of another count restarts the resampler with it, as a new
    // rate does, so a tap whose format changes is never read with the old count.
    // `deviceSampleTime` is the buffer's first frame on the device's own count of frames, where
    // the platform gives it: the detector then counts the frames the device went through between
    // buffers, so that cycles dropped before they reached the pipeline (a reader slower than real
    // time, an overloaded machine) are not taken for a slower device; where they are not the ring's
    // (lostBeforeNext) and last DROP_NOTICE_SECONDS or more (the process was stopped, the platform
    // skipped them), the dropped line says how long they were.
    void handleBuffer(const float* samples, std::int64_t sampleCount, std::uint64_t atNanoseconds,
                      std::int64_t bufferChannels = 0, std::optional<double> deviceSampleTime = std::nullopt);

    // A stretch of `seconds` for which no buffer came (the capture made its device again) as
    // silence in the output, so that it keeps the clock's pace; the buffers after it are counted
    // by the detector anew.
    void giveSilence(double seconds);
    // The ring wrote over `frames` frames before the next buffer could be taken (reported already).
    void lostBeforeNext(std::int64_t frames);
    // A buffer of `frames` frames that the capture dropped because it was older than the host's
    // bound allows: reported, with all those dropped after it, in one line when the next buffer
    // is handled.
    void dropOld(std::int64_t frames);

    std::int64_t channels() const { return resampler.channels(); }
    // The tap stream's rate as the pipeline takes it: the start's, or the latest the detector confirmed.
    double sourceRate() const { return rateDetector.getCurrentRate(); }
    std::size_t pendingSamples() const { return pending.size(); }

private:
    void updateSampleRate(std::int64_t frames, std::uint64_t atNanoseconds, std::optional<double> deviceSampleTime);
    void noticeDropped(std::int64_t frames);
    void noticeSilence(const float* samples, std::int64_t sampleCount, std::int64_t frames);
    void flushPendingSamples();
    void noticeDroppedOld();
    void writeClockLine(std::uint64_t atNanoseconds);

    MonoResampler resampler;
    InputSampleRateDetector rateDetector;
    std::vector<float> pending;
    std::int64_t silentFrames = 0;  // of exact zeros, up to the latest buffer
    std::optional<double> lastSampleTime;  // the device sample time of the latest buffer
    std::int64_t lastFrames = 0;           // the latest buffer's frames
    std::int64_t framesLostInRing = 0;     // since the latest buffer
    std::int64_t framesDroppedOld = 0;     // since the latest buffer
    bool silenceNoticed = false;
    // Clock lines: whether they are written, whether the next buffer must have one, when the
    // latest was, and the samples written so far.
    bool clockLines = false;
    bool clockDue = true;
    std::uint64_t lastClockAt = 0;
    std::uint64_t samplesWritten = 0;
    CaptureOutput& output;
};

}  // namespace zentavo::mic
