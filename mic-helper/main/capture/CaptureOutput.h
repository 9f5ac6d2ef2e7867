#pragma once
// Where everything capture-incoming produces goes: the sample stream and its progress lines. The
// command writes to the standard streams (StandardStreamOutput); tests and the benchmark collect.

#include <span>
#include <string_view>

namespace zentavo::mic {

class CaptureOutput {
public:
    virtual ~CaptureOutput() = default;

    // One block of mono 16 kHz samples, written whole and flushed. Called only from the capture's
    // own thread.
    virtual void writeSamples(std::span<const float> samples) = 0;

    // One progress line, newline included, written in one piece. Called from the main thread
    // during start-up and from the capture's thread (rate changes, drops) afterwards.
    virtual void writeLine(std::string_view line) = 0;
};

}  // namespace zentavo::mic
