#include "MachineStore.h"

#include <utility>

#include "kit/Statuses.h"

namespace zentavo::sim {

MachineStore::MachineStore(MachinePath where, MachineReading reading)
    : where(std::move(where)), reading(std::move(reading)), line("zentavo audio simulator: " + this->where.path + ": ") {}

bool MachineStore::worthReading(const std::optional<FailedRead>& failed, const std::optional<FileVersion>& version) const {
    return !failed || failed->version != version || reading.clock() - failed->at >= UNUSABLE_FILE_RETRY;
}

const Machine* MachineStore::now() {
    const std::optional<FileVersion> version = versionAt(where.path);
    if (document && version == document->version) return &document->machine;
    if (!worthReading(failedRead, version)) return nullptr;
    platform::Outcome<MachineDocument> fresh = reading.load(where, LOCK_WAIT);
    if (!fresh) {
        document.reset();
        failedRead = FailedRead{version, reading.clock()};
        line.write(fresh.problem());
        return nullptr;
    }
    failedRead.reset();
    failedLook.reset();
    document = std::move(*fresh);
    return &document->machine;
}

const Machine* MachineStore::nowWithoutWaiting() {
    const std::optional<FileVersion> version = versionAt(where.path);
    if (document && version == document->version) return &document->machine;
    const Machine* last = document ? &document->machine : nullptr;
    if (!worthReading(failedLook, version)) return last;
    platform::Outcome<MachineDocument> fresh = reading.load(where, std::chrono::milliseconds(0));
    if (!fresh) {
        failedLook = FailedRead{version, reading.clock()};
        return last;
    }
    failedRead.reset();
    failedLook.reset();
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
    failedRead.reset();
    failedLook.reset();
    document = std::move(made->document);
    return made->refused ? platform::STATUS_UNSPECIFIED : status;
}

}  // namespace zentavo::sim
