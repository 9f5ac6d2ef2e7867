#pragma once

#include <cstdio>
#include <functional>

#include "CaptureOutput.h"

namespace zentavo::mic {

// Samples to one stream (standard output) through its buffer, one write and one flush per block;
// lines to another (standard error). Write failures drop the block, except a broken pipe: the
// reader is gone for good, so `readerGone` is called once (the capture then ends as when the host
// stops it) and nothing more is written; with no `readerGone` the process ends at once.
class StandardStreamOutput : public CaptureOutput {
public:
    StandardStreamOutput(std::FILE* samples, std::FILE* lines, std::function<void()> readerGone = {})
        : samplesStream(samples), linesStream(lines), readerGone(std::move(readerGone)) {}

    void writeSamples(std::span<const float> samples) override;
    void writeLine(std::string_view line) override;

private:
    std::FILE* samplesStream;
    std::FILE* linesStream;
    std::function<void()> readerGone;
    bool gone = false;  // the capture's thread's
};

}  // namespace zentavo::mic
