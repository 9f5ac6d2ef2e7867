/*
 * Keeps the last usable read of the machine file and compares file versions to decide when to read
 * it again. Plain reads, reads without waiting and changes all end by replacing the same
 * remembered document. A machine pointer handed out earlier must therefore not be kept across a
 * later call, which may put another machine in its place.
 */
#include "MachineStore.h"

#include <utility>

#include "kit/Statuses.h"

namespace zentavo::sim {

MachineStore::MachineStore(MachinePath where)
    : where(std::move(where)), line("zentavo audio simulator: " + this->where.path + ": ") {}

const Machine* MachineStore::now() {
    const std::optional<FileVersion> version = versionAt(where.path);
    if (document && version == document->version) return &document->machine;
    if (problem && version == problemVersion) return nullptr;
    platform::Outcome<MachineDocument> fresh = loadMachine(where);
    if (!fresh) {
        document.reset();
        problem = fresh.problem();
        // Taken after the failed load, so later calls answer null without reading or reporting
        // again until the version differs; a file still missing matches too, absent equalling
        // absent.
        problemVersion = versionAt(where.path);
        line.write(*problem);
        return nullptr;
    }
    problem.reset();
    document = std::move(*fresh);
    return &document->machine;
}

const Machine* MachineStore::nowWithoutWaiting() {
    if (document && versionAt(where.path) == document->version) return &document->machine;
    platform::Outcome<MachineDocument> fresh = loadMachine(where, std::chrono::milliseconds(0));
    // Records no problem, so `now()` still makes its own attempt and report.
    if (!fresh) return document ? &document->machine : nullptr;
    problem.reset();
    document = std::move(*fresh);
    return &document->machine;
}

hw::OSStatus MachineStore::change(const std::function<hw::OSStatus(MachineDocument&, bool&)>& work) {
    hw::OSStatus status = platform::STATUS_STOPPED;
    platform::Outcome<MachineChange> made = changeMachine(where, [&](MachineDocument& current) {
        bool changed = false;
        status = work(current, changed);
        return changed;
    });
    if (!made) {
        line.write(made.problem());
        return platform::STATUS_STOPPED;
    }
    problem.reset();
    document = std::move(made->document);
    return made->refused ? platform::STATUS_UNSPECIFIED : status;
}

}  // namespace zentavo::sim
