/*
 * Checks a queue that takes calls from other threads and runs them on the thread that empties it.
 * post and postLoss fill it, its descriptor turns readable while something waits, and deliver
 * hands the waiting calls to the given runner and returns a loss if one was posted. The owner can
 * therefore sleep in poll on the descriptor and call deliver when it wakes.
 */
#include "NotificationInbox.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>
#include <vector>

namespace zentavo::platform {
namespace {

bool readable(int descriptor) {
    // A timeout of 0 makes poll return at once, so this asks about the present moment and never
    // blocks a test.
    pollfd waited{descriptor, POLLIN, 0};
    return ::poll(&waited, 1, 0) == 1;
}

const auto RUN = [](const std::function<void()>& call) { call(); };

TEST(NotificationInbox, CallsPostedOnOtherThreadsRunInOrderWhereItIsEmptied) {
    NotificationInbox inbox;
    ASSERT_GE(inbox.descriptor(), 0);
    EXPECT_FALSE(readable(inbox.descriptor()));
    std::vector<int> ran;
    // Joining before the checks means all three posts are done, and ran can be read here without a
    // lock.
    std::thread([&] {
        for (int i = 0; i < 3; ++i) inbox.post([&ran, i] { ran.push_back(i); });
    }).join();
    EXPECT_TRUE(readable(inbox.descriptor()));
    EXPECT_TRUE(ran.empty()) << "nothing runs on the posting thread";
    EXPECT_EQ(inbox.deliver(RUN), std::nullopt);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(readable(inbox.descriptor())) << "emptied";
}

TEST(NotificationInbox, ACallThatPostsAnotherLeavesItForTheNextDelivery) {
    NotificationInbox inbox;
    int runs = 0;
    inbox.post([&] {
        ++runs;
        inbox.post([&] { ++runs; });
    });
    // This delivery runs what was queued when it began. If it also took calls posted meanwhile, a
    // call that posts itself again would keep deliver from returning.
    inbox.deliver(RUN);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(readable(inbox.descriptor()));
    inbox.deliver(RUN);
    EXPECT_EQ(runs, 2);
}

TEST(NotificationInbox, ALossIsReportedAfterTheCallsBeforeIt) {
    NotificationInbox inbox;
    bool ran = false;
    inbox.post([&] { ran = true; });
    inbox.postLoss("lost the audio server: it restarted");
    inbox.postLoss("a second loss is not the news");
    // The call posted before the loss still runs, and of two losses the first text is returned.
    const std::optional<std::string> lost = inbox.deliver(RUN);
    EXPECT_TRUE(ran);
    EXPECT_EQ(lost, "lost the audio server: it restarted");
}

}  // namespace
}  // namespace zentavo::platform
