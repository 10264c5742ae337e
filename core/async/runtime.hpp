#pragma once
// The multi-threaded asynchronous runtime: socket and control tasks run on its worker threads;
// blocking calls (the media backend's, which may wait seconds for a window or decode a picture)
// run on a separate pool through run_blocking, so they never hold a worker thread that other
// sessions' sockets and the control connections need.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <cstddef>
#include <exception>
#include <thread>
#include <type_traits>
#include <vector>

namespace kestrovane::async {

class Runtime {
public:
    // worker_threads 0: one per hardware thread, at least two.
    explicit Runtime(std::size_t worker_threads = 0, std::size_t blocking_threads = 16);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

    // Runs `task` on the runtime and waits for it from a thread that is not one of its workers.
    template <typename T>
    T block_on(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> workers_;
};

// Runs `fn` on the blocking pool and resumes the calling task on its own executor with the result
// (or the exception `fn` threw). (Not a coroutine itself: see wait_queue.hpp on lambdas.)
template <typename F>
auto run_blocking(asio::thread_pool::executor_type pool, F fn) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
            [pool, fn = std::move(fn)](auto handler) mutable {
                auto work = asio::make_work_guard(asio::get_associated_executor(handler));
                asio::post(pool, [fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
                    std::exception_ptr error;
                    try {
                        fn();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    auto executor = work.get_executor();
                    asio::post(executor, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
                });
            },
            asio::use_awaitable);
    } else {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
            [pool, fn = std::move(fn)](auto handler) mutable {
                auto work = asio::make_work_guard(asio::get_associated_executor(handler));
                asio::post(pool, [fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
                    std::exception_ptr error;
                    R result{};
                    try {
                        result = fn();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    auto executor = work.get_executor();
                    asio::post(executor, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                        std::move(handler)(error, std::move(result));
                    });
                });
            },
            asio::use_awaitable);
    }
}

}  // namespace kestrovane::async
