#pragma once
// An asynchronous mutex: a task waiting for it yields to the runtime instead of blocking its
// thread. Waiters get the lock in arrival order; unlocking hands it straight to the next one.

#include "core/async/wait_queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace kestrovane::async {

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        void unlock() {
            if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
        }

    private:
        AsyncMutex* mutex_ = nullptr;
    };

    // Waits for the lock. A wait ended by cancellation throws and holds nothing.
    asio::awaitable<Guard> lock() {
        auto acquired = detail::async_wait_until(
            queue_,
            [this] {
                if (locked_) return false;
                locked_ = true;
                return true;
            },
            asio::use_awaitable);
        co_await std::move(acquired);
        co_return Guard(this);
    }

private:
    void unlock() {
        std::unique_ptr<detail::PendingWait> next;
        {
            std::lock_guard lock(queue_->mutex);
            next = queue_->take_one();
            if (!next) locked_ = false;  // else the lock passes to `next` without being released
        }
        if (next) next->complete({});
    }

    std::shared_ptr<detail::WaitQueue> queue_ = std::make_shared<detail::WaitQueue>();
    bool locked_ = false;  // guarded by queue_->mutex
};

// A value that is reached only while its asynchronous mutex is held.
template <typename T>
class Locked {
public:
    class Ref {
    public:
        Ref() = default;  // holds nothing
        Ref(AsyncMutex::Guard guard, T& value) : guard_(std::move(guard)), value_(&value) {}
        T* operator->() const { return value_; }
        T& operator*() const { return *value_; }
        void unlock() {
            guard_.unlock();
            value_ = nullptr;
        }

    private:
        AsyncMutex::Guard guard_;
        T* value_ = nullptr;
    };

    template <typename... Args>
    explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}

    asio::awaitable<Ref> lock() {
        AsyncMutex::Guard guard = co_await mutex_.lock();
        co_return Ref(std::move(guard), value_);
    }

private:
    AsyncMutex mutex_;
    T value_;
};

}  // namespace kestrovane::async
