/*
 * Each task's TaskState is shared by its JoinHandle, its token callback and its completion
 * handler. abort sets the atomic flag and posts a terminal emit to the task's strand. There it
 * fires only while the task is running. On completion, the handler sets done under the done_waits
 * mutex, wakes the joiners and drops the token registration.
 */
#include "core/async/task.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

namespace kestrovane::async {
namespace {

asio::awaitable<void> unless_aborted(std::shared_ptr<detail::TaskState> state, asio::awaitable<void> task) {
    // An abort that came before the task could take its cancellation slot would be lost.
    if (state->aborted.load()) co_return;
    co_await std::move(task);
}

void post_abort(const std::shared_ptr<detail::TaskState>& state) {
    state->aborted.store(true);
    asio::post(state->strand, [state] {
        // running_on_strand is false before the task starts and after it ends, so an abort then
        // emits nothing. Before the start, the aborted flag alone stops the task.
        if (state->running_on_strand) state->signal.emit(asio::cancellation_type::terminal);
    });
}

}  // namespace

JoinHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, const CancellationToken* token) {
    auto state = std::make_shared<detail::TaskState>(asio::make_strand(executor));
    if (token != nullptr) {
        // Registered before the task starts: a cancellation after this point reaches the task,
        // one before it makes the task end before its first step.
        std::weak_ptr<detail::TaskState> weak = state;
        // Only a weak pointer is captured, so a token that outlives the task does not keep the
        // task's state alive.
        state->registration = token->on_cancel([weak] {
            if (auto s = weak.lock()) post_abort(s);
        });
    }
    asio::post(state->strand, [state, task = std::move(task)]() mutable {
        // Set on the strand before co_spawn, so an abort posted afterwards finds the slot's signal
        // ready to emit.
        state->running_on_strand = true;
        asio::co_spawn(state->strand, unless_aborted(state, std::move(task)),
                       asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                           state->running_on_strand = false;
                           std::vector<std::unique_ptr<detail::PendingWait>> waits;
                           {
                               std::lock_guard lock(state->done_waits->mutex);
                               state->done = true;
                               waits = state->done_waits->take_all();
                           }
                           detail::complete_all(std::move(waits));
                           // Unhooks the callback from the token, so later cancels no longer post
                           // aborts to an ended task.
                           state->registration.reset();
                       }));
    });
    return JoinHandle(std::move(state));
}

void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    asio::co_spawn(executor, std::move(task), [](std::exception_ptr) {});
}

void JoinHandle::abort() const {
    if (state_) post_abort(state_);
}

asio::awaitable<void> JoinHandle::join() const {
    auto state = state_;
    if (state) {
        auto ended = detail::async_wait_until(state->done_waits, [state] { return state->done; }, asio::use_awaitable);
        co_await std::move(ended);
    }
}

bool JoinHandle::finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->done_waits->mutex);
    return state_->done;
}

void TaskSet::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, const CancellationToken* token) {
    tasks_.push_back(async::spawn(executor, std::move(task), token));
}

void TaskSet::abort_all() const {
    for (const auto& task : tasks_) task.abort();
}

asio::awaitable<void> TaskSet::join_all() const {
    // Joins in order. A finished later task simply completes at once when its turn comes.
    for (const auto& task : tasks_) co_await task.join();
}

}  // namespace kestrovane::async
