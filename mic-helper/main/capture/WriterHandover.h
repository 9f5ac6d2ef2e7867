#pragma once
// What the capture's pipeline writes to, for a capture whose writing passes between the platform's
// IO thread and the capture's own (SystemAudioTapCapture.h). While the IO thread writes, samples go
// out without waiting (what the pipe cannot take at once, the output keeps) and lines are kept:
// their stream may be full, and the IO thread never waits. Once the capture's thread writes again
// (setWaiting(true)), it writes what was kept, lines and samples, before anything new.
//
// Touched only by the thread that writes at the time; the capture hands it over with the writing.

#include <string>
#include <vector>

#include "CaptureOutput.h"

namespace zentavo::mic {

class WriterHandover : public CaptureOutput {
public:
    explicit WriterHandover(CaptureOutput& output);

    void writeSamples(std::span<const float> samples) override { output.writeSamples(samples); }
    void writeLine(std::string_view line) override;
    bool offerWritingWithoutWaiting() override { return output.offerWritingWithoutWaiting(); }
    void setWaiting(bool waits) override;
    bool caughtUp() const override { return keptLines.empty() && output.caughtUp(); }

private:
    CaptureOutput& output;
    bool waiting = true;
    std::vector<std::string> keptLines;
};

}  // namespace zentavo::mic
