#pragma once
// Parked asynchronous waits, the building block of the token, mutex, channel and task handles.
// A wait is completed at most once: by its owner (success or a given error) or by a cancellation
// of its handler's cancellation slot (operation_aborted). Completion always goes through the
// handler's own executor, so a handler never runs inside the code that completes it.
//
// Inside coroutines, never write a lambda expression with captures within a co_await's full
// expression (for example as an argument of the call being awaited): g++ 12 destroys such a
// lambda twice. Build the awaitable into a local first, then co_await it.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrovane::async::detail {

class PendingWait {
public:
    virtual ~PendingWait() = default;
    virtual void complete(std::error_code error) = 0;
};

template <typename Handler>
class PendingWaitFor final : public PendingWait {
public:
    explicit PendingWaitFor(Handler handler)
        : work_(asio::make_work_guard(asio::get_associated_executor(handler))), handler_(std::move(handler)) {}

    void complete(std::error_code error) override {
        auto executor = work_.get_executor();
        asio::post(executor, [handler = std::move(handler_), work = std::move(work_), error]() mutable {
            // The slot's handler refers to this wait; it must not fire once the wait is over.
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(error);
        });
    }

private:
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
    Handler handler_;
};

// Waits parked by the owner of `mutex`; the owner's state is guarded by the same mutex, so that
// checking a condition and parking are one step.
class WaitQueue : public std::enable_shared_from_this<WaitQueue> {
public:
    std::mutex mutex;

    // Caller holds `mutex`.
    template <typename Handler>
    void park(Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        const std::uint64_t id = next_id_++;
        waits_.push_back({id, std::make_unique<PendingWaitFor<Handler>>(std::move(handler))});
        if (slot.is_connected()) {
            slot.template emplace<CancelHandler>(weak_from_this(), id);
        }
    }

    // Caller holds `mutex`. Complete the returned waits after releasing it.
    std::vector<std::unique_ptr<PendingWait>> take_all() {
        std::vector<std::unique_ptr<PendingWait>> taken;
        taken.reserve(waits_.size());
        for (auto& entry : waits_) taken.push_back(std::move(entry.wait));
        waits_.clear();
        return taken;
    }

    // Caller holds `mutex`. The oldest wait, or null.
    std::unique_ptr<PendingWait> take_one() {
        if (waits_.empty()) return nullptr;
        auto wait = std::move(waits_.front().wait);
        waits_.pop_front();
        return wait;
    }

    bool empty() const { return waits_.empty(); }

private:
    struct Entry {
        std::uint64_t id;
        std::unique_ptr<PendingWait> wait;
    };

    struct CancelHandler {
        std::weak_ptr<WaitQueue> queue;
        std::uint64_t id;

        CancelHandler(std::weak_ptr<WaitQueue> q, std::uint64_t i) : queue(std::move(q)), id(i) {}

        void operator()(asio::cancellation_type_t) {
            auto q = queue.lock();
            if (!q) return;
            std::unique_ptr<PendingWait> wait;
            {
                std::lock_guard lock(q->mutex);
                for (auto it = q->waits_.begin(); it != q->waits_.end(); ++it) {
                    if (it->id == id) {
                        wait = std::move(it->wait);
                        q->waits_.erase(it);
                        break;
                    }
                }
            }
            if (wait) wait->complete(asio::error::operation_aborted);
        }
    };

    std::list<Entry> waits_;
    std::uint64_t next_id_ = 0;
};

inline void complete_all(std::vector<std::unique_ptr<PendingWait>> waits, std::error_code error = {}) {
    for (auto& wait : waits) wait->complete(error);
}

// Completes at once (through the handler's executor) when `ready` holds under the queue's mutex,
// else parks until the owner completes the wait. `ready` may change the owner's state.
template <typename CompletionToken, typename Ready>
auto async_wait_until(std::shared_ptr<WaitQueue> queue, Ready ready, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [queue = std::move(queue), ready = std::move(ready)](auto handler) mutable {
            std::unique_lock lock(queue->mutex);
            if (ready()) {
                lock.unlock();
                PendingWaitFor<decltype(handler)>(std::move(handler)).complete({});
                return;
            }
            queue->park(std::move(handler));
        },
        token);
}

}  // namespace kestrovane::async::detail
