/*
 * Implements the token tree over a shared TokenState whose fields are all guarded by its wait
 * queue's mutex. Each child holds its parent strongly, while the parent lists it weakly. That lets
 * cancel walk downward without keeping dropped tokens alive. cancel flips the flag and takes the
 * callbacks, children and parked waits under the lock, then acts on them after releasing it.
 */
#include "core/async/cancellation_token.hpp"

#include <algorithm>

namespace kestrovane::async {

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken CancellationToken::child() const {
    auto child_state = std::make_shared<detail::TokenState>();
    child_state->parent = state_;
    {
        std::lock_guard lock(state_->waits->mutex);
        if (!state_->cancelled) {
            // Pruning expired entries on each call keeps the list limited to the live children
            // plus the new one.
            std::erase_if(state_->children, [](const auto& weak) { return weak.expired(); });
            state_->children.push_back(child_state);
            return CancellationToken(std::move(child_state));
        }
    }
    // The parent is already cancelled, and cancel never runs twice, so the child is born cancelled
    // and left unlisted.
    child_state->cancelled = true;
    return CancellationToken(std::move(child_state));
}

void CancellationToken::cancel() const {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::vector<std::weak_ptr<detail::TokenState>> children;
    std::vector<std::unique_ptr<detail::PendingWait>> waits;
    {
        std::lock_guard lock(state_->waits->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        callbacks.swap(state_->callbacks);
        children.swap(state_->children);
        waits = state_->waits->take_all();
    }
    // Everything runs after the lock is released, so a callback may call back into this token
    // without deadlocking on the non-recursive mutex.
    for (auto& [id, callback] : callbacks) callback();
    detail::complete_all(std::move(waits));
    for (auto& weak : children) {
        if (auto child = weak.lock()) CancellationToken(std::move(child)).cancel();
    }
}

bool CancellationToken::is_cancelled() const {
    std::lock_guard lock(state_->waits->mutex);
    return state_->cancelled;
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> callback) const {
    {
        std::lock_guard lock(state_->waits->mutex);
        if (!state_->cancelled) {
            const std::uint64_t id = state_->next_id++;
            state_->callbacks.emplace(id, std::move(callback));
            return Registration(state_, id);
        }
    }
    // Already cancelled: the callback runs here, outside the lock, and the empty Registration
    // removes nothing.
    callback();
    return Registration();
}

CancellationToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
    other.state_.reset();
}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.state_.reset();
    }
    return *this;
}

CancellationToken::Registration::~Registration() { reset(); }

void CancellationToken::Registration::reset() {
    // A destroyed state has nothing left to remove. Erasing an id that cancel already took does
    // nothing.
    if (auto state = state_.lock()) {
        std::lock_guard lock(state->waits->mutex);
        state->callbacks.erase(id_);
    }
    state_.reset();
}

}  // namespace kestrovane::async
