#pragma once
// A token that stops what waits for a helper from another thread before there is a session to
// stop: a session's start (its wait for "started") and a device command. Cancelling is for good;
// whatever is given the token afterwards returns Stopped at once. Copies share one token.

#include <cstddef>
#include <functional>
#include <memory>

namespace zentavo::client {

class CancelToken {
public:
    CancelToken();

    // From any thread: every wait given this token ends (Error::Kind::Stopped), now and later.
    void cancel() const;
    bool cancelled() const;

    // While the returned object lives, `onCancel` runs on the cancelling thread when the token is
    // cancelled (at once, on this thread, if it already is). It must be quick and must not throw.
    class Subscription {
    public:
        Subscription(Subscription&&) noexcept;
        Subscription& operator=(Subscription&&) = delete;
        ~Subscription();

    private:
        friend class CancelToken;
        struct State;
        Subscription(std::shared_ptr<State> token, std::size_t id);
        std::shared_ptr<State> token;
        std::size_t id = 0;
    };
    [[nodiscard]] Subscription subscribe(std::function<void()> onCancel) const;

private:
    std::shared_ptr<Subscription::State> state;
};

}  // namespace zentavo::client
