#pragma once
// The line on standard error with which a Linux backend says why the audio system cannot be
// used: "zentavo audio: " (or another prefix) and the problem. Written with one write, so that it
// never interleaves with the capture's own lines.

#include <string>
#include <string_view>

namespace zentavo::platform {

void writeProblemLine(std::string_view prefix, std::string_view problem);

// A problem that stays the same until it is mended is said once per process, however many calls
// meet it.
class ProblemLineOnce {
public:
    explicit ProblemLineOnce(std::string prefix) : prefix(std::move(prefix)) {}
    void write(std::string_view problem);

private:
    std::string prefix;
    bool written = false;
};

}  // namespace zentavo::platform
