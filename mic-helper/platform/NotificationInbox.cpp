#include "NotificationInbox.h"

#include <fcntl.h>
#include <unistd.h>

namespace zentavo::platform {

namespace {

bool prepare(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    return flags >= 0 && ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0 &&
           ::fcntl(descriptor, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

NotificationInbox::NotificationInbox() {
    int ends[2];
    if (::pipe(ends) != 0) return;
    if (!prepare(ends[0]) || !prepare(ends[1])) {
        ::close(ends[0]);
        ::close(ends[1]);
        return;
    }
    readEnd = ends[0];
    writeEnd = ends[1];
}

NotificationInbox::~NotificationInbox() {
    if (readEnd >= 0) ::close(readEnd);
    if (writeEnd >= 0) ::close(writeEnd);
}

void NotificationInbox::wake() const {
    const char byte = 'n';
    if (writeEnd >= 0) (void)!::write(writeEnd, &byte, 1);  // a full pipe is awake already
}

void NotificationInbox::post(std::function<void()> call) {
    {
        const std::lock_guard lock(mutex);
        waiting.push_back(std::move(call));
    }
    wake();
}

void NotificationInbox::postLoss(std::string line) {
    {
        const std::lock_guard lock(mutex);
        if (!loss) loss = std::move(line);
    }
    wake();
}

std::optional<std::string> NotificationInbox::deliver(const std::function<void(const std::function<void()>&)>& around) {
    char bytes[64];
    while (readEnd >= 0 && ::read(readEnd, bytes, sizeof bytes) > 0) {
    }
    std::vector<std::function<void()>> calls;
    std::optional<std::string> lost;
    {
        const std::lock_guard lock(mutex);
        calls.swap(waiting);
        lost = loss;
    }
    // Outside the lock: a call may post more, which the next delivery runs.
    for (const std::function<void()>& call : calls) around(call);
    return lost;
}

}  // namespace zentavo::platform
