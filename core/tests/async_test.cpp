/*
 * Checks the async layer built on asio coroutines: cancellation tokens that form a tree, spawned
 * tasks with join handles and task sets, an async mutex and the `Locked` wrapper, a bounded
 * broadcast channel, `run_blocking` on a separate executor, and a ByteBudget that hands out byte
 * reservations in turn. Coroutines run on a `Runtime` with worker threads. The test thread waits
 * on them through `block_on`, through futures from `co_spawn`, or by polling atomics with short
 * sleeps. Many checks depend on a task being suspended at a known wait before the test acts, which
 * is why the tests poll for progress first.
 */
#include "core/async/async_mutex.hpp"
#include "core/async/broadcast_channel.hpp"
#include "core/async/byte_budget.hpp"
#include "core/async/cancellation_token.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace kestrovane::async {
namespace {

using namespace std::chrono_literals;

// The timer expires at the largest time point, so this wait never ends by itself, only through
// cancellation or abort. It serves as the place where such a task is stopped.
asio::awaitable<void> sleep_forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
}

// Posting to the task's own executor and resuming gives other work a turn. It also gives the task
// a wait point where an abort can take effect.
asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Cancelling `child` must reach its descendants, but not its parent or its sibling.
TEST(CancellationToken, CancelReachesDescendantsOnly) {
    CancellationToken root;
    CancellationToken child = root.child();
    CancellationToken grandchild = child.child();
    CancellationToken sibling = root.child();

    child.cancel();
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(sibling.is_cancelled());
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());

    root.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_TRUE(root.child().is_cancelled());  // a child of a cancelled token starts cancelled
}

// The grandchild must still see the root's cancellation after the middle token object is
// destroyed, so the link from root to grandchild does not depend on that object.
TEST(CancellationToken, CancelReachesDescendantsOfDroppedTokens) {
    CancellationToken root;
    std::optional<CancellationToken> middle = root.child();
    CancellationToken grandchild = middle->child();
    middle.reset();  // e.g. a listener task that ended before its connections

    root.cancel();
    EXPECT_TRUE(grandchild.is_cancelled());
}

// Each `on_cancel` returns a registration, and the callback runs only while that registration
// lives. `gone` is destroyed at the end of its block, so `dropped` stays 0, and the second
// `cancel` does not run `kept` again.
TEST(CancellationToken, CallbacksRunOnceAndOnlyWhileRegistered) {
    CancellationToken token;
    int kept = 0;
    int dropped = 0;
    auto registration = token.on_cancel([&] { ++kept; });
    {
        auto gone = token.on_cancel([&] { ++dropped; });
    }
    token.cancel();
    token.cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
    int late = 0;
    auto after = token.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);  // runs at once on an already cancelled token
}

TEST(CancellationToken, WaitEndsWhenAnAncestorIsCancelled) {
    Runtime runtime(2);
    CancellationToken root;
    CancellationToken child = root.child();
    // `co_spawn` with `use_future` lets the test thread see whether the wait has finished. The 50
    // ms timeout shows it is still pending before the root is cancelled.
    auto waiting = asio::co_spawn(runtime.executor(), child.async_wait(), asio::use_future);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    root.cancel();
    waiting.get();
    // A wait on a token that is already cancelled completes at once.
    runtime.block_on(child.async_wait());
}

// The token is handed to `spawn` by pointer. The `Mark` destructor runs when the coroutine frame
// is destroyed, so `unwound` shows the task's stack was unwound and not just left suspended.
TEST(Task, TokenCancellationAbortsTheTaskAtItsWait) {
    Runtime runtime(2);
    CancellationToken token;
    std::atomic<bool> started = false;
    std::atomic<bool> unwound = false;
    auto handle = spawn(
        runtime.executor(),
        [](std::atomic<bool>& begun, std::atomic<bool>& flag) -> asio::awaitable<void> {
            struct Mark {
                std::atomic<bool>& flag;
                ~Mark() { flag = true; }
            } mark{flag};
            begun = true;
            co_await sleep_forever();
        }(started, unwound),
        &token);
    // A task cancelled before it starts never runs (below), so wait until this one is waiting.
    while (!started) std::this_thread::sleep_for(1ms);
    // `begun` is set just before the `co_await`, so this extra sleep lets the task actually
    // suspend in the timer wait before the token is cancelled.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(handle.finished());
    token.cancel();
    runtime.block_on(handle.join());
    EXPECT_TRUE(handle.finished());
    EXPECT_TRUE(unwound);
}

// The token is cancelled before `spawn`, so the body must never run, yet `join` must still
// complete.
TEST(Task, CancelledBeforeItStartsNeverRuns) {
    Runtime runtime(2);
    CancellationToken token;
    token.cancel();
    std::atomic<bool> ran = false;
    auto handle = spawn(
        runtime.executor(),
        [](std::atomic<bool>& flag) -> asio::awaitable<void> {
            flag = true;
            co_return;
        }(ran),
        &token);
    runtime.block_on(handle.join());
    EXPECT_FALSE(ran);
}

// The abort arrives while the task spins in a blocking loop on a worker thread, where it cannot be
// seen. It takes effect at the next `co_await yield()`, so `steps` may grow by at most one after
// the abort.
TEST(Task, AbortWhileBusyEndsTheNextWait) {
    Runtime runtime(2);
    std::atomic<int> steps = 0;
    std::atomic<bool> go = false;
    auto handle = spawn(runtime.executor(), [](std::atomic<int>& n, std::atomic<bool>& g) -> asio::awaitable<void> {
        for (;;) {
            ++n;
            while (!g) std::this_thread::sleep_for(1ms);  // busy, not waiting, while the abort arrives
            co_await yield();
        }
    }(steps, go));
    while (steps == 0) std::this_thread::sleep_for(1ms);
    handle.abort();
    std::this_thread::sleep_for(10ms);
    go = true;
    runtime.block_on(handle.join());
    EXPECT_LE(steps, 2);
}

// Five tasks are each suspended forever. `Count` increments `finished` when a frame is destroyed,
// so 5 after `join_all` means every task was aborted and unwound.
TEST(Task, SetAbortsAndJoinsAll) {
    Runtime runtime(2);
    TaskSet set;
    std::atomic<int> started = 0;
    std::atomic<int> finished = 0;
    for (int i = 0; i < 5; ++i) {
        set.spawn(runtime.executor(), [](std::atomic<int>& s, std::atomic<int>& n) -> asio::awaitable<void> {
            struct Count {
                std::atomic<int>& n;
                ~Count() { ++n; }
            } count{n};
            ++s;
            co_await sleep_forever();
        }(started, finished));
    }
    while (started < 5) std::this_thread::sleep_for(1ms);
    set.abort_all();
    runtime.block_on(set.join_all());
    EXPECT_EQ(finished, 5);
}

// Eight tasks each add one 200 times, which should total 1600. The read, yield and write sequence
// is not atomic, so if another task got the lock during the yield, updates would be lost and
// `overlap` would count each extra holder.
TEST(AsyncMutex, ExcludesAcrossWaitsAndThreads) {
    Runtime runtime(4);
    Locked<int> counter(0);
    std::atomic<int> inside = 0;
    std::atomic<int> overlap = 0;
    TaskSet set;
    for (int t = 0; t < 8; ++t) {
        set.spawn(runtime.executor(), [](Locked<int>& c, std::atomic<int>& in, std::atomic<int>& bad) -> asio::awaitable<void> {
            for (int i = 0; i < 200; ++i) {
                // `value` holds the lock until it goes out of scope at the end of the iteration,
                // and dereferencing it gives the protected int.
                auto value = co_await c.lock();
                if (++in != 1) ++bad;
                const int read = *value;
                co_await yield();
                *value = read + 1;
                // `in` is decremented while the lock is still held, so a later holder never sees
                // the count above 1 because of this task.
                --in;
            }
        }(counter, inside, overlap));
    }
    runtime.block_on(set.join_all());
    EXPECT_EQ(overlap, 0);
    // The final read also goes through the lock, on the runtime.
    const int total = runtime.block_on([&]() -> asio::awaitable<int> {
        auto value = co_await counter.lock();
        co_return *value;
    }());
    EXPECT_EQ(total, 1600);
}

// The test thread holds the lock, so the spawned waiter suspends in `lock()`. It is aborted while
// still queued, and once `held` is released, a new `lock()` must succeed immediately.
TEST(AsyncMutex, AbortedWaiterDoesNotKeepTheLock) {
    Runtime runtime(2);
    AsyncMutex mutex;
    auto held = runtime.block_on(mutex.lock());
    auto waiter = spawn(runtime.executor(), [](AsyncMutex& m) -> asio::awaitable<void> {
        auto guard = co_await m.lock();
        ADD_FAILURE() << "the aborted waiter got the lock";
    }(mutex));
    std::this_thread::sleep_for(20ms);
    waiter.abort();
    runtime.block_on(waiter.join());
    held.unlock();
    auto again = runtime.block_on(mutex.lock());  // would hang if the lock had passed to the waiter
}

TEST(BroadcastChannel, DeliversInOrderToEachSubscriberFromItsSubscription) {
    // `send` returns whether any subscriber exists. Each subscriber receives only values sent
    // after it subscribed, in order, and reads at its own pace.
    auto sender = BroadcastChannel<int>::open(4);
    EXPECT_FALSE(sender.send(0));  // nobody subscribed: dropped
    auto first = sender.subscribe();
    EXPECT_TRUE(sender.send(1));
    auto second = sender.subscribe();
    EXPECT_TRUE(sender.send(2));
    EXPECT_EQ(first.try_recv().value(), 1);
    EXPECT_EQ(first.try_recv().value(), 2);
    EXPECT_EQ(first.try_recv().error().kind, RecvError::Kind::Empty);
    EXPECT_EQ(second.try_recv().value(), 2);
}

TEST(BroadcastChannel, LaggingReceiverSkipsLostValues) {
    // With room for 3 values, 7 sends keep only 5, 6 and 7. The first `try_recv` reports Lagged
    // with 4 missed (values 1 to 4), and reading then resumes at the oldest value kept.
    auto sender = BroadcastChannel<int>::open(3);
    auto receiver = sender.subscribe();
    for (int i = 1; i <= 7; ++i) sender.send(i);
    auto lagged = receiver.try_recv();
    ASSERT_FALSE(lagged.has_value());
    EXPECT_EQ(lagged.error().kind, RecvError::Kind::Lagged);
    EXPECT_EQ(lagged.error().missed, 4u);
    EXPECT_EQ(receiver.try_recv().value(), 5);
    EXPECT_EQ(receiver.try_recv().value(), 6);
    EXPECT_EQ(receiver.try_recv().value(), 7);
}

// `recv` suspends until a value arrives, as the 30 ms timeout shows. Copies of the sender keep the
// channel open, so resetting one copy does not close it. Destroying the last copy at the end of
// the inner block ends the pending `recv` with Closed.
TEST(BroadcastChannel, RecvWaitsForValuesAndEndsWhenSendersAreGone) {
    Runtime runtime(2);
    std::optional<BroadcastChannel<int>::Sender> sender = BroadcastChannel<int>::open(8);
    auto receiver = sender->subscribe();
    auto next = asio::co_spawn(runtime.executor(), receiver.recv(), asio::use_future);
    EXPECT_EQ(next.wait_for(30ms), std::future_status::timeout);
    sender->send(42);
    EXPECT_EQ(next.get().value(), 42);
    auto copy = *sender;
    sender.reset();
    copy.send(43);
    EXPECT_EQ(runtime.block_on(receiver.recv()).value(), 43);
    auto closed = asio::co_spawn(runtime.executor(), receiver.recv(), asio::use_future);
    {
        auto last = std::move(copy);
    }
    EXPECT_EQ(closed.get().error().kind, RecvError::Kind::Closed);
}

TEST(RunBlocking, KeepsWorkersFreeAndReturnsResultsAndExceptions) {
    // Per the comment below, the runtime here has a single worker thread. The trivial coroutine
    // given to `block_on` must finish while the 200 ms blocking call is still running, which shows
    // that the blocking call did not occupy the worker.
    Runtime runtime(1, 2);
    std::atomic<bool> blocking_done = false;
    std::atomic<bool> other_ran_meanwhile = false;
    auto blocked = asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<int> {
            co_return co_await run_blocking(runtime.blocking_executor(), [&] {
                std::this_thread::sleep_for(200ms);
                blocking_done = true;
                return 7;
            });
        },
        asio::use_future);
    // The single worker thread is free while the blocking call runs.
    runtime.block_on([&]() -> asio::awaitable<void> {
        other_ran_meanwhile = !blocking_done;
        co_return;
    }());
    EXPECT_TRUE(other_ran_meanwhile);
    EXPECT_EQ(blocked.get(), 7);
    // The lambda declares `int` as its return type because its body only throws. The exception
    // must reach the caller through `block_on`.
    EXPECT_THROW(runtime.block_on(run_blocking(runtime.blocking_executor(), []() -> int { throw std::runtime_error("x"); })),
                 std::runtime_error);
}

// Tasks that each reserve bytes of one budget of 100 for a party and hold them until released,
// noting that they got them. Unless a test says otherwise, each reservation is its own party's.
class ByteBudgetTest : public ::testing::Test {
protected:
    // The reservation lives in the coroutine frame, so the bytes are held until `release` is set
    // and the coroutine returns. `got` and `granted_so_far` are set only after the reservation is
    // granted.
    static asio::awaitable<void> hold(ByteBudget& budget, std::size_t bytes, std::string party,
                                      std::atomic<int>& granted_so_far, std::atomic<bool>& got,
                                      std::atomic<bool>& release) {
        auto reservation = co_await budget.reserve(bytes, std::move(party));
        got = true;
        ++granted_so_far;
        while (!release) co_await yield();
    }

    // When no party is given, a fresh "party N" name is chosen, so each reservation is its own
    // party's.
    JoinHandle holder(std::size_t bytes, std::atomic<bool>& got, std::string party = {}) {
        if (party.empty()) party = fmt::format("party {}", next_party++);
        return spawn(runtime.executor(), hold(budget, bytes, std::move(party), granted, got, release));
    }

    // This blocks the test thread until the reservation is granted, so it is only used when the
    // bytes can be granted at once.
    ByteBudget::Reservation reserve_now(std::size_t bytes, std::string party = {}) {
        if (party.empty()) party = fmt::format("party {}", next_party++);
        return runtime.block_on(budget.reserve(bytes, std::move(party)));
    }

    // This polls the budget's count of waiting reservations. It returns false after 5 s instead of
    // hanging, so tests can ASSERT on it.
    bool waiters_reach(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (budget.waiting() != count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // There is no deadline here, so a grant that never comes hangs the test.
    void wait_for_grants(int count) const {
        while (granted < count) std::this_thread::sleep_for(1ms);
    }

    // A large reservation that waits, then a small one in line behind it; true once both wait.
    bool queue_large_then_small(std::size_t large_bytes, std::size_t small_bytes) {
        // Waiting until the large reservation is queued before spawning the small one fixes their
        // order in line.
        large = holder(large_bytes, large_got);
        if (!waiters_reach(1)) return false;
        small = holder(small_bytes, small_got);
        return waiters_reach(2);
    }

    // The runtime is declared first, so it is constructed before, and destroyed after, the budget
    // and the join handles.
    Runtime runtime{2};
    ByteBudget budget{100};
    std::atomic<int> granted = 0;
    std::atomic<bool> release = false;
    JoinHandle large;
    JoinHandle small;
    std::atomic<bool> large_got = false;
    std::atomic<bool> small_got = false;
    int next_party = 0;
};

// Holding 60 leaves 40 free. Releasing `first` frees 100, so 50 and 10 are both granted and 40
// remain. Once both are released the full 100 is back.
TEST_F(ByteBudgetTest, ReservationsAreGrantedInTurnOnceTheirBytesAreFree) {
    auto first = reserve_now(60);
    EXPECT_EQ(budget.available(), 40u);
    // 10 bytes are free, but the larger reservation asked first and is not overtaken.
    ASSERT_TRUE(queue_large_then_small(50, 10));
    EXPECT_EQ(granted, 0);

    first.reset();
    wait_for_grants(2);
    EXPECT_EQ(budget.available(), 40u);
    release = true;
    runtime.block_on(large.join());
    runtime.block_on(small.join());
    EXPECT_EQ(budget.available(), 100u);
    // More than the whole budget is held as the whole budget, so it is not waited for forever.
    EXPECT_EQ(reserve_now(500).bytes(), 100u);
}

TEST_F(ByteBudgetTest, AnAbortedWaitHoldsNothingAndLetsTheNextInLine) {
    // Holding 90 leaves 10 free, which would fit the small reservation, but it is queued behind
    // the 80. Aborting the large wait removes it from the line, so the small one is granted from
    // the 10 free bytes and nothing is left waiting.
    auto first = reserve_now(90);
    ASSERT_TRUE(queue_large_then_small(80, 10));

    large.abort();
    runtime.block_on(large.join());
    wait_for_grants(1);
    EXPECT_TRUE(small_got);
    EXPECT_FALSE(large_got);
    EXPECT_EQ(budget.waiting(), 0u);
    release = true;
    runtime.block_on(small.join());
    first.reset();
    EXPECT_EQ(budget.available(), 100u);
}

TEST_F(ByteBudgetTest, APartyBeyondHalfTheBudgetWaitsForItsOwnRoomWithoutHoldingUpOthers) {
    // Party "a" already holds 40, and 40 + 20 = 60 exceeds half of the budget of 100.
    auto held = reserve_now(40, "a");
    // 40 and 20 would pass half the budget: the party's second reservation waits, though 60 are free.
    std::atomic<bool> more_got = false;
    JoinHandle more = holder(20, more_got, "a");
    ASSERT_TRUE(waiters_reach(1));
    // Another party, behind it in line, is not held up; within its share, the first party is not either.
    auto other = reserve_now(30, "b");
    // "a" then holds 40 + 10 = 50, exactly half, so this is granted at once. The free bytes are
    // 100 − 40 − 30 − 10 = 20.
    auto within_share = reserve_now(10, "a");
    EXPECT_EQ(budget.available(), 20u);
    EXPECT_FALSE(more_got);

    // Once the party's own room comes back, its waiting reservation is granted.
    held.reset();
    // With 40 released, "a" holds 10, and 10 + 20 = 30 is within its half, so the waiting 20 is
    // granted. The free bytes become 100 − 30 − 10 − 20 = 40, and after `more` ends they become
    // 60.
    wait_for_grants(1);
    EXPECT_TRUE(more_got);
    EXPECT_EQ(budget.available(), 40u);
    release = true;
    runtime.block_on(more.join());
    EXPECT_EQ(budget.available(), 60u);
}

}  // namespace
}  // namespace kestrovane::async
