#pragma once
// The call log: when ZENTAVO_AUDIO_SIM_LOG names a file, one JSON line per interface operation,
// appended in call order, whichever backend serves the process. Tests and host harnesses read it,
// so its shapes are fixed.

#include <nlohmann/json.hpp>

namespace zentavo::platform {

inline constexpr char CALL_LOG_VARIABLE[] = "ZENTAVO_AUDIO_SIM_LOG";

class CallLog {
public:
    // Opens the file that ZENTAVO_AUDIO_SIM_LOG names, once; without it the log writes nothing.
    CallLog();
    ~CallLog();
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    bool enabled() const { return fd >= 0; }

    // Appends `line` (an object whose first member is "op") as one line with one write, so that
    // lines of concurrent processes never interleave.
    void append(const nlohmann::ordered_json& line) const;

private:
    int fd = -1;
};

// Writes all of `text` to `fd`; a file-size limit fails the write with EFBIG like any other
// failure instead of ending the process. Returns the errno of a failure, or 0.
int writeWholly(int fd, const std::string& text);

}  // namespace zentavo::platform
