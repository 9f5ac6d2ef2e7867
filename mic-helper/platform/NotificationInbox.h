#pragma once
// Where a platform that calls its listeners on a thread of its own leaves those calls for the
// main thread: posted from any thread, delivered on the main thread when its loop sees the
// descriptor readable (hw::notificationDescriptor, hw::deliverNotifications). A loss (the audio
// system can serve the process no longer) is posted the same way and ends the delivery.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zentavo::platform {

class NotificationInbox {
public:
    NotificationInbox();  // its pipe, non-blocking and closed on exec; -1 when none can be made
    ~NotificationInbox();
    NotificationInbox(const NotificationInbox&) = delete;
    NotificationInbox& operator=(const NotificationInbox&) = delete;

    // Readable while calls wait.
    int descriptor() const { return readEnd; }
    // From any thread.
    void post(std::function<void()> call);
    // From any thread: the audio system is lost; `line` says what was lost.
    void postLoss(std::string line);
    // On the main thread: runs the calls posted so far, in order, each through `around` (an
    // autorelease pool, say); then the loss's line, if one was posted.
    std::optional<std::string> deliver(const std::function<void(const std::function<void()>&)>& around);

private:
    void wake() const;

    int readEnd = -1;
    int writeEnd = -1;
    std::mutex mutex;
    std::vector<std::function<void()>> waiting;  // under mutex
    std::optional<std::string> loss;             // under mutex
};

}  // namespace zentavo::platform
