#pragma once
// A capture output that keeps every block and line it is given, for tests of the capture path.

#include <string>
#include <vector>

#include "CaptureOutput.h"

namespace zentavo::testing {

struct CollectingCaptureOutput : mic::CaptureOutput {
    std::vector<std::vector<float>> blocks;
    std::vector<std::string> lines;

    void writeSamples(std::span<const float> samples) override { blocks.emplace_back(samples.begin(), samples.end()); }
    void writeLine(std::string_view line) override { lines.emplace_back(line); }

    // Every sample written so far, in order.
    std::vector<float> samples() const {
        std::vector<float> all;
        for (const std::vector<float>& block : blocks) all.insert(all.end(), block.begin(), block.end());
        return all;
    }
};

}  // namespace zentavo::testing
