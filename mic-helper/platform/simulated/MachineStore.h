#pragma once
// The machine file as the simulated system keeps it: read once and kept, and read again only
// when another process has replaced or edited it (each look costs one stat); changed under the
// file's lock on a fresh read, so concurrent commands never lose an update.
//
// Not locked: the simulated system serialises the calls.

#include <functional>
#include <optional>
#include <string>

#include "AudioHardware.h"
#include "MachineFile.h"
#include "kit/ProblemLine.h"

namespace zentavo::sim {

class MachineStore {
public:
    explicit MachineStore(MachinePath where);

    // The machine as the file holds it now, or null when the file cannot be used (said once on
    // standard error).
    const Machine* now();
    // The same without waiting for the file's lock: while another process holds it (or it cannot
    // be read) the last machine read stands in. A running device or the main loop never stalls
    // on a file.
    const Machine* nowWithoutWaiting();
    // Runs `work` on a fresh read of the file under its lock and writes the machine back when
    // `work` says it changed it; `work`'s status is the answer. A file that cannot be read or
    // written makes it 'stop'; a change that would leave no readable machine is refused with
    // 'what'.
    hw::OSStatus change(const std::function<hw::OSStatus(MachineDocument&, bool& changed)>& work);

private:
    const MachinePath where;
    std::optional<MachineDocument> document;  // the last usable read of the file
    // Why the file at `problemVersion` cannot be used, while it cannot.
    std::optional<std::string> problem;
    std::optional<FileVersion> problemVersion;
    platform::ProblemLineOnce line;
};

}  // namespace zentavo::sim
