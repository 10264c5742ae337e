#pragma once
// Spawned tasks that can be aborted and awaited. Each task runs on a strand of its own, so its
// steps never overlap, while different tasks run in parallel on the runtime's threads. Aborting a
// task (directly, or by cancelling the token it was spawned with) ends its current or next wait
// with operation_aborted; the task then unwinds and ends.

#include "core/async/cancellation_token.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace kestrovane::async {

namespace detail {
struct TaskState {
    explicit TaskState(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;          // used on the strand only
    bool running_on_strand = false;            // used on the strand only
    std::atomic<bool> aborted{false};
    std::shared_ptr<WaitQueue> done_waits = std::make_shared<WaitQueue>();
    bool done = false;                         // guarded by done_waits->mutex
    CancellationToken::Registration registration;  // set once, before the task can finish
};
}  // namespace detail

class JoinHandle {
public:
    JoinHandle() = default;

    // Ends the task at its current or next wait; nothing happens to a task that has ended.
    void abort() const;

    // Completes when the task has ended, whatever its outcome.
    asio::awaitable<void> join() const;

    bool finished() const;

private:
    friend JoinHandle spawn(const asio::any_io_executor&, asio::awaitable<void>, const CancellationToken*);
    explicit JoinHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::TaskState> state_;
};

// Runs `task` on a new strand of `executor`. With a token, cancelling the token aborts the task.
// A task that ends by an exception ends quietly: tasks report their own failures.
JoinHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task,
                 const CancellationToken* token = nullptr);

// Runs `task` straight on `executor`, without a strand of its own: for a task that nobody aborts
// or awaits, whose steps never overlap since each starts when the one before has ended. Ends
// quietly on an exception, like a spawned task.
void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task);

// Tasks that are aborted together and awaited one by one.
class TaskSet {
public:
    void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task,
               const CancellationToken* token = nullptr);
    void abort_all() const;
    // Waits until every task of the set has ended.
    asio::awaitable<void> join_all() const;

private:
    std::vector<JoinHandle> tasks_;
};

}  // namespace kestrovane::async
