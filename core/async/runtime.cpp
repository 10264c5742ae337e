/*
 * Starts worker threads that all run one io_context, which the work guard keeps from returning
 * while idle. Destruction releases the guard, stops the context and joins all threads.
 */
#include "core/async/runtime.hpp"

#include <algorithm>

namespace kestrovane::async {

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
    if (worker_threads == 0) worker_threads = std::max(2u, std::thread::hardware_concurrency());
    workers_.reserve(worker_threads);
    for (std::size_t i = 0; i < worker_threads; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) worker.join();
    blocking_.join();
}

}  // namespace kestrovane::async
