#pragma once
// Where everything capture-incoming produces goes: the sample stream and its progress lines. The
// command writes to the standard streams (StandardStreamOutput); tests and the benchmark collect.

#include <span>
#include <string_view>

namespace zentavo::mic {

class CaptureOutput {
public:
    virtual ~CaptureOutput() = default;

    // One block of mono 16 kHz samples, written whole and flushed. Called only by the thread that
    // writes the samples at the time: the capture's own, or the platform's IO thread where that
    // thread may write (SystemAudioTapCapture.h).
    virtual void writeSamples(std::span<const float> samples) = 0;

    // Prepares writing samples without waiting for the reader, where this output can (a pipe), and
    // says whether it can; on the main thread, before any samples are written. Until told so by
    // setWaiting(false) it waits as before.
    virtual bool offerWritingWithoutWaiting() { return false; }
    // Whether writeSamples waits for the reader (the start's way) or, told not to, writes what the
    // reader has room for at once and keeps the rest, in order, ahead of the next block. Told to
    // wait again, it writes what it kept at once, waiting as long as it must. By the thread that
    // writes the samples.
    virtual void setWaiting(bool) {}
    // Whether everything writeSamples was given has been written (nothing is kept back).
    virtual bool caughtUp() const { return true; }

    // One progress line, newline included, written in one piece. Called from the main thread
    // during start-up and from the capture's thread (rate changes, drops) afterwards.
    virtual void writeLine(std::string_view line) = 0;
};

}  // namespace zentavo::mic
