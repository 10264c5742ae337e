#pragma once
// A window thread's queue of posted messages: other threads post, the window thread drains it
// when the eventfd turns readable (it polls the fd together with its X connection).

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace kestrovane::media::platform {

template <typename Message>
class Mailbox {
public:
    Mailbox() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ < 0) throw std::runtime_error("eventfd failed");
    }
    ~Mailbox() { ::close(fd_); }
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // Never blocks for long; a message posted after close() is dropped.
    void post(const Message& message) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            queue_.push_back(message);
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
    }

    // Everything posted so far, in order; resets the fd's readiness.
    std::deque<Message> take_all() {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(fd_, &count, sizeof count);
        std::lock_guard lock(mutex_);
        return std::exchange(queue_, {});
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }

    int fd() const { return fd_; }

private:
    int fd_;
    std::mutex mutex_;
    std::deque<Message> queue_;
    bool closed_ = false;
};

}  // namespace kestrovane::media::platform
