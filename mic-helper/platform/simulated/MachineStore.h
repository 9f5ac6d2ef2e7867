#pragma once
// The machine file as the simulated system keeps it: read once and kept, and read again only
// when another process has replaced or edited it (each look costs one stat); changed under the
// file's lock on a fresh read, so concurrent commands never lose an update. A file that could not
// be used is read again once it changes, and otherwise at most once every UNUSABLE_FILE_RETRY
// (its lock may have been busy, or a hand edit may have kept its size and time), so that a
// capture looking many times a second does not read a broken machine each time.
//
// Not locked: the simulated system serialises the calls.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "AudioHardware.h"
#include "MachineFile.h"
#include "kit/ProblemLine.h"

namespace zentavo::sim {

inline constexpr std::chrono::seconds UNUSABLE_FILE_RETRY{1};

// How the store reads the file and tells the time: the machine file's own reader and the steady
// clock, unless a test counts the reads.
struct MachineReading {
    std::function<platform::Outcome<MachineDocument>(const MachinePath&, std::chrono::milliseconds lockWait)> load =
        [](const MachinePath& where, std::chrono::milliseconds lockWait) { return loadMachine(where, lockWait); };
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

class MachineStore {
public:
    explicit MachineStore(MachinePath where, MachineReading reading = {});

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
    const MachineReading reading;
    std::optional<MachineDocument> document;  // the last usable read of the file
    // A read that failed: the version it met and when.
    struct FailedRead {
        std::optional<FileVersion> version;
        std::chrono::steady_clock::time_point at;
    };
    // Whether a file that `failed` met is worth reading again now, at `version`.
    bool worthReading(const std::optional<FailedRead>& failed, const std::optional<FileVersion>& version) const;

    // The last failed read of each kind, while the file cannot be used: the calls that wait for
    // the lock and those that do not (a busy lock fails only the latter).
    std::optional<FailedRead> failedRead;
    std::optional<FailedRead> failedLook;
    platform::ProblemLineOnce line;
};

}  // namespace zentavo::sim
