#pragma once
// The call log: when ZENTAVO_AUDIO_SIM_LOG names a file, one JSON line per interface operation,
// appended in call order. Tests and host harnesses read it, so its shapes are fixed.

#include <nlohmann/json.hpp>

namespace zentavo::sim {

class CallLog {
public:
    // Opens the file that ZENTAVO_AUDIO_SIM_LOG names, once; without it the log writes nothing.
    CallLog();
    ~CallLog();
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    // Appends `line` (an object whose first member is "op") as one line with one write, so that
    // lines of concurrent processes never interleave.
    void append(const nlohmann::ordered_json& line) const;

private:
    int fd = -1;
};

}  // namespace zentavo::sim
