#pragma once
// A broadcast channel of bounded capacity: every receiver gets every value sent after it
// subscribed, in the order sent. A receiver that falls more than `capacity` values behind loses
// the oldest ones and is told how many on its next receive; it then goes on with the oldest value
// still held. Values sent while nobody subscribes are dropped.

#include "core/async/wait_queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>

namespace kestrovane::async {

struct RecvError {
    enum class Kind { Lagged, Closed, Empty };
    Kind kind;
    std::uint64_t missed = 0;  // for Lagged: how many values were lost
};

template <typename T>
class BroadcastChannel {
    struct State {
        explicit State(std::size_t cap) : capacity(cap) {}
        // waits->mutex guards every other field.
        std::shared_ptr<detail::WaitQueue> waits = std::make_shared<detail::WaitQueue>();
        const std::size_t capacity;
        std::deque<T> values;
        std::uint64_t first_seq = 0;  // sequence number of values.front()
        std::size_t senders = 0;
        std::size_t receivers = 0;

        std::uint64_t end_seq() const { return first_seq + values.size(); }
    };

public:
    class Receiver {
    public:
        Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
                next_ = other.next_;
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { release(); }

        // The next value; Lagged when values were lost (the following receive goes on), Closed when
        // every sender is gone and every held value has been received, Empty when nothing is there yet.
        std::expected<T, RecvError> try_recv() {
            std::lock_guard lock(state_->waits->mutex);
            return take_locked();
        }

        // Waits for the next value (or Lagged, or Closed); never returns Empty.
        asio::awaitable<std::expected<T, RecvError>> recv() {
            for (;;) {
                auto state = state_;
                const std::uint64_t next = next_;
                auto available = detail::async_wait_until(
                    state->waits, [state, next] { return next < state->end_seq() || state->senders == 0; },
                    asio::use_awaitable);
                co_await std::move(available);
                std::lock_guard lock(state_->waits->mutex);
                auto result = take_locked();
                if (result || result.error().kind != RecvError::Kind::Empty) co_return result;
            }
        }

    private:
        friend class BroadcastChannel;
        Receiver(std::shared_ptr<State> state, std::uint64_t next) : state_(std::move(state)), next_(next) {}

        std::expected<T, RecvError> take_locked() {
            if (next_ < state_->first_seq) {
                const std::uint64_t missed = state_->first_seq - next_;
                next_ = state_->first_seq;
                return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
            }
            if (next_ < state_->end_seq()) return state_->values[next_++ - state_->first_seq];
            if (state_->senders == 0) return std::unexpected(RecvError{RecvError::Kind::Closed});
            return std::unexpected(RecvError{RecvError::Kind::Empty});
        }

        void release() {
            if (!state_) return;
            // When every sender is gone this may be the last owner of the state, and so of the
            // mutex: it must outlive the guard that unlocks it.
            const std::shared_ptr<State> state = std::move(state_);
            std::lock_guard lock(state->waits->mutex);
            --state->receivers;
        }

        std::shared_ptr<State> state_;
        std::uint64_t next_;
    };

    class Sender {
    public:
        Sender(const Sender& other) : state_(other.state_) { add(); }
        Sender& operator=(const Sender& other) {
            if (this != &other) {
                release();
                state_ = other.state_;
                add();
            }
            return *this;
        }
        Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { release(); }

        // Sends to every current receiver; false (and the value dropped) when there is none.
        bool send(T value) const {
            std::vector<std::unique_ptr<detail::PendingWait>> woken;
            {
                std::lock_guard lock(state_->waits->mutex);
                if (state_->receivers == 0) return false;
                state_->values.push_back(std::move(value));
                if (state_->values.size() > state_->capacity) {
                    state_->values.pop_front();
                    ++state_->first_seq;
                }
                woken = state_->waits->take_all();
            }
            detail::complete_all(std::move(woken));
            return true;
        }

        Receiver subscribe() const {
            std::lock_guard lock(state_->waits->mutex);
            ++state_->receivers;
            return Receiver(state_, state_->end_seq());
        }

    private:
        friend class BroadcastChannel;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { add(); }

        void add() {
            std::lock_guard lock(state_->waits->mutex);
            ++state_->senders;
        }

        void release() {
            if (!state_) return;
            std::vector<std::unique_ptr<detail::PendingWait>> woken;
            {
                std::lock_guard lock(state_->waits->mutex);
                if (--state_->senders == 0) woken = state_->waits->take_all();
            }
            detail::complete_all(std::move(woken));
            state_.reset();
        }

        std::shared_ptr<State> state_;
    };

    // A sender of a new channel that has no receiver yet.
    static Sender open(std::size_t capacity) { return Sender(std::make_shared<State>(capacity)); }
};

}  // namespace kestrovane::async
