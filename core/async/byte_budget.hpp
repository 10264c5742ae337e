#pragma once
// A number of bytes that tasks share: a task reserves what it is about to hold and waits while the
// budget is spent. Reservations are granted in the order they were asked for, so a large one is
// never overtaken for good by smaller ones that keep arriving.

#include "core/async/wait_queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kestrovane::async {

namespace detail {
struct BudgetState {
    explicit BudgetState(std::size_t total) : total(total), free(total) {}

    // Caller holds waits->mutex.
    bool grant(std::uint64_t ticket, std::size_t bytes) {
        if (queue.empty() || queue.front() != ticket || bytes > free) return false;
        queue.pop_front();
        free -= bytes;
        return true;
    }

    // Every waiter looks again: bytes came back, or the line moved on.
    void wake_all() {
        std::vector<std::unique_ptr<PendingWait>> waiting;
        {
            std::lock_guard lock(waits->mutex);
            waiting = waits->take_all();
        }
        complete_all(std::move(waiting));
    }

    void give_back(std::size_t bytes) {
        {
            std::lock_guard lock(waits->mutex);
            free += bytes;
        }
        wake_all();
    }

    // A ticket that leaves without its bytes; when it was first in line, the next one may fit.
    void withdraw(std::uint64_t ticket) {
        bool was_first = false;
        {
            std::lock_guard lock(waits->mutex);
            const auto at = std::ranges::find(queue, ticket);
            if (at == queue.end()) return;
            was_first = at == queue.begin();
            queue.erase(at);
        }
        if (was_first) wake_all();
    }

    // waits->mutex guards every field but total.
    std::shared_ptr<WaitQueue> waits = std::make_shared<WaitQueue>();
    const std::size_t total;
    std::size_t free;
    std::deque<std::uint64_t> queue;  // tickets of the reservations asked for and not yet granted
    std::uint64_t next_ticket = 0;
};
}  // namespace detail

class ByteBudget {
public:
    // Holds its bytes until it is destroyed or reset.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept
            : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}
        Reservation& operator=(Reservation&& other) noexcept {
            if (this != &other) {
                reset();
                state_ = std::move(other.state_);
                bytes_ = std::exchange(other.bytes_, 0);
            }
            return *this;
        }
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation() { reset(); }

        std::size_t bytes() const { return bytes_; }

        void reset() {
            if (auto state = std::exchange(state_, nullptr)) state->give_back(std::exchange(bytes_, 0));
        }

    private:
        friend class ByteBudget;
        Reservation(std::shared_ptr<detail::BudgetState> state, std::size_t bytes)
            : state_(std::move(state)), bytes_(bytes) {}

        std::shared_ptr<detail::BudgetState> state_;
        std::size_t bytes_ = 0;
    };

    explicit ByteBudget(std::size_t total) : state_(std::make_shared<detail::BudgetState>(total)) {}

    // Waits for its turn and for the bytes (at most the whole budget), then holds them. A wait
    // ended by cancellation throws and holds nothing.
    asio::awaitable<Reservation> reserve(std::size_t bytes) {
        auto state = state_;
        bytes = std::min(bytes, state->total);
        std::uint64_t ticket;
        {
            std::lock_guard lock(state->waits->mutex);
            ticket = state->next_ticket++;
            state->queue.push_back(ticket);
        }
        // Leaves the line however the wait ends; a granted ticket has left it already.
        struct Withdrawal {
            std::shared_ptr<detail::BudgetState> state;
            std::uint64_t ticket;
            ~Withdrawal() { state->withdraw(ticket); }
        } withdrawal{state, ticket};

        for (bool granted = false;;) {
            auto turn = detail::async_wait_until(
                state->waits, [&] { return granted = state->grant(ticket, bytes); }, asio::use_awaitable);
            co_await std::move(turn);
            if (granted) {
                state->wake_all();  // the next in line may fit as well
                co_return Reservation(state, bytes);
            }
        }
    }

    // Free bytes and waiting reservations, as they are at this moment.
    std::size_t available() const {
        std::lock_guard lock(state_->waits->mutex);
        return state_->free;
    }
    std::size_t waiting() const {
        std::lock_guard lock(state_->waits->mutex);
        return state_->queue.size();
    }

private:
    std::shared_ptr<detail::BudgetState> state_;
};

}  // namespace kestrovane::async
