/*
 * Launches a capture child process and reads its two streams with blocking calls: standard error
 * line by line up to "started", then raw floats from standard output. The start-line readers also
 * append what they read to `lines`; remainingErr returns its text without recording it. A failed
 * launch leaves `child` empty, which the start-line readers check for, while the sample readers
 * and remainingErr dereference it directly and so need a successful start first.
 */
#include "RunningCapture.h"

#include <gtest/gtest.h>

#include "BrokenPipe.h"

namespace zentavo::testing {

namespace {

std::optional<client::ChildProcess> launch(const client::ChildOptions& options) {
    ignoreBrokenPipeSignal();
    std::string error;
    std::optional<client::ChildProcess> started = client::ChildProcess::start(options, error);
    if (!started) ADD_FAILURE() << error;
    return started;
}

}  // namespace

RunningCapture::RunningCapture(const client::ChildOptions& options) : child(launch(options)) {}

std::vector<std::string> RunningCapture::startLines(std::chrono::milliseconds limit) {
    std::vector<std::string> read;
    if (!child) return read;
    while (std::optional<std::string> line = child->readErrLine(limit)) {
        read.push_back(*line);
        lines.push_back(*line);
        // The comparison includes the newline, and it comes after the line is stored, so
        // "started\n" is the last entry in both lists.
        if (*line == "started\n") break;
    }
    return read;
}

bool RunningCapture::waitStarted() {
    if (!child) return false;
    while (std::optional<std::string> line = child->readErrLine()) {
        lines.push_back(*line);
        if (*line == "started\n") return true;
    }
    return false;
}

std::optional<std::vector<float>> RunningCapture::readSamplesWithin(std::size_t count, std::chrono::milliseconds limit) {
    std::vector<float> samples(count);
    std::size_t done = 0;
    // The deadline is one point in time for the whole block. On any outcome but Done the partly
    // filled buffer is dropped.
    if (child->readExactly(child->stdoutFd(), samples.data(), count * sizeof(float), done,
                           std::chrono::steady_clock::now() + limit) != client::WaitOutcome::Done) {
        return std::nullopt;
    }
    return samples;
}

std::vector<float> RunningCapture::readSamples(std::size_t count) {
    std::vector<float> samples(count);
    EXPECT_TRUE(child->readExactly(child->stdoutFd(), samples.data(), count * sizeof(float)));
    return samples;
}

std::string RunningCapture::remainingErr() {
    std::string rest;
    while (std::optional<std::string> line = child->readErrLine()) rest += *line;
    return rest;
}

}  // namespace zentavo::testing
