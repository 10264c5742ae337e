#pragma once
// A cancellation token tree: cancelling a token cancels every token derived from it (its
// children, their children, ...), never its parent. Cancelling is safe from any thread, happens
// once, and wakes every task waiting on the token or a descendant.

#include "core/async/wait_queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace kestrovane::async {

namespace detail {
struct TokenState {
    // waits->mutex guards every field.
    std::shared_ptr<WaitQueue> waits = std::make_shared<WaitQueue>();
    bool cancelled = false;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::uint64_t next_id = 0;
    std::vector<std::weak_ptr<TokenState>> children;
    // Keeps the chain to the root alive while a descendant lives, so that cancelling an ancestor
    // still reaches it after the tokens in between have been dropped. Set once, at creation.
    std::shared_ptr<TokenState> parent;
};
}  // namespace detail

class CancellationToken {
public:
    // A new root token.
    CancellationToken();

    // A token cancelled when this one is (at once when this one already is).
    CancellationToken child() const;

    void cancel() const;
    bool is_cancelled() const;

    // Keeps a callback registered while it lives; see on_cancel.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();
        void reset();

    private:
        friend class CancellationToken;
        Registration(std::weak_ptr<detail::TokenState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        std::weak_ptr<detail::TokenState> state_;
        std::uint64_t id_ = 0;
    };

    // Runs `callback` once when the token is cancelled, on the cancelling thread (at once, on this
    // thread, when it already is). The callback must be short and must not block; it may still be
    // running on another thread while the registration is being destroyed.
    [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

    // Completes when the token is cancelled. A wait ended through its own cancellation slot
    // completes with operation_aborted.
    template <typename CompletionToken = const asio::use_awaitable_t<>&>
    auto async_wait(CompletionToken&& token = asio::use_awaitable) const {
        auto state = state_;
        return detail::async_wait_until(state->waits, [state] { return state->cancelled; },
                                        std::forward<CompletionToken>(token));
    }

private:
    explicit CancellationToken(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::TokenState> state_;
};

}  // namespace kestrovane::async
