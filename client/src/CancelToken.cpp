/*
 * Delivers a cancellation that happens once to the callbacks subscribed for it. The token and its
 * subscriptions share one reference-counted state, so a subscription may outlive its token.
 * Callbacks run on the thread that calls cancel(), or at once inside subscribe() if cancellation
 * came first.
 */
#include "zentavo/client/CancelToken.h"

#include <map>
#include <mutex>
#include <utility>

namespace zentavo::client {

struct CancelToken::Subscription::State {
    std::mutex mutex;  // guards all; callbacks run under it, so none runs after its unsubscription
    bool cancelled = false;
    std::size_t nextId = 1;
    std::map<std::size_t, std::function<void()>> callbacks;
};

CancelToken::CancelToken() : state(std::make_shared<Subscription::State>()) {}

void CancelToken::cancel() const {
    // The mutex is not recursive, so a callback must not use this token or destroy one of its
    // subscriptions.
    std::lock_guard lock(state->mutex);
    if (state->cancelled) return;
    state->cancelled = true;
    for (const auto& [id, callback] : state->callbacks) callback();
}

bool CancelToken::cancelled() const {
    std::lock_guard lock(state->mutex);
    return state->cancelled;
}

CancelToken::Subscription CancelToken::subscribe(std::function<void()> onCancel) const {
    std::lock_guard lock(state->mutex);
    if (state->cancelled) {
        onCancel();
        // Ids start at 1, so 0 marks a subscription with nothing to erase.
        return Subscription(state, 0);
    }
    const std::size_t id = state->nextId++;
    state->callbacks.emplace(id, std::move(onCancel));
    return Subscription(state, id);
}

CancelToken::Subscription::Subscription(std::shared_ptr<State> token, std::size_t id) : token(std::move(token)), id(id) {}

CancelToken::Subscription::Subscription(Subscription&& other) noexcept
    : token(std::move(other.token)), id(std::exchange(other.id, 0)) {}

CancelToken::Subscription::~Subscription() {
    if (!token || id == 0) return;
    std::lock_guard lock(token->mutex);
    token->callbacks.erase(id);
}

}  // namespace zentavo::client
