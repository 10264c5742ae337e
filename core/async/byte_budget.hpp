#pragma once
// A number of bytes that tasks share: a task reserves what it is about to hold and waits while the
// budget is spent. Reservations are granted in the order they were asked for, so a large one is
// never overtaken for good by smaller ones that keep arriving.
//
// Every reservation is asked for on behalf of a party (for the receiver, a peer address). A party
// that holds room already gets more only while all it holds stays within half the budget; until
// then its further reservations wait without holding up anyone else's. One party can so never
// spend the whole budget, however many tasks it runs, while a party that holds nothing still gets
// any single reservation.

#include "core/async/wait_queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrovane::async {

namespace detail {
struct BudgetState {
    // Bytes each party holds; a party that holds none has no entry.
    using Holdings = std::unordered_map<std::string, std::size_t>;
    using Holding = Holdings::value_type;

    struct Asked {
        std::uint64_t ticket;
        std::size_t bytes;
        std::string party;
    };

    explicit BudgetState(std::size_t total) : total(total), free(total) {}

    // Caller holds waits->mutex.
    bool within_share(const Asked& asked) const {
        const auto holding = held.find(asked.party);
        return holding == held.end() || holding->second + asked.bytes <= total / 2;
    }

    // Caller holds waits->mutex. The ticket whose turn it is: the first in line within its party's
    // share. Found again only after a change, not by every waiter that looks.
    std::optional<std::uint64_t> in_turn() {
        if (!turn_known) {
            const auto first = std::ranges::find_if(queue, [&](const Asked& asked) { return within_share(asked); });
            turn = first == queue.end() ? std::nullopt : std::optional(first->ticket);
            turn_known = true;
        }
        return turn;
    }

    // Caller holds waits->mutex. False while it is not the ticket's turn or its bytes are not free;
    // else the bytes are held, by `holding` (null for none).
    bool grant(std::uint64_t ticket, Holding*& holding) {
        if (in_turn() != ticket) return false;
        const auto asked = std::ranges::find(queue, ticket, &Asked::ticket);
        if (asked->bytes > free) return false;
        free -= asked->bytes;
        holding = nullptr;
        if (asked->bytes > 0) {
            holding = &*held.try_emplace(std::move(asked->party), 0).first;
            holding->second += asked->bytes;
        }
        queue.erase(asked);
        turn_known = false;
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

    void give_back(std::size_t bytes, Holding* holding) {
        {
            std::lock_guard lock(waits->mutex);
            free += bytes;
            if (holding != nullptr && (holding->second -= bytes) == 0) held.erase(holding->first);
            turn_known = false;
        }
        wake_all();
    }

    // A ticket that leaves without its bytes; when it was in turn, the next one may be.
    void withdraw(std::uint64_t ticket) {
        bool was_in_turn = false;
        {
            std::lock_guard lock(waits->mutex);
            const auto asked = std::ranges::find(queue, ticket, &Asked::ticket);
            if (asked == queue.end()) return;
            was_in_turn = in_turn() == ticket;
            queue.erase(asked);
            turn_known = false;
        }
        if (was_in_turn) wake_all();
    }

    // waits->mutex guards every field but total.
    std::shared_ptr<WaitQueue> waits = std::make_shared<WaitQueue>();
    const std::size_t total;
    std::size_t free;
    Holdings held;
    std::deque<Asked> queue;  // the reservations asked for and not yet granted
    std::uint64_t next_ticket = 0;
    bool turn_known = false;
    std::optional<std::uint64_t> turn;
};
}  // namespace detail

class ByteBudget {
public:
    // Holds its bytes until it is destroyed or reset.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept
            : state_(std::move(other.state_)),
              holding_(std::exchange(other.holding_, nullptr)),
              bytes_(std::exchange(other.bytes_, 0)) {}
        Reservation& operator=(Reservation&& other) noexcept {
            if (this != &other) {
                reset();
                state_ = std::move(other.state_);
                holding_ = std::exchange(other.holding_, nullptr);
                bytes_ = std::exchange(other.bytes_, 0);
            }
            return *this;
        }
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation() { reset(); }

        std::size_t bytes() const { return bytes_; }

        void reset() {
            if (auto state = std::exchange(state_, nullptr)) {
                state->give_back(std::exchange(bytes_, 0), std::exchange(holding_, nullptr));
            }
        }

    private:
        friend class ByteBudget;
        Reservation(std::shared_ptr<detail::BudgetState> state, detail::BudgetState::Holding* holding, std::size_t bytes)
            : state_(std::move(state)), holding_(holding), bytes_(bytes) {}

        std::shared_ptr<detail::BudgetState> state_;
        // The party's entry, which lives as long as the party holds any bytes.
        detail::BudgetState::Holding* holding_ = nullptr;
        std::size_t bytes_ = 0;
    };

    explicit ByteBudget(std::size_t total) : state_(std::make_shared<detail::BudgetState>(total)) {}

    // Waits for its turn and for the bytes (at most the whole budget), then holds them for the
    // party. A wait ended by cancellation throws and holds nothing.
    asio::awaitable<Reservation> reserve(std::size_t bytes, std::string party) {
        auto state = state_;
        bytes = std::min(bytes, state->total);
        std::uint64_t ticket;
        {
            std::lock_guard lock(state->waits->mutex);
            ticket = state->next_ticket++;
            state->queue.push_back({ticket, bytes, std::move(party)});
            state->turn_known = false;
        }
        // Leaves the line however the wait ends; a granted ticket has left it already.
        struct Withdrawal {
            std::shared_ptr<detail::BudgetState> state;
            std::uint64_t ticket;
            ~Withdrawal() { state->withdraw(ticket); }
        } withdrawal{state, ticket};

        for (detail::BudgetState::Holding* holding = nullptr;;) {
            bool granted = false;
            auto turn = detail::async_wait_until(
                state->waits, [&] { return granted = state->grant(ticket, holding); }, asio::use_awaitable);
            co_await std::move(turn);
            if (granted) {
                state->wake_all();  // the next in line may fit as well
                co_return Reservation(state, holding, bytes);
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
