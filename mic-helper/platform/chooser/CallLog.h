#pragma once
// The call log: when the helper's settings name a file (ZENTAVO_AUDIO_SIM_LOG, a name kept from
// when the simulated system alone had a log), one JSON line per interface operation, appended in
// call order, whichever backend serves the process. Tests and host harnesses read it, so its
// shapes are fixed.

#include <nlohmann/json.hpp>

#include <string>

namespace zentavo::platform {

class CallLog {
public:
    // Opens the file at `path`; with no path (or no regular file there) the log writes nothing.
    // Nor does it when the file is `machineFile` (by any name: a link, a hard link), whose
    // machine the log's lines would break; that is said in one line on standard error.
    CallLog(const std::string& path, const std::string& machineFile);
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

}  // namespace zentavo::platform
