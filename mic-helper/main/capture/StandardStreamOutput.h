#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <vector>

#include "CaptureOutput.h"

namespace zentavo::mic {

// Samples to one stream (standard output) through its buffer, one write and one flush per block;
// lines to another (standard error). Write failures drop the block, except a broken pipe: the
// reader is gone for good, so `readerGone` is called once (the capture then ends as when the host
// stops it) and nothing more is written; with no `readerGone` the process ends at once.
//
// On a pipe it can also write without waiting: through a description of the pipe of its own, opened
// non-blocking (on Linux, by /proc/self/fd), so that nothing changes for anyone else who writes
// through the shared one. What the pipe cannot take then is kept, in order, for the next write.
class StandardStreamOutput : public CaptureOutput {
public:
    StandardStreamOutput(std::FILE* samples, std::FILE* lines, std::function<void()> readerGone = {})
        : samplesStream(samples), linesStream(lines), readerGone(std::move(readerGone)) {}
    ~StandardStreamOutput() override;
    StandardStreamOutput(const StandardStreamOutput&) = delete;
    StandardStreamOutput& operator=(const StandardStreamOutput&) = delete;

    void writeSamples(std::span<const float> samples) override;
    void writeLine(std::string_view line) override;
    bool offerWritingWithoutWaiting() override;
    void setWaiting(bool waits) override;
    bool caughtUp() const override { return kept.empty(); }

private:
    // Writes `bytes` through the stream, waiting for the reader; false once the reader is gone.
    bool writeWaiting(std::span<const char> bytes);
    // How much of `bytes` the pipe takes at once (all of them when the write failed for good, so
    // that they are dropped); `readerThere` turns false once the reader is gone.
    std::size_t writeAtOnce(std::span<const char> bytes, bool& readerThere);
    void readerLeft();

    std::FILE* samplesStream;
    std::FILE* linesStream;
    std::function<void()> readerGone;
    // The writing thread's (handed over with the writing, SystemAudioTapCapture.h):
    bool gone = false;
    bool waiting = true;
    int atOnceDescriptor = -1;  // the pipe's own non-blocking description, once offered
    std::vector<char> kept;     // what the pipe could not take at once, oldest first
};

}  // namespace zentavo::mic
