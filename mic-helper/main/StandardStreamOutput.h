#pragma once

#include <cstdio>

#include "CaptureOutput.h"

namespace zentavo::mic {

// Samples to one stream (standard output) through its buffer, one write and one flush per block;
// lines to another (standard error). Write failures drop the block, except a broken pipe: the
// reader is gone for good, so the capture ends at once, as when the host stops it.
class StandardStreamOutput : public CaptureOutput {
public:
    StandardStreamOutput(std::FILE* samples, std::FILE* lines) : samplesStream(samples), linesStream(lines) {}

    void writeSamples(std::span<const float> samples) override;
    void writeLine(std::string_view line) override;

private:
    std::FILE* samplesStream;
    std::FILE* linesStream;
};

}  // namespace zentavo::mic
